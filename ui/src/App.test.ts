import { afterEach, beforeEach, describe, expect, it } from 'vitest';
import { fireEvent, render, screen, within } from '@testing-library/svelte';
import App from './App.svelte';
import { setTransport } from './lib/bridge';
import { PageState, TIP_SEEN_KEY } from './lib/page.svelte';
import type { BootstrapInfo } from './lib/types';
import { installFakeBridge, settle, type FakeBridge } from './test/fakeBridge';
import { SETTINGS, boot, crewStatus, flight } from './test/records';

let core: FakeBridge;

beforeEach(() => {
  core = installFakeBridge();
  localStorage.clear();
  // Home's own loads stay unanswered unless a test answers them.
});

afterEach(() => setTransport(null));

async function open(over: Partial<BootstrapInfo> = {}): Promise<PageState> {
  const page = new PageState();
  void page.start();
  render(App, { page });
  core.pending('bootstrap').answer(boot(over));
  await settle();
  return page;
}

function escape() {
  fireEvent.keyDown(document.activeElement ?? document.body, { key: 'Escape' });
}

describe('what the frame shows', () => {
  it('shows only the failure of bootstrap', async () => {
    const page = new PageState();
    void page.start();
    const { container } = render(App, { page });
    expect(container.querySelector('main[aria-busy="true"]')).not.toBeNull();
    core.pending('bootstrap').fail('The app is not ready.');
    await settle();
    expect(screen.getByRole('alert').textContent).toBe('The app is not ready.');
    expect(container.querySelectorAll('button')).toHaveLength(0);
    expect(container.querySelector('header')).toBeNull();
  });

  it('shows the sign-in screen when signed out and the page once signed in', async () => {
    await open({ signedIn: false });
    expect(screen.getByRole('heading', { name: 'Sign in' })).toBeTruthy();
    expect(screen.queryByRole('navigation')).toBeNull();
    core.emit('auth-changed', { signedIn: true, error: null });
    await settle();
    expect(screen.queryByRole('heading', { name: 'Sign in' })).toBeNull();
    expect(within(screen.getByRole('navigation')).getAllByRole('button').map((b) => b.textContent)).toEqual([
      'Home',
      'Crew',
      'Map',
      'Settings',
    ]);
  });

  it('a sign-in error from the core shows on the sign-in screen with no button pressed', async () => {
    await open({ signedIn: false });
    core.emit('auth-changed', { signedIn: false, error: 'This sign-in link has expired or was not started here. Try signing in again.' });
    await settle();
    expect(screen.getByRole('alert').textContent).toBe(
      'This sign-in link has expired or was not started here. Try signing in again.',
    );
  });

  it('the Flight link opens the flight, and the badge follows the simulator', async () => {
    const page = await open({ flight: flight({ canFile: true }) });
    expect(page.view).toBe('summary');
    await fireEvent.click(screen.getByRole('button', { name: 'Home' }));
    expect(page.view).toBe('home');
    await fireEvent.click(screen.getByRole('button', { name: 'Flight' }));
    expect(page.view).toBe('summary');
    expect(screen.getByTestId('sim-badge').textContent).toBe('No simulator');
    core.emit('sim', { ...boot().sim, active: 'XPLANE', info: { aircraftIcao: 'C172', tail: '', title: 'Cessna' } });
    await settle();
    expect(screen.getByTestId('sim-badge').textContent).toBe('X-Plane connected, C172');
  });

  it('keeps the browser menu to text fields and preformatted text', async () => {
    await open({ signedIn: false });
    await fireEvent.click(screen.getByRole('button', { name: 'Change server address' }));
    const field = screen.getByLabelText('Server address');
    expect(await fireEvent.contextMenu(field)).toBe(true);
    expect(await fireEvent.contextMenu(screen.getByRole('heading', { name: 'Sign in' }))).toBe(false);
  });
});

