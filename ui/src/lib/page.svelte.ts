// The one state of the window's page: what bootstrap and the core's events say, where the pilot
// is in the page, and the few page-wide actions (navigation, settings saves, update calls).

import { CommandError, GENERIC_FAILURE, failureText, invoke, listen } from './bridge';
import { controlsMovedText, pendingOffer, settledHolder } from './crew';
import { EMPTY_SIM, flightView } from './frame';
import { keepSame } from './share';
import type {
  AuthChanged,
  BootstrapInfo,
  CrewPresenceAck,
  CrewSessionStatus,
  FiledFlight,
  FlightPlan,
  FlightView,
  Settings,
  SimView,
  UpdateRequired,
  UpdateStatus,
  View,
} from './types';

export const TIP_SEEN_KEY = 'radio.tipSeen';

type EventField = 'sim' | 'flight' | 'crew' | 'crewSession' | 'update' | 'required' | 'signedIn';

function readTipSeen(): boolean {
  try {
    return globalThis.localStorage?.getItem(TIP_SEEN_KEY) === '1';
  } catch {
    // unreadable storage counts as seen: the tip never nags
    return true;
  }
}

export class PageState {
  boot = $state.raw<BootstrapInfo | null>(null);
  bootError = $state<string | null>(null);
  signedIn = $state(false);
  signInError = $state<string | null>(null);
  sim = $state.raw<SimView>(EMPTY_SIM);
  flight = $state.raw<FlightView | null>(null);
  crew = $state.raw<CrewPresenceAck | null>(null);
  crewSession = $state.raw<CrewSessionStatus | null>(null);
  /** The controls moved since the pilot last looked: who has them now, until dismissed. */
  crewControls = $state<string | null>(null);
  update = $state.raw<UpdateStatus>({ state: 'idle' });
  /** Why the last install failed, as the core said it, until the update moves on or is installed again. */
  installError = $state<string | null>(null);
  required = $state.raw<UpdateRequired | null>(null);
  settings = $state.raw<Settings | null>(null);
  view = $state<View>('home');
  plan = $state.raw<FlightPlan | null>(null);
  filed = $state.raw<FiledFlight | null>(null);
  quitOpen = $state(false);
  radioTipShown = $state(!readTipSeen());

  #started = false;
  #booting = false;
  // Fields an event has set while bootstrap was on its way: its answer is older news for them.
  #touched = new Set<EventField>();
  #saves: Promise<unknown> = Promise.resolve();
  #unlisten: (() => void)[] = [];
  #updateCheck = 0;
  #flightEvents = 0;
  #crewEvents = 0;
  // Who held the controls in the last status that could say, and in which session.
  #crewHolder: { session: string; holder: number; offeredTo: number | null } | null = null;

