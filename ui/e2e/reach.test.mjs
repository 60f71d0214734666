// Every control within reach in small windows and at large text: a desktop text scale of 200 %
// makes a 1280x800 window a 640x400 page and a 1024x600 one a 512x300 page. At each size the tour
// opens every area with the scripted core's data and, for every button, link and field, scrolls it
// into view and asks what stands at its centre: it must be the control itself (a click there is
// the pilot's click on it). Screenshots of each stop land in test-results/reach/.
import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';
import { mkdir, mkdtemp, rm } from 'node:fs/promises';
import { tmpdir } from 'node:os';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';
import { chromium } from 'playwright-core';
import { installFakeCore } from './fakeCore.js';
import {
  activeFlight,
  crewSession,
  crewing,
  finderRunning,
  flightSteps,
  flying,
  mapping,
  required,
  signedOut,
  simConnected,
  sim777,
  withBoot,
} from './scenarios.mjs';
import { serveShipped } from './server.mjs';

const here = dirname(fileURLToPath(import.meta.url));
const dist = join(here, '..', 'dist');
const results = join(here, '..', 'test-results', 'reach');
const CHROMIUM = process.env.CHROMIUM_PATH || '/usr/bin/chromium';

const SIZES = [
  [900, 600],
  [640, 400],
  [512, 300],
];

let server;
let browser;

before(async () => {
  server = await serveShipped(dist);
  await mkdir(results, { recursive: true });
  browser = await chromium.launch({
    executablePath: CHROMIUM,
    headless: true,
    args: ['--no-sandbox', '--disable-gpu', '--disable-background-networking', '--disable-component-update', '--no-first-run'],
  });
});

after(async () => {
  await browser?.close();
  await server?.close();
});

/** Everything the tour asks the core for, answered. */
function everything() {
  const all = flying();
  Object.assign(all.answers, crewing().answers, mapping().answers, {
    get_finance: {
      last: { pirepId: 'P-214', money: { payCents: 123456, revenueCents: 2500000, fuelCents: 900000, landingFeeCents: 45000, netCents: -12050 } },
      days30: { flights: 3, payCents: 400000 },
    },
  });
  return all;
}

async function openPage(scenario, [width, height]) {
  const context = await browser.newContext({ viewport: { width, height }, colorScheme: 'light' });
  const page = await context.newPage();
  const errors = [];
  page.on('pageerror', (e) => errors.push(`pageerror: ${e.message}`));
  await page.addInitScript(() => Object.freeze(Object.prototype));
  await page.addInitScript(installFakeCore, scenario);
  await page.goto(server.url);
  return { page, errors, close: () => context.close() };
}

// Runs in the page: the controls of the top dialog (or of the whole page without one) whose centre,
// once scrolled into view, shows something else, or lies outside the window.
function unreachable() {
  const dialogs = document.querySelectorAll('[role=dialog], [role=alertdialog]');
  const scope = dialogs.length > 0 ? dialogs[dialogs.length - 1] : document.body;
  const name = (el) => {
    if (!el) return 'nothing';
    const label =
      el.getAttribute('aria-label') ||
      (el.labels && el.labels[0] ? el.labels[0].textContent : '') ||
      el.textContent ||
      el.getAttribute('placeholder') ||
      '';
    const cls = typeof el.className === 'string' && el.className ? `.${el.className.trim().split(/\s+/).join('.')}` : '';
    return `${el.tagName.toLowerCase()}${cls} "${label.trim().replace(/\s+/g, ' ').slice(0, 40)}"`;
  };
  const found = [];
  for (const el of scope.querySelectorAll('button, a[href], input, select, textarea, summary')) {
    if (el.getClientRects().length === 0 || getComputedStyle(el).visibility !== 'visible') continue;
    el.scrollIntoView({ block: 'center', inline: 'center', behavior: 'instant' });
    const r = el.getBoundingClientRect();
    const x = r.left + r.width / 2;
    const y = r.top + r.height / 2;
    const inside = x >= 0 && y >= 0 && x < window.innerWidth && y < window.innerHeight;
    const at = inside ? document.elementFromPoint(x, y) : null;
    if (at && (at === el || el.contains(at))) continue;
    found.push(`${name(el)} under ${inside ? name(at) : 'the window edge'}`);
  }
  window.scrollTo(0, 0);
  return found;
}

