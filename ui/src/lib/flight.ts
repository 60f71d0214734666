// Rules of the Flight area: the live figures, the reporting line, the report's score, times and
// fuel lines, the delay-code rule and what file_flight is sent.

import { DASH, formatAltitude, formatLevel, formatNumber, formatTime, formatWeight, plural, roundHalfAway } from './format';
import type { FlightView, LiveView, WeightUnit } from './types';

/** A delay code is asked for only above this many minutes late. */
export const DELAY_THRESHOLD_MIN = 15;
export const NOTES_MAX = 2000;

export const DELAY_CODES: readonly (readonly [string, string])[] = [
  ['06', 'No gate or stand available'],
  ['09', 'Scheduled ground time below minimum'],
  ['11', 'Late check-in, acceptance after deadline'],
  ['12', 'Late check-in, congestion at check-in'],
  ['13', 'Check-in error, passengers and baggage'],
  ['14', 'Oversales or booking errors'],
  ['15', 'Boarding, discrepancies and paging'],
  ['16', 'Commercial publicity, passenger convenience'],
  ['17', 'Catering order, late or incorrect'],
  ['18', 'Baggage processing and sorting'],
  ['21', 'Cargo documentation errors'],
  ['31', 'Aircraft documentation late or inaccurate'],
  ['32', 'Loading and unloading, special load'],
  ['33', 'Loading equipment, lack or breakdown'],
  ['34', 'Servicing equipment, lack or breakdown'],
  ['35', 'Aircraft cleaning'],
  ['36', 'Fuelling and defuelling'],
  ['37', 'Catering, late delivery or loading'],
  ['38', 'Unit load devices, lack or serviceability'],
  ['39', 'Technical equipment, lack or breakdown'],
  ['41', 'Aircraft defects'],
  ['42', 'Scheduled maintenance, late release'],
  ['43', 'Non-scheduled maintenance, special checks'],
  ['44', 'Spares and maintenance equipment'],
  ['45', 'AOG spares carried from another station'],
  ['46', 'Aircraft change for technical reasons'],
  ['47', 'Standby aircraft not available'],
  ['51', 'Damage during flight operations'],
  ['52', 'Damage during ground operations'],
  ['55', 'Departure control system'],
  ['57', 'Flight plans and operational systems'],
  ['61', 'Flight plan, late completion or change'],
  ['62', 'Operational requirements, fuel or load change'],
  ['63', 'Late crew boarding or departure procedures'],
  ['64', 'Flight deck crew shortage'],
  ['65', 'Flight deck crew special request'],
  ['66', 'Late cabin crew boarding'],
  ['67', 'Cabin crew shortage'],
  ['68', 'Cabin crew error or special request'],
  ['69', 'Captain request for security check'],
  ['71', 'Weather at departure'],
  ['72', 'Weather at destination'],
  ['73', 'Weather en route or at alternate'],
  ['75', 'De-icing of aircraft'],
  ['76', 'Removal of snow, ice or sand from the airport'],
  ['77', 'Ground handling impaired by weather'],
  ['81', 'ATC restriction en route or capacity'],
  ['82', 'ATC restriction, staff shortage or equipment'],
  ['83', 'ATC restriction at destination'],
  ['84', 'ATC restriction, weather at destination'],
  ['85', 'Mandatory security'],
  ['86', 'Immigration, customs and health'],
  ['87', 'Airport facilities'],
  ['88', 'Restrictions at destination airport'],
  ['89', 'Restrictions at departure airport'],
  ['91', 'Passenger or load connection'],
  ['92', 'Through check-in error'],
  ['93', 'Aircraft rotation, late inbound'],
  ['94', 'Cabin crew rotation'],
  ['95', 'Crew rotation'],
  ['96', 'Operations control, rerouting or cancellation'],
  ['97', 'Industrial action within own airline'],
  ['98', 'Industrial action outside own airline'],
  ['99', 'Other'],
];

const UPLINK_TAGS: Record<string, string> = {
  TELEX: 'Telex',
  LOADSHEET: 'Loadsheet',
  WEATHER: 'Weather',
  GATE: 'Gate',
  FREE_TEXT: 'Message',
};

