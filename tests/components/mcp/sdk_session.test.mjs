// An agent's session end to end: a repository indexed by the real
// `trevik index`, then trevik-mcp driven by the official MCP SDK client
// through navigation, text search (which starts the zoekt web server),
// semantic search and index status, and close() ending both processes.
// Run by ctest with TREVIK_BIN_DIR (the build's programs) in the environment.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { mkdirSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { createServer } from 'node:net';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { Client } from '@modelcontextprotocol/sdk/client/index.js';
import { StdioClientTransport } from '@modelcontextprotocol/sdk/client/stdio.js';
import { McpError } from '@modelcontextprotocol/sdk/types.js';
import { alive, gone } from './process_alive.mjs';

const BIN = process.env.TREVIK_BIN_DIR;
assert.ok(BIN, 'TREVIK_BIN_DIR must name the build\'s program directory');

const SOURCE = {
  'app/greeter.py': [
    'class Greeter:',
    '    """Builds the greeting for a configured name."""',
    '',
    '    def greet(self, name):',
    '        return "hello " + name',
    '',
    '',
    'def parse_config(path):',
    '    with open(path) as handle:',
    '        return dict(line.split("=", 1) for line in handle)',
    '',
  ].join('\n'),
  'app/main.py': [
    'from app.greeter import Greeter, parse_config',
    '',
    '',
    'def main():',
    '    config = parse_config("settings.ini")',
    '    # One line, two matches.',
    '    defaults = parse_config("defaults.ini") or parse_config("/etc/app.ini")',
    '    print(Greeter().greet(config["name"]))',
    '',
  ].join('\n'),
  // A second parse_config: the name is ambiguous.
  'app/legacy.py': [
    'def parse_config(path):',
    '    return {}',
    '',
  ].join('\n'),
};

let work;
let home;
let repo;
let env;
let client;
let transport;

function freePort() {
  return new Promise((resolve, reject) => {
    const server = createServer();
    server.once('error', reject);
    server.listen(0, '127.0.0.1', () => {
      const { port } = server.address();
      server.close(() => resolve(port));
    });
  });
}

async function call(name, args) {
  const answer = await client.callTool({ name, arguments: args });
  assert.notEqual(answer.isError, true, `${name}: ${answer.content?.[0]?.text}`);
  assert.deepEqual(JSON.parse(answer.content[0].text), answer.structuredContent);
  return answer.structuredContent;
}

before(async () => {
  work = mkdtempSync(join(tmpdir(), 'trevik-mcp-session-'));
  home = join(work, 'home');
  repo = join(work, 'demo');
  mkdirSync(join(repo, 'app'), { recursive: true });
  for (const [path, text] of Object.entries(SOURCE)) writeFileSync(join(repo, path), text);
  const git = (...args) => execFileSync('git', ['-C', repo, ...args], {
    env: { ...process.env, GIT_CONFIG_GLOBAL: '/dev/null', GIT_CONFIG_NOSYSTEM: '1' },
  });
  git('init', '-q', '-b', 'main');
  git('add', '-A');
  git('-c', 'user.name=t', '-c', 'user.email=t@example.com', 'commit', '-qm', 'demo');

  env = {
    TREVIK_HOME: home,
    PATH: `${BIN}:${process.env.PATH}`,
    TREVIK_ZOEKT_PORT: String(await freePort()),
  };
  const out = execFileSync(join(BIN, 'trevik'), ['index', repo, '--no-scip'], {
    env: { ...process.env, ...env },
    encoding: 'utf8',
  });
  assert.equal(out, 'indexed demo\n');

  transport = new StdioClientTransport({ command: join(BIN, 'trevik-mcp'), env, stderr: 'inherit' });
  client = new Client({ name: 'trevik-session', version: '1.0.0' });
  await client.connect(transport);
});

after(async () => {
  await client?.close();
  rmSync(work, { recursive: true, force: true });
});

test('documentSymbols outlines a file with freshness', async () => {
  const outline = await call('documentSymbols', { repo: 'demo', path: 'app/greeter.py' });
  assert.equal(outline.error, null);
  const names = outline.entries.map((e) => e.displayName);
  assert.ok(names.includes('Greeter') && names.includes('greet') && names.includes('parse_config'), names.join());
  assert.match(outline.freshness.commit, /^[0-9a-f]{40}$/);
});

