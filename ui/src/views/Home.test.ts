import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { fireEvent, render, screen, within } from '@testing-library/svelte';
import Home from './Home.svelte';
import { setTransport } from '../lib/bridge';
import type { CrewSessionStatus, FlightPlan } from '../lib/types';
import { installFakeBridge, settle, type FakeBridge } from '../test/fakeBridge';
import { aircraft, bid, flight, ofp, pilot } from '../test/records';

let core: FakeBridge;

beforeEach(() => {
  vi.useFakeTimers();
  core = installFakeBridge();
});

afterEach(() => {
  vi.useRealTimers();
  setTransport(null);
});

function props(over: Record<string, unknown> = {}) {
  return {
    flight: null,
    presence: null,
    sessionActive: false,
    units: 'kg' as const,
    onfly: vi.fn<(plan: FlightPlan) => void>(),
    onopenflight: vi.fn(),
    oncrewjoined: vi.fn<(s: CrewSessionStatus, mark: number) => void>(),
    ...over,
  };
}

function count(name: string): number {
  return core.callsOf(name).length;
}

/** Opens Home and answers its first loads. */
async function openHome(over: Record<string, unknown> = {}, answers: { pilot?: unknown; bids?: unknown; ofp?: unknown } = {}) {
  const p = props(over);
  const view = render(Home, p);
  core.pending('get_pilot').answer('pilot' in answers ? answers.pilot : pilot());
  core.pending('get_bids').answer('bids' in answers ? answers.bids : [bid()]);
  core.pending('get_latest_ofp').answer('ofp' in answers ? answers.ofp : ofp());
  await settle();
  return { p, view };
}

describe('refreshing', () => {
  it('loads on opening and every 120 s, also while hidden', async () => {
    render(Home, props());
    expect([count('get_pilot'), count('get_bids'), count('get_latest_ofp')]).toEqual([1, 1, 1]);
    await vi.advanceTimersByTimeAsync(119_999);
    expect(count('get_bids')).toBe(1);
    await vi.advanceTimersByTimeAsync(1);
    expect([count('get_pilot'), count('get_bids'), count('get_latest_ofp')]).toEqual([2, 2, 2]);
    await vi.advanceTimersByTimeAsync(240_000);
    expect(count('get_latest_ofp')).toBe(4);
  });

  it('reloads on focus or visibility at most once per 30 s', async () => {
    render(Home, props());
    const focus = () => window.dispatchEvent(new Event('focus'));
    focus();
    expect(count('get_pilot')).toBe(2);
    await vi.advanceTimersByTimeAsync(10_000);
    focus();
    document.dispatchEvent(new Event('visibilitychange'));
    expect(count('get_pilot')).toBe(2);
    await vi.advanceTimersByTimeAsync(20_000);
    document.dispatchEvent(new Event('visibilitychange'));
    expect([count('get_pilot'), count('get_bids'), count('get_latest_ofp')]).toEqual([3, 3, 3]);
  });

  it('Refresh reloads the three at once', async () => {
    await openHome();
    await fireEvent.click(screen.getByRole('button', { name: 'Refresh' }));
    expect([count('get_pilot'), count('get_bids'), count('get_latest_ofp')]).toEqual([2, 2, 2]);
  });

  it('stops when Home closes and drops what is still on its way', async () => {
    const { view } = await openHome();
    void fireEvent.click(screen.getByRole('button', { name: 'Refresh' }));
    view.unmount();
    core.pending('get_pilot').answer(pilot({ name: 'Late' }));
    await vi.advanceTimersByTimeAsync(600_000);
    expect(count('get_pilot')).toBe(2);
    expect(count('crew_invites')).toBe(1);
  });
});

