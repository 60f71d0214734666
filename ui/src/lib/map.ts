// Rules of the Map area: reading the airline's live flights, the Web Mercator projection, fitting
// the view, moving the aircraft between reports, the chosen flight's route and the side panel's
// words. Positions come from outside: one that is missing, not a number or off the globe is
// never drawn, and a heading that is not a number draws the symbol pointing north.

import { DASH, formatNumber } from './format';
import type { LiveFlight } from './types';

/** The live map is polled this often while the page is visible. */
export const POLL_MS = 15_000;
/** A known flight glides to its new report over this long. */
export const GLIDE_MS = 1200;
/** Faster than this a flight is moved on between reports. */
export const DEAD_RECKON_KT = 30;

export const FIRST_VIEW: MapView = { lon: -40, lat: 40, zoom: 1.2 };
export const MIN_ZOOM = 0.6;
export const MAX_ZOOM = 9;
export const MAX_FIT_ZOOM = 7;
const MAX_LAT = 85.05;
const TILE = 256;

export interface MapView {
  lon: number;
  lat: number;
  zoom: number;
}

export interface LonLat {
  lon: number;
  lat: number;
}

const finite = (v: unknown): v is number => typeof v === 'number' && Number.isFinite(v);
const clamp = (v: number, lo: number, hi: number) => Math.min(hi, Math.max(lo, v));
const rad = (d: number) => (d * Math.PI) / 180;
const deg = (r: number) => (r * 180) / Math.PI;

/** A longitude brought into −180..180. */
export function wrapLon(lon: number): number {
  const w = ((((lon + 180) % 360) + 360) % 360) - 180;
  return w === -180 && lon > 0 ? 180 : w;
}

/** A position that can be drawn, or null. */
export function position(lat: unknown, lon: unknown): LonLat | null {
  if (!finite(lat) || !finite(lon) || Math.abs(lat) > 90 || Math.abs(lon) > 180) return null;
  return { lat, lon };
}

/** A heading in 0..360, or null when there is none to use. */
export function heading(h: unknown): number | null {
  if (!finite(h)) return null;
  return ((h % 360) + 360) % 360;
}

const text = (v: unknown): string => (typeof v === 'string' ? v : v === null || v === undefined ? '' : String(v));
const numOrNull = (v: unknown): number | null => (finite(v) ? v : null);

function place(v: unknown): { icao: string; lat: number; lon: number } {
  const p = (v && typeof v === 'object' ? v : {}) as Record<string, unknown>;
  return { icao: text(p.icao), lat: p.lat as number, lon: p.lon as number };
}

/** The answer of get_live_map as flights; elements that are not records are left out. */
export function readFlights(answer: unknown): LiveFlight[] {
  if (!Array.isArray(answer)) return [];
  const out: LiveFlight[] = [];
  for (const v of answer) {
    if (!v || typeof v !== 'object' || Array.isArray(v)) continue;
    const f = v as Record<string, unknown>;
    out.push({
      id: typeof f.id === 'number' || typeof f.id === 'string' ? f.id : text(f.callsign),
      callsign: text(f.callsign),
      lat: f.lat as number | null,
      lon: f.lon as number | null,
      headingDeg: numOrNull(f.headingDeg),
      groundSpeedKt: numOrNull(f.groundSpeedKt),
      altitudeFt: numOrNull(f.altitudeFt),
      phase: typeof f.phase === 'string' ? f.phase : null,
      network: typeof f.network === 'string' ? f.network : null,
      pilot: text(f.pilot),
      crew: Array.isArray(f.crew) ? f.crew.map(text) : [],
      aircraft: typeof f.aircraft === 'string' ? f.aircraft : null,
      private: f.private === true,
      dep: place(f.dep),
      arr: place(f.arr),
    });
  }
  return out;
}

// ---- projection ----

export function worldSize(zoom: number): number {
  return TILE * 2 ** zoom;
}

/** World pixels of a position at a zoom. */
export function project(lon: number, lat: number, zoom: number): { x: number; y: number } {
  const size = worldSize(zoom);
  const phi = rad(clamp(lat, -MAX_LAT, MAX_LAT));
  return {
    x: ((lon + 180) / 360) * size,
    y: ((1 - Math.log(Math.tan(phi) + 1 / Math.cos(phi)) / Math.PI) / 2) * size,
  };
}

