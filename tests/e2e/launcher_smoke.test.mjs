// The real launcher under Xvfb and a private D-Bus session, driven through WebKitWebDriver with plain
// W3C WebDriver requests. Each run gets a fresh HOME and XDG_DATA_HOME.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { mkdtemp, writeFile, readFile, rm, chmod } from 'node:fs/promises';
import { existsSync } from 'node:fs';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { freePort, startXvfb, webDriverClient } from './support.mjs';

const LAUNCHER = process.env.VELMORA_LAUNCHER;
const DRIVER = process.env.WEBKIT_WEBDRIVER || '/usr/bin/WebKitWebDriver';
const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

let home;
let xvfb;
let driver;
let webdriver;
let runs = 0;

// Each launcher run goes through a wrapper that records the launcher's pid and its exit code.
async function newSession() {
  const run = ++runs;
  const wrapper = path.join(home, `launcher-${run}.sh`);
  await writeFile(wrapper, `#!/bin/sh\n"${LAUNCHER}" "$@" &\necho $! > "${home}/pid-${run}"\n` +
    `wait $!\necho $? > "${home}/exit-${run}"\n`);
  await chmod(wrapper, 0o755);
  const created = await webdriver('POST', '/session', {
    capabilities: { alwaysMatch: { 'webkitgtk:browserOptions': { binary: wrapper, args: [] } } },
  });
  const session = { id: created.sessionId, run };
  // The page entry is loaded at start; wait until the bridge and the document are there.
  for (let i = 0; i < 100; i += 1) {
    const ready = await execute(session, 'return document.readyState === "complete" && !!window.__VELMORA__;');
    if (ready) return session;
    await sleep(100);
  }
  throw new Error('the page did not load');
}

async function execute(session, script, args = []) {
  return webdriver('POST', `/session/${session.id}/execute/sync`, { script, args });
}

// Runs `body` (an async function source) in the page and returns {ok, value} with what it resolved or rejected.
async function inPage(session, body, args = []) {
  const script = `const done = arguments[arguments.length - 1];
    (${body}).apply(null, Array.from(arguments).slice(0, -1))
      .then((value) => done({ ok: true, value }), (value) => done({ ok: false, value }));`;
  return webdriver('POST', `/session/${session.id}/execute/async`, { script, args });
}

async function exitCodeOf(session, timeoutMs = 20000) {
  const file = path.join(home, `exit-${session.run}`);
  for (let waited = 0; waited < timeoutMs; waited += 100) {
    if (existsSync(file)) return Number((await readFile(file, 'utf8')).trim());
    await sleep(100);
  }
  throw new Error('the launcher did not end');
}

async function endSession(session) {
  await webdriver('DELETE', `/session/${session.id}`).catch(() => {});
}

before(async () => {
  assert.ok(LAUNCHER, 'VELMORA_LAUNCHER names the launcher program');
  home = await mkdtemp(path.join(tmpdir(), 'velmora-e2e-'));
  xvfb = await startXvfb();
  const port = await freePort();
  webdriver = webDriverClient(`http://127.0.0.1:${port}`);
  driver = spawn('dbus-run-session', ['--', DRIVER, `--port=${port}`], {
    env: {
      ...process.env,
      DISPLAY: xvfb.display,
      HOME: home,
      XDG_DATA_HOME: path.join(home, 'data'),
      XDG_CACHE_HOME: path.join(home, 'cache'),
      XDG_CONFIG_HOME: path.join(home, 'config'),
      ASAN_OPTIONS: 'detect_leaks=0',
    },
    stdio: ['ignore', 'inherit', 'inherit'],
    detached: true,
  });
  for (let i = 0; ; i += 1) {
    try {
      if ((await webdriver('GET', '/status')).ready) break;
    } catch (error) {
      if (i > 100) throw error;
    }
    await sleep(100);
  }
});

after(async () => {
  for (let run = 1; run <= runs; run += 1) {
    const pidFile = path.join(home, `pid-${run}`);
    if (existsSync(pidFile) && !existsSync(path.join(home, `exit-${run}`))) {
      try { process.kill(Number(await readFile(pidFile, 'utf8')), 'SIGKILL'); } catch { /* already gone */ }
    }
  }
  if (driver) process.kill(-driver.pid, 'SIGTERM');
  xvfb?.child.kill('SIGTERM');
  if (home) await rm(home, { recursive: true, force: true });
});

