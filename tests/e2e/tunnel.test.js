// The tunnel through the real program against the test frp server
// (fixtures/frp_server.cjs): switched on in the panel, the workspace is
// reachable at its public address; switched off, the proxies close and the
// choice is stored; a restart with it stored reconnects by itself; the
// placeholder token and an unverifiable certificate are refused before any
// login; no log holds the token.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { existsSync, readFileSync, readdirSync } from 'node:fs';
import path from 'node:path';
import { eventually, request, scratch, sdkClient, skipIfDefaultInstance, startFrpServer, startServing } from './helpers.js';

const TOKEN = 'e2e-frp-token-7f3a91';
const json = { 'Content-Type': 'application/json' };

const startFixture = (dir) => startFrpServer(dir, TOKEN);

function frpBlock(fix, extra = {}) {
  return {
    serverAddr: '127.0.0.1', serverPort: fix.port, token: TOKEN, proxyType: 'http', proxyName: 'web',
    remotePort: fix.publicPort, customDomains: ['127.0.0.1'],
    tls: { enable: true, serverName: '', caFile: fix.ca }, ...extra,
  };
}

async function sdkClientWithHeaders(endpoint, headers) {
  const { Client } = await import('@modelcontextprotocol/sdk/client/index.js');
  const { StreamableHTTPClientTransport } = await import('@modelcontextprotocol/sdk/client/streamableHttp.js');
  const client = new Client({ name: 'e2e', version: '1.0.0' });
  await client.connect(new StreamableHTTPClientTransport(new URL(endpoint), { requestInit: { headers } }));
  return client;
}

const panelState = async (adminPort) => JSON.parse((await request(adminPort, { path: '/panel/api/state' })).body);
const toggle = (adminPort) => request(adminPort, { method: 'POST', path: '/panel/api/frp/toggle', headers: json, body: '{}' });

function allLogs(root) {
  let text = '';
  const walk = (d) => {
    for (const e of readdirSync(d, { withFileTypes: true })) {
      const p = path.join(d, e.name);
      if (e.isDirectory()) walk(p);
      else if (e.name.endsWith('.log')) text += readFileSync(p, 'utf8');
    }
  };
  if (existsSync(root)) walk(root);
  return text;
}

