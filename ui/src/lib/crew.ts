// Rules of the Crew area: reading the invite and code fields, what each seat may do, and the
// words for the link, the synchronisation state and the handover dialogs. The status comes from
// the core, so every list and member is read defensively: a missing list counts as empty.

import { formatNumber } from './format';
import type { CrewAction, CrewMember, CrewSessionStatus, EngineStatus, PeerLinkInfo, PmdgStatus, ProfileInfo } from './types';

export const CODE_LENGTH = 6;

/** "Copied" shows this long after the code was copied. */
export const COPIED_MS = 1500;

export const GENERIC_PROFILE_LINE =
  'No cockpit profile for this aircraft. Position, controls, the stock autopilot, radios, lights, and fuel sync; its own switches do not.';

export const PMDG_LINES = ['EnableDataBroadcast=1', 'EnableCDUBroadcast.0=1', 'EnableCDUBroadcast.1=1', 'EnableCDUBroadcast.2=1'];

/**
 * The invite field as pilot numbers: pieces between white space, commas and semicolons, each
 * read from its leading digits; no number, or one of 0 or less, is dropped, and so is a repeat.
 */
export function parseInvites(text: string): number[] {
  const out: number[] = [];
  for (const piece of text.split(/[\s,;]+/)) {
    const digits = /^\d+/.exec(piece);
    if (!digits) continue;
    const n = Number(digits[0]);
    if (!Number.isSafeInteger(n) || n <= 0 || out.includes(n)) continue;
    out.push(n);
  }
  return out;
}

/** The code field as typed: upper case, only A to Z and 0 to 9, at most six characters. */
export function cleanCode(text: string): string {
  return text
    .toUpperCase()
    .replace(/[^A-Z0-9]/g, '')
    .slice(0, CODE_LENGTH);
}

export function codeComplete(code: string): boolean {
  return code.length === CODE_LENGTH && /^[A-Z0-9]+$/.test(code);
}

export function seatLabel(seat: unknown): string {
  if (seat === 'HOST') return 'Host';
  if (seat === 'COPILOT') return 'Copilot';
  return 'Observer';
}

export function profileLine(profile: ProfileInfo | null | undefined): string | null {
  if (!profile) return null;
  if (profile.generic) return GENERIC_PROFILE_LINE;
  return `${profile.label} profile, ${formatNumber(profile.varCount)} variables`;
}

/** The PMDG 777 card's lines, or null when there is no card to show. */
export function pmdgCard(status: PmdgStatus | null | undefined): { kind: 'disabled'; path: string } | { kind: 'notFound'; lead: string; lines: string[] } | null {
  if (!status) return null;
  if (status.state === 'disabled') return { kind: 'disabled', path: status.path ?? '' };
  if (status.state !== 'notFound') return null;
  const lead = status.path
    ? `The options file was not found. Add these lines to the [SDK] section of the file under the sim's ${status.path} folder:`
    : 'The options file was not found. Add these lines to the [SDK] section of 777_Options.ini:';
  return { kind: 'notFound', lead, lines: PMDG_LINES };
}

// ---- with a session ----

const list = <T>(v: T[] | null | undefined): T[] => (Array.isArray(v) ? v : []);

export function members(cs: CrewSessionStatus): CrewMember[] {
  return list(cs.session?.members);
}

function engine(cs: CrewSessionStatus): Partial<EngineStatus> {
  return cs.runtime?.engine ?? {};
}

const isId = (v: unknown): v is number => typeof v === 'number' && Number.isFinite(v);

/** Over for good: ended and no reconnection running. */
export function sessionOver(cs: CrewSessionStatus): boolean {
  return cs.runtime?.ended === true && cs.reconnecting !== true;
}

export function myId(cs: CrewSessionStatus): number | null {
  const id = cs.session?.me?.peerId;
  return isId(id) ? id : null;
}

export function isHost(cs: CrewSessionStatus): boolean {
  return cs.session?.me?.seat === 'HOST';
}

