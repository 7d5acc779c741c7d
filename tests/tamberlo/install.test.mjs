// `cmake --install` into a temporary prefix gives a working trevik: with PATH
// holding only the prefix's bin and the system's folders, it indexes a
// TypeScript repository with its SCIP indexer and serves the dashboard from
// the installed assets. Run by ctest with TREVIK_BUILD_DIR in the environment.
import { test, after } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { appendFileSync, mkdirSync, mkdtempSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { startDashboard } from '../support/dashboard.mjs';

const BUILD = process.env.TREVIK_BUILD_DIR;
assert.ok(BUILD, 'TREVIK_BUILD_DIR must name the build folder');
const scratch = mkdtempSync(join(tmpdir(), 'trevik-install-'));
const prefix = join(scratch, 'prefix');
let dashboard;

after(() => {
  if (dashboard) dashboard.kill('SIGINT');
  rmSync(scratch, { recursive: true, force: true });
});

test('an installed trevik indexes and serves without the build or the checkout', async () => {
  execFileSync('cmake', ['--install', BUILD, '--prefix', prefix], { stdio: 'pipe' });
  // A marker in the installed page shows which copy the dashboard serves.
  appendFileSync(join(prefix, 'share/trevik/dashboard/index.html'), '<!-- installed copy -->\n');

  const home = join(scratch, 'home');
  const repo = join(scratch, 'demo');
  const env = { PATH: `${prefix}/bin:/usr/local/bin:/usr/bin:/bin`, HOME: scratch, TREVIK_HOME: home,
    GIT_CONFIG_NOSYSTEM: '1', GIT_AUTHOR_NAME: 't',
    GIT_AUTHOR_EMAIL: 't@example.com', GIT_COMMITTER_NAME: 't', GIT_COMMITTER_EMAIL: 't@example.com' };
  mkdirSync(join(repo, 'src'), { recursive: true });
  writeFileSync(join(repo, 'tsconfig.json'), '{"compilerOptions": {"strict": true}, "include": ["src"]}\n');
  writeFileSync(join(repo, 'src/greet.ts'), 'export function greet(name: string): string {\n  return `hi ${name}`;\n}\n');
  for (const args of [['init', '-q'], ['add', '.'], ['commit', '-qm', 'first']])
    execFileSync('git', args, { cwd: repo, env });

  const trevik = join(prefix, 'bin/trevik');
  const out = execFileSync(trevik, ['index', repo, '--no-semantic'], { env, encoding: 'utf8' });
  assert.equal(out, 'indexed demo\n');
  const status = execFileSync(trevik, ['status', 'demo'], { env, encoding: 'utf8' });
  assert.match(status, /^status: indexed$/m);
  assert.match(status, /^scipState: available$/m);

  let base;
  ({ child: dashboard, base } = await startDashboard(trevik, env));
  const page = await (await fetch(base + '/')).text();
  assert.ok(page.includes('<!-- installed copy -->'), page);
  const repos = await (await fetch(base + '/api/repos')).json();
  assert.match(JSON.stringify(repos), /"slug":"demo"/);
});
