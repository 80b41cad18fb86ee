// Drives `murvel mcp serve` with the official MCP TypeScript SDK client:
// connect, negotiated version, tool listing (validated by the SDK), every
// tool with valid and invalid arguments (the attestation tool then checked by
// `murvel check`), a clean close, and JSON-RPC batches per revision.
//
// Usage: node conformance.mjs /path/to/murvel
import { Client } from '@modelcontextprotocol/sdk/client/index.js';
import { StdioClientTransport } from '@modelcontextprotocol/sdk/client/stdio.js';
import { LATEST_PROTOCOL_VERSION } from '@modelcontextprotocol/sdk/types.js';
import { spawn, spawnSync, execFileSync } from 'node:child_process';
import { createHash } from 'node:crypto';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';

const murvel = process.argv[2];
assert.ok(murvel && fs.existsSync(murvel), 'usage: node conformance.mjs /path/to/murvel');

// A repository with a synced context cache, under a throw-away HOME.
const sandbox = fs.mkdtempSync(path.join(os.tmpdir(), 'murvel-mcp-'));
const home = path.join(sandbox, 'home');
const repo = path.join(sandbox, 'repo');
const platform = path.join(repo, '.murvel', '.platform');
fs.mkdirSync(path.join(platform, 'specs', 'auth'), { recursive: true });
fs.mkdirSync(path.join(home, '.murvel', 'user', 'memory'), { recursive: true });
execFileSync('git', ['init', '-q', repo]);
fs.writeFileSync(path.join(platform, 'murvelstate.yaml'), [
  'metadata:', '  version: 2', '  serial: 7',
  'architecture:', '  api-server:', '    type: service', '    description: Public HTTP API', '',
].join('\n'));
fs.writeFileSync(path.join(platform, 'specs', 'auth', 'spec.md'), '# Auth\n\nTokens expire after an hour.\n');
fs.writeFileSync(path.join(platform, 'murvelmap.yaml'), 'architecture.api-server:\n- file: src/api/server.py\n- src/api/\n');
fs.writeFileSync(path.join(platform, 'murvelrules.yaml'),
  'principles:\n  thin-handlers:\n    description: Handlers stay thin\n    scope: [architecture.api-server]\n');
fs.writeFileSync(path.join(platform, 'memories.json'), JSON.stringify([{ key: 'db', content: 'Use Postgres.' }]));
fs.writeFileSync(path.join(home, '.murvel', 'user', 'memory', 'style.md'), '---\ntitle: Style\n---\nPrefer small modules.\n');

const env = { HOME: home, PATH: process.env.PATH };
let failures = 0;
async function check(name, fn) {
  try {
    await fn();
    console.log(`ok - ${name}`);
  } catch (e) {
    failures += 1;
    console.log(`not ok - ${name}\n  ${String(e && e.stack || e).split('\n').join('\n  ')}`);
  }
}

class RecordingTransport extends StdioClientTransport {
  setProtocolVersion(version) { this.negotiated = version; }
}

const transport = new RecordingTransport({ command: murvel, args: ['mcp', 'serve'], cwd: repo, env, stderr: 'pipe' });
const client = new Client({ name: 'murvel-conformance', version: '1.0.0' });

await check('connect and negotiate the protocol version', async () => {
  await client.connect(transport);
  assert.equal(transport.negotiated, LATEST_PROTOCOL_VERSION);
  assert.equal(client.getServerVersion().name, 'murvel');
  assert.ok(client.getServerCapabilities().tools, 'tools capability announced');
});

let tools = [];
await check('listTools passes the SDK schema validation', async () => {
  ({ tools } = await client.listTools());
  assert.deepEqual(tools.map((t) => t.name).sort(),
    ['get_findings', 'get_memories', 'get_specs', 'get_state_entry', 'impact_of_paths', 'lookup_file', 'rules_for_files',
      'write_attestation', 'write_memory', 'write_rule', 'write_skill']);
  for (const t of tools) {
    assert.equal(t.inputSchema.type, 'object');
    assert.equal(t.annotations.readOnlyHint, !t.name.startsWith('write_'), t.name);
  }
});

await check('ping', async () => {
  assert.deepEqual(await client.ping(), {});
});

