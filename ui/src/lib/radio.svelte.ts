// The internet radio of the top bar: the stream in an audio element, reconnecting with backoff
// when it stalls or fails, what is playing, and the one volume every slider of the page shares.

export const STATION = 'Virerero Duriv';
export const STATION_SITE = 'radio.trelonvorurura.com';
// Deployment configuration: the shell's content-security policy admits exactly these two.
export const STREAM_URL = 'https://radio.trelonvorurura.com/listen/virerero_duriv/radio.mp3';
export const NOW_PLAYING_URL = 'https://radio.trelonvorurura.com/api/nowplaying/virerero_duriv';

export const VOLUME_KEY = 'radio.volume';
export const VOLUME_EVENT = 'radio-volume';
export const DEFAULT_VOLUME = 0.5;
export const WATCHDOG_MS = 2000;
export const STALL_MS = 8000;
export const STEADY_MS = 20_000;
export const NOW_PLAYING_MS = 20_000;
export const MAX_RETRIES = 6;

export type RadioState = 'off' | 'loading' | 'retry' | 'on' | 'error';

/** The stored volume when it is a number above 0 and at most 1, else the default. */
export function readVolume(): number {
  try {
    const raw = globalThis.localStorage?.getItem(VOLUME_KEY);
    if (raw === null || raw === undefined || raw.trim() === '') return DEFAULT_VOLUME;
    const v = Number(raw);
    return Number.isFinite(v) && v > 0 && v <= 1 ? v : DEFAULT_VOLUME;
  } catch {
    return DEFAULT_VOLUME;
  }
}

/** Stores and announces a new volume; every player and slider of the page follows it. */
export function announceVolume(v: number): void {
  try {
    globalThis.localStorage?.setItem(VOLUME_KEY, String(v));
  } catch {
    // storage refused: the volume still holds for this page's life
  }
  window.dispatchEvent(new CustomEvent(VOLUME_EVENT, { detail: v }));
}

/** Follows the announced volume; returns the unsubscribe function. */
export function onVolume(apply: (v: number) => void): () => void {
  const handler = (e: Event) => {
    const v = (e as CustomEvent<unknown>).detail;
    if (typeof v === 'number' && Number.isFinite(v)) apply(v);
  };
  window.addEventListener(VOLUME_EVENT, handler);
  return () => window.removeEventListener(VOLUME_EVENT, handler);
}

export function retryDelay(count: number): number {
  return Math.min(1000 * 2 ** (count - 1), 15_000);
}

/** The line the station's now-playing document gives, or null. */
export function nowPlayingText(doc: unknown): string | null {
  if (!doc || typeof doc !== 'object') return null;
  const d = doc as { live?: { is_live?: unknown; streamer_name?: unknown }; now_playing?: { song?: Record<string, unknown> } };
  if (d.live?.is_live === true && typeof d.live.streamer_name === 'string' && d.live.streamer_name !== '') {
    return `Live: ${d.live.streamer_name}`;
  }
  const song = d.now_playing?.song;
  if (!song || typeof song !== 'object') return null;
  if (typeof song.artist === 'string' && song.artist !== '' && typeof song.title === 'string' && song.title !== '') {
    return `${song.artist} – ${song.title}`;
  }
  return typeof song.text === 'string' && song.text !== '' ? song.text : null;
}

export function radioText(state: RadioState, nowPlaying: string | null): string {
  if (state === 'error') return 'Radio unavailable';
  if (state === 'loading') return 'Connecting';
  if (state === 'retry') return 'Reconnecting';
  if (state === 'on' && nowPlaying) return nowPlaying;
  return STATION;
}

export function radioBusy(state: RadioState): boolean {
  return state === 'on' || state === 'loading' || state === 'retry';
}

type Fetcher = (url: string) => Promise<unknown>;

async function fetchJson(url: string): Promise<unknown> {
  const res = await fetch(url, { cache: 'no-store' });
  if (!res.ok) throw new Error(String(res.status));
  return res.json();
}

export class Radio {
  state = $state<RadioState>('off');
  nowPlaying = $state<string | null>(null);
  volume = $state(readVolume());

  #audio: HTMLAudioElement;
  #fetch: Fetcher;
  #wanted = false;
  #retries = 0;
  #retryTimer: ReturnType<typeof setTimeout> | null = null;
  #watchdog: ReturnType<typeof setInterval> | null = null;
  #nowTimer: ReturnType<typeof setInterval> | null = null;
  #progressAt = 0;
  #startedAt = 0;
  #gain: GainNode | null = null;
  #routed = false;
  #context: AudioContext | null = null;
  #unvolume: () => void;

