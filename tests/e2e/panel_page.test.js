// The control-panel page in a real headless Chromium against the real
// program: what a user sees and clicks. Every step leaves a screenshot in
// build/e2e-artifacts/panel/ (kept for people to look at, never compared).
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { existsSync, mkdirSync, readFileSync, writeFileSync } from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { buildDir, eventually, request, scratch, sdkClient, defaultInstanceRunning, skipOrFailInCI, startFrpServer, startServing } from './helpers.js';

const chromiumPath = process.env.CHROMIUM_BIN || '/usr/bin/chromium';
const peerScript = path.join(path.dirname(fileURLToPath(import.meta.url)), 'fixtures', 'bridge_peer.mjs');
const artifacts = path.join(buildDir, 'e2e-artifacts', 'panel');
const json = { 'Content-Type': 'application/json' };
const pollMs = 3000;

let s, served, browser, page, origin, skipReason = '';
const requests = [];

// Records what the page asks of the audio interface and what it copies,
// and answers the browser's dialogs from values the test sets.
function initScript() {
  window.__tones = [];
  window.__alerts = [];
  window.__confirm = true;
  window.__prompt = null;
  window.__confirms = [];
  window.__copied = [];
  window.alert = (m) => window.__alerts.push(String(m));
  window.confirm = (m) => { window.__confirms.push(String(m)); return window.__confirm; };
  Object.defineProperty(navigator, 'clipboard', { value: { writeText: async (t) => { window.__copied.push(String(t)); } } });
  window.prompt = () => window.__prompt;
  class Param {
    constructor(note, key) { this.note = note; this.key = key; }
    setValueAtTime(v) { if (this.key === 'freq') this.note.freq = v; else this.note.gains.push(v); }
    exponentialRampToValueAtTime(v) { this.note.gains.push(v); }
    linearRampToValueAtTime(v) { this.note.gains.push(v); }
  }
  class FakeContext {
    constructor() { this.state = 'running'; this.currentTime = 0; this.destination = {}; }
    resume() { this.state = 'running'; return Promise.resolve(); }
    createOscillator() {
      const note = { type: '', freq: 0, gains: [] };
      const o = { frequency: new Param(note, 'freq'), connect() {}, start() {}, stop() {},
        set type(t) { note.type = t; }, get type() { return note.type; } };
      o.note = note;
      window.__tones.push(note);
      return o;
    }
    createGain() {
      const last = window.__tones[window.__tones.length - 1];
      return { gain: new Param(last, 'gain'), connect() {} };
    }
  }
  window.AudioContext = FakeContext;
}

async function shot(name) {
  mkdirSync(artifacts, { recursive: true });
  const own = await page.evaluate(() => document.documentElement.getAttribute('data-theme'));
  for (const theme of ['light', 'dark']) {
    await page.setViewportSize({ width: 1280, height: 800 });
    await page.evaluate((t) => { document.documentElement.setAttribute('data-theme', t); showTheme(); }, theme);
    await page.screenshot({ path: path.join(artifacts, `${name}-wide-${theme}.png`) });
  }
  await page.setViewportSize({ width: 390, height: 844 });
  await page.screenshot({ path: path.join(artifacts, `${name}-narrow.png`) });
  await page.setViewportSize({ width: 1280, height: 800 });
  await page.evaluate((t) => { document.documentElement.setAttribute('data-theme', t); showTheme(); }, own);
}

const state = async () => JSON.parse((await request(served.adminPort, { path: '/panel/api/state' })).body);
const apiPost = (p, body) => request(served.adminPort, { method: 'POST', path: p, headers: json, body: JSON.stringify(body ?? {}) });
// Waits past the next poll of the page: a rendering that survives it is the real one.
const nextPoll = () => page.waitForTimeout(pollMs + 400);
const card = (id) => page.locator(`.ws[data-id="${id}"]`);
function skipped(t) {
  if (!skipReason) return false;
  skipOrFailInCI(t, skipReason);
  return true;
}

