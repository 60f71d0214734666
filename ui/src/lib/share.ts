// The live views arrive whole, once a second, and most of each is what the page already has.

function isRecord(v: unknown): v is Record<string, unknown> {
  return typeof v === 'object' && v !== null && !Array.isArray(v);
}

/**
 * `next` with every part that has the same value as the same part of `previous` replaced by that
 * part of `previous`, and `previous` itself when the two have the same value. Both are decoded
 * JSON (objects, arrays, strings, numbers, booleans, null). What the page works out from a part
 * that kept its object is not worked out again, and a view that equals the last one changes
 * nothing at all.
 */
export function keepSame<T>(previous: unknown, next: T): T {
  if (Object.is(previous, next)) return next;
  if (Array.isArray(previous) && Array.isArray(next)) {
    let same = previous.length === next.length;
    // Element by element: a list that grew at its end keeps the entries it had.
    const out = next.map((item, i) => {
      const kept = i < previous.length ? keepSame(previous[i], item) : item;
      if (kept !== previous[i]) same = false;
      return kept;
    });
    return (same ? previous : out) as T;
  }
  if (isRecord(previous) && isRecord(next)) {
    const keys = Object.keys(next);
    let same = keys.length === Object.keys(previous).length;
    const entries = keys.map((key): [string, unknown] => {
      const had = Object.prototype.hasOwnProperty.call(previous, key);
      const kept = had ? keepSame(previous[key], next[key]) : next[key];
      if (!had || kept !== previous[key]) same = false;
      return [key, kept];
    });
    // Built as own properties whatever the key ("__proto__", or a name the frozen Object.prototype
    // has), as JSON.parse builds them.
    return (same ? previous : Object.fromEntries(entries)) as T;
  }
  return next;
}

/**
 * A function that answers its argument, or the value it answered last time when the two have the
 * same value: a derived list or record built afresh from a new view stays the same object while
 * what it holds is unchanged, so nothing downstream of it runs again.
 */
export function sameAsLast<T>(): (next: T) => T {
  let last: unknown = undefined;
  return (next: T) => {
    last = keepSame(last, next);
    return last as T;
  };
}
