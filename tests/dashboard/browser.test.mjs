// The dashboard in a real browser (Debian's chromium through playwright-core)
// against `trevik dashboard` serving a repository indexed by `trevik index`.
// Run by ctest with TREVIK_BIN_DIR (the build's programs) in the environment;
// leaves a screenshot, dashboard-screenshot.png, in the working directory.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { spawn, execFileSync } from 'node:child_process';
import { appendFileSync, existsSync, mkdirSync, mkdtempSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { freePort } from '../support/free_port.mjs';
import { startDashboard } from '../support/dashboard.mjs';
import { chromium } from 'playwright-core';

const BIN = process.env.TREVIK_BIN_DIR;
assert.ok(BIN, "TREVIK_BIN_DIR must name the build's program directory");
const SLUG = 'demo';
const HOSTILE = '<img src=x onerror=alert(1)>';

let scratch;
let env;
let dashboard;
let base;
let browser;
let page;
const consoleErrors = [];
const dialogs = [];

function git(cwd, ...args) {
  execFileSync('git', args, {
    cwd,
    env: { ...env, GIT_CONFIG_NOSYSTEM: '1', HOME: scratch, GIT_AUTHOR_NAME: 't', GIT_AUTHOR_EMAIL: 't@example.com',
      GIT_COMMITTER_NAME: 't', GIT_COMMITTER_EMAIL: 't@example.com' },
  });
}

// Makes `repo` a git repository with one commit of what it holds.
function commitAll(repo) {
  git(repo, 'init', '-q', '-b', 'main');
  git(repo, 'add', '-A');
  git(repo, 'commit', '-q', '-m', 'init');
}

// A committed repository `name` in the scratch folder holding one small Python file.
function smallRepo(name) {
  const repo = join(scratch, name);
  mkdirSync(repo, { recursive: true });
  writeFileSync(join(repo, 'main.py'), 'def main():\n    return 0\n');
  commitAll(repo);
  return repo;
}

async function waitFor(predicate, what, ms = 15000) {
  const end = Date.now() + ms;
  while (Date.now() < end) {
    if (await predicate()) return;
    await new Promise((r) => setTimeout(r, 100));
  }
  assert.fail('timed out waiting for ' + what);
}

before(async () => {
  scratch = mkdtempSync(join(tmpdir(), 'trevik-browser-'));
  const home = join(scratch, 'home');
  const repo = join(scratch, SLUG);
  env = { ...process.env, TREVIK_HOME: home, PATH: `${BIN}:${process.env.PATH}`,
    TREVIK_ZOEKT_PORT: String(await freePort()) };
  mkdirSync(join(repo, 'src'), { recursive: true });
  writeFileSync(join(repo, 'src', 'parser.py'),
    'def parse_config(text):\n    """Parse the configuration text."""\n    return text.split()\n');
  // A second parse_config makes the name ambiguous for the tool console.
  writeFileSync(join(repo, 'src', 'legacy.py'), 'def parse_config(path):\n    return {}\n');
  writeFileSync(join(repo, 'notes.txt'), `first line\n${HOSTILE}\nlast line\n`);
  writeFileSync(join(repo, 'blob.bin'), Buffer.from([0x89, 0x50, 0x00, 0x01, 0xff, 0x00]));
  // 9 MiB of short lines: the viewer reads 8 MiB of a file at most.
  writeFileSync(join(repo, 'big.txt'), 'line of the big file\n'.repeat(Math.ceil(9 * 1024 * 1024 / 21)));
  commitAll(repo);
  execFileSync(join(BIN, 'trevik'), ['index', repo], { env, stdio: ['ignore', 'pipe', 'inherit'] });
  mkdirSync(join(home, 'logs'), { recursive: true });
  writeFileSync(join(home, 'logs', `${SLUG}.log`), 'run started\n');

  ({ child: dashboard, base } = await startDashboard(join(BIN, 'trevik'), env));

  browser = await chromium.launch({
    executablePath: '/usr/bin/chromium',
    args: ['--headless', '--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run',
      '--disable-background-networking', '--disable-component-update', '--disable-sync'],
  });
  page = await browser.newPage();
  page.on('console', (message) => { if (message.type() === 'error') consoleErrors.push(message.text()); });
  page.on('pageerror', (error) => consoleErrors.push(String(error)));
  page.on('dialog', async (dialog) => { dialogs.push(dialog.message()); await dialog.dismiss(); });
});

after(async () => {
  if (page) await page.screenshot({ path: 'dashboard-screenshot.png', fullPage: true }).catch(() => {});
  if (browser) await browser.close();
  if (dashboard && dashboard.exitCode === null) {
    const exited = new Promise((resolve) => dashboard.on('exit', (code) => resolve(code)));
    dashboard.kill('SIGINT');
    assert.equal(await exited, 0, 'Ctrl-C ends the dashboard with status 0');
  }
  if (scratch) rmSync(scratch, { recursive: true, force: true });
});

test('the page loads without console errors and lists the repository', async () => {
  await page.goto(base + '/');
  await page.waitForSelector(`#repos a[href="#/repo/${SLUG}"]`);
  const row = await page.textContent('#repos');
  assert.match(row, /indexed/);
  assert.match(await page.textContent('#overview'), /1 repositories/);
  assert.deepEqual(consoleErrors, []);
});

test('a search fills its panels', async () => {
  await page.goto(base + '/#/search');
  await page.waitForSelector('#search-form select option[value="demo"]', { state: 'attached' });
  await page.fill('#search-form input[name=q]', 'parse_config');
  await page.selectOption('#search-form select', SLUG);
  await page.click('#search-form button');
  await page.waitForSelector('#lexical li');
  // The place and the line's text stand apart, also for a line that is not indented.
  assert.match(await page.textContent('#lexical'), /src\/parser\.py:1 def parse_config\(text\):/);
  await page.waitForSelector('#semantic li, #semantic .error');
  await page.waitForSelector('#symbols p, #symbols li');
  assert.match(await page.textContent('#semantic'), /parse_config/);
  assert.equal(await page.textContent('#lexical-total'), '2 matches');
});

test('a text search cut short says how many matches there are in all', async () => {
  await page.goto(base + '/#/search');
  await page.waitForSelector('#search-form select option[value="demo"]', { state: 'attached' });
  // Lines such as "def parse_config(text):" hold several e's each.
  await page.fill('#search-form input[name=q]', 'e');
  await page.selectOption('#search-form select', SLUG);
  await page.click('#search-form button');
  await page.waitForFunction(() => /lines shown/.test(document.querySelector('#lexical-total')?.textContent));
  const shown = (await page.$$('#lexical li')).length;
  const [, listed, total] = (await page.textContent('#lexical-total')).match(/^(\d+) lines shown, (\d+) matches in all$/);
  assert.equal(Number(listed), shown);
  assert.ok(Number(total) > shown);
});

test('the tool console runs getIndexStatus', async () => {
  await page.goto(base + '/#/tools');
  const form = 'form[data-tool=getIndexStatus]';
  await page.waitForSelector(form);
  await page.fill(`${form} input[name=repo]`, SLUG);
  await page.click(`${form} button`);
  await page.waitForSelector(`${form} pre.json`);
  const result = JSON.parse(await page.textContent(`${form} pre.json`));
  assert.equal(result.indexed, true);
});

test('an ambiguous name shows its candidates as choices that run the tool again', async () => {
  await page.goto(base + '/#/tools');
  const form = 'form[data-tool=goToDefinition]';
  await page.waitForSelector(form);
  await page.fill(`${form} input[name=repo]`, SLUG);
  await page.fill(`${form} input[name=symbol]`, 'parse_config');
  await page.click(`${form} button[type=submit]`);
  await page.waitForSelector(`${form} ul.candidates button`);
  const status = await page.evaluate(async (slug) => (await fetch('/api/tools/goToDefinition/invoke', {
    method: 'POST', headers: { 'Content-Type': 'application/json' },
    body: JSON.stringify({ repo: slug, symbol: 'parse_config' }),
  })).status, SLUG);
  assert.equal(status, 409);
  assert.match(await page.textContent(`${form} .error`), /'parse_config' is ambiguous \(2 matches\)/);
  const choices = await page.locator(`${form} ul.candidates li`).allTextContents();
  assert.equal(choices.length, 2);
  assert.ok(choices.some((c) => c.includes('src/legacy.py:1')), choices.join(' | '));
  assert.ok(choices.some((c) => c.includes('src/parser.py:1')), choices.join(' | '));
  const answer = await page.evaluate(async (slug) => (await fetch('/api/tools/goToDefinition/invoke', {
    method: 'POST', headers: { 'Content-Type': 'application/json' },
    body: JSON.stringify({ repo: slug, symbol: 'parse_config' }),
  })).json(), SLUG);
  const names = answer.candidates.map((c) => c.qualifiedName);
  assert.equal(new Set(names).size, 2, names.join(' | '));
  for (const name of names) assert.ok(choices.some((c) => c.includes(name + ' (')), name + ': ' + choices.join(' | '));
  const legacy = page.locator(`${form} ul.candidates li`, { hasText: 'src/legacy.py' }).locator('button');
  const symbol = await legacy.textContent();
  await legacy.click();
  await page.waitForSelector(`${form} pre.json`);
  const result = JSON.parse(await page.textContent(`${form} pre.json`));
  assert.equal(result.symbol, symbol);
  assert.deepEqual(result.locations.map((l) => l.path), ['src/legacy.py']);
  assert.equal(await page.inputValue(`${form} input[name=symbol]`), symbol);
  // The browser logs each 409 answer: the three this test asked for, no more.
  const conflicts = consoleErrors.filter((e) => e.includes('status of 409'));
  assert.equal(conflicts.length, 3, consoleErrors.join('\n'));
  consoleErrors.splice(0, consoleErrors.length, ...consoleErrors.filter((e) => !conflicts.includes(e)));
});

test('the log viewer follows appended bytes', async () => {
  await page.goto(base + `/#/repo/${SLUG}/log`);
  await waitFor(async () => (await page.textContent('#log')).includes('run started'), 'the log');
  appendFileSync(join(scratch, 'home', 'logs', `${SLUG}.log`), 'stage two done\n');
  await waitFor(async () => (await page.textContent('#log')).includes('stage two done'), 'appended bytes');
});

test('browse files lists the files and the viewer keeps indentation', async () => {
  await page.goto(base + `/#/repo/${SLUG}`);
  await page.click('text=browse files');
  await page.waitForSelector('#files a');
  const listed = await page.textContent('#files');
  for (const path of ['src/parser.py', 'notes.txt', 'blob.bin']) assert.ok(listed.includes(path), listed);
  await page.fill('#file-filter', 'parser');
  assert.equal(await page.locator('#files a').count(), 1);
  await page.click('#files a');
  await page.waitForSelector('table.source');
  const second = page.locator('table.source tr:nth-child(2) code');
  assert.equal(await second.textContent(), '    """Parse the configuration text."""');
  assert.equal(await second.evaluate((node) => getComputedStyle(node).whiteSpace), 'pre');
  // The blanks are drawn: the second line's text starts right of the first's.
  const widths = await page.evaluate(() => [...document.querySelectorAll('table.source tr code')]
    .slice(0, 2).map((node) => node.getBoundingClientRect().width));
  assert.ok(widths[1] > widths[0], `line widths ${widths}`);
});

test('the viewer says "binary file" and where a file is cut', async () => {
  await page.goto(base + `/#/repo/${SLUG}/file?p=blob.bin`);
  await page.waitForSelector('p.notice');
  assert.match(await page.textContent('p.notice'), /binary file/);
  assert.equal(await page.locator('table.source').count(), 0);
  await page.goto(base + `/#/repo/${SLUG}/file?p=big.txt&start=449000&end=449010`);
  await page.waitForSelector('p.notice');
  assert.match(await page.textContent('p.notice'), /truncated at 8 MiB/);
});

test('the repository page shows tables and badges, not raw JSON', async () => {
  await page.goto(base + `/#/repo/${SLUG}`);
  await page.waitForSelector('#capabilities table.fields');
  assert.equal(await page.locator('pre.json').count(), 0);
  assert.match(await page.textContent('#storage'), /total/);
  const time = page.locator('p.facts time');
  assert.match(await time.textContent(), /ago|just now/);
  assert.ok((await time.getAttribute('title')).length > 0, 'the exact time is on hover');
  // A healthy repository has no reason or recovery notice, and the page
  // shows no stray "null" in its place.
  assert.equal(await page.locator('#recovery').count(), 0);
  const strayTexts = await page.$$eval('#view', ([view]) =>
    [...view.childNodes].filter((node) => node.nodeType === Node.TEXT_NODE).map((node) => node.textContent));
  assert.deepEqual(strayTexts, []);
});

test("the index form and the row actions default to the command line's choices", async () => {
  await page.goto(base + '/');
  await page.waitForSelector('#repos td.actions');
  assert.equal(await page.isChecked('#index-form input[name=semantic]'), true);
  assert.equal(await page.isChecked('#repos td.actions input[type=checkbox]'), true);
  assert.doesNotMatch(await page.textContent('#repos td.actions'), /\bsem\b/);
  assert.match(await page.textContent('#repos'), /python/);
  assert.ok(await page.locator('#repos time[title]').count() > 0);
});

test('the layout holds at 800 px and at 1280 px', async () => {
  for (const width of [800, 1280]) {
    await page.setViewportSize({ width, height: 900 });
    for (const [name, hash, ready] of [['repos', '/', '#repos td.actions'], ['repo', `/repo/${SLUG}`, '#capabilities'],
      ['files', `/repo/${SLUG}/file`, '#files a']]) {
      await page.goto(base + '/#' + hash);
      await page.waitForSelector(ready);
      const overflow = await page.evaluate(() => document.documentElement.scrollWidth - document.documentElement.clientWidth);
      assert.ok(overflow <= 0, `${name} at ${width} px is ${overflow} px too wide`);
      // The repository table fits its column: no part of a row hides behind a scroll bar.
      if (name === 'repos') {
        const cut = await page.evaluate(() => {
          const table = document.getElementById('repos');
          return table.scrollWidth - table.parentElement.clientWidth;
        });
        assert.ok(cut <= 0, `the repository table at ${width} px is ${cut} px too wide`);
      }
      await page.screenshot({ path: `dashboard-${name}-${width}.png`, fullPage: true });
    }
  }
  await page.setViewportSize({ width: 1280, height: 900 });
});

test('a hostile file line shows as text', async () => {
  await page.goto(base + `/#/repo/${SLUG}/file?p=notes.txt`);
  await page.waitForSelector('table.source');
  assert.match(await page.textContent('table.source'), /<img src=x onerror=alert\(1\)>/);
  assert.equal(await page.locator('table.source img').count(), 0);
  await new Promise((r) => setTimeout(r, 300));
  assert.deepEqual(dialogs, []);
});

test('a failed run shows its reason and an interrupted one shows as interrupted', async (t) => {
  // A second repository whose shard step is a stand-in: first one that fails
  // with a reason, then one that never ends, whose run is killed.
  const repo = smallRepo('broken');
  const stubs = join(scratch, 'stubs');
  const started = join(scratch, 'shard-step-started');
  mkdirSync(stubs, { recursive: true });
  const stubEnv = { ...env, PATH: `${stubs}:${env.PATH}` };
  const trevik = join(BIN, 'trevik');
  execFileSync(trevik, ['index', repo, '--no-semantic'], { env, stdio: 'ignore' });
  t.after(() => execFileSync(trevik, ['forget', 'broken'], { env, stdio: 'ignore' }));

  writeFileSync(join(stubs, 'zoekt-git-index'), '#!/bin/sh\necho "no space left on device" >&2\nexit 1\n', { mode: 0o755 });
  assert.throws(() => execFileSync(trevik, ['reindex', 'broken', '--no-semantic'], { env: stubEnv, stdio: 'ignore' }));
  await page.goto(base + '/');
  const row = page.locator('#repos tr', { hasText: join(scratch, 'broken') });
  await row.locator('a', { hasText: 'why it failed' }).click();
  await page.waitForSelector('#recovery');
  assert.match(await page.textContent('#recovery'), /no space left on device/);
  assert.match(await page.textContent('#recovery'), /trevik reindex broken/);
  assert.match(await page.textContent('p.facts'), /failed/);

  writeFileSync(join(stubs, 'zoekt-git-index'), `#!/bin/sh\ntouch "${started}"\nexec sleep 60\n`, { mode: 0o755 });
  const run = spawn(trevik, ['reindex', 'broken', '--no-semantic'], { env: stubEnv, stdio: 'ignore' });
  const ended = new Promise((resolve) => run.on('exit', (code, signal) => resolve(signal)));
  await waitFor(async () => existsSync(started), 'the shard step to start');
  run.kill('SIGKILL');
  assert.equal(await ended, 'SIGKILL');
  await page.goto(base + '/');
  await row.locator('a', { hasText: 'broken' }).first().click();
  await page.waitForSelector('p.facts .badge');
  const facts = await page.textContent('p.facts');
  assert.match(facts, /interrupted/);
  assert.doesNotMatch(facts, /indexing/);
  assert.match(await page.textContent('#recovery'), /trevik reindex broken/);
  // The registry record among the capabilities says so too.
  await page.waitForSelector('#capabilities table.fields');
  assert.equal(await fieldCell('status'), 'interrupted');

  // A first run killed before it published anything reads "interrupted" in
  // the list as well, not "indexing".
  const first = smallRepo('unfinished');
  rmSync(started, { force: true });
  const firstRun = spawn(trevik, ['index', first, '--no-semantic'], { env: stubEnv, stdio: 'ignore' });
  t.after(() => execFileSync(trevik, ['forget', 'unfinished'], { env, stdio: 'ignore' }));
  const firstEnded = new Promise((resolve) => firstRun.on('exit', (code, signal) => resolve(signal)));
  await waitFor(async () => existsSync(started), 'the first run\'s shard step to start');
  firstRun.kill('SIGKILL');
  assert.equal(await firstEnded, 'SIGKILL');
  assert.match(execFileSync(trevik, ['list'], { env, encoding: 'utf8' }), /unfinished\t\S+ interrupted/);
  await page.goto(base + '/');
  const firstRow = page.locator('#repos tr', { hasText: first });
  await firstRow.waitFor();
  assert.equal(await firstRow.locator('td').nth(2).locator('.badge').textContent(), 'interrupted');
});

// The text of the value cell beside the first field named `name` on the
// repository page's capabilities.
async function fieldCell(name, part = 'text') {
  return page.$$eval('#capabilities th', (heads, [wanted, what]) => {
    const head = heads.find((th) => th.textContent === wanted);
    const cell = head && head.nextElementSibling;
    if (!cell) return null;
    return what === 'text' ? cell.textContent : cell.querySelector('.badge')?.className ?? null;
  }, [name, part]);
}

test('a snapshot behind the working tree shows "stale" as a warning, not as a green "yes"', async (t) => {
  const repo = smallRepo('behind');
  const trevik = join(BIN, 'trevik');
  execFileSync(trevik, ['index', repo, '--no-semantic'], { env, stdio: 'ignore' });
  t.after(() => execFileSync(trevik, ['forget', 'behind'], { env, stdio: 'ignore' }));

  await page.goto(base + '/#/repo/behind');
  await page.waitForSelector('#capabilities table.fields');
  assert.equal(await fieldCell('stale'), 'no');
  assert.equal(await fieldCell('stale', 'badge'), 'badge plain');

  writeFileSync(join(repo, 'more.py'), 'def more():\n    return 1\n');
  git(repo, 'add', '-A');
  git(repo, 'commit', '-q', '-m', 'more');
  await page.goto(base + '/');
  await page.goto(base + '/#/repo/behind');
  await page.waitForSelector('#capabilities table.fields');
  assert.equal(await fieldCell('stale'), 'yes');
  assert.equal(await fieldCell('stale', 'badge'), 'badge warn');
  // Good news stays green.
  assert.equal(await fieldCell('indexed', 'badge'), 'badge ok');
});

test('the log page says why a log is empty', async () => {
  rmSync(join(scratch, 'home', 'logs', `${SLUG}.log`));
  await page.goto(base + `/#/repo/${SLUG}/log`);
  await waitFor(async () => (await page.textContent('#view p.muted')).includes('no log yet'), 'the empty-log note');
});

test('forget needs the typed slug', async () => {
  await page.goto(base + '/');
  await page.waitForSelector('#repos button.danger');
  assert.equal(await page.isDisabled('#repos button.danger'), true);
  await page.fill('#repos input.confirm', 'dem');
  assert.equal(await page.isDisabled('#repos button.danger'), true);
  await page.fill('#repos input.confirm', SLUG);
  assert.equal(await page.isDisabled('#repos button.danger'), false);
  await page.screenshot({ path: 'dashboard-screenshot.png', fullPage: true });
  await page.click('#repos button.danger');
  await page.waitForSelector('#repos a', { state: 'detached' });
  assert.deepEqual(consoleErrors, []);
});