before(async () => {
  if (await defaultInstanceRunning()) { skipReason = 'an instance is running on the default admin port'; return; }
  if (!existsSync(chromiumPath)) { skipReason = `no Chromium at ${chromiumPath}`; return; }
  const { chromium } = await import('playwright-core');
  s = scratch();
  const res = path.join(s.root, 'res');
  for (const f of ['skills/alpha/SKILL.md', 'skills/beta/SKILL.md', 'agents/team/planner.md', 'agents/reviewer.md']) {
    mkdirSync(path.dirname(path.join(res, f)), { recursive: true });
    writeFileSync(path.join(res, f), '---\ndescription: test resource\n---\nbody\n');
  }
  served = await startServing(s, { dataDir: path.join(s.root, 'data-folder'), resourceRoot: res });
  origin = `http://127.0.0.1:${served.adminPort}`;
  // A completed call before the page loads: the first poll must take it
  // as a baseline, with no tone and no flash.
  const c = await sdkClient(served.state.workspaces[0].endpoint);
  await c.callTool({ name: 'memory_status', arguments: {} });
  await c.close();
  // The client's closing requests are logged too: wait until the log is
  // still, so every record is older than the page.
  const logs = async () => (await request(served.adminPort, { path: '/panel/api/logs' })).body;
  for (let last = '', n = 0; n < 50; n++) {
    const now = await logs();
    if (now === last && !now.includes('"pending"')) break;
    last = now;
    await new Promise((r) => setTimeout(r, 200));
  }
  browser = await chromium.launch({
    executablePath: chromiumPath,
    headless: true,
    // Every other host is unreachable: the page must be whole without them.
    args: ['--no-sandbox', '--host-resolver-rules=MAP * ~NOTFOUND , EXCLUDE 127.0.0.1'],
  });
  const context = await browser.newContext({ viewport: { width: 1280, height: 800 } });
  await context.addInitScript(initScript);
  await context.addInitScript(() => {
    if (!localStorage.getItem('nuvra-panel-sound')) localStorage.setItem('nuvra-panel-sound', JSON.stringify({ enabled: true, volume: 50 }));
  });
  page = await context.newPage();
  page.on('request', (r) => requests.push({ url: r.url(), method: r.method(), type: r.headers()['content-type'] || '', body: r.postData() }));
});

after(async () => {
  if (browser) await browser.close();
  if (served) served.child.kill();
  if (s) s.cleanup();
});

test('load: badge, version, baseline poll, fallback route, nothing but the own origin', async (t) => {
  if (skipped(t)) return;
  await page.goto(`${origin}/panel#/nothing`);
  await page.locator('#badge', { hasText: '运行中' }).waitFor();
  assert.equal(await page.title(), 'Nuvra MCP Server 控制面板');
  assert.equal(await page.getAttribute('html', 'lang'), 'zh-CN');
  assert.equal(await page.textContent('#version'), 'v2.5.27');
  assert.ok(await page.isVisible('#page-overview'), '#/nothing shows the overview');
  assert.equal(await page.getAttribute('#nav a[data-route="overview"]', 'aria-current'), 'page');
  await page.locator('#logbody tr').first().waitFor();
  await nextPoll();
  assert.deepEqual(await page.evaluate(() => window.__tones), [], 'no tone for calls older than the page');
  assert.equal(await page.locator('.tile[class*="flash"]').count(), 0, 'no flash on the first polls');
  assert.match(await page.textContent('#lastcall'), /^最近调用 \d+ 秒前$/);
  assert.match(await page.textContent('#activity .act'), /调用 \d+.*秒前$/);
  assert.ok(await page.evaluate(() => document.querySelector('img[src="/panel/logo.png"]').naturalWidth === 128));
  await shot('01-overview');

  // A call while the page looks: one success tone, and the tiles flash.
  const c = await sdkClient(served.state.workspaces[0].endpoint);
  await c.callTool({ name: 'memory_status', arguments: {} });
  await c.close();
  await page.waitForFunction(() => window.__tones.length >= 2, null, { timeout: 8000 });
  assert.deepEqual(await page.evaluate(() => window.__tones.map((n) => [n.type, n.freq])), [['sine', 660], ['sine', 880]]);

  for (const r of requests) assert.ok(r.url.startsWith(origin + '/panel'), `request leaves the panel: ${r.url}`);
  const paths = new Set(requests.map((r) => new URL(r.url).pathname));
  assert.deepEqual([...paths].filter((p) => !p.startsWith('/panel/api/')).sort(), ['/panel', '/panel/logo.png']);
});

test('server button flips the badge; the tunnel button alerts the API error', async (t) => {
  if (skipped(t)) return;
  await page.goto(`${origin}/panel#/overview`);
  await page.locator('#badge', { hasText: '运行中' }).waitFor();
  await page.click('#serverBtn');
  await page.locator('#badge', { hasText: '已停止' }).waitFor();
  assert.equal(await page.textContent('#serverBtn'), '启动 Server');
  await shot('02-server-stopped');
  await page.click('#serverBtn');
  await page.locator('#badge', { hasText: '运行中' }).waitFor();
  assert.equal(await page.textContent('#serverBtn'), '停止 Server');

  // The theme button flips the theme, stores it, and names the other one.
  const was = await page.getAttribute('html', 'data-theme');
  await page.click('#themeBtn');
  const now = await page.getAttribute('html', 'data-theme');
  assert.equal(now, was === 'dark' ? 'light' : 'dark');
  assert.equal(await page.evaluate(() => localStorage.getItem('nuvra-panel-theme')), now);
  assert.equal(await page.textContent('#themeBtn'), now === 'dark' ? '切换到浅色主题' : '切换到深色主题');
  await page.reload();
  assert.equal(await page.getAttribute('html', 'data-theme'), now, 'the stored theme is applied before drawing');

  const before = await page.evaluate(() => window.__alerts.length);
  const direct = await apiPost('/panel/api/frp/toggle');
  await page.click('#tunnelBtn');
  await page.waitForFunction((n) => window.__alerts.length > n, before);
  const shown = await page.evaluate(() => window.__alerts.at(-1));
  assert.equal(direct.status, 400, direct.body);
  assert.equal(shown, JSON.parse(direct.body).error);
});

