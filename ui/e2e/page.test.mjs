// The built page in headless Chromium: served under the shipped policy with Object.prototype
// frozen before its scripts, a scripted core behind the bridge. Screenshots land in
// test-results/ as artefacts to look at.
import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';
import { mkdir, mkdtemp, readFile, readdir, rm } from 'node:fs/promises';
import { tmpdir } from 'node:os';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';
import { chromium } from 'playwright-core';
import { installFakeCore } from './fakeCore.js';
import { EXAMPLE_HOSTS } from './policy.mjs';

const STREAM_URL = EXAMPLE_HOSTS.radioStream;
import { lowContrastTexts } from './contrast.mjs';
import {
  activeFlight,
  crewSession,
  crewing,
  finderRunning,
  flightSteps,
  flying,
  mapping,
  required,
  signedIn,
  signedOut,
  sim777,
  simConnected,
  withBoot,
} from './scenarios.mjs';
import { serveShipped } from './server.mjs';

const here = dirname(fileURLToPath(import.meta.url));
const dist = join(here, '..', 'dist');
const results = join(here, '..', 'test-results');
const CHROMIUM = process.env.CHROMIUM_PATH || '/usr/bin/chromium';

let server;
let context;
let profile;

before(async () => {
  server = await serveShipped(dist);
  await mkdir(results, { recursive: true });
  profile = await mkdtemp(join(tmpdir(), 'trelon-ui-e2e-'));
  context = await chromium.launchPersistentContext(profile, {
    executablePath: CHROMIUM,
    headless: true,
    viewport: { width: 1100, height: 720 },
    colorScheme: 'light',
    args: [
      '--no-sandbox',
      '--disable-gpu',
      '--disable-background-networking',
      '--disable-component-update',
      '--disable-sync',
      '--no-first-run',
    ],
  });
});

after(async () => {
  await context?.close();
  await server?.close();
  if (profile) await rm(profile, { recursive: true, force: true });
});

async function openPage(scenario, colorScheme = 'light') {
  const page = await context.newPage();
  await page.emulateMedia({ colorScheme });
  const errors = [];
  page.on('pageerror', (e) => errors.push(`pageerror: ${e.message}`));
  page.on('console', (m) => {
    const text = m.text();
    if (/Content[- ]Security[- ]Policy|Refused to/i.test(text)) errors.push(`policy: ${text}`);
  });
  await page.addInitScript(() => Object.freeze(Object.prototype));
  await page.addInitScript(installFakeCore, scenario);
  await page.goto(server.url);
  return { page, errors };
}

async function settle(page) {
  await page.evaluate(() => document.fonts.ready);
  return page.evaluate(() => ({
    violations: window.__fakeCore.violations,
    frozen: Object.isFrozen(Object.prototype),
    fonts: [...document.fonts].filter((f) => f.status === 'loaded').map((f) => `${f.family.replace(/"/g, '')} ${f.weight}`),
  }));
}

test('the sign-in screen renders under the policy', async () => {
  const { page, errors } = await openPage(signedOut);
  await page.getByRole('heading', { name: 'Sign in' }).waitFor();
  await page.getByText('Signing in to crew.trelon.example.').waitFor();
  const state = await settle(page);
  await page.screenshot({ path: join(results, 'sign-in.png') });

  assert.deepEqual(errors, []);
  assert.deepEqual(state.violations, []);
  assert.equal(state.frozen, true);
  assert.ok(state.fonts.includes('Bricolage Grotesque 800'), state.fonts.join(', '));
  assert.ok(state.fonts.includes('Figtree 400'), state.fonts.join(', '));

  await page.getByRole('button', { name: 'Sign in with Trelon Vorurura' }).click();
  await page.getByText('Finish signing in in your browser.', { exact: false }).waitFor();
  const calls = await page.evaluate(() => window.__fakeCore.calls.map(([name]) => name));
  assert.deepEqual(calls, ['bootstrap', 'sign_in']);
  await page.close();
});

