// Hostile bytes on both listeners of the real program (the gateway and the
// admin port), through raw sockets: each is refused with the right status,
// the connection ends, and the program keeps serving.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import net from 'node:net';
import { request, scratch, skipIfDefaultInstance, startServing } from './helpers.js';

// Writes bytes to 127.0.0.1:port and collects the answer until the server
// closes the connection (or ms pass). Resolves with the status codes of every
// answer seen, the text, and whether the server closed.
function raw(port, bytes, ms = 5000) {
  return new Promise((resolve) => {
    const sock = net.connect(port, '127.0.0.1');
    let text = '';
    let done = false;
    const finish = (closed) => {
      if (done) return;
      done = true;
      clearTimeout(timer);
      sock.destroy();
      const statuses = [...text.matchAll(/^HTTP\/1\.1 (\d{3})/gm)].map((m) => Number(m[1]));
      resolve({ statuses, text, closed });
    };
    const timer = setTimeout(() => finish(false), ms);
    sock.setEncoding('latin1');
    sock.on('data', (c) => (text += c));
    sock.on('end', () => finish(true));
    sock.on('close', () => finish(true));
    sock.on('error', () => finish(true));
    sock.write(bytes);
  });
}

const list = JSON.stringify({ jsonrpc: '2.0', id: 1, method: 'tools/list' });

test('hostile requests on the gateway and the admin port', async (t) => {
  if (await skipIfDefaultInstance(t)) return;
  const s = scratch();
  let child;
  try {
    let port, adminPort, state;
    ({ child, port, adminPort, state } = await startServing(s));
    const mcp = new URL(state.workspaces[0].endpoint).pathname;
    const big = 'a'.repeat(65534);
    const host = (p) => `Host: 127.0.0.1:${p}\r\n`;
    const post = (p, path, headers, body) =>
      `POST ${path} HTTP/1.1\r\n${host(p)}Content-Type: application/json\r\nAccept: application/json\r\n` +
      `${headers}Content-Length: ${Buffer.byteLength(body)}\r\n\r\n${body}`;
    const smuggled = `GET /panel/api/state HTTP/1.1\r\n${host(adminPort)}\r\n`;

    // [name, port, request bytes, statuses in order, text the answer holds];
    // the connection must end after the answers (a plain refusal asks for it).
    const cases = [];
    for (const [name, p, path, first] of [
      ['gateway', port, mcp, 405],
      ['admin', adminPort, '/panel/api/state', 200],
    ]) {
      cases.push(
        [`${name}: field value of 65534 bytes`, p, `GET ${path} HTTP/1.1\r\n${host(p)}X-Big: ${big}\r\n\r\n`, [431]],
        [`${name}: field name of 65534 bytes`, p, `GET ${path} HTTP/1.1\r\n${host(p)}${big}: v\r\n\r\n`, [431]],
        [
          `${name}: oversized field in the second request`,
          p,
          `GET ${path} HTTP/1.1\r\n${host(p)}\r\nGET ${path} HTTP/1.1\r\n${host(p)}X-Big: ${big}\r\n\r\n`,
          [first, 431],
        ],
        [
          `${name}: coding other than chunked`,
          p,
          `POST ${path} HTTP/1.1\r\n${host(p)}Transfer-Encoding: xchunked\r\n\r\n${smuggled}`,
          [501],
        ],
        [
          `${name}: chunked not the final coding`,
          p,
          `POST ${path} HTTP/1.1\r\n${host(p)}Transfer-Encoding: chunked, identity\r\n\r\n${smuggled}`,
          [501],
        ],
        [
          `${name}: chunk size past 64 bits`,
          p,
          `POST ${path} HTTP/1.1\r\n${host(p)}Content-Type: application/json\r\nTransfer-Encoding: chunked\r\n\r\n` +
            `10000000000000001\r\nx\r\n0\r\n\r\n${smuggled}`,
          [400],
        ],
        [`${name}: two Host fields`, p, `GET ${path} HTTP/1.1\r\n${host(p)}Host: evil.example\r\n\r\n`, [400]],
        [`${name}: Host with user information`, p, `GET ${path} HTTP/1.1\r\nHost: 127.0.0.1:${p}@evil.example\r\n\r\n`, [400]],
      );
    }
    cases.push(
      [
        'gateway: absolute target on a foreign host',
        port,
        post(port, `http://evil.example:${port}${mcp}`, 'Connection: close\r\n', list),
        [403],
        'Forbidden: invalid Host header',
      ],
      [
        'gateway: a foreign second Origin',
        port,
        post(port, mcp, 'Connection: close\r\nOrigin: http://localhost\r\nOrigin: http://evil.example\r\n', list),
        [403],
        'Forbidden: invalid Origin header',
      ],
      [
        'gateway: declared body past 4 MiB, unsent',
        port,
        `POST ${mcp} HTTP/1.1\r\n${host(port)}Content-Type: application/json\r\nContent-Length: ${4 * 1024 * 1024 + 1}\r\n\r\n`,
        [413],
        'Payload Too Large',
      ],
      [
        'admin: absolute target on a foreign host',
        adminPort,
        `GET http://evil.example:${adminPort}/panel/api/state HTTP/1.1\r\n${host(adminPort)}Connection: close\r\n\r\n`,
        [403],
        'host not allowed',
      ],
      [
        'admin: declared body past 1 MiB, unsent',
        adminPort,
        `POST /panel/api/workspaces HTTP/1.1\r\n${host(adminPort)}Content-Type: application/json\r\n` +
          `Content-Length: ${2 * 1024 * 1024}\r\n\r\n`,
        [413],
        'http: request body too large',
      ],
    );

    for (const [name, p, bytes, statuses, holds] of cases) {
      const r = await raw(p, bytes);
      assert.deepEqual(r.statuses, statuses, `${name}: ${r.text.slice(0, 300)}`);
      assert.ok(r.closed, `${name}: the connection stays open`);
      if (holds) assert.ok(r.text.includes(holds), `${name}: ${r.text.slice(0, 300)}`);
      assert.equal(child.exitCode, null, `${name}: the program ended`);
    }

    // Still serving on both ports.
    assert.equal((await request(adminPort, { path: '/panel/api/state' })).status, 200);
    const listed = await request(port, {
      method: 'POST',
      path: mcp,
      headers: { 'Content-Type': 'application/json', Accept: 'application/json' },
      body: list,
    });
    assert.equal(listed.status, 200);
    assert.ok(Array.isArray(JSON.parse(listed.body).result.tools));
  } finally {
    if (child) child.kill('SIGKILL');
    s.cleanup();
  }
});
