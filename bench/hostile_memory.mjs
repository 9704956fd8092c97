// Driver of bench/hostile_memory.sh: starts the program on a fresh folder,
// sends the burst through raw sockets and samples VmRSS of the process.
import { readFileSync } from 'node:fs';
import net from 'node:net';
import { scratch, startServing } from '../tests/e2e/helpers.js';

const connections = Number(process.argv[2] || 200);
const mib = Number(process.argv[3] || 8);

const rss = (pid) => {
  const m = /VmRSS:\s+(\d+) kB/.exec(readFileSync(`/proc/${pid}/status`, 'utf8'));
  return m ? Number(m[1]) * 1024 : 0;
};
const fmt = (b) => `${(b / (1 << 20)).toFixed(1)} MiB`;
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

// One connection: the header, then the whole body as fast as the server
// takes it; resolves with the status of the answer (0: none) once closed.
function send(port, path, bytes) {
  return new Promise((resolve) => {
    const sock = net.connect(port, '127.0.0.1');
    let text = '';
    sock.setEncoding('latin1');
    sock.on('data', (c) => (text += c));
    const done = () => resolve(Number((/^HTTP\/1\.1 (\d{3})/.exec(text) || [0, 0])[1]));
    sock.on('close', done);
    sock.on('error', () => {});
    sock.write(
      `POST ${path} HTTP/1.1\r\nHost: 127.0.0.1:${port}\r\nContent-Type: application/json\r\n` +
        `Accept: application/json\r\nContent-Length: ${bytes}\r\n\r\n`,
    );
    const chunk = Buffer.alloc(1 << 20, 0x20);
    let left = bytes;
    const pump = () => {
      while (left > 0) {
        const n = Math.min(left, chunk.length);
        left -= n;
        if (!sock.write(n === chunk.length ? chunk : chunk.subarray(0, n))) return sock.once('drain', pump);
      }
      sock.end();
    };
    pump();
  });
}

const s = scratch();
let child;
try {
  let port, state;
  ({ child, port, state } = await startServing(s));
  const path = new URL(state.workspaces[0].endpoint).pathname;
  await sleep(1000);
  const idle = rss(child.pid);
  let peak = idle;
  const sampler = setInterval(() => (peak = Math.max(peak, rss(child.pid))), 20);
  const started = Date.now();
  const statuses = await Promise.all(Array.from({ length: connections }, () => send(port, path, mib << 20)));
  const took = Date.now() - started;
  await sleep(30000);
  clearInterval(sampler);
  const after = rss(child.pid);
  const counts = {};
  for (const st of statuses) counts[st] = (counts[st] || 0) + 1;
  console.log(`hostile bodies: ${connections} x ${mib} MiB in ${took} ms, answers ${JSON.stringify(counts)}`);
  console.log(`  resident: idle ${fmt(idle)}, peak ${fmt(peak)} (goal < 500 MiB), after 30 s ${fmt(after)} ` +
    `(goal <= ${fmt(2 * idle)})`);
  if (child.exitCode !== null) console.log('  the program ended during the burst');
} finally {
  if (child) child.kill('SIGKILL');
  s.cleanup();
}