// Runs in the page: what sticks out of its card, notice, dialog or bar (where nothing between
// clips or scrolls it), and a page wider than the window.
function spilled() {
  const found = [];
  if (document.documentElement.scrollWidth > window.innerWidth) {
    found.push(`the page is ${document.documentElement.scrollWidth} px wide`);
  }
  const name = (el) => {
    const cls = typeof el.className === 'string' && el.className ? `.${el.className.trim().split(/\s+/)[0]}` : '';
    return `${el.tagName.toLowerCase()}${cls} "${el.textContent.trim().replace(/\s+/g, ' ').slice(0, 30)}"`;
  };
  // Content wider than its own box runs into its neighbours; said of the innermost such box.
  const wide = [...document.body.querySelectorAll('*')].filter((el) => {
    const style = getComputedStyle(el);
    if (style.display === 'inline' || style.overflowX !== 'visible' || el.closest('.sr-only')) return false;
    return el.scrollWidth > el.clientWidth + 1;
  });
  for (const el of wide) {
    if (!wide.some((other) => other !== el && el.contains(other))) found.push(`${name(el)} is wider than its box`);
  }
  for (const box of document.querySelectorAll('.card, .notice, [role=dialog], header')) {
    const b = box.getBoundingClientRect();
    const out = new Set();
    for (const el of box.querySelectorAll('*')) {
      let clipped = false;
      for (let up = el.parentElement; up && up !== box; up = up.parentElement) {
        if (getComputedStyle(up).overflowX !== 'visible' || up.classList.contains('sr-only')) clipped = true;
      }
      if (clipped || el.classList.contains('sr-only') || el.getClientRects().length === 0) continue;
      const r = el.getBoundingClientRect();
      if (r.left < b.left - 1 || r.right > b.right + 1 || r.bottom > b.bottom + 1) {
        out.add(el);
        // the outermost of what sticks out says it
        if (!out.has(el.parentElement)) found.push(`${name(el)} sticks out of ${name(box)}`);
      }
    }
  }
  return found;
}

/** Checks one stop of the tour; gives what failed there, by stop and size. */
async function check(page, size, stop, failures) {
  await page.evaluate(() => document.fonts.ready);
  await page.screenshot({ path: join(results, `${size.join('x')}-${stop}.png`), fullPage: true });
  for (const what of await page.evaluate(spilled)) failures.push(`${size.join('x')} ${stop}: ${what}`);
  for (const what of await page.evaluate(unreachable)) failures.push(`${size.join('x')} ${stop}: ${what}`);
  await page.evaluate(() => window.scrollTo(0, 0));
}

// Moves on through the page without the pilot's pointer: the tour checks reach, it does not rely on it.
const press = (locator) => locator.evaluate((el) => el.click());

