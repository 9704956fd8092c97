// The MCP conformance suite, in server mode, against the fixture server,
// under the Node 22 the suite needs.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { here, node22, startFixture } from './helpers.js';

const suite = path.resolve(here, '../node_modules/@modelcontextprotocol/conformance/dist/index.js');

test('conformance suite passes every scenario the layer covers', { timeout: 300000 }, async () => {
  const fixture = await startFixture();
  // The suite writes its results below its working folder.
  const work = mkdtempSync(path.join(tmpdir(), 'mcp-conformance-'));
  try {
    const args = [suite, 'server', '--url', fixture.url, '--suite', 'all',
      '--expected-failures', path.join(here, 'conformance-expected-failures.yml')];
    const { code, output } = await new Promise((resolve, reject) => {
      const child = spawn(node22, args, { cwd: work, stdio: ['ignore', 'pipe', 'pipe'] });
      let output = '';
      child.stdout.on('data', (d) => (output += d));
      child.stderr.on('data', (d) => (output += d));
      child.on('error', reject);
      child.on('exit', (code) => resolve({ code, output }));
    });
    const summary = output.slice(output.indexOf('=== SUMMARY ==='));
    assert.equal(code, 0, summary || output);
    assert.match(summary, /tools-call-simple-text: 1 passed, 0 failed/);
  } finally {
    rmSync(work, { recursive: true, force: true });
    await fixture.stop();
  }
});