describe('required-update dialog', () => {
  const required = { minimum: '0.4.0', message: 'This version is no longer accepted.' };

  it('sits over the sign-in screen and Escape quits', async () => {
    await open({ signedIn: false, required, update: { state: 'downloading', version: '0.4.0' } });
    const dialog = screen.getByRole('alertdialog', { name: 'Update required' });
    expect(within(dialog).getByText('This version is no longer accepted.')).toBeTruthy();
    expect(within(dialog).getByText('Downloading version 0.4.0.')).toBeTruthy();
    expect((within(dialog).getByRole('button', { name: 'Install and restart' }) as HTMLButtonElement).disabled).toBe(true);
    escape();
    await settle();
    expect(core.names()).toContain('quit_app');
    expect(screen.getByRole('alertdialog')).toBeTruthy();
  });

  // An install this computer kept from finishing says why, and the update is still there to install.
  it('installs when ready, with the focus on Install and restart, and says why an install failed', async () => {
    await open({ required, update: { state: 'ready', version: '0.4.0' } });
    const install = screen.getByRole('button', { name: 'Install and restart' });
    expect(document.activeElement).toBe(install);
    await fireEvent.click(install);
    const full = 'The update could not be installed: the disk is full. Make room on it and try again.';
    core.pending('apply_update').fail(full);
    await settle();
    const dialog = screen.getByRole('alertdialog', { name: 'Update required' });
    expect(within(dialog).getByRole('alert').textContent).toBe(full);
    expect((within(dialog).getByRole('button', { name: 'Install and restart' }) as HTMLButtonElement).disabled).toBe(false);
    await fireEvent.click(within(dialog).getByRole('button', { name: 'Install and restart' }));
    expect(core.callsOf('apply_update')).toHaveLength(2);
    expect(within(dialog).queryByRole('alert')).toBeNull();
  });

  it('gives the focus to the button that becomes usable, but not away from Quit', async () => {
    await open({ signedIn: false, required, update: { state: 'downloading', version: '0.4.0' } });
    core.emit('update-status', { state: 'ready', version: '0.4.0' });
    await settle();
    expect(document.activeElement).toBe(screen.getByRole('button', { name: 'Install and restart' }));
    core.emit('update-status', { state: 'failed', message: 'Could not download the update.' });
    await settle();
    expect(document.activeElement).toBe(screen.getByRole('button', { name: 'Try again' }));
    const quit = screen.getByRole('button', { name: 'Quit' });
    quit.focus();
    core.emit('update-status', { state: 'ready', version: '0.4.0' });
    await settle();
    expect(document.activeElement).toBe(quit);
  });

  it('tries again after a failed download and takes the answer', async () => {
    await open({ required, update: { state: 'failed', message: 'Could not check for updates. Try again later.' } });
    expect(screen.getByText("The update couldn't be downloaded. Check your connection and try again.")).toBeTruthy();
    expect(screen.queryByRole('button', { name: 'Install and restart' })).toBeNull();
    await fireEvent.click(screen.getByRole('button', { name: 'Try again' }));
    core.pending('check_updates').answer({ state: 'ready', version: '0.4.0' });
    await settle();
    expect(screen.getByText('Version 0.4.0 is downloaded and ready.')).toBeTruthy();
    await fireEvent.click(screen.getByRole('button', { name: 'Quit' }));
    expect(core.names()).toContain('quit_app');
  });

  // A copy that never downloads must not promise "Getting the update." for ever: it says how it is
  // updated, offers no Install, and Quit (with the focus) is what is left to do.
  it.each([
    [
      'packageManager',
      "This copy was installed from a .deb file: install the new version's .deb file the same way, with sudo apt install ./trelon-acars_<version>_<architecture>.deb",
    ],
    ['noKey', 'This build of Trelon ACARS cannot update itself: install the new version yourself.'],
    // A release refused on this computer: no connection was lost, and trying again cannot help.
    [
      'refused',
      'The update to version 0.4.0 cannot be installed: its archive is faulty (the release does not hold the program). The airline must publish one that can.',
    ],
  ] as const)('a copy that does not update itself (%s) says how it is updated and keeps Quit', async (reason, message) => {
    await open({ signedIn: false, required, update: { state: 'checking' } });
    core.emit('update-status', { state: 'unavailable', reason, message });
    await settle();
    const dialog = screen.getByRole('alertdialog', { name: 'Update required' });
    expect(within(dialog).getByText('This version is no longer accepted.')).toBeTruthy();
    expect(within(dialog).getByText(message)).toBeTruthy();
    expect(within(dialog).queryByText('Getting the update.')).toBeNull();
    expect(within(dialog).getAllByRole('button').map((b) => b.textContent?.trim())).toEqual(['Quit']);
    expect(document.activeElement).toBe(within(dialog).getByRole('button', { name: 'Quit' }));
    await fireEvent.click(within(dialog).getByRole('button', { name: 'Quit' }));
    expect(core.names()).toContain('quit_app');
  });

  it('a folder that stood in the way can be mended and tried again', async () => {
    const message = 'This copy cannot update itself: the program folder holds ".directory", which is not the program\'s.';
    await open({ required, update: { state: 'unavailable', reason: 'folder', message } });
    const dialog = screen.getByRole('alertdialog', { name: 'Update required' });
    expect(within(dialog).getByText(message)).toBeTruthy();
    expect(within(dialog).queryByRole('button', { name: 'Install and restart' })).toBeNull();
    await fireEvent.click(within(dialog).getByRole('button', { name: 'Try again' }));
    core.pending('check_updates').answer({ state: 'downloading', version: '0.4.0' });
    await settle();
    expect(within(dialog).getByText('Downloading version 0.4.0.')).toBeTruthy();
  });

  it('during a flight, a copy from a .deb file says how it is updated, not that it installs', async () => {
    const message =
      "This copy was installed from a .deb file: install the new version's .deb file the same way, with sudo apt install ./trelon-acars_<version>_<architecture>.deb";
    await open({ required, flight: flight(), update: { state: 'unavailable', reason: 'packageManager', message } });
    expect(screen.getByText(`This version is no longer accepted. ${message}`)).toBeTruthy();
    expect(screen.queryByText(/It installs after you file this flight\./)).toBeNull();
  });

  it('waits for the end of an active flight, with a banner instead', async () => {
    const page = await open({ required, flight: flight() });
    expect(screen.queryByRole('alertdialog')).toBeNull();
    expect(screen.getByText('This version is no longer accepted. It installs after you file this flight.')).toBeTruthy();
    page.setFlight(null);
    await settle();
    expect(screen.getByRole('alertdialog', { name: 'Update required' })).toBeTruthy();
  });
});

