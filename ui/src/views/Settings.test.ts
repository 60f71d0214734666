import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { fireEvent, render, screen } from '@testing-library/svelte';
import Settings from './Settings.svelte';
import { setTransport } from '../lib/bridge';
import { PageState } from '../lib/page.svelte';
import { VOLUME_KEY } from '../lib/radio.svelte';
import type { BootstrapInfo } from '../lib/types';
import { installFakeBridge, settle, type FakeBridge } from '../test/fakeBridge';
import { SETTINGS, boot, flight } from '../test/records';

let core: FakeBridge;

beforeEach(() => {
  core = installFakeBridge();
  localStorage.clear();
});

afterEach(() => setTransport(null));

async function open(over: Partial<BootstrapInfo> = {}) {
  const page = new PageState();
  void page.start();
  core.pending('bootstrap').answer(boot(over));
  await settle();
  page.go('settings');
  const onfinder = vi.fn();
  const view = render(Settings, { page, onfinder });
  return { page, onfinder, view };
}


const PACKAGE_MANAGER =
  "This copy was installed from a .deb file: install the new version's .deb file the same way, with sudo apt install ./trelon-acars_<version>_<architecture>.deb";
const NO_KEY = 'This build of Trelon ACARS cannot update itself: install the new version yourself.';
const FOLDER = 'This copy cannot update itself: the program folder holds ".directory", which is not the program\'s.';
const REFUSED =
  'The update to version 0.4.0 cannot be installed: it was not made for this computer. The airline must publish one that can.';

