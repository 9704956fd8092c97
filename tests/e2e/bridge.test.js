// Bridged MCP servers through the real program and the official SDK client,
// configured in the configuration file: the SDK's stateful streamable HTTP
// example server, the filesystem server on a scratch folder and our own
// fixture on the SDK's McpServer (stdio, and stateful HTTP). Their tools
// appear on the workspace endpoint as <bridge>__<tool> and answer; a tool
// the peer adds or removes follows in the next listing; configured headers
// and environment values reach the peer; a killed child or a restarted
// server comes back; removing a bridge removes its tools and its process;
// the panel's state shows each status and no secret.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { mkdirSync, readFileSync, readdirSync, writeFileSync } from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { eventually, freePort, request, scratch, sdkClient, skipIfDefaultInstance, startServing } from './helpers.js';

const here = path.dirname(fileURLToPath(import.meta.url));
const exampleServer = path.join(here, 'node_modules/@modelcontextprotocol/sdk/dist/esm/examples/server/simpleStreamableHttp.js');
const filesystemServer = path.join(here, 'node_modules/@modelcontextprotocol/server-filesystem/dist/index.js');
const peerScript = path.join(here, 'fixtures/bridge_peer.mjs');
// The program's first reconnect wait (5 s otherwise), long enough for a
// poll to see "reconnecting".
const retryMs = '1000';

function alive(pid) {
  try {
    process.kill(pid, 0);
    return true;
  } catch {
    return false;
  }
}

// Process ids whose command line holds `text` as one argument.
function pidsWithArgument(text) {
  const found = [];
  for (const d of readdirSync('/proc')) {
    if (!/^\d+$/.test(d)) continue;
    try {
      if (readFileSync(`/proc/${d}/cmdline`, 'utf8').split('\0').includes(text)) found.push(Number(d));
    } catch {
      // gone meanwhile
    }
  }
  return found;
}

// A server child that prints "listening on port" once it is up.
async function startListening(args, env) {
  const child = spawn(process.execPath, args, { env: { ...process.env, ...env }, stdio: ['ignore', 'pipe', 'pipe'] });
  let out = '';
  child.stdout.on('data', (c) => (out += c));
  child.stderr.on('data', (c) => (out += c));
  await eventually(async () => out.includes('listening on port'), 15000).catch((e) => {
    child.kill('SIGKILL');
    throw new Error(`${e.message}: ${out}`);
  });
  return child;
}

const startExample = (port) => startListening([exampleServer], { MCP_PORT: String(port) });

async function stop(child) {
  if (!child || child.exitCode !== null || child.signalCode !== null) return;
  const exited = new Promise((r) => child.once('exit', r));
  child.kill('SIGKILL');
  await exited;
}

// Ends the program and waits for it, so its last writes into the scratch
// folder are done before the folder is removed.
async function end(child) {
  if (!child || child.exitCode !== null || child.signalCode !== null) return;
  const exited = new Promise((r) => child.once('exit', r));
  child.kill('SIGTERM');
  const force = setTimeout(() => child.kill('SIGKILL'), 10000);
  await exited;
  clearTimeout(force);
}

const names = async (client) => (await client.listTools()).tools.map((t) => t.name);
const textOf = (r) => r.content.map((c) => c.text).join('');
const bridgesOf = async (adminPort) => JSON.parse((await request(adminPort, { path: '/panel/api/state' })).body).bridges;