// Once multiplexed (tcpMux, the default) and once with a connection per
// work connection.
for (const tc of [{ name: 'tcpMux on (the default)', extra: {}, mux: true },
  { name: 'tcpMux off', extra: { tcpMux: false }, mux: false }]) {
test(`the tunnel through the real program, ${tc.name}`, async (t) => {
  if (await skipIfDefaultInstance(t)) return;
  const s = scratch();
  const fix = await startFixture(path.join(s.root, 'frps'));
  let child;
  try {
    const started = await startServing(s, { frp: frpBlock(fix, tc.extra) });
    child = started.child;
    const { adminPort } = started;

    // Nothing is published until the user switches the tunnel on.
    await new Promise((r) => setTimeout(r, 300));
    assert.equal((await fix.report()).loginAttempts, 0);
    assert.equal((await panelState(adminPort)).frp.enabled, false);

    const on = await toggle(adminPort);
    assert.equal(on.status, 200, on.body);
    const st = await eventually(async () => {
      const v = await panelState(adminPort);
      return v.frp.status === 'connected' && v.frp.publicUrl ? v : null;
    });
    assert.equal(st.frp.publicUrl, `http://127.0.0.1:${fix.publicPort}`);
    for (const w of st.workspaces.filter((w) => w.enabled !== false)) {
      assert.equal(w.publicEndpoint, `${st.frp.publicUrl}/mcp/${w.id}`);
    }

    // Published requests need the access token the panel shows, made now and
    // stored protected; local ones need none.
    const access = st.frp.accessToken;
    assert.match(access, /^[A-Za-z0-9_-]{43}$/);
    const storedCfg = JSON.parse(readFileSync(path.join(s.root, 'c.json'), 'utf8'));
    assert.ok(storedCfg.frp.accessToken.startsWith('dpapi:'), storedCfg.frp.accessToken);
    assert.ok(!storedCfg.frp.accessToken.includes(access));
    const publicEndpoint = st.workspaces[0].publicEndpoint;
    assert.deepEqual(st.publicClientGuides.map((g) => g.label), ['Claude Desktop', 'Cursor', 'Custom MCP Client']);
    const desktop = JSON.parse(st.publicClientGuides[0].config).mcpServers.vscode;
    assert.deepEqual(desktop, { headers: { Authorization: `Bearer ${access}` }, url: publicEndpoint });
    for (const g of st.publicClientGuides.slice(1)) {
      assert.ok(g.config.endsWith(`${publicEndpoint} with the header Authorization: Bearer ${access}`), g.config);
    }
    const init = JSON.stringify({ jsonrpc: '2.0', id: 1, method: 'initialize',
      params: { protocolVersion: '2025-06-18', capabilities: {}, clientInfo: { name: 'e2e', version: '1' } } });
    const post = (headers) => fetch(publicEndpoint, { method: 'POST', body: init,
      headers: { 'Content-Type': 'application/json', Accept: 'application/json, text/event-stream', ...headers } });
    for (const headers of [{}, { Authorization: 'Bearer wrong' }, { 'X-Forwarded-For': '127.0.0.1' }]) {
      const r = await post(headers);
      assert.equal(r.status, 401, JSON.stringify(headers));
      assert.equal(r.headers.get('www-authenticate'), 'Bearer');
      const body = await r.json();
      assert.equal(body.jsonrpc, '2.0');
      assert.equal(body.error.code, -32001);
    }
    await assert.rejects(sdkClient(publicEndpoint), /a bearer access token is required/);

    // The SDK client lists tools at the public address, through the tunnel,
    // with the token; at the local address without one.
    for (const [endpoint, headers] of [[publicEndpoint, { Authorization: `Bearer ${access}` }],
      [st.workspaces[0].endpoint, {}]]) {
      const client = await sdkClientWithHeaders(endpoint, headers);
      try {
        const tools = (await client.listTools()).tools.map((x) => x.name);
        assert.ok(tools.length > 0);
      } finally {
        await client.close();
      }
    }
    const seen = await fix.report();
    assert.ok(seen.workConns > 0);
    if (tc.mux) {
      assert.equal(seen.connections, seen.muxSessions, 'every connection multiplexed');
      assert.ok(seen.muxStreams > seen.workConns);
      assert.deepEqual(seen.muxErrors, []);
    } else {
      assert.equal(seen.muxSessions, 0);
      assert.ok(seen.connections > seen.workConns);
    }

    // Off: the proxies close and the choice is stored.
    const off = await toggle(adminPort);
    assert.equal(off.status, 200, off.body);
    await eventually(async () => !(await fix.report()).connected);
    const afterOff = await panelState(adminPort);
    assert.equal(afterOff.frp.enabled, false);
    assert.equal(afterOff.frp.reason, 'manual');
    const stored = JSON.parse(readFileSync(path.join(s.root, 'data', 'state.json'), 'utf8'));
    assert.equal(stored.enabled, true);
    assert.equal(Boolean(stored.frpEnabled), false);

    // On again, then a restart: it reconnects by itself.
    assert.equal((await toggle(adminPort)).status, 200);
    await eventually(async () => (await panelState(adminPort)).frp.status === 'connected');
    child.kill('SIGTERM');
    await new Promise((r) => child.once('exit', r));
    const logins = (await fix.report()).logins;
    const again = await startServing(s, { frp: frpBlock(fix, tc.extra) });
    child = again.child;
    await eventually(async () => (await panelState(again.adminPort)).frp.status === 'connected', 15000);
    assert.ok((await fix.report()).logins > logins);

    assert.ok(!allLogs(s.root).includes(TOKEN), 'a log holds the token');
    assert.ok(!allLogs(s.root).includes(access), 'a log holds the access token');
  } finally {
    if (child) child.kill('SIGKILL');
    fix.child.kill('SIGKILL');
    s.cleanup();
  }
});
}

test('the placeholder token and an unverifiable certificate are refused before any login', async (t) => {
  if (await skipIfDefaultInstance(t)) return;
  const cases = [
    { name: 'placeholder token', frp: (fix) => frpBlock(fix, { token: 'put-your-own-key-now' }),
      err: "token must not be the placeholder of a new configuration; set your frp server's token" },
    { name: 'no CA for a self-signed server', frp: (fix) => frpBlock(fix, { tls: { enable: true, serverName: '' } }),
      err: 'certificate verify failed' },
  ];
  for (const tc of cases) {
    const s = scratch();
    const fix = await startFixture(path.join(s.root, 'frps'));
    let child;
    try {
      const started = await startServing(s, { frp: tc.frp(fix) });
      child = started.child;
      const r = await toggle(started.adminPort);
      assert.equal(r.status, 400, tc.name);
      assert.match(JSON.parse(r.body).error, new RegExp(tc.err.replace(/[.*+?^${}()|[\]\\]/g, '\\$&')), tc.name);
      assert.equal((await fix.report()).loginAttempts, 0, tc.name);
      assert.equal((await panelState(started.adminPort)).frp.enabled, false);
    } finally {
      if (child) child.kill('SIGKILL');
      fix.child.kill('SIGKILL');
      s.cleanup();
    }
  }
});
