import { describe, expect, it } from 'vitest';
import { EMPTY_SIM } from './frame';
import { planFromBid, planFromOfp, charterPlan } from './home';
import {
  aircraftFirstEntry,
  aircraftHint,
  aircraftLabel,
  autoChoice,
  blockedHint,
  canStart,
  eligibleFleet,
  firstFlightNumber,
  fleetList,
  fleetType,
  formatGenerated,
  nearestSuggestion,
  routeValid,
  startRequest,
  stdToday,
  typeOptions,
  type StartState,
} from './setup';
import type { DepartureCheck, FlightPlan, SimView } from './types';
import { aircraft, bid, ofp, pilot } from '../test/records';

const OK: DepartureCheck = { connected: true, ok: true, distanceNm: 0.1, message: 'At KSEA.' };
const FAR: DepartureCheck = { connected: true, ok: false, distanceNm: 412, message: 'Your aircraft is 412 nm from KSEA.' };
const SIM: SimView = { ...EMPTY_SIM, active: 'MSFS', nearestIcao: 'KBFI', nearestNm: 3.2, lat: 47.5, lon: -122.3 };

const bidPlan = planFromBid(bid({ route: 'SUMMA2' }), null);
const ofpPlan = planFromOfp(ofp(), []);
const charter: FlightPlan = { ...charterPlan(pilot()), depIcao: 'KSEA', arrIcao: '' };

function state(over: Partial<StartState> = {}): StartState {
  return { plan: charter, dep: 'KSEA', arr: 'KPDX', flightNumber: '', chosen: 7, check: OK, starting: false, ...over };
}

describe('first values', () => {
  it.each([
    ['TVR214', '214'],
    ['tvr9', '9'],
    ['TV214', 'TV214'],
    ['TVRX14', 'TVRX14'],
    ['214', '214'],
  ])('an ofp flight number %s starts as %s', (number, first) => {
    expect(firstFlightNumber({ ...ofpPlan, flightNumber: number })).toBe(first);
  });

  it('a bid or charter starts with no flight number', () => {
    expect(firstFlightNumber(bidPlan)).toBe('');
    expect(firstFlightNumber({ ...charter, flightNumber: 'TVR1' })).toBe('');
  });
});

describe('the fleet', () => {
  const multi: FlightPlan = { ...bidPlan, types: ['B738', 'B38M'] };
  const list = [
    aircraft({ id: 1, registration: 'N9', icaoType: 'B738', locationIcao: 'KPDX' }),
    aircraft({ id: 2, registration: 'N5', icaoType: 'A320', locationIcao: 'KSEA' }),
    aircraft({ id: 3, registration: 'N7', icaoType: 'B38M', locationIcao: 'KSEA' }),
    aircraft({ id: 4, registration: 'N1', icaoType: 'B738', locationIcao: null }),
  ];

  it.each([
    ['one eligible type', bidPlan, 'B738', 'A320'],
    ['several, no filter', multi, '', null],
    ['several, a filter', multi, 'B38M', 'B38M'],
    ['any type', charter, '', null],
  ])('asks get_fleet: %s', (_, plan, filter, type) => {
    expect(fleetType(plan, filter)).toBe(type);
  });

  it('with several eligible types the answer is cut to them', () => {
    expect(eligibleFleet(multi, list).map((a) => a.id)).toEqual([1, 3, 4]);
    expect(eligibleFleet(charter, list)).toHaveLength(4);
  });

  it('lists aircraft at the departure first, then by registration; the filter hides other types', () => {
    expect(fleetList(list, 'KSEA', '').map((a) => a.registration)).toEqual(['N5', 'N7', 'N1', 'N9']);
    expect(fleetList(list, 'KSEA', 'B738').map((a) => a.registration)).toEqual(['N1', 'N9']);
  });

  it.each([
    ['the current choice stays while listed', { ...bidPlan, bid: bid({ aircraft: aircraft({ id: 3 }) }) }, 4, 4],
    ['the bid’s assigned aircraft', { ...bidPlan, bid: bid({ aircraft: aircraft({ id: 3 }) }) }, null, 3],
    ['the plan’s registration', { ...charter, registration: 'N1' }, 99, 4],
    ['the first at the departure in received order', charter, null, 2],
    ['none at the departure', charter, null, null, 'EGLL'],
  ])('chooses %s', (_, plan, chosen, expected, dep = 'KSEA') => {
    expect(autoChoice(plan as FlightPlan, list, dep, chosen)).toBe(expected);
  });

  it('words of the lists', () => {
    expect(typeOptions(multi, null)).toEqual({ any: 'Any eligible (B738, B38M)', types: ['B738', 'B38M'] });
    expect(typeOptions(charter, list)).toEqual({ any: 'Any type', types: ['A320', 'B38M', 'B738'] });
    expect([aircraftFirstEntry(null), aircraftFirstEntry([]), aircraftFirstEntry(list)]).toEqual([
      'Loading fleet',
      'No aircraft available',
      'Choose an aircraft',
    ]);
    expect(aircraftLabel(list[1])).toBe('N5 A320, A320 Classic, at KSEA');
    expect(aircraftLabel(list[3])).toBe('N1 B738, A320 Classic');
    expect(aircraftHint(multi)).toBe('Aircraft you are rated for, filtered to B738, B38M.');
    expect(aircraftHint(charter)).toBe('Aircraft you are rated for.');
  });
});

