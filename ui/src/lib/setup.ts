// Rules of Flight setup: the first values from the plan, the fleet list and automatic choice,
// route validity, when Start is possible, and the start request the core receives.

import { parseRfc3339 } from './format';
import { isIcao } from './home';
import type { AircraftRef, DepartureCheck, FlightPlan, SimView } from './types';

export const NETWORKS = [
  ['OFFLINE', 'Offline'],
  ['VATSIM', 'VATSIM'],
  ['PILOTEDGE', 'PilotEdge'],
  ['FSDN', 'FSDN'],
] as const;

const MONTHS = ['Jan', 'Feb', 'Mar', 'Apr', 'May', 'Jun', 'Jul', 'Aug', 'Sep', 'Oct', 'Nov', 'Dec'];

/** Suggest departing from the simulator's airport only this close to it. */
export const NEAREST_SUGGEST_NM = 5;

export function isFlightNumber(text: string): boolean {
  return /^[A-Z0-9]{1,7}$/.test(text);
}

/** The charter flight number a plan starts with: an ofp's number without its airline prefix. */
export function firstFlightNumber(plan: FlightPlan): string {
  if (plan.kind !== 'ofp') return '';
  return plan.flightNumber.replace(/^[A-Za-z]{3}(?=[0-9])/, '');
}

export function onlyType(plan: FlightPlan): string | null {
  return plan.types.length === 1 ? plan.types[0] : null;
}

/** The type get_fleet is asked for. */
export function fleetType(plan: FlightPlan, filter: string): string | null {
  return onlyType(plan) ?? (filter !== '' ? filter : null);
}

/** The answer of get_fleet cut to the plan's eligible types when it has several. */
export function eligibleFleet(plan: FlightPlan, fleet: readonly AircraftRef[]): AircraftRef[] {
  if (plan.types.length > 1) return fleet.filter((a) => plan.types.includes(a.icaoType));
  return [...fleet];
}

/** The aircraft list: at the departure first, then by registration; the filter hides other types. */
export function fleetList(fleet: readonly AircraftRef[], departure: string, filter: string): AircraftRef[] {
  const at = (a: AircraftRef) => (a.locationIcao === departure ? 0 : 1);
  return fleet
    .filter((a) => filter === '' || a.icaoType === filter)
    .sort((a, b) => at(a) - at(b) || (a.registration < b.registration ? -1 : a.registration > b.registration ? 1 : 0));
}

/** The aircraft chosen when the fleet changes: the current one while it is still there. */
export function autoChoice(
  plan: FlightPlan,
  fleet: readonly AircraftRef[],
  departure: string,
  chosen: number | null,
): number | null {
  if (chosen !== null && fleet.some((a) => a.id === chosen)) return chosen;
  const assigned = plan.bid?.aircraft?.id;
  if (assigned !== undefined && assigned !== null && fleet.some((a) => a.id === assigned)) return assigned;
  const byReg = plan.registration ? fleet.find((a) => a.registration === plan.registration) : undefined;
  if (byReg) return byReg.id;
  return fleet.find((a) => a.locationIcao === departure)?.id ?? null;
}

export function typeOptions(plan: FlightPlan, fleet: readonly AircraftRef[] | null): { any: string; types: string[] } {
  if (plan.types.length > 1) return { any: `Any eligible (${plan.types.join(', ')})`, types: [...plan.types] };
  if (plan.types.length === 1) return { any: 'Any type', types: [...plan.types] };
  const types = [...new Set((fleet ?? []).map((a) => a.icaoType))].sort();
  return { any: 'Any type', types };
}

export function aircraftLabel(a: AircraftRef): string {
  return `${a.registration} ${a.icaoType}, ${a.subfleet}${a.locationIcao ? `, at ${a.locationIcao}` : ''}`;
}

export function aircraftFirstEntry(fleet: readonly AircraftRef[] | null): string {
  if (fleet === null) return 'Loading fleet';
  return fleet.length === 0 ? 'No aircraft available' : 'Choose an aircraft';
}

export function aircraftHint(plan: FlightPlan): string {
  return `Aircraft you are rated for${plan.types.length ? `, filtered to ${plan.types.join(', ')}` : ''}.`;
}

export function routeValid(plan: FlightPlan, dep: string, arr: string, flightNumber: string): boolean {
  if (plan.kind === 'bid') return true;
  return isIcao(dep) && isIcao(arr) && dep !== arr && (flightNumber === '' || isFlightNumber(flightNumber));
}