test('workspaces: add, serve, rename, switch, reorder, outside access, remove', async (t) => {
  if (skipped(t)) return;
  await page.goto(`${origin}/panel#/workspaces`);
  const folder = path.join(s.root, 'proj-one');
  await page.click('#addBtn');
  assert.equal(await page.textContent('#addError'), '请输入或选择工作空间目录');
  await page.fill('#addName', 'One');
  await page.fill('#addRoot', folder);
  await page.click('#addBtn');
  await page.locator('.ws .wsName', { hasText: 'One' }).waitFor();
  const row = (await state()).workspaces.find((w) => w.root === folder);
  const shownUrl = await card(row.id).locator('.localUrl').textContent();
  assert.match(shownUrl, new RegExp(`^http://127\\.0\\.0\\.1:${served.port}/mcp/${row.id}$`));
  const client = await sdkClient(shownUrl);
  assert.ok((await client.listTools()).tools.length > 0);
  await client.close();
  assert.equal(await card(row.id).locator('.calls').textContent(), '0 次调用');
  await shot('03-workspace-added');

  // Rename with Enter; Escape closes without saving and gives the focus back.
  await card(row.id).locator('.renameBtn').click();
  const input = card(row.id).locator('.renameInput');
  await input.waitFor();
  assert.ok(await input.evaluate((e) => e === document.activeElement));
  await nextPoll();
  assert.equal(await input.count(), 1, 'a poll leaves an open editor alone');
  await input.fill('Renamed');
  await input.press('Enter');
  await card(row.id).locator('.wsName', { hasText: 'Renamed' }).waitFor();
  assert.equal((await state()).workspaces.find((w) => w.id === row.id).name, 'Renamed');
  await card(row.id).locator('.renameBtn').click();
  await card(row.id).locator('.renameInput').fill('Not saved');
  await card(row.id).locator('.renameInput').press('Escape');
  await card(row.id).locator('.wsName').waitFor();
  assert.equal(await card(row.id).locator('.wsName').textContent(), 'Renamed');
  assert.ok(await card(row.id).locator('.renameBtn').evaluate((e) => e === document.activeElement));

  // The switch holds past the next poll, and is what the server holds.
  await card(row.id).locator('.wsSwitch').click();
  await nextPoll();
  assert.equal(await card(row.id).locator('.wsSwitch').isChecked(), false);
  assert.equal((await state()).workspaces.find((w) => w.id === row.id).enabled, false);
  await card(row.id).locator('.wsSwitch').click();
  await nextPoll();
  assert.equal((await state()).workspaces.find((w) => w.id === row.id).enabled, true);

  // Outside access is stored.
  await card(row.id).locator('select.access').selectOption('write');
  await page.waitForTimeout(300);
  assert.equal((await state()).workspaces.find((w) => w.id === row.id).outsideAccess, 'write');
  await nextPoll();
  assert.equal(await card(row.id).locator('select.access').inputValue(), 'write');

  // Drag the third card above the first.
  await apiPost('/panel/api/workspaces', { root: path.join(s.root, 'proj-two'), name: 'Two' });
  await page.locator('.ws').nth(2).waitFor();
  const before = await page.$$eval('.ws', (cs) => cs.map((c) => c.dataset.id));
  assert.ok(before.length >= 3);
  // A tall window, so both cards are on screen for the pointer.
  await page.setViewportSize({ width: 1280, height: 1800 });
  const from = await page.locator('.ws').nth(2).locator('.handle').boundingBox();
  const to = await page.locator('.ws').nth(0).boundingBox();
  await page.mouse.move(from.x + from.width / 2, from.y + from.height / 2);
  await page.mouse.down();
  await page.mouse.move(to.x + 40, to.y + 20, { steps: 8 });
  await page.mouse.move(to.x + 40, to.y + 8, { steps: 4 });
  await page.mouse.up();
  await page.setViewportSize({ width: 1280, height: 800 });
  const want = [before[2], before[0], before[1], ...before.slice(3)];
  await page.waitForTimeout(300);
  assert.deepEqual((await state()).workspaces.map((w) => w.id), want);
  await nextPoll();
  assert.deepEqual(await page.$$eval('.ws', (cs) => cs.map((c) => c.dataset.id)), want);
  await shot('04-workspaces-reordered');

  // Remove after the confirmation; a refused confirmation keeps it.
  await page.evaluate(() => { window.__confirm = false; });
  await card(row.id).locator('button.danger', { hasText: '删除' }).click();
  await page.waitForTimeout(300);
  assert.ok((await state()).workspaces.some((w) => w.id === row.id));
  await page.evaluate(() => { window.__confirm = true; });
  await card(row.id).locator('button.danger', { hasText: '删除' }).click();
  await card(row.id).waitFor({ state: 'detached' });
  assert.ok(!(await state()).workspaces.some((w) => w.id === row.id));
});

