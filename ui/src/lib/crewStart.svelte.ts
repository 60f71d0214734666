// The one crew start (crew_create or crew_join) the page has on its way, whichever view sent it.
// Two starts in flight together race in the core, and a slow network makes that easy: a Join on
// a Home invitation and a Join in the Crew area both on their way. So every view asks here, and
// the guard lives with the page, not with a view: a view opened again does not forget a start
// that is still on its way.

export type CrewStartKind = 'start' | 'join';

export interface CrewStartRunning {
  kind: CrewStartKind;
  /** The code being joined; null for a start as host. */
  code: string | null;
}

class CrewStart {
  running = $state.raw<CrewStartRunning | null>(null);

  /**
   * Sends `call` unless a start is already on its way (then null, and nothing is sent). The
   * guard is released when the answer comes, whatever it is.
   */
  run<T>(kind: CrewStartKind, code: string | null, call: () => Promise<T>): Promise<T> | null {
    if (this.running) return null;
    const mine: CrewStartRunning = { kind, code };
    this.running = mine;
    const release = () => {
      if (this.running === mine) this.running = null;
    };
    let sent: Promise<T>;
    try {
      sent = call();
    } catch (e) {
      release();
      return Promise.reject(e);
    }
    return sent.finally(release);
  }
}

export const crewStart = new CrewStart();

/** For tests, whose fake core of a previous test will never answer: nothing is on its way. */
export function forgetCrewStart(): void {
  crewStart.running = null;
}
