import { afterEach, describe, expect, it, vi } from 'vitest';
import { CommandError, failureText, invoke, listen, setTransport, type Transport } from './bridge';

function transport(over: Partial<Transport> = {}): Transport {
  return {
    invoke: vi.fn(async () => 'null'),
    listen: vi.fn(),
    unlisten: vi.fn(),
    ...over,
  };
}

afterEach(() => setTransport(null));

async function failureOf(p: Promise<unknown>): Promise<string> {
  try {
    await p;
  } catch (e) {
    expect(e).toBeInstanceOf(CommandError);
    return failureText(e);
  }
  throw new Error('the call did not fail');
}

describe('commands', () => {
  it('sends the name and the arguments as JSON and decodes the answer', async () => {
    const t = transport({ invoke: vi.fn(async () => '{"locationIcao":"KSFO","aircraft":null}') });
    setTransport(t);
    await expect(invoke('deadhead', { toIcao: 'KSFO', icaoType: null })).resolves.toEqual({ locationIcao: 'KSFO', aircraft: null });
    expect(t.invoke).toHaveBeenCalledWith('deadhead', '{"toIcao":"KSFO","icaoType":null}');
  });

  it('sends an empty argument object when there are none', async () => {
    const t = transport();
    setTransport(t);
    await invoke('bootstrap');
    expect(t.invoke).toHaveBeenCalledWith('bootstrap', '{}');
  });

  it.each([
    ['the core’s sentence', JSON.stringify('Finish or cancel your flight before deadheading.'), 'Finish or cancel your flight before deadheading.'],
    ['a sentence with markup, unchanged', JSON.stringify('<b>Not found.</b>'), '<b>Not found.</b>'],
    ['a JSON object', '{"error":"x"}', 'Something went wrong. Try again.'],
    ['text that is not JSON', 'Not found.', 'Something went wrong. Try again.'],
    ['an Error of the transport', new Error('channel closed'), 'Something went wrong. Try again.'],
    ['nothing', undefined, 'Something went wrong. Try again.'],
    ['an empty sentence', JSON.stringify(''), 'Something went wrong. Try again.'],
    ['a sentence of blanks only', JSON.stringify(' \n'), 'Something went wrong. Try again.'],
  ])('a failure carrying %s shows %j', async (_, raw, text) => {
    setTransport(transport({ invoke: () => Promise.reject(raw) }));
    expect(await failureOf(invoke('get_pilot'))).toBe(text);
  });

  it('an answer that is not JSON is a failure without a sentence', async () => {
    setTransport(transport({ invoke: async () => '{broken' }));
    expect(await failureOf(invoke('get_pilot'))).toBe('Something went wrong. Try again.');
  });

  it('without the shell’s bridge every call fails', async () => {
    expect(await failureOf(invoke('bootstrap'))).toBe('Something went wrong. Try again.');
  });

  it('failureText of anything but a command failure is the generic sentence', () => {
    expect(failureText(new TypeError('x'))).toBe('Something went wrong. Try again.');
    expect(failureText(new CommandError('Not found.'))).toBe('Not found.');
  });
});

describe('events', () => {
  it('hands the decoded payload to the handler until it is dropped', () => {
    let cb: (json: string) => void = () => {};
    const t = transport({ listen: vi.fn((_n: string, c: (json: string) => void) => void (cb = c)) });
    setTransport(t);
    const seen: unknown[] = [];
    const drop = listen('sim', (p) => seen.push(p));
    cb('{"active":"MSFS"}');
    cb('null');
    cb('{not json');
    drop();
    cb('{"active":"XPLANE"}');
    expect(seen).toEqual([{ active: 'MSFS' }, null]);
    expect(t.unlisten).toHaveBeenCalledWith('sim', cb);
  });

  it('a subscription dropped before it completed is dropped once it completes', async () => {
    let done: () => void = () => {};
    let cb: (json: string) => void = () => {};
    const t = transport({
      listen: vi.fn((_n: string, c: (json: string) => void) => {
        cb = c;
        return new Promise<void>((r) => (done = r));
      }),
    });
    setTransport(t);
    const seen: unknown[] = [];
    const drop = listen('flight', (p) => seen.push(p));
    drop();
    expect(t.unlisten).not.toHaveBeenCalled();
    cb('{"x":1}');
    done();
    await Promise.resolve();
    await Promise.resolve();
    expect(t.unlisten).toHaveBeenCalledWith('flight', cb);
    expect(seen).toEqual([]);
  });
});