describe('quit dialog', () => {
  it.each([
    ['Keep tracking', false],
    ['Escape', false],
    ['Quit', true],
  ])('%s', async (how, quits) => {
    await open({ flight: flight() });
    core.emit('confirm-quit');
    await settle();
    const dialog = screen.getByRole('dialog', { name: 'Quit while a flight is active?' });
    expect(within(dialog).getByText(/Tracking stops until you open Trelon ACARS again\./)).toBeTruthy();
    if (how === 'Escape') escape();
    else await fireEvent.click(within(dialog).getByRole('button', { name: how }));
    await settle();
    expect(core.names().includes('quit_app')).toBe(quits);
    if (!quits) expect(screen.queryByRole('dialog')).toBeNull();
  });

  it('is offered on the sign-in screen too', async () => {
    await open({ signedIn: false });
    core.emit('confirm-quit');
    await settle();
    await fireEvent.click(screen.getByRole('button', { name: 'Quit' }));
    expect(core.names()).toContain('quit_app');
  });
});

describe('banners', () => {
  it('Restart and update installs and says why when it fails', async () => {
    await open({ update: { state: 'ready', version: '0.4.0' } });
    expect(screen.getByText('Version 0.4.0 is ready to install.')).toBeTruthy();
    await fireEvent.click(screen.getByRole('button', { name: 'Restart and update' }));
    const readOnly =
      "The update could not be installed: the program's folder is on a read-only file system. Make it writable and try again.";
    core.pending('apply_update').fail(readOnly);
    await settle();
    expect(screen.getByRole('alert').textContent?.trim()).toBe(readOnly);
    // Still ready: the pilot may mend the cause and press again.
    expect(screen.getByText('Version 0.4.0 is ready to install.')).toBeTruthy();
    core.emit('update-status', { state: 'checking' });
    await settle();
    expect(screen.queryByText(readOnly)).toBeNull();
  });

  it('Turn on saves the radio setting and hides the tip for good', async () => {
    const page = await open();
    await fireEvent.click(screen.getByRole('button', { name: 'Turn on' }));
    expect(screen.queryByRole('button', { name: 'Turn on' })).toBeNull();
    expect(localStorage.getItem(TIP_SEEN_KEY)).toBe('1');
    await settle();
    expect(core.pending('save_settings').args).toEqual({ settings: { ...SETTINGS, radio: true } });
    core.pending('save_settings').answer({ ...SETTINGS, radio: true });
    await settle();
    expect(page.settings?.radio).toBe(true);
    screen.getByRole('button', { name: 'Play Virerero Duriv' });
    screen.getByText('Virerero Duriv');
  });

  it.each([
    ['crew', 'Crew'],
    ['map', 'Live map'],
    ['finder', 'Variable finder'],
  ] as const)('the %s view opens its area', async (view, heading) => {
    const page = await open();
    page.go(view);
    await settle();
    screen.getByRole('heading', { level: 1, name: heading });
  });

  it('a join answered after the pilot left the Crew area still gives the frame its session', async () => {
    const page = await open({ sim: { ...boot().sim, active: 'MSFS', info: { aircraftIcao: 'A320', tail: '', title: 'Airbus A320neo' } } });
    page.go('crew');
    await settle();
    const field = screen.getByLabelText('Invite code') as HTMLInputElement;
    await fireEvent.input(field, { target: { value: 'k7q2px' } });
    await fireEvent.click(screen.getByRole('button', { name: 'Join' }));
    expect(core.pending('crew_join').args).toEqual({ code: 'K7Q2PX' });
    page.go('map');
    await settle();
    core.pending('crew_join').answer(crewStatus());
    await settle();
    expect(page.crewSession?.session.code).toBe('K7Q2PX');
    expect(page.view).toBe('map');
    page.go('crew');
    await settle();
    screen.getByRole('heading', { level: 1, name: 'Airbus A320neo' });
  });

  it('a join from Home answered after the pilot moved on opens the Crew area', async () => {
    const page = await open();
    core.pending('crew_invites').answer({ invites: [{ id: 'i-1', code: 'K7Q2PX', hostName: 'Tomas Reyes', aircraftTitle: 'Airbus A320neo' }] });
    await settle();
    await fireEvent.click(screen.getByRole('button', { name: 'Join' }));
    page.go('settings');
    await settle();
    core.pending('crew_join').answer(crewStatus());
    await settle();
    expect(page.view).toBe('crew');
    screen.getByRole('heading', { level: 1, name: 'Airbus A320neo' });
  });

  // Two joins on their way together race in the core; whichever view the first came from, and
  // however often the pilot opens a view again meanwhile, the page sends no second one.
  it.each([
    ['Home invitation', 'crew area'],
    ['crew area', 'Home invitation'],
  ] as const)('a join from the %s on its way holds back a join from the %s', async (first, second) => {
    const page = await open({ sim: { ...boot().sim, active: 'MSFS', info: { aircraftIcao: 'A320', tail: '', title: 'Airbus A320neo' } } });
    const invites = { invites: [{ id: 'i-1', code: 'K7Q2PX', hostName: 'Tomas Reyes', aircraftTitle: 'Airbus A320neo' }] };
    const joinFromHome = async () => {
      page.go('home');
      await settle();
      // Home mounted afresh asks for the invitations again.
      for (const call of core.callsOf('crew_invites')) if (!call.settled) call.answer(invites);
      await settle();
      const join = screen.getByRole('button', { name: /^Join/ }) as HTMLButtonElement;
      await fireEvent.click(join);
      return join;
    };
    const joinFromCrew = async () => {
      page.go('crew');
      await settle();
      await fireEvent.input(screen.getByLabelText('Invite code'), { target: { value: 'K7Q2PX' } });
      const join = screen.getByRole('button', { name: /^Join/ }) as HTMLButtonElement;
      await fireEvent.click(join);
      return join;
    };
    await (first === 'Home invitation' ? joinFromHome() : joinFromCrew());
    expect(core.callsOf('crew_join')).toHaveLength(1);

    // The other view, mounted afresh, and the first one mounted again.
    const other = await (second === 'Home invitation' ? joinFromHome() : joinFromCrew());
    expect(other.disabled).toBe(true);
    expect(other.textContent).toBe('Joining…');
    const again = await (first === 'Home invitation' ? joinFromHome() : joinFromCrew());
    expect(again.disabled).toBe(true);
    expect(core.callsOf('crew_join')).toHaveLength(1);

    core.pending('crew_join').fail('The host is not reachable.');
    await settle();
    // Once the answer is in, either view may join again.
    await (second === 'Home invitation' ? joinFromHome() : joinFromCrew());
    expect(core.callsOf('crew_join')).toHaveLength(2);
  });

  it('a crew-session event newer than a join answer wins over it', async () => {
    const page = await open();
    const mark = page.crewMark();
    core.emit('crew-session', crewStatus({ reconnecting: true }));
    page.crewJoined(crewStatus(), mark);
    expect(page.crewSession?.reconnecting).toBe(true);
    expect(page.view).toBe('crew');
  });

  it('No thanks hides the tip without saving', async () => {
    await open();
    await fireEvent.click(screen.getByRole('button', { name: 'No thanks' }));
    await settle();
    expect(screen.queryByText(/listen to Virerero Duriv/)).toBeNull();
    expect(localStorage.getItem(TIP_SEEN_KEY)).toBe('1');
    expect(core.names()).not.toContain('save_settings');
  });
});

