// The second-generation filesystem and shell tools through the real program
// and the official SDK client: loose schemas, every file action, the same
// value in structuredContent and in the text item, an unknown action's error,
// and a one-shot command and a short session.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { createHash } from 'node:crypto';
import { readFileSync } from 'node:fs';
import path from 'node:path';
import { eventually, scratch, sdkClient, skipIfDefaultInstance, startServing } from './helpers.js';

async function call(client, name, args) {
  const r = await client.callTool({ name, arguments: args });
  assert.equal(r.content.length, 1);
  if (r.isError) return { error: true, text: r.content[0].text };
  assert.deepEqual(JSON.parse(r.content[0].text), r.structuredContent, 'text and structured content agree');
  return { error: false, value: r.structuredContent.result };
}

async function ok(client, name, args) {
  const r = await call(client, name, args);
  assert.equal(r.error, false, `${JSON.stringify(args)}: ${r.text}`);
  return r.value;
}

test('filesystem and shell: loose tools over the real services', async (t) => {
  if (await skipIfDefaultInstance(t)) return;
  const s = scratch();
  let child, client;
  try {
    let state, workspace;
    ({ child, state, workspace } = await startServing(s));
    client = await sdkClient(state.workspaces[0].endpoint);

    const { tools } = await client.listTools();
    for (const name of ['filesystem', 'shell']) {
      const tool = tools.find((x) => x.name === name);
      assert.ok(tool, name);
      assert.deepEqual(tool.inputSchema, { type: 'object' });
      assert.deepEqual(tool.outputSchema, { type: 'object' });
    }
    assert.ok(tools.find((x) => x.name === 'filesystem').description.startsWith('Workspace filesystem operations.\n'));
    assert.equal(
      tools.find((x) => x.name === 'shell').description,
      'Execute shell commands and manage long-running command sessions.\n' +
        'operation: exec (one-shot), start, output, input, cancel, or wait. Command approval/policy applies to exec and start.',
    );

    // A bare {path, content} writes.
    const written = await ok(client, 'filesystem', { path: 'notes.txt', content: 'alpha\nbeta\n' });
    assert.equal(written.path, 'notes.txt');
    assert.equal(readFileSync(path.join(workspace, 'notes.txt'), 'utf8'), 'alpha\nbeta\n');

    const read = await ok(client, 'filesystem', { action: 'read', path: 'notes.txt' });
    assert.equal(read.content, 'alpha\nbeta\n');
    assert.equal(read.truncated, false);

    const version = 'sha256:' + createHash('sha256').update(read.content).digest('hex');
    const patched = await ok(client, 'filesystem', {
      action: 'patch',
      patch: '*** Begin Patch\n*** Update File: notes.txt\n@@\n-beta\n+gamma\n*** End Patch\n',
      expected_versions: { 'notes.txt': version },
    });
    assert.equal(patched.status, 'success');
    assert.equal(readFileSync(path.join(workspace, 'notes.txt'), 'utf8'), 'alpha\ngamma\n');

    const globbed = await ok(client, 'filesystem', { action: 'glob', pattern: '*.txt' });
    assert.ok(JSON.stringify(globbed).includes('notes.txt'), JSON.stringify(globbed));

    const found = await ok(client, 'filesystem', { action: 'search', query: 'gamma' });
    assert.equal(found.results.length, 1, JSON.stringify(found));
    assert.equal(found.results[0].path, 'notes.txt');
    assert.equal(found.results[0].line, 2);

    const stat = await ok(client, 'filesystem', { action: 'stat', path: 'notes.txt' });
    assert.equal(stat.size, 12);
    assert.equal(stat.isDir, false);

    assert.deepEqual(await call(client, 'filesystem', { action: 'LIST' }), {
      error: true,
      text: 'filesystem v2 handler not wired: action=LIST',
    });

    const echoed = await ok(client, 'shell', { operation: 'exec', command: 'echo hi' });
    assert.equal(echoed.exitCode, 0);
    assert.match(echoed.output, /hi/);

    const started = await ok(client, 'shell', { operation: 'start', command: 'echo ready; sleep 30', background: true });
    const id = started.command_id;
    assert.equal(typeof id, 'string');
    const page = await eventually(async () => {
      const v = await ok(client, 'shell', { operation: 'output', command_id: id });
      return v.output.includes('ready') ? v : null;
    }, 5000);
    assert.equal(page.command_id, id);
    const cancelled = await ok(client, 'shell', { operation: 'cancel', command_id: id, force: true });
    assert.equal(cancelled.command_id, id);
  } finally {
    if (client) await client.close().catch(() => {});
    if (child) child.kill('SIGKILL');
  }
});
