// A fake core behind the bridge: records every call, answers each from a deferred promise that
// the test settles, and emits events.
import { flushSync } from 'svelte';
import { setTransport, type Transport } from '../lib/bridge';
import { forgetCrewStart } from '../lib/crewStart.svelte';

export interface Call {
  name: string;
  args: Record<string, unknown>;
  answer(value: unknown): void;
  fail(text: unknown): void;
  settled: boolean;
}

export class FakeBridge implements Transport {
  calls: Call[] = [];
  listeners = new Map<string, ((payloadJson: string) => void)[]>();
  /** Commands answered at once with a fixed value (or failed with {fail: text}). */
  auto = new Map<string, unknown>();

  invoke(name: string, argsJson: string): Promise<string> {
    return new Promise<string>((resolve, reject) => {
      const call: Call = {
        name,
        args: JSON.parse(argsJson),
        settled: false,
        answer(value) {
          call.settled = true;
          resolve(JSON.stringify(value === undefined ? null : value));
        },
        fail(text) {
          call.settled = true;
          reject(JSON.stringify(text));
        },
      };
      this.calls.push(call);
      if (this.auto.has(name)) {
        const value = this.auto.get(name);
        if (value && typeof value === 'object' && 'fail' in (value as object)) call.fail((value as { fail: unknown }).fail);
        else call.answer(value);
      }
    });
  }

  listen(name: string, cb: (payloadJson: string) => void): void {
    const list = this.listeners.get(name) ?? [];
    list.push(cb);
    this.listeners.set(name, list);
  }

  unlisten(name: string, cb: (payloadJson: string) => void): void {
    const list = this.listeners.get(name) ?? [];
    this.listeners.set(
      name,
      list.filter((c) => c !== cb),
    );
  }

  emit(name: string, payload: unknown = null): void {
    for (const cb of this.listeners.get(name) ?? []) cb(JSON.stringify(payload));
  }

  /** Every call of one command, oldest first. */
  callsOf(name: string): Call[] {
    return this.calls.filter((c) => c.name === name);
  }

  names(): string[] {
    return this.calls.map((c) => c.name);
  }

  /** The oldest call of a command that has no answer yet. */
  pending(name: string): Call {
    const call = this.calls.find((c) => c.name === name && !c.settled);
    if (!call) throw new Error(`no pending call of ${name}; calls: ${this.names().join(', ')}`);
    return call;
  }
}

export function installFakeBridge(): FakeBridge {
  const fake = new FakeBridge();
  setTransport(fake);
  // A start the previous test's core left unanswered never ends.
  forgetCrewStart();
  return fake;
}

/** Lets answered promises run their continuations and Svelte apply what they changed. */
export async function settle(): Promise<void> {
  for (let i = 0; i < 20; i++) await Promise.resolve();
  flushSync();
}
