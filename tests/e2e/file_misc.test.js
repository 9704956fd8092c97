// move_file, read_image and batch_file_tools on the real program through the
// official SDK client: moves into a new folder, onto a file with overwrite and
// of a folder; an image with its data; a batch answered in call order with a
// JSON file byte for byte; and in mode deny refusals that change nothing.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { existsSync, mkdirSync, readdirSync, readFileSync, writeFileSync } from 'node:fs';
import path from 'node:path';
import { scratch, sdkClient, skipIfDefaultInstance, startServing, startServingInMode, treeHash } from './helpers.js';

const text = (r) => r.content.map((c) => c.text ?? '').join('');

// A 1×1 PNG of 67 bytes: signature, IHDR, then filler for the rest.
function png() {
  const b = Buffer.alloc(67);
  Buffer.from([0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a]).copy(b, 0);
  b.writeUInt32BE(13, 8);
  b.write('IHDR', 12, 'latin1');
  b.writeUInt32BE(1, 16);
  b.writeUInt32BE(1, 20);
  return b;
}

const PKG = '{\n    "name": "fixture",\n    "scripts": { "build": "tsc && echo <ok>" }\n}\n';

test('move_file, read_image and batch_file_tools', async (t) => {
  if (await skipIfDefaultInstance(t)) return;
  const s = scratch();
  let child;
  try {
    let state, workspace;
    ({ child, state, workspace } = await startServing(s));
    mkdirSync(path.join(workspace, 'dir'), { recursive: true });
    writeFileSync(path.join(workspace, 'a.txt'), 'A');
    writeFileSync(path.join(workspace, 'b.txt'), 'B');
    writeFileSync(path.join(workspace, 'dir', 'x'), 'X');
    writeFileSync(path.join(workspace, 'pic.png'), png());
    writeFileSync(path.join(workspace, 'package.json'), PKG);
    const client = await sdkClient(state.workspaces[0].endpoint);
    try {
      const names = (await client.listTools()).tools.map((x) => x.name);
      for (const n of ['read_image', 'batch_file_tools', 'move_file']) assert.ok(names.includes(n), n);

      let r = await client.callTool({ name: 'move_file', arguments: { sourcePath: 'a.txt', targetPath: 'new/deep/a.txt' } });
      assert.ok(!r.isError, text(r));
      assert.equal(text(r), 'Successfully moved a.txt to new/deep/a.txt');
      assert.equal(readFileSync(path.join(workspace, 'new/deep/a.txt'), 'utf8'), 'A');
      assert.ok(!existsSync(path.join(workspace, 'a.txt')));

      r = await client.callTool({ name: 'move_file', arguments: { sourcePath: 'b.txt', targetPath: 'new/deep/a.txt' } });
      assert.equal(r.isError, true);
      assert.equal(text(r), `invalid file move: target already exists: ${path.join(workspace, 'new/deep/a.txt')}`);
      r = await client.callTool({
        name: 'move_file',
        arguments: { sourcePath: 'b.txt', targetPath: 'new/deep/a.txt', overwrite: true },
      });
      assert.ok(!r.isError, text(r));
      assert.equal(readFileSync(path.join(workspace, 'new/deep/a.txt'), 'utf8'), 'B');
      assert.deepEqual(readdirSync(path.join(workspace, 'new/deep')), ['a.txt']);

      r = await client.callTool({ name: 'move_file', arguments: { sourcePath: 'dir', targetPath: 'dir2' } });
      assert.equal(text(r), 'Successfully moved dir to dir2');
      assert.equal(readFileSync(path.join(workspace, 'dir2/x'), 'utf8'), 'X');

      r = await client.callTool({ name: 'read_image', arguments: { path: 'pic.png', include_data_uri: true } });
      assert.ok(!r.isError, text(r));
      assert.equal(r.content.length, 2);
      assert.equal(r.content[0].type, 'image');
      assert.equal(r.content[0].mimeType, 'image/png');
      assert.equal(r.content[0].data, png().toString('base64'));
      const meta = JSON.parse(r.content[1].text);
      assert.deepEqual(
        { width: meta.width, height: meta.height, size: meta.size_bytes, ratio: meta.aspect_ratio },
        { width: 1, height: 1, size: 67, ratio: '1.00' },
      );
      assert.equal(meta.data_uri, 'data:image/png;base64,' + png().toString('base64'));

      r = await client.callTool({
        name: 'batch_file_tools',
        arguments: {
          calls: [
            { name: 'read', arguments: { path: 'package.json' } },
            { name: 'read_image', arguments: { path: 'pic.png' } },
            { name: 'read', arguments: { path: 'missing.txt' } },
          ],
        },
      });
      assert.ok(!r.isError, text(r));
      const out = text(r);
      // The file's own bytes, not re-indented.
      assert.ok(out.includes(`"result": ${PKG}`), out);
      const batch = JSON.parse(out);
      assert.deepEqual(batch.results.map((e) => [e.name, e.success]), [['read', true], ['read_image', true], ['read', false]]);
      assert.deepEqual(batch.results[0].result, JSON.parse(PKG));
      assert.equal(batch.results[1].result.format, 'png');
      assert.equal(batch.summary, 'Batch: 2/3 succeeded (concurrency=16)');
    } finally {
      await client.close();
    }
  } finally {
    child?.kill('SIGKILL');
    s.cleanup();
  }
});