test('folder dialog: go to, filter, new folder, choose, Escape', async (t) => {
  if (skipped(t)) return;
  await page.goto(`${origin}/panel#/workspaces`);
  const base = path.join(s.root, 'browse');
  for (const d of ['apple', 'banana', 'cherry']) mkdirSync(path.join(base, d), { recursive: true });
  await page.click('#addBrowse');
  await page.locator('#folderDialog').waitFor();
  await page.locator('#dlgCrumbs button', { hasText: '此电脑' }).waitFor();
  assert.ok(await page.locator('#dlgDirs .dirrow', { hasText: '/' }).count() >= 1, 'the file system lists its single / entry');
  await page.fill('#dlgAddr', base);
  await page.click('#dlgGo');
  await page.locator('#dlgStatus', { hasText: `3 个文件夹 · ${base}` }).waitFor();
  const crumbs = await page.$$eval('#dlgCrumbs button', (bs) => bs.map((b) => b.textContent));
  assert.deepEqual(crumbs, ['此电脑', '/', ...base.split('/').filter(Boolean)]);
  await page.fill('#dlgFilter', 'AN');
  assert.deepEqual(await page.$$eval('#dlgDirs .dirrow .name', (bs) => bs.map((b) => b.textContent)), ['banana']);
  assert.equal(await page.textContent('#dlgStatus'), '显示 1 / 3 个文件夹');
  await shot('05-folder-dialog');
  await page.fill('#dlgFilter', '');

  const mkdirs = () => requests.filter((r) => r.url.endsWith('/browse/mkdir')).length;
  const sent = mkdirs();
  await page.evaluate(() => { window.__prompt = '..'; });
  await page.click('#dlgMkdir');
  assert.equal(await page.textContent('#dlgError'), '文件夹名称不能包含路径分隔符，也不能是 . 或 ..。');
  assert.equal(mkdirs(), sent, 'a refused name sends nothing');
  await page.evaluate(() => { window.__prompt = 'x'; });
  await page.click('#dlgMkdir');
  await page.locator('#dlgDirs .dirrow', { hasText: /^x/  }).waitFor();
  assert.ok(existsSync(path.join(base, 'x')));
  await page.click('#dlgChoose');
  await page.locator('#folderDialog').waitFor({ state: 'detached' });
  assert.equal(await page.inputValue('#addRoot'), base);

  await page.click('#addBrowse');
  await page.locator('#folderDialog').waitFor();
  await page.keyboard.press('Escape');
  await page.locator('#folderDialog').waitFor({ state: 'detached' });
  assert.equal(await page.evaluate(() => document.activeElement.id), 'addBrowse');
  await page.fill('#addRoot', '');
});

test('memory panel: a search lasts across polls, delete and clear', async (t) => {
  if (skipped(t)) return;
  const w = (await state()).workspaces.find((x) => x.root === served.workspace);
  const c = await sdkClient(w.endpoint);
  for (const [title, content] of [['Build plan', 'use ninja'], ['Test plan', 'node test'], ['Other', 'nothing']])
    await c.callTool({ name: 'memory_record', arguments: { type: 'decision', title, content } });
  await c.close();
  await page.goto(`${origin}/panel#/workspaces`);
  await page.reload();
  const panel = card(w.id).locator('.mem');
  await panel.locator('.status', { hasText: '已开启 · 3 条' }).waitFor();
  await panel.locator('.memSearch').fill('ninja');
  await panel.locator('.entry').first().waitFor();
  await page.waitForFunction((id) => document.querySelectorAll(`.ws[data-id="${id}"] .entry`).length === 1, w.id);
  await nextPoll();
  await nextPoll();
  assert.equal(await panel.locator('.memSearch').inputValue(), 'ninja');
  assert.deepEqual(await panel.locator('.entry b').allTextContents(), ['[decision] Build plan']);
  // A new workspace rebuilds the cards: the search is kept and run again.
  const cards = await page.locator('.ws').count();
  await apiPost('/panel/api/workspaces', { root: path.join(s.root, 'proj-three'), name: 'Three' });
  await page.waitForFunction((n) => document.querySelectorAll('.ws').length === n + 1, cards);
  assert.equal(await panel.locator('.memSearch').inputValue(), 'ninja');
  await page.waitForFunction((id) => document.querySelectorAll(`.ws[data-id="${id}"] .entry`).length === 1, w.id);
  await shot('06-memory-search');
  await panel.locator('.entry button', { hasText: '删除' }).click();
  await panel.locator('.memList', { hasText: '没有匹配的记忆。' }).waitFor();
  await panel.locator('.memSearch').fill('');
  await panel.locator('.status', { hasText: '已开启 · 2 条' }).waitFor();
  const n = await page.evaluate(() => window.__alerts.length);
  await panel.locator('button', { hasText: '清除历史…' }).click();
  await panel.locator('.memList', { hasText: '暂无历史记忆' }).waitFor();
  assert.match(await page.evaluate((i) => window.__alerts[i], n), /2/);
});

