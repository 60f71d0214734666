// Pure rules of the page frame: what is shown, in which order, with which words.

import type { CrewSessionStatus, FlightView, SimView, UpdateRequired, UpdateStatus, View } from './types';

export type Tone = 'ok' | 'warn' | 'muted';

export const EMPTY_SIM: SimView = {
  active: null,
  statuses: [],
  info: null,
  lat: null,
  lon: null,
  onGround: null,
  nearestIcao: null,
  nearestNm: null,
};

export function simShortName(kind: string): string {
  if (kind === 'MSFS') return 'MSFS';
  if (kind === 'XPLANE') return 'X-Plane';
  return kind;
}

/**
 * The simulator badge of the top bar. Without a connected simulator its tooltip carries the links'
 * own sentences, which say what to do (start the simulator, restart it once, allow connections).
 */
export function simBadge(sim: SimView | null | undefined): { tone: Tone; text: string; tip: string } {
  if (sim && sim.active) {
    const aircraft = sim.info ? sim.info.aircraftIcao || sim.info.title : '';
    const text = `${simShortName(sim.active)} connected${aircraft ? `, ${aircraft}` : ''}`;
    return { tone: 'ok', text, tip: text };
  }
  const statuses = sim?.statuses ?? [];
  const troubled = statuses.some((s) => s.state === 'blocked' || s.state === 'unavailable');
  const waiting = statuses.some((s) => s.state === 'waiting');
  const said = statuses.filter((s) => s.state !== 'connected' && s.message).map((s) => s.message);
  const text = troubled && !waiting ? 'Simulator needs attention' : 'No simulator';
  return { tone: troubled && !waiting ? 'warn' : 'muted', text, tip: said.length ? said.join(' ') : text };
}

export type Screen = 'bootError' | 'busy' | 'signIn' | 'signedIn';

export function screenOf(s: { bootError: string | null; booted: boolean; signedIn: boolean }): Screen {
  if (s.bootError !== null) return 'bootError';
  if (!s.booted) return 'busy';
  return s.signedIn ? 'signedIn' : 'signIn';
}

/** The view the Flight link opens, and the view a restored flight opens on. */
export function flightView(flight: FlightView): View {
  return flight.canFile ? 'summary' : 'live';
}

export interface NavLink {
  label: string;
  to: View;
  current: boolean;
}

export function navLinks(view: View, flight: FlightView | null): NavLink[] {
  const links: NavLink[] = [{ label: 'Home', to: 'home', current: ['home', 'setup', 'filed'].includes(view) }];
  if (flight) links.push({ label: 'Flight', to: flightView(flight), current: view === 'live' || view === 'summary' });
  links.push({ label: 'Crew', to: 'crew', current: view === 'crew' });
  links.push({ label: 'Map', to: 'map', current: view === 'map' });
  links.push({ label: 'Settings', to: 'settings', current: view === 'settings' || view === 'finder' });
  return links;
}

export interface BannerInput {
  required: UpdateRequired | null;
  flight: FlightView | null;
  update: UpdateStatus;
  view: View;
  radioTipShown: boolean;
  radioOn: boolean;
  /** The controls of the crew session moved: who has them now (see PageState.crewControls). */
  crewControls?: string | null;
  /** Why the last install of the update failed (see PageState.installError). */
  installError?: string | null;
}

export type Banner =
  | { kind: 'crewControls'; text: string }
  | { kind: 'requiredAfterFlight'; text: string }
  | { kind: 'updateReady'; text: string }
  | { kind: 'installFailed'; text: string }
  | { kind: 'radioTip'; text: string };

export const RADIO_TIP =
  'New: listen to Virerero Duriv while you fly. It sits in the top bar and only plays when you press play.';

/** The banners at the top of the signed-in page, in their order. */
export function banners(b: BannerInput): Banner[] {
  const out: Banner[] = [];
  // First: it is about who flies the aircraft right now.
  if (b.crewControls) out.push({ kind: 'crewControls', text: b.crewControls });
  if (b.required && b.flight) {
    // A copy that installs nothing by itself (the package manager's, one without the release key,
    // one whose release was refused or whose folder stands in the way) says how it is updated.
    const after = b.update.state === 'unavailable' ? b.update.message : 'It installs after you file this flight.';
    out.push({ kind: 'requiredAfterFlight', text: `${b.required.message} ${after}` });
  }
  const ready = b.update.state === 'ready' && !b.flight && !b.required && b.view !== 'settings';
  if (ready && b.update.state === 'ready') {
    out.push({ kind: 'updateReady', text: `Version ${b.update.version} is ready to install.` });
  }
  // Settings shows its own; the required-update dialog too, over the page.
  if (b.installError && b.view !== 'settings' && !b.required) {
    out.push({ kind: 'installFailed', text: b.installError });
  }
  if (b.radioTipShown && !b.radioOn && b.view === 'home' && !ready) {
    out.push({ kind: 'radioTip', text: RADIO_TIP });
  }
  return out;
}

/** The status line of the required-update dialog. */
export function requiredStatusLine(update: UpdateStatus): string {
  switch (update.state) {
    case 'ready':
      return `Version ${update.version} is downloaded and ready.`;
    case 'downloading':
      return `Downloading version ${update.version}.`;
    case 'failed':
      return "The update couldn't be downloaded. Check your connection and try again.";
    case 'unavailable':
      return update.message;
    default:
      return 'Getting the update.';
  }
}

/**
 * Whether asking for the update again can change anything: after a failed pass, or when this
 * copy's folder stood in the way (the pilot may have mended it since). A copy of the package
 * manager or a build without the release key never fetches an update, and a release refused on
 * this computer is refused again until the airline publishes another.
 */
export function canRetry(update: UpdateStatus): boolean {
  return update.state === 'failed' || (update.state === 'unavailable' && update.reason === 'folder');
}

/** Whether the required-update dialog is over the page. */
export function requiredDialogShown(screen: Screen, required: UpdateRequired | null, flight: FlightView | null): boolean {
  if (!required) return false;
  if (screen === 'signIn') return true;
  return screen === 'signedIn' && !flight;
}

/** A session counts as active until it has ended for good (ended and no reconnection running). */
export function crewSessionActive(cs: CrewSessionStatus | null): boolean {
  if (!cs) return false;
  return !(cs.runtime?.ended === true && cs.reconnecting !== true);
}