describe('sign-in screen', () => {
  it('shows a failed sign-in and the hint after a started one', async () => {
    await open({ signedIn: false });
    expect(screen.getByText('Your browser will open to the crew site to sign in.')).toBeTruthy();
    await fireEvent.click(screen.getByRole('button', { name: 'Sign in with Trelon Vorurura' }));
    core.pending('sign_in').fail('Could not open your browser.');
    await settle();
    expect(screen.getByRole('alert').textContent).toBe('Could not open your browser.');

    await fireEvent.click(screen.getByRole('button', { name: 'Sign in with Trelon Vorurura' }));
    expect(screen.queryByRole('alert')).toBeNull();
    core.pending('sign_in').answer(null);
    await settle();
    expect(screen.getByText(/Finish signing in in your browser\. This window updates when you are done\./)).toBeTruthy();
    await fireEvent.click(screen.getByRole('button', { name: 'Open the browser again' }));
    expect(core.callsOf('sign_in')).toHaveLength(3);
    expect(screen.getByRole('heading', { name: 'Sign in' })).toBeTruthy();
  });

  it.each([
    ['  http://localhost:8080  ', 'http://localhost:8080'],
    ['   ', null],
  ])('saves the server address %j as %j', async (typed, sent) => {
    const page = await open({ signedIn: false, settings: { ...SETTINGS, baseUrlOverride: 'https://old.example.test' } });
    expect(screen.getByText(/Signing in to crew\.example\.test\./)).toBeTruthy();
    await fireEvent.click(screen.getByRole('button', { name: 'Change server address' }));
    const field = screen.getByLabelText('Server address') as HTMLInputElement;
    expect(field.value).toBe('https://old.example.test');
    expect(field.placeholder).toBe('https://crew.example.test');
    expect(screen.getByRole('button', { name: 'Hide server address' })).toBeTruthy();
    await fireEvent.input(field, { target: { value: typed } });
    await fireEvent.click(screen.getByRole('button', { name: 'Save server address' }));
    await settle();
    const call = core.pending('save_settings');
    expect(call.args).toEqual({ settings: { ...SETTINGS, baseUrlOverride: sent } });
    call.answer({ ...SETTINGS, baseUrlOverride: sent });
    await settle();
    expect(screen.getByText('Saved. Restart Trelon ACARS to sign in to the new server.')).toBeTruthy();
    expect(page.settings?.baseUrlOverride).toBe(sent);
  });

  it('shows a failed save of the server address', async () => {
    await open({ signedIn: false });
    await fireEvent.click(screen.getByRole('button', { name: 'Change server address' }));
    await fireEvent.click(screen.getByRole('button', { name: 'Save server address' }));
    await settle();
    core.pending('save_settings').fail('Could not save settings.');
    await settle();
    expect(screen.getByRole('alert').textContent).toBe('Could not save settings.');
  });
});