  constructor(audio: HTMLAudioElement, fetcher: Fetcher = fetchJson) {
    this.#audio = audio;
    this.#fetch = fetcher;
    audio.addEventListener('playing', () => {
      this.#progressAt = Date.now();
      this.#startedAt = Date.now();
      if (this.#wanted) this.#setState('on');
    });
    audio.addEventListener('timeupdate', () => {
      this.#progressAt = Date.now();
      if (this.#retries > 0 && Date.now() - this.#startedAt >= STEADY_MS) this.#retries = 0;
    });
    audio.addEventListener('error', () => {
      if (audio.getAttribute('src')) this.#failure();
    });
    audio.addEventListener('ended', () => this.#failure());
    this.#unvolume = onVolume((v) => {
      this.volume = v;
      this.#applyVolume();
    });
  }

  get retries(): number {
    return this.#retries;
  }

  toggle(): void {
    if (this.state === 'off' || this.state === 'error') this.play();
    else this.stop();
  }

  play(): void {
    if (!this.#routed) {
      this.#routed = true;
      this.#route();
    }
    void this.#context?.resume().catch(() => {});
    this.#wanted = true;
    this.#retries = 0;
    this.#setState('loading');
    if (this.#watchdog === null) this.#watchdog = setInterval(() => this.#check(), WATCHDOG_MS);
    this.#connect();
  }

  stop(): void {
    this.#wanted = false;
    this.#retries = 0;
    this.#cancelRetry();
    this.#release();
    this.#stopWatchdog();
    this.#setState('off');
    this.nowPlaying = null;
  }

  setVolume(v: number): void {
    announceVolume(v);
  }

  destroy(): void {
    this.stop();
    this.#unvolume();
    void this.#context?.close().catch(() => {});
  }

  #route(): void {
    const Ctx = (globalThis as { AudioContext?: typeof AudioContext }).AudioContext;
    try {
      if (!Ctx) throw new Error('no audio context');
      const ctx = new Ctx();
      const source = ctx.createMediaElementSource(this.#audio);
      const gain = ctx.createGain();
      source.connect(gain);
      gain.connect(ctx.destination);
      this.#context = ctx;
      this.#gain = gain;
    } catch {
      this.#gain = null;
    }
    this.#applyVolume();
  }

  #applyVolume(): void {
    if (this.#gain) this.#gain.gain.value = this.volume;
    else this.#audio.volume = this.volume;
  }

  #connect(): void {
    this.#progressAt = Date.now();
    const audio = this.#audio;
    audio.preload = 'none';
    audio.crossOrigin = 'anonymous';
    audio.src = STREAM_URL;
    let played: Promise<void> | undefined;
    try {
      played = audio.play();
    } catch {
      this.#failure();
      return;
    }
    void played?.catch(() => this.#failure());
  }

  #release(): void {
    const audio = this.#audio;
    try {
      audio.pause();
    } catch {
      // nothing is playing
    }
    audio.removeAttribute('src');
    try {
      audio.load();
    } catch {
      // an element without a source has nothing to reload
    }
  }

  #check(): void {
    if (this.#wanted && this.#retryTimer === null && Date.now() - this.#progressAt >= STALL_MS) this.#failure();
  }

  #failure(): void {
    if (!this.#wanted || this.#retryTimer !== null) return;
    this.#retries += 1;
    this.#release();
    if (this.#retries > MAX_RETRIES) {
      this.#wanted = false;
      this.#stopWatchdog();
      this.#setState('error');
      return;
    }
    this.#setState('retry');
    this.#retryTimer = setTimeout(() => {
      this.#retryTimer = null;
      if (this.#wanted) this.#connect();
    }, retryDelay(this.#retries));
  }

  #cancelRetry(): void {
    if (this.#retryTimer !== null) clearTimeout(this.#retryTimer);
    this.#retryTimer = null;
  }

  #stopWatchdog(): void {
    if (this.#watchdog !== null) clearInterval(this.#watchdog);
    this.#watchdog = null;
  }

  #setState(next: RadioState): void {
    this.state = next;
    if (next === 'on') {
      if (this.#nowTimer === null) {
        this.#pollNowPlaying();
        this.#nowTimer = setInterval(() => this.#pollNowPlaying(), NOW_PLAYING_MS);
      }
    } else if (this.#nowTimer !== null) {
      clearInterval(this.#nowTimer);
      this.#nowTimer = null;
    }
  }

  #pollNowPlaying(): void {
    this.#fetch(NOW_PLAYING_URL).then(
      (doc) => {
        if (this.state === 'on') this.nowPlaying = nowPlayingText(doc);
      },
      () => {},
    );
  }
}
