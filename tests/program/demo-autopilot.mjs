// The pilot's clicks of the demo, for running it unattended (scripts/demo --check): through
// WebKitWebDriver it starts the program with --automation, flies the first bid from Home, waits
// for the aircraft to be on block, files the report and waits for the filed screen.
//   node demo-autopilot.mjs PROGRAM
// Exits 0 once the filed screen shows. Waits go on states; the limits only end a stuck run.
import { spawn } from 'node:child_process';

const program = process.argv[2];
const port = 4400 + Math.floor(Math.random() * 500);
const base = `http://127.0.0.1:${port}`;
const driver = spawn('WebKitWebDriver', [`--port=${port}`], { stdio: 'inherit' });
let session = null;

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

async function call(method, path, body) {
  const res = await fetch(base + path, {
    method,
    headers: { 'Content-Type': 'application/json' },
    body: body === undefined ? undefined : JSON.stringify(body),
  });
  const answer = await res.json();
  if (!res.ok) throw new Error(`${path}: ${JSON.stringify(answer.value ?? answer)}`);
  return answer.value;
}

const run = (script, args = []) => call('POST', `/session/${session}/execute/sync`, { script, args });

async function until(what, minutes, check) {
  const end = Date.now() + minutes * 60000;
  while (Date.now() < end) {
    if (await check()) return;
    await sleep(200);
  }
  const text = await run('return document.body.innerText').catch(() => '');
  throw new Error(`gave up waiting for ${what}; the window shows:\n${text}`);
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

try {
  await until('WebKitWebDriver', 1, () => fetch(`${base}/status`).then(() => true, () => false));
  const opened = await call('POST', '/session', {
    capabilities: { alwaysMatch: { 'webkitgtk:browserOptions': { binary: program, args: ['--automation'] } } },
  });
  session = opened.sessionId;
  await shows('Your bids', 2);
  await press('Fly', 1);
  console.log('autopilot: Flight setup open; waiting for the departure check');
  await press('Start flight', 2);
  await shows('Flight log', 1);
  console.log('autopilot: flight started; following it to the stand');
  await press('Review and file', 15);
  await press('File report', 1);
  await shows(' is filed', 2);
  console.log('autopilot: the filed screen shows');
  process.exitCode = 0;
} catch (e) {
  console.error(`autopilot: ${e.message}`);
  process.exitCode = 1;
} finally {
  if (session) await call('DELETE', `/session/${session}`).catch(() => {});
  driver.kill();
}
