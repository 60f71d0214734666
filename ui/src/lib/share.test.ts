import { describe, expect, it } from 'vitest';
import { keepSame, sameAsLast } from './share';

const json = <T>(v: T): T => JSON.parse(JSON.stringify(v));

describe('keepSame', () => {
  const view = {
    ctx: { callsign: 'TVR214', aircraft: { icaoType: 'A320' } },
    live: { fuelKg: 4200, vsFpm: 0 },
    events: [{ at: '2025-03-05T14:10:00Z', message: 'Pushed back' }],
    lastError: null,
  };

  it('answers the previous object itself when the new one has the same value', () => {
    expect(keepSame(view, json(view))).toBe(view);
  });

  it.each<[string, (v: typeof view) => unknown, string[], string[]]>([
    ['a changed number', (v) => (v.live.fuelKg = 4199), ['live'], ['ctx', 'events']],
    ['a changed deep leaf', (v) => (v.ctx.aircraft.icaoType = 'A321'), ['ctx'], ['live', 'events']],
    ['an entry added at the end', (v) => v.events.push({ at: '2025-03-05T14:22:00Z', message: 'Took off' }), ['events'], ['ctx', 'live']],
    ['null that becomes a text', (v) => ((v as { lastError: unknown }).lastError = 'Down'), [], ['ctx', 'live', 'events']],
    ['a key added', (v) => ((v.live as Record<string, unknown>).paused = false), ['live'], ['ctx', 'events']],
    ['a key gone', (v) => delete (v.live as Partial<typeof v.live>).vsFpm, ['live'], ['ctx', 'events']],
  ])('%s: a new object where the value changed, the old parts everywhere else', (_, change, changed, kept) => {
    const next = json(view);
    change(next);
    const out = keepSame(view, next);
    expect(out).not.toBe(view);
    expect(out).toEqual(next);
    for (const key of changed) expect(out[key as keyof typeof view]).not.toBe(view[key as keyof typeof view]);
    for (const key of kept) expect(out[key as keyof typeof view]).toBe(view[key as keyof typeof view]);
  });

  it('keeps the entries a list had when it grew', () => {
    const next = json(view);
    next.events.push({ at: '2025-03-05T14:22:00Z', message: 'Took off' });
    expect(keepSame(view, next).events[0]).toBe(view.events[0]);
    next.events.splice(0, 2, { at: '2025-03-05T14:22:00Z', message: 'Took off' });
    expect(keepSame(view, next).events).toEqual([{ at: '2025-03-05T14:22:00Z', message: 'Took off' }]);
  });

  it.each<[string, unknown, unknown]>([
    ['null to an object', null, { a: 1 }],
    ['an object to null', { a: 1 }, null],
    ['an array to an object', [1], { 0: 1 }],
    ['an object to an array', { 0: 1 }, [1]],
    ['a number to a text', 1, '1'],
    ['zero to minus zero', 0, -0],
  ])('never mistakes one kind for another: %s', (_, previous, next) => {
    expect(keepSame(previous, next)).toBe(next);
  });

  it('keeps a key named like a property of every object as the view\'s own', () => {
    const next = JSON.parse('{"__proto__": {"polluted": true}, "constructor": "x", "n": 2}');
    const out = keepSame(JSON.parse('{"__proto__": {"polluted": true}, "constructor": "x", "n": 1}'), next);
    expect(Object.getPrototypeOf(out)).toBe(Object.prototype);
    expect(Object.keys(out)).toEqual(['__proto__', 'constructor', 'n']);
    expect(out.constructor).toBe('x');
    expect(({} as Record<string, unknown>).polluted).toBeUndefined();
  });
});

describe('sameAsLast', () => {
  it('answers what it answered last while the value stays the same', () => {
    const same = sameAsLast<{ label: string; text: string }[]>();
    const first = same([{ label: 'Fuel', text: '4,200 kg' }]);
    expect(same([{ label: 'Fuel', text: '4,200 kg' }])).toBe(first);
    const changed = same([{ label: 'Fuel', text: '4,199 kg' }]);
    expect(changed).not.toBe(first);
    expect(changed).toEqual([{ label: 'Fuel', text: '4,199 kg' }]);
  });
});