test('bridges: HTTP and stdio peers re-exported, followed and removed', async (t) => {
  if (await skipIfDefaultInstance(t)) return;
  const s = scratch();
  s.env.NUVRA_TEST_BRIDGE_RETRY_MS = retryMs;
  const pidFile = path.join(s.root, 'peer.pid');
  const stayPidFile = path.join(s.root, 'stay.pid');
  const shared = path.join(s.root, 'shared');
  mkdirSync(shared);
  writeFileSync(path.join(shared, 'note.txt'), 'from the filesystem server\n');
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
        env: { PEER_PID_FILE: pidFile, BRIDGE_MODE: 'sekrit-env-value', HOME: '/nowhere/home' },
        cwd: here,
      },
      { name: 'fs', enabled: true, transport: 'stdio', command: process.execPath, args: [filesystemServer, shared] },
      // Left in place until the program stops.
      { name: 'stay', enabled: true, transport: 'stdio', command: process.execPath, args: [peerScript],
        env: { PEER_PID_FILE: stayPidFile } },
    ];
    let adminPort, state;
    ({ child: server, adminPort, state } = await startServing(s, { bridge: bridges }));
    client = await sdkClient(state.workspaces[0].endpoint);

    await eventually(async () => {
      const n = await names(client);
      return ['web__greet', 'local__echo', 'fs__read_text_file', 'stay__echo'].every((x) => n.includes(x));
    }, 20000);
    const greet = await client.callTool({ name: 'web__greet', arguments: { name: 'Ann' } });
    assert.equal(greet.isError, undefined);
    assert.match(textOf(greet), /Hello, Ann!/);
    const echo = await client.callTool({ name: 'local__echo', arguments: { text: 'hi' } });
    assert.equal(textOf(echo), 'echo:hi');
    const note = await client.callTool({ name: 'fs__read_text_file', arguments: { path: path.join(shared, 'note.txt') } });
    assert.equal(note.isError, undefined);
    assert.equal(textOf(note), 'from the filesystem server\n');
    const outside = await client.callTool({ name: 'fs__read_text_file', arguments: { path: pidFile } });
    assert.equal(outside.isError, true, 'the filesystem server keeps to its folder');

    // The configured variables reach the child with their values, replacing
    // inherited ones; the rest of our environment is inherited.
    const envNames = await client.callTool({ name: 'local__env_names', arguments: {} });
    assert.equal(textOf(envNames), 'BRIDGE_MODE');
    const env = await client.callTool({ name: 'local__env_values', arguments: { names: ['BRIDGE_MODE', 'HOME', 'XDG_CONFIG_HOME'] } });
    assert.deepEqual(JSON.parse(textOf(env)),
      { BRIDGE_MODE: 'sekrit-env-value', HOME: '/nowhere/home', XDG_CONFIG_HOME: s.env.XDG_CONFIG_HOME });
    const listed = (await client.listTools()).tools.find((x) => x.name === 'local__echo');
    assert.equal(listed.description, '[bridge:local] Echoes its text');

    // The child announces its changed list; the next listing follows.
    await client.callTool({ name: 'local__add_tool', arguments: { name: 'extra' } });
    await eventually(async () => (await names(client)).includes('local__extra'));
    await client.callTool({ name: 'local__remove_tool', arguments: { name: 'echo' } });
    await eventually(async () => !(await names(client)).includes('local__echo'));

    // Status of all, with no value of a header or a variable.
    const st = await request(adminPort, { path: '/panel/api/state' });
    assert.doesNotMatch(st.body, /sekrit/);
    const shown = JSON.parse(st.body).bridges;
    assert.deepEqual(shown.map((b) => [b.name, b.status]),
      [['web', 'connected'], ['local', 'connected'], ['fs', 'connected'], ['stay', 'connected']]);
    assert.deepEqual(shown[0].headers, { 'X-Api-Key': '' });
    assert.deepEqual(shown[1].env, { BRIDGE_MODE: '', HOME: '', PEER_PID_FILE: '' });
    assert.ok(shown[1].toolCount >= 5);
    assert.ok(shown[2].toolCount >= 5);

    // A killed child is started again, and a session to an HTTP peer that
    // restarted (it forgot our session) is opened again.
    const firstPid = Number(readFileSync(pidFile, 'utf8'));
    process.kill(firstPid, 'SIGKILL');
    await stop(example);
    example = await startExample(examplePort);
    // The restarted peer answers our next request 404 (session not found),
    // which ends the session; the call itself fails as a result.
    const lost = await client.callTool({ name: 'web__greet', arguments: { name: 'Bo' } });
    assert.equal(lost.isError, true);
    // Each goes through "reconnecting" back to "connected".
    const seen = [new Set(), new Set()];
    let last;
    await eventually(async () => {
      const b = await bridgesOf(adminPort);
      last = b;
      b.slice(0, 2).forEach((x, i) => seen[i].add(x.status));
      return seen.every((x) => x.has('reconnecting')) && b.every((x) => x.status === 'connected') &&
        Number(readFileSync(pidFile, 'utf8')) !== firstPid;
    }, 20000).catch((e) => {
      throw new Error(`${e.message}: ${JSON.stringify(last)} ${[...seen[0]]} ${[...seen[1]]}`);
    });
    const again = await client.callTool({ name: 'web__greet', arguments: { name: 'Bo' } });
    assert.match(textOf(again), /Hello, Bo!/);
    const echoAgain = await client.callTool({ name: 'local__echo', arguments: { text: 'back' } });
    assert.equal(textOf(echoAgain), 'echo:back');

    // Removing stdio bridges from the file removes their tools and children.
    const pid = Number(readFileSync(pidFile, 'utf8'));
    const fsPids = pidsWithArgument(shared);
    assert.equal(fsPids.length, 1);
    assert.ok(alive(pid));
    const configFile = path.join(s.root, 'c.json');
    const cfg = JSON.parse(readFileSync(configFile, 'utf8'));
    cfg.bridge = cfg.bridge.filter((b) => b.name !== 'local' && b.name !== 'fs');
    writeFileSync(configFile, JSON.stringify(cfg));
    await eventually(async () => !(await names(client)).some((n) => n.startsWith('local__') || n.startsWith('fs__')));
    await eventually(async () => !alive(pid) && !alive(fsPids[0]));
    assert.deepEqual(pidsWithArgument(shared), []);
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
    await end(server);
    await stop(example);
    s.cleanup();
  }
});

