// Round trips of tools/call through the official MCP SDK client against
// trevik-mcp: p50/p95/p99 per call. Started by mcp_bench, which publishes the
// snapshots first and passes TREVIK_HOME, TREVIK_BIN_DIR and MCP_BENCH_CASES
// (a JSON list of {label, name, arguments}).
import { Client } from '@modelcontextprotocol/sdk/client/index.js';
import { StdioClientTransport } from '@modelcontextprotocol/sdk/client/stdio.js';

const ITERATIONS = Number(process.env.MCP_BENCH_ITERATIONS || 300);
const WARMUP = 20;
const cases = JSON.parse(process.env.MCP_BENCH_CASES);

function percentile(sorted, p) {
  return sorted[Math.min(sorted.length - 1, Math.floor((p / 100) * sorted.length))];
}

const transport = new StdioClientTransport({
  command: `${process.env.TREVIK_BIN_DIR}/trevik-mcp`,
  env: { TREVIK_HOME: process.env.TREVIK_HOME, PATH: `${process.env.TREVIK_BIN_DIR}:${process.env.PATH}` },
  stderr: 'inherit',
});
const client = new Client({ name: 'mcp-bench', version: '1.0.0' });
const connectStart = process.hrtime.bigint();
await client.connect(transport);
console.log(`connect (spawn + initialize): ${(Number(process.hrtime.bigint() - connectStart) / 1e6).toFixed(1)} ms`);

for (const { label, name, arguments: args, iterations } of cases) {
  const count = iterations || ITERATIONS;
  const first = await client.callTool({ name, arguments: args });
  if (first.isError) {
    console.log(`${label}: skipped (${first.content[0].text})`);
    continue;
  }
  for (let i = 0; i < WARMUP; i++) await client.callTool({ name, arguments: args });
  const times = [];
  for (let i = 0; i < count; i++) {
    const start = process.hrtime.bigint();
    await client.callTool({ name, arguments: args });
    times.push(Number(process.hrtime.bigint() - start) / 1e6);
  }
  times.sort((a, b) => a - b);
  const f = (v) => v.toFixed(2).padStart(8);
  console.log(`${label.padEnd(44)} n=${count}  p50 ${f(percentile(times, 50))} ms  p95 ${f(percentile(times, 95))} ms  p99 ${f(percentile(times, 99))} ms`);
}
await client.close();