const calls = [
  // [tool, valid arguments, what the answer holds, invalid arguments]
  ['get_state_entry', { path: 'architecture.api-server' }, (r) => r.structuredContent.entry.type === 'service',
    { path: 42 }],
  ['get_state_entry', {}, (r) => r.structuredContent.categories.architecture === 1, { extra: true }],
  ['lookup_file', { file: './src/api/server.py' },
    (r) => r.structuredContent.elements[0].path === 'architecture.api-server', {}],
  ['rules_for_files', { files: ['src/api/server.py'] },
    (r) => r.structuredContent.files['src/api/server.py'][0].slug === 'thin-handlers', { files: [] }],
  ['impact_of_paths', { paths: ['src/api/new.py', 'docs/x.md'] },
    (r) => r.structuredContent.affected_elements['architecture.api-server'][0] === 'src/api/new.py'
      && r.structuredContent.unmapped_files[0] === 'docs/x.md', { paths: [1] }],
  ['get_specs', { domain: 'auth' }, (r) => r.structuredContent.content.includes('Tokens expire'), { domain: '../x' }],
  ['get_specs', {}, (r) => r.structuredContent.specs[0].title === 'Auth', { domain: '' }],
  ['get_memories', { query: 'postgres' }, (r) => r.structuredContent.memories.length === 1, { limit: 0 }],
  ['get_memories', {}, (r) => r.structuredContent.memories.length === 2, { limit: 'ten' }],
  ['get_memories', { key: 'db' }, (r) => r.structuredContent.memories.length === 1
    && r.structuredContent.memories[0].content === 'Use Postgres.', { key: 'nope' }],
  ['write_memory', { content: 'Prefer small commits.', name: 'Small commits', scope: 'personal' },
    (r) => r.structuredContent.scope === 'personal'
      && fs.existsSync(path.join(home, '.murvel', 'user', 'memory', 'small-commits.md')),
    { content: 'x', name: 'y', scope: 'system' }],
];
for (const [name, good, holds, bad] of calls) {
  await check(`${name} ${JSON.stringify(good)} answers`, async () => {
    const r = await client.callTool({ name, arguments: good });
    assert.equal(r.isError, false, JSON.stringify(r));
    assert.equal(r.content[0].type, 'text');
    assert.ok(holds(r), JSON.stringify(r));
  });
  await check(`${name} ${JSON.stringify(bad)} is a tool error`, async () => {
    const r = await client.callTool({ name, arguments: bad });
    assert.equal(r.isError, true, JSON.stringify(r));
    assert.ok(r.content[0].text.length > 0);
  });
}

// The attestation tool: a staged change, the attestation written for it, and
// the commit gate (`murvel check`) accepting it.
await check('write_attestation writes what murvel check accepts', async () => {
  fs.writeFileSync(path.join(platform, 'config.yaml'), 'project_name: demo\n');  // the gate is on
  fs.writeFileSync(path.join(repo, 'feature.txt'), 'hello\r\nworld\n');
  execFileSync('git', ['add', 'feature.txt'], { cwd: repo });
  const diff = execFileSync('git', ['diff', '--staged'], { cwd: repo }).toString('latin1').replaceAll('\r\n', '\n');
  const hash = createHash('sha256').update(Buffer.from(diff, 'latin1')).digest('hex');
  const fields = {
    staged_diff_hash: hash, model: 'conformance-model', summary: 'Adds a greeting.', agent: 'claude-code',
    provider: 'anthropic', agent_id: 'a-1', task_type: 'feature', provenance: { type: 'ad-hoc' },
    rules: { checked: true, applicable: [] },
    arch_changes: Object.fromEntries(['architecture', 'data_model', 'data_flows', 'rules', 'capabilities',
      'surface_area', 'external_services', 'tech_stack'].map((p) => [p, { changed: false }])),
  };
  const attestation = path.join(repo, '.murvel', '.commit-attestation.yaml');
  const bad = await client.callTool({ name: 'write_attestation', arguments: { ...fields, provenance: { type: 'x' } } });
  assert.equal(bad.isError, true, JSON.stringify(bad));
  assert.match(bad.content[0].text, /provenance\.type must be one of/);
  assert.equal(fs.existsSync(attestation), false, 'a refusal writes nothing');
  assert.notEqual(spawnSync(murvel, ['check'], { cwd: repo, env }).status, 0, 'the gate holds without it');

  const r = await client.callTool({ name: 'write_attestation', arguments: fields });
  assert.equal(r.isError, false, JSON.stringify(r));
  assert.equal(r.structuredContent.path, '.murvel/.commit-attestation.yaml');
  const gate = spawnSync(murvel, ['check'], { cwd: repo, env, encoding: 'utf8' });
  assert.equal(gate.status, 0, gate.stdout + gate.stderr);
});

