// Bridged MCP servers through the real program and the official SDK client:
// the SDK's stateful streamable HTTP example server and a stdio child on the
// SDK's McpServer, configured in the configuration file. Their tools appear
// on the workspace endpoint as <bridge>__<tool> and answer; a tool the child
// removes leaves the next listing; removing the stdio bridge removes its
// tools and its process; the panel's state shows each status and no secret.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { readFileSync, writeFileSync } from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { eventually, freePort, request, scratch, sdkClient, skipIfDefaultInstance, startServing } from './helpers.js';

const here = path.dirname(fileURLToPath(import.meta.url));
const exampleServer = path.join(here, 'node_modules/@modelcontextprotocol/sdk/dist/esm/examples/server/simpleStreamableHttp.js');
const peerScript = path.join(here, 'fixtures/bridge_peer.mjs');

function alive(pid) {
  try {
    process.kill(pid, 0);
    return true;
  } catch {
    return false;
  }
}

async function startExample(port) {
  const child = spawn(process.execPath, [exampleServer], {
    env: { ...process.env, MCP_PORT: String(port) },
    stdio: ['ignore', 'pipe', 'pipe'],
  });
  let out = '';
  child.stdout.on('data', (c) => (out += c));
  child.stderr.on('data', (c) => (out += c));
  await eventually(async () => out.includes('listening on port'), 15000);
  return child;
}

const names = async (client) => (await client.listTools()).tools.map((t) => t.name);
const textOf = (r) => r.content.map((c) => c.text).join('');

test('bridges: HTTP and stdio peers re-exported, followed and removed', async (t) => {
  if (await skipIfDefaultInstance(t)) return;
  const s = scratch();
  const pidFile = path.join(s.root, 'peer.pid');
  const stayPidFile = path.join(s.root, 'stay.pid');
  let server, example, client;
  try {
    const examplePort = await freePort();
    example = await startExample(examplePort);
    const bridges = [
      {
        name: 'web',
        url: `http://127.0.0.1:${examplePort}/mcp`,
        enabled: true,
        transport: 'http',
        headers: { 'X-Api-Key': 'sekrit-header-value' },
      },
      {
        name: 'local',
        enabled: true,
        transport: 'stdio',
        command: process.execPath,
        args: [peerScript],
        env: { PEER_PID_FILE: pidFile, BRIDGE_MODE: 'sekrit-env-value' },
        cwd: here,
      },
      // Left in place until the program stops.
      { name: 'stay', enabled: true, transport: 'stdio', command: process.execPath, args: [peerScript],
        env: { PEER_PID_FILE: stayPidFile } },
    ];
    let adminPort, state;
    ({ child: server, adminPort, state } = await startServing(s, { bridge: bridges }));
    client = await sdkClient(state.workspaces[0].endpoint);

    await eventually(async () => {
      const n = await names(client);
      return n.includes('web__greet') && n.includes('local__echo') && n.includes('stay__echo') ? n : null;
    }, 20000);
    const greet = await client.callTool({ name: 'web__greet', arguments: { name: 'Ann' } });
    assert.equal(greet.isError, undefined);
    assert.match(textOf(greet), /Hello, Ann!/);
    const echo = await client.callTool({ name: 'local__echo', arguments: { text: 'hi' } });
    assert.equal(textOf(echo), 'echo:hi');
    const env = await client.callTool({ name: 'local__env_names', arguments: {} });
    assert.equal(textOf(env), 'BRIDGE_MODE');
    const listed = (await client.listTools()).tools.find((x) => x.name === 'local__echo');
    assert.equal(listed.description, '[bridge:local] Echoes its text');

    // The child announces its changed list; the next listing follows.
    await client.callTool({ name: 'local__add_tool', arguments: { name: 'extra' } });
    await eventually(async () => (await names(client)).includes('local__extra'));
    await client.callTool({ name: 'local__remove_tool', arguments: { name: 'echo' } });
    await eventually(async () => !(await names(client)).includes('local__echo'));

    // Status of both, with no value of a header or a variable.
    const st = await request(adminPort, { path: '/panel/api/state' });
    assert.doesNotMatch(st.body, /sekrit/);
    const shown = JSON.parse(st.body).bridges;
    assert.deepEqual(shown.map((b) => [b.name, b.status]),
      [['web', 'connected'], ['local', 'connected'], ['stay', 'connected']]);
    assert.deepEqual(shown[0].headers, { 'X-Api-Key': '' });
    assert.deepEqual(shown[1].env, { BRIDGE_MODE: '', PEER_PID_FILE: '' });
    assert.ok(shown[1].toolCount >= 5);

    // A child that dies is started again, and so is a session to an HTTP
    // peer that restarted (it forgot our session).
    const firstPid = Number(readFileSync(pidFile, 'utf8'));
    await client.callTool({ name: 'local__exit', arguments: {} });
    example.kill('SIGKILL');
    await new Promise((r) => example.once('exit', r));
    example = await startExample(examplePort);
    // The restarted peer answers our next request 404 (session not found),
    // which ends the session; the call itself fails as a result.
    const lost = await client.callTool({ name: 'web__greet', arguments: { name: 'Bo' } });
    assert.equal(lost.isError, true);
    const status = async () => JSON.parse((await request(adminPort, { path: '/panel/api/state' })).body).bridges;
    // Each goes through "reconnecting" back to "connected".
    const seen = [new Set(), new Set()];
    let last;
    await eventually(async () => {
      const b = await status();
      last = b;
      b.slice(0, 2).forEach((x, i) => seen[i].add(x.status));
      return seen.every((s) => s.has('reconnecting')) && b.every((x) => x.status === 'connected') &&
        Number(readFileSync(pidFile, 'utf8')) !== firstPid;
    }, 25000).catch((e) => {
      throw new Error(`${e.message}: ${JSON.stringify(last)} ${[...seen[0]]} ${[...seen[1]]}`);
    });
    const again = await client.callTool({ name: 'web__greet', arguments: { name: 'Bo' } });
    assert.match(textOf(again), /Hello, Bo!/);

    // Removing the stdio bridge from the file removes its tools and its child.
    const pid = Number(readFileSync(pidFile, 'utf8'));
    assert.ok(alive(pid));
    const configFile = path.join(s.root, 'c.json');
    const cfg = JSON.parse(readFileSync(configFile, 'utf8'));
    cfg.bridge = cfg.bridge.filter((b) => b.name !== 'local');
    writeFileSync(configFile, JSON.stringify(cfg));
    await eventually(async () => !(await names(client)).some((n) => n.startsWith('local__')));
    await eventually(async () => !alive(pid));
    assert.ok((await names(client)).includes('web__greet'));

    // Stopping the program ends the children of the bridges left.
    const stayPid = Number(readFileSync(stayPidFile, 'utf8'));
    assert.ok(alive(stayPid));
    await client.close();
    client = null;
    const exited = new Promise((r) => server.once('exit', r));
    server.kill('SIGTERM');
    await exited;
    server = null;
    await eventually(async () => !alive(stayPid), 5000);
  } finally {
    await client?.close().catch(() => {});
    server?.kill('SIGTERM');
    example?.kill('SIGKILL');
  }
});
