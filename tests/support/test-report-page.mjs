// The page's test records for the test command's last lines (test-report.sh): what did not run, as
// tab-separated lines
//   notrun <name> <what, in words> <broader names, separated by spaces>
// where the names are what TRELON_ALLOW_SKIP may allow (the broader ones allow the item as well).
//
//   node test-report-page.mjs unit VITEST_JSON   (vitest run --reporter=json)
//   node test-report-page.mjs e2e NODE_TAP       (node --test --test-reporter=tap)
//
// Both runners pass a skipped or to-do test and exit 0, and node --test also passes a file that
// holds no test and a run that found no file to run.
import { readFileSync } from 'node:fs';
import { basename, relative, isAbsolute } from 'node:path';

const [kind, file] = process.argv.slice(2);
const out = [];
const notrun = (name, what, ...broader) => out.push(['notrun', name, what, broader.join(' ')].join('\t'));
const oneLine = (text) => String(text).replace(/[\t\r\n]+/g, ' ');

// A path under the folder the report runs in (the repository), as written there.
function shown(path) {
  const rel = isAbsolute(path) ? relative(process.cwd(), path) : path;
  return rel.startsWith('..') ? path : rel;
}

function unit(text) {
  const record = JSON.parse(text);
  const files = record.testResults ?? [];
  let ran = 0;
  for (const result of files) {
    const name = shown(result.name);
    const cases = result.assertionResults ?? [];
    if (cases.length === 0) notrun(`page.unit:${name}`, `page unit-test file ${name} holds no test`, 'page.unit');
    for (const test of cases) {
      if (test.status === 'passed' || test.status === 'failed') {
        ran += 1;
        continue;
      }
      const title = oneLine([...(test.ancestorTitles ?? []), test.title].join(' > '));
      notrun(`page.unit:${name}:${title}`, `page unit test ${name}: ${title} (${test.status})`,
             `page.unit:${name}`, 'page.unit');
    }
  }
  if (ran === 0) notrun('page.unit', `the page's unit-test run ran no test (${files.length} file(s))`);
}

// node's TAP: a test's subtests come before its own line, indented four more; a directive
// "# SKIP" or "# TODO" ends the line of one that did not run. A file that holds no test is a test
// named by its path with no subtests; "# tests N" at the end counts what ran.
function e2e(text) {
  const titles = [];
  const children = [];
  let total = null;
  for (const line of text.split('\n')) {
    const depth = Math.floor(line.match(/^ */)[0].length / 4);
    const body = line.trim();
    let m;
    if ((m = body.match(/^# Subtest: (.*)$/))) {
      titles[depth] = m[1];
      children[depth] = 0;
      titles.length = depth + 1;
      children.length = depth + 1;
    } else if ((m = body.match(/^(not )?ok \d+ - (.*)$/))) {
      if (depth > 0 && children[depth - 1] !== undefined) children[depth - 1] += 1;
      const d = m[2].match(/^(.*?) # (SKIP|TODO)\b ?(.*)$/i);
      const title = d ? d[1] : m[2];
      const path = [...titles.slice(0, depth), title].join(' > ');
      if (d) {
        const why = d[3] && d[3] !== 'true' ? `: ${d[3]}` : '';
        notrun(`page.e2e:${path}`, `end-to-end test ${path} (${d[2].toLowerCase()}${why})`, 'page.e2e');
      } else if (/\.[cm]?js$/.test(title) && !children[depth]) {
        notrun(`page.e2e:${basename(title)}`, `end-to-end file ${shown(title)} holds no test`, 'page.e2e');
      }
    } else if (depth === 0 && (m = body.match(/^# tests (\d+)$/))) {
      total = Number(m[1]);
    }
  }
  if (total === null) notrun('page.e2e', 'the end-to-end run did not finish (its record has no "# tests" count)');
  else if (total === 0) notrun('page.e2e', 'the end-to-end run ran no test ("# tests 0")');
}

let text;
try {
  text = readFileSync(file, 'utf8');
} catch {
  text = '';
}
const stage = kind === 'unit' ? 'page.unit' : 'page.e2e';
const words = kind === 'unit' ? "the page's unit tests" : "the page's end-to-end tests";
if (text.trim() === '') {
  notrun(stage, `${words} left no record (${file}): they did not run`);
} else {
  try {
    (kind === 'unit' ? unit : e2e)(text);
  } catch (error) {
    notrun(stage, `${words} left a record that cannot be read (${file}: ${oneLine(error.message)})`);
  }
}
if (out.length) console.log(out.join('\n'));
