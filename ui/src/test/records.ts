// Sample records for the tests.
import type { AircraftRef, BidItem, BootstrapInfo, FlightView, OfpSummary, Pilot, Settings } from '../lib/types';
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
