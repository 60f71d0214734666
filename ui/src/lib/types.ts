// The records the core sends the page, as the page reads them. Fields the page never reads are
// left out; everything that may be absent is typed so, because the data comes from outside.

export type SimChoice = 'auto' | 'msfs' | 'xplane';
export type WeightUnit = 'kg' | 'lb';

export interface Settings {
  sim: SimChoice;
  launchAtLogin: boolean;
  units: WeightUnit;
  baseUrlOverride: string | null;
  radio: boolean;
}

export type SimKind = 'MSFS' | 'XPLANE';
export type LinkState = 'waiting' | 'connected' | 'blocked' | 'unavailable';

export interface LinkStatus {
  sim: string;
  state: LinkState | string;
  message: string;
}

export interface SimView {
  active: SimKind | string | null;
  statuses: LinkStatus[];
  info: { aircraftIcao: string; tail: string; title: string } | null;
  lat: number | null;
  lon: number | null;
  onGround: boolean | null;
  nearestIcao: string | null;
  nearestNm: number | null;
}

export interface BlockTime {
  at: string | null;
  fuelKg?: number | null;
}

export interface FlightView {
  phase: string;
  phaseLabel: string;
  ctx: {
    pirepId: string;
    callsign: string;
    flightNumber: string;
    depIcao: string;
    arrIcao: string;
    altIcao: string | null;
    schedOut: string | null;
    schedIn: string | null;
    plannedFuelKg: number | null;
    cruiseLevel: number | null;
    aircraft: { icaoType: string; registration: string };
  };
  out: BlockTime;
  off: BlockTime;
  on: BlockTime;
  in: BlockTime;
  live?: LiveView | null;
  distanceNm?: number | null;
  cruiseLevel?: number | null;
  landingRateFpm?: number | null;
  landingG?: number | null;
  touchdownPitch?: number | null;
  bounces?: number | null;
  actualArrIcao?: string | null;
  diverted?: boolean;
  zfwKg?: number | null;
  towKg?: number | null;
  ldwKg?: number | null;
  blockMinutes?: number | null;
  airMinutes?: number | null;
  fuelUsedKg?: number | null;
  delayMinutes?: number | null;
  score?: number | null;
  events?: FlightEvent[];
  inbox?: InboxItem[];
  queued?: number;
  lastReportOkAt?: string | null;
  lastError?: string | null;
  canFile: boolean;
  filing: boolean;
  filingError?: string | null;
  /** Why the store cannot take the flight's writes, and what to do; null while it takes them. */
  storeError?: string | null;
  [key: string]: unknown;
}

export interface LiveView {
  altitudeFt: number;
  flightLevel: number;
  gsKt: number;
  vsFpm: number;
  fuelKg: number;
  onGround: boolean;
  paused: boolean;
  [key: string]: unknown;
}

export interface FlightEvent {
  at: string;
  code: string;
  message: string;
}

export interface InboxItem {
  id: string | number;
  kind: string;
  from: string;
  at: string;
  body: string;
}

/** The answer of check_departure. */
export interface DepartureCheck {
  connected: boolean;
  ok: boolean;
  distanceNm: number | null;
  message: string;
}

export interface CrewPresenceAck {
  role: string;
  pirepId: string;
  callsign: string | null;
  flightNumber: string | null;
  seenMinutes: number;
}

export type Seat = 'HOST' | 'COPILOT' | 'OBSERVER';

export interface CrewMember {
  peerId: number;
  name: string;
  seat: Seat | string;
  online: boolean;
  [key: string]: unknown;
}

export interface PeerLinkInfo {
  peer: number;
  kind: 'direct' | 'relayed' | 'unknown' | string;
  rttMs: number | null;
  open: boolean;
}

/** "Ok", "Desynced", "Unavailable", or {Converging: {tries}} (any other value counts as converging). */
export type VarHealth = string | Record<string, unknown>;

export type WeatherState = null | 'Match' | 'PeerStatic' | { Mismatch: string[] } | string;

export interface EngineStatus {
  i_am_authority: boolean;
  synced: boolean;
  snapped: boolean;
  attention: { idx?: number; name: string; health: VarHealth }[];
  unavailable: string[];
  wx: WeatherState;
  zulu_drift_secs: number | null;
  session: {
    authority: number | null;
    pending_offer: number | null;
    pending_request: number | null;
    seats?: [number, string][];
    [key: string]: unknown;
  };
  link: { rx_packets: number; tx_packets: number; [key: string]: unknown };
}

export interface ProfileInfo {
  name?: string;
  label: string;
  version?: number;
  varCount: number;
  generic: boolean;
}

export interface PmdgStatus {
  state: 'notPmdg' | 'notFound' | 'enabled' | 'disabled' | string;
  path: string | null;
}

export interface CrewSessionStatus {
  session: {
    code: string;
    aircraftTitle: string;
    pirepId: string | null;
    members: CrewMember[];
    me: { peerId: number; seat: Seat | string };
    [key: string]: unknown;
  };
  runtime: {
    ended: boolean;
    error: string | null;
    simWarning: string | null;
    links: PeerLinkInfo[];
    engine: EngineStatus;
    [key: string]: unknown;
  };
  reconnecting: boolean;
  profile: ProfileInfo;
  [key: string]: unknown;
}

