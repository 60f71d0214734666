// Display formats shared by every area. All times are UTC; weights arrive in kilograms and the
// setting units only changes how they are shown.

import type { WeightUnit } from './types';

export const DASH = '—';
export const NO_TIME = '--:--';
export const KG_PER_LB = 0.45359237;

const MONTHS = ['Jan', 'Feb', 'Mar', 'Apr', 'May', 'Jun', 'Jul', 'Aug', 'Sep', 'Oct', 'Nov', 'Dec'];

function isNumber(v: unknown): v is number {
  return typeof v === 'number' && Number.isFinite(v);
}

/** Nearest whole number, halves away from zero, never negative zero. */
export function roundHalfAway(v: number): number {
  const r = Math.sign(v) * Math.round(Math.abs(v));
  return r === 0 ? 0 : r;
}

function pad2(n: number): string {
  return n < 10 ? `0${n}` : String(n);
}

const RFC3339 =
  /^(\d{4})-(\d{2})-(\d{2})[Tt ](\d{2}):(\d{2})(?::(\d{2})(?:\.\d+)?)?(?:[Zz]|[+-]\d{2}:\d{2})$/;

/** Parses an RFC 3339 text; anything else (also a date that does not exist) gives null. */
export function parseRfc3339(text: string | null | undefined): Date | null {
  if (typeof text !== 'string') return null;
  const m = RFC3339.exec(text.trim());
  if (!m) return null;
  const [, y, mo, d, h, mi, s] = m;
  const month = Number(mo);
  const day = Number(d);
  if (month < 1 || month > 12 || day < 1 || day > 31) return null;
  if (Number(h) > 23 || Number(mi) > 59 || (s !== undefined && Number(s) > 60)) return null;
  const date = new Date(text.trim().replace(' ', 'T'));
  if (Number.isNaN(date.getTime())) return null;
  // Date rolls 31 April over to 1 May; refuse it instead.
  const noon = new Date(Date.UTC(Number(y), month - 1, day));
  if (noon.getUTCDate() !== day) return null;
  return date;
}

/** "14:05Z"; empty or unreadable gives "--:--". */
export function formatTime(text: string | null | undefined): string {
  const d = parseRfc3339(text);
  if (!d) return NO_TIME;
  return `${pad2(d.getUTCHours())}:${pad2(d.getUTCMinutes())}Z`;
}

/** Minutes as h:mm ("2:05"); the minutes are rounded first, so 59.6 gives 1:00. */
export function formatDuration(minutes: number | null | undefined): string {
  if (!isNumber(minutes)) return NO_TIME;
  const total = Math.round(Math.abs(minutes));
  const sign = minutes < 0 && total > 0 ? '-' : '';
  return `${sign}${Math.floor(total / 60)}:${pad2(total % 60)}`;
}

/** Cruise level in hundreds of feet: "FL035", never below FL000; none gives "—". */
export function formatLevel(level: number | null | undefined): string {
  if (!isNumber(level)) return DASH;
  const n = Math.max(0, roundHalfAway(level));
  return `FL${String(n).padStart(3, '0')}`;
}

/** Nearest whole number with commas between thousands; none gives "—". */
export function formatNumber(v: number | null | undefined): string {
  if (!isNumber(v)) return DASH;
  const n = roundHalfAway(v);
  const digits = String(Math.abs(n)).replace(/\B(?=(\d{3})+(?!\d))/g, ',');
  return n < 0 ? `-${digits}` : digits;
}

/** A weight received in kilograms, shown in the pilot's unit: "11,023 lb". */
export function formatWeight(kg: number | null | undefined, units: WeightUnit): string {
  if (!isNumber(kg)) return DASH;
  if (units === 'lb') return `${formatNumber(kg / KG_PER_LB)} lb`;
  return `${formatNumber(kg)} kg`;
}

/** Short month and day in UTC: "Mar 5"; unreadable gives "". */
export function formatDate(text: string | null | undefined): string {
  const d = parseRfc3339(text);
  if (!d) return '';
  return `${MONTHS[d.getUTCMonth()]} ${d.getUTCDate()}`;
}

/** A count of cents as whole US dollars: 123456 gives "$1,235". */
export function formatMoney(cents: number | null | undefined): string {
  if (!isNumber(cents)) return DASH;
  const dollars = roundHalfAway(cents / 100);
  const text = `$${formatNumber(Math.abs(dollars))}`;
  return dollars < 0 ? `-${text}` : text;
}

/** Altitude of the live view: the ground, a flight level from 18,000 ft, else feet. */
export function formatAltitude(
  live: { onGround?: boolean | null; altitudeFt?: number | null; flightLevel?: number | null } | null,
): string {
  if (!live) return DASH;
  if (live.onGround) return 'Ground';
  if (!isNumber(live.altitudeFt)) return DASH;
  if (live.altitudeFt >= 18000) return formatLevel(live.flightLevel);
  return `${formatNumber(live.altitudeFt)} ft`;
}

/** The base URL as the pilot reads it: without "http://" or "https://". */
export function stripScheme(url: string | null | undefined): string {
  return (url ?? '').replace(/^https?:\/\//, '');
}

/** "1 bid", "3 bids". */
export function plural(n: number, one: string, many: string): string {
  return `${n} ${n === 1 ? one : many}`;
}