  /** Subscribes to the nine events and calls bootstrap, once for the page's life. */
  start(): Promise<void> {
    if (this.#started) return Promise.resolve();
    this.#started = true;
    this.#booting = true;
    const on = <T>(event: string, apply: (payload: T) => void) => {
      this.#unlisten.push(listen<T>(event, apply));
    };
    // The live views keep the parts that did not change: the views follow only what did.
    on<SimView | null>('sim', (p) => this.#fromEvent('sim', () => (this.sim = keepSame(this.sim, p ?? EMPTY_SIM))));
    on<FlightView | null>('flight', (p) =>
      this.#fromEvent('flight', () => {
        this.#flightEvents++;
        this.setFlight(p ?? null);
      }),
    );
    on<CrewPresenceAck | null>('crew', (p) => this.#fromEvent('crew', () => (this.crew = p ?? null)));
    on<CrewSessionStatus | null>('crew-session', (p) =>
      this.#fromEvent('crewSession', () => {
        this.#crewEvents++;
        this.#setCrewSession(p ?? null);
      }),
    );
    on<UpdateStatus>('update-status', (p) =>
      this.#fromEvent('update', () => {
        // a check still on its way answers with older news than this
        this.#updateCheck++;
        this.update = p ?? { state: 'idle' };
        this.installError = null;
      }),
    );
    on<UpdateRequired | null>('update-required', (p) => this.#fromEvent('required', () => (this.required = p ?? null)));
    on<AuthChanged>('auth-changed', (p) =>
      this.#fromEvent('signedIn', () => {
        this.signedIn = p?.signedIn === true;
        this.signInError = typeof p?.error === 'string' ? p.error : null;
      }),
    );
    on<null>('confirm-quit', () => (this.quitOpen = true));
    // A report the core filed on its own (the uploader) shows as a filing by hand does.
    on<FiledFlight | null>('filed', (p) => {
      if (p && typeof p === 'object' && typeof p.callsign === 'string') this.showFiled(p);
    });

    return invoke<BootstrapInfo>('bootstrap').then(
      (info) => this.#applyBoot(info),
      (e: unknown) => {
        this.#booting = false;
        this.bootError = e instanceof CommandError ? e.message : GENERIC_FAILURE;
      },
    );
  }

  /** Drops the subscriptions; the real page never does, tests do. */
  stop(): void {
    for (const u of this.#unlisten.splice(0)) u();
  }

  #fromEvent(field: EventField, apply: () => void): void {
    if (this.#booting) this.#touched.add(field);
    apply();
  }

  #applyBoot(info: BootstrapInfo): void {
    this.#booting = false;
    const fresh = (f: EventField) => !this.#touched.has(f);
    if (fresh('sim')) this.sim = info.sim ?? EMPTY_SIM;
    if (fresh('flight')) this.flight = info.flight ?? null;
    if (fresh('crew')) this.crew = info.crew ?? null;
    if (fresh('crewSession')) this.#setCrewSession(info.crewSession ?? null);
    if (fresh('update')) this.update = info.update ?? { state: 'idle' };
    if (fresh('required')) this.required = info.required ?? null;
    if (fresh('signedIn')) this.signedIn = info.signedIn === true;
    this.settings = info.settings;
    this.#touched.clear();
    if (this.flight) this.view = flightView(this.flight);
    this.boot = info;
  }

  /** The active flight changed; the flight's views close when it ends. */
  setFlight(flight: FlightView | null): void {
    this.flight = keepSame(this.flight, flight);
    if (!flight && (this.view === 'live' || this.view === 'summary')) this.view = 'home';
  }

  go(view: View): void {
    if ((view === 'live' || view === 'summary') && !this.flight) view = 'home';
    this.view = view;
  }

  openFlight(): void {
    if (this.flight) this.view = flightView(this.flight);
  }

  flyPlan(plan: FlightPlan): void {
    this.plan = plan;
    this.view = 'setup';
  }

  /** A mark to pass to `started`: which flight events the page has seen so far. */
  flightMark(): number {
    return this.#flightEvents;
  }

  /**
   * A flight was started: the live view opens. The start answer is the flight's view unless a
   * "flight" event came in after the start was asked for; that event is the newer news.
   */
  started(flight: FlightView, mark: number): void {
    if (mark === this.#flightEvents) this.flight = flight;
    if (this.flight) this.view = 'live';
  }

  /** Signed out from Settings: the sign-in screen takes over. */
  signedOut(): void {
    this.signedIn = false;
    this.signInError = null;
    this.plan = null;
    this.view = 'home';
  }

  showFiled(filed: FiledFlight): void {
    this.filed = filed;
    this.view = 'filed';
  }

  /** Done on the filed screen: back to Home, and the filed report is forgotten. */
  closeFiled(): void {
    this.filed = null;
    this.go('home');
  }

  /** A mark to pass to `crewAnswered`: which "crew-session" events the page has seen so far. */
  crewMark(): number {
    return this.#crewEvents;
  }

  /**
   * A crew command answered with the session (or null after leaving). The answer is the
   * session unless a "crew-session" event came in after the command was sent: that is newer news.
   * Applied whichever view is open, so an answer that arrives after the pilot moved on is kept.
   */
  crewAnswered(status: CrewSessionStatus | null, mark: number): void {
    if (mark === this.#crewEvents) this.#setCrewSession(status);
  }

  /** The pilot has read the notice that the controls moved. */
  dismissCrewControls(): void {
    this.crewControls = null;
  }

  // Every station tells its pilot when the controls move, also when nobody here asked for it (the
  // holder's link was lost, a demotion): flying on without knowing who flies is a hazard.
  #setCrewSession(status: CrewSessionStatus | null): void {
    this.crewSession = status;
    const id = status?.session?.id;
    if (!status || typeof id !== 'string' || (status.runtime?.ended === true && status.reconnecting !== true)) {
      this.#crewHolder = null;
      this.crewControls = null;
      return;
    }
    const now = settledHolder(status);
    if (now === null) return;
    const before = this.#crewHolder;
    if (before && before.session === id && before.holder !== now) {
      this.crewControls = controlsMovedText(status, before.holder, before.offeredTo);
    }
    this.#crewHolder = { session: id, holder: now, offeredTo: pendingOffer(status) };
  }

  /** Joined from Home's invitations: the Crew area opens, also when the pilot has left Home. */
  crewJoined(status: CrewSessionStatus, mark: number = this.#crewEvents): void {
    this.crewAnswered(status, mark);
    this.view = 'crew';
  }

  /**
   * Saves the settings with one change. Saves run one at a time, and each applies its change to
   * the settings as the previous save left them, so two quick changes both survive. Resolves with
   * the saved settings; rejects with the failure (the settings stay as they were).
   */
  saveSettings(change: (current: Settings) => Settings): Promise<Settings> {
    const run = async () => {
      const current = this.settings;
      if (!current) throw new CommandError(GENERIC_FAILURE);
      const saved = await invoke<Settings>('save_settings', { settings: change(current) });
      this.settings = saved;
      return saved;
    };
    const done = this.#saves.then(run, run);
    this.#saves = done.catch(() => {});
    return done;
  }

  /** Hides the radio tip for good. */
  dismissRadioTip(): void {
    this.radioTipShown = false;
    try {
      globalThis.localStorage?.setItem(TIP_SEEN_KEY, '1');
    } catch {
      // storage refused: the tip stays hidden for this page's life
    }
  }

  /**
   * Installs the downloaded update; resolves with the failure text, or null. The failure stays as
   * installError: an install this computer kept from finishing says why (the disk full, a read-only
   * folder), and the update is still there to install once that is mended.
   */
  applyUpdate(): Promise<string | null> {
    this.installError = null;
    return invoke('apply_update').then(
      () => null,
      (e: unknown) => {
        const text = failureText(e);
        this.installError = text;
        return text;
      },
    );
  }

  /**
   * Asks for an update pass; its answer becomes the update state unless a newer request or an
   * "update-status" event came in meanwhile. Resolves with the failure text, or null.
   */
  checkUpdates(): Promise<string | null> {
    const seq = ++this.#updateCheck;
    return invoke<UpdateStatus>('check_updates').then(
      (u) => {
        if (seq === this.#updateCheck && u && typeof u === 'object') this.update = u;
        return null;
      },
      (e: unknown) => failureText(e),
    );
  }

  quit(): void {
    invoke('quit_app').catch(() => {});
  }
}