describe('settings', () => {
  it('a changed simulator choice is saved at once and becomes the page’s settings', async () => {
    const { page } = await open();
    const list = screen.getByLabelText('Connect to') as HTMLSelectElement;
    list.value = 'xplane';
    await fireEvent.change(list);
    expect(core.pending('save_settings').args).toEqual({ settings: { ...SETTINGS, sim: 'xplane' } });
    core.pending('save_settings').answer({ ...SETTINGS, sim: 'xplane' });
    await settle();
    expect(page.settings?.sim).toBe('xplane');
    screen.getByText('Settings saved');
  });

  it('a refused save shows the error and the control goes back', async () => {
    await open();
    const box = screen.getByLabelText('Open Trelon ACARS when you log in') as HTMLInputElement;
    await fireEvent.click(box);
    expect(core.pending('save_settings').args).toEqual({ settings: { ...SETTINGS, launchAtLogin: true } });
    core.pending('save_settings').fail('Could not change the launch at login setting.');
    await settle();
    screen.getByText('Could not change the launch at login setting.');
    expect(box.checked).toBe(false);
  });

  it('two quick changes both reach the core, in order', async () => {
    const { page } = await open();
    const units = screen.getByLabelText('Weight units') as HTMLSelectElement;
    units.value = 'lb';
    await fireEvent.change(units);
    await fireEvent.click(screen.getByLabelText('Show Virerero Duriv in the top bar'));
    core.pending('save_settings').answer({ ...SETTINGS, units: 'lb' });
    await settle();
    expect(core.pending('save_settings').args).toEqual({ settings: { ...SETTINGS, units: 'lb', radio: true } });
    core.pending('save_settings').answer({ ...SETTINGS, units: 'lb', radio: true });
    await settle();
    expect(page.settings).toEqual({ ...SETTINGS, units: 'lb', radio: true });
    const slider = screen.getByLabelText('Volume') as HTMLInputElement;
    await fireEvent.input(slider, { target: { value: '0.35' } });
    expect(localStorage.getItem(VOLUME_KEY)).toBe('0.35');
    expect(core.callsOf('save_settings')).toHaveLength(2);
  });

  it.each([
    [{ state: 'idle' }, 'Updates are checked at launch and every 6 hours.', false, false],
    [{ state: 'checking' }, 'Checking for updates', true, false],
    [{ state: 'upToDate' }, 'You have the latest version.', false, false],
    [{ state: 'downloading', version: '0.4.0' }, 'Downloading version 0.4.0', true, false],
    [{ state: 'ready', version: '0.4.0' }, 'Version 0.4.0 is ready to install.', false, true],
    [{ state: 'failed', message: 'Could not download the update.' }, 'Could not download the update.', false, false],
    // How a copy that does not update itself is updated; only a folder the pilot can mend is worth a check.
    [{ state: 'unavailable', reason: 'packageManager', message: PACKAGE_MANAGER }, PACKAGE_MANAGER, true, false],
    [{ state: 'unavailable', reason: 'noKey', message: NO_KEY }, NO_KEY, true, false],
    [{ state: 'unavailable', reason: 'folder', message: FOLDER }, FOLDER, false, false],
    // A release this computer refused: checking again asks whether the airline has published another.
    [{ state: 'unavailable', reason: 'refused', message: REFUSED }, REFUSED, false, false],
  ] as const)('update state %j', async (update, line, checkDisabled, restart) => {
    await open({ update });
    screen.getByText(line);
    expect(screen.getByRole('button', { name: 'Check for updates' })).toHaveProperty('disabled', checkDisabled);
    expect(screen.queryByRole('button', { name: 'Restart and update' }) !== null).toBe(restart);
  });

  it('check takes its answer, and a failure shows its text', async () => {
    await open();
    await fireEvent.click(screen.getByRole('button', { name: 'Check for updates' }));
    core.pending('check_updates').answer({ state: 'upToDate' });
    await settle();
    screen.getByText('You have the latest version.');
    await fireEvent.click(screen.getByRole('button', { name: 'Check for updates' }));
    core.pending('check_updates').fail('Could not check for updates.');
    await settle();
    screen.getByText('Could not check for updates.');
  });

  it('during a flight sign-out and the update are disabled, each with its hint', async () => {
    await open({ flight: flight(), update: { state: 'ready', version: '0.4.0' } });
    expect(screen.getByRole('button', { name: 'Sign out' })).toHaveProperty('disabled', true);
    expect(screen.getByRole('button', { name: 'Restart and update' })).toHaveProperty('disabled', true);
    screen.getByText('Finish or cancel your flight before signing out.');
    screen.getByText('The update installs after your flight is filed.');
  });

  it('signs out and tells the frame; a failure shows its text', async () => {
    const { page } = await open();
    screen.getByText('Signed in to crew.example.test.');
    await fireEvent.click(screen.getByRole('button', { name: 'Sign out' }));
    core.pending('sign_out').fail('Could not sign out.');
    await settle();
    screen.getByText('Could not sign out.');
    expect(page.signedIn).toBe(true);
    await fireEvent.click(screen.getByRole('button', { name: 'Sign out' }));
    core.pending('sign_out').answer(null);
    await settle();
    expect(page.signedIn).toBe(false);
  });

  it('the developer section opens after five clicks on the version line and saves the address', async () => {
    const { onfinder } = await open({ settings: { ...SETTINGS, baseUrlOverride: 'http://localhost:8080' } });
    const version = screen.getByRole('button', { name: 'Version 0.3.13' });
    for (let i = 0; i < 4; i++) await fireEvent.click(version);
    expect(screen.queryByLabelText('Server address')).toBeNull();
    await fireEvent.click(version);
    const field = screen.getByLabelText('Server address') as HTMLInputElement;
    expect([field.value, field.placeholder]).toEqual(['http://localhost:8080', 'https://crew.example.test']);
    await fireEvent.input(field, { target: { value: '   ' } });
    await fireEvent.click(screen.getByRole('button', { name: 'Save server address' }));
    expect(core.pending('save_settings').args).toEqual({ settings: { ...SETTINGS, baseUrlOverride: null } });
    await fireEvent.click(screen.getByRole('button', { name: 'Variable finder' }));
    expect(onfinder).toHaveBeenCalled();
  });

  it('on a platform with only X-Plane there is no simulator list', async () => {
    await open({ platform: 'macos' });
    expect(screen.queryByLabelText('Connect to')).toBeNull();
    screen.getByText('On macOS, Trelon ACARS connects to X-Plane 12 through its built-in Web API.');
  });
});
