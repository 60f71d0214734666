// The block-time cells of the flight strip.

import { formatLevel, formatTime } from './format';

export interface StripTimes {
  out?: string | null;
  off?: string | null;
  on?: string | null;
  in?: string | null;
}

export interface StripCell {
  label: 'OUT' | 'OFF' | 'ON' | 'IN';
  text: string;
  done: boolean;
  current: boolean;
}

/** Actual times where they exist, else the planned OUT and IN, else "--:--". */
export function stripCells(actual: StripTimes, planned: { out?: string | null; in?: string | null }, phased: boolean): StripCell[] {
  const keys = [
    ['OUT', 'out'],
    ['OFF', 'off'],
    ['ON', 'on'],
    ['IN', 'in'],
  ] as const;
  let currentGiven = !phased;
  return keys.map(([label, key]) => {
    const at = actual[key];
    const done = typeof at === 'string' && at !== '';
    let text: string;
    if (done) text = formatTime(at);
    else if (key === 'out' || key === 'in') text = formatTime(planned[key] ?? null);
    else text = formatTime(null);
    let current = false;
    if (!done && !currentGiven) {
      current = true;
      currentGiven = true;
    }
    return { label, text, done, current };
  });
}

/** The line under the route: the level (and two spaces) then the alternate. */
export function routeLine(level: number | null | undefined, alt: string | null | undefined): string {
  const altText = alt ? `ALTN ${alt}` : 'No alternate';
  return level === null || level === undefined ? altText : `${formatLevel(level)}  ${altText}`;
}
