// What the scripted core answers in the end-to-end runs.

const settings = { sim: 'auto', launchAtLogin: false, units: 'kg', baseUrlOverride: null, radio: false };
const emptySim = {
  active: null,
  statuses: [],
  info: null,
  lat: null,
  lon: null,
  onGround: null,
  nearestIcao: null,
  nearestNm: null,
};

function boot(signedIn) {
  return {
    version: '0.3.13',
    platform: 'windows',
    signedIn,
    baseUrl: 'https://crew.trelon.example',
    settings,
    sim: emptySim,
    flight: null,
    crew: null,
    crewSession: null,
    update: { state: 'idle' },
    required: null,
  };
}

export const signedOut = {
  answers: {
    bootstrap: boot(false),
    sign_in: null,
  },
};

const a320 = { id: 7, registration: 'N320TV', icaoType: 'A320', subfleet: 'A320 Classic', locationIcao: 'KSEA', selcal: null };

export const signedIn = {
  answers: {
    bootstrap: boot(true),
    get_pilot: {
      id: 'p-1',
      pilotId: 'TVR1042',
      name: 'Mara <b>Oyelaran</b>',
      rank: 'First Officer',
      locationIcao: 'KSEA',
      homeIcao: 'KPDX',
      simbriefLinked: true,
      hoppieStation: '',
      airlineIcao: 'TVR',
      charterEnabled: true,
      deadheadEnabled: true,
      privateFlights: false,
      banner: 'Winter ops: <script>check</script> de-icing rules apply from Monday.',
      bannerLink: null,
    },
    get_bids: [
      {
        bidId: 11,
        flightId: 901,
        flightNumber: 'TVR214',
        callsign: 'TVR214',
        depIcao: 'KSEA',
        arrIcao: 'KSFO',
        altIcao: 'KOAK',
        stdUtc: '14:05',
        blockMinutes: 125,
        route: null,
        level: 350,
        aircraft: a320,
        eligibleTypes: ['A320'],
      },
      {
        bidId: 12,
        flightId: 902,
        flightNumber: 'TVR88',
        callsign: 'TVR88K',
        depIcao: 'KSFO',
        arrIcao: 'PHNL',
        altIcao: null,
        stdUtc: null,
        blockMinutes: 339.6,
        route: null,
        level: null,
        aircraft: null,
        eligibleTypes: ['B738', 'B38M'],
      },
    ],
    get_latest_ofp: {
      id: 'ofp-5',
      callsign: 'TVR214',
      flightNumber: 'TVR214',
      depIcao: 'KSEA',
      arrIcao: 'KSFO',
      altIcao: 'KSJC',
      aircraftIcao: 'A320',
      registration: 'N320TV',
      route: 'SUMMA2 SUMMA V23 FEPOT OAK',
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
    },
    crew_invites: {
      invites: [{ id: 'i-1', code: 'K7Q2PX', hostName: 'Tomas Reyes', aircraftTitle: 'Airbus A320neo', createdAt: '' }],
    },
    get_fleet: [a320],
  },
};

export const simConnected = {
  active: 'MSFS',
  statuses: [{ sim: 'MSFS', state: 'connected', message: 'Connected.' }],
  info: { aircraftIcao: 'A320', tail: 'N320TV', title: 'Airbus A320neo' },
  lat: 47.45,
  lon: -122.31,
  onGround: true,
  nearestIcao: 'KSEA',
  nearestNm: 0.2,
};

/** A scenario whose bootstrap answer differs from the given one's. */
export function withBoot(scenario, over) {
  const copy = structuredClone(scenario);
  copy.answers.bootstrap = { ...copy.answers.bootstrap, ...over };
  return copy;
}

