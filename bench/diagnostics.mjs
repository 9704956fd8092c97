// get_diagnostics of one C++ file over HTTP with clangd running, the file
// changed on disk before each call, beside clangd's own time for the same
// change measured by a bare client here (didChange -> its publication for
// that version). Also prints the first call (server start included).
//   node bench/diagnostics.mjs <build-dir>   (run from the repository root)
import { spawn } from 'node:child_process';
import { mkdtempSync, writeFileSync, mkdirSync } from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { pathToFileURL } from 'node:url';

const build = path.resolve(process.argv[2] || 'build');
const e2e = path.resolve('tests/e2e');
process.env.RIVERAVE_BIN = path.join(build, 'riverave');
const { scratch, startServing, sdkClient } = await import(pathToFileURL(path.join(e2e, 'helpers.js')));
const rounds = Number(process.env.DIAG_BENCH_ROUNDS || 20);
const text = (i) => `int f${i}(int v) { return v * ${i}; }\nint main() { return f${i}(undefined_${i}); }\n`;

function median(a) { const b = [...a].sort((x, y) => x - y); return b[Math.floor(b.length / 2)]; }

// A bare client: frames, one document, timing didChange -> publication.
async function bareClangd(dir) {
  const file = path.join(dir, 'bare.cpp');
  writeFileSync(file, text(0));
  const uri = pathToFileURL(file).href;
  const p = spawn('/usr/bin/clangd', [], { stdio: ['pipe', 'pipe', 'ignore'] });
  let buf = Buffer.alloc(0);
  const waiters = [];
  p.stdout.on('data', (c) => {
    buf = Buffer.concat([buf, c]);
    for (;;) {
      const h = buf.indexOf('\r\n\r\n');
      if (h < 0) return;
      const len = Number(/Content-Length: (\d+)/i.exec(buf.subarray(0, h).toString())[1]);
      if (buf.length < h + 4 + len) return;
      const msg = JSON.parse(buf.subarray(h + 4, h + 4 + len).toString());
      buf = buf.subarray(h + 4 + len);
      for (const w of [...waiters]) if (w.match(msg)) { waiters.splice(waiters.indexOf(w), 1); w.resolve(msg); }
    }
  });
  const send = (m) => { const b = JSON.stringify({ jsonrpc: '2.0', ...m }); p.stdin.write(`Content-Length: ${Buffer.byteLength(b)}\r\n\r\n${b}`); };
  const wait = (match) => new Promise((resolve) => waiters.push({ match, resolve }));
  send({ id: 1, method: 'initialize', params: { processId: null, rootUri: pathToFileURL(dir).href, capabilities: { textDocument: { publishDiagnostics: { versionSupport: true } } } } });
  await wait((m) => m.id === 1);
  send({ method: 'initialized', params: {} });
  send({ method: 'textDocument/didOpen', params: { textDocument: { uri, languageId: 'cpp', version: 1, text: text(0) } } });
  await wait((m) => m.method === 'textDocument/publishDiagnostics');
  const times = [];
  for (let i = 1; i <= rounds; i++) {
    const t0 = performance.now();
    const got = wait((m) => m.method === 'textDocument/publishDiagnostics' && m.params.version === i + 1);
    send({ method: 'textDocument/didChange', params: { textDocument: { uri, version: i + 1 }, contentChanges: [{ text: text(i) }] } });
    await got;
    times.push(performance.now() - t0);
  }
  p.kill('SIGKILL');
  return times;
}

const s = scratch();
const w = path.join(s.root, 'w');
mkdirSync(w, { recursive: true });
const file = path.join(w, 'main.cpp');
writeFileSync(file, text(0));
const { child, state } = await startServing(s, { lsp: { servers: { clangd: { command: '/usr/bin/clangd', extensions: ['.cpp'] } } } }, { workspace: w });
const client = await sdkClient(state.workspaces[0].endpoint);
try {
  let t0 = performance.now();
  await client.callTool({ name: 'get_diagnostics', arguments: { path: 'main.cpp' } });
  const first = performance.now() - t0;
  const ours = [];
  for (let i = 1; i <= rounds; i++) {
    writeFileSync(file, text(i));
    t0 = performance.now();
    const r = await client.callTool({ name: 'get_diagnostics', arguments: { path: 'main.cpp' } });
    ours.push(performance.now() - t0);
    if (!r.content[0].text.includes(`undefined_${i}`)) throw new Error(`stale answer in round ${i}: ${r.content[0].text}`);
  }
  const bare = await bareClangd(mkdtempSync(path.join(os.tmpdir(), 'bare-')));
  console.log(`first call (server start included): ${first.toFixed(1)} ms`);
  console.log(`get_diagnostics after a change: median ${median(ours).toFixed(1)} ms`);
  console.log(`clangd alone (didChange -> publication): median ${median(bare).toFixed(1)} ms`);
  console.log(`difference: ${(median(ours) - median(bare)).toFixed(1)} ms, ratio ${(median(ours) / median(bare)).toFixed(2)}`);
} finally {
  await client.close();
  child.kill('SIGKILL');
}
