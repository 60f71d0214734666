import { describe, expect, it } from 'vitest';
import { render, screen } from '@testing-library/svelte';
import FlightStrip from '../components/FlightStrip.svelte';
import { routeLine, stripCells } from './strip';

const T = (hm: string) => `2025-03-05T${hm}:00Z`;

describe('flight strip', () => {
  it.each([
    [
      'nothing flown, with a plan',
      {},
      { out: T('14:05'), in: T('16:10') },
      true,
      [['OUT', '14:05Z', false, true], ['OFF', '--:--', false, false], ['ON', '--:--', false, false], ['IN', '16:10Z', false, false]],
    ],
    [
      'out and off flown',
      { out: T('14:12'), off: T('14:25') },
      { out: T('14:05'), in: T('16:10') },
      true,
      [['OUT', '14:12Z', true, false], ['OFF', '14:25Z', true, false], ['ON', '--:--', false, true], ['IN', '16:10Z', false, false]],
    ],
    [
      'no phase marks nothing current',
      { out: T('14:12') },
      {},
      false,
      [['OUT', '14:12Z', true, false], ['OFF', '--:--', false, false], ['ON', '--:--', false, false], ['IN', '--:--', false, false]],
    ],
    [
      'all flown',
      { out: T('14:12'), off: T('14:25'), on: T('16:01'), in: T('16:08') },
      {},
      true,
      [['OUT', '14:12Z', true, false], ['OFF', '14:25Z', true, false], ['ON', '16:01Z', true, false], ['IN', '16:08Z', true, false]],
    ],
  ] as const)('%s', (_, actual, planned, phased, want) => {
    expect(stripCells(actual, planned, phased).map((c) => [c.label, c.text, c.done, c.current])).toEqual(want);
  });

  it.each([
    [350, 'KOAK', 'FL350  ALTN KOAK'],
    [null, 'KOAK', 'ALTN KOAK'],
    [35, null, 'FL035  No alternate'],
    [null, null, 'No alternate'],
  ])('level %j, alternate %j: %j', (level, alt, line) => {
    expect(routeLine(level, alt)).toBe(line);
  });

  it('shows who, where and the phase', () => {
    render(FlightStrip, {
      callsign: 'TVR214',
      sub: 'TVR214',
      aircraft: 'A320 N320TV',
      dep: 'KSEA',
      arr: 'KSFO',
      level: 350,
      alt: null,
      phase: 'Climb',
      actual: { out: T('14:12') },
    });
    expect(screen.getByText('Callsign')).toBeTruthy();
    expect(screen.getByText('A320 N320TV')).toBeTruthy();
    expect(screen.getByText('FL350  No alternate', { normalizer: (t) => t })).toBeTruthy();
    expect(screen.getByText('Climb').getAttribute('aria-live')).toBe('polite');
    expect(screen.getByText('to').className).toContain('sr-only');
  });
});
