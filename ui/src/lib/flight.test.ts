import { describe, expect, it } from 'vitest';
import { formatDuration } from './format';
import {
  DELAY_CODES,
  delayAsked,
  fileArgs,
  fileButtonText,
  filingRefusal,
  fuelLine,
  landingFigures,
  liveFigures,
  outLine,
  reportingLine,
  scoreTag,
  stripArrival,
  timesAndFuel,
  uplinkTag,
} from './flight';
import type { FlightView, LiveView } from './types';
import { flight } from '../test/records';

const live = (over: Partial<LiveView> = {}): LiveView => ({
  altitudeFt: 35000,
  flightLevel: 350,
  gsKt: 452,
  vsFpm: 0,
  fuelKg: 5230,
  onGround: false,
  paused: false,
  ...over,
});

function ctx(over: Partial<FlightView['ctx']>) {
  return { ...flight().ctx, ...over };
}

describe('live figures', () => {
  it.each([
    ['on the ground', live({ onGround: true, altitudeFt: 430 }), 'Ground'],
    ['17,999 ft stays in feet', live({ altitudeFt: 17999, flightLevel: 180 }), '17,999 ft'],
    ['18,000 ft reads as a level', live({ altitudeFt: 18000, flightLevel: 181 }), 'FL181'],
    ['cruise', live(), 'FL350'],
  ])('altitude %s', (_, l, text) => {
    expect(liveFigures(flight({ live: l }), 'kg')[0].text).toBe(text);
  });

  it.each([
    [1200, '+1,200 fpm'],
    [0, '0 fpm'],
    [-850, '-850 fpm'],
  ])('vertical speed %d', (vs, text) => {
    expect(liveFigures(flight({ live: live({ vsFpm: vs }) }), 'kg')[2].text).toBe(text);
  });

  it('without live data the four live figures are dashes and the distance still shows', () => {
    const f = liveFigures(flight({ live: null, distanceNm: 1234 }), 'lb');
    expect(f.map((x) => x.text)).toEqual(['—', '—', '—', '—', '1,234 nm']);
  });

  it('fuel in the setting units', () => {
    expect(liveFigures(flight({ live: live({ fuelKg: 1000 }) }), 'lb')[3].text).toBe('2,205 lb');
    expect(liveFigures(flight({ live: live(), distanceNm: null }), 'kg').map((x) => x.text)).toEqual([
      'FL350',
      '452 kt',
      '0 fpm',
      '5,230 kg',
      '—',
    ]);
  });
});

describe('the strip arrival', () => {
  it.each([
    ['not diverted, live', { actualArrIcao: 'KOAK', diverted: false }, false, 'KSFO'],
    ['diverted, live', { actualArrIcao: 'KOAK', diverted: true }, false, 'KOAK'],
    ['diverted, not known yet', { actualArrIcao: null, diverted: true }, false, 'KSFO'],
    ['report takes the actual whenever known', { actualArrIcao: 'KSFO', diverted: false }, true, 'KSFO'],
    ['report, diverted', { actualArrIcao: 'KOAK', diverted: true }, true, 'KOAK'],
  ])('%s', (_, over, report, arr) => {
    expect(stripArrival(flight(over), report)).toBe(arr);
  });
});

describe('the reporting line', () => {
  it.each([
    ['an error wins', { lastError: 'The crew site is not answering.', queued: 3, lastReportOkAt: '2025-03-05T14:30:00Z' }, 'Reporting paused: The crew site is not answering.'],
    ['one queued', { queued: 1, lastReportOkAt: '2025-03-05T14:30:00Z' }, '1 update waiting to send'],
    ['several queued', { queued: 12 }, '12 updates waiting to send'],
    ['sent', { queued: 0, lastReportOkAt: '2025-03-05T14:30:00Z' }, 'Last report sent 14:30Z'],
    ['nothing yet', { queued: 0, lastReportOkAt: null, lastError: null }, 'Waiting for the first report'],
  ])('%s', (_, over, text) => {
    expect(reportingLine(flight(over as Partial<FlightView>))).toBe(text);
  });

  it.each([
    ['a refusal, as the airline wrote it', { filingError: 'Fuel-figures-look-wrong.' }, 'Trelon Vorurura did not accept your report: Fuel-figures-look-wrong.'],
    ['none', { filingError: null }, null],
    ['empty', { filingError: '' }, null],
  ])('the filing refusal: %s', (_, over, text) => {
    expect(filingRefusal(flight(over as Partial<FlightView>))).toBe(text);
  });
});

it.each([
  ['TELEX', 'Telex'],
  ['LOADSHEET', 'Loadsheet'],
  ['WEATHER', 'Weather'],
  ['GATE', 'Gate'],
  ['FREE_TEXT', 'Message'],
  ['PDC', ''],
  ['constructor', ''],
])('uplink %s is tagged %j', (kind, tag) => {
  expect(uplinkTag(kind)).toBe(tag);
});

