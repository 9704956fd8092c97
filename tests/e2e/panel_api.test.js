// The control panel's API through the real program, as a new user meets it:
// the state, a folder added and served, the server switched off and on, the
// folder dialog, the refusals, and the command line's hand-over.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { execFile } from 'node:child_process';
import { existsSync, mkdirSync, statSync } from 'node:fs';
import path from 'node:path';
import { binary, request, scratch, sdkClient, skipIfDefaultInstance, startServing } from './helpers.js';

const json = { 'Content-Type': 'application/json' };

function run(file, args, opts = {}) {
  return new Promise((resolve) =>
    execFile(file, args, opts, (e, stdout, stderr) => resolve({ code: e ? e.code : 0, stdout, stderr })),
  );
}

// One request made by a process of another account (nobody), printed as
// "<status> <body>".
async function requestAs(uid, url, method = 'GET') {
  const script = `
    const http = require('node:http');
    const req = http.request(${JSON.stringify(url)}, { method: ${JSON.stringify(method)},
        headers: { 'Content-Type': 'application/json', 'Content-Length': 0 } }, (res) => {
      let b = ''; res.on('data', (c) => (b += c)); res.on('end', () => process.stdout.write(res.statusCode + ' ' + b));
    });
    req.on('error', (e) => process.stdout.write('error ' + e.message));
    req.end();`;
  return run('setpriv', [`--reuid=${uid}`, `--regid=${uid}`, '--clear-groups', process.execPath, '-e', script], {
    cwd: '/',
  });
}

async function toolNames(endpoint) {
  const client = await sdkClient(endpoint);
  try {
    return (await client.listTools()).tools.map((t) => t.name);
  } finally {
    await client.close();
  }
}

