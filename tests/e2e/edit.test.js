// The edit tool on the real program through the official SDK client: a line
// edit, a line edit refused by safe-edit validation (envelope with report), a
// 3-file patch with versions from read operation=files, a stale version
// refused, and in mode deny a patch section outside the workspace refused
// with the tree unchanged.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { existsSync, mkdirSync, readFileSync, symlinkSync, writeFileSync } from 'node:fs';
import path from 'node:path';
import { scratch, sdkClient, skipIfDefaultInstance, startServing, startServingInMode, treeHash } from './helpers.js';

const text = (r) => r.content.map((c) => c.text).join('');
const patch = (body) => `*** Begin Patch\n${body}*** End Patch\n`;
const NOTE =
  'NOTE: no files were modified by this failed patch; files may have been read to validate context. ' +
  'Re-read the affected file(s), correct the reported issue, and retry.';

test('edit: lines, a rejected edit, a 3-file patch with versions, a stale version', async (t) => {
  if (await skipIfDefaultInstance(t)) return;
  const s = scratch();
  let child;
  try {
    let state, workspace;
    ({ child, state, workspace } = await startServing(s));
    const client = await sdkClient(state.workspaces[0].endpoint);
    try {
      const tools = (await client.listTools()).tools;
      const names = tools.map((x) => x.name);
      assert.ok(names.indexOf('edit') >= 0 && names.indexOf('edit') < names.indexOf('write'), names.join(','));
      const edit = tools.find((x) => x.name === 'edit');
      assert.equal(edit.inputSchema.properties.fuzzyMatch.description, 'Allow non-exact line matching for operation=lines');
      assert.deepEqual(edit.inputSchema.required ?? [], []);

      mkdirSync(path.join(workspace, 'src'), { recursive: true });
      const a = path.join(workspace, 'src/a.ts');
      writeFileSync(a, 'const a = 1;\r\nconst b = 2;\r\n');

      let r = await client.callTool({
        name: 'edit',
        arguments: { path: 'src/a.ts', startLine: 2, endLine: 2, content: 'const b = 3;', originalCode: 'const b = 2;' },
      });
      assert.ok(!r.isError, text(r));
      let v = JSON.parse(text(r));
      assert.deepEqual(Object.keys(v), ['message', 'report']);
      assert.equal(v.message, 'Lines 2-2 replaced successfully in src/a.ts');
      assert.equal(v.report.success, true);
      assert.equal(v.report.filePath, a);
      assert.equal(readFileSync(a, 'utf8'), 'const a = 1;\r\nconst b = 3;\r\n');

      // Refused by validation: an envelope whose message is JSON, the old
      // bytes back.
      r = await client.callTool({
        name: 'edit',
        arguments: { operation: 'lines', path: 'src/a.ts', startLine: 2, endLine: 2, content: 'const b = 1 +;' },
      });
      assert.equal(r.isError, true);
      const envelope = JSON.parse(text(r));
      assert.equal(envelope.status, 'error');
      assert.equal(envelope.error_code, 'tool_error');
      const inner = JSON.parse(envelope.message);
      assert.equal(inner.message, 'Lines 2-2 were NOT changed in src/a.ts \u2014 edit rejected by safe-edit validation.');
      assert.equal(inner.report.success, false);
      assert.deepEqual(inner.report.rollback, { executed: true, success: true });
      assert.equal(readFileSync(a, 'utf8'), 'const a = 1;\r\nconst b = 3;\r\n');

      // originalCode that does not match: the call's error, plain text.
      r = await client.callTool({
        name: 'edit',
        arguments: { path: 'src/a.ts', startLine: 1, endLine: 1, content: 'x', originalCode: 'const a = 2;' },
      });
      assert.equal(r.isError, true);
      assert.match(text(r), /^originalCode does not match src\/a\.ts lines 1-1; no changes were made\./);

      // A 3-file patch with the versions read gives.
      writeFileSync(path.join(workspace, 'src/b.txt'), 'b1\nb2\n');
      writeFileSync(path.join(workspace, 'src/c.txt'), 'gone\n');
      r = await client.callTool({
        name: 'read',
        arguments: { operation: 'files', files: [{ path: 'src/a.ts' }, { path: 'src/b.txt' }, { path: 'src/c.txt' }] },
      });
      assert.ok(!r.isError, text(r));
      const versions = Object.fromEntries(JSON.parse(text(r)).files.map((f) => [f.path, f.version]));
      const threeFiles = patch(
        '*** Update File: src/a.ts\n@@\n const a = 1;\n-const b = 3;\n+const b = 4;\n+const c = 5;\n' +
          '*** Update File: src/b.txt\n*** Move to: src/moved/b.txt\n@@\n-b2\n+B2\n' +
          '*** Delete File: src/c.txt\n',
      );
      r = await client.callTool({ name: 'edit', arguments: { patch: threeFiles, expected_versions: versions } });
      assert.ok(!r.isError, text(r));
      v = JSON.parse(text(r));
      assert.deepEqual(Object.keys(v), ['diff', 'diff_truncated', 'files', 'status', 'summary']);
      assert.equal(v.status, 'success');
      assert.deepEqual(v.summary, { additions: 3, deletions: 3, files_changed: 3 });
      assert.deepEqual(Object.keys(v.files[1]), [
        'action', 'path', 'destination_path', 'old_version', 'new_version', 'additions', 'deletions',
      ]);
      assert.equal(v.files[0].old_version, versions['src/a.ts']);
      assert.deepEqual(v.files.map((f) => f.action), ['update', 'update', 'delete']);
      assert.equal(v.files[2].new_version, '');
      assert.equal(readFileSync(a, 'utf8'), 'const a = 1;\r\nconst b = 4;\r\nconst c = 5;\r\n');
      assert.equal(readFileSync(path.join(workspace, 'src/moved/b.txt'), 'utf8'), 'b1\nB2\n');
      assert.ok(!existsSync(path.join(workspace, 'src/c.txt')));
      assert.ok(v.diff.length > 0);

      // The versions are stale now: refused, nothing changed.
      const before = treeHash(workspace);
      r = await client.callTool({
        name: 'edit',
        arguments: {
          patch: patch('*** Update File: src/a.ts\n@@\n-const a = 1;\n+const a = 0;\n'),
          expected_versions: { 'src/a.ts': versions['src/a.ts'] },
        },
      });
      assert.equal(r.isError, true);
      const block = JSON.parse(text(r)).message.split('\n');
      assert.equal(block.length, 6);
      assert.equal(block[0], '=== APPLY_PATCH BEGIN ===');
      assert.equal(block[2], 'error_code: STALE_FILE');
      assert.equal(block[4], NOTE);
      assert.equal(treeHash(workspace), before);

      // An unknown operation is an error result.
      r = await client.callTool({ name: 'edit', arguments: { operation: 'Patch', patch: threeFiles } });
      assert.equal(r.isError, true);
      assert.equal(JSON.parse(text(r)).message, 'Unknown edit operation. Use lines or patch.');
    } finally {
      await client.close();
    }
  } finally {
    child?.kill('SIGKILL');
    s.cleanup();
  }
});