describe('the report', () => {
  it.each([
    [null, null],
    [85, 'Good'],
    [84, 'Fair'],
    [70, 'Fair'],
    [69, 'Needs review'],
  ])('score %j is tagged %j', (score, text) => {
    expect(scoreTag(score)?.text ?? null).toBe(text);
  });

  it('landing figures with their empty forms; bounces only above 0', () => {
    expect(landingFigures(flight({ landingRateFpm: null, landingG: null, touchdownPitch: null, bounces: 0 }))).toEqual([
      { label: 'Landing rate', text: '—' },
      { label: 'Touchdown G', text: '—' },
      { label: 'Pitch', text: '—' },
    ]);
    expect(landingFigures(flight({ landingRateFpm: -142, landingG: 1.2, touchdownPitch: 3, bounces: 2 })).map((f) => f.text)).toEqual([
      '-142 fpm',
      '1.20',
      '3.0°',
      '2',
    ]);
  });

  it.each([
    [null, '14:10Z'],
    [0, '14:10Z (on time)'],
    [-4, '14:10Z (on time)'],
    [16, '14:10Z (16 min late)'],
  ])('out with a delay of %j', (delay, text) => {
    expect(outLine(flight({ delayMinutes: delay }))).toBe(text);
  });

  it.each([
    ['over plan', 6300, 6000, '6,300 kg vs 6,000 kg trip (+5%)'],
    ['under plan', 5700, 6000, '5,700 kg vs 6,000 kg trip (-5%)'],
    ['on plan', 6000, 6000, '6,000 kg vs 6,000 kg trip (0%)'],
    // halves away from zero, as every figure: Math.round would give -2 and +3
    ['2.5 % under plan', 3900, 4000, '3,900 kg vs 4,000 kg trip (-3%)'],
    ['2.5 % over plan', 4100, 4000, '4,100 kg vs 4,000 kg trip (+3%)'],
    ['planned 0 gives no percentage', 6000, 0, '6,000 kg vs 0 kg trip'],
    ['no plan', 6000, null, '6,000 kg'],
    ['nothing used yet', null, 6000, '— vs 6,000 kg trip'],
  ])('fuel used, %s', (_, used, planned, text) => {
    expect(fuelLine(flight({ fuelUsedKg: used, ctx: ctx({ plannedFuelKg: planned }) }), 'kg')).toBe(text);
  });

  it('every empty figure shows its empty form', () => {
    const f = flight({ out: { at: null }, distanceNm: null, cruiseLevel: null, zfwKg: null, towKg: null, ldwKg: null, blockMinutes: null, airMinutes: null, fuelUsedKg: null, delayMinutes: null });
    expect(timesAndFuel(f, 'kg', formatDuration).map((x) => x.text)).toEqual([
      '--:--',
      '--:--',
      '--:--',
      '—',
      '—',
      '—',
      'ZFW —, TOW —, LDW —',
    ]);
  });
});

describe('the delay code', () => {
  it.each([
    [null, false],
    [15, false],
    [16, true],
  ])('a delay of %j asks for a code: %j', (delay, asked) => {
    expect(delayAsked(delay)).toBe(asked);
  });

  it.each([
    ['empty notes are null', '', '', 30, { notes: null, delayCode: null }],
    ['a code with a late departure', 'Gate change', '93', 16, { notes: 'Gate change', delayCode: '93' }],
    ['a code left over at 15 minutes is not sent', '', '93', 15, { notes: null, delayCode: null }],
    ['no code chosen', 'x', '', 40, { notes: 'x', delayCode: null }],
  ])('%s', (_, notes, code, delay, args) => {
    expect(fileArgs(notes, code, delay)).toEqual(args);
  });

  it('offers the 64 codes in order, each with a description', () => {
    expect(DELAY_CODES).toHaveLength(64);
    const codes = DELAY_CODES.map(([c]) => c);
    expect(codes).toEqual([...codes].sort());
    expect(Object.fromEntries(DELAY_CODES.filter(([c]) => ['06', '41', '72', '93', '99'].includes(c)))).toEqual({
      '06': 'No gate or stand available',
      '41': 'Aircraft defects',
      '72': 'Weather at destination',
      '93': 'Aircraft rotation, late inbound',
      '99': 'Other',
    });
  });

  it('the button reads Filing while the core holds a filing', () => {
    expect(fileButtonText(false, flight({ filing: true }))).toBe('Filing');
    expect(fileButtonText(true, flight())).toBe('Filing');
    expect(fileButtonText(false, flight())).toBe('File report');
  });
});
