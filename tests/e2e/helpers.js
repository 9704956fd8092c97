// Shared helpers of the end-to-end tests: where the built program is, and a
// scratch home for every process they start.
import { mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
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