export const activeFlight = {
  phase: 'CRUISE',
  phaseLabel: 'Cruise',
  ctx: {
    pirepId: 'P-214',
    callsign: 'TVR214',
    flightNumber: 'TVR214',
    depIcao: 'KSEA',
    arrIcao: 'KSFO',
    altIcao: 'KOAK',
    schedOut: null,
    schedIn: null,
    plannedFuelKg: 7420,
    cruiseLevel: 350,
    aircraft: { icaoType: 'A320', registration: 'N320TV' },
  },
  out: { at: '2025-03-05T14:10:00Z' },
  off: { at: '2025-03-05T14:22:00Z' },
  on: { at: null },
  in: { at: null },
  canFile: false,
  filing: false,
};

export const required = {
  minimum: '0.4.0',
  message: 'This version of Trelon ACARS is no longer accepted.',
};

/** The flight's view at each step of a whole flight, as the core publishes it. */
export function flightSteps() {
  const ctx = {
    pirepId: 'P-214',
    callsign: 'TVR214',
    flightNumber: 'TVR214',
    depIcao: 'KSEA',
    arrIcao: 'KSFO',
    altIcao: 'KOAK',
    schedOut: '2025-03-05T14:05:00.000Z',
    schedIn: null,
    plannedFuelKg: 0,
    cruiseLevel: 350,
    aircraft: { icaoType: 'A320', registration: 'N320TV' },
  };
  const none = { at: null, fuelKg: null };
  const base = {
    ctx,
    phase: 'BOARDING',
    phaseLabel: 'Boarding',
    out: none,
    off: none,
    on: none,
    in: none,
    live: null,
    distanceNm: 0,
    cruiseLevel: null,
    landingRateFpm: null,
    landingG: null,
    touchdownPitch: null,
    bounces: 0,
    actualArrIcao: null,
    diverted: false,
    zfwKg: 58000,
    towKg: null,
    ldwKg: null,
    blockMinutes: null,
    airMinutes: null,
    fuelUsedKg: null,
    delayMinutes: null,
    score: null,
    events: [],
    inbox: [],
    queued: 0,
    lastReportOkAt: null,
    lastError: null,
    canFile: false,
    filing: false,
  };
  const live = (over) => ({ altitudeFt: 430, flightLevel: 4, gsKt: 0, iasKt: 0, vsFpm: 0, fuelKg: 7400, heading: 160, onGround: true, paused: false, ...over });
  const ev = (at, code, message) => ({ at, code, message });
  const out = { at: '2025-03-05T14:27:00.000Z', fuelKg: 7400 };
  const off = { at: '2025-03-05T14:41:00.000Z', fuelKg: 7250 };
  const on = { at: '2025-03-05T16:32:00.000Z', fuelKg: 1700 };
  const inn = { at: '2025-03-05T16:40:00.000Z', fuelKg: 1600 };
  const e1 = [ev(out.at, 'OUT', 'Pushback from stand')];
  const e2 = [...e1, ev(off.at, 'OFF', 'Takeoff from runway 16L')];
  const e3 = [...e2, ev('2025-03-05T15:10:00.000Z', 'GO_AROUND', 'Go-around')];
  const e4 = [...e3, ev(on.at, 'ON', 'Touchdown at -182 fpm, 2 bounces'), ev(inn.at, 'IN', 'On block at KSFO')];
  const loadsheet = { id: 'u1', kind: 'LOADSHEET', from: 'TVRDSP', at: '2025-03-05T14:20:00.000Z', body: 'LOADSHEET FINAL\nZFW 58000 <b>TOW</b> 65200' };
  const metar = { id: 'u2', kind: 'WEATHER', from: 'TVRDSP', at: '2025-03-05T15:50:00.000Z', body: 'KSFO 051556Z 28012KT 10SM FEW015' };
  return [
    base,
    { ...base, phase: 'TAXI_OUT', phaseLabel: 'Taxi out', out, live: live({ gsKt: 14 }), events: e1, inbox: [loadsheet], queued: 3, delayMinutes: 22 },
    { ...base, phase: 'CLIMB', phaseLabel: 'Climb', out, off, live: live({ altitudeFt: 17999, flightLevel: 180, gsKt: 310, vsFpm: 2400, fuelKg: 6900, onGround: false }), events: e2, inbox: [loadsheet], distanceNm: 42, lastReportOkAt: '2025-03-05T14:45:00.000Z', delayMinutes: 22, towKg: 65200 },
    { ...base, phase: 'CRUISE', phaseLabel: 'Cruise', out, off, live: live({ altitudeFt: 35000, flightLevel: 350, gsKt: 452, vsFpm: 0, fuelKg: 4200, onGround: false, paused: true }), events: e3, inbox: [loadsheet, metar], distanceNm: 388, cruiseLevel: 350, lastError: 'The crew site is not answering.', delayMinutes: 22, towKg: 65200 },
    {
      ...base,
      phase: 'ON_BLOCK',
      phaseLabel: 'On block',
      out,
      off,
      on,
      in: inn,
      live: live({ altitudeFt: 13, fuelKg: 1600 }),
      events: e4,
      inbox: [loadsheet, metar],
      distanceNm: 702,
      cruiseLevel: 350,
      landingRateFpm: -182,
      landingG: 1.24,
      touchdownPitch: 3.1,
      bounces: 2,
      actualArrIcao: 'KSFO',
      towKg: 65200,
      ldwKg: 59700,
      blockMinutes: 133,
      airMinutes: 111,
      fuelUsedKg: 5800,
      delayMinutes: 22,
      score: 78,
      lastReportOkAt: '2025-03-05T16:40:00.000Z',
      canFile: true,
    },
  ];
}