/** Whose controls they are: the member id the engine names, or null. */
export function holder(cs: CrewSessionStatus): number | null {
  const id = engine(cs).session?.authority;
  return isId(id) ? id : null;
}

/** The member the controls are offered to, or null. */
export function pendingOffer(cs: CrewSessionStatus): number | null {
  const offer = engine(cs).session?.pending_offer;
  return isId(offer) ? offer : null;
}

export function iHold(cs: CrewSessionStatus): boolean {
  return engine(cs).i_am_authority === true;
}

/**
 * The holder of the controls as far as a change of it should reach the pilot: null while the
 * status cannot say for sure (ended, reconnecting, or a station not yet in step with the host,
 * whose fresh engine names the host until the host says otherwise).
 */
export function settledHolder(cs: CrewSessionStatus): number | null {
  if (cs.runtime?.ended === true || cs.reconnecting === true) return null;
  if (engine(cs).synced !== true && !iHold(cs)) return null;
  return holder(cs);
}

/**
 * What the pilot reads when the controls moved away from member `before`: why, and who has them.
 * `offeredTo` is the member this station had offered the controls to before they moved, if any:
 * controls it handed over were not taken from it.
 */
export function controlsMovedText(cs: CrewSessionStatus, before: number, offeredTo: number | null = null): string {
  const now = holder(cs);
  const me = myId(cs);
  const seats = list(engine(cs).session?.seats);
  const entry = seats.find((s) => Array.isArray(s) && s[0] === before);
  let why = '';
  if (before !== me && before !== now) {
    if (!entry) why = `${peerName(cs, before)} dropped out of the crew. `;
    else if (entry[1] === 'Observer') why = `${peerName(cs, before)} is an observer now. `;
  } else if (before === me && now !== me) {
    // The station the controls were taken from hears why as well.
    if (entry && entry[1] === 'Observer') why = 'You are an observer now. ';
    else if (now === 0 && offeredTo !== 0) why = 'The host took the controls back. ';
  }
  const who = now === null ? 'Nobody has' : now === me ? 'You have' : `${peerName(cs, now)} has`;
  return `${why}${who} the controls now.`;
}

const SEAT_OF_ROSTER: Record<string, string> = { Host: 'HOST', Copilot: 'COPILOT', Observer: 'OBSERVER' };

/**
 * The crew as this station's engine knows it, once it can say: the session's members in the seat
 * the roster gives them, without a member whose link the host has given up (the session record
 * still lists it while it tries to come back). Before that, the session's own list.
 */
export function crewList(cs: CrewSessionStatus): CrewMember[] {
  const all = members(cs);
  const seats = list(engine(cs).session?.seats);
  if (settledHolder(cs) === null || seats.length === 0) return all;
  const out: CrewMember[] = [];
  for (const m of all) {
    const entry = seats.find((s) => Array.isArray(s) && s[0] === m.peerId);
    if (entry) out.push({ ...m, seat: SEAT_OF_ROSTER[entry[1]] ?? m.seat });
  }
  return out;
}

/** A member's name, or "Peer N" for an id that is not in the roster. */
export function peerName(cs: CrewSessionStatus, id: number): string {
  const m = members(cs).find((x) => x.peerId === id);
  return m && typeof m.name === 'string' ? m.name : `Peer ${id}`;
}

export interface Allowed {
  /** Members the host may offer the controls to. */
  offerTo: number[];
  takeControls: boolean;
  changeSeats: boolean;
  requestControls: boolean;
  answerOffer: boolean;
}

const NOTHING: Allowed = { offerTo: [], takeControls: false, changeSeats: false, requestControls: false, answerOffer: false };