/** The action a crew member sends to the session's runtime. */
export type CrewAction =
  | { kind: 'requestControl' }
  | { kind: 'forceTake' }
  | { kind: 'offerControl'; to: number }
  | { kind: 'acceptControl' }
  | { kind: 'declineControl' }
  | { kind: 'setSeat'; who: number; seat: Seat }
  | { kind: 'resync' };

/** One watched variable of the variable finder. */
export interface FinderRow {
  name: string;
  value: number | string;
  previous: number | string | null;
  changes: number;
  lastChangedMs: number;
}

export interface FinderView {
  running: boolean;
  health: string | null;
  total: number;
  nowMs: number;
  overflow: boolean;
  capped: boolean;
  rows: FinderRow[];
}

/** One flight of the live map, as the airline sends it (passed through by the core). */
export interface LiveFlight {
  id: string | number;
  callsign: string;
  lat: number | null;
  lon: number | null;
  headingDeg: number | null;
  groundSpeedKt: number | null;
  altitudeFt: number | null;
  phase: string | null;
  network: string | null;
  pilot: string;
  crew?: string[];
  aircraft: string | null;
  private: boolean;
  dep: { icao: string; lat: number; lon: number };
  arr: { icao: string; lat: number; lon: number };
}

export type UpdateStatus =
  | { state: 'idle' }
  | { state: 'checking' }
  | { state: 'upToDate' }
  | { state: 'downloading'; version: string }
  | { state: 'ready'; version: string }
  | { state: 'failed'; message: string }
  | { state: 'unavailable'; reason: UpdateUnavailableReason; message: string };

/**
 * Why this copy does not update itself: it came from a .deb file, it is a build without the
 * release key, its folder is one the install would refuse (the pilot can mend that), or the
 * release on offer cannot be installed on this computer (only another release from the airline
 * mends that). The message says how the copy is updated, or why it cannot be now.
 */
export type UpdateUnavailableReason = 'packageManager' | 'noKey' | 'folder' | 'refused';

export interface UpdateRequired {
  minimum: string;
  message: string;
}

export interface BootstrapInfo {
  version: string;
  platform: string;
  signedIn: boolean;
  baseUrl: string;
  settings: Settings;
  sim: SimView;
  flight: FlightView | null;
  crew: CrewPresenceAck | null;
  crewSession: CrewSessionStatus | null;
  update: UpdateStatus;
  required: UpdateRequired | null;
}

export interface AuthChanged {
  signedIn: boolean;
  error: string | null;
}

export interface Pilot {
  id: string;
  pilotId: string;
  name: string;
  rank: string | null;
  locationIcao: string | null;
  homeIcao: string | null;
  simbriefLinked: boolean;
  hoppieStation: string;
  airlineIcao: string;
  charterEnabled: boolean;
  deadheadEnabled: boolean;
  privateFlights: boolean;
  banner: string | null;
  bannerLink: string | null;
}

export interface AircraftRef {
  id: number;
  registration: string;
  icaoType: string;
  subfleet: string;
  locationIcao: string | null;
  selcal: string | null;
}

export interface BidItem {
  bidId: number;
  flightId: number;
  flightNumber: string;
  callsign: string;
  depIcao: string;
  arrIcao: string;
  altIcao: string | null;
  stdUtc: string | null;
  blockMinutes: number;
  route: string | null;
  level: number | null;
  aircraft: AircraftRef | null;
  eligibleTypes: string[];
}

export interface OfpSummary {
  id: string;
  callsign: string;
  flightNumber: string;
  depIcao: string;
  arrIcao: string;
  altIcao: string | null;
  aircraftIcao: string;
  registration: string | null;
  route: string;
  cruiseLevel: number;
  blockFuelKg: number;
  tripFuelKg: number;
  taxiFuelKg: number;
  zfwKg: number;
  towKg: number;
  paxCount: number;
  cargoKg: number;
  schedOut: string;
  schedIn: string;
  generatedAt: string;
}

export interface DeadheadResult {
  locationIcao: string;
  aircraft: AircraftRef | null;
}

export interface CrewInviteView {
  id: string;
  code: string;
  hostName: string;
  aircraftTitle: string;
  createdAt?: string;
}

export interface CrewMine {
  session?: unknown;
  invites: CrewInviteView[];
}

export interface FlightCompleted {
  pirepId: string;
  state: string;
  score: number | null;
  url?: string;
}

/** The answer of file_flight, which the filed screen shows. */
export interface FiledFlight {
  /** Null when the airline already had the report and its answer to the filing was lost. */
  result: FlightCompleted | null;
  callsign: string;
  /** Set when the airline closed the flight without this report: its sentence for the pilot. */
  closed?: string | null;
}

/** The flight plan Home hands to Flight setup. */
export interface FlightPlan {
  kind: 'bid' | 'ofp' | 'charter';
  bid: BidItem | null;
  ofp: OfpSummary | null;
  callsign: string;
  flightNumber: string;
  depIcao: string;
  arrIcao: string;
  altIcao: string | null;
  level: number | null;
  types: string[];
  registration: string | null;
}

export type View =
  | 'home'
  | 'setup'
  | 'live'
  | 'summary'
  | 'filed'
  | 'crew'
  | 'map'
  | 'settings'
  | 'finder';