test('goToDefinition finds a class by name', async () => {
  const definition = await call('goToDefinition', { repo: 'demo', symbol: 'Greeter' });
  assert.equal(definition.locations.length, 1);
  assert.equal(definition.locations[0].path, 'app/greeter.py');
  assert.equal(definition.locations[0].range.start.line, 0);
});

test('an ambiguous name answers with its candidates, and one of them passed back answers', async () => {
  const answer = await client.callTool({ name: 'goToDefinition', arguments: { repo: 'demo', symbol: 'parse_config' } });
  assert.equal(answer.isError, true);
  const { total, candidates, query } = answer.structuredContent;
  assert.equal(query, 'parse_config');
  assert.equal(total, 2);
  assert.deepEqual(candidates.map((c) => [c.path, c.line, c.kind, c.definedInRepository]).sort(),
    [['app/greeter.py', 7, 'METHOD', true], ['app/legacy.py', 0, 'METHOD', true]]);
  const text = answer.content[0].text;
  assert.match(text, /'parse_config' is ambiguous \(2 matches\)/);
  for (const c of candidates) assert.ok(text.includes(`${c.symbol}  ${c.qualifiedName} (METHOD, ${c.path}:${c.line + 1})`), text);
  const chosen = await call('goToDefinition', { repo: 'demo', symbol: candidates[0].symbol });
  assert.deepEqual(chosen.locations.map((l) => [l.path, l.range.start.line]), [[candidates[0].path, candidates[0].line]]);
});

test('semanticSearch as the session\'s first search has its text leg', async () => {
  // No call before this one started the zoekt web server.
  assert.equal((await call('getIndexStatus', { repo: 'demo' })).search.zoektRunning, false);
  const answer = await call('semanticSearch', { repo: 'demo', query: 'parse_config', limit: 5 });
  assert.ok(answer.results.some((r) => r.sources.includes('zoekt')), JSON.stringify(answer.results));
});

test('searchCode finds text in the repository only', async () => {
  const found = await call('searchCode', { query: 'parse_config', repo: 'demo' });
  assert.ok(found.hits.length >= 2);
  for (const hit of found.hits) assert.equal(hit.repo, 'demo');
  assert.ok(found.hits.some((h) => h.path === 'app/main.py' && h.lineNumber === 1));
  assert.equal(found.nextOffset, null);
  // Every line is shown, one of them with two matches: nothing was left out.
  assert.ok(found.total > found.hits.length);
  assert.equal(found.truncated, false);
  // Pages of one hit, followed by nextOffset, give the same hits.
  const paged = [];
  for (let offset = 0; offset !== null;) {
    const page = await call('searchCode', { query: 'parse_config', repo: 'demo', offset, limit: 1 });
    assert.equal(page.hits.length, 1);
    assert.equal(page.total, found.total);
    assert.equal(page.truncated, page.nextOffset !== null);
    paged.push(...page.hits);
    offset = page.nextOffset;
  }
  assert.deepEqual(paged, found.hits);
});

test('semanticSearch answers from the semantic index', async () => {
  const answer = await call('semanticSearch', { repo: 'demo', query: 'parse the config file', limit: 3 });
  assert.ok(answer.results.length > 0 && answer.results.length <= 3);
  assert.ok(answer.results[0].sources.includes('vector'));
  assert.equal(answer.total, answer.results.length);
  assert.equal(answer.note, undefined);
});

test('getIndexStatus reports the run, freshness and search coverage', async () => {
  const status = await call('getIndexStatus', { repo: 'demo' });
  assert.equal(status.indexed, true);
  assert.equal(status.freshness.freshness, 'fresh');
  assert.equal(status.registry.path, repo);
  assert.equal(status.search.zoektRunning, true);
  assert.equal(status.search.documents, 3);
  assert.equal(status.search.complete, true);
});

test('an unknown repository is a tool error and an unknown tool invalid params', async () => {
  for (const [name, args] of [['searchCode', { query: 'x', repo: 'nope' }], ['semanticSearch', { query: 'x', repo: 'nope' }],
    ['goToDefinition', { repo: 'nope', symbol: 'Greeter' }], ['documentSymbols', { repo: 'nope', path: 'app/main.py' }]]) {
    const refused = await client.callTool({ name, arguments: args });
    assert.equal(refused.isError, true, name);
    assert.equal(refused.content[0].text, "unknown repository 'nope'; registered: demo", name);
  }
  await assert.rejects(client.callTool({ name: 'findUsages', arguments: {} }), (error) => {
    assert.ok(error instanceof McpError);
    assert.equal(error.code, -32602);
    return true;
  });
});

