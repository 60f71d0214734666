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
