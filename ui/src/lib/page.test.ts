import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { setTransport } from './bridge';
import { EMPTY_SIM } from './frame';
import { PageState, TIP_SEEN_KEY } from './page.svelte';
import { installFakeBridge, settle, type FakeBridge } from '../test/fakeBridge';
import { SETTINGS, boot, crewStatus, flight } from '../test/records';

let core: FakeBridge;

beforeEach(() => {
  core = installFakeBridge();
  localStorage.clear();
});

afterEach(() => setTransport(null));

async function booted(): Promise<PageState> {
  const page = new PageState();
  void page.start();
  core.pending('bootstrap').answer(boot());
  await settle();
  return page;
}

const EVENTS = [
  'sim',
  'flight',
  'crew',
  'crew-session',
  'auth-changed',
  'update-required',
  'update-status',
  'confirm-quit',
  'filed',
];

describe('start', () => {
  it('subscribes to the nine events and calls bootstrap once', async () => {
    const page = new PageState();
    void page.start();
    void page.start();
    expect([...core.listeners.keys()].sort()).toEqual([...EVENTS].sort());
    expect(core.names()).toEqual(['bootstrap']);
    core.pending('bootstrap').answer(boot({ signedIn: false }));
    await settle();
    expect(page.boot?.version).toBe('0.3.13');
    expect(page.signedIn).toBe(false);
    expect(page.settings).toEqual(SETTINGS);
  });

  const msfs = { ...EMPTY_SIM, active: 'MSFS' };
  const session = crewStatus();
  const presence = { role: 'COPILOT', pirepId: 'P', callsign: null, flightNumber: null, seenMinutes: 1 };

  it.each<[string, string, unknown, (p: PageState) => unknown, unknown]>([
    ['sim', 'sim', msfs, (p) => p.sim, msfs],
    ['flight ended', 'flight', null, (p) => p.flight, null],
    ['presence', 'crew', presence, (p) => p.crew, presence],
    ['crew session', 'crew-session', session, (p) => p.crewSession, session],
    ['update status', 'update-status', { state: 'checking' }, (p) => p.update, { state: 'checking' }],
    ['required update cleared', 'update-required', null, (p) => p.required, null],
    ['signed out', 'auth-changed', { signedIn: false, error: 'Your session has ended. Sign in again.' }, (p) => [p.signedIn, p.signInError], [false, 'Your session has ended. Sign in again.']],
  ])('an event (%s) that arrives while bootstrap is on its way is not overwritten', async (_, event, payload, read, want) => {
    const page = new PageState();
    void page.start();
    core.emit(event, payload);
    core.pending('bootstrap').answer(
      boot({
        signedIn: true,
        sim: { ...EMPTY_SIM, active: 'XPLANE' },
        flight: flight(),
        crew: { ...presence, role: 'OBSERVER' },
        crewSession: { ...session, reconnecting: true },
        update: { state: 'upToDate' },
        required: { minimum: '1.0.0', message: 'Update.' },
      }),
    );
    await settle();
    expect(read(page)).toEqual(want);
    // Everything the event did not touch comes from bootstrap.
    if (event !== 'update-status') expect(page.update).toEqual({ state: 'upToDate' });
    else expect(page.required).toEqual({ minimum: '1.0.0', message: 'Update.' });
  });

  it('events after bootstrap replace what it said', async () => {
    const page = new PageState();
    void page.start();
    core.pending('bootstrap').answer(boot({ sim: msfs }));
    await settle();
    core.emit('sim', EMPTY_SIM);
    core.emit('update-status', { state: 'ready', version: '0.4.0' });
    expect(page.sim).toEqual(EMPTY_SIM);
    expect(page.update).toEqual({ state: 'ready', version: '0.4.0' });
  });

  it.each([
    [false, 'live'],
    [true, 'summary'],
  ] as const)('a restored flight with canFile %s opens %s', async (canFile, view) => {
    const page = new PageState();
    void page.start();
    core.pending('bootstrap').answer(boot({ flight: flight({ canFile }) }));
    await settle();
    expect(page.view).toBe(view);
  });

  it('a flight ended while bootstrap was on its way opens Home', async () => {
    const page = new PageState();
    void page.start();
    core.emit('flight', null);
    core.pending('bootstrap').answer(boot({ flight: flight() }));
    await settle();
    expect(page.flight).toBeNull();
    expect(page.view).toBe('home');
  });

  it.each([
    ['the core’s sentence', 'The app is not ready.', 'The app is not ready.'],
    ['no sentence', { code: 1 }, 'Something went wrong. Try again.'],
  ])('a failed bootstrap keeps %s as the boot error', async (_, failure, text) => {
    const page = new PageState();
    void page.start();
    core.pending('bootstrap').fail(failure);
    await settle();
    expect(page.bootError).toBe(text);
    expect(page.boot).toBeNull();
  });

  it('confirm-quit opens the quit dialog', async () => {
    const page = new PageState();
    void page.start();
    core.emit('confirm-quit');
    expect(page.quitOpen).toBe(true);
  });

  it.each([
    ['a filed result', { result: { pirepId: 'P-9', state: 'ACCEPTED', score: 90 }, callsign: 'TVR442' }],
    ['a report the airline already had', { result: null, callsign: 'TVR442' }],
  ])('a report filed by the core opens the filed screen with %s', async (_, filed) => {
    const page = await booted();
    page.go('summary');
    core.emit('filed', filed);
    expect(page.view).toBe('filed');
    expect(page.filed).toEqual(filed);
  });
});