async function tour(size) {
  const failures = [];
  const emit = (page, name, value) => page.evaluate(([n, v]) => window.__fakeCore.emit(n, v), [name, value]);

  {
    const { page, close } = await openPage(withBoot(signedOut, { baseUrl: 'https://crew.trelon.example' }), size);
    await page.getByRole('heading', { name: 'Sign in' }).waitFor();
    await press(page.getByRole('button', { name: 'Change server address' }));
    await page.getByLabel('Server address').waitFor();
    await check(page, size, 'sign-in', failures);
    await close();
  }

  {
    const { page, errors, close } = await openPage(everything(), size);
    await emit(page, 'sim', simConnected);
    await page.getByRole('button', { name: 'Fly TVR214 from KSEA to KSFO' }).waitFor();
    await page.getByText('SUMMA2 SUMMA V23 FEPOT OAK').waitFor();
    await page.getByText('Tomas Reyes').waitFor();
    await check(page, size, 'home', failures);

    await press(page.getByRole('button', { name: 'Deadhead' }));
    await page.getByRole('dialog', { name: 'Deadhead' }).waitFor();
    await check(page, size, 'deadhead', failures);
    await page.keyboard.press('Escape');

    await press(page.getByRole('button', { name: 'Fly TVR214 from KSEA to KSFO' }));
    await page.getByText('At KSEA, ready to start.').waitFor();
    await page.waitForFunction(() => !document.querySelector('button[type=submit]').disabled);
    await check(page, size, 'setup', failures);

    await press(page.getByRole('button', { name: 'Start flight' }));
    await page.getByText('Events appear here as the flight progresses.').waitFor();
    const steps = flightSteps();
    await emit(page, 'flight', steps[3]);
    await page.getByText('Simulator paused. Tracking resumes when you unpause.').waitFor();
    await check(page, size, 'live', failures);

    await press(page.getByRole('button', { name: 'Cancel flight' }));
    await page.getByRole('dialog', { name: 'Cancel TVR214?' }).waitFor();
    await check(page, size, 'cancel', failures);
    await press(page.getByRole('button', { name: 'Keep flying' }));

    await press(page.getByRole('button', { name: 'Home' }));
    await page.getByText('TVR214 is in progress', { exact: false }).waitFor();
    await check(page, size, 'home-flying', failures);
    await press(page.getByRole('button', { name: 'Open flight' }));

    await emit(page, 'flight', steps[4]);
    await page.getByText('On block at KSFO. Review your report and file it.').waitFor();
    await check(page, size, 'on-block', failures);
    await press(page.getByRole('button', { name: 'Review and file' }));
    await page.getByRole('heading', { name: 'Flight report' }).waitFor();
    await check(page, size, 'report', failures);

    await press(page.getByRole('button', { name: 'File report' }));
    await page.getByRole('heading', { name: 'TVR214 is filed' }).waitFor();
    await page.getByText('You earned $1,235 on this flight').waitFor();
    await emit(page, 'flight', null);
    await check(page, size, 'filed', failures);
    await press(page.getByRole('button', { name: 'Done' }));
    await page.getByRole('heading', { name: 'Your bids' }).waitFor();

    await press(page.getByRole('button', { name: 'Turn on' }));
    await page.getByRole('button', { name: 'Play Virerero Duriv' }).waitFor();
    await press(page.getByRole('button', { name: 'Settings' }));
    await page.getByRole('heading', { name: 'Settings', level: 1 }).waitFor();
    for (let i = 0; i < 5; i++) await press(page.getByRole('button', { name: 'Version 0.3.13' }));
    await page.getByLabel('Server address').waitFor();
    await check(page, size, 'settings', failures);

    await press(page.getByRole('button', { name: 'Variable finder' }));
    await page.getByText('Press Start, then move a switch in the cockpit.').waitFor();
    await page.evaluate((v) => window.__fakeCore.answer('finder_poll', v), finderRunning);
    await press(page.getByRole('button', { name: 'Start' }));
    await page.getByText('5,123 variables in this aircraft').waitFor();
    await check(page, size, 'finder', failures);
    await press(page.getByRole('button', { name: 'Back to settings' }));

    await press(page.getByRole('button', { name: 'Map' }));
    await page.getByText('5 flights in progress.').waitFor();
    await check(page, size, 'map', failures);
    await press(page.getByRole('button', { name: /TVR88K/ }));
    await page.getByText('KSFO to RJAA').waitFor();
    await check(page, size, 'map-chosen', failures);

    assert.deepEqual(errors, []);
    await close();
  }

  {
    const { page, close } = await openPage(withBoot(everything(), { flight: activeFlight }), size);
    await emit(page, 'sim', sim777);
    await press(page.getByRole('button', { name: 'Crew' }));
    await page.getByText('PMDG 777 profile, 1,830 variables').waitFor();
    await check(page, size, 'crew', failures);
    await press(page.getByRole('button', { name: 'Turn on the data link' }));
    await page.getByRole('dialog', { name: 'Turn on the 777 data link?' }).waitFor();
    await check(page, size, 'crew-data-link', failures);
    await press(page.getByRole('button', { name: 'Turn it on' }));
    await page.getByLabel('Invite pilot numbers').fill('1002');
    await press(page.getByRole('button', { name: 'Start session' }));
    await page.getByText('Crew credit on TVR214').waitFor();
    await check(page, size, 'crew-session', failures);
    await emit(page, 'crew-session', crewSession({ session: { me: 0, authority: 0, seats: [], pending_offer: null, pending_request: 1 } }));
    await page.getByRole('dialog', { name: 'Tomas Reyes asks for the controls' }).waitFor();
    await check(page, size, 'crew-handover', failures);
    await close();
  }

  {
    const scenario = withBoot(everything(), { required, update: { state: 'ready', version: '0.4.0' } });
    const { page, close } = await openPage(scenario, size);
    await page.getByRole('button', { name: 'Install and restart' }).waitFor();
    await check(page, size, 'required-update', failures);
    await close();
  }
  return failures;
}

for (const size of SIZES) {
  test(`every control is within reach at ${size.join(' by ')}`, async () => {
    const failures = await tour(size);
    assert.deepEqual(failures, []);
  });
}