describe('route and start', () => {
  it.each([
    ['a bid is always valid', bidPlan, '', '', 'nonsense!', true],
    ['a charter', charter, 'KSEA', 'KPDX', '', true],
    ['with a flight number', charter, 'KSEA', 'KPDX', 'TVR1234', true],
    ['a number of 8', charter, 'KSEA', 'KPDX', 'TVR12345', false],
    ['a number with a dash', charter, 'KSEA', 'KPDX', 'TV-1', false],
    ['same airports', charter, 'KSEA', 'KSEA', '', false],
    ['three letters', charter, 'SEA', 'KPDX', '', false],
    ['lower case', charter, 'ksea', 'KPDX', '', false],
    ['an ofp is checked like a charter', { ...ofpPlan }, 'KSEA', 'KSEA', '214', false],
  ])('%s', (_, plan, dep, arr, number, valid) => {
    expect(routeValid(plan, dep, arr, number)).toBe(valid);
  });

  it.each([
    ['everything holds', {}, EMPTY_SIM, true, 'Connect your simulator to start.'],
    ['no simulator', { check: null }, EMPTY_SIM, false, 'Connect your simulator to start.'],
    ['away from the departure', { check: FAR }, SIM, false, 'Your aircraft is 412 nm from KSEA.'],
    ['no aircraft', { chosen: null }, SIM, false, 'Choose an aircraft.'],
    ['a bad route', { arr: 'KSEA' }, SIM, false, 'Enter departure and arrival airports.'],
    ['starting', { starting: true }, SIM, false, ''],
    ['check not answered yet', { check: null }, SIM, false, ''],
  ])('%s', (_, over, sim, startable, hint) => {
    const s = state(over as Partial<StartState>);
    expect(canStart(s)).toBe(startable);
    if (!startable) expect(blockedHint(s, sim)).toBe(hint);
    else expect(blockedHint(s, sim)).toBe('');
  });

  it.each([
    ['a charter far away, simulator at a nearby field', charter, FAR, SIM, 'KBFI'],
    ['the check passed', charter, OK, SIM, null],
    ['more than 5 nm away', charter, FAR, { ...SIM, nearestNm: 5.1 }, null],
    ['exactly 5 nm away', charter, FAR, { ...SIM, nearestNm: 5 }, 'KBFI'],
    ['already the departure', charter, FAR, { ...SIM, nearestIcao: 'KSEA' }, null],
    ['not a charter', bidPlan, FAR, SIM, null],
  ])('suggests the simulator’s airport: %s', (_, plan, check, sim, near) => {
    expect(nearestSuggestion(plan, 'KSEA', check, sim)).toBe(near);
  });
});

describe('the start request', () => {
  const now = new Date('2025-03-05T23:59:00Z');
  const a = aircraft();
  const base = { aircraft: a, network: 'VATSIM', gate: '  a12 ', privateAllowed: false, private: true };

  it.each([
    ['14:05', '2025-03-05T14:05:00.000Z'],
    ['00:00', '2025-03-05T00:00:00.000Z'],
    ['1405', null],
    ['4:05', null],
    ['14:05:00', null],
    ['25:00', null],
    [null, null],
  ])('std %j is %j', (std, at) => {
    expect(stdToday(std, now)).toBe(at);
  });

  it('a bid without a plan', () => {
    const req = startRequest({ ...state({ plan: bidPlan }), ...base }, now);
    expect(JSON.stringify(req)).toBe(
      JSON.stringify({
        aircraft: a,
        network: 'VATSIM',
        gate: 'a12',
        depIcao: 'KSEA',
        altIcao: 'KOAK',
        schedOut: '2025-03-05T14:05:00.000Z',
        schedIn: null,
        plannedFuelKg: null,
        cruiseLevel: 340,
        route: 'SUMMA2',
        bidId: 11,
      }),
    );
  });

  it('a charter from a plan, private when allowed, no empty gate', () => {
    const req = startRequest(
      { ...state({ plan: ofpPlan, dep: 'KSEA', arr: 'KSFO', flightNumber: '214' }), ...base, gate: ' ', privateAllowed: true },
      now,
    );
    expect(req).toEqual({
      aircraft: a,
      network: 'VATSIM',
      depIcao: 'KSEA',
      altIcao: 'KSJC',
      schedOut: '2025-03-05T14:05:00Z',
      schedIn: '2025-03-05T16:10:00Z',
      plannedFuelKg: 6100,
      cruiseLevel: 360,
      route: 'SUMMA2 SUMMA V23 OAK',
      ofpId: 'ofp-5',
      private: true,
      charter: { depIcao: 'KSEA', arrIcao: 'KSFO', flightNumber: '214' },
    });
    expect('gate' in req).toBe(false);
  });

  it('a plain charter leaves out an empty flight number and a private flight not allowed', () => {
    const req = startRequest({ ...state(), ...base }, now);
    expect(req.charter).toEqual({ depIcao: 'KSEA', arrIcao: 'KPDX' });
    expect('private' in req).toBe(false);
    expect('ofpId' in req).toBe(false);
  });

  it('formats the plan’s time', () => {
    expect(formatGenerated('2025-06-14T07:00:00Z')).toBe('14 Jun 2025 07:00');
  });
});