describe('filed flight', () => {
  it('shows the pay and, with an update ready, installs it when done', async () => {
    const page = await open({ update: { state: 'ready', version: '0.4.0' } });
    page.showFiled({ result: { pirepId: 'P-1', state: 'ACCEPTED', score: 88 }, callsign: 'TVR214' });
    await settle();
    expect(screen.getByRole('heading', { level: 1 }).textContent).toBe('TVR214 is filed');
    expect(screen.getByText('Your report was accepted. Score 88.')).toBeTruthy();
    const done = screen.getByRole('button', { name: 'Done and install update' });
    expect(document.activeElement).toBe(done);
    core.pending('get_finance').answer({
      last: { pirepId: 'P-1', money: { payCents: 52000, revenueCents: 100, fuelCents: 100, landingFeeCents: 100, netCents: 100 } },
      days30: { flights: 1, payCents: 52000 },
    });
    await settle();
    expect(screen.getByText('You earned $520 on this flight')).toBeTruthy();
    expect(screen.getByText('Last 30 days: 1 flight, $520 pay')).toBeTruthy();
    await fireEvent.click(done);
    expect(page.view).toBe('home');
    expect(page.filed).toBeNull();
    expect(core.names()).toContain('apply_update');
  });

  it('says an accepted report’s pay is not shown yet when the finance record has no entry for it', async () => {
    const page = await open();
    page.showFiled({ result: { pirepId: 'P-2', state: 'ACCEPTED', score: 87 }, callsign: 'TVR214' });
    await settle();
    core.pending('get_finance').answer({
      last: { pirepId: 'P-1', money: { payCents: 52000, revenueCents: 100, fuelCents: 100, landingFeeCents: 100, netCents: 100 } },
      days30: { flights: 1, payCents: 52000 },
    });
    await settle();
    expect(screen.getByText('Your report was accepted. Score 87.')).toBeTruthy();
    expect(screen.getByText('Your pay for this flight is not shown yet.')).toBeTruthy();
    expect(screen.queryByText(/once the report is accepted/)).toBeNull();
    expect(screen.getByText('Last 30 days: 1 flight, $520 pay')).toBeTruthy();
  });

  it('shows no pay lines when the finance summary fails', async () => {
    const page = await open();
    page.showFiled({ result: { pirepId: 'P-1', state: 'PENDING', score: 70 }, callsign: 'TVR214' });
    await settle();
    core.pending('get_finance').fail('Not found.');
    await settle();
    expect(screen.queryByText(/Pay is booked/)).toBeNull();
    expect(screen.queryByText('Not found.')).toBeNull();
    expect(screen.getByText('Your report is waiting for review. Score 70.')).toBeTruthy();
    await fireEvent.click(screen.getByRole('button', { name: 'Done' }));
    expect(core.names()).not.toContain('apply_update');
  });

  it('stays open when the flight ends', async () => {
    const page = await open({ flight: flight({ canFile: true }) });
    page.showFiled({ result: { pirepId: 'P-1', state: 'PENDING', score: 70 }, callsign: 'TVR214' });
    core.emit('flight', null);
    await settle();
    expect(page.view).toBe('filed');
  });
});