test('bridges: headers and a session id override reach a stateful HTTP peer, which announces changes on its stream', async (t) => {
  if (await skipIfDefaultInstance(t)) return;
  const s = scratch();
  s.env.NUVRA_TEST_BRIDGE_RETRY_MS = retryMs;
  const log = path.join(s.root, 'requests.jsonl');
  let server, peer, client;
  try {
    const peerPort = await freePort();
    peer = await startListening([peerScript, '--http', String(peerPort)], { PEER_REQUEST_LOG: log });
    const url = `http://127.0.0.1:${peerPort}/mcp`;
    // Accept replaces the client's own (the peer still needs both types);
    // names are written in lower case and sent under their usual spelling.
    const accept = 'text/event-stream, application/json';
    const bridges = [
      { name: 'hdr', url, enabled: true, transport: 'http', headers: { accept, 'x-trace-tag': 'tag-1' } },
      { name: 'sid', url, enabled: true, transport: 'http', headers: { 'Mcp-Session-Id': 'fixed-session' } },
    ];
    let adminPort, state;
    ({ child: server, adminPort, state } = await startServing(s, { bridge: bridges }));
    client = await sdkClient(state.workspaces[0].endpoint);
    await eventually(async () => (await names(client)).includes('hdr__echo'), 20000);

    const got = JSON.parse(textOf(await client.callTool({ name: 'hdr__headers', arguments: {} })));
    assert.equal(got.accept, accept);
    assert.equal(got['x-trace-tag'], 'tag-1');

    // The configured session id goes on every request in place of ours,
    // the initialize included: the peer knows no such session and refuses,
    // so the bridge never connects and says why.
    const sidStatus = await eventually(async () => {
      const b = (await bridgesOf(adminPort)).find((x) => x.name === 'sid');
      return b.status === 'error' ? b : null;
    });
    assert.match(sidStatus.lastError, /Session not found/);
    assert.equal(sidStatus.toolCount, 0);
    assert.ok(!(await names(client)).some((n) => n.startsWith('sid__')));

    // A tool the peer adds is announced on the session's GET event stream
    // (not tied to any request), and the next listing has it; so for one
    // it removes.
    await client.callTool({ name: 'hdr__add_tool', arguments: { name: 'extra' } });
    await eventually(async () => (await names(client)).includes('hdr__extra'));
    assert.equal(textOf(await client.callTool({ name: 'hdr__extra', arguments: {} })), 'extra here');
    await client.callTool({ name: 'hdr__remove_tool', arguments: { name: 'echo' } });
    await eventually(async () => !(await names(client)).includes('hdr__echo'));

    const requests = readFileSync(log, 'utf8').trim().split('\n').map((l) => JSON.parse(l));
    const mine = requests.filter((r) => r.headers['x-trace-tag'] === 'tag-1');
    const others = requests.filter((r) => r.headers['x-trace-tag'] !== 'tag-1');
    assert.ok(mine.some((r) => r.method === 'GET'), 'the event stream was opened');
    assert.deepEqual([...new Set(mine.map((r) => r.headers.accept))], [accept]);
    assert.ok(others.length > 0);
    assert.deepEqual([...new Set(others.map((r) => r.headers['mcp-session-id']))], ['fixed-session']);
    assert.ok(others.some((r) => r.rpc === 'initialize'));
  } finally {
    await client?.close().catch(() => {});
    await end(server);
    await stop(peer);
    s.cleanup();
  }
});
