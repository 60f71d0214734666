// The built page in headless Chromium: served under the shipped policy with Object.prototype
// frozen before its scripts, a scripted core behind the bridge. Screenshots land in
// test-results/ as artefacts to look at.
import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';
import { createHash } from 'node:crypto';
import { mkdir, mkdtemp, readFile, readdir, rm } from 'node:fs/promises';
import { tmpdir } from 'node:os';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';
import { chromium } from 'playwright-core';
import { installFakeCore } from './fakeCore.js';
import { EXAMPLE_HOSTS, shippedPolicy } from './policy.mjs';

const STREAM_URL = EXAMPLE_HOSTS.radioStream;
import { lowContrastTexts } from './contrast.mjs';
import { activeFlight, flightSteps, flying, required, signedIn, signedOut, simConnected, withBoot } from './scenarios.mjs';
import { serve } from './server.mjs';

const here = dirname(fileURLToPath(import.meta.url));
const dist = join(here, '..', 'dist');
const results = join(here, '..', 'test-results');
const CHROMIUM = process.env.CHROMIUM_PATH || '/usr/bin/chromium';

let server;
let context;
let profile;

before(async () => {
  const html = await readFile(join(dist, 'index.html'), 'utf8');
  const script = /<script type="module"[^>]*src="([^"]+)"/.exec(html)[1];
  const digest = createHash('sha256').update(await readFile(join(dist, script))).digest('base64');
  server = await serve(dist, shippedPolicy(EXAMPLE_HOSTS, `sha256-${digest}`));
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
