import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import {
  NOW_PLAYING_URL,
  Radio,
  STREAM_URL,
  VOLUME_KEY,
  announceVolume,
  nowPlayingText,
  radioText,
  readVolume,
  retryDelay,
} from './radio.svelte';

/** An audio element whose play the test settles, with the events a stream fires. */
function fakeAudio() {
  const el = document.createElement('audio');
  const plays: { resolve: () => void; reject: (e: unknown) => void }[] = [];
  el.play = () => new Promise<void>((resolve, reject) => plays.push({ resolve, reject }));
  el.pause = () => {};
  el.load = () => {};
  const fire = (name: string) => el.dispatchEvent(new Event(name));
  return { el, plays, fire };
}

beforeEach(() => {
  vi.useFakeTimers();
  localStorage.clear();
});

afterEach(() => {
  vi.useRealTimers();
});

describe('the stored volume', () => {
  it.each([
    [null, 0.5],
    ['0.3', 0.3],
    ['1', 1],
    ['0', 0.5],
    ['1.5', 0.5],
    ['-0.2', 0.5],
    ['loud', 0.5],
    ['', 0.5],
    ['Infinity', 0.5],
  ])('%j gives %d', (stored, volume) => {
    if (stored !== null) localStorage.setItem(VOLUME_KEY, stored);
    expect(readVolume()).toBe(volume);
  });

  it('an unreadable storage gives 0.5', () => {
    const spy = vi.spyOn(Storage.prototype, 'getItem').mockImplementation(() => {
      throw new Error('denied');
    });
    expect(readVolume()).toBe(0.5);
    spy.mockRestore();
  });

  it('a new volume is stored and reaches every player', () => {
    const a = new Radio(fakeAudio().el, () => new Promise(() => {}));
    const b = new Radio(fakeAudio().el, () => new Promise(() => {}));
    announceVolume(0.25);
    expect([a.volume, b.volume, localStorage.getItem(VOLUME_KEY)]).toEqual([0.25, 0.25, '0.25']);
    a.destroy();
    b.destroy();
  });
});

it.each([
  [1, 1000],
  [2, 2000],
  [3, 4000],
  [4, 8000],
  [5, 15000],
  [6, 15000],
])('retry %d waits %d ms', (n, ms) => {
  expect(retryDelay(n)).toBe(ms);
});

it.each([
  ['a live show', { live: { is_live: true, streamer_name: 'DJ Aroha' }, now_playing: { song: { artist: 'A', title: 'B' } } }, 'Live: DJ Aroha'],
  ['live without a name', { live: { is_live: true, streamer_name: '' }, now_playing: { song: { artist: 'A', title: 'B' } } }, 'A – B'],
  ['a song', { live: { is_live: false }, now_playing: { song: { artist: 'Kora', title: 'Tides', text: 'x' } } }, 'Kora – Tides'],
  ['only its text', { now_playing: { song: { artist: '', title: 'Tides', text: 'Kora - Tides' } } }, 'Kora - Tides'],
  ['nothing', { now_playing: {} }, null],
  ['not an object', 'down', null],
])('now playing: %s', (_, doc, text) => {
  expect(nowPlayingText(doc)).toBe(text);
});

it.each([
  ['error', null, 'Radio unavailable'],
  ['loading', null, 'Connecting'],
  ['retry', 'x', 'Reconnecting'],
  ['on', 'Kora – Tides', 'Kora – Tides'],
  ['on', null, 'Virerero Duriv'],
  ['off', 'x', 'Virerero Duriv'],
] as const)('in %s with %j the player reads %j', (state, now, text) => {
  expect(radioText(state, now)).toBe(text);
});

describe('the player', () => {
  it('plays the stream, shows what is playing every 20 s and stops', async () => {
    const { el, plays, fire } = fakeAudio();
    const fetched: string[] = [];
    const radio = new Radio(el, (url) => {
      fetched.push(url);
      return Promise.resolve({ now_playing: { song: { artist: 'Kora', title: 'Tides' } } });
    });
    radio.play();
    expect([radio.state, el.getAttribute('src'), el.preload, el.crossOrigin]).toEqual(['loading', STREAM_URL, 'none', 'anonymous']);
    plays[0].resolve();
    fire('playing');
    await vi.advanceTimersByTimeAsync(0);
    expect([radio.state, radio.nowPlaying, fetched]).toEqual(['on', 'Kora – Tides', [NOW_PLAYING_URL]]);
    for (let t = 0; t < 10; t++) {
      await vi.advanceTimersByTimeAsync(2000);
      fire('timeupdate');
    }
    expect([radio.state, fetched.length]).toEqual(['on', 2]);
    radio.stop();
    expect([radio.state, radio.nowPlaying, el.getAttribute('src')]).toEqual(['off', null, null]);
    await vi.advanceTimersByTimeAsync(60_000);
    expect(fetched).toHaveLength(2);
    radio.destroy();
  });

  it('reconnects after 1, 2, 4, 8, 15 and 15 s, and the seventh failure ends in an error', async () => {
    const { el, plays } = fakeAudio();
    const radio = new Radio(el, () => new Promise(() => {}));
    radio.play();
    const waits = [1000, 2000, 4000, 8000, 15000, 15000];
    for (const [i, ms] of waits.entries()) {
      plays[i].reject(new Error('refused'));
      await vi.advanceTimersByTimeAsync(0);
      expect(radio.state).toBe('retry');
      await vi.advanceTimersByTimeAsync(ms - 1);
      expect(plays).toHaveLength(i + 1);
      await vi.advanceTimersByTimeAsync(1);
      expect(plays).toHaveLength(i + 2);
    }
    plays[6].reject(new Error('refused'));
    await vi.advanceTimersByTimeAsync(0);
    expect(radio.state).toBe('error');
    await vi.advanceTimersByTimeAsync(120_000);
    expect(plays).toHaveLength(7);
    radio.destroy();
  });

  it('a stall of 8 s counts as a failure; 20 s of playing after a reconnect resets the count', async () => {
    const { el, plays, fire } = fakeAudio();
    const radio = new Radio(el, () => new Promise(() => {}));
    radio.play();
    await vi.advanceTimersByTimeAsync(7_999);
    expect(radio.state).toBe('loading');
    await vi.advanceTimersByTimeAsync(1);
    expect([radio.state, radio.retries]).toEqual(['retry', 1]);
    await vi.advanceTimersByTimeAsync(1000);
    expect(plays).toHaveLength(2);
    fire('playing');
    for (let t = 0; t < 19; t++) {
      await vi.advanceTimersByTimeAsync(1000);
      fire('timeupdate');
    }
    expect(radio.retries).toBe(1);
    await vi.advanceTimersByTimeAsync(1000);
    fire('timeupdate');
    expect([radio.state, radio.retries]).toEqual(['on', 0]);
    radio.destroy();
  });

  it('an error of the element and the end of the stream are failures', async () => {
    const { el, fire } = fakeAudio();
    const radio = new Radio(el, () => new Promise(() => {}));
    radio.play();
    fire('playing');
    fire('error');
    expect([radio.state, radio.retries]).toEqual(['retry', 1]);
    await vi.advanceTimersByTimeAsync(1000);
    fire('playing');
    fire('ended');
    expect([radio.state, radio.retries]).toEqual(['retry', 2]);
    radio.stop();
    fire('error');
    expect([radio.state, radio.retries]).toEqual(['off', 0]);
    radio.destroy();
  });
});