test('the panel API through the real program', async (t) => {
  if (await skipIfDefaultInstance(t)) return;
  const s = scratch();
  let child;
  try {
    const started = await startServing(s);
    child = started.child;
    const { adminPort } = started;
    const state = async () => JSON.parse((await request(adminPort, { path: '/panel/api/state' })).body);

    // The twenty keys, in ascending order.
    const first = await request(adminPort, { path: '/panel/api/state' });
    assert.equal(first.status, 200);
    assert.equal(first.type, 'application/json');
    assert.deepEqual(Object.keys(JSON.parse(first.body)), [
      'bridges', 'clientGuides', 'configPath', 'enabled', 'endpoint', 'frp', 'host', 'lsp',
      'minRetainedWorkspaces', 'port', 'registeredTools', 'resources', 'running', 'stats', 'toolStats',
      'toolsTotal', 'version', 'workspaceCallStats', 'workspaceRoot', 'workspaces',
    ]);

    // A folder added through the panel is served at its endpoint.
    const added = path.join(s.root, 'added', 'deep');
    const add = await request(adminPort, {
      method: 'POST', path: '/panel/api/workspaces', headers: json, body: JSON.stringify({ root: added, name: 'Added' }),
    });
    assert.equal(add.status, 200, add.body);
    const row = JSON.parse(add.body).workspace;
    assert.equal(row.root, added);
    assert.equal(row.name, 'Added');
    assert.ok(existsSync(added));
    assert.ok(Array.isArray(await toolNames(row.endpoint)));
    assert.equal((await state()).workspaces[0].id, row.id, 'a new workspace is listed first');

    // The new workspace's memory is there, empty, and can be switched.
    const mem = await request(adminPort, { path: `/panel/api/workspaces/${row.id}/memory` });
    assert.equal(mem.body, '{"count":0,"enabled":true,"entries":[],"query":""}\n');
    const memOff = await request(adminPort, {
      method: 'POST', path: `/panel/api/workspaces/${row.id}/memory/enabled`, headers: json, body: '{"enabled":false}',
    });
    assert.equal(memOff.body, '{"enabled":false,"ok":true}\n');

    // Off: the endpoint stops answering; on: it answers again.
    const off = await request(adminPort, { method: 'POST', path: '/panel/api/toggle', headers: json });
    assert.equal(off.body, '{"enabled":false,"ok":true,"running":false}\n');
    await assert.rejects(toolNames(row.endpoint));
    const on = await request(adminPort, { method: 'POST', path: '/panel/api/toggle', headers: json });
    assert.equal(on.body, '{"enabled":true,"ok":true,"running":true}\n');
    assert.ok(Array.isArray(await toolNames(row.endpoint)));

    // The folder dialog lists sub-folders and makes new ones.
    mkdirSync(path.join(s.root, 'tree', 'B'), { recursive: true });
    mkdirSync(path.join(s.root, 'tree', 'a'));
    mkdirSync(path.join(s.root, 'tree', '.hidden'));
    const listed = await request(adminPort, { path: `/panel/api/workspaces/browse?path=${encodeURIComponent(path.join(s.root, 'tree'))}` });
    assert.equal(listed.status, 200, listed.body);
    assert.deepEqual(JSON.parse(listed.body), {
      path: path.join(s.root, 'tree'),
      parent: s.root,
      dirs: [
        { name: 'a', path: path.join(s.root, 'tree', 'a') },
        { name: 'B', path: path.join(s.root, 'tree', 'B') },
      ],
    });
    const made = path.join(s.root, 'tree', 'new', 'sub');
    const mk = await request(adminPort, {
      method: 'POST', path: '/panel/api/workspaces/browse/mkdir', headers: json, body: JSON.stringify({ path: made }),
    });
    assert.equal(mk.body, `{"ok":true,"path":${JSON.stringify(made)}}\n`);
    assert.ok(statSync(made).isDirectory());

    // Refused: a foreign Host, a foreign Origin, a text/plain POST, another account.
    const before = (await state()).workspaces.length;
    const host = await request(adminPort, { path: '/panel/api/state', headers: { Host: `evil.example:${adminPort}` } });
    assert.deepEqual([host.status, host.body], [403, '{"error":"host not allowed","ok":false}\n']);
    const origin = await request(adminPort, {
      method: 'POST', path: '/panel/api/workspaces', headers: { ...json, Origin: 'http://evil.example' },
      body: JSON.stringify({ root: path.join(s.root, 'evil') }),
    });
    assert.deepEqual([origin.status, origin.body], [403, '{"error":"origin not allowed","ok":false}\n']);
    const plain = await request(adminPort, {
      method: 'POST', path: '/panel/api/toggle', headers: { 'Content-Type': 'text/plain' }, body: '{}',
    });
    assert.deepEqual([plain.status, plain.body], [415, '{"error":"content type must be application/json","ok":false}\n']);
    const other = await requestAs(65534, `http://127.0.0.1:${adminPort}/panel/api/toggle`, 'POST');
    assert.equal(other.stdout, '403 {"error":"peer not allowed","ok":false}\n', other.stderr);
    const otherMcp = await requestAs(65534, row.endpoint, 'POST');
    assert.equal(otherMcp.stdout, '403 {"error":"peer not allowed","ok":false}\n', otherMcp.stderr);
    const after = await state();
    assert.equal(after.running, true, 'a refused toggle switched the server');
    assert.equal(after.workspaces.length, before);
    assert.equal(existsSync(path.join(s.root, 'evil')), false);

    // A second launch hands its folder over to this instance.
    const w2 = path.join(s.root, 'w2');
    mkdirSync(w2);
    const second = await run(binary, ['-config', path.join(s.root, 'c.json'), '-workspace', w2], { env: s.env, cwd: s.root });
    assert.equal(second.code, 0, second.stderr);
    assert.equal(second.stdout.split('\n')[1], `Workspace: ${w2}`);
    assert.equal((await state()).workspaces[0].root, w2);
  } finally {
    if (child) child.kill('SIGKILL');
    s.cleanup();
  }
});
