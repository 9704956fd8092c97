// The bash tool's one-shot commands on the real program, through the SDK
// client: a run, the blank-command refusal, and no process of the command's
// group left after a time-out, an aborted call and a closed transport; a
// long call over raw HTTP is kept alive with ": ping" before its answer.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { existsSync, readFileSync, readdirSync } from 'node:fs';
import path from 'node:path';
import { Client } from '@modelcontextprotocol/sdk/client/index.js';
import { StreamableHTTPClientTransport } from '@modelcontextprotocol/sdk/client/streamableHttp.js';
import { eventually, request, scratch, sdkClient, skipIfDefaultInstance, startServing } from './helpers.js';

// Live members of a process group, and whether a pid still runs (zombies
// count as gone: init in a container may never reap them).
function stat(pid) {
  try {
    const line = readFileSync(`/proc/${pid}/stat`, 'utf8');
    const f = line.slice(line.lastIndexOf(')') + 2).split(' ');
    return { state: f[0], pgrp: Number(f[2]) };
  } catch {
    return null;
  }
}
function alive(pid) {
  const s = stat(pid);
  return s !== null && s.state !== 'Z' && s.state !== 'X';
}
function groupMembers(pgid) {
  return readdirSync('/proc')
    .filter((n) => /^\d+$/.test(n))
    .map(Number)
    .filter((p) => {
      const s = stat(p);
      return s && s.pgrp === pgid && s.state !== 'Z' && s.state !== 'X';
    });
}

// A command that records its shell's pid and a setsid child's, then sleeps.
function treeCommand(pidFile) {
  return `setsid sleep 60 & echo $$ $! > ${pidFile}.tmp && mv ${pidFile}.tmp ${pidFile}; sleep 60 & wait`;
}

async function assertTreeGone(pidFile) {
  const [shell, escaped] = readFileSync(pidFile, 'utf8').trim().split(' ').map(Number);
  await eventually(() => groupMembers(shell).length === 0 && !alive(escaped), 2000);
}

test('bash exec: runs, refuses blanks, leaves no process after a time-out or an abort', async (t) => {
  if (await skipIfDefaultInstance(t)) return;
  const s = scratch();
  let child;
  try {
    let state, workspace;
    ({ child, state, workspace } = await startServing(s));
    const endpoint = state.workspaces[0].endpoint;
    const client = await sdkClient(endpoint);
    try {
      const ok = await client.callTool({ name: 'bash', arguments: { command: 'echo hi; pwd' } });
      assert.ok(!ok.isError);
      assert.equal(ok.content[0].text, `Command: echo hi; pwd\n\nOutput:\nhi\n${workspace}\n`);

      const blank = await client.callTool({ name: 'bash', arguments: { command: '  ' } });
      assert.equal(blank.isError, true);
      assert.equal(
        JSON.parse(blank.content[0].text).message,
        '❌ Command execution failed:\n\nCommand:   \n\nError: COMMAND_DENIED: empty command (risk=critical)',
      );

      // Time-out: the whole tree goes, the setsid child too.
      const timedFile = path.join(workspace, 'timed.pids');
      const timed = await client.callTool({
        name: 'bash',
        arguments: { command: treeCommand(timedFile), timeout: 1000 },
      });
      assert.match(timed.content[0].text, /⚠️ Command timed out after 1000ms \(partial output shown\)$/);
      await assertTreeGone(timedFile);

      // An aborted call: the client's cancellation reaches the command.
      const abortFile = path.join(workspace, 'abort.pids');
      const controller = new AbortController();
      const call = client.callTool(
        { name: 'bash', arguments: { command: treeCommand(abortFile) } },
        undefined,
        { signal: controller.signal, timeout: 120000 },
      );
      await eventually(() => existsSync(abortFile));
      controller.abort();
      await assert.rejects(call);
      await assertTreeGone(abortFile);
    } finally {
      await client.close();
    }

    // A closed transport: the server sees the connection go.
    const closeFile = path.join(workspace, 'close.pids');
    const second = new Client({ name: 'e2e', version: '1.0.0' });
    const transport = new StreamableHTTPClientTransport(new URL(endpoint));
    await second.connect(transport);
    const pending = second
      .callTool({ name: 'bash', arguments: { command: treeCommand(closeFile) } }, undefined, { timeout: 120000 })
      .catch(() => {});
    await eventually(() => existsSync(closeFile));
    await second.close();
    await pending;
    await assertTreeGone(closeFile);
  } finally {
    child?.kill('SIGKILL');
    s.cleanup();
  }
});

test('bash exec: a raw call running past the keep-alive interval gets ": ping" before its answer', async (t) => {
  if (await skipIfDefaultInstance(t)) return;
  const s = scratch();
  let child;
  try {
    let port, state;
    ({ child, port, state } = await startServing(s));
    const endpoint = new URL(state.workspaces[0].endpoint);
    const r = await request(port, {
      method: 'POST',
      path: endpoint.pathname,
      headers: {
        'Content-Type': 'application/json',
        Accept: 'application/json, text/event-stream',
        'MCP-Protocol-Version': '2025-06-18',
      },
      body: JSON.stringify({
        jsonrpc: '2.0',
        id: 7,
        method: 'tools/call',
        params: { name: 'bash', arguments: { command: 'sleep 16; echo done', timeout: 30000 } },
      }),
    });
    assert.equal(r.status, 200);
    assert.equal(r.type, 'text/event-stream');
    const ping = r.body.indexOf(': ping');
    const data = r.body.indexOf('data:');
    assert.ok(ping >= 0 && data > ping, r.body);
    const answer = JSON.parse(r.body.slice(data + 5).split('\n')[0]);
    assert.equal(answer.id, 7);
    assert.equal(answer.result.content[0].text, 'Command: sleep 16; echo done\n\nOutput:\ndone\n');
  } finally {
    child?.kill('SIGKILL');
    s.cleanup();
  }
});
