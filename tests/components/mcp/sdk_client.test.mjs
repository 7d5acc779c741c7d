// trevik-mcp driven by the official MCP SDK client, as an agent drives it.
// Run by ctest with TREVIK_BIN_DIR (the build's programs) in the environment.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { Client } from '@modelcontextprotocol/sdk/client/index.js';
import { StdioClientTransport } from '@modelcontextprotocol/sdk/client/stdio.js';
import { McpError } from '@modelcontextprotocol/sdk/types.js';
import { gone } from './process_alive.mjs';

const BIN = process.env.TREVIK_BIN_DIR;
assert.ok(BIN, 'TREVIK_BIN_DIR must name the build\'s program directory');

let home;
let client;
let transport;

before(async () => {
  home = mkdtempSync(join(tmpdir(), 'trevik-mcp-sdk-'));
  transport = new StdioClientTransport({
    command: join(BIN, 'trevik-mcp'),
    env: { TREVIK_HOME: home, PATH: `${BIN}:${process.env.PATH}` },
    stderr: 'inherit',
  });
  client = new Client({ name: 'trevik-test', version: '1.0.0' });
  await client.connect(transport);
});

after(() => {
  rmSync(home, { recursive: true, force: true });
});

test('the handshake names the server, the version `trevik --version` prints, and its tools capability', () => {
  const version = execFileSync(join(BIN, 'trevik'), ['--version'], { encoding: 'utf8' }).trim().split(' ')[1];
  assert.deepEqual(client.getServerVersion(), { name: 'trevik-mcp', version });
  assert.ok(client.getServerCapabilities().tools);
});

test('lists the ten tools in order with object schemas', async () => {
  const { tools } = await client.listTools();
  assert.deepEqual(tools.map((t) => t.name), [
    'documentSymbols', 'goToDefinition', 'findReferences', 'callHierarchy', 'typeHierarchy',
    'getIndexStatus', 'searchCode', 'semanticSearch', 'blastRadius', 'indexRepo',
  ]);
  for (const tool of tools) {
    assert.equal(tool.inputSchema.type, 'object', tool.name);
    assert.ok(tool.description.length > 0, tool.name);
  }
  const semantic = tools.find((t) => t.name === 'semanticSearch');
  assert.deepEqual(semantic.inputSchema.required, ['repo', 'query']);
});

test('a repository nobody registered is a tool error, not a protocol error', async () => {
  const answer = await client.callTool({ name: 'goToDefinition', arguments: { repo: 'unknown', symbol: 'x' } });
  assert.equal(answer.isError, true);
  assert.equal(answer.content[0].text, "unknown repository 'unknown'; no repository is registered (indexRepo indexes one)");
  // The status says so too, with its fields.
  const status = await client.callTool({ name: 'getIndexStatus', arguments: { repo: 'unknown' } });
  assert.equal(status.isError, true);
  assert.equal(status.structuredContent.indexed, false);
});

test('an unknown tool and a missing argument are invalid params', async () => {
  await assert.rejects(client.callTool({ name: 'noSuchTool', arguments: {} }), (error) => {
    assert.ok(error instanceof McpError);
    assert.equal(error.code, -32602);
    return true;
  });
  await assert.rejects(client.callTool({ name: 'documentSymbols', arguments: { repo: 'x' } }), (error) => {
    assert.equal(error.code, -32602);
    assert.match(error.message, /missing required parameter 'path'/);
    return true;
  });
});

test('close() ends the server', async () => {
  const pid = transport.pid;
  assert.ok(pid > 0);
  await client.close();
  assert.equal(await gone(pid, 5000), true);
});
