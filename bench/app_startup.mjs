// Start-up and idle memory of the whole program beside a Node MCP server.
//   node bench/app_startup.mjs <riverave> <peer-entry.js>
// For each server: from exec to the first answered tools/call (best and
// median of several launches), then the resident memory once idle. Ours is
// measured serving 1 and 20 workspaces; the peer serves one folder over
// stdio, which is how it is normally run.
import { spawn } from 'node:child_process';
import { mkdirSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import http from 'node:http';
import net from 'node:net';
import { tmpdir } from 'node:os';
import path from 'node:path';

const [riverave, peerEntry] = process.argv.slice(2).map((p) => path.resolve(p));
const runs = Number(process.env.APP_BENCH_RUNS || 7);
const scratch = mkdtempSync(path.join(tmpdir(), 'riverave-bench-'));
const env = { ...process.env, HOME: path.join(scratch, 'home'), XDG_CONFIG_HOME: path.join(scratch, 'config'), TMPDIR: scratch };
mkdirSync(env.HOME);

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
const rssMiB = (pid) => {
  const m = /VmRSS:\s+(\d+)/.exec(readFileSync(`/proc/${pid}/status`, 'utf8'));
  return Number(m[1]) / 1024;
};
const median = (xs) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)];

function freePort() {
  return new Promise((resolve) => {
    const s = net.createServer().listen(0, '127.0.0.1', () => {
      const { port } = s.address();
      s.close(() => resolve(port));
    });
  });
}

function post(url, body, headers = {}) {
  return new Promise((resolve, reject) => {
    const u = new URL(url);
    const req = http.request(
      { host: u.hostname, port: u.port, path: u.pathname, method: 'POST', headers: { 'Content-Type': 'application/json', Accept: 'application/json, text/event-stream', ...headers } },
      (res) => {
        let text = '';
        res.on('data', (c) => (text += c));
        res.on('end', () => resolve({ status: res.statusCode, text }));
      },
    );
    req.on('error', reject);
    req.end(body);
  });
}

function get(url) {
  return new Promise((resolve, reject) => {
    http.get(url, (res) => {
      let text = '';
      res.on('data', (c) => (text += c));
      res.on('end', () => resolve(text));
    }).on('error', reject);
  });
}

const callBody = (id, name, args) => JSON.stringify({ jsonrpc: '2.0', id, method: 'tools/call', params: { name, arguments: args } });
// A JSON-RPC answer to id 1 (a result or an error object both count: the
// server parsed the call and answered it).
const answered = (text) => /"id":1[,}]/.test(text) && /"(result|error)"/.test(text);

async function stop(child) {
  if (child.exitCode !== null) return;
  const done = new Promise((r) => child.on('exit', r));
  child.kill('SIGTERM');
  await done;
}

// Ours: a configuration with free ports in the scratch folder.
const port = await freePort();
const adminPort = await freePort();
const config = path.join(scratch, 'c.json');
writeFileSync(config, JSON.stringify({ port, adminPort, defaultEnabled: true, dataDir: path.join(scratch, 'data') }));
const work = path.join(scratch, 'w');
mkdirSync(work);
writeFileSync(path.join(work, 'a.txt'), 'hello\n');

function launchOurs() {
  return spawn(riverave, ['-config', config, '-workspace', work, '-new-instance'], { env, cwd: scratch, stdio: 'ignore' });
}

// One launch to register the folder and learn its endpoint.
let endpoint;
{
  const child = launchOurs();
  for (let i = 0; i < 500 && !endpoint; i++) {
    try {
      const st = JSON.parse(await get(`http://127.0.0.1:${adminPort}/panel/api/state`));
      if (st.running) endpoint = st.workspaces[0].endpoint;
    } catch {
      await sleep(10);
    }
  }
  await stop(child);
  if (!endpoint) throw new Error('riverave did not start');
}

async function firstCallOurs() {
  const t0 = process.hrtime.bigint();
  const child = launchOurs();
  for (;;) {
    try {
      const r = await post(endpoint, callBody(1, 'read', { path: 'a.txt' }));
      if (answered(r.text)) break;
    } catch {
      await sleep(1);
    }
    if (child.exitCode !== null) throw new Error('riverave exited');
  }
  const ms = Number(process.hrtime.bigint() - t0) / 1e6;
  return { ms, child };
}

function firstCallPeer() {
  return new Promise((resolve, reject) => {
    const t0 = process.hrtime.bigint();
    const child = spawn(process.execPath, [peerEntry, work], { env, stdio: ['pipe', 'pipe', 'ignore'] });
    let buf = '';
    child.on('error', reject);
    child.stdout.on('data', (c) => {
      buf += c;
      for (let nl; (nl = buf.indexOf('\n')) >= 0; ) {
        const line = buf.slice(0, nl);
        buf = buf.slice(nl + 1);
        if (line.includes('"id":0')) {
          child.stdin.write(JSON.stringify({ jsonrpc: '2.0', method: 'notifications/initialized' }) + '\n');
          child.stdin.write(callBody(1, 'read_text_file', { path: path.join(work, 'a.txt') }) + '\n');
        } else if (answered(line)) {
          resolve({ ms: Number(process.hrtime.bigint() - t0) / 1e6, child });
        }
      }
    });
    child.stdin.write(
      JSON.stringify({ jsonrpc: '2.0', id: 0, method: 'initialize', params: { protocolVersion: '2025-06-18', capabilities: {}, clientInfo: { name: 'bench', version: '1' } } }) + '\n',
    );
  });
}

async function measure(name, first) {
  const times = [];
  let rss = 0;
  for (let i = 0; i < runs; i++) {
    const { ms, child } = await first();
    times.push(ms);
    if (i === runs - 1) {
      await sleep(1000);
      rss = rssMiB(child.pid);
    }
    await stop(child);
  }
  return { name, best: Math.min(...times), median: median(times), rss };
}

try {
  const results = [];
  results.push(await measure('riverave, 1 workspace', firstCallOurs));
  // Nineteen more folders, handed over to a running instance.
  {
    const { child } = await firstCallOurs();
    for (let i = 0; i < 19; i++) {
      const r = await post(`http://127.0.0.1:${adminPort}/panel/api/workspaces`, JSON.stringify({ root: path.join(scratch, `w${i}`) }));
      if (r.status !== 200) throw new Error(`register: ${r.text}`);
    }
    await stop(child);
  }
  results.push(await measure('riverave, 20 workspaces', firstCallOurs));
  if (peerEntry) results.push(await measure('server-filesystem (Node)', firstCallPeer));

  console.log(`app start-up: exec to first answered tools/call (${runs} launches), then idle resident memory`);
  console.log('server                        best ms   median ms   idle RSS MiB');
  for (const r of results)
    console.log(`${r.name.padEnd(28)} ${r.best.toFixed(1).padStart(8)} ${r.median.toFixed(1).padStart(11)} ${r.rss.toFixed(1).padStart(14)}`);
  const peer = results.find((r) => r.name.startsWith('server-filesystem'));
  if (peer) {
    const ours = results[0];
    console.log(`ratios vs peer (1 workspace): start-up ${(ours.median / peer.median).toFixed(3)}, memory ${(ours.rss / peer.rss).toFixed(3)}`);
  }
} finally {
  rmSync(scratch, { recursive: true, force: true });
}
