import { describe, expect, it } from 'vitest';
import { EMPTY_SIM, banners, crewSessionActive, navLinks, requiredStatusLine, screenOf, simBadge, type BannerInput } from './frame';
import type { CrewSessionStatus, SimView, UpdateStatus } from './types';
import { flight } from '../test/records';

function sim(over: Partial<SimView>): SimView {
  return { ...EMPTY_SIM, ...over };
}

const link = (name: string, state: string) => ({ sim: name, state, message: `${name} is ${state}.` });

describe('simulator badge', () => {
  it.each([
    ['MSFS with a type', sim({ active: 'MSFS', info: { aircraftIcao: 'B738', tail: 'N1', title: 'Boeing 737-800' } }), 'ok', 'MSFS connected, B738'],
    ['X-Plane without a type uses the title', sim({ active: 'XPLANE', info: { aircraftIcao: '', tail: '', title: 'Cessna 172' } }), 'ok', 'X-Plane connected, Cessna 172'],
    ['connected, nothing known of the aircraft', sim({ active: 'MSFS', info: { aircraftIcao: '', tail: '', title: '' } }), 'ok', 'MSFS connected'],
    ['connected without info', sim({ active: 'XPLANE' }), 'ok', 'X-Plane connected'],
    ['one waiting, one blocked', sim({ statuses: [link('MSFS', 'waiting'), link('XPLANE', 'blocked')] }), 'muted', 'No simulator'],
    ['blocked and unavailable', sim({ statuses: [link('MSFS', 'unavailable'), link('XPLANE', 'blocked')] }), 'warn', 'Simulator needs attention'],
    ['one blocked alone', sim({ statuses: [link('XPLANE', 'blocked')] }), 'warn', 'Simulator needs attention'],
    ['no link at all', sim({}), 'muted', 'No simulator'],
    ['a link connected but not active yet', sim({ statuses: [link('MSFS', 'connected')] }), 'muted', 'No simulator'],
  ])('%s', (_, view, tone, text) => {
    expect(simBadge(view)).toMatchObject({ tone, text });
  });

  it('says in its tooltip what the links say to do while none is connected', () => {
    const waiting = { sim: 'MSFS', state: 'waiting', message: 'Microsoft Flight Simulator is not answering. Start it.' };
    expect(simBadge(sim({ statuses: [waiting, link('XPLANE', 'blocked')] })).tip).toBe(
      'Microsoft Flight Simulator is not answering. Start it. XPLANE is blocked.',
    );
    expect(simBadge(sim({})).tip).toBe('No simulator');
    expect(simBadge(sim({ active: 'MSFS', statuses: [link('MSFS', 'connected')] })).tip).toBe('MSFS connected');
  });

  it('names a refused X-Plane subscription, which is no connection', () => {
    const refused = {
      sim: 'XPLANE',
      state: 'waiting',
      message: 'X-Plane refused to send the flight data Trelon ACARS asked for. Checking again every 5 seconds.',
    };
    expect(simBadge(sim({ statuses: [refused] }))).toEqual({ tone: 'muted', text: 'No simulator', tip: refused.message });
  });
});

describe('banners', () => {
  const base: BannerInput = {
    required: null,
    flight: null,
    update: { state: 'idle' },
    view: 'home',
    radioTipShown: false,
    radioOn: false,
  };
  const ready: UpdateStatus = { state: 'ready', version: '0.4.0' };
  const required = { minimum: '0.4.0', message: 'This version is retired.' };

  it.each<[string, Partial<BannerInput>, string[]]>([
    ['nothing to say', {}, []],
    ['required during a flight', { required, flight: flight() }, ['This version is retired. It installs after you file this flight.']],
    // A copy that will install nothing after the flight says how it is updated instead.
    [
      'required during a flight, a copy from a .deb file',
      { required, flight: flight(), update: { state: 'unavailable', reason: 'packageManager', message: 'Install the new .deb file.' } },
      ['This version is retired. Install the new .deb file.'],
    ],
    [
      'required during a flight, a build without the release key',
      { required, flight: flight(), update: { state: 'unavailable', reason: 'noKey', message: 'Install it yourself.' } },
      ['This version is retired. Install it yourself.'],
    ],
    [
      'required during a flight, the release refused here',
      { required, flight: flight(), update: { state: 'unavailable', reason: 'refused', message: 'It cannot be installed.' } },
      ['This version is retired. It cannot be installed.'],
    ],
    ['a failed install, with the update still ready', { update: ready, installError: 'The disk is full.' }, ['Version 0.4.0 is ready to install.', 'The disk is full.']],
    ['a failed install, in Settings', { update: ready, installError: 'The disk is full.', view: 'settings' }, []],
    ['required without a flight has its dialog, not a banner', { required }, []],
    ['update ready', { update: ready }, ['Version 0.4.0 is ready to install.']],
    ['update ready, but in Settings', { update: ready, view: 'settings' }, []],
    ['update ready during a flight', { update: ready, flight: flight() }, []],
    ['update ready while required', { update: ready, required }, []],
    ['radio tip on Home', { radioTipShown: true }, ['New: listen to Virerero Duriv while you fly. It sits in the top bar and only plays when you press play.']],
    ['radio tip elsewhere', { radioTipShown: true, view: 'map' }, []],
    ['radio tip with the radio on', { radioTipShown: true, radioOn: true }, []],
    ['radio tip gives way to the update', { radioTipShown: true, update: ready }, ['Version 0.4.0 is ready to install.']],
    [
      'required during a flight and the radio tip',
      { required, flight: flight(), radioTipShown: true, update: ready },
      [
        'This version is retired. It installs after you file this flight.',
        'New: listen to Virerero Duriv while you fly. It sits in the top bar and only plays when you press play.',
      ],
    ],
  ])('%s', (_, over, texts) => {
    expect(banners({ ...base, ...over }).map((b) => b.text)).toEqual(texts);
  });
});

