// The Node filesystem server's edit_file over stdio through the SDK client:
// the median time of one call replacing line 500 of the file, two contents
// taking turns (each call undoes the last).
//   node bench/edit_peer.mjs <peer-entry.js> <folder> <seconds> <file> <old> <new>
// Prints "PEERBENCH p50_us=<n> calls=<n>".
import { readFileSync } from 'node:fs';
import path from 'node:path';
import { createRequire } from 'node:module';

const [entry, folder, seconds, name, a, b] = process.argv.slice(2);
const require = createRequire(path.resolve('bench/app_peer/package.json'));
const { Client } = await import(require.resolve('@modelcontextprotocol/sdk/client/index.js'));
const { StdioClientTransport } = await import(require.resolve('@modelcontextprotocol/sdk/client/stdio.js'));

const client = new Client({ name: 'bench', version: '1' });
await client.connect(new StdioClientTransport({ command: process.execPath, args: [entry, folder], stderr: 'ignore' }));
try {
  const file = path.join(folder, name);
  // A run may have stopped after either content: start from what is there.
  let turn = readFileSync(file, 'utf8').includes(`${a}\n`) ? 0 : 1;
  const call = async () => {
    const [from, to] = turn++ % 2 === 0 ? [a, b] : [b, a];
    const r = await client.callTool({ name: 'edit_file', arguments: { path: file, edits: [{ oldText: from, newText: to }] } });
    if (r.isError) throw new Error(`peer answered ${JSON.stringify(r).slice(0, 200)}`);
  };
  for (let i = 0; i < 6; i++) await call();
  const times = [];
  const end = process.hrtime.bigint() + BigInt(Math.round(Number(seconds) * 1e9));
  while (process.hrtime.bigint() < end) {
    const t0 = process.hrtime.bigint();
    await call();
    times.push(Number(process.hrtime.bigint() - t0) / 1e3);
  }
  times.sort((x, y) => x - y);
  console.log(`PEERBENCH p50_us=${Math.round(times[Math.floor(times.length / 2)])} calls=${times.length}`);
} finally {
  await client.close();
}