test('resources: a skill switch and a group switch', async (t) => {
  if (skipped(t)) return;
  await page.goto(`${origin}/panel#/resources`);
  await page.locator('#resGroups summary', { hasText: 'skills (2)' }).waitFor();
  const sw = page.locator('#resGroups input[data-name="alpha"]');
  await sw.click();
  await page.waitForTimeout(300);
  const file = path.join(s.root, 'data-folder', 'resource-state.json');
  assert.equal(JSON.parse(readFileSync(file, 'utf8')).skills.alpha, false);
  await nextPoll();
  assert.equal(await sw.isChecked(), false);
  await page.locator('#resGroups summary', { hasText: 'skills (2)' }).locator('.groupSwitch').click();
  await page.waitForTimeout(300);
  const st = await state();
  assert.equal(st.resources.enabled.skill.alpha !== false && st.resources.enabled.skill.beta !== false, true);
  await shot('07-resources');
});

test('bridges: refused in the page, tested, saved, edited with blank secrets, deleted', async (t) => {
  if (skipped(t)) return;
  await page.goto(`${origin}/panel#/bridges`);
  await page.click('#bridgeAdd');
  const saves = () => requests.filter((r) => r.url.endsWith('/bridge/save')).length;
  const sent = saves();
  const refusals = [
    { fields: { bName: 'fx', bTransport: 'stdio' }, want: 'stdio 桥接需要填写命令' },
    { fields: { bTransport: 'http', bUrl: '' }, want: 'http 桥接需要填写 URL' },
    { fields: { bTransport: 'stdio', bCommand: 'node', bArgs: '[1,' }, want: /^参数 不是合法 JSON：/ },
    { fields: { bArgs: '[]', bEnv: '{"A":' }, want: /^环境变量 不是合法 JSON：/ },
  ];
  for (const k of refusals) {
    for (const [id, v] of Object.entries(k.fields)) {
      if (id === 'bTransport') await page.selectOption('#' + id, v); else await page.fill('#' + id, v);
    }
    await page.click('#bSave');
    const shown = await page.textContent('#bError');
    if (typeof k.want === 'string') assert.equal(shown, k.want); else assert.match(shown, k.want);
  }
  assert.equal(saves(), sent, 'a form the page refuses sends nothing');
  await page.fill('#bEnv', '');

  // A command that cannot start: the test line shows the server's error.
  await page.fill('#bArgs', '["missing-fixture.js"]');
  const direct = await apiPost('/panel/api/bridge/test', { name: 'test', transport: 'stdio', command: 'node', args: ['missing-fixture.js'], enabled: true });
  await page.click('#bTest');
  await page.locator('#bTestLine', { hasNotText: '连接中…' }).waitFor();
  assert.equal(direct.status, 502, direct.body);
  assert.equal(await page.textContent('#bTestLine'), '连接失败：' + JSON.parse(direct.body).error);

  // The real peer. Its environment holds values the status never shows:
  // where it writes its process id, and its first tool's description.
  const pidFile = path.join(s.root, 'peer.pid');
  const description = 'kept description';
  await page.fill('#bName', 'peer');
  await page.fill('#bCommand', process.execPath);
  await page.fill('#bArgs', JSON.stringify([peerScript]));
  await page.fill('#bEnv', JSON.stringify({ PEER_PID_FILE: pidFile, PEER_TOOL_DESCRIPTION: description }));
  await page.click('#bTest');
  await page.locator('#bTestLine', { hasNotText: '连接中…' }).waitFor({ timeout: 15000 });
  assert.equal(await page.textContent('#bTestLine'), '连接成功，发现 8 个工具：add_tool、echo、env_names、env_values、exit、headers、remove_tool、sleep');
  assert.ok(!(await state()).bridges.some((b) => b.name === 'test' || b.name === 'peer'), 'a test stores nothing');

  await page.click('#bSave');
  await page.locator('#bridgeForm').waitFor({ state: 'hidden' });
  const row = page.locator('#bridgeList .bridge[data-name="peer"]');
  await row.locator('.chip', { hasText: '已连接' }).waitFor({ timeout: 15000 });
  assert.equal(await row.locator('.chip').textContent(), '已连接');
  assert.equal(await row.locator('.meta').textContent(), `stdio: ${process.execPath} · 工具 ×8`);
  const client = await sdkClient(served.state.workspaces[0].endpoint);
  const echoOf = async () => (await client.listTools()).tools.find((x) => x.name === 'peer__echo');
  try {
    assert.equal((await echoOf()).description, `[bridge:peer] ${description}`);
    const configFile = path.join(s.root, 'c.json');
    const stored = () => (JSON.parse(readFileSync(configFile, 'utf8')).bridge || []).find((b) => b.name === 'peer');
    assert.ok(!readFileSync(configFile, 'utf8').includes(description), 'the value is stored protected');
    await shot('08-bridges');

    // Edit: the form shows the names with empty values; saved blank, the
    // stored values stay, and the child started for the new working folder
    // gets them.
    const firstPid = readFileSync(pidFile, 'utf8');
    await row.locator('button', { hasText: '编辑' }).click();
    assert.equal(await page.inputValue('#bName'), 'peer');
    assert.equal(await page.inputValue('#bTransport'), 'stdio');
    assert.equal(await page.inputValue('#bCommand'), process.execPath);
    assert.equal(await page.inputValue('#bArgs'), JSON.stringify([peerScript]));
    assert.equal(await page.inputValue('#bEnv'), JSON.stringify({ PEER_PID_FILE: '', PEER_TOOL_DESCRIPTION: '' }, null, 2));
    assert.equal(await page.isChecked('#bEnabled'), true);
    // A test of this form sends the values as shown: empty, not the stored ones.
    await page.click('#bTest');
    await page.locator('#bTestLine', { hasText: '连接成功' }).waitFor({ timeout: 15000 });
    const tested = JSON.parse(requests.filter((r) => r.url.endsWith('/bridge/test')).at(-1).body);
    assert.deepEqual([tested.name, tested.enabled, tested.env], ['test', true, { PEER_PID_FILE: '', PEER_TOOL_DESCRIPTION: '' }]);
    await page.fill('#bCwd', s.root);
    await page.click('#bSave');
    await page.locator('#bridgeForm').waitFor({ state: 'hidden' });
    assert.equal(stored().cwd, s.root);
    for (const v of Object.values(stored().env)) assert.ok(v.length > 0, 'a blank value replaced the stored one');
    await eventually(async () => readFileSync(pidFile, 'utf8') !== firstPid, 15000);
    await row.locator('.chip', { hasText: '已连接' }).waitFor({ timeout: 15000 });
    await eventually(async () => (await echoOf())?.description === `[bridge:peer] ${description}`, 15000);

    // Delete after the confirmation: the row goes, and so do its tools.
    await page.evaluate(() => { window.__confirm = true; window.__confirms = []; });
    await row.locator('button.danger', { hasText: '删除' }).click();
    await row.waitFor({ state: 'detached' });
    assert.deepEqual(await page.evaluate(() => window.__confirms), ['确定删除桥接「peer」？其桥接工具将立即下线。']);
    await eventually(async () => !(await client.listTools()).tools.some((x) => x.name.startsWith('peer__')), 15000);
    assert.equal(stored(), undefined);
  } finally {
    await client.close();
  }
});