export function unproject(x: number, y: number, zoom: number): LonLat {
  const size = worldSize(zoom);
  return { lon: (x / size) * 360 - 180, lat: deg(Math.atan(Math.sinh(Math.PI - (2 * Math.PI * y) / size))) };
}

/** Canvas pixels of a position: the view's centre lies in the canvas's middle. */
export function toScreen(view: MapView, width: number, height: number, lon: number, lat: number): { x: number; y: number } {
  const c = project(view.lon, view.lat, view.zoom);
  const p = project(lon, lat, view.zoom);
  return { x: p.x - c.x + width / 2, y: p.y - c.y + height / 2 };
}

export function fromScreen(view: MapView, width: number, height: number, x: number, y: number): LonLat {
  const c = project(view.lon, view.lat, view.zoom);
  return unproject(c.x + x - width / 2, c.y + y - height / 2, view.zoom);
}

/** Panning keeps the centre on the map. */
export function clampCentre(v: MapView): MapView {
  return { lon: clamp(v.lon, -180, 180), lat: clamp(v.lat, -80, 84), zoom: v.zoom };
}

/** The view moved by a drag of dx, dy canvas pixels. */
export function pan(view: MapView, dx: number, dy: number): MapView {
  const c = project(view.lon, view.lat, view.zoom);
  const p = unproject(c.x - dx, c.y - dy, view.zoom);
  return clampCentre({ ...p, zoom: view.zoom });
}

/** Zooms to a new level keeping the map point under (x, y) where it is. */
export function zoomAround(view: MapView, width: number, height: number, x: number, y: number, zoom: number): MapView {
  const z = clamp(zoom, MIN_ZOOM, MAX_ZOOM);
  const at = fromScreen(view, width, height, x, y);
  const p = project(at.lon, at.lat, z);
  const c = unproject(p.x - (x - width / 2), p.y - (y - height / 2), z);
  return clampCentre({ ...c, zoom: z });
}

/** The wheel zooms around the pointer. */
export function wheelZoom(view: MapView, width: number, height: number, x: number, y: number, deltaY: number): MapView {
  return zoomAround(view, width, height, x, y, view.zoom - deltaY * 0.0022);
}

/** The view that shows every drawable flight, or the first view when there is none. */
export function fitView(points: readonly LonLat[], width: number, height: number): MapView {
  if (points.length === 0 || width <= 0 || height <= 0) return { ...FIRST_VIEW };
  const lons = points.map((p) => p.lon);
  const lats = points.map((p) => p.lat);
  const west = Math.min(...lons) - 3;
  const east = Math.max(...lons) + 3;
  const south = Math.max(-80, Math.min(...lats) - 3);
  const north = Math.min(80, Math.max(...lats) + 3);
  const a = project(west, north, 0);
  const b = project(east, south, 0);
  const w = Math.max(1e-6, b.x - a.x);
  const h = Math.max(1e-6, b.y - a.y);
  const zoom = clamp(Math.log2(Math.min((width - 120) / w, (height - 80) / h)), MIN_ZOOM, MAX_FIT_ZOOM);
  const centre = unproject((a.x + b.x) / 2, (a.y + b.y) / 2, 0);
  return { lon: centre.lon, lat: centre.lat, zoom: Number.isFinite(zoom) ? zoom : MIN_ZOOM };
}

// ---- motion ----

/** Where a great circle from a point on a bearing ends after an arc (all in degrees). */
export function destination(lat: number, lon: number, bearing: number, arc: number): LonLat {
  const p1 = rad(lat);
  const l1 = rad(lon);
  const t = rad(bearing);
  const d = rad(arc);
  const p2 = Math.asin(Math.sin(p1) * Math.cos(d) + Math.cos(p1) * Math.sin(d) * Math.cos(t));
  const l2 = l1 + Math.atan2(Math.sin(t) * Math.sin(d) * Math.cos(p1), Math.cos(d) - Math.sin(p1) * Math.sin(p2));
  return { lat: deg(p2), lon: wrapLon(deg(l2)) };
}

