// A workspace's MCP endpoint on the real program, through the official SDK
// client: what initialize tells the client, the tool listing, the router's
// answers behind the gateway, and requests from foreign hosts and origins.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { Client } from '@modelcontextprotocol/sdk/client/index.js';
import { StreamableHTTPClientTransport } from '@modelcontextprotocol/sdk/client/streamableHttp.js';
import { request, scratch, skipIfDefaultInstance, startServing } from './helpers.js';

const initialize = JSON.stringify({
  jsonrpc: '2.0',
  id: 1,
  method: 'initialize',
  params: { protocolVersion: '2025-06-18', capabilities: {}, clientInfo: { name: 'e2e', version: '1' } },
});

test('workspace endpoint: SDK client, router answers, foreign hosts and origins refused', async (t) => {
  if (await skipIfDefaultInstance(t)) return;
  const s = scratch();
  let child;
  try {
    let port, state;
    ({ child, port, state } = await startServing(s));
    const endpoint = new URL(state.workspaces[0].endpoint);

    const client = new Client({ name: 'e2e', version: '1.0.0' });
    await client.connect(new StreamableHTTPClientTransport(endpoint));
    try {
      assert.deepEqual(client.getServerVersion(), { name: 'nuvra-mcp-server', version: '2.5.27' });
      const instructions = client.getInstructions();
      assert.equal(instructions.split('\n').length, 17);
      assert.equal(instructions.split('\n')[0], '工作区（Linux），MCP 规程：');
      // The tool set is the tool layer's business; the listing must answer.
      assert.ok(Array.isArray((await client.listTools()).tools));
    } finally {
      await client.close();
    }

    const post = (headers) =>
      request(port, {
        method: 'POST',
        path: endpoint.pathname,
        headers: { 'Content-Type': 'application/json', Accept: 'application/json', ...headers },
        body: initialize,
      });
    assert.equal((await post({})).status, 200);
    const cases = [
      [{ Host: `evil.example:${port}` }, 'Forbidden: invalid Host header\n'],
      [{ Origin: 'http://evil.example' }, 'Forbidden: invalid Origin header\n'],
    ];
    for (const [headers, body] of cases) {
      const r = await post(headers);
      assert.equal(r.status, 403, JSON.stringify(headers));
      assert.equal(r.body, body);
    }

    const get = await request(port, { path: endpoint.pathname });
    assert.equal(get.status, 405);
    assert.equal(get.type, 'application/json');
    assert.equal(
      get.body,
      '{"error":{"code":-32000,"message":"Method Not Allowed: stateless JSON-only server, use POST /mcp"},"id":null,"jsonrpc":"2.0"}\n',
    );
    const unknown = await request(port, { method: 'POST', path: '/mcp/not-a-workspace', body: initialize });
    assert.equal(unknown.status, 404);
    assert.equal(unknown.body, '404 page not found\n');
    const health = await request(port, { path: '/health' });
    assert.equal(health.status, 200);
    assert.equal(health.body, '{"status":"ok"}');
  } finally {
    if (child) child.kill('SIGKILL');
    s.cleanup();
  }
});
