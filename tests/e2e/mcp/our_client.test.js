// Our client (through the fixture client program) against servers built with
// the official SDK: one over stdio, one over stateless streamable HTTP.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { execFile } from 'node:child_process';
import path from 'node:path';
import { promisify } from 'node:util';
import { fixtureClient, here, startWithPort } from './helpers.js';

const run = promisify(execFile);
const sdkServer = path.join(here, 'sdk_server.js');

async function drive(args) {
  const { stdout } = await run(fixtureClient, args, { timeout: 60000 });
  return stdout.trim().split('\n').map((l) => JSON.parse(l));
}

const text = (step) => step.result?.content?.[0]?.text;

test('our client over stdio: lists, calls, and cancels by deadline', async () => {
  const steps = await drive([
    'stdio',
    'echo={"text":"hi <there>"}',
    'wait_for_cancel={}@300',
    'cancelled_count={}',
    '--',
    process.execPath,
    sdkServer,
    'stdio',
  ]);
  assert.equal(steps[0].step, 'initialize');
  assert.equal(steps[0].server, 'sdk-peer');
  assert.equal(steps[0].protocolVersion, '2025-11-25');
  assert.deepEqual(steps[1].tools.sort(), ['cancelled_count', 'echo', 'filler_0', 'filler_1', 'filler_2', 'wait_for_cancel']);
  assert.equal(text(steps[2]), 'echo: hi <there>');
  assert.equal(steps[3].error, 'context deadline exceeded');
  assert.equal(text(steps[4]), '1');
});

test('our client over stateless HTTP: lists and calls', async () => {
  const server = await startWithPort(process.execPath, [sdkServer, 'http']);
  try {
    const steps = await drive(['http', server.url, 'echo={"text":"over http"}', 'echo={"wrong":1}', 'nope={}']);
    assert.equal(steps[0].server, 'sdk-peer');
    assert.equal(steps[1].tools.length, 6);
    assert.equal(text(steps[2]), 'echo: over http');
    assert.equal(steps[3].result.isError, true);
    assert.match(text(steps[3]), /Input validation error/);
    // This SDK answers an unknown tool with an error result.
    assert.equal(steps[4].result.isError, true);
    assert.match(text(steps[4]), /nope/);
  } finally {
    await server.stop();
  }
});
