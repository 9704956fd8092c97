// The multi-file part of the edit benchmark: 20 files of 1,000 to 10,000
// lines, 10 one-line hunks each, applied as four edit calls of five files
// through the real program over HTTP (one kept-alive connection), beside
// `git apply` of the same change as one unified diff on a copy of the files.
// Forward and reverse take turns, so every round starts from the same state.
//   node bench/edit_multi.mjs <endpoint> <workspace> <copy> <rounds>
// Prints "MULTIBENCH ours_us=<median> git_us=<median> rounds=<n>".
import { spawnSync } from 'node:child_process';
import { mkdirSync, readFileSync, writeFileSync } from 'node:fs';
import http from 'node:http';
import path from 'node:path';

const [endpoint, workspace, copy, roundsText] = process.argv.slice(2);
const rounds = Number(roundsText);
const filler = 'result = compute_value(alpha, beta, gamma); // keep the total in range';

const files = [];
for (let f = 0; f < 20; f++) {
  const count = 1000 + Math.round((9000 * f) / 19);
  const lines = [];
  for (let i = 0; i < count; i++) lines.push(`    ${filler} ${f}:${i}`);
  const name = `src/f${String(f).padStart(2, '0')}.txt`;
  files.push({ name, lines });
  for (const root of [workspace, copy]) {
    mkdirSync(path.join(root, 'src'), { recursive: true });
    writeFileSync(path.join(root, name), lines.join('\n') + '\n');
  }
}

// One hunk replaces one line with three lines of context on each side.
function hunks(file) {
  const out = [];
  for (let h = 0; h < 10; h++) {
    const at = Math.floor(((h + 0.5) * file.lines.length) / 10);
    out.push({ at, old: file.lines[at], neu: file.lines[at].replace('compute_value', 'compute_total') });
  }
  return out;
}
function ourPatch(group, reverse) {
  let text = '*** Begin Patch\n';
  for (const file of group) {
    text += `*** Update File: ${file.name}\n`;
    for (const h of hunks(file)) {
      const [from, to] = reverse ? [h.neu, h.old] : [h.old, h.neu];
      text += '@@\n';
      for (let i = h.at - 3; i < h.at; i++) text += ` ${file.lines[i]}\n`;
      text += `-${from}\n+${to}\n`;
      for (let i = h.at + 1; i <= h.at + 3; i++) text += ` ${file.lines[i]}\n`;
    }
  }
  return text + '*** End Patch\n';
}
function unifiedDiff() {
  let text = '';
  for (const file of files) {
    text += `--- a/${file.name}\n+++ b/${file.name}\n`;
    for (const h of hunks(file)) {
      text += `@@ -${h.at - 2},7 +${h.at - 2},7 @@\n`;
      for (let i = h.at - 3; i < h.at; i++) text += ` ${file.lines[i]}\n`;
      text += `-${h.old}\n+${h.neu}\n`;
      for (let i = h.at + 1; i <= h.at + 3; i++) text += ` ${file.lines[i]}\n`;
    }
  }
  return text;
}

const groups = [0, 5, 10, 15].map((i) => files.slice(i, i + 5));
const bodies = [false, true].map((reverse) =>
  groups.map((g) =>
    JSON.stringify({
      jsonrpc: '2.0',
      id: 1,
      method: 'tools/call',
      params: { name: 'edit', arguments: { patch: ourPatch(g, reverse) } },
    }),
  ),
);
const diffPath = path.join(copy, '..', 'change.diff');
writeFileSync(diffPath, unifiedDiff());

const agent = new http.Agent({ keepAlive: true, maxSockets: 1 });
const url = new URL(endpoint);
function post(body) {
  return new Promise((resolve, reject) => {
    const req = http.request(
      {
        agent, host: url.hostname, port: url.port, path: url.pathname, method: 'POST',
        headers: {
          'Content-Type': 'application/json', Accept: 'application/json',
          'MCP-Protocol-Version': '2025-06-18', 'Content-Length': Buffer.byteLength(body),
        },
      },
      (res) => {
        let t = '';
        res.setEncoding('utf8');
        res.on('data', (c) => (t += c));
        res.on('end', () => {
          const v = JSON.parse(t);
          if (!v.result || v.result.isError) reject(new Error(`edit answered ${t.slice(0, 400)}`));
          else resolve();
        });
      },
    );
    req.on('error', reject);
    req.end(body);
  });
}

const median = (xs) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)];
const ours = [], git = [];
for (let r = 0; r < rounds; r++) {
  const reverse = r % 2 === 1;
  let t0 = process.hrtime.bigint();
  for (const body of bodies[reverse ? 1 : 0]) await post(body);
  ours.push(Number(process.hrtime.bigint() - t0) / 1e3);

  t0 = process.hrtime.bigint();
  const g = spawnSync('git', ['apply', ...(reverse ? ['-R'] : []), diffPath], { cwd: copy });
  git.push(Number(process.hrtime.bigint() - t0) / 1e3);
  if (g.status !== 0) throw new Error(`git apply failed: ${g.stderr}`);
}
// Both copies must have ended in the same state.
for (const file of files) {
  if (readFileSync(path.join(workspace, file.name), 'utf8') !== readFileSync(path.join(copy, file.name), 'utf8'))
    throw new Error(`${file.name} differs between the two runs`);
}
agent.destroy();
console.log(`MULTIBENCH ours_us=${Math.round(median(ours))} git_us=${Math.round(median(git))} rounds=${rounds}`);
