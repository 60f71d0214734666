// Rules of the Settings area: the update status line and when the developer section shows.

import { canRetry } from './frame';
import type { UpdateStatus } from './types';

/** Clicks on the version line that open the developer section. */
export const DEVELOPER_CLICKS = 5;

export function updateLine(u: UpdateStatus): string {
  switch (u.state) {
    case 'checking':
      return 'Checking for updates';
    case 'upToDate':
      return 'You have the latest version.';
    case 'downloading':
      return `Downloading version ${u.version}`;
    case 'ready':
      return `Version ${u.version} is ready to install.`;
    case 'failed':
    case 'unavailable':
      return u.message;
    default:
      return 'Updates are checked at launch and every 6 hours.';
  }
}

/**
 * Checking is pointless while a pass runs, and for a copy that does not update itself. After a
 * refused release it asks whether the airline has published another.
 */
export function checkDisabled(u: UpdateStatus): boolean {
  if (u.state === 'checking' || u.state === 'downloading') return true;
  return u.state === 'unavailable' && !canRetry(u) && u.reason !== 'refused';
}

/**
 * Platforms with both simulator links (the SimConnect one included): the simulator choice and the
 * variable finder are offered there. Linux carries the same two links as Windows.
 */
export function bothSimLinks(platform: string): boolean {
  return platform === 'windows' || platform === 'linux';
}
