// Rules of the Home area and the filed-flight screen: building flight plans, checking the
// deadhead form, the notices' words and the pay lines of a filed flight.

import { formatMoney, plural } from './format';
import type {
  AircraftRef,
  BidItem,
  CrewPresenceAck,
  DeadheadResult,
  FlightCompleted,
  FlightPlan,
  FlightView,
  OfpSummary,
  Pilot,
} from './types';

/** Home reloads the pilot, bids and plan this often, also while the window is hidden. */
export const RELOAD_MS = 120_000;
/** Focus or visibility reloads them at most this often. */
export const FOCUS_RELOAD_MS = 30_000;
/** Crew invitations are polled this often while no crew session is active. */
export const INVITES_MS = 30_000;

/** Four characters of A to Z and 0 to 9. */
export function isIcao(text: string): boolean {
  return /^[A-Z0-9]{4}$/.test(text);
}

function sameRoute(a: { depIcao: string; arrIcao: string }, b: { depIcao: string; arrIcao: string }): boolean {
  return a.depIcao === b.depIcao && a.arrIcao === b.arrIcao;
}

/** The first bid flown between the plan's airports, if any. */
export function bidForOfp(ofp: OfpSummary, bids: readonly BidItem[] | null | undefined): BidItem | null {
  return (bids ?? []).find((b) => sameRoute(b, ofp)) ?? null;
}

/** A plan from a bid; the latest flight plan joins only when it is for the same route. */
export function planFromBid(bid: BidItem, latest: OfpSummary | null | undefined): FlightPlan {
  const ofp = latest && sameRoute(latest, bid) ? latest : null;
  return {
    kind: 'bid',
    bid,
    ofp,
    callsign: bid.callsign,
    flightNumber: bid.flightNumber,
    depIcao: bid.depIcao,
    arrIcao: bid.arrIcao,
    altIcao: ofp ? ofp.altIcao ?? bid.altIcao ?? null : bid.altIcao ?? null,
    level: ofp ? ofp.cruiseLevel : bid.level ?? null,
    types: [...(bid.eligibleTypes ?? [])],
    registration: bid.aircraft?.registration ?? ofp?.registration ?? null,
  };
}

/** A plan from the latest flight plan: the matching bid's flight when there is one, else a charter. */
export function planFromOfp(ofp: OfpSummary, bids: readonly BidItem[] | null | undefined): FlightPlan {
  const bid = bidForOfp(ofp, bids);
  if (bid) return planFromBid(bid, ofp);
  return {
    kind: 'ofp',
    bid: null,
    ofp,
    callsign: ofp.callsign,
    flightNumber: ofp.flightNumber,
    depIcao: ofp.depIcao,
    arrIcao: ofp.arrIcao,
    altIcao: ofp.altIcao ?? null,
    level: ofp.cruiseLevel,
    types: [ofp.aircraftIcao],
    registration: ofp.registration ?? null,
  };
}

/** A plain charter from where the pilot is. */
export function charterPlan(pilot: Pilot | null | undefined): FlightPlan {
  return {
    kind: 'charter',
    bid: null,
    ofp: null,
    callsign: '',
    flightNumber: '',
    depIcao: pilot?.locationIcao || pilot?.homeIcao || '',
    arrIcao: '',
    altIcao: null,
    level: null,
    types: [],
    registration: null,
  };
}

/** Whether the latest plan can be flown: a matching bid, or charters allowed. */
export function ofpFlyable(ofp: OfpSummary, bids: readonly BidItem[] | null | undefined, pilot: Pilot | null | undefined): boolean {
  return bidForOfp(ofp, bids) !== null || pilot?.charterEnabled === true;
}

/** The pilot's whereabouts under the heading. */
export function locationLine(pilot: Pilot): string {
  if (pilot.locationIcao) return `At ${pilot.locationIcao}`;
  if (pilot.homeIcao) return `Based at ${pilot.homeIcao}`;
  return 'No location yet';
}

/** The "Aircraft" cell of a bid. */
export function bidAircraftText(bid: BidItem): string {
  if (bid.aircraft) return bid.aircraft.registration;
  if (bid.eligibleTypes && bid.eligibleTypes.length > 0) return bid.eligibleTypes.join(', ');
  return 'Any';
}

export function bidCountText(n: number): string {
  return plural(n, 'bid', 'bids');
}