/** What this station may do now; nothing once the runtime has ended. */
export function allowed(cs: CrewSessionStatus): Allowed {
  if (cs.runtime?.ended === true) return NOTHING;
  const me = myId(cs);
  const seat = cs.session?.me?.seat;
  const pending = engine(cs).session ?? null;
  const offer = isId(pending?.pending_offer) ? pending.pending_offer : null;
  const request = isId(pending?.pending_request) ? pending.pending_request : null;
  const holding = iHold(cs);
  if (seat === 'HOST') {
    const offerTo =
      holding && offer === null
        ? crewList(cs)
            .filter((m) => m.seat === 'COPILOT' && m.online === true && m.peerId !== me)
            .map((m) => m.peerId)
        : [];
    return { ...NOTHING, offerTo, takeControls: !holding, changeSeats: true };
  }
  if (seat === 'COPILOT') {
    const offeredToMe = offer !== null && offer === me;
    return { ...NOTHING, answerOffer: offeredToMe, requestControls: !holding && !offeredToMe && request === null };
  }
  return NOTHING;
}

export type LinkKind = 'direct' | 'unknown' | 'relayed';

const WORSE: Record<LinkKind, number> = { direct: 0, unknown: 1, relayed: 2 };

/**
 * The links that matter (the host: all its open links; a guest: its open link to the host, peer
 * 0), as the worst kind among them and the largest round trip; null when none is open.
 */
export function linkSummary(cs: CrewSessionStatus): { kind: LinkKind; rttMs: number | null } | null {
  const host = isHost(cs);
  const open = list<PeerLinkInfo>(cs.runtime?.links).filter((l) => l && l.open === true && (host || l.peer === 0));
  if (open.length === 0) return null;
  let kind: LinkKind = 'direct';
  let rtt: number | null = null;
  for (const l of open) {
    const k: LinkKind = l.kind === 'direct' || l.kind === 'relayed' ? l.kind : 'unknown';
    if (WORSE[k] > WORSE[kind]) kind = k;
    if (typeof l.rttMs === 'number' && Number.isFinite(l.rttMs) && (rtt === null || l.rttMs > rtt)) rtt = l.rttMs;
  }
  return { kind, rttMs: rtt };
}

export function connectionText(summary: ReturnType<typeof linkSummary>): string {
  if (!summary) return 'Connecting…';
  if (summary.kind === 'direct') return 'Direct';
  if (summary.kind === 'relayed') return 'Relayed';
  return 'Checking…';
}

export function roundTripText(summary: ReturnType<typeof linkSummary>): string {
  return summary && summary.rttMs !== null ? `${Math.round(summary.rttMs)} ms` : '—';
}

export function packetsText(cs: CrewSessionStatus): string {
  const link = engine(cs).link;
  return `${formatNumber(link?.rx_packets ?? 0)} in, ${formatNumber(link?.tx_packets ?? 0)} out`;
}

export type RowState = 'desynced' | 'unavailable' | 'converging';

export interface SyncRow {
  name: string;
  state: RowState;
}

export const ROW_TEXT: Record<RowState, string> = {
  desynced: 'Out of sync',
  unavailable: 'Not on this aircraft',
  converging: 'Catching up',
};

/** Variables that need attention, then unavailable ones not listed yet. */
export function syncRows(cs: CrewSessionStatus): SyncRow[] {
  const rows: SyncRow[] = [];
  const e = engine(cs);
  for (const a of list(e.attention)) {
    if (!a || typeof a.name !== 'string' || a.health === 'Ok') continue;
    const state: RowState = a.health === 'Desynced' ? 'desynced' : a.health === 'Unavailable' ? 'unavailable' : 'converging';
    rows.push({ name: a.name, state });
  }
  for (const name of list(e.unavailable)) {
    if (typeof name === 'string' && !rows.some((r) => r.name === name)) rows.push({ name, state: 'unavailable' });
  }
  return rows;
}

export type Tone = 'accent' | 'warn' | 'danger' | 'ok';

export function syncTag(cs: CrewSessionStatus): { text: string; tone: Tone } {
  if (iHold(cs)) return { text: 'Flying', tone: 'accent' };
  if (engine(cs).synced !== true) return { text: 'Syncing', tone: 'warn' };
  const rows = syncRows(cs);
  const desynced = rows.filter((r) => r.state === 'desynced').length;
  if (desynced > 0) return { text: `${desynced} out of sync`, tone: 'danger' };
  if (rows.some((r) => r.state === 'converging')) return { text: 'Catching up', tone: 'warn' };
  return { text: 'Synced', tone: 'ok' };
}