export interface StartState {
  plan: FlightPlan;
  dep: string;
  arr: string;
  flightNumber: string;
  chosen: number | null;
  check: DepartureCheck | null;
  starting: boolean;
}

export function canStart(s: StartState): boolean {
  return s.chosen !== null && s.check?.ok === true && routeValid(s.plan, s.dep, s.arr, s.flightNumber) && !s.starting;
}

/** The sentence beside a disabled Start button. */
export function blockedHint(s: StartState, sim: SimView): string {
  if (s.starting || canStart(s)) return '';
  if (!sim.active) return 'Connect your simulator to start.';
  if (s.check && !s.check.ok) return s.check.message;
  if (s.chosen === null) return 'Choose an aircraft.';
  if (!routeValid(s.plan, s.dep, s.arr, s.flightNumber)) return 'Enter departure and arrival airports.';
  return '';
}

/** The simulator's airport offered as the departure of a charter whose check failed. */
export function nearestSuggestion(plan: FlightPlan, dep: string, check: DepartureCheck | null, sim: SimView): string | null {
  if (plan.kind !== 'charter' || !check || check.ok) return null;
  const near = sim.nearestIcao;
  if (!near || typeof sim.nearestNm !== 'number' || sim.nearestNm > NEAREST_SUGGEST_NM || near === dep) return null;
  return near;
}

/** A bid's "HH:MM" as today's UTC date at that time; anything else gives null. */
export function stdToday(std: string | null | undefined, now: Date): string | null {
  if (typeof std !== 'string') return null;
  const m = /^(\d{2}):(\d{2})$/.exec(std);
  if (!m) return null;
  const h = Number(m[1]);
  const min = Number(m[2]);
  if (h > 23 || min > 59) return null;
  return new Date(Date.UTC(now.getUTCFullYear(), now.getUTCMonth(), now.getUTCDate(), h, min, 0, 0)).toISOString();
}

export function startRequest(
  s: StartState & { aircraft: AircraftRef; network: string; gate: string; privateAllowed: boolean; private: boolean },
  now: Date,
): Record<string, unknown> {
  const { plan } = s;
  const ofp = plan.ofp;
  const req: Record<string, unknown> = {
    aircraft: s.aircraft,
    network: s.network,
  };
  const gate = s.gate.trim();
  if (gate !== '') req.gate = gate;
  req.depIcao = s.dep;
  req.altIcao = plan.altIcao ?? null;
  req.schedOut = ofp ? ofp.schedOut : stdToday(plan.bid?.stdUtc, now);
  req.schedIn = ofp ? ofp.schedIn : null;
  req.plannedFuelKg = ofp ? (ofp.tripFuelKg ?? 0) + (ofp.taxiFuelKg ?? 0) : null;
  req.cruiseLevel = plan.level ?? null;
  req.route = ofp?.route ?? plan.bid?.route ?? null;
  if (ofp) req.ofpId = ofp.id;
  if (s.privateAllowed && s.private) req.private = true;
  if (plan.kind === 'bid' && plan.bid) {
    req.bidId = plan.bid.bidId;
  } else {
    const charter: Record<string, unknown> = { depIcao: s.dep, arrIcao: s.arr };
    if (s.flightNumber !== '') charter.flightNumber = s.flightNumber;
    req.charter = charter;
  }
  return req;
}

export function setupSubtitle(plan: FlightPlan): string {
  if (plan.kind === 'bid') return 'Scheduled flight';
  return plan.kind === 'ofp' ? 'Charter from your SimBrief plan' : 'Charter flight';
}

/** "14 Jun 2025 07:00" in UTC; unreadable gives "". */
export function formatGenerated(text: string | null | undefined): string {
  const d = parseRfc3339(text);
  if (!d) return '';
  const p = (n: number) => String(n).padStart(2, '0');
  return `${d.getUTCDate()} ${MONTHS[d.getUTCMonth()]} ${d.getUTCFullYear()} ${p(d.getUTCHours())}:${p(d.getUTCMinutes())}`;
}

export function simName(kind: string): string {
  return kind === 'MSFS' ? 'Microsoft Flight Simulator' : 'X-Plane 12';
}

export function positionText(sim: SimView): string {
  if (sim.nearestIcao && typeof sim.nearestNm === 'number' && Number.isFinite(sim.nearestNm)) {
    return `${Math.round(sim.nearestNm * 10) / 10} nm from ${sim.nearestIcao}`;
  }
  return 'Unknown';
}
