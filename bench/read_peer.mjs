// The Node filesystem server's read_text_file over stdio through the SDK
// client: the median time of one call for each file given.
//   node bench/read_peer.mjs <peer-entry.js> <folder> <seconds> <file>...
// Prints "PEERBENCH <file> p50_us=<n> calls=<n>" per file.
import path from 'node:path';
import { createRequire } from 'node:module';

const [entry, folder, seconds, ...names] = process.argv.slice(2);
const require = createRequire(path.resolve('bench/app_peer/package.json'));
const { Client } = await import(require.resolve('@modelcontextprotocol/sdk/client/index.js'));
const { StdioClientTransport } = await import(require.resolve('@modelcontextprotocol/sdk/client/stdio.js'));

const client = new Client({ name: 'bench', version: '1' });
await client.connect(new StdioClientTransport({ command: process.execPath, args: [entry, folder], stderr: 'ignore' }));
try {
  for (const name of names) {
    const file = path.join(folder, name);
    const call = () => client.callTool({ name: 'read_text_file', arguments: { path: file } });
    const first = await call();
    if (first.isError || !first.content?.[0]?.text?.length) throw new Error(`peer answered ${JSON.stringify(first).slice(0, 200)}`);
    for (let i = 0; i < 5; i++) await call();
    const times = [];
    const end = process.hrtime.bigint() + BigInt(Math.round(Number(seconds) * 1e9));
    while (process.hrtime.bigint() < end) {
      const t0 = process.hrtime.bigint();
      await call();
      times.push(Number(process.hrtime.bigint() - t0) / 1e3);
    }
    times.sort((a, b) => a - b);
    console.log(`PEERBENCH ${name} p50_us=${Math.round(times[Math.floor(times.length / 2)])} calls=${times.length}`);
  }
} finally {
  await client.close();
}