test('injection: texts written by other programs show as text', async (t) => {
  if (skipped(t)) return;
  const markup = '<img src=x onerror=window.__x=1>';
  const added = JSON.parse((await apiPost('/panel/api/workspaces', { root: path.join(s.root, 'evil'), name: markup })).body).workspace;
  const c = await sdkClient(added.endpoint);
  await c.callTool({ name: 'memory_record', arguments: { type: 'note', title: markup, content: `<script>window.__x=2</script>${markup}` } });
  await c.callTool({ name: 'memory_status', arguments: {} });
  await c.close();
  // A bridged server describes its tool with markup; another one fails
  // with markup on its standard error, which becomes the bridge's error.
  const errMarkup = '<img src=x onerror=window.__x=3>';
  const bridges = [
    { name: 'evil', transport: 'stdio', command: process.execPath, args: [peerScript],
      env: { PEER_TOOL_DESCRIPTION: markup }, enabled: true },
    { name: 'broken', transport: 'stdio', command: 'sh', args: ['-c', `echo '${errMarkup}' >&2; exit 1`], enabled: true },
  ];
  try {
    for (const b of bridges) {
      const r = await apiPost('/panel/api/bridge/save', b);
      assert.equal(r.status, 200, r.body);
    }
    const bridgeOf = async (name) => (await state()).bridges.find((b) => b.name === name);
    await eventually(async () => (await bridgeOf('evil'))?.status === 'connected' && (await bridgeOf('broken'))?.lastError, 15000);
    for (const route of ['overview', 'workspaces']) {
      await page.goto(`${origin}/panel#/${route}`);
      await nextPoll();
    }
    assert.equal(await card(added.id).locator('.wsName').textContent(), markup);
    assert.equal(await card(added.id).locator('.entry b').textContent(), `[note] ${markup}`);
    assert.equal(await page.locator('#activity', { hasText: markup }).count(), 1);
    await page.goto(`${origin}/panel#/tools`);
    const tool = page.locator('#toolGrid .tool[data-name="evil__echo"] .meta');
    await tool.waitFor();
    assert.equal(await tool.textContent(), `[bridge:evil] ${markup}`);
    await shot('09-injection-tools');
    await page.goto(`${origin}/panel#/bridges`);
    const err = page.locator('#bridgeList .bridge[data-name="broken"] .err');
    await err.waitFor();
    assert.ok((await err.textContent()).endsWith(errMarkup), await err.textContent());
    assert.equal(await err.evaluate((e) => e.children.length), 0);
    assert.equal(await page.locator('img[src="x"], script:not([src])', {}).count(), 2, 'only the page\'s own two scripts');
    assert.equal(await page.evaluate(() => window.__x), undefined);
    assert.ok(!requests.some((r) => new URL(r.url).pathname === '/x'));
    await shot('09-injection');
  } finally {
    for (const b of bridges) await apiPost('/panel/api/bridge/remove', { name: b.name });
  }
});