export interface Motion {
  /** The reported position and when it arrived (the page's monotonic clock, ms). */
  lat: number;
  lon: number;
  at: number;
  /** What the symbol showed when the report arrived. */
  from: LonLat;
  blend: number;
  headingDeg: number | null;
  groundSpeedKt: number | null;
}

/** Moving on between reports: only faster than a taxi, and only with a heading to follow. */
export function deadReckons(m: Pick<Motion, 'headingDeg' | 'groundSpeedKt'>): boolean {
  return m.groundSpeedKt !== null && m.groundSpeedKt > DEAD_RECKON_KT && m.headingDeg !== null;
}

/** Where the symbol of a flight is at time t. */
export function shownAt(m: Motion, t: number): LonLat {
  const dt = Math.max(0, t - m.at);
  let pos: LonLat = { lat: m.lat, lon: m.lon };
  if (deadReckons(m)) pos = destination(m.lat, m.lon, m.headingDeg as number, ((m.groundSpeedKt as number) * dt) / 60 / 3_600_000);
  const b = Math.min(1, m.blend + dt / GLIDE_MS);
  if (b >= 1) return pos;
  const e = 1 - (1 - b) ** 2;
  // the short way round: a flight over the date line glides across it, not back over the globe
  const dLon = wrapLon(pos.lon - m.from.lon);
  return { lat: m.from.lat + (pos.lat - m.from.lat) * e, lon: wrapLon(m.from.lon + dLon * e) };
}

/** Still gliding, or moving on by itself: the map keeps drawing. */
export function moving(m: Motion, t: number): boolean {
  return deadReckons(m) || m.blend + Math.max(0, t - m.at) / GLIDE_MS < 1;
}

/**
 * The motion of every drawable flight after a new list: a known flight glides from where its
 * symbol is now; a new one shows at its reported position at once. Flights that left are gone.
 */
export function nextMotion(old: ReadonlyMap<string, Motion>, flights: readonly LiveFlight[], now: number): Map<string, Motion> {
  const out = new Map<string, Motion>();
  for (const f of flights) {
    const p = position(f.lat, f.lon);
    const key = String(f.id);
    if (!p || out.has(key)) continue;
    const before = old.get(key);
    out.set(key, {
      lat: p.lat,
      lon: p.lon,
      at: now,
      from: before ? shownAt(before, now) : p,
      blend: before ? 0 : 1,
      headingDeg: heading(f.headingDeg),
      groundSpeedKt: f.groundSpeedKt,
    });
  }
  return out;
}

// ---- route ----

/** The great circle between two places as 49 points (one when they are the same). */
export function route(a: LonLat, b: LonLat, count = 49): LonLat[] {
  const toVec = (p: LonLat) => {
    const la = rad(p.lat);
    const lo = rad(p.lon);
    return [Math.cos(la) * Math.cos(lo), Math.cos(la) * Math.sin(lo), Math.sin(la)];
  };
  const va = toVec(a);
  const vb = toVec(b);
  const dot = clamp(va[0] * vb[0] + va[1] * vb[1] + va[2] * vb[2], -1, 1);
  const omega = Math.acos(dot);
  if (omega < 1e-12) return [{ lat: a.lat, lon: a.lon }];
  const out: LonLat[] = [];
  for (let i = 0; i < count; i++) {
    const f = i / (count - 1);
    const s = Math.sin(omega);
    const ka = Math.sin((1 - f) * omega) / s;
    const kb = Math.sin(f * omega) / s;
    const v = [0, 1, 2].map((k) => ka * va[k] + kb * vb[k]);
    out.push({ lat: deg(Math.atan2(v[2], Math.hypot(v[0], v[1]))), lon: deg(Math.atan2(v[1], v[0])) });
  }
  return out;
}

