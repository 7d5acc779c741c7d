// The dashboard in a real browser (Debian's chromium through playwright-core)
// against `trevik dashboard` serving a repository indexed by `trevik index`.
// Run by ctest with TREVIK_BIN_DIR (the build's programs) in the environment;
// leaves a screenshot, dashboard-screenshot.png, in the working directory.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { spawn, execFileSync } from 'node:child_process';
import { appendFileSync, mkdirSync, mkdtempSync, rmSync, writeFileSync } from 'node:fs';
import { createServer } from 'node:net';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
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

function freePort() {
  return new Promise((resolve) => {
    const server = createServer();
    server.listen(0, '127.0.0.1', () => {
      const { port } = server.address();
      server.close(() => resolve(port));
    });
  });
}

function git(cwd, ...args) {
  execFileSync('git', args, {
    cwd,
    env: { ...env, GIT_CONFIG_NOSYSTEM: '1', HOME: scratch, GIT_AUTHOR_NAME: 't', GIT_AUTHOR_EMAIL: 't@example.com',
      GIT_COMMITTER_NAME: 't', GIT_COMMITTER_EMAIL: 't@example.com' },
  });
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
  writeFileSync(join(repo, 'notes.txt'), `first line\n${HOSTILE}\nlast line\n`);
  git(repo, 'init', '-q', '-b', 'main');
  git(repo, 'add', '-A');
  git(repo, 'commit', '-q', '-m', 'init');
  execFileSync(join(BIN, 'trevik'), ['index', repo], { env, stdio: ['ignore', 'pipe', 'inherit'] });
  mkdirSync(join(home, 'logs'), { recursive: true });
  writeFileSync(join(home, 'logs', `${SLUG}.log`), 'run started\n');

  dashboard = spawn(join(BIN, 'trevik'), ['dashboard', '--port', '0', '--no-open'], {
    env, stdio: ['ignore', 'pipe', 'inherit'],
  });
  base = await new Promise((resolve, reject) => {
    let text = '';
    dashboard.stdout.on('data', (data) => {
      text += data;
      const match = /trevik dashboard listening on (http:\/\/127\.0\.0\.1:\d+) \(Ctrl-C to stop\)/.exec(text);
      if (match) resolve(match[1]);
    });
    dashboard.on('exit', (code) => reject(new Error('dashboard exited with ' + code)));
  });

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
  assert.match(await page.textContent('#lexical'), /src\/parser\.py:1/);
  await page.waitForSelector('#semantic li, #semantic .error');
  await page.waitForSelector('#symbols p, #symbols li');
  assert.match(await page.textContent('#semantic'), /parse_config/);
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

test('the log viewer follows appended bytes', async () => {
  await page.goto(base + `/#/repo/${SLUG}/log`);
  await waitFor(async () => (await page.textContent('#log')).includes('run started'), 'the log');
  appendFileSync(join(scratch, 'home', 'logs', `${SLUG}.log`), 'stage two done\n');
  await waitFor(async () => (await page.textContent('#log')).includes('stage two done'), 'appended bytes');
});

test('a hostile file line shows as text', async () => {
  await page.goto(base + `/#/repo/${SLUG}/file?p=notes.txt`);
  await page.waitForSelector('table.source');
  assert.match(await page.textContent('table.source'), /<img src=x onerror=alert\(1\)>/);
  assert.equal(await page.locator('table.source img').count(), 0);
  await new Promise((r) => setTimeout(r, 300));
  assert.deepEqual(dialogs, []);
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