/** The banner about the session's state, or null. */
export function stateBanner(cs: CrewSessionStatus): { text: string; tone: 'warn' | 'danger' } | null {
  if (cs.reconnecting === true) return { text: 'Reconnecting to the host…', tone: 'warn' };
  if (cs.runtime?.ended === true) return { text: cs.runtime.error || 'The crew session ended.', tone: 'danger' };
  if (cs.runtime?.simWarning) return { text: cs.runtime.simWarning, tone: 'warn' };
  if (engine(cs).synced !== true && !iHold(cs)) return { text: 'Syncing with the host…', tone: 'warn' };
  return null;
}

export function lastRequestLine(cs: CrewSessionStatus): string | null {
  if (sessionOver(cs) || !cs.runtime?.error) return null;
  return `Last request failed: ${cs.runtime.error}`;
}

const WX_PART: Record<string, string> = { Wind: 'wind', Pressure: 'pressure', Visibility: 'visibility', Precip: 'precipitation' };

export function weatherLine(wx: unknown): string | null {
  if (wx === 'Match') return 'Weather matches';
  if (wx === 'PeerStatic') return 'Your weather looks frozen';
  if (wx && typeof wx === 'object' && Array.isArray((wx as { Mismatch?: unknown }).Mismatch)) {
    const parts = (wx as { Mismatch: unknown[] }).Mismatch.map((p) => WX_PART[String(p)] ?? String(p).toLowerCase());
    return `Weather differs: ${parts.join(', ')}`;
  }
  return null;
}

export function clockLine(drift: unknown): string | null {
  if (typeof drift !== 'number' || !Number.isFinite(drift) || drift === 0) return null;
  const secs = Math.round(Math.abs(drift));
  return `Sim clock is ${secs} s ${drift > 0 ? 'behind' : 'ahead of'} the host.`;
}

/** The crew credit line of the session's head. */
export function creditLine(cs: CrewSessionStatus, flight: { ctx: { pirepId: string; callsign: string } } | null): string | null {
  const pirep = cs.session?.pirepId;
  if (flight && pirep && pirep === flight.ctx.pirepId) return `Crew credit on ${flight.ctx.callsign}`;
  if (isHost(cs) && !sessionOver(cs)) return 'Start a flight to credit the crew on it';
  return null;
}

export interface Handover {
  /** Names the dialog's question, so that a dismissed one stays away until the question changes. */
  key: string;
  title: string;
  body: string;
  cancelLabel: string;
  confirmLabel: string;
  confirm: CrewAction;
}

/** The handover dialog the status asks for, or null. */
export function handover(cs: CrewSessionStatus): Handover | null {
  if (sessionOver(cs)) return null;
  const me = myId(cs);
  const pending = engine(cs).session;
  const offer = pending?.pending_offer;
  const request = pending?.pending_request;
  if (!isHost(cs) && isId(offer) && offer === me) {
    // Only the holder offers the controls; before the status names one, that is the host (peer 0),
    // named like any member.
    const from = holder(cs) ?? 0;
    const who = peerName(cs, from);
    return {
      key: `offer:${offer}:${from}`,
      title: 'Take the controls?',
      body: `${who} is handing you the aircraft. Your sim flies it from the moment you accept.`,
      cancelLabel: 'Not now',
      confirmLabel: 'Take controls',
      confirm: { kind: 'acceptControl' },
    };
  }
  if (isHost(cs) && isId(request)) {
    return {
      key: `request:${request}`,
      title: `${peerName(cs, request)} asks for the controls`,
      body: 'They take over as soon as they accept your offer.',
      cancelLabel: 'Keep them',
      confirmLabel: 'Hand over',
      confirm: { kind: 'offerControl', to: request },
    };
  }
  return null;
}
