// Sample records for the tests.
import type {
  AircraftRef,
  BidItem,
  BootstrapInfo,
  CrewMember,
  CrewSessionStatus,
  EngineStatus,
  FlightView,
  OfpSummary,
  Pilot,
  Settings,
} from '../lib/types';
import { EMPTY_SIM } from '../lib/frame';

export const SETTINGS: Settings = { sim: 'auto', launchAtLogin: false, units: 'kg', baseUrlOverride: null, radio: false };

export function boot(over: Partial<BootstrapInfo> = {}): BootstrapInfo {
  return {
    version: '0.3.13',
    platform: 'windows',
    signedIn: true,
    baseUrl: 'https://crew.example.test',
    settings: SETTINGS,
    sim: EMPTY_SIM,
    flight: null,
    crew: null,
    crewSession: null,
    update: { state: 'idle' },
    required: null,
    ...over,
  };
}

export function flight(over: Partial<FlightView> = {}): FlightView {
  return {
    phase: 'CRUISE',
    phaseLabel: 'Cruise',
    ctx: {
      pirepId: 'P-1',
      callsign: 'TVR214',
      flightNumber: 'TVR214',
      depIcao: 'KSEA',
      arrIcao: 'KSFO',
      altIcao: null,
      schedOut: null,
      schedIn: null,
      plannedFuelKg: null,
      cruiseLevel: 350,
      aircraft: { icaoType: 'A320', registration: 'N320TV' },
    },
    out: { at: '2025-03-05T14:10:00Z' },
    off: { at: null },
    on: { at: null },
    in: { at: null },
    canFile: false,
    filing: false,
    ...over,
  };
}

export function pilot(over: Partial<Pilot> = {}): Pilot {
  return {
    id: 'p-1',
    pilotId: 'TVR1042',
    name: 'Mara Oyelaran',
    rank: 'First Officer',
    locationIcao: 'KSEA',
    homeIcao: 'KPDX',
    simbriefLinked: true,
    hoppieStation: '',
    airlineIcao: 'TVR',
    charterEnabled: true,
    deadheadEnabled: true,
    privateFlights: false,
    banner: null,
    bannerLink: null,
    ...over,
  };
}

export function aircraft(over: Partial<AircraftRef> = {}): AircraftRef {
  return { id: 7, registration: 'N320TV', icaoType: 'A320', subfleet: 'A320 Classic', locationIcao: 'KSEA', selcal: null, ...over };
}

export function bid(over: Partial<BidItem> = {}): BidItem {
  return {
    bidId: 11,
    flightId: 901,
    flightNumber: 'TVR214',
    callsign: 'TVR214',
    depIcao: 'KSEA',
    arrIcao: 'KSFO',
    altIcao: 'KOAK',
    stdUtc: '14:05',
    blockMinutes: 125,
    route: 'SUMMA2',
    level: 340,
    aircraft: null,
    eligibleTypes: ['A320'],
    ...over,
  };
}

export function ofp(over: Partial<OfpSummary> = {}): OfpSummary {
  return {
    id: 'ofp-5',
    callsign: 'TVR214X',
    flightNumber: 'TVR214',
    depIcao: 'KSEA',
    arrIcao: 'KSFO',
    altIcao: 'KSJC',
    aircraftIcao: 'A20N',
    registration: 'N21NE',
    route: 'SUMMA2 SUMMA V23 OAK',
    cruiseLevel: 360,
    blockFuelKg: 7420,
    tripFuelKg: 5900,
    taxiFuelKg: 200,
    zfwKg: 58000,
    towKg: 65200,
    paxCount: 150,
    cargoKg: 2100,
    schedOut: '2025-03-05T14:05:00Z',
    schedIn: '2025-03-05T16:10:00Z',
    generatedAt: '2025-03-05T11:00:00Z',
    ...over,
  };
}

export const HOST_ME = { peerId: 0, seat: 'HOST' } as const;

export function engine(over: Partial<EngineStatus> = {}): EngineStatus {
  return {
    i_am_authority: false,
    synced: true,
    snapped: false,
    attention: [],
    unavailable: [],
    wx: null,
    zulu_drift_secs: null,
    session: { authority: 0, pending_offer: null, pending_request: null },
    link: { rx_packets: 0, tx_packets: 0 },
    ...over,
  };
}

/**
 * A crew session: a host (0, Tomas) and a copilot (1, Ana), both online, with an observer (2,
 * Kai); this station is `me`. The host holds the controls unless the engine says otherwise.
 */
export function crewStatus(
  over: {
    me?: { peerId: number; seat: string };
    members?: CrewMember[];
    engine?: Partial<EngineStatus>;
    runtime?: Partial<CrewSessionStatus['runtime']>;
    reconnecting?: boolean;
    pirepId?: string | null;
    profile?: CrewSessionStatus['profile'];
  } = {},
): CrewSessionStatus {
  return {
    session: {
      id: 'cs-1',
      code: 'K7Q2PX',
      aircraftTitle: 'Airbus A320neo',
      pirepId: over.pirepId ?? null,
      members: over.members ?? [
        { peerId: 0, name: 'Tomas Reyes', seat: 'HOST', online: true },
        { peerId: 1, name: 'Ana Lind', seat: 'COPILOT', online: true },
        { peerId: 2, name: 'Kai Moana', seat: 'OBSERVER', online: true },
      ],
      me: over.me ?? { ...HOST_ME },
    },
    runtime: {
      ended: false,
      error: null,
      simWarning: null,
      links: [{ peer: 1, kind: 'direct', rttMs: 42, open: true }],
      ...over.runtime,
      engine: engine(over.engine),
    },
    reconnecting: over.reconnecting ?? false,
    profile: over.profile ?? { name: 'a320', label: 'Airbus A320', version: 1, varCount: 412, generic: false },
  };
}
