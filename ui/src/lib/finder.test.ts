import { describe, expect, it } from 'vitest';
import { EMPTY_FINDER, finderWarnings, profileLines, readFinder, refreshPins, shownRows, tomlString, whenText } from './finder';
import type { FinderRow } from './types';

const row = (name: string, lastChangedMs: number, value = 1): FinderRow => ({ name, value, previous: 0, changes: 1, lastChangedMs });

describe('the rows shown', () => {
  const rows = [row('L:B', 100), row('L:A', 300), row('A:GEAR', 200), row('L:C', 300)];
  it.each([
    // the answer's order, never re-sorted by the time of the last change
    ['', [], ['L:B', 'L:A', 'A:GEAR', 'L:C']],
    ['  l:  ', [], ['L:B', 'L:A', 'L:C']],
    ['gear', [], ['A:GEAR']],
    ['', [row('L:Z', 5), row('L:A', 1)], ['L:B', 'L:A', 'A:GEAR', 'L:C', 'L:Z']],
    ['l:', [row('L:Z', 5), row('X:Y', 9)], ['L:B', 'L:A', 'L:C', 'L:Z']],
    ['nothing', [row('L:Z', 5)], []],
  ])('filter %j with pins %j', (filter, pinned, want) => {
    expect(shownRows(rows, pinned, filter).map((r) => r.name)).toEqual(want);
  });

  it('replaces a pinned row by the answer’s newer copy and keeps the others', () => {
    const pins = [row('L:A', 1, 0), row('L:GONE', 2, 5)];
    expect(refreshPins(pins, [row('L:A', 9, 1)])).toEqual([row('L:A', 9, 1), row('L:GONE', 2, 5)]);
  });
});

describe('the When column', () => {
  it.each([
    [10_000, 10_000, 'just now'],
    [10_000, 11_999, 'just now'],
    [10_000, 12_000, '2 s ago'],
    [10_000, 69_999, '59 s ago'],
    [10_000, 70_000, '1 min ago'],
    [0, 185_000, '3 min ago'],
    [20_000, 10_000, 'just now'],
  ])('changed at %s, now %s: %s', (at, now, want) => {
    expect(whenText(at, now)).toBe(want);
  });
});

describe('the profile lines', () => {
  it('gives one block per pinned name, in pinning order, an empty line between', () => {
    expect(profileLines(['B', 'A'])).toBe('[[var]]\nget = "B"\nclass = "state"\n\n[[var]]\nget = "A"\nclass = "state"\n');
    expect(profileLines([])).toBe('');
  });

  it.each([
    ['L:XMLVAR_Light', '"L:XMLVAR_Light"'],
    ['A:LIGHT "TAXI", 1', '"A:LIGHT \\"TAXI\\", 1"'],
    ['C:\\fs\\var', '"C:\\\\fs\\\\var"'],
    ['line\nbreak\ttab', '"line\\nbreak\\ttab"'],
    ['bell\u0007del\u007f', '"bell\\u0007del\\u007F"'],
    ['Überzug ✈', '"Überzug ✈"'],
  ])('escapes %j as a TOML string', (name, want) => {
    expect(tomlString(name)).toBe(want);
  });
});

describe('reading the finder', () => {
  it('reads a broken answer as the empty view and drops rows without a name', () => {
    expect(readFinder(null)).toEqual(EMPTY_FINDER);
    expect(readFinder({ running: true, rows: [null, { value: 1 }, row('L:A', 1)] as never }).rows).toEqual([row('L:A', 1)]);
  });

  it.each([
    [{}, []],
    [{ health: 'The variable finder needs in-sim module v3; it loads when the simulator next starts.' }, ['The variable finder needs in-sim module v3; it loads when the simulator next starts.']],
    [{ overflow: true }, ['Too many variables changed at once and some changes were dropped. Move one switch at a time.']],
    [{ capped: true }, ['This aircraft has more variables than the finder can watch; only the first 4,096 are listed.']],
  ])('warnings for %j', (over, want) => {
    expect(finderWarnings({ ...EMPTY_FINDER, ...over })).toEqual(want);
  });
});
