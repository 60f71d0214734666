// Rules of the variable finder's view: which rows show in which order, the "When" column, the
// warnings and the profile lines copied for the pinned variables.

import { formatNumber } from './format';
import type { FinderRow, FinderView } from './types';

/** The finder is polled this often while its view is open. */
export const FINDER_POLL_MS = 500;

/** "Copied" shows this long after a copy. */
export const COPIED_MS = 1500;

/** How many variables the finder watches at most. */
export const FINDER_CAP = 4096;

export const EMPTY_FINDER: FinderView = {
  running: false,
  health: null,
  total: 0,
  nowMs: 0,
  overflow: false,
  capped: false,
  rows: [],
};

/** A finder answer as the view can use it: anything missing counts as empty. */
export function readFinder(v: Partial<FinderView> | null | undefined): FinderView {
  if (!v || typeof v !== 'object') return EMPTY_FINDER;
  return {
    running: v.running === true,
    health: typeof v.health === 'string' && v.health !== '' ? v.health : null,
    total: typeof v.total === 'number' ? v.total : 0,
    nowMs: typeof v.nowMs === 'number' ? v.nowMs : 0,
    overflow: v.overflow === true,
    capped: v.capped === true,
    rows: Array.isArray(v.rows) ? v.rows.filter((r) => r && typeof r.name === 'string') : [],
  };
}

function keep(filter: string): (row: FinderRow) => boolean {
  const f = filter.trim().toLowerCase();
  return (row) => f === '' || row.name.toLowerCase().includes(f);
}

/**
 * The rows shown: the answer's rows that pass the filter, in the answer's order (the core orders
 * them), then the pinned rows not among them, in pinning order.
 */
export function shownRows(rows: readonly FinderRow[], pinned: readonly FinderRow[], filter: string): FinderRow[] {
  const pass = keep(filter);
  const live = rows.filter(pass);
  const names = new Set(live.map((r) => r.name));
  return [...live, ...pinned.filter((r) => pass(r) && !names.has(r.name))];
}

/** The pinned rows with the answer's newer copies in their place. */
export function refreshPins(pinned: readonly FinderRow[], rows: readonly FinderRow[]): FinderRow[] {
  const byName = new Map(rows.map((r) => [r.name, r]));
  return pinned.map((p) => byName.get(p.name) ?? p);
}

export function whenText(lastChangedMs: number, nowMs: number): string {
  const s = Math.max(0, Math.floor((nowMs - lastChangedMs) / 1000));
  if (!Number.isFinite(s) || s < 2) return 'just now';
  if (s < 60) return `${s} s ago`;
  return `${Math.floor(s / 60)} min ago`;
}

export function finderWarnings(v: FinderView): string[] {
  const out: string[] = [];
  if (v.health) out.push(v.health);
  if (v.overflow) out.push('Too many variables changed at once and some changes were dropped. Move one switch at a time.');
  if (v.capped) {
    out.push(`This aircraft has more variables than the finder can watch; only the first ${formatNumber(FINDER_CAP)} are listed.`);
  }
  return out;
}

/** A TOML basic string: quotes, backslashes and control characters escaped. */
export function tomlString(text: string): string {
  let out = '"';
  for (const ch of text) {
    const c = ch.codePointAt(0) ?? 0;
    if (ch === '"') out += '\\"';
    else if (ch === '\\') out += '\\\\';
    else if (ch === '\n') out += '\\n';
    else if (ch === '\t') out += '\\t';
    else if (ch === '\r') out += '\\r';
    else if (ch === '\b') out += '\\b';
    else if (ch === '\f') out += '\\f';
    else if (c < 0x20 || c === 0x7f) out += `\\u${c.toString(16).toUpperCase().padStart(4, '0')}`;
    else out += ch;
  }
  return `${out}"`;
}

/** The profile lines for the pinned names: one [[var]] block each, an empty line between. */
export function profileLines(names: readonly string[]): string {
  return names.map((n) => `[[var]]\nget = ${tomlString(n)}\nclass = "state"\n`).join('\n');
}

export function formatValue(v: unknown): string {
  if (v === null || v === undefined) return '—';
  return String(v);
}