/** Signed in, with everything a flight from setup to filing needs answered. */
export function flying() {
  const copy = structuredClone(signedIn);
  Object.assign(copy.answers, {
    check_departure: { connected: true, ok: true, distanceNm: 0.2, message: 'At KSEA, ready to start.' },
    start_flight: flightSteps()[0],
    cancel_flight: null,
    file_flight: { result: { pirepId: 'P-214', state: 'ACCEPTED', score: 81 }, callsign: 'TVR214' },
    get_finance: { balanceCents: 0, entries: [] },
    save_settings: { ...settings, radio: true },
    check_updates: { state: 'upToDate' },
    sign_out: null,
  });
  return copy;
}

const crewMembers = [
  { peerId: 0, name: 'Mara <img src=x> Oyelaran', seat: 'HOST', pilotNumber: 1042, online: true },
  { peerId: 1, name: 'Tomas Reyes', seat: 'COPILOT', pilotNumber: 1002, online: true },
  { peerId: 2, name: 'Kai Moana', seat: 'OBSERVER', pilotNumber: null, online: false },
];

/** A crew session as the core reports it, this station being the host. */
export function crewSession(engineOver = {}, over = {}) {
  return {
    session: {
      id: 's-1',
      code: 'K7Q2PX',
      state: 'OPEN',
      aircraftTitle: 'PMDG 777-300ER Trelon Vorurura',
      profileName: 'pmdg-777',
      me: { peerId: 0, seat: 'HOST' },
      authorityPeer: 0,
      members: crewMembers,
      createdAt: '2025-03-05T14:00:00Z',
      pirepId: 'P-214',
    },
    runtime: {
      engine: {
        session: { me: 0, authority: 0, seats: [], pending_offer: null, pending_request: null },
        i_am_authority: true,
        synced: true,
        snapped: true,
        attention: [
          { idx: 3, name: 'L:777_GEAR_LEVER', health: 'Desynced' },
          { idx: 4, name: 'L:777_APU_SELECTOR', health: { Converging: { tries: 2 } } },
        ],
        unavailable: ['L:777_CABIN_<b>LIGHTS</b>'],
        wx: { Mismatch: ['Wind', 'Precip'] },
        zulu_drift_secs: -30,
        link: { rx_packets: 123456, tx_packets: 98765, last_rx_ms: 20 },
        ...engineOver,
      },
      links: [
        { peer: 1, kind: 'direct', rttMs: 38, open: true },
        { peer: 2, kind: 'relayed', rttMs: 142, open: true },
      ],
      ended: false,
      error: null,
      simWarning: null,
    },
    reconnecting: false,
    profile: { name: 'pmdg-777', label: 'PMDG 777', version: 3, varCount: 1830, generic: false },
    ...over,
  };
}

