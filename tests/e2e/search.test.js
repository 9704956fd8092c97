// The search tools and the link fetch on the real program, through the
// official SDK client: find_files, search_files on ripgrep (literal, regex, a
// path that looks like ripgrep's own separators, a regex ripgrep refuses) and
// read_link of a local page and of the program's own control panel.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import http from 'node:http';
import { mkdirSync, writeFileSync } from 'node:fs';
import path from 'node:path';
import { scratch, sdkClient, skipIfDefaultInstance, startServing } from './helpers.js';

function fixture(root) {
  const w = path.join(root, 'w');
  const files = {
    'src/app.ts': 'export const needle = 1;\n',
    'src/util.ts': 'needle(x);\nneedle.y;\n',
    'src/gen/out.ts': 'generated needle\n',
    'docs/readme.md': 'docs\n',
    'a-1-2-b/x:5:y.txt': 'before\nfound needle here\nafter\n',
    'node_modules/pkg/index.js': 'needle in a package\n',
  };
  for (const [name, text] of Object.entries(files)) {
    mkdirSync(path.dirname(path.join(w, name)), { recursive: true });
    writeFileSync(path.join(w, name), text);
  }
  return w;
}

const text = (r) => r.content[0].text;

test('search tools and read_link through the SDK client', async (t) => {
  if (await skipIfDefaultInstance(t)) return;
  const s = scratch();
  let child;
  const site = http.createServer((req, res) => {
    res.writeHead(200, { 'Content-Type': 'text/html' });
    res.end(`<h1>local page</h1>${req.url}`);
  });
  await new Promise((r) => site.listen(0, '127.0.0.1', r));
  try {
    let adminPort, state;
    ({ child, adminPort, state } = await startServing(s, {}, { workspace: fixture(s.root) }));
    const client = await sdkClient(state.workspaces[0].endpoint);
    try {
      const call = (name, args) => client.callTool({ name, arguments: args });

      const found = await call('find_files', { patterns: ['**/*.ts', 'docs/*'], exclude: ['src/gen/**'] });
      assert.ok(!found.isError, text(found));
      assert.deepEqual(JSON.parse(text(found)), { files: ['src/app.ts', 'src/util.ts', 'docs/readme.md'], truncated: false });

      const literal = JSON.parse(text(await call('search_files', { pattern: 'needle.y', include: ['src/**'] })));
      assert.deepEqual(literal, {
        results: [{ path: 'src/util.ts', line: 2, column: 1, context: 'needle.y;' }],
        totalMatches: 1,
        truncated: false,
        engine: 'rg',
      });

      const regex = JSON.parse(text(await call('search_files', { pattern: 'need+le\\(', isRegex: true })));
      assert.deepEqual(regex.results, [{ path: 'src/util.ts', line: 1, column: 1, context: 'needle(x);' }]);

      // ripgrep's own separators in the path, a context line on each side.
      const dashed = JSON.parse(text(await call('search_files', { pattern: 'needle', path: 'a-1-2-b' })));
      assert.deepEqual(dashed.results, [{ path: 'a-1-2-b/x:5:y.txt', line: 2, column: 7, context: 'found needle here' }]);

      const all = JSON.parse(text(await call('search_files', { pattern: 'needle' })));
      assert.ok(!all.results.some((m) => m.path.startsWith('node_modules/')), JSON.stringify(all));
      assert.equal(all.totalMatches, 5);

      const invalid = await call('search_files', { pattern: 'foo(', isRegex: true });
      assert.equal(invalid.isError, true);
      const envelope = JSON.parse(text(invalid));
      assert.equal(envelope.status, 'error');
      const inner = JSON.parse(envelope.message);
      assert.deepEqual(Object.keys(inner), ['error']);
      assert.match(inner.error, /^invalid search: regex parse error:/);
      assert.match(inner.error, /unclosed group/);

      const page = `http://127.0.0.1:${site.address().port}/hello`;
      const fetched = await call('read_link', { url: page });
      assert.ok(!fetched.isError, text(fetched));
      const answer = JSON.parse(text(fetched));
      assert.equal(answer.status, 200);
      assert.equal(answer.statusText, '200 OK');
      assert.equal(answer.contentType, 'text/html');
      assert.equal(answer.body, '<h1>local page</h1>/hello');
      assert.equal(answer.finalUrl, page);

      const panel = `http://127.0.0.1:${adminPort}/panel/api/state`;
      const refused = await call('read_link', { url: panel });
      assert.equal(refused.isError, true);
      assert.equal(
        JSON.parse(text(refused)).message,
        `Error fetching ${panel}: Get "${panel}": refusing to fetch this program's own admin or MCP listener`,
      );
    } finally {
      await client.close();
    }
  } finally {
    site.close();
    if (child) child.kill('SIGKILL');
    s.cleanup();
  }
});