function isNumber(v: unknown): v is number {
  return typeof v === 'number' && Number.isFinite(v);
}

export function uplinkTag(kind: string): string {
  return Object.prototype.hasOwnProperty.call(UPLINK_TAGS, kind) ? UPLINK_TAGS[kind] : '';
}

/** The arrival the strip shows: the actual one when known (live view: only once diverted). */
export function stripArrival(f: FlightView, report: boolean): string {
  const actual = f.actualArrIcao ?? null;
  if (actual && (report || f.diverted === true)) return actual;
  return f.ctx.arrIcao;
}

export function stripLevel(f: FlightView): number | null {
  return isNumber(f.cruiseLevel) ? f.cruiseLevel : f.ctx.cruiseLevel ?? null;
}

/** What the flight strip shows of the active flight, in the live view or the report. */
export function flightStrip(f: FlightView, report: boolean) {
  return {
    label: report ? 'Completed' : 'In flight',
    callsign: f.ctx.callsign,
    sub: f.ctx.flightNumber,
    aircraft: `${f.ctx.aircraft.icaoType} ${f.ctx.aircraft.registration}`,
    dep: f.ctx.depIcao,
    arr: stripArrival(f, report),
    alt: f.ctx.altIcao,
    level: stripLevel(f),
    phase: f.phaseLabel,
    actual: { out: f.out?.at, off: f.off?.at, on: f.on?.at, in: f.in?.at },
    planned: { out: f.ctx.schedOut, in: f.ctx.schedIn },
  };
}

export interface Figure {
  label: string;
  text: string;
}

/** The five figures of the live view. */
export function liveFigures(f: FlightView, units: WeightUnit): Figure[] {
  const live: LiveView | null = f.live ?? null;
  const vs = live && isNumber(live.vsFpm) ? `${live.vsFpm > 0 ? '+' : ''}${formatNumber(live.vsFpm)} fpm` : DASH;
  return [
    { label: 'Altitude', text: formatAltitude(live) },
    { label: 'Ground speed', text: live && isNumber(live.gsKt) ? `${formatNumber(live.gsKt)} kt` : DASH },
    { label: 'Vertical speed', text: vs },
    { label: 'Fuel', text: live ? formatWeight(live.fuelKg, units) : DASH },
    { label: 'Distance flown', text: isNumber(f.distanceNm) ? `${formatNumber(f.distanceNm)} nm` : DASH },
  ];
}

/** Whether reporting is held up by an error (the line then reads "Reporting paused: ..."). */
export function reportingPaused(f: FlightView): boolean {
  return typeof f.lastError === 'string' && f.lastError !== '';
}

/** The line about reporting to the airline, the first that applies. */
export function reportingLine(f: FlightView): string {
  if (typeof f.lastError === 'string' && f.lastError !== '') return `Reporting paused: ${f.lastError}`;
  const queued = isNumber(f.queued) ? f.queued : 0;
  if (queued > 0) return `${plural(queued, 'update', 'updates')} waiting to send`;
  if (typeof f.lastReportOkAt === 'string' && f.lastReportOkAt !== '') return `Last report sent ${formatTime(f.lastReportOkAt)}`;
  return 'Waiting for the first report';
}

/**
 * The airline's refusal of the last filed report, named as such with the airline's own text, while
 * it stands; none else. It is no reporting failure: the reports go on while the pilot corrects.
 */
export function filingRefusal(f: FlightView): string | null {
  if (typeof f.filingError !== 'string' || f.filingError === '') return null;
  return `Trelon Vorurura did not accept your report: ${f.filingError}`;
}

/** The newest first, as the lists show them. */
export function newestFirst<T>(list: readonly T[] | null | undefined): T[] {
  return Array.isArray(list) ? [...list].reverse() : [];
}

export function scoreTag(score: number | null | undefined): { text: string; tone: 'ok' | 'warn' | 'danger' } | null {
  if (!isNumber(score)) return null;
  if (score >= 85) return { text: 'Good', tone: 'ok' };
  if (score >= 70) return { text: 'Fair', tone: 'warn' };
  return { text: 'Needs review', tone: 'danger' };
}

