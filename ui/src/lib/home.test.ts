import { describe, expect, it } from 'vitest';
import {
  charterPlan,
  deadheadArgs,
  deadheadNotice,
  FILED_WITHOUT_ANSWER,
  filedStateLine,
  ofpFlyable,
  payLines,
  planFromBid,
  planFromOfp,
  presenceNotice,
  typeSuggestions,
} from './home';
import { aircraft, bid, ofp, pilot } from '../test/records';

describe('a plan from a bid', () => {
  it('takes the alternate, level and registration of a plan for the same route', () => {
    const plan = planFromBid(bid({ aircraft: null }), ofp());
    expect(plan).toMatchObject({
      kind: 'bid',
      callsign: 'TVR214',
      flightNumber: 'TVR214',
      depIcao: 'KSEA',
      arrIcao: 'KSFO',
      altIcao: 'KSJC',
      level: 360,
      types: ['A320'],
      registration: 'N21NE',
    });
    expect(plan.ofp?.id).toBe('ofp-5');
  });

  it.each([
    ['the assigned aircraft wins over the plan', bid({ aircraft: aircraft({ registration: 'N77AB' }) }), ofp(), 'N77AB'],
    ['a plan without an alternate leaves the bid’s', bid(), ofp({ altIcao: null }), 'N21NE'],
  ])('%s', (_, b, o, registration) => {
    const plan = planFromBid(b, o);
    expect(plan.registration).toBe(registration);
    expect(plan.altIcao).toBe(o.altIcao ?? b.altIcao);
  });

  it.each([
    ['another arrival', ofp({ arrIcao: 'KLAX' })],
    ['another departure', ofp({ depIcao: 'KPDX' })],
    ['no plan', null],
  ])('ignores the plan entirely for %s', (_, o) => {
    const plan = planFromBid(bid(), o);
    expect(plan).toMatchObject({ kind: 'bid', ofp: null, altIcao: 'KOAK', level: 340, registration: null, types: ['A320'] });
  });
});

describe('a plan from the latest flight plan', () => {
  it('flies the bid of the same route, not a charter', () => {
    const plan = planFromOfp(ofp(), [bid({ bidId: 1, arrIcao: 'KLAX' }), bid({ bidId: 2 })]);
    expect(plan.kind).toBe('bid');
    expect(plan.bid?.bidId).toBe(2);
    expect(plan.ofp?.id).toBe('ofp-5');
  });

  it('is a charter from the plan without a matching bid', () => {
    expect(planFromOfp(ofp(), [bid({ arrIcao: 'KLAX' })])).toEqual({
      kind: 'ofp',
      bid: null,
      ofp: ofp(),
      callsign: 'TVR214X',
      flightNumber: 'TVR214',
      depIcao: 'KSEA',
      arrIcao: 'KSFO',
      altIcao: 'KSJC',
      level: 360,
      types: ['A20N'],
      registration: 'N21NE',
    });
  });

  it.each([
    ['a matching bid', [bid()], pilot({ charterEnabled: false }), true],
    ['charters on', [], pilot({ charterEnabled: true }), true],
    ['no bid, charters off', [bid({ depIcao: 'KPDX' })], pilot({ charterEnabled: false }), false],
    ['no bid, pilot unknown', null, null, false],
  ])('can be flown with %s: %s', (_, bids, p, want) => {
    expect(ofpFlyable(ofp(), bids, p)).toBe(want);
  });
});

describe('a charter', () => {
  it.each([
    ['at the pilot’s location', pilot(), 'KSEA'],
    ['at home without a location', pilot({ locationIcao: null }), 'KPDX'],
    ['nowhere', pilot({ locationIcao: null, homeIcao: null }), ''],
    ['without a pilot', null, ''],
  ])('starts %s', (_, p, dep) => {
    expect(charterPlan(p)).toEqual({
      kind: 'charter',
      bid: null,
      ofp: null,
      callsign: '',
      flightNumber: '',
      depIcao: dep,
      arrIcao: '',
      altIcao: null,
      level: null,
      types: [],
      registration: null,
    });
  });
});