/** Type suggestions of the deadhead dialog: one per type, named by its last subfleet in the list. */
export function typeSuggestions(fleet: readonly AircraftRef[] | null | undefined): { type: string; label: string }[] {
  const byType = new Map<string, string>();
  for (const a of fleet ?? []) byType.set(a.icaoType, a.subfleet);
  return [...byType].map(([type, label]) => ({ type, label }));
}

export const DEADHEAD_BAD_ICAO = 'Enter a four-letter ICAO code.';

/** Checks the deadhead form; gives the arguments of the command or the error to show. */
export function deadheadArgs(to: string, type: string): { ok: true; toIcao: string; icaoType: string | null } | { ok: false; error: string } {
  if (!isIcao(to)) return { ok: false, error: DEADHEAD_BAD_ICAO };
  return { ok: true, toIcao: to, icaoType: type === '' ? null : type };
}

export function deadheadNotice(r: DeadheadResult): string {
  if (r.aircraft) return `You're at ${r.locationIcao} with ${r.aircraft.registration} (${r.aircraft.icaoType}) waiting.`;
  return `You're at ${r.locationIcao}.`;
}

export function presenceNotice(p: CrewPresenceAck): string {
  const role = String(p.role ?? '').toLowerCase();
  if (p.callsign) {
    const number = p.flightNumber ? ` (${p.flightNumber})` : '';
    return `Shared cockpit: ${role} seat on ${p.callsign}${number}, ${p.seenMinutes} min aboard. The host files the report and you get credit.`;
  }
  return `Shared cockpit: ${role} seat. Waiting for the host's flight to appear on Trelon Vorurura.`;
}

export function flightNotice(f: FlightView): string {
  return `${f.ctx.callsign} is in progress. ${f.phaseLabel}.`;
}

export const PAY_PENDING = 'Pay is booked once the report is accepted.';
/** An accepted report whose pay the finance record does not hold yet. */
export const PAY_NOT_SHOWN = 'Your pay for this flight is not shown yet.';

export interface PayLines {
  headline: string;
  figures: { label: string; text: string; negative: boolean }[];
  footer: string | null;
}

function obj(v: unknown): Record<string, unknown> | null {
  return v !== null && typeof v === 'object' && !Array.isArray(v) ? (v as Record<string, unknown>) : null;
}

function num(v: unknown): number | null {
  return typeof v === 'number' && Number.isFinite(v) ? v : null;
}

/**
 * The pay lines under a filed flight, from the finance summary (passed through from the airline
 * unchanged, so every field is checked). None without a finance answer. `state`, the report's
 * state in the filing's answer: once accepted, missing pay is only not shown yet.
 */
export function payLines(finance: unknown, pirepId: string | null, state?: string | null): PayLines | null {
  const root = obj(finance);
  if (!root) return null;
  const last = obj(root.last);
  const money = last && pirepId !== null && last.pirepId === pirepId ? obj(last.money) : null;
  const figures: PayLines['figures'] = [];
  let headline = state === 'ACCEPTED' ? PAY_NOT_SHOWN : PAY_PENDING;
  if (money) {
    headline = `You earned ${formatMoney(num(money.payCents))} on this flight`;
    const rows: [string, string][] = [
      ['Revenue', 'revenueCents'],
      ['Fuel', 'fuelCents'],
      ['Landing', 'landingFeeCents'],
      ['Net', 'netCents'],
    ];
    for (const [label, key] of rows) {
      const v = num(money[key]);
      figures.push({ label, text: formatMoney(v), negative: v !== null && v < 0 });
    }
  }
  const days = obj(root.days30);
  let footer: string | null = null;
  if (days) {
    const flights = num(days.flights) ?? 0;
    footer = `Last 30 days: ${flights === 1 ? '1 flight' : `${flights} flights`}, ${formatMoney(num(days.payCents))} pay`;
  }
  return { headline, figures, footer };
}

/** Said when the airline already had the report and its answer was lost. */
export const FILED_WITHOUT_ANSWER = 'Trelon Vorurura already has your report. Its review shows on the crew site.';

/** What became of the report; `closed`, the airline's word that it closed the flight without it. */
export function filedStateLine(result: FlightCompleted | null, closed?: string | null): string {
  if (typeof closed === 'string' && closed !== '') return closed;
  if (!result) return FILED_WITHOUT_ANSWER;
  const { state, score } = result;
  const first = state === 'ACCEPTED' ? 'Your report was accepted.' : 'Your report is waiting for review.';
  return `${first} Score ${score ?? '—'}.`;
}
