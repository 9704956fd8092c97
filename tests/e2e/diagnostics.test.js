// Diagnostics and symbol tools on the real program with the installed
// clangd, through the official SDK client: a broken file's error at its
// place, gone once the file is fixed on disk; the lsp queries answered;
// search_symbols finding a function; an unconfigured file type saying that
// nothing was checked.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { existsSync, writeFileSync, mkdirSync } from 'node:fs';
import path from 'node:path';
import { scratch, sdkClient, skipIfDefaultInstance, startServing } from './helpers.js';

async function call(client, name, args = {}) {
  const r = await client.callTool({ name, arguments: args });
  return { isError: Boolean(r.isError), text: r.content[0].text };
}

test('diagnostics and symbols with clangd', async (t) => {
  if (await skipIfDefaultInstance(t)) return;
  if (!existsSync('/usr/bin/clangd')) {
    t.skip('clangd is not installed');
    return;
  }
  const s = scratch();
  const w = path.join(s.root, 'w');
  mkdirSync(w, { recursive: true });
  const file = path.join(w, 'main.cpp');
  writeFileSync(file, 'int twice(int v) { return 2 * v; }\nint main() {\n  int y = missing_name;\n  return twice(y);\n}\n');
  writeFileSync(path.join(w, 'notes.xyz'), 'nothing\n');
  let child, client;
  try {
    let state;
    ({ child, state } = await startServing(
      s,
      { lsp: { servers: { clangd: { command: '/usr/bin/clangd', extensions: ['.cpp'] } } } },
      { workspace: w },
    ));
    client = await sdkClient(state.workspaces[0].endpoint);

    const broken = await call(client, 'get_diagnostics', { path: 'main.cpp', format: 'json' });
    assert.equal(broken.isError, false, broken.text);
    const rows = JSON.parse(broken.text);
    assert.ok(rows.length >= 1, broken.text);
    assert.equal(rows[0].file, 'main.cpp');
    assert.equal(rows[0].line, 3);
    assert.equal(rows[0].column, 11);
    assert.equal(rows[0].severity, 'Error');

    writeFileSync(file, 'int twice(int v) { return 2 * v; }\nint main() {\n  int y = 1;\n  return twice(y);\n}\n');
    const fixed = await call(client, 'get_diagnostics', { path: 'main.cpp' });
    assert.equal(fixed.text, 'No issues found.');

    for (const args of [
      { operation: 'document_symbols', path: 'main.cpp' },
      { operation: 'definition', path: 'main.cpp', line: 4, column: 10 },
      { operation: 'hover', path: 'main.cpp', line: 1, column: 6 },
    ]) {
      const r = await call(client, 'lsp', args);
      assert.equal(r.isError, false, r.text);
      const o = JSON.parse(r.text);
      assert.equal(o.provider_state, 'ready', `${args.operation}: ${r.text}`);
      assert.ok(o.total_results >= 1, `${args.operation}: ${r.text}`);
    }

    const found = await call(client, 'search_symbols', { query: 'twice' });
    assert.equal(found.isError, false, found.text);
    assert.match(found.text, /twice \(Function\)\nLocation: main\.cpp:1:/);

    const other = await call(client, 'get_diagnostics', { path: 'notes.xyz' });
    assert.equal(
      other.text,
      'No issues found. Nothing was checked: no language server is configured for ".xyz" files (configure lsp.servers in the config file).',
    );
  } finally {
    await client?.close();
    child?.kill('SIGKILL');
  }
});