describe('views follow the flight', () => {
  it.each([
    ['live', 'home'],
    ['summary', 'home'],
    ['filed', 'filed'],
    ['map', 'map'],
  ] as const)('the flight ending on %s leaves the page on %s', async (from, to) => {
    const page = new PageState();
    void page.start();
    core.pending('bootstrap').answer(boot({ flight: flight() }));
    await settle();
    page.view = from;
    core.emit('flight', null);
    expect(page.view).toBe(to);
  });

  it('the flight views cannot be opened without a flight', () => {
    const page = new PageState();
    page.go('live');
    expect(page.view).toBe('home');
  });

  it('a live view that repeats the last keeps its objects; a changed one keeps its unchanged parts', async () => {
    const cruise = (fuelKg: number) =>
      flight({
        live: { altitudeFt: 24000, flightLevel: 240, gsKt: 450, vsFpm: 0, fuelKg, onGround: false, paused: false },
        events: [{ at: '2025-03-05T14:10:00Z', code: 'OUT', message: 'Pushed back' }],
      });
    const sim = (lat: number) => ({ ...EMPTY_SIM, active: 'XPLANE', info: { aircraftIcao: 'A320', tail: 'N320TV', title: 'A320' }, lat });
    const page = await booted();
    core.emit('flight', cruise(4200));
    core.emit('sim', sim(52.1));
    const [flightBefore, simBefore] = [page.flight, page.sim];
    core.emit('flight', cruise(4200));
    core.emit('sim', sim(52.1));
    expect(page.flight).toBe(flightBefore);
    expect(page.sim).toBe(simBefore);

    core.emit('flight', cruise(4199));
    core.emit('sim', sim(52.2));
    expect(page.flight?.live?.fuelKg).toBe(4199);
    expect(page.flight?.events).toBe(flightBefore?.events);
    expect(page.flight?.ctx).toBe(flightBefore?.ctx);
    expect(page.sim.lat).toBe(52.2);
    expect(page.sim.info).toBe(simBefore.info);
  });
});

describe('settings saves', () => {
  it('run one at a time, each on the settings the previous one left', async () => {
    const page = await booted();
    const first = page.saveSettings((s) => ({ ...s, radio: true }));
    const second = page.saveSettings((s) => ({ ...s, units: 'lb' }));
    await settle();
    expect(core.callsOf('save_settings')).toHaveLength(1);
    core.pending('save_settings').answer({ ...SETTINGS, radio: true });
    await settle();
    const calls = core.callsOf('save_settings');
    expect(calls).toHaveLength(2);
    expect(calls[1].args).toEqual({ settings: { ...SETTINGS, radio: true, units: 'lb' } });
    calls[1].answer({ ...SETTINGS, radio: true, units: 'lb' });
    await expect(first).resolves.toEqual({ ...SETTINGS, radio: true });
    await expect(second).resolves.toEqual({ ...SETTINGS, radio: true, units: 'lb' });
    expect(page.settings).toEqual({ ...SETTINGS, radio: true, units: 'lb' });
  });

  it('a failed save keeps the settings and the next one still runs', async () => {
    const page = await booted();
    const first = page.saveSettings((s) => ({ ...s, launchAtLogin: true }));
    const second = page.saveSettings((s) => ({ ...s, sim: 'xplane' }));
    await settle();
    core.pending('save_settings').fail('Could not change the launch at login setting.');
    await expect(first).rejects.toThrow('Could not change the launch at login setting.');
    await settle();
    expect(core.callsOf('save_settings')[1].args).toEqual({ settings: { ...SETTINGS, sim: 'xplane' } });
    core.pending('save_settings').answer({ ...SETTINGS, sim: 'xplane' });
    await expect(second).resolves.toEqual({ ...SETTINGS, sim: 'xplane' });
  });
});

