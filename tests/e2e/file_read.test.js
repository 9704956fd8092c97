// The read tool on the real program through the official SDK client: a line
// range, several files with their content versions, a folder listing, and in
// outside-access mode deny a refused outside read that changes nothing.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { createHash } from 'node:crypto';
import { mkdirSync, readFileSync, writeFileSync } from 'node:fs';
import path from 'node:path';
import { scratch, sdkClient, skipIfDefaultInstance, startServingInMode, treeHash } from './helpers.js';

const version = (text) => 'sha256:' + createHash('sha256').update(text).digest('hex');

test('read: range, files with versions, list; outside refused in mode deny', async (t) => {
  if (await skipIfDefaultInstance(t)) return;
  const s = scratch();
  const w = path.join(s.root, 'proj');
  mkdirSync(path.join(w, 'src'), { recursive: true });
  const lines = Array.from({ length: 10 }, (_, i) => `line ${i + 1}`).join('\n') + '\n';
  writeFileSync(path.join(w, 'notes.txt'), lines);
  writeFileSync(path.join(w, 'src', 'main.c'), 'int main(void) { return 0; }\n');
  mkdirSync(path.join(s.root, 'out'));
  writeFileSync(path.join(s.root, 'out', 'secret.txt'), 'secret\n');
  const before = treeHash(path.join(s.root, 'out'));

  let child;
  try {
    let state;
    ({ child, state } = await startServingInMode(s, w, 'deny', { dataDir: path.join(s.root, 'data') }));
    const client = await sdkClient(state.workspaces[0].endpoint);
    try {
      const call = async (args) => {
        const r = await client.callTool({ name: 'read', arguments: args });
        return { isError: !!r.isError, text: r.content[0].text };
      };

      assert.deepEqual(await call({ path: 'notes.txt', startLine: 3, endLine: 4 }), {
        isError: false,
        text: 'line 3\nline 4',
      });
      const cut = await call({ path: 'notes.txt', maxCharacters: 6 });
      assert.equal(
        cut.text,
        'line 1\n\n[Truncated: file exceeds maxCharacters=6; read the relevant range with startLine/endLine]',
      );

      const many = await call({
        operation: 'files',
        files: [{ path: 'notes.txt', startLine: 9 }, { path: 'src/main.c', endLine: 1 }, { path: 'gone.txt' }],
      });
      assert.equal(many.isError, false);
      const parsed = JSON.parse(many.text);
      assert.deepEqual(Object.keys(parsed.files[0]), ['path', 'content', 'version', 'truncated', 'hasMore']);
      assert.deepEqual(parsed.files[0], {
        path: 'notes.txt',
        content: 'line 9\nline 10\n',
        version: version(lines),
        truncated: false,
        hasMore: false,
      });
      assert.deepEqual(parsed.files[1], {
        path: 'src/main.c',
        content: 'int main(void) { return 0; }',
        version: version('int main(void) { return 0; }\n'),
        truncated: false,
        hasMore: true,
        nextStartLine: 2,
      });
      assert.equal(parsed.files[2].error, `open ${path.join(w, 'gone.txt')}: no such file or directory`);

      const listed = await call({ operation: 'list', recursive: true });
      assert.deepEqual(JSON.parse(listed.text), [
        { path: 'notes.txt', type: 'file' },
        { path: 'src', type: 'directory' },
        { path: 'src/main.c', type: 'file' },
      ]);

      for (const p of ['../out/secret.txt', path.join(s.root, 'out', 'secret.txt')]) {
        const refused = await call({ path: p });
        assert.equal(refused.isError, true);
        assert.equal(refused.text, `path ${JSON.stringify(p)} is outside the workspace sandbox`);
      }
    } finally {
      await client.close();
    }
  } finally {
    child?.kill('SIGKILL');
  }
  assert.equal(treeHash(path.join(s.root, 'out')), before);
  assert.equal(readFileSync(path.join(w, 'notes.txt'), 'utf8'), lines);
});