test('a signed-in Home renders with the core’s data as text', async () => {
  for (const scheme of ['light', 'dark']) {
    const { page, errors } = await openPage(signedIn, scheme);
    await page.getByRole('heading', { name: 'Your bids' }).waitFor();
    await page.getByRole('button', { name: 'Fly TVR214 from KSEA to KSFO' }).waitFor();
    await page.evaluate((sim) => window.__fakeCore.emit('sim', sim), simConnected);
    await page.getByText('MSFS connected, A320').waitFor();
    await page.getByText('Tomas Reyes').waitFor();
    const state = await settle(page);
    await page.screenshot({ path: join(results, `home-${scheme}.png`), fullPage: true });

    assert.deepEqual(errors, []);
    assert.deepEqual(state.violations, []);
    assert.ok(state.fonts.includes('JetBrains Mono 500'), state.fonts.join(', '));
    // Names and banners from outside stay text.
    assert.equal(await page.getByRole('heading', { level: 1 }).textContent(), 'Mara <b>Oyelaran</b>');
    assert.equal(await page.locator('main script, main b:text("Oyelaran")').count(), 0);
    await page.getByText('Winter ops: <script>check</script> de-icing rules apply from Monday.').waitFor();
    assert.equal(await page.locator('.home').getByText('5:40', { exact: true }).count(), 1);

    // A dialog, typed into, under the same policy and frozen prototype.
    await page.getByRole('button', { name: 'Deadhead' }).click();
    const dialog = page.getByRole('dialog', { name: 'Deadhead' });
    await dialog.getByLabel('To', { exact: true }).pressSequentially('egl');
    assert.equal(await dialog.getByLabel('To', { exact: true }).inputValue(), 'EGL');
    await dialog.getByRole('button', { name: 'Deadhead' }).click();
    await dialog.getByText('Enter a four-letter ICAO code.').waitFor();
    await page.keyboard.press('Escape');
    await dialog.waitFor({ state: 'detached' });
    assert.deepEqual(errors, []);
    assert.deepEqual(await page.evaluate(() => window.__fakeCore.violations), []);
    await page.close();
  }
});

test('at the smallest window a long aircraft title is cut with an ellipsis, inside the bar', async () => {
  const { page, errors } = await openPage(withBoot(signedIn, { flight: activeFlight }));
  await page.setViewportSize({ width: 900, height: 600 });
  const title = 'Laminar Research Boeing 737-800 Ultimate Edition with Split Scimitar Winglets';
  await page.evaluate((sim) => window.__fakeCore.emit('sim', sim), {
    ...simConnected,
    active: 'XPLANE',
    info: { aircraftIcao: '', tail: '', title },
  });
  const badge = page.getByTestId('sim-badge');
  await badge.getByText(`X-Plane connected, ${title}`).waitFor();
  assert.equal(await badge.getAttribute('title'), `X-Plane connected, ${title}`);
  const shown = await badge.evaluate((b) => {
    const text = [...b.querySelectorAll('*')].find((e) => e.textContent.startsWith('X-Plane'));
    const style = getComputedStyle(text);
    return {
      cut: text.scrollWidth > text.clientWidth,
      ellipsis: style.textOverflow === 'ellipsis' && style.overflow === 'hidden' && style.display !== 'inline',
      textRight: text.getBoundingClientRect().right,
      badgeRight: b.getBoundingClientRect().right,
    };
  });
  assert.equal(shown.cut, true);
  assert.equal(shown.ellipsis, true);
  assert.ok(shown.textRight <= shown.badgeRight && shown.badgeRight <= 900, JSON.stringify(shown));
  await page.screenshot({ path: join(results, 'smallest-window.png') });
  assert.deepEqual(errors, []);
  await page.close();
});

test('long texts from the airline wrap inside the window on Home', async () => {
  const long = (what) => `${what}-${'X'.repeat(400)}`;
  const scenario = structuredClone(signedIn);
  const a = scenario.answers;
  Object.assign(a.get_pilot, { name: long('NAME'), rank: long('RANK'), pilotId: long('ID'), locationIcao: long('LOC') });
  Object.assign(a.get_bids[0], { flightNumber: long('FLT'), callsign: long('CS'), depIcao: long('DEP'), arrIcao: long('ARR') });
  a.get_bids[0].aircraft = { ...a.get_bids[0].aircraft, registration: long('REG'), subfleet: long('SUB') };
  Object.assign(a.get_latest_ofp, { callsign: long('PLAN'), route: long('ROUTE'), aircraftIcao: long('TYPE'), registration: long('REG') });
  a.crew_invites.invites[0].hostName = long('HOST');
  const { page, errors } = await openPage(scenario);
  await page.setViewportSize({ width: 900, height: 600 });
  await page.getByRole('heading', { name: 'Your bids' }).waitFor();
  await page.getByText(long('ROUTE')).waitFor();
  await page.getByText(long('HOST'), { exact: false }).waitFor();
  await page.evaluate(() => document.fonts.ready);
  const width = await page.evaluate(() => ({
    page: document.documentElement.scrollWidth,
    home: document.querySelector('.home').scrollWidth,
    window: window.innerWidth,
  }));
  await page.screenshot({ path: join(results, 'home-long-texts.png'), fullPage: true });
  assert.ok(width.page <= width.window && width.home <= width.window, JSON.stringify(width));
  assert.deepEqual(errors, []);
  await page.close();
});