test('the launcher serves its page, refuses what it must and keeps localStorage across a restart', async (t) => {
  const first = await newSession();

  await t.test('the page comes from the embedded table', async () => {
    assert.equal(await webdriver('GET', `/session/${first.id}/url`), 'velmora://localhost/');
    const answer = await inPage(first, `async () => {
      const root = await fetch('velmora://localhost/');
      const entry = await fetch('/index.html');
      const missing = await fetch('/assets/nao-existe.png');
      return { root: await root.text(), entry: await entry.text(), missing: await missing.text(),
        missingType: missing.headers.get('content-type'), secure: window.isSecureContext };
    }`);
    assert.ok(answer.ok, JSON.stringify(answer.value));
    assert.match(answer.value.root, /<html/i);
    assert.equal(answer.value.entry, answer.value.root);
    assert.equal(answer.value.missing, answer.value.root);
    assert.match(answer.value.missingType, /^text\/html/);
  });

  await t.test('the window is the undecorated, fixed 1180 x 720 "Velmora Launcher"', async () => {
    const answer = await inPage(first, `async () => {
      const w = (op) => window.__VELMORA__.core.invoke('plugin:window|' + op, {});
      return { title: await w('title'), decorated: await w('is_decorated'), resizable: await w('is_resizable'),
        size: await w('inner_size'), config: window.__VELMORA__.config };
    }`);
    assert.ok(answer.ok, JSON.stringify(answer.value));
    assert.equal(answer.value.title, 'Velmora Launcher');
    assert.equal(answer.value.decorated, false);
    assert.equal(answer.value.resizable, false);
    assert.deepEqual(answer.value.size, { width: 1180, height: 720 });
    assert.equal(answer.value.config.platform, 'linux');
    assert.equal(answer.value.config.defaultGameRoot, `${home}/Games`);
    assert.match(answer.value.config.apiBase, /^http:\/\/.+:8080$/);
  });

  await t.test('events sent through the native side reach every listener of their name', async () => {
    const answer = await inPage(first, `async () => {
      const seen = [];
      const v = window.__VELMORA__;
      await v.event.listen('patcher-progress', (e) => seen.push(['a', e.event, e.payload.percentage]));
      await v.event.listen('patcher-progress', (e) => seen.push(['b', e.event, e.payload.percentage]));
      await v.event.listen('outro', (e) => seen.push(['outro', e.event]));
      await v.event.emit('patcher-progress', { percentage: 42, status_text: 'Verificando', file_text: 'L2.exe' });
      for (let i = 0; i < 100 && seen.length < 2; i += 1) await new Promise((r) => setTimeout(r, 20));
      return seen;
    }`);
    assert.deepEqual(answer, { ok: true, value: [['a', 'patcher-progress', 42], ['b', 'patcher-progress', 42]] });
  });

  await t.test('unknown commands, calls outside the grants and missing arguments are rejected', async () => {
    const cases = [
      ['Executar_jogo', {}, 'Command Executar_jogo not found'],
      ['plugin:window|set_size', { value: { width: 10, height: 10 } },
        'Command plugin:window|set_size not allowed by ACL'],
      ['plugin:shell|execute', {}, 'Command plugin:shell|execute not allowed by ACL'],
      ['executar_jogo', { gameDir: '/tmp', l2Login: 'login' },
        'invalid args `l2Token` for command `executar_jogo`: command executar_jogo missing required key l2Token'],
    ];
    for (const [command, args, text] of cases) {
      const answer = await inPage(first, 'async (c, a) => window.__VELMORA__.core.invoke(c, a)', [command, args]);
      assert.deepEqual(answer, { ok: false, value: text }, command);
    }
  });

  await t.test('fechar_launcher ends the process with 0, the store is written on the way out and localStorage survives', async () => {
    await execute(first, 'localStorage.setItem("velmora_path_lineage2_h5", "/jogos/l2");');
    // Without automatic writes only the exit hook can put the value into the file.
    const stored = await inPage(first, `async () => {
      const store = window.__VELMORA__.store;
      const rid = await store.load('secure_session.json', { autoSave: false });
      await store.set(rid, 'velmora_session', { token: 'abc' });
      return { rid, value: await store.get(rid, 'velmora_session'), absent: (await store.get(rid, 'nada')) === undefined };
    }`);
    assert.deepEqual(stored, { ok: true, value: { rid: stored.value.rid, value: { token: 'abc' }, absent: true } });
    const storeFile = path.join(home, 'data', 'com.velmora.launcher', 'secure_session.json');
    assert.equal(existsSync(storeFile), false);
    // The process may end before the driver hears back from the page.
    await inPage(first, `async () => { window.__VELMORA__.core.invoke('fechar_launcher', {}); return null; }`)
      .catch(() => {});
    assert.equal(await exitCodeOf(first), 0);
    await endSession(first);
    assert.deepEqual(Object.keys(JSON.parse(await readFile(storeFile, 'utf8'))), ['velmora_session']);

    const second = await newSession();
    assert.equal(await execute(second, 'return localStorage.getItem("velmora_path_lineage2_h5");'), '/jogos/l2');
    assert.ok(existsSync(path.join(home, 'data', 'com.velmora.launcher')));

    // SIGTERM closes the window the same way.
    const pid = Number(await readFile(path.join(home, `pid-${second.run}`), 'utf8'));
    process.kill(pid, 'SIGTERM');
    assert.equal(await exitCodeOf(second), 0);
    await endSession(second);
  });
});

test('without a display the launcher exits with 101 and says why', async () => {
  const env = { ...process.env, HOME: home, XDG_DATA_HOME: path.join(home, 'data'), ASAN_OPTIONS: 'detect_leaks=0' };
  delete env.DISPLAY;
  delete env.WAYLAND_DISPLAY;
  const child = spawn(LAUNCHER, [], { env, stdio: ['ignore', 'pipe', 'pipe'] });
  let stderr = '';
  child.stderr.on('data', (chunk) => { stderr += chunk; });
  const code = await new Promise((resolve) => child.once('exit', resolve));
  assert.equal(code, 101);
  assert.match(stderr, /^erro ao rodar aplicação: .+/m);
});
