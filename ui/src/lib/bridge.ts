// The page's only way to the core: named commands with one answer each, and named events.
//
// The desktop shell installs `window.trelon` before any of the page's scripts run:
//
//   window.trelon = {
//     invoke(name: string, argsJson: string): Promise<string>,  // resolves with the answer's JSON
//                                                               // text; rejects with the failure's
//                                                               // JSON text (a JSON string)
//     listen(name: string, cb: (payloadJson: string) => void): void | Promise<void>,
//     unlisten(name: string, cb: (payloadJson: string) => void): void | Promise<void>,
//   }
//
// Every view goes through `invoke` and `listen` here, so tests swap the transport with
// `setTransport` and never touch the global.

export const GENERIC_FAILURE = 'Something went wrong. Try again.';

export interface Transport {
  invoke(name: string, argsJson: string): Promise<string>;
  listen(name: string, cb: (payloadJson: string) => void): void | Promise<void>;
  unlisten(name: string, cb: (payloadJson: string) => void): void | Promise<void>;
}

/** A failed command. `message` is the text the page shows, unchanged. */
export class CommandError extends Error {
  constructor(message: string) {
    super(message);
    this.name = 'CommandError';
  }
}

let override: Transport | null = null;

/** Replaces the shell's transport; null goes back to it. For tests and development only. */
export function setTransport(transport: Transport | null): void {
  override = transport;
}

function transport(): Transport | null {
  if (override) return override;
  const shell = (globalThis as { trelon?: Transport }).trelon;
  return shell && typeof shell.invoke === 'function' ? shell : null;
}

/** The text the page shows for a failure of any kind. */
export function failureText(failure: unknown): string {
  if (failure instanceof CommandError) return failure.message;
  return GENERIC_FAILURE;
}

// The core sends its failure as a JSON string; anything else (the shell's own failures, a broken
// transport), and a string with nothing in it, has no sentence for the pilot.
function decodeFailure(raw: unknown): CommandError {
  if (typeof raw === 'string') {
    try {
      const value: unknown = JSON.parse(raw);
      if (typeof value === 'string' && value.trim() !== '') return new CommandError(value);
    } catch {
      // not JSON: no sentence of the core
    }
  }
  return new CommandError(GENERIC_FAILURE);
}

/**
 * Calls a command of the core. Resolves with its answer; rejects with a CommandError whose
 * message is the core's failure text, or the generic sentence when the failure has none.
 */
export async function invoke<T = unknown>(name: string, args: Record<string, unknown> = {}): Promise<T> {
  const t = transport();
  if (!t) throw new CommandError(GENERIC_FAILURE);
  let answer: string;
  try {
    answer = await t.invoke(name, JSON.stringify(args));
  } catch (raw) {
    throw decodeFailure(raw);
  }
  try {
    return JSON.parse(answer) as T;
  } catch {
    throw new CommandError(GENERIC_FAILURE);
  }
}

/**
 * Subscribes to an event of the core; the handler gets the decoded payload (null for events
 * without one). Returns the unsubscribe function, which may be called at any time, also before
 * the shell has finished subscribing.
 */
export function listen<T = unknown>(event: string, handler: (payload: T) => void): () => void {
  const t = transport();
  if (!t) return () => {};
  let dropped = false;
  const cb = (payloadJson: string) => {
    if (dropped) return;
    let payload: T;
    try {
      payload = (payloadJson === undefined || payloadJson === '' ? null : JSON.parse(payloadJson)) as T;
    } catch {
      return;
    }
    handler(payload);
  };
  let subscribed: Promise<void> | null = null;
  try {
    const r = t.listen(event, cb);
    if (r && typeof (r as Promise<void>).then === 'function') subscribed = r as Promise<void>;
  } catch {
    return () => {};
  }
  const drop = () => {
    try {
      void Promise.resolve(t.unlisten(event, cb)).catch(() => {});
    } catch {
      // the shell is going away
    }
  };
  return () => {
    if (dropped) return;
    dropped = true;
    if (subscribed) subscribed.then(drop, () => {});
    else drop();
  };
}