/** A line cut wherever it crosses the antimeridian, so no piece runs across the whole map. */
export function splitAtAntimeridian(points: readonly LonLat[]): LonLat[][] {
  const pieces: LonLat[][] = [];
  let piece: LonLat[] = [];
  for (const p of points) {
    const last = piece[piece.length - 1];
    if (last && Math.abs(p.lon - last.lon) > 180) {
      // end this piece at the edge and start the next one on the other edge
      const edge = last.lon > 0 ? 180 : -180;
      const span = 360 - Math.abs(p.lon - last.lon);
      const part = span === 0 ? 0 : Math.abs(edge - last.lon) / span;
      const lat = last.lat + (p.lat - last.lat) * part;
      piece.push({ lon: edge, lat });
      pieces.push(piece);
      piece = [{ lon: -edge, lat }];
    }
    piece.push(p);
  }
  if (piece.length > 0) pieces.push(piece);
  return pieces;
}

// ---- words ----

const PHASES: Record<string, string> = {
  PREFLIGHT: 'Preflight',
  BOARDING: 'Boarding',
  PUSHBACK: 'Pushback',
  TAXI_OUT: 'Taxi out',
  TAKEOFF: 'Takeoff',
  REJECTED_TAKEOFF: 'Rejected takeoff',
  CLIMB: 'Climb',
  CRUISE: 'Cruise',
  DESCENT: 'Descent',
  APPROACH: 'Approach',
  GO_AROUND: 'Go around',
  LANDING: 'Landing',
  TAXI_IN: 'Taxi in',
  ON_BLOCK: 'On blocks',
  DEBOARDING: 'Deboarding',
  DIVERTED: 'Diverted',
};

export function phaseLabel(phase: string | null): string | null {
  if (phase === null) return null;
  return PHASES[phase] ?? phase;
}

const NETWORKS: Record<string, string> = { OFFLINE: 'Offline', VATSIM: 'VATSIM', PILOTEDGE: 'PilotEdge', FSDN: 'Fsdn' };

export function networkLabel(network: string | null): string {
  if (network === null) return 'Offline';
  return NETWORKS[network] ?? network;
}

export function countLine(loaded: boolean, count: number): string {
  if (!loaded) return 'Loading flights…';
  if (count === 0) return 'No Trelon flights in the air right now.';
  return `${count} ${count === 1 ? 'flight' : 'flights'} in progress.`;
}

/** The side panel's list: the pilot's own flight first, the rest by callsign. */
export function listOrder(flights: readonly LiveFlight[], own: string | null): LiveFlight[] {
  const mine = flights.filter((f) => own !== null && f.callsign === own);
  const rest = flights.filter((f) => !(own !== null && f.callsign === own));
  rest.sort((a, b) => (a.callsign < b.callsign ? -1 : a.callsign > b.callsign ? 1 : 0));
  return [...mine, ...rest];
}

/** The chosen flight's details, label and value, in their order. */
export function details(f: LiveFlight): [string, string][] {
  const out: [string, string][] = [['Pilot', f.pilot]];
  if (f.crew && f.crew.length > 0) out.push(['Crew', f.crew.join(', ')]);
  out.push(['Aircraft', f.aircraft ?? DASH]);
  out.push(['Phase', phaseLabel(f.phase) ?? DASH]);
  out.push(['Altitude', f.altitudeFt !== null ? `${formatNumber(f.altitudeFt)} ft` : DASH]);
  out.push(['Ground speed', f.groundSpeedKt !== null ? `${Math.round(f.groundSpeedKt)} kt` : DASH]);
  out.push(['Network', networkLabel(f.network)]);
  return out;
}

/** The flight whose symbol is nearest to (x, y) within 16 px, or null. */
export function nearest(shown: readonly { key: string; x: number; y: number }[], x: number, y: number): string | null {
  let best: string | null = null;
  let bestD = 16;
  for (const s of shown) {
    const d = Math.hypot(s.x - x, s.y - y);
    if (d <= bestD) {
      best = s.key;
      bestD = d;
    }
  }
  return best;
}

/** Symbol size at a zoom; the chosen flight's is 15 % larger. */
export function symbolSize(zoom: number, chosen: boolean): number {
  const s = clamp(10 + zoom * 2.2, 14, 26);
  return chosen ? s * 1.15 : s;
}

/** Whether a flight's callsign is written beside its symbol. */
export function labelled(zoom: number, count: number, flight: { chosen: boolean; hovered: boolean; own: boolean }): boolean {
  return zoom >= 3.2 || count <= 12 || flight.chosen || flight.hovered || flight.own;
}
