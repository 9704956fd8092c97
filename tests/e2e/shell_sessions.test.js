// Shell sessions through the real program and the official SDK client: a
// cat session driven by start, input, output and cancel, and a second
// workspace of the same process that cannot reach the first one's session.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { mkdirSync } from 'node:fs';
import path from 'node:path';
import { eventually, request, scratch, sdkClient, skipIfDefaultInstance, startServing } from './helpers.js';

const notAccessible =
  'COMMAND_NOT_ACCESSIBLE: command_id is unknown, expired, or belongs to another command-owner scope';

async function bash(client, args) {
  const r = await client.callTool({ name: 'bash', arguments: args });
  const text = r.content.map((c) => c.text).join('');
  return { error: r.isError === true, text, value: r.isError ? null : JSON.parse(text) };
}

test('shell sessions: start, input, output and cancel on cat; another workspace cannot reach it', async (t) => {
  if (await skipIfDefaultInstance(t)) return;
  const s = scratch();
  let child;
  const clients = [];
  try {
    let adminPort, state;
    ({ child, adminPort, state } = await startServing(s));
    const w2 = path.join(s.root, 'w2');
    mkdirSync(w2);
    const added = await request(adminPort, {
      method: 'POST',
      path: '/panel/api/workspaces',
      headers: { 'Content-Type': 'application/json' },
      body: JSON.stringify({ root: w2 }),
    });
    assert.equal(added.status, 200, added.body);
    const second = JSON.parse(added.body).workspace.endpoint;
    assert.notEqual(second, state.workspaces[0].endpoint);

    const owner = await sdkClient(state.workspaces[0].endpoint);
    clients.push(owner);
    const other = await sdkClient(second);
    clients.push(other);

    const started = await bash(owner, { operation: 'start', command: 'cat', background: true });
    assert.equal(started.error, false, started.text);
    const id = started.value.command_id;
    assert.match(id, /^cmd_[0-9a-f]{12}$/);
    assert.equal(started.value.status, 'running');
    assert.equal(started.value.hint, 'still running; poll with operation=output and next_offset');

    const sent = await bash(owner, { operation: 'input', command_id: id, input: 'hello', append_newline: true });
    assert.equal(sent.error, false, sent.text);
    assert.equal(sent.value.bytes_sent, 6);
    assert.equal(sent.value.status, 'running');

    const page = await eventually(async () => {
      const r = await bash(owner, { operation: 'output', command_id: id, offset: 0 });
      return r.value && r.value.output === 'hello\n' ? r.value : null;
    }, 5000);
    assert.equal(page.next_offset, 6);
    assert.equal(page.has_more, false);
    assert.equal(page.output_lost, false);

    // The other workspace's server shares the manager but not the session.
    for (const args of [
      { operation: 'output', command_id: id },
      { operation: 'input', command_id: id, input: 'x' },
      { operation: 'cancel', command_id: id, force: true },
    ]) {
      const r = await bash(other, args);
      assert.equal(r.error, true, args.operation);
      assert.deepEqual(JSON.parse(r.text), { status: 'error', error_code: 'tool_error', message: notAccessible });
    }

    const cancelled = await bash(owner, { operation: 'cancel', command_id: id });
    assert.equal(cancelled.error, false, cancelled.text);
    assert.equal(cancelled.value.status, 'cancelled');
    const after = await bash(owner, { operation: 'output', command_id: id, offset: 6 });
    assert.equal(after.value.status, 'cancelled');
    assert.equal(after.value.output, '');
    assert.equal(after.value.hint, 'none');
  } finally {
    for (const c of clients) await c.close().catch(() => {});
    if (child) child.kill('SIGKILL');
  }
});
