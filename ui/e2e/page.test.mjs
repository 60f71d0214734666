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
import { lowContrastTexts } from './contrast.mjs';
import { activeFlight, required, signedIn, signedOut, simConnected, withBoot } from './scenarios.mjs';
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