test('edit: outside sections refused in mode deny, tree unchanged', async (t) => {
  if (await skipIfDefaultInstance(t)) return;
  const s = scratch();
  let child;
  try {
    const outside = path.join(s.root, 'out');
    mkdirSync(outside, { recursive: true });
    writeFileSync(path.join(outside, 'secret.txt'), 'secret\n');
    const workspace = path.join(s.root, 'w');
    mkdirSync(workspace, { recursive: true });
    writeFileSync(path.join(workspace, 'in.txt'), 'in\n');
    symlinkSync('../out', path.join(workspace, 'out_link'));
    let state;
    ({ child, state } = await startServingInMode(s, workspace, 'deny'));
    const client = await sdkClient(state.workspaces[0].endpoint);
    try {
      const logs = new Set([path.join(s.root, 'data', 'logs')]);
      const before = treeHash(s.root, logs);
      const cases = [
        ['*** Update File: out_link/secret.txt\n@@\n-secret\n+NEW\n', 'out_link/secret.txt'],
        ['*** Update File: in.txt\n@@\n-in\n+NEW\n*** Add File: out_link/new.txt\n+x\n', 'out_link/new.txt'],
        ['*** Update File: in.txt\n*** Move to: ../out/moved.txt\n@@\n-in\n+NEW\n', '../out/moved.txt'],
        [`*** Update File: in.txt\n*** Move to: ${workspace}-evil/x\n@@\n-in\n+NEW\n`, `${workspace}-evil/x`],
      ];
      for (const [body, named] of cases) {
        const r = await client.callTool({ name: 'edit', arguments: { patch: patch(body) } });
        assert.equal(r.isError, true, named);
        const block = JSON.parse(text(r)).message.split('\n');
        assert.equal(block[2], 'error_code: PATH_OUTSIDE_WORKSPACE', named);
        assert.equal(block[3], `message: ${named} is not inside a usable allowed workspace root.`);
      }
      const r = await client.callTool({
        name: 'edit',
        arguments: { path: '../out/secret.txt', startLine: 1, endLine: 1, content: 'NEW' },
      });
      assert.equal(r.isError, true);
      assert.equal(text(r), 'path "../out/secret.txt" is outside the workspace sandbox');
      assert.equal(treeHash(s.root, logs), before);
    } finally {
      await client.close();
    }
  } finally {
    child?.kill('SIGKILL');
    s.cleanup();
  }
});