const PACKAGE_MANAGER =
  "This copy was installed from a .deb file: install the new version's .deb file the same way, with sudo apt install ./trelon-acars_<version>_<architecture>.deb";
const NO_KEY = 'This build of Trelon ACARS cannot update itself: install the new version yourself.';
const REFUSED = 'The update to version 0.4.0 cannot be installed: it was not made for this computer. The airline must publish one that can.';

describe('required-update status line', () => {
  it.each<[UpdateStatus, string]>([
    [{ state: 'ready', version: '0.4.0' }, 'Version 0.4.0 is downloaded and ready.'],
    [{ state: 'downloading', version: '0.4.0' }, 'Downloading version 0.4.0.'],
    [{ state: 'failed', message: 'Could not check for updates. Try again later.' }, "The update couldn't be downloaded. Check your connection and try again."],
    [{ state: 'checking' }, 'Getting the update.'],
    [{ state: 'idle' }, 'Getting the update.'],
    [{ state: 'upToDate' }, 'Getting the update.'],
    [{ state: 'unavailable', reason: 'packageManager', message: PACKAGE_MANAGER }, PACKAGE_MANAGER],
    [{ state: 'unavailable', reason: 'noKey', message: NO_KEY }, NO_KEY],
    [{ state: 'unavailable', reason: 'refused', message: REFUSED }, REFUSED],
  ])('%j', (update, line) => {
    expect(requiredStatusLine(update)).toBe(line);
  });
});

describe('what is shown', () => {
  it.each([
    [{ bootError: 'Nope.', booted: false, signedIn: false }, 'bootError'],
    [{ bootError: 'Nope.', booted: true, signedIn: true }, 'bootError'],
    [{ bootError: null, booted: false, signedIn: true }, 'busy'],
    [{ bootError: null, booted: true, signedIn: false }, 'signIn'],
    [{ bootError: null, booted: true, signedIn: true }, 'signedIn'],
  ])('%j', (s, want) => {
    expect(screenOf(s)).toBe(want);
  });
});

describe('navigation links', () => {
  it('has no Flight link without a flight', () => {
    expect(navLinks('home', null).map((l) => l.label)).toEqual(['Home', 'Crew', 'Map', 'Settings']);
  });

  it.each([
    [false, 'live'],
    [true, 'summary'],
  ] as const)('the Flight link with canFile %s opens %s', (canFile, to) => {
    const links = navLinks('home', flight({ canFile }));
    expect(links.map((l) => l.label)).toEqual(['Home', 'Flight', 'Crew', 'Map', 'Settings']);
    expect(links[1].to).toBe(to);
  });

  it.each([
    ['home', 'Home'],
    ['setup', 'Home'],
    ['filed', 'Home'],
    ['live', 'Flight'],
    ['summary', 'Flight'],
    ['crew', 'Crew'],
    ['map', 'Map'],
    ['settings', 'Settings'],
    ['finder', 'Settings'],
  ] as const)('view %s marks %s', (view, label) => {
    expect(navLinks(view, flight()).filter((l) => l.current).map((l) => l.label)).toEqual([label]);
  });
});

describe('crew session counts as active', () => {
  const status = (ended: boolean, reconnecting: boolean) =>
    ({ session: { code: 'ABC123', aircraftTitle: 'A320', pirepId: null }, runtime: { ended, error: null }, reconnecting }) as CrewSessionStatus;
  it.each([
    [null, false],
    [status(false, false), true],
    [status(true, true), true],
    [status(false, true), true],
    [status(true, false), false],
  ])('%j gives %s', (cs, want) => {
    expect(crewSessionActive(cs)).toBe(want);
  });
});