await check('an unknown tool is a protocol error', async () => {
  await assert.rejects(client.callTool({ name: 'write_everything', arguments: {} }), /Unknown tool/);
});

await check('the session closes cleanly', async () => {
  await client.close();
});

// Without the SDK: the server ends by itself with status 0 when its input
// ends, and writes nothing but protocol lines. Also the time from start to
// the first answer.
await check('end of input ends the server with status 0', async () => {
  const started = process.hrtime.bigint();
  const child = spawn(murvel, ['mcp', 'serve'], { cwd: repo, env, stdio: ['pipe', 'pipe', 'pipe'] });
  let out = '';
  let firstAnswerMs = null;
  child.stdout.on('data', (d) => {
    if (firstAnswerMs === null) firstAnswerMs = Number(process.hrtime.bigint() - started) / 1e6;
    out += d;
  });
  child.stdin.write(JSON.stringify({ jsonrpc: '2.0', id: 1, method: 'initialize',
    params: { protocolVersion: '2024-11-05', capabilities: {}, clientInfo: { name: 'raw', version: '0' } } }) + '\n');
  child.stdin.end();
  const code = await new Promise((resolve) => child.on('close', resolve));
  assert.equal(code, 0);
  const lines = out.trim().split('\n');
  assert.equal(lines.length, 1);
  assert.equal(JSON.parse(lines[0]).result.protocolVersion, '2024-11-05');
  console.log(`# start to first answer: ${firstAnswerMs.toFixed(1)} ms (includes node's process spawn)`);
});

// Batches: answered under 2025-03-26, the one revision that has them, and
// refused under the later ones, which took them out.
async function rawSession(version, lines) {
  const child = spawn(murvel, ['mcp', 'serve'], { cwd: repo, env, stdio: ['pipe', 'pipe', 'pipe'] });
  let out = '';
  child.stdout.on('data', (d) => { out += d; });
  const init = { jsonrpc: '2.0', id: 0, method: 'initialize',
    params: { protocolVersion: version, capabilities: {}, clientInfo: { name: 'raw', version: '0' } } };
  for (const m of [init, { jsonrpc: '2.0', method: 'notifications/initialized' }, ...lines])
    child.stdin.write(JSON.stringify(m) + '\n');
  child.stdin.end();
  assert.equal(await new Promise((resolve) => child.on('close', resolve)), 0);
  return out.trim().split('\n').map((l) => JSON.parse(l));
}
const batch = [{ jsonrpc: '2.0', id: 1, method: 'ping' }, { jsonrpc: '2.0', method: 'notifications/cancelled',
  params: { requestId: 9 } }, { jsonrpc: '2.0', id: 2, method: 'tools/list' }];
await check('a batch under 2025-03-26 gets the array of its answers', async () => {
  const [init, answers] = await rawSession('2025-03-26', [batch]);
  assert.equal(init.result.protocolVersion, '2025-03-26');
  assert.ok(Array.isArray(answers), JSON.stringify(answers));
  assert.deepEqual(answers.map((a) => a.id), [1, 2]);
  assert.deepEqual(answers[0].result, {});
  assert.ok(answers[1].result.tools.some((t) => t.name === 'write_attestation'));
});
await check('a batch under 2025-06-18 is an invalid request', async () => {
  const [init, refused] = await rawSession('2025-06-18', [batch]);
  assert.equal(init.result.protocolVersion, '2025-06-18');
  assert.equal(refused.error.code, -32600);
});

fs.rmSync(sandbox, { recursive: true, force: true });
if (failures) {
  console.log(`${failures} check(s) failed`);
  process.exit(1);
}
console.log('all checks passed');
