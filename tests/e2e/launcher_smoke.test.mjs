// The real launcher under Xvfb and a private D-Bus session, driven through WebKitWebDriver with plain
// W3C WebDriver requests. Each run gets a fresh HOME and XDG_DATA_HOME.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { readFile } from 'node:fs/promises';
import { existsSync, readdirSync } from 'node:fs';
import path from 'node:path';

import { startDesktop } from '../../scripts/lib/launcher-desktop.mjs';

const LAUNCHER = process.env.VELMORA_LAUNCHER;

let desktop;
let home;

before(async () => {
  assert.ok(LAUNCHER, 'VELMORA_LAUNCHER names the launcher program');
  // No keyring: the store falls back to its key file, as on a desktop without a Secret Service.
  desktop = await startDesktop({ launcher: LAUNCHER, keyring: false });
  home = desktop.home;
});

after(() => desktop?.close());

test('the launcher serves its page, refuses what it must and keeps localStorage across a restart', async (t) => {
  const first = await desktop.newSession();

  await t.test('the page comes from the embedded table', async () => {
    assert.equal(await first.command('GET', '/url'), 'velmora://localhost/');
    const answer = await first.inPage(`async () => {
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
    const answer = await first.inPage(`async () => {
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
    // Without a GPU's render node the page is told to leave its blurs out; with one, nothing is said.
    const gpu = existsSync('/dev/dri') && readdirSync('/dev/dri').some((name) => name.startsWith('renderD'));
    assert.equal(answer.value.config.softwareRendering, gpu ? undefined : true);
    assert.equal(await first.execute('return document.documentElement.classList.contains("software-rendering");'), !gpu);
  });

  await t.test('events sent through the native side reach every listener of their name', async () => {
    const answer = await first.inPage(`async () => {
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
      const answer = await first.inPage('async (c, a) => window.__VELMORA__.core.invoke(c, a)', [command, args]);
      assert.deepEqual(answer, { ok: false, value: text }, command);
    }
  });

  await t.test('fechar_launcher ends the process with 0, the store is written on the way out and localStorage survives', async () => {
    await first.execute('localStorage.setItem("velmora_path_lineage2_h5", "/jogos/l2");');
    // Without automatic writes only the exit hook can put the value into the file. A file of its own: the page
    // loads its session file at start with automatic writes, and a second load shares that store.
    const stored = await first.inPage(`async () => {
      const store = window.__VELMORA__.store;
      const rid = await store.load('exit_hook.json', { autoSave: false });
      await store.set(rid, 'velmora_session', { token: 'abc' });
      return { rid, value: await store.get(rid, 'velmora_session'), absent: (await store.get(rid, 'nada')) === undefined };
    }`);
    assert.deepEqual(stored, { ok: true, value: { rid: stored.value.rid, value: { token: 'abc' }, absent: true } });
    const storeFile = path.join(home, 'data', 'com.velmora.launcher', 'exit_hook.json');
    assert.equal(existsSync(storeFile), false);
    // The process may end before the driver hears back from the page.
    await first.inPage(`async () => { window.__VELMORA__.core.invoke('fechar_launcher', {}); return null; }`)
      .catch(() => {});
    assert.equal(await first.exitCode(), 0);
    await first.end();
    assert.deepEqual(Object.keys(JSON.parse(await readFile(storeFile, 'utf8'))), ['velmora_session']);

    const second = await desktop.newSession();
    assert.equal(await second.execute('return localStorage.getItem("velmora_path_lineage2_h5");'), '/jogos/l2');
    assert.ok(existsSync(path.join(home, 'data', 'com.velmora.launcher')));

    // SIGTERM closes the window the same way.
    const pid = await second.pid();
    process.kill(pid, 'SIGTERM');
    assert.equal(await second.exitCode(), 0);
    await second.end();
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