test('file tools in mode deny: refusals leave the tree unchanged', async (t) => {
  if (await skipIfDefaultInstance(t)) return;
  const s = scratch();
  let child;
  try {
    const outside = path.join(s.root, 'out');
    mkdirSync(outside, { recursive: true });
    writeFileSync(path.join(outside, 'secret.txt'), 'secret');
    writeFileSync(path.join(outside, 'pic.png'), png());
    const workspace = path.join(s.root, 'w');
    mkdirSync(workspace, { recursive: true });
    writeFileSync(path.join(workspace, 'a.txt'), 'A');
    let state;
    ({ child, state } = await startServingInMode(s, workspace, 'deny'));
    const client = await sdkClient(state.workspaces[0].endpoint);
    try {
      const logs = new Set([path.join(s.root, 'data', 'logs')]);
      const before = treeHash(s.root, logs);
      for (const [src, dst] of [
        ['../out/secret.txt', 'x'],
        ['a.txt', '../out/x'],
        ['a.txt', path.join(outside, 'new', 'x')],
        ['a.txt', `${workspace}-evil/x`],
        ['.', 'moved'],
      ]) {
        const r = await client.callTool({ name: 'move_file', arguments: { sourcePath: src, targetPath: dst, overwrite: true } });
        assert.equal(r.isError, true, `${src} -> ${dst}`);
      }
      let r = await client.callTool({ name: 'read_image', arguments: { path: '../out/pic.png' } });
      assert.equal(r.isError, true);
      assert.ok(text(r).includes('PATH_OUTSIDE_WORKSPACE'), text(r));
      r = await client.callTool({
        name: 'batch_file_tools',
        arguments: { calls: [{ name: 'read', arguments: { path: '../out/secret.txt' } }, { name: 'read', arguments: { path: 'a.txt' } }] },
      });
      const batch = JSON.parse(text(r));
      assert.equal(batch.results[0].success, false);
      assert.equal(batch.results[0].error, JSON.stringify('path "../out/secret.txt" is outside the workspace sandbox'));
      assert.equal(batch.results[1].result, 'A');
      r = await client.callTool({ name: 'batch_file_tools', arguments: { calls: [{ name: 'edit', arguments: {} }] } });
      assert.equal(r.isError, true);
      assert.equal(treeHash(s.root, logs), before);
    } finally {
      await client.close();
    }
  } finally {
    child?.kill('SIGKILL');
    s.cleanup();
  }
});