export function landingFigures(f: FlightView): Figure[] {
  const out: Figure[] = [
    { label: 'Landing rate', text: isNumber(f.landingRateFpm) ? `${formatNumber(f.landingRateFpm)} fpm` : DASH },
    { label: 'Touchdown G', text: isNumber(f.landingG) ? f.landingG.toFixed(2) : DASH },
    { label: 'Pitch', text: isNumber(f.touchdownPitch) ? `${f.touchdownPitch.toFixed(1)}°` : DASH },
  ];
  if (isNumber(f.bounces) && f.bounces > 0) out.push({ label: 'Bounces', text: String(f.bounces) });
  return out;
}

/** "14:10Z (16 min late)", "14:10Z (on time)" or the time alone. */
export function outLine(f: FlightView): string {
  const time = formatTime(f.out?.at ?? null);
  if (!isNumber(f.delayMinutes)) return time;
  return `${time} (${f.delayMinutes > 0 ? `${f.delayMinutes} min late` : 'on time'})`;
}

/** Fuel used against the planned trip; a planned fuel of 0 gives no percentage. */
export function fuelLine(f: FlightView, units: WeightUnit): string {
  const used = f.fuelUsedKg;
  let text = formatWeight(used, units);
  const planned = f.ctx.plannedFuelKg;
  if (isNumber(planned)) {
    text += ` vs ${formatWeight(planned, units)} trip`;
    if (isNumber(used) && planned !== 0) {
      const pct = roundHalfAway(((used - planned) / planned) * 100);
      text += ` (${pct > 0 ? '+' : ''}${pct === 0 ? 0 : pct}%)`;
    }
  }
  return text;
}

export function weightsLine(f: FlightView, units: WeightUnit): string {
  return `ZFW ${formatWeight(f.zfwKg, units)}, TOW ${formatWeight(f.towKg, units)}, LDW ${formatWeight(f.ldwKg, units)}`;
}

export function timesAndFuel(f: FlightView, units: WeightUnit, duration: (m: number | null | undefined) => string): Figure[] {
  return [
    { label: 'Block time', text: duration(f.blockMinutes) },
    { label: 'Air time', text: duration(f.airMinutes) },
    { label: 'Out', text: outLine(f) },
    { label: 'Fuel used', text: fuelLine(f, units) },
    { label: 'Distance', text: isNumber(f.distanceNm) ? `${formatNumber(f.distanceNm)} nm` : DASH },
    { label: 'Cruise', text: formatLevel(f.cruiseLevel) },
    { label: 'Weights', text: weightsLine(f, units) },
  ];
}

export function delayAsked(delayMinutes: number | null | undefined): boolean {
  return isNumber(delayMinutes) && delayMinutes > DELAY_THRESHOLD_MIN;
}

/** What file_flight is sent: empty notes as null, a code only when one is asked for. */
export function fileArgs(notes: string, delayCode: string, delayMinutes: number | null | undefined) {
  return {
    notes: notes === '' ? null : notes,
    delayCode: delayAsked(delayMinutes) && delayCode !== '' ? delayCode : null,
  };
}

/** The page's own answer to a filing that queued the report for the uploader. */
export const REPORT_QUEUED =
  'Your report is saved and will be filed automatically when Trelon Vorurura is reachable.';

/**
 * The report screen's error box: the airline's refusal of the last filed report while it stands
 * (kept by the core until the next filing), else this screen's own filing failure, else the
 * reporting error. "Saved and will be filed automatically" is dropped once the report is no longer
 * queued: by then it was either filed or refused.
 */
export function reportError(f: FlightView, own: string | null): string | null {
  if (typeof f.filingError === 'string' && f.filingError !== '') return f.filingError;
  if (own !== null && !(own === REPORT_QUEUED && !f.filing)) return own;
  return typeof f.lastError === 'string' && f.lastError !== '' ? f.lastError : null;
}

export function fileButtonText(busy: boolean, f: FlightView): string {
  return busy || f.filing ? 'Filing' : 'File report';
}