test('an outline takes the paths an agent sends, and an answer that says it failed is an error', async () => {
  for (const path of [`${repo}/app/greeter.py`, './app/greeter.py', 'app/../app/greeter.py']) {
    const outline = await call('documentSymbols', { repo: 'demo', path });
    assert.equal(outline.path, 'app/greeter.py', path);
    assert.ok(outline.entries.length > 0, path);
  }
  const outside = await client.callTool({ name: 'documentSymbols', arguments: { repo: 'demo', path: '../elsewhere.py' } });
  assert.equal(outside.isError, true);
  assert.equal(outside.content[0].text, "'../elsewhere.py' is outside the repository demo; paths are relative to its root");
  // Refusals that keep their fields: isError, and the fields as structured content.
  for (const [name, args, error] of [
    ['documentSymbols', { repo: 'demo', path: 'app/missing.py' }, "'app/missing.py' is not tracked in this snapshot"],
    ['getIndexStatus', { repo: 'nope' }, "unknown repository 'nope'; registered: demo"],
  ]) {
    const answer = await client.callTool({ name, arguments: args });
    assert.equal(answer.isError, true, name);
    assert.equal(answer.structuredContent.error, error, name);
    assert.deepEqual(JSON.parse(answer.content[0].text), answer.structuredContent, name);
  }
});

test('semanticSearch says when a later run left its index behind', async () => {
  const git = (...args) => execFileSync('git', ['-C', repo, ...args], {
    env: { ...process.env, GIT_CONFIG_GLOBAL: '/dev/null', GIT_CONFIG_NOSYSTEM: '1' },
  });
  writeFileSync(join(repo, 'app/extra.py'), 'def extra():\n    return 2\n');
  git('add', '-A');
  git('-c', 'user.name=t', '-c', 'user.email=t@example.com', 'commit', '-qm', 'extra');
  execFileSync(join(BIN, 'trevik'), ['index', repo, '--no-scip', '--no-semantic'], { env: { ...process.env, ...env } });
  const answer = await call('semanticSearch', { repo: 'demo', query: 'parse the config file', limit: 3 });
  assert.match(answer.note, /^the semantic index is from the index run of .*, older than the last run \(.*\), which did not build it again: chunks of files changed since keep their old text and lines; `trevik reindex demo` builds it again$/);
});

test('semanticSearch says when no index run can build the semantic index it lacks', async () => {
  // A repository of JavaScript alone: its semantic stage runs and finds no
  // file in a language the semantic index reads.
  const scripts = join(work, 'scripts');
  mkdirSync(scripts);
  writeFileSync(join(scripts, 'router.js'), 'function route(path) {\n  return path;\n}\n');
  const git = (...args) => execFileSync('git', ['-C', scripts, ...args], {
    env: { ...process.env, GIT_CONFIG_GLOBAL: '/dev/null', GIT_CONFIG_NOSYSTEM: '1' },
  });
  git('init', '-q', '-b', 'main');
  git('add', '-A');
  git('-c', 'user.name=t', '-c', 'user.email=t@example.com', 'commit', '-qm', 'scripts');
  execFileSync(join(BIN, 'trevik'), ['index', scripts, '--no-scip'], { env: { ...process.env, ...env }, stdio: 'pipe' });
  const answer = await client.callTool({ name: 'semanticSearch', arguments: { repo: 'scripts', query: 'match a route' } });
  assert.equal(answer.isError, true);
  const [refusal, note] = answer.content[0].text.split('\n\nnote: ');
  assert.equal(refusal, 'no semantic index for scripts \u2014 run trevik reindex scripts');
  assert.match(note, /^the semantic index reads no javascript files \(it reads python, typescript, .*\), so the index runs of scripts found nothing to build it from and reindexing builds none; searchCode finds text, and goToDefinition and documentSymbols answer from syntax declarations$/);
  // The demo repository's semantic index answers without the note.
  const demo = await client.callTool({ name: 'semanticSearch', arguments: { repo: 'demo', query: 'match a route' } });
  assert.notEqual(demo.isError, true);
});