describe('update checks', () => {
  it('take the newest answer and drop a superseded one', async () => {
    const page = new PageState();
    page.checkUpdates();
    page.checkUpdates();
    const [first, second] = core.callsOf('check_updates');
    second.answer({ state: 'ready', version: '0.4.0' });
    await settle();
    first.answer({ state: 'failed', message: 'Could not check for updates. Try again later.' });
    await settle();
    expect(page.update).toEqual({ state: 'ready', version: '0.4.0' });
  });

  it('an answer that arrives after a newer update-status event is dropped', async () => {
    const page = await booted();
    const done = page.checkUpdates();
    core.emit('update-status', { state: 'downloading', version: '0.4.0' });
    core.emit('update-status', { state: 'ready', version: '0.4.0' });
    core.pending('check_updates').answer({ state: 'downloading', version: '0.4.0' });
    await expect(done).resolves.toBeNull();
    expect(page.update).toEqual({ state: 'ready', version: '0.4.0' });
  });

  it('a failed check or install resolves with its text and leaves the state', async () => {
    const page = new PageState();
    const check = page.checkUpdates();
    core.pending('check_updates').fail('Could not check for updates.');
    await expect(check).resolves.toBe('Could not check for updates.');
    const apply = page.applyUpdate();
    core.pending('apply_update').fail('The update will install after your flight is filed.');
    await expect(apply).resolves.toBe('The update will install after your flight is filed.');
    expect(page.update).toEqual({ state: 'idle' });
  });
});

describe('starting a flight and signing out', () => {
  it('the start answer opens the live view', async () => {
    const page = await booted();
    page.flyPlan({} as never);
    page.started(flight({ phaseLabel: 'Boarding' }), page.flightMark());
    expect(page.view).toBe('live');
    expect(page.flight?.phaseLabel).toBe('Boarding');
  });

  it('a flight event that came after the start was asked for is newer than its answer', async () => {
    const page = await booted();
    const mark = page.flightMark();
    core.emit('flight', flight({ phaseLabel: 'Pushback' }));
    page.started(flight({ phaseLabel: 'Boarding' }), mark);
    expect(page.flight?.phaseLabel).toBe('Pushback');
    expect(page.view).toBe('live');
  });

  it('signing out shows the sign-in screen and forgets the plan', async () => {
    const page = await booted();
    page.go('settings');
    page.signedOut();
    expect([page.signedIn, page.view, page.plan]).toEqual([false, 'home', null]);
  });
});

describe('radio tip', () => {
  it.each([
    ['nothing stored', null, true],
    ['seen', '1', false],
    ['something else', 'yes', true],
  ])('with %s it is shown: %s', (_, stored, shown) => {
    if (stored !== null) localStorage.setItem(TIP_SEEN_KEY, stored);
    expect(new PageState().radioTipShown).toBe(shown);
  });

  it('an unreadable storage counts as seen', () => {
    vi.stubGlobal('localStorage', {
      getItem: () => {
        throw new Error('denied');
      },
    });
    expect(new PageState().radioTipShown).toBe(false);
  });

  it('dismissing stores it, and a refused write still hides it', () => {
    const page = new PageState();
    page.dismissRadioTip();
    expect(localStorage.getItem(TIP_SEEN_KEY)).toBe('1');
    const other = new PageState();
    vi.stubGlobal('localStorage', {
      setItem: () => {
        throw new Error('full');
      },
    });
    other.dismissRadioTip();
    expect(other.radioTipShown).toBe(false);
  });
});

describe('the crew controls notice', () => {
  const holding = (authority: number, over: Parameters<typeof crewStatus>[0] = {}) =>
    crewStatus({ ...over, engine: { ...over.engine, session: { authority, pending_offer: null, pending_request: null } } });

  it('says who has the controls when they move, until dismissed', async () => {
    const page = await booted();
    core.emit('crew-session', holding(0));
    expect(page.crewControls).toBeNull();
    core.emit('crew-session', holding(1));
    expect(page.crewControls).toBe('Ana Lind has the controls now.');
    page.dismissCrewControls();
    expect(page.crewControls).toBeNull();
    core.emit('crew-session', holding(1));
    expect(page.crewControls).toBeNull();
  });

  it('tells the station they were taken from why, unless it handed them over itself', async () => {
    const me = { peerId: 1, seat: 'COPILOT' };
    const seats: [number, string][] = [[0, 'Host'], [1, 'Copilot']];
    const status = (authority: number, offer: number | null) =>
      crewStatus({ me, engine: { i_am_authority: authority === 1, session: { authority, pending_offer: offer, pending_request: null, seats } } });
    const page = await booted();
    core.emit('crew-session', status(1, null));
    core.emit('crew-session', status(0, null));
    expect(page.crewControls).toBe('The host took the controls back. Tomas Reyes has the controls now.');
    core.emit('crew-session', status(1, null));
    core.emit('crew-session', status(1, 0));
    core.emit('crew-session', status(0, null));
    expect(page.crewControls).toBe('Tomas Reyes has the controls now.');
  });

  it('stays quiet while the status cannot say, and across sessions', async () => {
    const page = await booted();
    core.emit('crew-session', holding(1));
    // A reconnecting guest's fresh engine names the host until the host says otherwise.
    core.emit('crew-session', holding(0, { reconnecting: true }));
    core.emit('crew-session', holding(0, { engine: { synced: false } }));
    core.emit('crew-session', holding(1));
    expect(page.crewControls).toBeNull();
    const other = holding(0);
    other.session.id = 'cs-2';
    core.emit('crew-session', other);
    expect(page.crewControls).toBeNull();
    core.emit('crew-session', null);
    expect(page.crewControls).toBeNull();
  });
});