describe('header', () => {
  it('reads Loading during the first load, then the pilot', async () => {
    render(Home, props());
    expect(screen.getByRole('heading', { level: 1 }).textContent).toBe('Loading');
    core.pending('get_pilot').answer(pilot({ rank: null, locationIcao: null }));
    await settle();
    expect(screen.getByRole('heading', { level: 1 }).textContent).toBe('Mara Oyelaran');
    expect(screen.getByText('TVR1042')).toBeTruthy();
    expect(screen.getByText('Based at KPDX')).toBeTruthy();
  });

  it('names the product when the pilot could not be loaded', async () => {
    render(Home, props());
    core.pending('get_pilot').fail('Could not reach Trelon Vorurura. Check your connection and try again.');
    await settle();
    expect(screen.getByRole('heading', { level: 1 }).textContent).toBe('Trelon ACARS');
    expect(screen.getByRole('alert').textContent).toBe('Could not reach Trelon Vorurura. Check your connection and try again.');
    expect(screen.queryByText(/Couldn't refresh/)).toBeNull();
  });

  it('keeps the pilot shown when a reload fails, and says so', async () => {
    await openHome();
    await fireEvent.click(screen.getByRole('button', { name: 'Refresh' }));
    core.pending('get_pilot').fail('Trelon Vorurura is having trouble right now. Try again shortly.');
    await settle();
    expect(screen.getByRole('heading', { level: 1 }).textContent).toBe('Mara Oyelaran');
    expect(screen.getByText("Couldn't refresh from Trelon Vorurura: Trelon Vorurura is having trouble right now. Try again shortly.")).toBeTruthy();
    expect(screen.getByRole('alert').textContent).toBe('Trelon Vorurura is having trouble right now. Try again shortly.');
  });

  it.each([
    ['both allowed, no flight', pilot(), null, ['Deadhead', 'Charter flight', 'Refresh']],
    ['both allowed, a flight active', pilot(), flight(), ['Refresh']],
    ['neither allowed', pilot({ deadheadEnabled: false, charterEnabled: false }), null, ['Refresh']],
  ])('buttons with %s', async (_, who, active, names) => {
    await openHome({ flight: active }, { pilot: who });
    const header = screen.getByRole('heading', { level: 1 }).closest('section') as HTMLElement;
    expect(within(header).getAllByRole('button').map((b) => b.textContent)).toEqual(names);
  });

  it('shows the banner as a link that opens through the core', async () => {
    await openHome({}, { pilot: pilot({ banner: 'Winter ops from Monday.', bannerLink: 'https://crew.example.test/notams' }) });
    await fireEvent.click(screen.getByRole('button', { name: 'Winter ops from Monday.' }));
    expect(core.pending('open_link').args).toEqual({ url: 'https://crew.example.test/notams' });
    core.pending('open_link').fail("That link can't be opened.");
    await settle();
    expect(screen.queryByText("That link can't be opened.")).toBeNull();
  });

  it('shows every text from outside as text, never as markup', async () => {
    core.auto.set('crew_invites', {
      invites: [{ id: 'i', code: 'ABC123', hostName: '<img src=x id=host>', aircraftTitle: '<a href="x">A320</a>' }],
    });
    await openHome(
      { presence: { role: '<b>COPILOT</b>', pirepId: 'P', callsign: '<i>TVR9</i>', flightNumber: null, seenMinutes: 1 } },
      {
        pilot: pilot({ name: '<script>alert(1)</script>', banner: '<img src=x onerror=alert(2)>', pilotId: '<u>1</u>', rank: '<em>Captain</em>' }),
        bids: [bid({ flightNumber: '<b>F1</b>', callsign: '<i>C</i>', aircraft: aircraft({ registration: '<s>R</s>' }) })],
        ofp: ofp({ callsign: '<h1>X</h1>', route: '<svg onload=alert(3)>' }),
      },
    );
    const home = document.body;
    expect(home.querySelectorAll('script, img, a, b b, i, u, em, s, svg:not(.mark), h1 h1').length).toBe(0);
    expect(screen.getByRole('heading', { level: 1 }).textContent).toBe('<script>alert(1)</script>');
    for (const text of ['<img src=x onerror=alert(2)>', '<u>1</u>', '<em>Captain</em>', '<b>F1</b>', '<s>R</s>', '<h1>X</h1>', '<svg onload=alert(3)>']) {
      expect(screen.getByText(text)).toBeTruthy();
    }
    expect(screen.getByText('<img src=x id=host>')).toBeTruthy();
    expect(screen.getByText(/invited you to crew the <a href="x">A320<\/a>\./)).toBeTruthy();
    expect(screen.getByText(/Shared cockpit: <b>copilot<\/b> seat on <i>TVR9<\/i>/)).toBeTruthy();
  });
});

describe('bids', () => {
  it.each([
    ['no bids', [], 'No bids yet. Bid on a flight on the crew site, then refresh.', null],
    ['one bid', [bid()], null, '1 bid'],
    ['two bids', [bid(), bid({ bidId: 12 })], null, '2 bids'],
  ])('%s', async (_, list, empty, countText) => {
    await openHome({}, { bids: list });
    if (empty) expect(screen.getByText(empty)).toBeTruthy();
    if (countText) expect(screen.getByText(countText)).toBeTruthy();
  });

  it('shows every row even when the service repeats a bid id', async () => {
    await openHome({}, { bids: [bid({ flightNumber: 'TVR214' }), bid({ flightNumber: 'TVR215' })] });
    expect(screen.getByRole('button', { name: 'Fly TVR214 from KSEA to KSFO' })).toBeTruthy();
    expect(screen.getByRole('button', { name: 'Fly TVR215 from KSEA to KSFO' })).toBeTruthy();
    expect(screen.getByText('2 bids')).toBeTruthy();
  });

  it('reads Loading bids first and shows a failure', async () => {
    render(Home, props());
    expect(screen.getByText('Loading bids')).toBeTruthy();
    core.pending('get_bids').fail('Not found.');
    await settle();
    expect(screen.queryByText('Loading bids')).toBeNull();
    expect(screen.getByText('Not found.')).toBeTruthy();
  });

  it('shows a row per bid with its columns', async () => {
    await openHome({}, {
      bids: [
        bid({ stdUtc: '14:05', blockMinutes: 59.6, aircraft: aircraft({ registration: 'N320TV' }) }),
        bid({ bidId: 12, flightNumber: 'TVR88', stdUtc: null, blockMinutes: 125, eligibleTypes: ['B738', 'B38M'] }),
        bid({ bidId: 13, flightNumber: 'TVR90', eligibleTypes: [] }),
      ],
    });
    const rows = screen.getAllByRole('row').slice(1).map((r) => within(r).getAllByRole('cell').map((c) => c.textContent?.trim()));
    expect(rows[0].slice(2, 5)).toEqual(['14:05Z', '1:00', 'N320TV']);
    expect(rows[1].slice(2, 5)).toEqual(['—', '2:05', 'B738, B38M']);
    expect(rows[2][4]).toBe('Any');
  });

  it('Fly makes a plan from the bid and the matching latest plan', async () => {
    const { p } = await openHome();
    await fireEvent.click(screen.getByRole('button', { name: 'Fly TVR214 from KSEA to KSFO' }));
    expect(p.onfly).toHaveBeenCalledTimes(1);
    expect(p.onfly.mock.calls[0][0]).toMatchObject({ kind: 'bid', altIcao: 'KSJC', level: 360, registration: 'N21NE' });
  });

  it('Fly is disabled while a flight is active', async () => {
    await openHome({ flight: flight() });
    expect((screen.getByRole('button', { name: 'Fly TVR214 from KSEA to KSFO' }) as HTMLButtonElement).disabled).toBe(true);
  });
});

describe('latest SimBrief plan', () => {
  it('shows the plan in the pilot’s units', async () => {
    await openHome({ units: 'lb' });
    const card = screen.getByRole('heading', { name: 'Latest SimBrief plan' }).closest('section') as HTMLElement;
    expect(within(card).getByText('TVR214X')).toBeTruthy();
    expect(within(card).getByText('A20N N21NE')).toBeTruthy();
    expect(within(card).getByText('FL360')).toBeTruthy();
    expect(within(card).getByText('16,358 lb')).toBeTruthy();
    expect(within(card).getByText('Mar 5 14:05Z')).toBeTruthy();
  });

  it('starts the bid’s flight when a bid matches', async () => {
    const { p } = await openHome();
    await fireEvent.click(screen.getByRole('button', { name: 'Fly this plan' }));
    expect(p.onfly.mock.calls[0][0].kind).toBe('bid');
  });

  it.each([
    ['charters on', true, false, 'ofp'],
    ['charters off', false, true, null],
  ])('without a matching bid, %s', async (_, charterEnabled, blocked, kind) => {
    const { p } = await openHome({}, { pilot: pilot({ charterEnabled }), bids: [bid({ arrIcao: 'KLAX' })] });
    const fly = screen.getByRole('button', { name: 'Fly this plan' }) as HTMLButtonElement;
    expect(fly.disabled).toBe(blocked);
    expect(screen.queryByText('Bid on this flight on the crew site to fly this plan. Charters are switched off.') !== null).toBe(blocked);
    await fireEvent.click(fly);
    expect(p.onfly.mock.calls[0]?.[0].kind ?? null).toBe(kind);
  });

  it.each([
    [true, 'No SimBrief plan found. Generate one on SimBrief, then refresh.'],
    [false, 'Link your SimBrief account on the crew site to load plans here.'],
  ])('without a plan, SimBrief linked %s', async (simbriefLinked, text) => {
    await openHome({}, { pilot: pilot({ simbriefLinked }), ofp: null });
    expect(screen.getByText(text)).toBeTruthy();
    expect(screen.queryByRole('button', { name: 'Fly this plan' })).toBeNull();
  });
});

describe('charter flight', () => {
  it.each([
    ['with the fresh pilot', true, 'KLAX'],
    ['with the pilot already held when the reload fails', false, 'KSEA'],
  ])('starts a charter %s', async (_, ok, dep) => {
    const { p } = await openHome();
    await fireEvent.click(screen.getByRole('button', { name: 'Charter flight' }));
    const call = core.pending('get_pilot');
    if (ok) call.answer(pilot({ locationIcao: 'KLAX' }));
    else call.fail('Not found.');
    await settle();
    expect(p.onfly).toHaveBeenCalledTimes(1);
    expect(p.onfly.mock.calls[0][0]).toMatchObject({ kind: 'charter', depIcao: dep, arrIcao: '' });
    if (ok) expect(screen.getByText('At KLAX')).toBeTruthy();
  });
});

describe('deadhead', () => {
  async function openDialog() {
    await openHome({}, { pilot: pilot() });
    core.auto.set('get_fleet', [
      aircraft({ icaoType: 'A320', subfleet: 'A320 Classic' }),
      aircraft({ id: 8, icaoType: 'B738', subfleet: '737 Domestic' }),
    ]);
    await fireEvent.click(screen.getByRole('button', { name: 'Deadhead' }));
    await settle();
    return screen.getByRole('dialog', { name: 'Deadhead' });
  }

  it('refuses a code that is not four characters and upper-cases as typed', async () => {
    const dialog = await openDialog();
    expect(core.callsOf('get_fleet')[0].args).toEqual({ icaoType: null });
    const options = [...document.querySelectorAll('#deadhead-types option')].map((o) => [o.getAttribute('value'), o.getAttribute('label')]);
    expect(options).toEqual([
      ['A320', 'A320 Classic'],
      ['B738', '737 Domestic'],
    ]);
    const to = within(dialog).getByLabelText('To') as HTMLInputElement;
    await fireEvent.input(to, { target: { value: 'egl' } });
    expect(to.value).toBe('EGL');
    await fireEvent.click(within(dialog).getByRole('button', { name: 'Deadhead' }));
    expect(within(dialog).getByRole('alert').textContent).toBe('Enter a four-letter ICAO code.');
    expect(core.names()).not.toContain('deadhead');
  });

  it.each([
    ['', null, { locationIcao: 'EGLL', aircraft: null }, "You're at EGLL."],
    ['b738', 'B738', { locationIcao: 'EGLL', aircraft: aircraft({ registration: 'G-TVRA', icaoType: 'B738' }) }, "You're at EGLL with G-TVRA (B738) waiting."],
  ])('moves the pilot with type %j', async (typed, sent, answer, notice) => {
    const dialog = await openDialog();
    await fireEvent.input(within(dialog).getByLabelText('To'), { target: { value: 'egll' } });
    await fireEvent.input(within(dialog).getByLabelText('Aircraft waiting'), { target: { value: typed } });
    await fireEvent.click(within(dialog).getByRole('button', { name: 'Deadhead' }));
    const call = core.pending('deadhead');
    expect(call.args).toEqual({ toIcao: 'EGLL', icaoType: sent });
    expect((within(dialog).getByRole('button', { name: 'Moving' }) as HTMLButtonElement).disabled).toBe(true);
    const pilotLoads = count('get_pilot');
    call.answer(answer);
    await settle();
    expect(screen.queryByRole('dialog')).toBeNull();
    expect(screen.getByText(notice)).toBeTruthy();
    expect(count('get_pilot')).toBe(pilotLoads + 1);
  });

  it('shows a refusal in the dialog and can be tried again', async () => {
    const dialog = await openDialog();
    await fireEvent.input(within(dialog).getByLabelText('To'), { target: { value: 'KSFO' } });
    await fireEvent.click(within(dialog).getByRole('button', { name: 'Deadhead' }));
    core.pending('deadhead').fail('Finish or cancel your flight before deadheading.');
    await settle();
    expect(within(dialog).getByRole('alert').textContent).toBe('Finish or cancel your flight before deadheading.');
    expect((within(dialog).getByRole('button', { name: 'Deadhead' }) as HTMLButtonElement).disabled).toBe(false);
  });

  it('keeps the outcome of a move still on its way when the dialog is cancelled', async () => {
    const dialog = await openDialog();
    await fireEvent.input(within(dialog).getByLabelText('To'), { target: { value: 'EGLL' } });
    await fireEvent.click(within(dialog).getByRole('button', { name: 'Deadhead' }));
    const call = core.pending('deadhead');
    await fireEvent.click(within(dialog).getByRole('button', { name: 'Cancel' }));
    expect(screen.queryByRole('dialog')).toBeNull();
    const pilotLoads = count('get_pilot');
    call.answer({ locationIcao: 'EGLL', aircraft: null });
    await settle();
    expect(screen.getByText("You're at EGLL.")).toBeTruthy();
    expect(count('get_pilot')).toBe(pilotLoads + 1);
  });

  it('leaves a dialog opened again alone when the earlier move finishes', async () => {
    const dialog = await openDialog();
    await fireEvent.input(within(dialog).getByLabelText('To'), { target: { value: 'EGLL' } });
    await fireEvent.click(within(dialog).getByRole('button', { name: 'Deadhead' }));
    const call = core.pending('deadhead');
    await fireEvent.click(within(dialog).getByRole('button', { name: 'Cancel' }));
    await fireEvent.click(screen.getByRole('button', { name: 'Deadhead' }));
    await settle();
    call.answer({ locationIcao: 'EGLL', aircraft: null });
    await settle();
    expect(screen.getByRole('dialog', { name: 'Deadhead' })).toBeTruthy();
    expect(screen.getByText("You're at EGLL.")).toBeTruthy();
  });

  it.each(['Cancel', 'Escape'])('%s closes it and sends nothing', async (how) => {
    const dialog = await openDialog();
    expect(document.activeElement).toBe(within(dialog).getByRole('button', { name: 'Cancel' }));
    if (how === 'Escape') await fireEvent.keyDown(document.activeElement as Element, { key: 'Escape' });
    else await fireEvent.click(within(dialog).getByRole('button', { name: 'Cancel' }));
    expect(screen.queryByRole('dialog')).toBeNull();
    expect(core.names()).not.toContain('deadhead');
  });
});

describe('crew invitations', () => {
  const invite = (code: string, host = 'Tomas Reyes') => ({ id: code, code, hostName: host, aircraftTitle: 'Airbus A320neo' });

  it('polls every 30 s while no session is active and shows each answer', async () => {
    render(Home, props());
    core.pending('crew_invites').answer({ invites: [invite('AAA111')] });
    await settle();
    expect(screen.getByText('Tomas Reyes')).toBeTruthy();
    expect(screen.getByText(/invited you to crew the Airbus A320neo\./)).toBeTruthy();
    await vi.advanceTimersByTimeAsync(30_000);
    core.pending('crew_invites').answer({ invites: [] });
    await settle();
    expect(screen.queryByText('Tomas Reyes')).toBeNull();
    await vi.advanceTimersByTimeAsync(30_000);
    core.pending('crew_invites').fail('Not found.');
    await settle();
    expect(screen.queryByText('Not found.')).toBeNull();
    expect(count('crew_invites')).toBe(3);
  });

  it('shows every invitation even when the service repeats an id', async () => {
    render(Home, props());
    core.pending('crew_invites').answer({ invites: [invite('AAA111'), { ...invite('BBB222', 'Ana Lind'), id: 'AAA111' }] });
    await settle();
    expect(screen.getByText('Tomas Reyes')).toBeTruthy();
    expect(screen.getByText('Ana Lind')).toBeTruthy();
  });

  it('empties the list and stops polling during a session, and resumes after it', async () => {
    const view = render(Home, props());
    core.pending('crew_invites').answer({ invites: [invite('AAA111')] });
    await settle();
    await vi.advanceTimersByTimeAsync(30_000);
    const late = core.pending('crew_invites');
    await view.rerender({ sessionActive: true });
    expect(screen.queryByText('Tomas Reyes')).toBeNull();
    late.answer({ invites: [invite('BBB222', 'Late Answer')] });
    await settle();
    expect(screen.queryByText('Late Answer')).toBeNull();
    await vi.advanceTimersByTimeAsync(120_000);
    expect(count('crew_invites')).toBe(2);
    await view.rerender({ sessionActive: false });
    expect(count('crew_invites')).toBe(3);
  });

  it('joins from a card and hands the session to the frame', async () => {
    const { p } = await openHome();
    core.pending('crew_invites').answer({ invites: [invite('AAA111'), invite('BBB222', 'Ana Lind')] });
    await settle();
    const [first, second] = screen.getAllByRole('button', { name: /^Join/ }) as HTMLButtonElement[];
    await fireEvent.click(first);
    expect(core.pending('crew_join').args).toEqual({ code: 'AAA111' });
    expect(first.textContent).toBe('Joining…');
    expect(second.disabled).toBe(true);
    core.pending('crew_join').fail('That code is not valid.');
    await settle();
    expect(screen.getByText('That code is not valid.')).toBeTruthy();
    expect(first.textContent).toBe('Join');
    expect(second.disabled).toBe(false);
    await fireEvent.click(second);
    const status = { session: { code: 'BBB222' } };
    core.pending('crew_join').answer(status);
    await settle();
    expect(p.oncrewjoined).toHaveBeenCalledWith(status, 0);
  });

  it('hands a join that answers after Home has closed to the frame all the same', async () => {
    const { p, view } = await openHome();
    core.pending('crew_invites').answer({ invites: [invite('AAA111')] });
    await settle();
    await fireEvent.click(screen.getByRole('button', { name: 'Join' }));
    view.unmount();
    const status = { session: { code: 'AAA111' } };
    core.pending('crew_join').answer(status);
    await settle();
    expect(p.oncrewjoined).toHaveBeenCalledWith(status, 0);
  });
});

describe('notices', () => {
  it('shows the active flight with a way to it instead of the presence notice', async () => {
    const presence = { role: 'COPILOT', pirepId: 'P', callsign: 'TVR9', flightNumber: '9', seenMinutes: 4 };
    const { p } = await openHome({ flight: flight({ phaseLabel: 'Taxi out' }), presence });
    expect(screen.getByText('TVR214 is in progress. Taxi out.')).toBeTruthy();
    expect(screen.queryByText(/Shared cockpit/)).toBeNull();
    await fireEvent.click(screen.getByRole('button', { name: 'Open flight' }));
    expect(p.onopenflight).toHaveBeenCalled();
  });

  it('shows the shared-cockpit seat without an active flight', async () => {
    await openHome({ presence: { role: 'OBSERVER', pirepId: 'P', callsign: null, flightNumber: null, seenMinutes: 0 } });
    expect(screen.getByText("Shared cockpit: observer seat. Waiting for the host's flight to appear on Trelon Vorurura.")).toBeTruthy();
  });
});
