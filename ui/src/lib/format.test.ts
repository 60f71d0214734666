import { describe, expect, it } from 'vitest';
import {
  formatAltitude,
  formatDate,
  formatDuration,
  formatLevel,
  formatMoney,
  formatNumber,
  formatTime,
  formatWeight,
  stripScheme,
} from './format';

describe('display formats', () => {
  it.each([
    ['2025-03-05T14:05:00Z', '14:05Z'],
    ['2025-03-05T14:05:59.999Z', '14:05Z'],
    ['2025-03-05T23:30:00-02:00', '01:30Z'],
    ['2025-03-05T14:05:00+01:00', '13:05Z'],
    ['', '--:--'],
    [null, '--:--'],
    ['14:05', '--:--'],
    ['yesterday', '--:--'],
    ['2025-04-31T10:00:00Z', '--:--'],
    ['2025-03-05T25:00:00Z', '--:--'],
  ])('time %j gives %s', (text, want) => {
    expect(formatTime(text)).toBe(want);
  });

  it.each([
    [125, '2:05'],
    [59.6, '1:00'],
    [59.4, '0:59'],
    [0, '0:00'],
    [-125, '-2:05'],
    [-0.4, '0:00'],
    [600, '10:00'],
    [null, '--:--'],
    [Number.NaN, '--:--'],
  ])('duration %j gives %s', (minutes, want) => {
    expect(formatDuration(minutes)).toBe(want);
  });

  it.each([
    [35, 'FL035'],
    [350, 'FL350'],
    [179.5, 'FL180'],
    [0, 'FL000'],
    [-12, 'FL000'],
    [null, '—'],
  ])('level %j gives %s', (level, want) => {
    expect(formatLevel(level)).toBe(want);
  });

  it.each([
    [12345, '12,345'],
    [999.5, '1,000'],
    [1234567.4, '1,234,567'],
    [-1234.5, '-1,235'],
    [-0.2, '0'],
    [7, '7'],
    [null, '—'],
    [Number.POSITIVE_INFINITY, '—'],
  ])('number %j gives %s', (v, want) => {
    expect(formatNumber(v)).toBe(want);
  });

  it.each([
    [5000, 'kg', '5,000 kg'],
    [5000, 'lb', '11,023 lb'],
    [0.45359237, 'lb', '1 lb'],
    [1234.4, 'kg', '1,234 kg'],
    [null, 'lb', '—'],
  ] as const)('weight %j in %s gives %s', (kg, units, want) => {
    expect(formatWeight(kg, units)).toBe(want);
  });

  it.each([
    [123456, '$1,235'],
    [123449, '$1,234'],
    [99, '$1'],
    [0, '$0'],
    [-255000, '-$2,550'],
    [-40, '$0'],
    [null, '—'],
  ])('money of %j cents gives %s', (cents, want) => {
    expect(formatMoney(cents)).toBe(want);
  });

  it.each([
    ['2025-03-05T14:05:00Z', 'Mar 5'],
    ['2025-12-31T23:59:00-01:00', 'Jan 1'],
    ['not a date', ''],
  ])('date %j gives %j', (text, want) => {
    expect(formatDate(text)).toBe(want);
  });

  it.each([
    [{ onGround: false, altitudeFt: 17999, flightLevel: 180 }, '17,999 ft'],
    [{ onGround: false, altitudeFt: 18000, flightLevel: 180 }, 'FL180'],
    [{ onGround: false, altitudeFt: 35012, flightLevel: 350 }, 'FL350'],
    [{ onGround: true, altitudeFt: 433, flightLevel: 4 }, 'Ground'],
    [null, '—'],
  ])('altitude %j gives %s', (live, want) => {
    expect(formatAltitude(live)).toBe(want);
  });

  it.each([
    ['https://crew.example.test', 'crew.example.test'],
    ['http://localhost:8080', 'localhost:8080'],
    ['crew.example.test', 'crew.example.test'],
  ])('base URL %s reads %s', (url, want) => {
    expect(stripScheme(url)).toBe(want);
  });
});
