import { test } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { binary, scratch } from './helpers.js';

test('version prints the name and version and reads no configuration', () => {
  const s = scratch();
  try {
    const out = execFileSync(binary, ['version'], { env: s.env, cwd: s.root, encoding: 'utf8' });
    assert.equal(out, 'nuvra-mcp-server 2.5.27\n');
  } finally {
    s.cleanup();
  }
});
