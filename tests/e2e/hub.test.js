// The main road as a new user takes it: start the program on a folder, use
// the printed MCP address, hand a second folder to the running instance, and
// stop it with a signal.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { execFile, spawn } from 'node:child_process';
import { mkdirSync, readdirSync, readFileSync, writeFileSync } from 'node:fs';
import path from 'node:path';
import { Client } from '@modelcontextprotocol/sdk/client/index.js';
import { StreamableHTTPClientTransport } from '@modelcontextprotocol/sdk/client/streamableHttp.js';
import { binary, eventually, freePort, request, scratch, skipIfDefaultInstance } from './helpers.js';

// Every descendant of pid, found through /proc.
function descendants(pid) {
  const parent = new Map();
  for (const name of readdirSync('/proc')) {
    if (!/^\d+$/.test(name)) continue;
    try {
      const stat = readFileSync(`/proc/${name}/stat`, 'utf8');
      const fields = stat.slice(stat.lastIndexOf(')') + 2).split(' ');
      parent.set(Number(name), Number(fields[1]));
    } catch {
      // gone meanwhile
    }
  }
  const out = [];
  const walk = (p) => {
    for (const [child, pp] of parent) if (pp === p) { out.push(child); walk(child); }
  };
  walk(pid);
  return out;
}

const alive = (pid) => {
  try {
    process.kill(pid, 0);
    return true;
  } catch {
    return false;
  }
};

async function listTools(url) {
  const client = new Client({ name: 'e2e', version: '1.0.0' });
  await client.connect(new StreamableHTTPClientTransport(new URL(url)));
  try {
    return (await client.listTools()).tools.map((t) => t.name);
  } finally {
    await client.close();
  }
}

test('serve, hand-over, foreign hosts refused, SIGTERM ends everything', async (t) => {
  // Every launch first asks the default admin port; an instance there would
  // take the folders instead.
  if (await skipIfDefaultInstance(t)) return;
  const s = scratch();
  let child;
  try {
    const port = await freePort();
    const adminPort = await freePort();
    const w = path.join(s.root, 'w');
    const w2 = path.join(s.root, 'w2');
    mkdirSync(w);
    mkdirSync(w2);
    const config = path.join(s.root, 'c.json');
    writeFileSync(config, JSON.stringify({ port, adminPort, defaultEnabled: true }));

    child = spawn(binary, ['-config', config, '-workspace', w], { env: s.env, cwd: s.root });
    let err = '';
    child.stderr.on('data', (c) => (err += c));
    const exited = new Promise((resolve) => child.on('exit', (code, signal) => resolve({ code, signal })));

    const state = await eventually(async () => {
      const r = await request(adminPort, { path: '/panel/api/state' });
      const v = JSON.parse(r.body);
      return v.running ? v : null;
    }).catch((e) => assert.fail(`${e.message}: ${err}`));
    assert.equal(state.enabled, true);
    assert.equal(state.port, port);
    assert.equal(state.workspaceRoot, w);
    assert.equal(state.workspaces.length, 1);
    const first = state.workspaces[0];
    assert.equal(first.root, w);
    assert.match(first.endpoint, new RegExp(`^http://127\\.0\\.0\\.1:${port}/mcp/[0-9a-f-]{36}$`));
    // The tool set is the tool layer's business; here the listing must answer.
    assert.ok(Array.isArray(await listTools(first.endpoint)));

    // A second launch with another folder hands it over and prints where it is served.
    const second = await new Promise((resolve) =>
      execFile(binary, ['-config', config, '-workspace', 'w2'], { env: s.env, cwd: s.root }, (e, stdout, stderr) =>
        resolve({ code: e ? e.code : 0, stdout, stderr }),
      ),
    );
    assert.equal(second.code, 0, second.stderr);
    const lines = second.stdout.split('\n');
    assert.equal(lines[0], 'Detected a running nuvra-mcp-server instance; the -workspace directory was registered there.');
    assert.equal(lines[1], `Workspace: ${w2}`);
    const m = /^Local MCP URL: (http:\/\/127\.0\.0\.1:\d+\/mcp\/[0-9a-f-]{36})$/.exec(lines[2]);
    assert.ok(m, lines[2]);
    assert.notEqual(m[1], first.endpoint);
    assert.equal(lines[3], `Control panel: http://127.0.0.1:${adminPort}/panel`);
    assert.equal(lines[4], '');
    assert.ok(Array.isArray(await listTools(m[1])));

    // Requests that do not name the panel itself are refused.
    const foreign = await request(adminPort, { path: '/panel/api/state', headers: { Host: `evil.example:${adminPort}` } });
    assert.equal(foreign.status, 403);
    assert.equal(foreign.body, '{"error":"host not allowed","ok":false}\n');
    const form = await request(adminPort, {
      method: 'POST',
      path: '/panel/api/toggle',
      headers: { 'Content-Type': 'application/x-www-form-urlencoded' },
      body: 'x=1',
    });
    assert.equal(form.status, 415);
    const origin = await request(adminPort, {
      method: 'POST',
      path: '/panel/api/workspaces',
      headers: { 'Content-Type': 'application/json', Origin: 'http://evil.example' },
      body: JSON.stringify({ root: path.join(s.root, 'evil') }),
    });
    assert.equal(origin.status, 403);
    assert.equal((await request(adminPort, { path: '/panel/api/state' })).status, 200);
    assert.equal(JSON.parse((await request(adminPort, { path: '/panel/api/state' })).body).workspaces.length, 2);

    const kids = descendants(child.pid);
    child.kill('SIGTERM');
    const end = await exited;
    assert.deepEqual(end, { code: 0, signal: null }, err);
    child = null;
    assert.deepEqual(kids.filter(alive), []);
    await assert.rejects(request(port, { path: '/health' }));
  } finally {
    if (child) child.kill('SIGKILL');
    s.cleanup();
  }
});
