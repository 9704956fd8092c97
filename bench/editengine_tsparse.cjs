// Times ts.createSourceFile on the given files in this (warmed) process and
// prints the figures beside the median Execute times from the benchmark's
// JSON output. Usage: node editengine_tsparse.cjs execute.json file.ts...
'use strict';
const fs = require('node:fs');
const path = require('node:path');
const ts = require(path.join(__dirname, '..', 'deps', 'grammars', 'node_modules', 'typescript'));

const [jsonPath, ...files] = process.argv.slice(2);
const execute = new Map();
for (const b of JSON.parse(fs.readFileSync(jsonPath, 'utf8')).benchmarks) {
  // "BM_Execute/20000_median", real time in the unit the benchmark chose.
  const m = /^BM_Execute\/(\d+)_median$/.exec(b.name);
  if (!m) continue;
  const toMs = { ns: 1e-6, us: 1e-3, ms: 1, s: 1e3 }[b.time_unit];
  execute.set(Number(m[1]), b.real_time * toMs);
}

function parse(text) {
  return ts.createSourceFile('safe-edit-check.ts', text, ts.ScriptTarget.Latest, false, ts.ScriptKind.TS);
}

function medianMs(text, runs) {
  const times = [];
  for (let i = 0; i < runs; i++) {
    const t0 = process.hrtime.bigint();
    parse(text);
    times.push(Number(process.hrtime.bigint() - t0) / 1e6);
  }
  times.sort((a, b) => a - b);
  return times[Math.floor(times.length / 2)];
}

console.log(`typescript ${ts.version}, node ${process.version}`);
console.log('lines   Execute (median ms)   ts.createSourceFile (median ms)   ratio');
for (const file of files) {
  const text = fs.readFileSync(file, 'utf8');
  const lines = Number(/store-(\d+)\.ts$/.exec(file)[1]);
  for (let i = 0; i < 20; i++) parse(text);  // warm the JIT
  const tsMs = medianMs(text, 15);
  const exMs = execute.get(lines);
  const ratio = exMs === undefined ? 'n/a' : (exMs / tsMs).toFixed(2);
  console.log(
    `${String(lines).padStart(5)}   ${exMs === undefined ? 'n/a' : exMs.toFixed(2).padStart(19)}   ` +
    `${tsMs.toFixed(2).padStart(31)}   ${ratio}`);
}