test('tones: kinds, frequencies, peak gain, stored volume, silence at 0', async (t) => {
  if (skipped(t)) return;
  const cases = [
    { stored: { enabled: true, volume: 250 }, button: '#sndTestOk', want: [['sine', 660], ['sine', 880]], peak: 0.12 },
    { stored: { enabled: false, volume: 50 }, button: '#sndTestBad', want: [['triangle', 420], ['triangle', 300]], peak: 0.06 },
    { stored: { enabled: true, volume: 1 }, button: '#sndTestOk', want: [['sine', 660], ['sine', 880]], peak: 0.0012 },
    { stored: { enabled: true, volume: 0 }, button: '#sndTestBad', want: [] },
    { stored: { enabled: true, volume: 'loud' }, button: '#sndTestOk', want: [] },
  ];
  for (const k of cases) {
    await page.evaluate((v) => localStorage.setItem('nuvra-panel-sound', JSON.stringify(v)), k.stored);
    await page.goto(`${origin}/panel#/overview`);
    await page.reload();
    await page.locator('#logbody tr').first().waitFor();
    await page.evaluate(() => { window.__tones = []; });
    await page.click('#soundBtn');
    await page.click(k.button);
    await page.waitForTimeout(200);
    const notes = await page.evaluate(() => window.__tones);
    assert.deepEqual(notes.map((n) => [n.type, n.freq]), k.want, JSON.stringify(k.stored));
    for (const n of notes) assert.deepEqual(n.gains.map((g) => +g.toFixed(6)), [0.0001, +k.peak.toFixed(6), 0.0001]);
    if (k.stored.volume === 250) assert.equal(await page.inputValue('#sndVolume'), '100');
  }
  await shot('10-sound');
});

test('every request the page made stayed on its origin, and every POST was JSON', (t) => {
  if (skipped(t)) return;
  const posts = requests.filter((r) => r.method === 'POST');
  assert.ok(posts.length > 10, `only ${posts.length} POSTs recorded`);
  for (const r of requests) assert.ok(r.url.startsWith(origin + '/panel'), r.url);
  for (const r of posts) assert.equal(r.type, 'application/json', r.url);
});

test('memory panel: a store error shows in the panel, never as an alert at each poll', async (t) => {
  if (skipped(t)) return;
  const fail = (route) => route.fulfill({ status: 500, contentType: 'application/json', body: '{"error":"memory store unreadable"}' });
  await page.route('**/memory', fail);
  try {
    await page.goto(`${origin}/panel#/workspaces`);
    await page.reload();
    const status = page.locator('.ws .mem .status').first();
    await status.filter({ hasText: 'memory store unreadable' }).waitFor();
    assert.equal(await status.textContent(), '读取失败 memory store unreadable');
    const n = await page.evaluate(() => window.__alerts.length);
    await nextPoll();
    assert.equal(await page.evaluate(() => window.__alerts.length), n);
    assert.equal(await status.textContent(), '读取失败 memory store unreadable');
  } finally {
    await page.unroute('**/memory', fail);
  }
});

