// The write tool on the real program through the official SDK client: a new
// file, a refused overwrite, an overwrite that keeps the file's mode, and in
// mode deny a write outside the workspace refused with the tree unchanged.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { mkdirSync, readdirSync, readFileSync, statSync, writeFileSync, chmodSync } from 'node:fs';
import path from 'node:path';
import { scratch, sdkClient, skipIfDefaultInstance, startServing, startServingInMode, treeHash } from './helpers.js';

const text = (r) => r.content.map((c) => c.text).join('');

test('write: new file, refused overwrite, overwrite keeping mode 0600', async (t) => {
  if (await skipIfDefaultInstance(t)) return;
  const s = scratch();
  let child;
  try {
    let state, workspace;
    ({ child, state, workspace } = await startServing(s));
    const endpoint = state.workspaces[0].endpoint;
    assert.match(new URL(endpoint).pathname, /^\/mcp\/[^/]+$/);
    const client = await sdkClient(endpoint);
    try {
      const tools = (await client.listTools()).tools;
      const write = tools.find((x) => x.name === 'write');
      assert.ok(write, 'write is listed');
      assert.deepEqual(write.inputSchema.required, ['path', 'content']);

      let r = await client.callTool({ name: 'write', arguments: { path: 'src/new.txt', content: 'one\r\ntwo' } });
      assert.ok(!r.isError, text(r));
      assert.equal(text(r), 'File created successfully: src/new.txt');
      const target = path.join(workspace, 'src/new.txt');
      assert.equal(readFileSync(target, 'utf8'), 'one\r\ntwo');
      assert.equal(statSync(target).mode & 0o777, 0o644);

      r = await client.callTool({ name: 'write', arguments: { path: 'src/new.txt', content: 'other' } });
      assert.equal(r.isError, true);
      assert.equal(text(r), `File already exists: ${target}. Use overwrite=true to replace it.`);
      assert.equal(readFileSync(target, 'utf8'), 'one\r\ntwo');

      r = await client.callTool({
        name: 'write',
        arguments: { path: 'src/new.txt', content: 'other', ignoreIfExists: true },
      });
      assert.equal(text(r), 'File created successfully: src/new.txt (skipped, already exists)');

      chmodSync(target, 0o600);
      r = await client.callTool({ name: 'write', arguments: { path: 'src/new.txt', content: 'replaced', overwrite: true } });
      assert.ok(!r.isError, text(r));
      assert.equal(text(r), 'File created successfully: src/new.txt');
      assert.equal(readFileSync(target, 'utf8'), 'replaced');
      assert.equal(statSync(target).mode & 0o777, 0o600);
      // No temporary file stays beside it.
      assert.deepEqual(readdirSync(path.dirname(target)), ['new.txt']);
    } finally {
      await client.close();
    }
  } finally {
    child?.kill('SIGKILL');
    s.cleanup();
  }
});

test('write: outside the workspace refused in mode deny, tree unchanged', async (t) => {
  if (await skipIfDefaultInstance(t)) return;
  const s = scratch();
  let child;
  try {
    const outside = path.join(s.root, 'out');
    mkdirSync(outside, { recursive: true });
    writeFileSync(path.join(outside, 'secret.txt'), 'secret');
    const workspace = path.join(s.root, 'w');
    let state;
    ({ child, state } = await startServingInMode(s, workspace, 'deny'));
    const client = await sdkClient(state.workspaces[0].endpoint);
    try {
      const logs = new Set([path.join(s.root, 'data', 'logs')]);
      const before = treeHash(s.root, logs);
      for (const p of ['../out/secret.txt', 'sub/../../out/x', path.join(outside, 'abs.txt'), `${workspace}-evil/x`]) {
        const r = await client.callTool({ name: 'write', arguments: { path: p, content: 'NEW', overwrite: true } });
        assert.equal(r.isError, true, p);
        assert.equal(text(r), `path ${JSON.stringify(p)} is outside the workspace sandbox`);
      }
      // The program's own files are refused too: its configuration lies
      // outside this workspace, its data folder beside it.
      const r = await client.callTool({
        name: 'write',
        arguments: { path: path.join(s.root, 'data', 'x.json'), content: '{}' },
      });
      assert.equal(r.isError, true);
      assert.equal(text(r), `path ${JSON.stringify(path.join(s.root, 'data', 'x.json'))} is inside the server's data folder`);
      assert.equal(treeHash(s.root, logs), before);
    } finally {
      await client.close();
    }
  } finally {
    child?.kill('SIGKILL');
    s.cleanup();
  }
});
