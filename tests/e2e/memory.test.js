// Workspace memory on the real program, through the official SDK client:
// two workspaces served at once keep their notes apart, concurrent clients
// lose no note, and the switch and the clear act on the store.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { createHash } from 'node:crypto';
import { readFileSync, statSync } from 'node:fs';
import path from 'node:path';
import { request, scratch, sdkClient, skipIfDefaultInstance, startServing } from './helpers.js';

async function call(client, name, args = {}) {
  const r = await client.callTool({ name, arguments: args });
  return { isError: Boolean(r.isError), text: r.content[0].text };
}

async function json(client, name, args = {}) {
  const r = await call(client, name, args);
  assert.equal(r.isError, false, `${name}: ${r.text}`);
  return JSON.parse(r.text);
}

test('memory: per-workspace stores, concurrent clients, switch and clear', async (t) => {
  if (await skipIfDefaultInstance(t)) return;
  const s = scratch();
  let child;
  const clients = [];
  try {
    const dataDir = path.join(s.root, 'data-folder');
    let adminPort, state;
    ({ child, adminPort, state } = await startServing(s, { dataDir }));
    const endpointA = state.workspaces[0].endpoint;
    const added = await request(adminPort, {
      method: 'POST',
      path: '/panel/api/workspaces',
      headers: { 'Content-Type': 'application/json' },
      body: JSON.stringify({ root: path.join(s.root, 'w2') }),
    });
    assert.equal(added.status, 200, added.body);
    const endpointB = JSON.parse(added.body).workspace.endpoint;
    assert.notEqual(endpointB, endpointA);

    const a = await sdkClient(endpointA);
    clients.push(a);
    const b = await sdkClient(endpointB);
    clients.push(b);

    const note = await json(a, 'memory_record', { type: 'decision', title: 'Only in A', content: 'the plan of A' });
    assert.match(note.id, /^[0-9a-f]{16}$/);
    const found = await json(a, 'memory_search', { query: 'plan' });
    assert.deepEqual(found.map((e) => e.id), [note.id]);
    const context = await json(a, 'memory_context', { query: 'plan' });
    assert.deepEqual(context.recent.map((e) => e.id), [note.id]);
    assert.equal(context.totalEntries, 1);

    assert.deepEqual(await json(b, 'memory_status'), { enabled: true, entries: 0, scope: 'current workspace only' });
    assert.deepEqual(await json(b, 'memory_search', { query: 'plan' }), []);
    assert.deepEqual(await call(b, 'memory_get', { id: note.id }), {
      isError: true,
      text: `memory entry not found: "${note.id}"`,
    });

    assert.deepEqual(await call(a, 'memory_clear', { confirm: true }), {
      isError: false,
      text: 'Cleared 1 memory entries from the current workspace.',
    });

    // Four clients record 25 notes each at once.
    const more = await Promise.all([1, 2, 3].map(() => sdkClient(endpointA)));
    clients.push(...more);
    const writers = [a, ...more];
    await Promise.all(
      writers.map(async (c, w) => {
        for (let i = 0; i < 25; i++) {
          const r = await call(c, 'memory_record', { title: `writer ${w} note ${i}`, content: 'concurrent' });
          assert.equal(r.isError, false, r.text);
        }
      }),
    );
    const idA = new URL(endpointA).pathname.split('/').pop();
    const key = createHash('sha256').update(`workspace-id:${idA}`).digest('hex').slice(0, 32);
    const doc = path.join(dataDir, 'memory', key, 'memory.json');
    const stored = JSON.parse(readFileSync(doc, 'utf8'));
    assert.equal(stored.enabled, true);
    assert.equal(stored.entries.length, 100);
    assert.equal(new Set(stored.entries.map((e) => e.title)).size, 100);
    assert.equal(statSync(doc).mode & 0o777, 0o600);
    assert.equal((await json(a, 'memory_status')).entries, 100);

    assert.deepEqual(await call(a, 'memory_set_enabled', { enabled: false }), {
      isError: false,
      text: 'Memory disabled for the current workspace.',
    });
    assert.deepEqual(await call(a, 'memory_record', { title: 'refused', content: 'x' }), {
      isError: true,
      text: 'memory is disabled for this workspace',
    });
    assert.deepEqual(await call(a, 'memory_clear', { confirm: true }), {
      isError: false,
      text: 'Cleared 100 memory entries from the current workspace.',
    });
    assert.deepEqual(await json(a, 'memory_status'), { enabled: false, entries: 0, scope: 'current workspace only' });
    assert.deepEqual(JSON.parse(readFileSync(doc, 'utf8')), { enabled: false, entries: [] });
  } finally {
    for (const c of clients) await c.close().catch(() => {});
    if (child) child.kill('SIGKILL');
    s.cleanup();
  }
});

test('memory: a data folder inside the workspace is out of reach of read, write and search_files', async (t) => {
  if (await skipIfDefaultInstance(t)) return;
  const s = scratch();
  let child;
  let client;
  try {
    // As when the program is started inside a project: the data folder lies
    // in the served root.
    const workspace = path.join(s.root, 'w');
    const dataDir = path.join(workspace, 'data');
    let state;
    ({ child, state } = await startServing(s, { dataDir }, { workspace }));
    client = await sdkClient(state.workspaces[0].endpoint);
    const note = await json(client, 'memory_record', { title: 'kept apart', content: 'needle-in-the-store' });
    assert.match(note.id, /^[0-9a-f]{16}$/);
    const idA = new URL(state.workspaces[0].endpoint).pathname.split('/').pop();
    const key = createHash('sha256').update(`workspace-id:${idA}`).digest('hex').slice(0, 32);
    const rel = `data/memory/${key}/memory.json`;
    const before = readFileSync(path.join(workspace, rel));

    const read = await call(client, 'read', { path: rel });
    assert.deepEqual(read, { isError: true, text: `path "${rel}" is inside the server's data folder` });
    const write = await call(client, 'write', { path: rel, content: '{}', overwrite: true });
    assert.equal(write.isError, true);
    assert.match(write.text, /inside the server's data folder/);
    assert.deepEqual(readFileSync(path.join(workspace, rel)), before);

    // A search over the whole root leaves the data folder out; asked for by
    // name it is refused.
    const all = await client.callTool({ name: 'search_files', arguments: { pattern: 'needle-in-the-store' } });
    assert.doesNotMatch(all.content[0].text, /memory\.json/);
    const named = await call(client, 'search_files', { pattern: 'needle-in-the-store', path: 'data' });
    assert.match(named.text, /inside the server's data folder/);
  } finally {
    if (client) await client.close().catch(() => {});
    if (child) child.kill('SIGKILL');
    s.cleanup();
  }
});