test('text stands out from its background in light and dark', async () => {
  const states = [
    ['the sign-in screen', signedOut, async (page) => page.getByRole('heading', { name: 'Sign in' }).waitFor()],
    [
      'Home during a flight, with the quit dialog',
      withBoot(signedIn, { flight: activeFlight, required }),
      async (page) => {
        await page.getByRole('button', { name: 'Home' }).click();
        await page.getByText('TVR214 is in progress. Cruise.').waitFor();
        await page.evaluate((sim) => window.__fakeCore.emit('sim', sim), simConnected);
        await page.getByText('MSFS connected, A320').waitFor();
        await page.evaluate(() => window.__fakeCore.emit('confirm-quit'));
        await page.getByRole('dialog', { name: 'Quit while a flight is active?' }).waitFor();
      },
    ],
    [
      'Home with an update ready, with the deadhead dialog refusing a code',
      withBoot(signedIn, { update: { state: 'ready', version: '0.4.0' } }),
      async (page) => {
        await page.getByText('Tomas Reyes').waitFor();
        await page.getByRole('button', { name: 'Deadhead' }).click();
        await page.getByRole('dialog').getByRole('button', { name: 'Deadhead' }).click();
        await page.getByText('Enter a four-letter ICAO code.').waitFor();
      },
    ],
    [
      'the required-update dialog after a failed download',
      withBoot(signedIn, { required, update: { state: 'failed', message: 'Could not download the update.' } }),
      async (page) => page.getByRole('button', { name: 'Try again' }).waitFor(),
    ],
  ];
  for (const scheme of ['light', 'dark']) {
    for (const [name, scenario, reach] of states) {
      const { page, errors } = await openPage(scenario, scheme);
      await reach(page);
      await page.evaluate(() => document.fonts.ready);
      assert.deepEqual(await page.evaluate(lowContrastTexts), [], `${name}, ${scheme}`);
      assert.deepEqual(errors, []);
      await page.close();
    }
  }
});

async function checkStep(page, errors, name) {
  await page.evaluate(() => document.fonts.ready);
  assert.deepEqual(await page.evaluate(lowContrastTexts), [], name);
  const wide = await page.evaluate(() => document.documentElement.scrollWidth);
  assert.ok(wide <= 900, `${name}: the page is ${wide} px wide`);
  assert.deepEqual(errors, [], name);
  assert.deepEqual(await page.evaluate(() => window.__fakeCore.violations), [], name);
}

