// The data loader the areas share: one record through one command, on opening and on demand.

import { failureText } from './bridge';

export class Loader<T> {
  /** The last record received, or null before the first one. */
  data = $state.raw<T | null>(null);
  error = $state<string | null>(null);
  loading = $state(false);
  /** Some load has finished (or data was put in directly). */
  settled = $state(false);

  #fetch: () => Promise<T>;
  #seq = 0;
  #closed = false;

  constructor(fetch: () => Promise<T>) {
    this.#fetch = fetch;
  }

  /** The first load is running: nothing to show yet. */
  get firstLoad(): boolean {
    return this.loading && !this.settled;
  }

  /**
   * Loads once more. The last data stays while it runs; a failure keeps it and sets the error.
   * Only the newest request may answer: a late answer of a superseded one is dropped, and so is
   * every answer after the view has gone.
   */
  async load(): Promise<void> {
    if (this.#closed) return;
    const seq = ++this.#seq;
    this.loading = true;
    this.error = null;
    let data: T;
    try {
      data = await this.#fetch();
    } catch (e) {
      if (seq !== this.#seq || this.#closed) return;
      this.error = failureText(e);
      this.loading = false;
      this.settled = true;
      return;
    }
    if (seq !== this.#seq || this.#closed) return;
    this.data = data;
    this.loading = false;
    this.settled = true;
  }

  /** Puts data in directly; it is newer than any answer still on its way. */
  set(data: T): void {
    if (this.#closed) return;
    ++this.#seq;
    this.data = data;
    this.error = null;
    this.loading = false;
    this.settled = true;
  }

  /** The view has gone: nothing more is applied. */
  close(): void {
    this.#closed = true;
    ++this.#seq;
  }
}