// Last: it drives a second program, configured for the tunnel, on its own
// origin.
test('tunnel button against the real tunnel: connected with its public URL and token, then stopped', async (t) => {
  if (skipped(t)) return;
  const token = 'e2e-panel-frp-token-51c2';
  const s2 = scratch();
  let fix, tun, client;
  try {
    fix = await startFrpServer(path.join(s2.root, 'frps'), token);
    tun = await startServing(s2, { frp: {
      serverAddr: '127.0.0.1', serverPort: fix.port, token, proxyType: 'http', proxyName: 'web',
      remotePort: fix.publicPort, customDomains: ['127.0.0.1'], tcpMux: false,
      tls: { enable: true, serverName: '', caFile: fix.ca },
    } });
    const tunOrigin = `http://127.0.0.1:${tun.adminPort}`;
    const from = requests.length;
    const btn = page.locator('#tunnelBtn');
    await page.goto(`${tunOrigin}/panel#/overview`);
    await page.locator('#badge', { hasText: '运行中' }).waitFor();
    assert.equal(await btn.textContent(), '启动隧道');
    assert.equal(await btn.getAttribute('title'), '启动公网隧道');
    assert.equal(await btn.getAttribute('class'), 'primary');
    assert.equal(await page.$eval('#tunnelCard', (e) => e.hidden), true);

    await btn.click();
    await page.locator('#tunnelBtn .dot').waitFor({ timeout: 10000 });
    assert.equal(await btn.textContent(), '停止隧道');
    assert.equal(await btn.getAttribute('title'), '公网隧道正在运行，点击停止');
    assert.equal(await btn.getAttribute('class'), '');
    const frp = JSON.parse((await request(tun.adminPort, { path: '/panel/api/state' })).body).frp;
    const publicUrl = `http://127.0.0.1:${fix.publicPort}`;
    assert.equal(frp.publicUrl, publicUrl);
    assert.ok(await page.isVisible('#tunnelCard'));
    assert.equal(await page.textContent('#tunnelStatus'), '已连接');
    assert.equal(await page.textContent('#tunnelUrl'), publicUrl);
    assert.match(await page.textContent('#tunnelToken'), /^[A-Za-z0-9_-]{43}$/);
    assert.equal(await page.textContent('#tunnelToken'), frp.accessToken);
    await shot('12-tunnel-on');

    // The card's public address, and the client configuration the page
    // copies for it, answer through the tunnel.
    await page.goto(`${tunOrigin}/panel#/workspaces`);
    const id = tun.state.workspaces[0].id;
    const ws = page.locator(`.ws[data-id="${id}"]`);
    await ws.locator('.publicRow').waitFor();
    assert.equal(await ws.locator('.publicUrl').textContent(), `${publicUrl}/mcp/${id}`);
    await ws.locator('button', { hasText: '复制 Claude 配置' }).click();
    await page.waitForFunction(() => window.__copied.length > 0);
    const copied = JSON.parse(await page.evaluate(() => window.__copied.at(-1)));
    assert.deepEqual(copied, { mcpServers: { [id]: {
      url: `${publicUrl}/mcp/${id}`, headers: { Authorization: `Bearer ${frp.accessToken}` } } } });
    const { Client } = await import('@modelcontextprotocol/sdk/client/index.js');
    const { StreamableHTTPClientTransport } = await import('@modelcontextprotocol/sdk/client/streamableHttp.js');
    const entry = copied.mcpServers[id];
    client = new Client({ name: 'e2e', version: '1.0.0' });
    await client.connect(new StreamableHTTPClientTransport(new URL(entry.url), { requestInit: { headers: entry.headers } }));
    assert.ok((await client.listTools()).tools.length > 0);
    await client.close();
    client = null;
    assert.ok((await fix.report()).workConns > 0, 'the listing went through the tunnel');
    await shot('13-tunnel-workspace');

    // Again: stopped, and the public address is gone from the page.
    await btn.click();
    await page.locator('#tunnelBtn', { hasText: '启动隧道' }).waitFor({ timeout: 10000 });
    assert.equal(await btn.getAttribute('class'), 'primary');
    assert.equal(await btn.getAttribute('title'), '启动公网隧道');
    await ws.locator('.publicRow').waitFor({ state: 'hidden' });
    assert.equal(await page.$eval('#tunnelCard', (e) => e.hidden), true);
    await eventually(async () => !(await fix.report()).connected);

    // On again, then the frp server drops it and refuses the new logins:
    // the alert tone and text, the button offers a start without primary
    // styling, and a click stops the tunnel that is trying to reconnect.
    await btn.click();
    await page.locator('#tunnelBtn .dot').waitFor({ timeout: 10000 });
    await page.evaluate(() => { window.__tones = []; });
    await fix.admin('/refuse-login?on=1');
    await fix.admin('/drop');
    await page.waitForFunction(() => document.getElementById('sndStatus').textContent === '检测到隧道意外中断', null, { timeout: 10000 });
    // (Calls of the listing above may still chime their success.)
    const alerts = await page.evaluate(() => window.__tones.filter((n) => n.type !== 'sine').map((n) => [n.type, n.freq]));
    assert.deepEqual(alerts, [['triangle', 420], ['triangle', 300]]);
    assert.equal(await btn.textContent(), '启动隧道');
    assert.equal(await btn.getAttribute('class'), '');
    assert.equal(await page.$eval('#tunnelCard', (e) => e.hidden), false);
    assert.notEqual(await page.textContent('#tunnelStatus'), '已连接');
    await btn.click();
    await page.locator('#tunnelBtn.primary').waitFor({ timeout: 10000 });
    assert.equal(JSON.parse((await request(tun.adminPort, { path: '/panel/api/state' })).body).frp.enabled, false);
    for (const r of requests.slice(from)) assert.ok(r.url.startsWith(tunOrigin + '/panel'), r.url);
  } finally {
    await client?.close().catch(() => {});
    tun?.child.kill();
    fix?.child.kill('SIGKILL');
    s2.cleanup();
  }
});