test('a whole flight: setup, start, live, report and filed, in light and dark at the smallest window', async () => {
  const steps = flightSteps();
  for (const scheme of ['light', 'dark']) {
    const { page, errors } = await openPage(flying(), scheme);
    await page.setViewportSize({ width: 900, height: 600 });
    await page.evaluate((sim) => window.__fakeCore.emit('sim', sim), simConnected);
    await page.getByRole('button', { name: 'Fly TVR214 from KSEA to KSFO' }).click();
    await page.getByRole('heading', { name: 'Flight setup' }).waitFor();
    await page.getByText('At KSEA, ready to start.').waitFor();
    const start = page.getByRole('button', { name: 'Start flight' });
    await page.waitForFunction(() => !document.querySelector('button[type=submit]').disabled);
    assert.equal(await page.getByLabel('Aircraft', { exact: true }).inputValue(), '7');
    await page.screenshot({ path: join(results, `setup-${scheme}.png`), fullPage: true });
    await checkStep(page, errors, `setup, ${scheme}`);
    await start.click();
    await page.getByText('Events appear here as the flight progresses.').waitFor();
    const req = await page.evaluate(() => window.__fakeCore.calls.find(([n]) => n === 'start_flight')[1].req);
    assert.deepEqual([req.bidId, req.aircraft.registration, req.network, req.depIcao], [11, 'N320TV', 'OFFLINE', 'KSEA']);

    const emit = (f) => page.evaluate((v) => window.__fakeCore.emit('flight', v), f);
    await emit(steps[1]);
    await page.getByText('3 updates waiting to send').waitFor();
    await page.getByText('Loadsheet', { exact: true }).waitFor();
    await emit(steps[2]);
    await page.getByText('17,999 ft').waitFor();
    await page.getByText('+2,400 fpm').waitFor();
    await page.getByText('Last report sent 14:45Z').waitFor();
    await emit(steps[3]);
    await page.getByText('Simulator paused. Tracking resumes when you unpause.').waitFor();
    await page.getByText('Reporting paused: The crew site is not answering.').waitFor();
    await page.getByText('FL350', { exact: true }).first().waitFor();
    assert.equal(await page.locator('pre').first().textContent(), 'KSFO 051556Z 28012KT 10SM FEW015');
    await page.screenshot({ path: join(results, `live-${scheme}.png`), fullPage: true });
    await checkStep(page, errors, `live, ${scheme}`);

    // Cancel asks first; keep flying.
    await page.getByRole('button', { name: 'Cancel flight' }).click();
    await page.getByRole('dialog', { name: 'Cancel TVR214?' }).waitFor();
    await checkStep(page, errors, `cancel dialog, ${scheme}`);
    await page.getByRole('button', { name: 'Keep flying' }).click();

    await emit(steps[4]);
    await page.getByText('On block at KSFO. Review your report and file it.').waitFor();
    await page.getByRole('button', { name: 'Review and file' }).click();
    await page.getByRole('heading', { name: 'Flight report' }).waitFor();
    await page.getByText('5,800 kg vs 0 kg trip', { exact: true }).waitFor();
    await page.getByText('14:27Z (22 min late)').waitFor();
    await page.getByText('Fair', { exact: true }).waitFor();
    await page.getByLabel('Delay code').selectOption('93');
    await page.getByLabel('Notes').fill('Late inbound aircraft.');
    await page.screenshot({ path: join(results, `report-${scheme}.png`), fullPage: true });
    await checkStep(page, errors, `report, ${scheme}`);
    await page.getByRole('button', { name: 'File report' }).click();
    await page.getByRole('heading', { name: 'TVR214 is filed' }).waitFor();
    await page.getByText('Your report was accepted. Score 81.').waitFor();
    // the finance record holds nothing for this flight yet: no word of waiting for an acceptance
    await page.getByText('Your pay for this flight is not shown yet.').waitFor();
    assert.equal(await page.getByText(/once the report is accepted/).count(), 0);
    const filed = await page.evaluate(() => window.__fakeCore.calls.find(([n]) => n === 'file_flight')[1]);
    assert.deepEqual(filed, { notes: 'Late inbound aircraft.', delayCode: '93' });
    await emit(null);
    await page.getByRole('heading', { name: 'TVR214 is filed' }).waitFor();
    await checkStep(page, errors, `filed, ${scheme}`);
    await page.getByRole('button', { name: 'Done' }).click();
    await page.getByRole('heading', { name: 'Your bids' }).waitFor();
    await page.close();
  }
});

test('Settings and the radio player, in light and dark', async () => {
  for (const scheme of ['light', 'dark']) {
    const { page, errors } = await openPage(flying(), scheme);
    await page.setViewportSize({ width: 900, height: 600 });
    await page.getByRole('heading', { name: 'Your bids' }).waitFor();
    await page.getByRole('button', { name: 'Turn on' }).click();
    await page.getByRole('button', { name: 'Play Virerero Duriv' }).waitFor();
    await checkStep(page, errors, `radio in the top bar, ${scheme}`);
    // The stream is refused here (no network in tests): the player asks for it under the policy
    // and starts reconnecting.
    const asked = [];
    await page.route('https://radio.trelonvorurura.com/**', (route) => {
      asked.push(route.request().url());
      return route.abort('connectionrefused');
    });
    await page.getByRole('button', { name: 'Play Virerero Duriv' }).click();
    await page.getByRole('button', { name: 'Stop Virerero Duriv' }).waitFor();
    await page.getByText('Reconnecting').waitFor();
    await page.getByLabel('Radio volume').waitFor();
    assert.ok(asked.includes(STREAM_URL), asked.join(', '));
    assert.deepEqual(await page.evaluate(() => window.__fakeCore.violations), []);
    await page.getByRole('button', { name: 'Stop Virerero Duriv' }).click();
    await page.getByRole('button', { name: 'Play Virerero Duriv' }).waitFor();
    await page.evaluate(() => window.__fakeCore.emit('update-status', { state: 'ready', version: '0.4.0' }));
    await page.getByRole('button', { name: 'Settings' }).click();
    await page.getByRole('heading', { name: 'Settings', level: 1 }).waitFor();
    await page.getByText('Version 0.4.0 is ready to install.').waitFor();
    for (let i = 0; i < 5; i++) await page.getByRole('button', { name: 'Version 0.3.13' }).click();
    await page.getByLabel('Server address').waitFor();
    await page.getByLabel('Volume', { exact: true }).fill('0.3');
    assert.equal(await page.evaluate(() => localStorage.getItem('radio.volume')), '0.3');
    await page.screenshot({ path: join(results, `settings-${scheme}.png`), fullPage: true });
    await checkStep(page, errors, `settings, ${scheme}`);
    await page.getByRole('button', { name: 'Sign out' }).click();
    await page.getByRole('heading', { name: 'Sign in' }).waitFor();
    // the profile is shared by every page of the run: the next one sees the tip again
    await page.evaluate(() => localStorage.clear());
    await page.close();
  }
});