describe('the live view while flying', () => {
  // What the core sends about once a second in cruise: the flight's view and the simulator's.
  const log = [
    { at: '2025-03-05T14:10:00Z', code: 'OUT', message: 'Pushback from stand' },
    { at: '2025-03-05T14:22:00Z', code: 'OFF', message: 'Takeoff from runway 16L' },
  ];
  const cruise = (over: { fuelKg?: number; events?: typeof log } = {}) =>
    flight({
      off: { at: '2025-03-05T14:22:00Z' },
      live: { altitudeFt: 24000, flightLevel: 240, gsKt: 450, vsFpm: 0, fuelKg: over.fuelKg ?? 4200, onGround: false, paused: false },
      distanceNm: 180,
      events: over.events ?? log,
      inbox: [{ id: 'u1', kind: 'LOADSHEET', from: 'TVRDSP', at: '2025-03-05T14:00:00Z', body: 'LOADSHEET FINAL' }],
      lastReportOkAt: '2025-03-05T15:00:00Z',
    });
  const sim = (lat: number) => ({
    active: 'XPLANE',
    statuses: [{ sim: 'XPLANE', state: 'connected', message: 'Connected.' }],
    info: { aircraftIcao: 'A320', tail: 'N320TV', title: 'Airbus A320' },
    lat,
    lon: 2.5,
    onGround: false,
    nearestIcao: 'EHRD',
    nearestNm: 40,
  });

  async function flying() {
    await open({ flight: cruise(), sim: sim(52.1) });
    screen.getByRole('region', { name: 'Live figures' });
    const records: MutationRecord[] = [];
    const observer = new MutationObserver((r) => records.push(...r));
    observer.observe(document.body, { subtree: true, childList: true, characterData: true, attributes: true });
    const taken = () => {
      records.push(...observer.takeRecords());
      return records.splice(0);
    };
    return { taken, logRows: () => [...screen.getAllByRole('list')[0].querySelectorAll('li')] };
  }

  it.each<[string, () => void]>([
    ['the same flight view again', () => core.emit('flight', cruise())],
    ['a simulator view that moved only the aircraft', () => core.emit('sim', sim(52.2))],
  ])('%s changes nothing on the page', async (_, deliver) => {
    const { taken } = await flying();
    deliver();
    await settle();
    expect(taken()).toEqual([]);
  });

  it('a new figure changes that figure\'s text and nothing else', async () => {
    const { taken } = await flying();
    core.emit('flight', cruise({ fuelKg: 4199 }));
    await settle();
    const changed = taken();
    expect(changed.map((r) => [r.type, r.target.textContent])).toEqual([['characterData', '4,199 kg']]);
  });

  it('a new log entry adds one row on top and leaves the rows there were', async () => {
    const { taken, logRows } = await flying();
    const before = logRows();
    core.emit('flight', cruise({ events: [...log, { at: '2025-03-05T14:40:00Z', code: 'TOC', message: 'Top of climb' }] }));
    await settle();
    const after = logRows();
    expect(after.map((li) => li.textContent)).toEqual(['14:40Z Top of climb', '14:22Z Takeoff from runway 16L', '14:10Z Pushback from stand']);
    after.slice(1).forEach((row, i) => expect(row).toBe(before[i]));
    const inOldRows = taken().filter((r) => before.some((row) => row.contains(r.target)));
    expect(inOldRows).toEqual([]);
  });
});
