// Shared helpers of the end-to-end tests: where the built program is, and a
// scratch home for every process they start.
import { spawn } from 'node:child_process';
import { mkdirSync, mkdtempSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import http from 'node:http';
import net from 'node:net';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

const here = path.dirname(fileURLToPath(import.meta.url));

export const binary = process.env.RIVERAVE_BIN || path.resolve(here, '../../build/riverave');
export const buildDir = path.dirname(binary);

// A fresh folder with home, config and temp below it, removed by cleanup().
export function scratch() {
  const root = mkdtempSync(path.join(tmpdir(), 'riverave-e2e-'));
  const env = {
    ...process.env,
    HOME: path.join(root, 'home'),
    XDG_CONFIG_HOME: path.join(root, 'config'),
    XDG_DATA_HOME: path.join(root, 'data'),
    TMPDIR: root,
  };
  return { root, env, cleanup: () => rmSync(root, { recursive: true, force: true }) };
}

// A port nothing listens on right now.
export function freePort() {
  return new Promise((resolve, reject) => {
    const srv = net.createServer();
    srv.on('error', reject);
    srv.listen(0, '127.0.0.1', () => {
      const { port } = srv.address();
      srv.close(() => resolve(port));
    });
  });
}

// One HTTP request to 127.0.0.1:port; resolves with status, body and type.
export function request(port, { method = 'GET', path: p, headers = {}, body } = {}) {
  return new Promise((resolve, reject) => {
    const req = http.request({ host: '127.0.0.1', port, method, path: p, headers }, (res) => {
      let text = '';
      res.setEncoding('utf8');
      res.on('data', (c) => (text += c));
      res.on('end', () => resolve({ status: res.statusCode, body: text, type: res.headers['content-type'] }));
    });
    req.on('error', reject);
    if (body !== undefined) req.write(body);
    req.end();
  });
}

// Polls fn until it returns something truthy (errors count as "not yet").
export async function eventually(fn, ms = 10000) {
  const end = Date.now() + ms;
  for (;;) {
    try {
      const v = await fn();
      if (v) return v;
    } catch {
      // not up yet
    }
    if (Date.now() > end) throw new Error('timed out');
    await new Promise((r) => setTimeout(r, 50));
  }
}

// Whether an instance answers on the default admin port: every launch asks
// it first, and would hand its folder over instead of serving.
export async function defaultInstanceRunning() {
  const other = await request(18766, { path: '/panel/api/state' }).catch(() => null);
  return Boolean(other && other.status === 200);
}

// Skips test t with reason; under CI=true a skip would let the run pass
// having tested nothing, so there it fails instead.
export function skipOrFailInCI(t, reason) {
  if (process.env.CI === 'true') throw new Error(`CI=true, so this test may not skip: ${reason}`);
  t.skip(reason);
}

// For tests that start the program serving: skips (fails under CI) when an
// instance on the default admin port would take the launch over. Returns
// whether the test must stop. scripts/run-tests runs these tests in a
// network namespace of their own, where nothing can answer there.
export async function skipIfDefaultInstance(t) {
  if (!(await defaultInstanceRunning())) return false;
  skipOrFailInCI(t, 'an instance is running on the default admin port');
  return true;
}

// Starts the program on a fresh workspace folder below s.root, with ports of
// its own and the server switched on, and waits until it serves. Returns the
// child and the state route's answer; a start that fails names the
// program's standard error. config adds or overrides configuration keys
// (for example { outsideAccess: 'deny' }); opts.workspace names the folder.
export async function startServing(s, config = {}, opts = {}) {
  const port = await freePort();
  const adminPort = await freePort();
  const w = opts.workspace || path.join(s.root, 'w');
  mkdirSync(w, { recursive: true });
  const configFile = path.join(s.root, 'c.json');
  writeFileSync(configFile, JSON.stringify({ port, adminPort, defaultEnabled: true, ...config }));
  const child = spawn(binary, ['-config', configFile, '-workspace', w], { env: s.env, cwd: s.root });
  let err = '';
  child.stderr.on('data', (c) => (err += c));
  child.stdout.resume();
  try {
    const state = await eventually(async () => {
      const v = JSON.parse((await request(adminPort, { path: '/panel/api/state' })).body);
      return v.running && v.workspaces?.length ? v : null;
    }, 15000);
    return { child, port, adminPort, state, workspace: w };
  } catch (e) {
    child.kill('SIGKILL');
    throw new Error(`${e.message}: ${err}`);
  }
}

// An official SDK client connected to a workspace endpoint (its URL text, as
// the state route lists it). Close it with client.close().
export async function sdkClient(endpoint) {
  const { Client } = await import('@modelcontextprotocol/sdk/client/index.js');
  const { StreamableHTTPClientTransport } = await import('@modelcontextprotocol/sdk/client/streamableHttp.js');
  const client = new Client({ name: 'e2e', version: '1.0.0' });
  await client.connect(new StreamableHTTPClientTransport(new URL(endpoint)));
  return client;
}

// Starts the test frp server (fixtures/frp_server.cjs) with its files in dir
// and the given token, and waits until it listens. Returns the child, its
// ports, its CA file, and report()/admin(path) for its admin routes.
export async function startFrpServer(dir, token) {
  mkdirSync(dir, { recursive: true });
  const child = spawn(process.execPath, [path.join(here, 'fixtures/frp_server.cjs'), dir, token]);
  child.stderr.resume();
  const line = await new Promise((resolve, reject) => {
    let out = '';
    child.stdout.on('data', (c) => {
      out += c;
      const nl = out.indexOf('\n');
      if (nl >= 0) resolve(out.slice(0, nl));
    });
    child.on('exit', () => reject(new Error('fixture exited')));
  });
  const ports = JSON.parse(line);
  const admin = async (p) => JSON.parse((await request(ports.adminPort, { method: 'POST', path: p, body: '' })).body);
  return { child, ...ports, ca: path.join(dir, 'ca.pem'), report: () => admin('/report'), admin };
}

// Every entry below dir, one sorted line each with its mode and a file's
// SHA-256, but the paths in skip (the program's log, say, where failed calls
// are written): two equal snapshots mean a refusal changed nothing.
import * as treeFs from 'node:fs';
import * as treeCrypto from 'node:crypto';
export function treeHash(dir, skip = new Set()) {
  const out = [];
  const walk = (d) => {
    for (const name of treeFs.readdirSync(d).sort()) {
      const p = path.join(d, name);
      if (skip.has(p)) continue;
      const st = treeFs.lstatSync(p);
      let line = `${path.relative(dir, p)} ${st.mode}`;
      if (st.isFile()) line += ' ' + treeCrypto.createHash('sha256').update(treeFs.readFileSync(p)).digest('hex');
      out.push(line);
      if (st.isDirectory()) walk(p);
    }
  };
  walk(dir);
  return out.join('\n');
}

// Starts the program serving workspace in outside-access mode `mode`. A
// workspace's mode is its registry entry's in the data folder (the
// configuration key alone is overridden by it), so the entry is written
// before the start. config adds configuration keys; config.dataDir names the
// data folder (default s.root/data). Answers as startServing.
export async function startServingInMode(s, workspace, mode, config = {}) {
  const data = config.dataDir || path.join(s.root, 'data');
  mkdirSync(data, { recursive: true });
  writeFileSync(
    path.join(data, 'workspaces.json'),
    JSON.stringify([{ id: '4815162342', root: workspace, outsideAccess: mode }]),
  );
  return startServing(s, { outsideAccess: mode, ...config }, { workspace });
}