test('a class whose supertype the SCIP indexer left out is followed by what its header names', async () => {
  // Compiled CommonJS: scip-typescript records Derived's edge to Base of its
  // own file, but none for Sub, which extends Base through a module that
  // re-exports it (api_1.Base). Ext extends a package's class (events is no
  // module of the repository), which the repository's own EventEmitter is not.
  const lib = join(work, 'rpc', 'lib');
  mkdirSync(lib, { recursive: true });
  const files = {
    'tsconfig.json': '{ "compilerOptions": { "allowJs": true, "noEmit": true }, "include": ["lib/**/*.js"] }\n',
    'lib/base.js': ['"use strict";', 'Object.defineProperty(exports, "__esModule", { value: true });',
      'exports.Derived = exports.Base = void 0;', 'class Base {', '    listen(callback) {', '        return callback;',
      '    }', '}', 'exports.Base = Base;', 'class Derived extends Base {', '}', 'exports.Derived = Derived;', ''].join('\n'),
    'lib/api.js': ['"use strict";', 'Object.defineProperty(exports, "__esModule", { value: true });',
      'const base_1 = require("./base");',
      'Object.defineProperty(exports, "Base", { enumerable: true, get: function () { return base_1.Base; } });', ''].join('\n'),
    'lib/sub.js': ['"use strict";', 'Object.defineProperty(exports, "__esModule", { value: true });',
      'const api_1 = require("./api");', 'class Sub extends api_1.Base {', '}', 'exports.Sub = Sub;', ''].join('\n'),
    'lib/emitter.js': ['"use strict";', 'class EventEmitter {', '    on(name) {', '        return name;', '    }', '}',
      'exports.EventEmitter = EventEmitter;', ''].join('\n'),
    'lib/ext.js': ['"use strict";', 'const events_1 = require("events");', 'class Ext extends events_1.EventEmitter {', '}',
      'exports.Ext = Ext;', ''].join('\n'),
  };
  for (const [path, text] of Object.entries(files)) writeFileSync(join(work, 'rpc', path), text);
  const git = (...args) => execFileSync('git', ['-C', join(work, 'rpc'), ...args], {
    env: { ...process.env, GIT_CONFIG_GLOBAL: '/dev/null', GIT_CONFIG_NOSYSTEM: '1' },
  });
  git('init', '-q', '-b', 'main');
  git('add', '-A');
  git('-c', 'user.name=t', '-c', 'user.email=t@example.com', 'commit', '-qm', 'rpc');
  execFileSync(join(BIN, 'trevik'), ['index', join(work, 'rpc'), '--language', 'typescript', '--no-semantic'],
    { env: { ...process.env, ...env }, stdio: 'pipe' });

  const listen = await call('goToDefinition', { repo: 'rpc', symbol: 'Sub.listen' });
  assert.ok(listen.symbol.endsWith('lib/`base.js`/Base#listen().'), listen.symbol);
  assert.deepEqual(listen.locations.map((l) => [l.path, l.range.start.line]), [['lib/base.js', 4]]);
  // The other tools take the name as goToDefinition does.
  for (const tool of ['findReferences', 'callHierarchy']) {
    assert.equal((await call(tool, { repo: 'rpc', symbol: 'Sub.listen' })).symbol, listen.symbol, tool);
  }
  const sub = await call('typeHierarchy', { repo: 'rpc', symbol: 'Sub' });
  assert.deepEqual(sub.supertypes, []);
  assert.match(sub.note, /^the SCIP data records no supertype of this type, yet its declaration names: api_1\.Base \(scip-typescript .*lib\/`base\.js`\/Base#, lib\/base\.js:4\);/);
  const ext = await call('typeHierarchy', { repo: 'rpc', symbol: 'Ext' });
  assert.match(ext.note, /its declaration names: events_1\.EventEmitter \(not declared in this repository\);/);
  const on = await client.callTool({ name: 'goToDefinition', arguments: { repo: 'rpc', symbol: 'Ext.on' } });
  assert.equal(on.isError, true, on.content[0].text);
  // A type whose edges the indexer recorded gets no note.
  const derived = await call('typeHierarchy', { repo: 'rpc', symbol: 'Derived' });
  assert.deepEqual(derived.supertypes.map((e) => e.symbol.displayName), ['Base']);
  assert.equal(derived.note, undefined);
});

test('an interface says that the interfaces extending it are not among its subtypes', async () => {
  // scip-typescript records Square's edge to Shape, but none for Solid.
  const root = join(work, 'shapes');
  mkdirSync(join(root, 'src'), { recursive: true });
  writeFileSync(join(root, 'tsconfig.json'), '{ "compilerOptions": { "noEmit": true }, "include": ["src/**/*.ts"] }\n');
  writeFileSync(join(root, 'src', 'shapes.ts'), [
    'export interface Shape {', '  area(): number', '}',
    'export interface Solid extends Shape {', '  volume(): number', '}',
    'export class Square implements Shape {', '  area() { return 1 }', '}', ''].join('\n'));
  const git = (...args) => execFileSync('git', ['-C', root, ...args], {
    env: { ...process.env, GIT_CONFIG_GLOBAL: '/dev/null', GIT_CONFIG_NOSYSTEM: '1' },
  });
  git('init', '-q', '-b', 'main');
  git('add', '-A');
  git('-c', 'user.name=t', '-c', 'user.email=t@example.com', 'commit', '-qm', 'shapes');
  execFileSync(join(BIN, 'trevik'), ['index', root, '--language', 'typescript', '--no-semantic'],
    { env: { ...process.env, ...env }, stdio: 'pipe' });

  const shape = await call('typeHierarchy', { repo: 'shapes', symbol: 'Shape' });
  assert.deepEqual(shape.subtypes.map((e) => e.symbol.displayName), ['Square']);
  // Solid's header names Shape, so the note names it too.
  assert.equal(shape.note, 'the SCIP data records no type edge to this type from these types, yet their declarations '
    + 'name it as a supertype, so they are subtypes missing from the list: scip-typescript npm . . src/`shapes.ts`/Solid# '
    + '(src/shapes.ts:4); '
    + 'scip-typescript records the classes that implement an interface but no interface that '
    + 'extends one, so interfaces that extend Shape are not among its subtypes: searchCode "extends Shape" finds them');
  const square = await call('typeHierarchy', { repo: 'shapes', symbol: 'Square' });
  assert.equal(square.note, undefined);
});

test('a type lists as missing the subtypes whose edges the SCIP indexer left out', async () => {
  // scip-python gives a class that a method names before the class is
  // defined no symbol information, so Child's edge to Base is not recorded.
  const root = join(work, 'fwd');
  mkdirSync(join(root, 'pkg'), { recursive: true });
  writeFileSync(join(root, 'pkg', '__init__.py'), '');
  writeFileSync(join(root, 'pkg', 'shapes.py'), [
    'class Base:', '    def same(self, other):', '        return isinstance(other, Child)', '', '',
    'class Child(Base):', '    pass', '', '', 'class Other(Base):', '    pass', '',
    'class Holder:', '    kept = Base', ''].join('\n'));
  const git = (...args) => execFileSync('git', ['-C', root, ...args], {
    env: { ...process.env, GIT_CONFIG_GLOBAL: '/dev/null', GIT_CONFIG_NOSYSTEM: '1' },
  });
  git('init', '-q', '-b', 'main');
  git('add', '-A');
  git('-c', 'user.name=t', '-c', 'user.email=t@example.com', 'commit', '-qm', 'fwd');
  execFileSync(join(BIN, 'trevik'), ['index', root, '--language', 'python', '--no-semantic'],
    { env: { ...process.env, ...env }, stdio: 'pipe' });

  const base = await call('typeHierarchy', { repo: 'fwd', symbol: 'Base' });
  assert.deepEqual(base.subtypes.map((e) => e.symbol.displayName), ['Other']);
  // Holder names Base in its body, not as a supertype.
  assert.match(base.note, /^the SCIP data records no type edge to this type from these types, yet their declarations name it as a supertype, so they are subtypes missing from the list: scip-python \S+ \S+ \S+ `pkg\.shapes`\/Child# \(pkg\/shapes\.py:6\)$/);
  const other = await call('typeHierarchy', { repo: 'fwd', symbol: 'Other' });
  assert.equal(other.note, undefined);
});

test('close() ends the server and the zoekt web server it started', async () => {
  const zoektPid = Number(readFileSync(join(home, 'zoekt-webserver.pid'), 'utf8').trim());
  assert.ok(alive(zoektPid));
  const pid = transport.pid;
  await client.close();
  client = undefined;
  assert.ok(await gone(pid), 'trevik-mcp still runs');
  assert.ok(await gone(zoektPid), 'zoekt-webserver still runs');
});
