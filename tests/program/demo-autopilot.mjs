// The pilot's clicks of the demo, for running it unattended (scripts/demo --check): through
// WebKitWebDriver it starts the program with --automation, flies the first bid from Home, waits
// for the aircraft to be on block, files the report, waits for the filed screen and then for the
// airline's own word that it holds the report (its "flight filed" line in AIRLINE_LOG).
//   node demo-autopilot.mjs PROGRAM AIRLINE_LOG [GIVE_UP_AT]
// GIVE_UP_AT (seconds since the epoch) ends every wait by then, so that a stuck flight is told
// before the test's own time limit kills the run with nothing said. Exits 0 once the airline holds
// the filed report; on giving up, says what it waited for, what the window shows, and the
// flight's phase and event log as the client holds them.
import { spawn } from 'node:child_process';
import { readFileSync } from 'node:fs';

const [program, airlineLog, giveUpAt] = process.argv.slice(2);
const giveUp = giveUpAt ? Number(giveUpAt) * 1000 : Infinity;
const port = 4400 + Math.floor(Math.random() * 500);
const base = `http://127.0.0.1:${port}`;
const driver = spawn('WebKitWebDriver', [`--port=${port}`], { stdio: 'inherit' });
let session = null;

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

// Every request has a limit of its own: a driver or a page that stops answering ends the run
// with a reason instead of holding it until the test is killed.
async function call(method, path, body, seconds = 60) {
  const res = await fetch(base + path, {
    method,
    headers: { 'Content-Type': 'application/json' },
    body: body === undefined ? undefined : JSON.stringify(body),
    signal: AbortSignal.timeout(seconds * 1000),
  });
  const answer = await res.json();
  if (!res.ok) throw new Error(`${path}: ${JSON.stringify(answer.value ?? answer)}`);
  return answer.value;
}

const run = (script, args = []) => call('POST', `/session/${session}/execute/sync`, { script, args });

class GaveUp extends Error {}

async function until(what, minutes, check) {
  const end = Math.min(Date.now() + minutes * 60000, giveUp);
  while (Date.now() < end) {
    if (await check()) return;
    await sleep(200);
  }
  const text = session ? await run('return document.body.innerText', [], 20).catch(() => '(no answer)') : '';
  throw new GaveUp(`gave up waiting for ${what}; the window shows:\n${text}`);
}

const button = `
  const [label, click] = arguments;
  const b = [...document.querySelectorAll('button')].find((b) => b.textContent.trim() === label);
  if (!b || b.disabled) return false;
  if (click) b.click();
  return true;`;
const press = (label, minutes) => until(`"${label}"`, minutes, () => run(button, [label, true]));
const shows = (text, minutes) =>
  until(`"${text}"`, minutes, async () => (await run('return document.body.innerText')).includes(text));

// The flight as the client holds it: its phase and every event of its log, one a line.
async function flightNow() {
  const invoke = `
    const [name, args, done] = arguments;
    window.trelon.invoke(name, args).then((a) => done(['ok', a]), (e) => done(['err', String(e)]));`;
  const [status, answer] = await call(
    'POST', `/session/${session}/execute/async`, { script: invoke, args: ['get_flight', '{}'] }, 20);
  if (status !== 'ok') return `the client did not say: ${answer}`;
  const view = JSON.parse(answer);
  if (!view) return "the flight's phase: none (no flight)";
  const events = (view.events ?? []).map((e) => `  ${e.at} ${e.code} [${e.phase}] ${e.message ?? ''}`);
  return `the flight's phase: ${view.phase}\nits event log (${events.length}):\n${events.join('\n')}`;
}

const airlineSays = (pattern) => {
  try {
    return pattern.test(readFileSync(airlineLog, 'utf8'));
  } catch {
    return false;
  }
};

try {
  await until('WebKitWebDriver', 1, () =>
    fetch(`${base}/status`, { signal: AbortSignal.timeout(5000) }).then(() => true, () => false));
  // The sanitizer build of the program takes a while to show its window on a busy machine.
  const opened = await call('POST', '/session', {
    capabilities: { alwaysMatch: { 'webkitgtk:browserOptions': { binary: program, args: ['--automation'] } } },
  }, 180);
  session = opened.sessionId;
  await shows('Your bids', 2);
  await press('Fly', 1);
  console.log('autopilot: Flight setup open; waiting for the departure check');
  await press('Start flight', 2);
  await shows('Flight log', 1);
  console.log('autopilot: flight started; following it to the stand');
  await press('Review and file', 10);
  await press('File report', 1);
  await shows(' is filed', 2);
  console.log('autopilot: the filed screen shows');
  // The fake airline books an accepted report's pay: the screen shows what the flight earned.
  await shows('You earned ', 1);
  console.log('autopilot: the pay for the flight shows');
  await until('the airline\'s "flight filed" line', 1, async () => airlineSays(/^flight filed/m));
  process.exitCode = 0;
} catch (e) {
  console.error(`autopilot: ${e instanceof GaveUp ? e.message : `stopped: ${e.message}`}`);
  if (session) {
    console.error(`autopilot: ${await flightNow().catch((f) => `the client did not say where the flight is: ${f.message}`)}`);
  }
  process.exitCode = 1;
} finally {
  if (session) await call('DELETE', `/session/${session}`, undefined, 30).catch(() => {});
  driver.kill();
}
