// The command line as a new user in a scratch home meets it: install and
// link the program, diagnose it, print a client configuration the SDK client
// can use, manage the running instance's workspaces and switch it, and
// uninstall, which keeps every file.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { execFile } from 'node:child_process';
import { existsSync, lstatSync } from 'node:fs';
import path from 'node:path';
import { binary, request, scratch, sdkClient, skipIfDefaultInstance, startServing } from './helpers.js';

function run(file, args, env) {
  return new Promise((resolve) => {
    execFile(file, args, { env }, (err, stdout, stderr) =>
      resolve({ code: err ? err.code : 0, stdout, stderr }));
  });
}

test('a new user installs, diagnoses, configures and drives the program from the terminal', async (t) => {
  await skipIfDefaultInstance(t);
  const s = scratch();
  t.after(s.cleanup);
  const bin = path.join(s.env.HOME, '.local', 'bin');
  const link = path.join(bin, 'riverave');
  const installed = path.join(s.env.XDG_DATA_HOME, 'nuvra-mcp-server', 'riverave');

  const inst = await run(binary, ['install'], { ...s.env, PATH: '/usr/bin:/bin' });
  assert.equal(inst.code, 0, inst.stderr);
  assert.equal(inst.stdout,
    `Installed executable: ${installed}\n` +
    `Config directory: ${path.join(s.env.XDG_CONFIG_HOME, 'nuvra-mcp-server')}\n` +
    `Linked ${link} -> ${installed}.\n` +
    `Add ${bin} to PATH (for example in ~/.profile), then open a new terminal.\n`);
  const version = await run(link, ['version'], s.env);
  assert.equal(version.stdout, 'nuvra-mcp-server 2.5.27\n');

  const srv = await startServing(s);
  t.after(() => srv.child.kill('SIGKILL'));
  const config = path.join(s.root, 'c.json');
  const env = { ...s.env, PATH: `${bin}:/usr/bin:/bin` };
  const cli = (...args) => run(link, args, env);

  const doctor = await cli('doctor', '-config', config);
  assert.equal(doctor.code, 0);
  assert.match(doctor.stdout, /\nuser PATH: contains install directory\n/);
  assert.match(doctor.stdout, /\nconfig status: present\n/);
  assert.match(doctor.stdout, new RegExp(`\\nMCP port: unavailable \\(listen tcp 127\\.0\\.0\\.1:${srv.port}: `));
  assert.match(doctor.stdout, new RegExp(`\\nadmin port: unavailable \\(listen tcp 127\\.0\\.0\\.1:${srv.adminPort}: `));

  // The printed address serves the running instance's tools.
  const guides = await cli('client-config', '-config', config);
  assert.equal(guides.code, 0, guides.stderr);
  const url = guides.stdout.match(/Configure MCP server URL: (\S+)/)[1];
  assert.equal(url, srv.state.workspaces[0].endpoint);
  const client = await sdkClient(url);
  assert.ok((await client.listTools()).tools.length > 0);
  await client.close();

  // An added workspace is served at once; a removed one no longer.
  const w2 = path.join(s.root, 'second');
  const added = await cli('workspace', '-config', config, 'add', w2);
  assert.equal(added.code, 0, added.stderr);
  const id = added.stdout.match(/^id: (\S+)\n/)[1];
  const endpoint = `http://127.0.0.1:${srv.port}/mcp/${id}`;
  assert.equal(added.stdout, `id: ${id}\nroot: ${w2}\nendpoint: ${endpoint}\n`);
  const second = await sdkClient(endpoint);
  assert.ok((await second.listTools()).tools.length > 0);
  await second.close();
  assert.match((await cli('workspace', '-config', config, 'list')).stdout,
    new RegExp(`^${id}\\t${w2}\\t${endpoint}$`, 'm'));
  const removed = await cli('workspace', '-config', config, 'remove', id);
  assert.equal(removed.stdout, `removed: ${id}\n`);
  const gone = await request(srv.port, {
    method: 'POST', path: `/mcp/${id}`,
    headers: { 'content-type': 'application/json', accept: 'application/json, text/event-stream' },
    body: JSON.stringify({ jsonrpc: '2.0', id: 1, method: 'tools/list' }),
  });
  assert.equal(gone.status, 404);
  assert.doesNotMatch((await cli('workspace', '-config', config, 'list')).stdout, new RegExp(id));

  // status and toggle report and switch what the instance serves.
  const running = `state: enabled\nserver: running at http://127.0.0.1:${srv.port}/mcp\n`;
  assert.ok((await cli('status', '-config', config)).stdout.startsWith(running));
  const off = await cli('toggle', '-config', config);
  assert.equal(off.code, 0, off.stderr);
  assert.ok(off.stdout.startsWith('state: disabled\nserver: not running\n'));
  assert.equal(JSON.parse((await request(srv.adminPort, { path: '/panel/api/state' })).body).running, false);
  const on = await cli('toggle', '-config', config);
  assert.ok(on.stdout.startsWith(running), on.stdout + on.stderr);
  const again = await sdkClient(url);
  assert.ok((await again.listTools()).tools.length > 0);
  await again.close();

  const un = await cli('uninstall');
  assert.equal(un.code, 0);
  assert.ok(un.stdout.startsWith(`Removed the link ${link}.\n`));
  assert.throws(() => lstatSync(link));
  assert.ok(existsSync(installed));
  assert.ok(existsSync(config));
  assert.ok(existsSync(path.join(s.env.XDG_CONFIG_HOME, 'nuvra-mcp-server')));
});