describe('deadhead form', () => {
  it.each([
    ['EGLL', '', { ok: true, toIcao: 'EGLL', icaoType: null }],
    ['KSFO', 'A320', { ok: true, toIcao: 'KSFO', icaoType: 'A320' }],
    ['Y12K', '', { ok: true, toIcao: 'Y12K', icaoType: null }],
    ['EGL', '', { ok: false, error: 'Enter a four-letter ICAO code.' }],
    ['', 'A320', { ok: false, error: 'Enter a four-letter ICAO code.' }],
    ['EG-L', '', { ok: false, error: 'Enter a four-letter ICAO code.' }],
    ['egll', '', { ok: false, error: 'Enter a four-letter ICAO code.' }],
  ])('to %j with type %j', (to, type, want) => {
    expect(deadheadArgs(to, type)).toEqual(want);
  });

  it('suggests each type once, named by its last subfleet in the list', () => {
    const fleet = [
      aircraft({ icaoType: 'A320', subfleet: 'A320 Classic' }),
      aircraft({ icaoType: 'B738', subfleet: '737 Domestic' }),
      aircraft({ icaoType: 'A320', subfleet: 'A320 Sharklet' }),
    ];
    expect(typeSuggestions(fleet)).toEqual([
      { type: 'A320', label: 'A320 Sharklet' },
      { type: 'B738', label: '737 Domestic' },
    ]);
  });

  it.each([
    [{ locationIcao: 'KSFO', aircraft: aircraft({ registration: 'N9', icaoType: 'B738' }) }, "You're at KSFO with N9 (B738) waiting."],
    [{ locationIcao: 'KSFO', aircraft: null }, "You're at KSFO."],
  ])('notice for %j', (result, text) => {
    expect(deadheadNotice(result)).toBe(text);
  });
});

describe('notices', () => {
  it.each([
    [{ role: 'COPILOT', pirepId: 'P', callsign: 'TVR9', flightNumber: '9', seenMinutes: 42 }, 'Shared cockpit: copilot seat on TVR9 (9), 42 min aboard. The host files the report and you get credit.'],
    [{ role: 'OBSERVER', pirepId: 'P', callsign: 'TVR9', flightNumber: null, seenMinutes: 0 }, 'Shared cockpit: observer seat on TVR9, 0 min aboard. The host files the report and you get credit.'],
    [{ role: 'COPILOT', pirepId: 'P', callsign: null, flightNumber: null, seenMinutes: 3 }, "Shared cockpit: copilot seat. Waiting for the host's flight to appear on Trelon Vorurura."],
  ])('presence %j', (p, text) => {
    expect(presenceNotice(p)).toBe(text);
  });
});

describe('pay of a filed flight', () => {
  const money = { payCents: 123456, revenueCents: 2500000, fuelCents: 900000, landingFeeCents: 45000, netCents: -12050 };

  it('shows this flight’s money when the last flight is the one filed', () => {
    expect(payLines({ last: { pirepId: 'P-1', money }, days30: { flights: 3, payCents: 400000 } }, 'P-1')).toEqual({
      headline: 'You earned $1,235 on this flight',
      figures: [
        { label: 'Revenue', text: '$25,000', negative: false },
        { label: 'Fuel', text: '$9,000', negative: false },
        { label: 'Landing', text: '$450', negative: false },
        { label: 'Net', text: '-$121', negative: true },
      ],
      footer: 'Last 30 days: 3 flights, $4,000 pay',
    });
  });

  it.each([
    ['another flight was last', { last: { pirepId: 'P-0', money }, days30: { flights: 1, payCents: 5000 } }, 'Last 30 days: 1 flight, $50 pay'],
    ['no last flight', { last: null, days30: { flights: 0, payCents: 0 } }, 'Last 30 days: 0 flights, $0 pay'],
    ['no 30-day figures', { last: { pirepId: 'P-0' } }, null],
  ])('is booked later when %s', (_, finance, footer) => {
    expect(payLines(finance, 'P-1')).toEqual({ headline: 'Pay is booked once the report is accepted.', figures: [], footer });
  });

  // An accepted report is never told its pay waits for acceptance.
  it.each([
    ['ACCEPTED', 'Your pay for this flight is not shown yet.'],
    ['PENDING', 'Pay is booked once the report is accepted.'],
    [null, 'Pay is booked once the report is accepted.'],
  ])('without this flight’s entry, a report %s reads', (state, headline) => {
    const finance = { last: { pirepId: 'P-0', money }, days30: { flights: 1, payCents: 5000 } };
    expect(payLines(finance, 'P-1', state)?.headline).toBe(headline);
    expect(payLines({ last: { pirepId: 'P-1', money } }, 'P-1', state)?.headline).toBe('You earned $1,235 on this flight');
  });

  it.each([[null], [[1, 2]], ['text'], [42]])('gives nothing for the answer %j', (finance) => {
    expect(payLines(finance, 'P-1')).toBeNull();
  });

  it.each([
    ['ACCEPTED', 92, 'Your report was accepted. Score 92.'],
    ['PENDING', 61, 'Your report is waiting for review. Score 61.'],
  ])('state %s', (state, score, line) => {
    expect(filedStateLine({ pirepId: 'P-1', state, score })).toBe(line);
  });

  it('says the report was filed when the answer was lost', () => {
    expect(filedStateLine(null)).toBe(FILED_WITHOUT_ANSWER);
    expect(filedStateLine(null, null)).toBe(FILED_WITHOUT_ANSWER);
  });

  it("gives the airline's word when it closed the flight without the report", () => {
    expect(filedStateLine(null, 'This flight is closed.')).toBe('This flight is closed.');
  });
});