test('the build holds one script, one style sheet and the fonts, nothing else', async () => {
  const files = (await readdir(join(dist, 'assets'))).sort();
  const scripts = files.filter((f) => f.endsWith('.js'));
  const sheets = files.filter((f) => f.endsWith('.css'));
  const fonts = files.filter((f) => /\.woff2?$/.test(f)).map((f) => f.replace(/-[A-Za-z0-9_-]{8}\./, '.'));
  assert.equal(scripts.length, 1);
  assert.equal(sheets.length, 1);
  assert.equal(files.length, 16);
  const faces = [
    'figtree-latin-400-normal',
    'figtree-latin-500-normal',
    'figtree-latin-600-normal',
    'figtree-latin-700-normal',
    'bricolage-grotesque-latin-700-normal',
    'bricolage-grotesque-latin-800-normal',
    'jetbrains-mono-latin-500-normal',
  ];
  assert.deepEqual(fonts.sort(), faces.flatMap((f) => [`${f}.woff`, `${f}.woff2`]).sort());
  const html = await readFile(join(dist, 'index.html'), 'utf8');
  assert.doesNotMatch(html, /<style|style=|<script(?![^>]*\bsrc=)/);
  const css = await readFile(join(dist, 'assets', sheets[0]), 'utf8');
  assert.doesNotMatch(css, /url\(data:/);
});

test('the Crew area: the data link, a session, a handover and leaving, in light and dark at the smallest window', async () => {
  for (const scheme of ['light', 'dark']) {
    const { page, errors } = await openPage(withBoot(crewing(), { flight: activeFlight }), scheme);
    await page.setViewportSize({ width: 900, height: 600 });
    await page.evaluate((sim) => window.__fakeCore.emit('sim', sim), sim777);
    await page.getByRole('button', { name: 'Crew' }).click();
    await page.getByRole('heading', { name: 'Crew', level: 1 }).waitFor();
    await page.getByText('PMDG 777 profile, 1,830 variables').waitFor();
    await page.getByText('Crew credit goes on TVR214, your active flight.').waitFor();
    await page.getByRole('button', { name: 'Turn on the data link' }).click();
    const pmdgDialog = page.getByRole('dialog', { name: 'Turn on the 777 data link?' });
    await pmdgDialog.waitFor();
    // the long options path wraps inside the dialog
    assert.ok(await pmdgDialog.evaluate((d) => [...d.querySelectorAll('p')].every((p) => p.scrollWidth <= p.clientWidth)));
    await page.screenshot({ path: join(results, `crew-start-${scheme}.png`), fullPage: true });
    await checkStep(page, errors, `crew start with the data-link dialog, ${scheme}`);
    await page.getByRole('button', { name: 'Turn it on' }).click();
    await page.getByText('PMDG 777 data link').waitFor({ state: 'detached' });

    await page.getByLabel('Invite code').pressSequentially('k7-q2p');
    assert.equal(await page.getByLabel('Invite code').inputValue(), 'K7Q2P');
    assert.equal(await page.getByRole('button', { name: 'Join' }).isDisabled(), true);
    await page.getByLabel('Invite pilot numbers').fill('1002, 1003;1002 abc');
    await page.getByRole('button', { name: 'Start session' }).click();
    await page.getByRole('heading', { name: 'PMDG 777-300ER Trelon Vorurura', level: 1 }).waitFor();
    const create = await page.evaluate(() => window.__fakeCore.calls.find(([n]) => n === 'crew_create')[1]);
    assert.deepEqual(create, { pirepId: 'P-214', invitePilotNumbers: [1002, 1003] });
    await page.getByText('Crew credit on TVR214').waitFor();
    await page.getByText('Mara <img src=x> Oyelaran (you)').waitFor();
    await page.getByText('Relayed').waitFor();
    await page.getByText('142 ms').waitFor();
    await page.getByText('123,456 in, 98,765 out').waitFor();
    await page.getByText('L:777_CABIN_<b>LIGHTS</b>').waitFor();
    await page.getByText('Weather differs: wind, precipitation').waitFor();
    await page.getByText('Sim clock is 30 s ahead of the host.').waitFor();
    assert.equal(await page.locator('main img, main b').count(), 0);
    await page.screenshot({ path: join(results, `crew-session-${scheme}.png`), fullPage: true });
    await checkStep(page, errors, `crew session, ${scheme}`);

    // The copilot asks for the controls; the host hands them over.
    await page.evaluate((s) => window.__fakeCore.emit('crew-session', s), crewSession({ session: { me: 0, authority: 0, seats: [], pending_offer: null, pending_request: 1 } }));
    const dialog = page.getByRole('dialog', { name: 'Tomas Reyes asks for the controls' });
    await dialog.waitFor();
    await checkStep(page, errors, `crew handover dialog, ${scheme}`);
    await dialog.getByRole('button', { name: 'Hand over' }).click();
    await dialog.waitFor({ state: 'detached' });
    const acts = await page.evaluate(() => window.__fakeCore.calls.filter(([n]) => n === 'crew_action').map(([, a]) => a.action));
    assert.deepEqual(acts, [{ kind: 'offerControl', to: 1 }]);

    // The session ends: only Close is left, and it leaves.
    await page.evaluate((s) => window.__fakeCore.emit('crew-session', s), crewSession({ i_am_authority: false }, { runtime: { ...crewSession().runtime, ended: true, error: 'The host ended the session.' } }));
    await page.getByText('The host ended the session.').waitFor();
    await checkStep(page, errors, `crew session ended, ${scheme}`);
    await page.getByRole('button', { name: 'Close' }).click();
    await page.getByRole('heading', { name: 'Crew', level: 1 }).waitFor();
    await page.close();
  }
});

test('a store that cannot be written is named in the live view at once, and the notice goes when it writes again', async () => {
  const storeError =
    'The disk that holds the flight store (/home/pilot/.local/share/org.trelonvorurura.acars/acars.db) is full: ' +
    "this flight's positions and events are kept in memory and sent once they can be stored. " +
    'Free some space on that disk and keep Trelon ACARS running until this message goes away.';
  const events = Array.from({ length: 40 }, (_, i) => ({
    at: `2025-03-05T14:${String(10 + i).padStart(2, '0')}:00Z`,
    code: 'FLAPS',
    phase: 'CLIMB',
    message: `Flap handle ${i}%`,
  }));
  for (const scheme of ['light', 'dark']) {
    const { page, errors } = await openPage(withBoot(signedIn, { flight: { ...activeFlight, events } }), scheme);
    await page.setViewportSize({ width: 900, height: 600 });
    await page.getByRole('heading', { name: 'Flight log' }).waitFor();
    assert.equal(await page.getByRole('alert').count(), 0);
    const emit = (f) => page.evaluate((v) => window.__fakeCore.emit('flight', v), f);
    await emit({ ...activeFlight, events, storeError, queued: 8 });
    const notice = page.getByRole('alert').filter({ hasText: 'is full' });
    await notice.waitFor();
    assert.equal(await notice.textContent(), storeError);
    // Above the fold at the smallest window, where the pilot looks.
    const box = await notice.boundingBox();
    assert.ok(box && box.y >= 0 && box.y + box.height <= 600, JSON.stringify(box));
    await page.screenshot({ path: join(results, `live-store-full-${scheme}.png`) });
    await checkStep(page, errors, `store full, ${scheme}`);
    await emit({ ...activeFlight, events, storeError: null, queued: 0 });
    await notice.waitFor({ state: 'detached' });
    await page.close();
  }
});

test('the Map area draws the flights and their details, in light and dark at the smallest window', async () => {
  for (const scheme of ['light', 'dark']) {
    const { page, errors } = await openPage(withBoot(mapping(), { flight: activeFlight }), scheme);
    await page.setViewportSize({ width: 900, height: 600 });
    await page.getByRole('button', { name: 'Map' }).click();
    await page.getByText('5 flights in progress.').waitFor();
    const canvas = page.locator('canvas');
    await canvas.waitFor();
    // Drawn by the page: water, land, graticule and symbols give many colours.
    await page.waitForFunction(() => {
      const c = document.querySelector('canvas');
      const data = c.getContext('2d').getImageData(0, 0, c.width, c.height).data;
      const seen = new Set();
      for (let i = 0; i < data.length; i += 4 * 97) seen.add(`${data[i]},${data[i + 1]},${data[i + 2]}`);
      return seen.size > 8;
    });
    const order = await page.locator('aside li .callsign').allTextContents();
    assert.deepEqual(order, ['TVR214', 'TVR404', 'TVR5', 'TVR88K', 'TVR999']);
    await page.getByRole('button', { name: 'Fit all' }).click();
    await page.screenshot({ path: join(results, `map-${scheme}.png`), fullPage: true });
    await checkStep(page, errors, `map, ${scheme}`);

    await page.getByRole('button', { name: /TVR88K/ }).click();
    await page.getByRole('heading', { name: 'TVR88K' }).waitFor();
    await page.getByText('KSFO to RJAA').waitFor();
    await page.getByText('Tomas <b>Reyes</b>').waitFor();
    await page.getByText('36,000 ft').waitFor();
    await page.screenshot({ path: join(results, `map-chosen-${scheme}.png`), fullPage: true });
    await checkStep(page, errors, `map with a chosen flight, ${scheme}`);
    // Dragging and the wheel move the map without errors; a broken position never draws.
    const box = await canvas.boundingBox();
    await page.mouse.move(box.x + box.width / 2, box.y + box.height / 2);
    await page.mouse.down();
    await page.mouse.move(box.x + box.width / 2 + 80, box.y + box.height / 2 + 30, { steps: 4 });
    await page.mouse.up();
    await page.mouse.wheel(0, -400);
    // a drag keeps the choice; a click on open water clears it
    await page.getByRole('heading', { name: 'TVR88K' }).waitFor();
    await page.mouse.click(box.x + 6, box.y + box.height - 6);
    await page.getByRole('heading', { name: 'TVR88K' }).waitFor({ state: 'detached' });
    await page.getByRole('button', { name: /TVR88K/ }).click();
    await page.getByRole('button', { name: 'All flights' }).click();
    await page.getByRole('button', { name: /TVR404/ }).click();
    await page.getByText('Lost Signal').waitFor();
    assert.deepEqual(errors, []);
    const asked = await page.evaluate(() => window.__fakeCore.calls.filter(([n]) => n === 'get_live_map').map(([, a]) => a));
    assert.deepEqual(asked[0], { all: false });
    await page.close();
  }
});

test('the variable finder from Settings: rows as they change, pins copied as profile lines', async () => {
  await context.grantPermissions(['clipboard-read', 'clipboard-write'], { origin: server.url });
  for (const scheme of ['light', 'dark']) {
    const { page, errors } = await openPage(mapping(), scheme);
    await page.setViewportSize({ width: 900, height: 600 });
    await page.getByRole('button', { name: 'Settings' }).click();
    for (let i = 0; i < 5; i++) await page.getByRole('button', { name: 'Version 0.3.13' }).click();
    await page.getByRole('button', { name: 'Variable finder' }).click();
    await page.getByRole('heading', { name: 'Variable finder', level: 1 }).waitFor();
    await page.getByText('Press Start, then move a switch in the cockpit.').waitFor();
    await page.evaluate((v) => window.__fakeCore.answer('finder_poll', v), finderRunning);
    await page.getByRole('button', { name: 'Start' }).click();
    await page.getByText('5,123 variables in this aircraft').waitFor();
    await page.getByText('Too many variables changed at once and some changes were dropped. Move one switch at a time.').waitFor();
    const names = await page.locator('tbody tr td:first-child').allTextContents();
    assert.deepEqual(names, ['L:777_GEAR_LEVER', 'L:777_LIGHT "TAXI"', 'A:LIGHT LANDING']);
    for (const name of ['L:777_LIGHT "TAXI"', 'L:777_GEAR_LEVER']) {
      await page.locator('tbody tr', { hasText: name }).getByRole('button', { name: 'Pin' }).click();
    }
    await page.getByRole('button', { name: 'Copy 2 pinned as TOML' }).click();
    await page.getByRole('button', { name: 'Copied' }).waitFor();
    const copied = await page.evaluate(() => navigator.clipboard.readText());
    assert.equal(copied, '[[var]]\nget = "L:777_LIGHT \\"TAXI\\""\nclass = "state"\n\n[[var]]\nget = "L:777_GEAR_LEVER"\nclass = "state"\n');
    await page.screenshot({ path: join(results, `finder-${scheme}.png`), fullPage: true });
    await checkStep(page, errors, `finder, ${scheme}`);
    await page.getByRole('button', { name: 'Back to settings' }).click();
    await page.getByRole('heading', { name: 'Settings', level: 1 }).waitFor();
    const calls = await page.evaluate(() => window.__fakeCore.calls.map(([n]) => n));
    assert.ok(calls.includes('finder_start') && calls.lastIndexOf('finder_stop') > calls.indexOf('finder_start'), calls.join(', '));
    await page.close();
  }
});

test('a 300-character server address wraps and keeps Sign in on screen', async () => {
  const long = `https://${'a'.repeat(280)}.example`;
  const { page, errors } = await openPage(withBoot(signedOut, { baseUrl: long }));
  await page.getByRole('heading', { name: 'Sign in' }).waitFor();
  await page.getByRole('button', { name: 'Change server address' }).click();
  await page.getByLabel('Server address').fill(long);
  await page.screenshot({ path: join(results, 'sign-in-long-address.png') });
  const box = await page.getByRole('button', { name: 'Sign in with Trelon Vorurura' }).boundingBox();
  assert.ok(box && box.x >= 0 && box.x + box.width <= 1100, JSON.stringify(box));
  const wide = await page.evaluate(() => document.documentElement.scrollWidth);
  assert.ok(wide <= 1100, `the page is ${wide} px wide`);
  assert.deepEqual(errors, []);
  await page.close();
});

test('"Reporting paused" shows without scrolling at 1100 by 720 during an outage', async () => {
  const events = Array.from({ length: 40 }, (_, i) => ({
    at: `2025-03-05T14:${String(10 + i).padStart(2, '0')}:00Z`,
    code: 'FLAPS',
    phase: 'CLIMB',
    message: `Flap handle ${i}%`,
  }));
  const flight = { ...activeFlight, events, lastError: 'Could not reach Trelon Vorurura. Check your connection and try again.' };
  const { page, errors } = await openPage(withBoot(signedIn, { flight }));
  const line = page.getByText('Reporting paused: Could not reach Trelon Vorurura.', { exact: false });
  await line.waitFor();
  await page.screenshot({ path: join(results, 'live-reporting-paused.png') });
  const box = await line.boundingBox();
  assert.ok(box && box.y >= 0 && box.y + box.height <= 720, JSON.stringify(box));
  assert.deepEqual(errors, []);
  await page.close();
});

test('a sign-in refused mid-flight brings the sign-in screen over the live view and Settings, and back after signing in', async () => {
  const ended = { signedIn: false, error: 'Your session has ended. Sign in again.' };
  const { page, errors } = await openPage(withBoot(flying(), { flight: activeFlight }));
  await page.setViewportSize({ width: 900, height: 600 });
  const emit = (name, payload) => page.evaluate(([n, p]) => window.__fakeCore.emit(n, p), [name, payload]);
  await page.getByRole('heading', { name: 'Flight log' }).waitFor();
  await emit('auth-changed', ended);
  await page.getByRole('heading', { name: 'Sign in' }).waitFor();
  await page.getByText('Your session has ended. Sign in again.').waitFor();
  await page.screenshot({ path: join(results, 'sign-in-mid-flight.png') });
  await checkStep(page, errors, 'sign-in over the live view');
  await page.getByRole('button', { name: 'Sign in with Trelon Vorurura' }).click();
  await emit('auth-changed', { signedIn: true, error: null });
  await page.getByRole('heading', { name: 'Flight log' }).waitFor();

  await page.getByRole('button', { name: 'Settings' }).click();
  await page.getByText('Signed in to crew.trelon.example.').waitFor();
  await emit('auth-changed', ended);
  await page.getByText('Your session has ended. Sign in again.').waitFor();
  assert.equal(await page.getByText('Signed in to crew.trelon.example.').count(), 0);
  await emit('auth-changed', { signedIn: true, error: null });
  await page.getByRole('heading', { name: 'Settings', level: 1 }).waitFor();
  assert.deepEqual(errors, []);
  await page.close();
});

test('a refused report is named as such in the live view, not as paused reporting', async () => {
  const steps = flightSteps();
  const refused = { ...steps[4], lastError: null, filingError: 'Fuel-figures-look-wrong.' };
  for (const scheme of ['light', 'dark']) {
    const { page, errors } = await openPage(withBoot(flying(), { flight: refused }), scheme);
    await page.setViewportSize({ width: 900, height: 600 });
    await page.getByRole('heading', { name: 'Flight report' }).waitFor();
    await page.getByText('Fuel-figures-look-wrong.', { exact: true }).waitFor();
    await page.getByRole('button', { name: 'Back to flight' }).click();
    await page.getByText('Trelon Vorurura did not accept your report: Fuel-figures-look-wrong.').waitFor();
    await page.getByText('Last report sent 16:40Z').waitFor();
    assert.equal(await page.getByText(/Reporting paused/).count(), 0);
    await page.screenshot({ path: join(results, `live-report-refused-${scheme}.png`), fullPage: true });
    await checkStep(page, errors, `live view after a refused report, ${scheme}`);
    await page.close();
  }
});