export const sim777 = {
  ...simConnected,
  info: { aircraftIcao: 'B77W', tail: 'N777TV', title: 'PMDG 777-300ER Trelon Vorurura' },
};

/** Signed in with the crew commands answered. */
export function crewing() {
  const copy = structuredClone(signedIn);
  Object.assign(copy.answers, {
    crew_profile_info: { name: 'pmdg-777', label: 'PMDG 777', version: 3, varCount: 1830, generic: false },
    crew_pmdg_status: { state: 'disabled', path: 'C:\\Users\\pilot\\AppData\\Local\\Packages\\PMDG\\777_Options.ini' },
    crew_pmdg_enable: { state: 'enabled', path: 'C:\\Users\\pilot\\AppData\\Local\\Packages\\PMDG\\777_Options.ini' },
    crew_create: crewSession(),
    crew_join: crewSession(),
    crew_action: null,
    crew_leave: null,
  });
  return copy;
}

const place = (icao, lat, lon) => ({ icao, lat, lon });

/** The airline's flights in progress: ordinary ones, one over the date line, broken ones. */
export function liveFlights() {
  const base = { altitudeFt: 36000, groundSpeedKt: 460, network: 'VATSIM', crew: [], aircraft: 'B77W', private: false };
  return [
    { ...base, id: 1, callsign: 'TVR214', lat: 41.2, lon: -118.9, headingDeg: 165, phase: 'CRUISE', pilot: 'Mara Oyelaran', dep: place('KSEA', 47.45, -122.31), arr: place('KSFO', 37.62, -122.38) },
    { ...base, id: 2, callsign: 'TVR88K', lat: 38.1, lon: 179.6, headingDeg: 275, phase: 'CRUISE', pilot: 'Tomas <b>Reyes</b>', crew: ['Kai Moana'], dep: place('KSFO', 37.62, -122.38), arr: place('RJAA', 35.76, 140.39) },
    { ...base, id: 3, callsign: 'TVR5', lat: 51.4, lon: -0.4, headingDeg: null, groundSpeedKt: 12, altitudeFt: 80, phase: 'TAXI_IN', pilot: 'Ana Lind', private: true, network: null, dep: place('LFPG', 49.0, 2.55), arr: place('EGLL', 51.47, -0.45) },
    { ...base, id: 4, callsign: 'TVR404', lat: null, lon: Number.NaN, headingDeg: Number.NaN, phase: null, pilot: 'Lost Signal', dep: place('KJFK', 40.64, -73.78), arr: place('EGLL', 51.47, -0.45) },
    { ...base, id: 5, callsign: 'TVR999', lat: 95, lon: 400, headingDeg: 720, phase: 'CLIMB', pilot: 'Off The Globe', dep: place('KJFK', 40.64, -73.78), arr: place('EGLL', 51.47, -0.45) },
  ];
}

/** Signed in, with the live map and the variable finder answered. */
export function mapping() {
  const copy = structuredClone(signedIn);
  Object.assign(copy.answers, {
    get_live_map: liveFlights(),
    finder_start: null,
    finder_stop: null,
    finder_poll: { running: false, health: null, total: 0, nowMs: 0, overflow: false, capped: false, rows: [] },
  });
  return copy;
}

export const finderRunning = {
  running: true,
  health: null,
  total: 5123,
  nowMs: 90_000,
  overflow: true,
  capped: false,
  rows: [
    { name: 'L:777_GEAR_LEVER', value: 1, previous: 0, changes: 2, lastChangedMs: 89_500 },
    { name: 'L:777_LIGHT "TAXI"', value: 1, previous: null, changes: 1, lastChangedMs: 60_000 },
    { name: 'A:LIGHT LANDING', value: 0, previous: 1, changes: 7, lastChangedMs: 1_000 },
  ],
};
