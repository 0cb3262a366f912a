// The scripts the shell injects into every page (bridge, link handler, alert and confirm, drag regions),
// loaded from their real files into a small page in Chromium, with a fake native side that records calls: the
// WebKit channel for most cases, and the WebView2 channel (calls with ids, answers and events as web messages).
import { test, before, after, beforeEach } from 'node:test';
import assert from 'node:assert/strict';
import { readFile } from 'node:fs/promises';
import { chromium } from 'playwright-core';

const SCRIPTS = ['bridge.js', 'link_handler.js', 'dialog_overrides.js', 'drag_region.js'];
const ORIGIN = 'http://velmora.test';
const CONFIG = {
  apiBase: 'http://127.0.0.1:8080',
  portalUrl: 'https://portal.velmora.example',
  siteUrl: 'https://velmora.example',
  discordUrl: 'https://discord.gg/velmora',
  defaultGameRoot: '/home/player/Games',
  platform: 'linux',
};

// The native side as WebKit presents it: postMessage answers with {ok, value} as JSON text.
function fakeNative() {
  window.__calls = [];
  window.__answers = {}; // command -> {ok, value}, or 'never'
  window.webkit = {
    messageHandlers: {
      velmora: {
        postMessage(text) {
          const { cmd, args } = JSON.parse(text);
          window.__calls.push({ cmd, args });
          const answer = window.__answers[cmd] ?? { ok: true, value: null };
          if (answer === 'never') {
            return new Promise(() => {});
          }
          return Promise.resolve(JSON.stringify(answer));
        },
      },
    },
  };
}

const PAGE = `<!doctype html><html><head><meta charset="utf-8"><style>
  header, div, span, button { display: block; margin: 4px; min-height: 20px; min-width: 60px; }
</style></head><body>
<header id="header" data-drag-region>
  <span id="plain">texto</span>
  <button id="button">x</button>
  <div id="logo" data-drag-region style="pointer-events: none"><span id="logo-text">Velmora</span></div>
  <div id="deep" data-drag-region="deep"><span id="deep-child">a</span>
    <div id="deep-untabbed" tabindex="-1">b</div><div id="deep-tabbed" tabindex="0">c</div></div>
  <div id="off" data-drag-region="false"><span id="off-child">d</span></div>
  <div id="true" data-drag-region="true"><span id="true-child">e</span></div>
  <div id="role" role="button">f</div>
  <div id="editable" contenteditable="true">g</div>
  <label id="label">h</label>
</header>
<section id="outside">fora</section>
<a id="blank" href="https://velmora.example/loja" target="_blank">loja</a>
<a id="mail" href="mailto:suporte@velmora.example" target="_blank">mail</a>
<a id="ftp" href="ftp://velmora.example/x" target="_blank">ftp</a>
<a id="same" href="#secao">secao</a>
<a id="cancelled" href="https://velmora.example/c" target="_blank">c</a>
<a id="noaddress" target="_blank"><span id="noaddress-child">sem</span></a>
</body></html>`;

// The native side as WebView2 presents it: postMessage has no answer; the test answers later, in any order,
// through window.__answer(id, ok, value), and sends events through window.__send(message).
function fakeWebView() {
  window.__posted = [];
  const listeners = [];
  window.chrome = {
    webview: {
      postMessage(text) {
        window.__posted.push(JSON.parse(text));
      },
      addEventListener(type, listener) {
        if (type === 'message') {
          listeners.push(listener);
        }
      },
    },
  };
  window.__send = (message) => listeners.forEach((listener) => listener({ data: message }));
  window.__answer = (id, ok, value) => window.__send({ id, ok, value });
}

const readScript = (name) => readFile(new URL(`../../native/src/shell/scripts/${name}`, import.meta.url), 'utf8');

// The injected text as the shell builds it: the scripts in order, the slots filled.
async function injectedScripts(channelFile) {
  const sources = await Promise.all(SCRIPTS.map(readScript));
  return sources.join('\n').replace('__VELMORA_CONFIG__', JSON.stringify(CONFIG))
    .replace('__VELMORA_CHANNEL__', await readScript(channelFile));
}

let browser;
let page;
let webview2Page;

before(async () => {
  const injected = await injectedScripts('channel_webkit.js');
  browser = await chromium.launch({
    executablePath: process.env.CHROMIUM || '/usr/bin/chromium',
    headless: true,
    args: ['--no-sandbox', '--disable-gpu', '--no-first-run', '--disable-background-networking',
      '--disable-component-update', '--disable-sync'],
  });
  const context = await browser.newContext();
  await context.addInitScript(fakeNative);
  await context.addInitScript(injected);
  await context.route(`${ORIGIN}/**`, (route) => route.fulfill({ contentType: 'text/html', body: PAGE }));
  page = await context.newPage();

  const webview2 = await browser.newContext();
  await webview2.addInitScript(fakeWebView);
  await webview2.addInitScript(await injectedScripts('channel_webview2.js'));
  await webview2.route(`${ORIGIN}/**`, (route) => route.fulfill({ contentType: 'text/html', body: PAGE }));
  webview2Page = await webview2.newPage();
  await webview2Page.goto(`${ORIGIN}/index.html`);
});

after(async () => {
  await browser?.close();
});

beforeEach(async () => {
  await page.goto(`${ORIGIN}/index.html`);
  await page.evaluate(() => {
    document.getElementById('cancelled').addEventListener('click', (e) => e.preventDefault());
    window.__pagePresses = [];
    document.getElementById('header').addEventListener('mousedown', (e) => window.__pagePresses.push(e.target.id));
  });
});

const calls = () => page.evaluate(() => window.__calls);

async function pressAt(id, clickCount = 1, button = 'left') {
  const box = await page.evaluate((elementId) => {
    const r = document.getElementById(elementId).getBoundingClientRect();
    return { x: r.left + 3, y: r.top + r.height / 2 };
  }, id);
  await page.mouse.click(box.x, box.y, { clickCount, button });
}

test('bridge: invoke resolves with the value and rejects with the plain string', async () => {
  const result = await page.evaluate(async () => {
    window.__answers.ok_cmd = { ok: true, value: 'Verificação concluída.' };
    window.__answers.bad_cmd = { ok: false, value: 'Command bad_cmd not found' };
    const resolved = await window.__VELMORA__.core.invoke('ok_cmd', { gameDir: '/g', gameId: 'lineage2_h5' });
    const rejected = await window.__VELMORA__.core.invoke('bad_cmd').catch((e) => e);
    return { resolved, rejected, rejectedType: typeof rejected, calls: window.__calls };
  });
  assert.equal(result.resolved, 'Verificação concluída.');
  assert.equal(result.rejected, 'Command bad_cmd not found');
  assert.equal(result.rejectedType, 'string');
  assert.deepEqual(result.calls, [
    { cmd: 'ok_cmd', args: { gameDir: '/g', gameId: 'lineage2_h5' } },
    { cmd: 'bad_cmd', args: {} },
  ]);
});

test('bridge: events reach every listener of their name until it unlistens', async () => {
  const result = await page.evaluate(async () => {
    const seen = [];
    const v = window.__VELMORA__;
    const stopA = await v.event.listen('patcher-progress', (e) => seen.push(['a', e.event, e.payload.percentage]));
    await v.event.listen('patcher-progress', (e) => seen.push(['b', e.event, e.payload.percentage]));
    await v.event.listen('other', (e) => seen.push(['other', e.event]));
    window.__VELMORA_IPC__.emit('patcher-progress', { percentage: 5, status_text: 's', file_text: 'f' });
    stopA();
    window.__VELMORA_IPC__.emit('patcher-progress', { percentage: 100, status_text: 's', file_text: '' });
    // A listener that joins after deliveries began receives the next event.
    await v.event.listen('patcher-progress', (e) => seen.push(['c', e.event, e.payload.percentage]));
    window.__VELMORA_IPC__.emitBatch([['patcher-progress', { percentage: 0 }]]);
    return { seen, calls: window.__calls.map((c) => c.cmd) };
  });
  assert.deepEqual(result.seen, [['a', 'patcher-progress', 5], ['b', 'patcher-progress', 5],
    ['b', 'patcher-progress', 100], ['b', 'patcher-progress', 0], ['c', 'patcher-progress', 0]]);
  assert.deepEqual(result.calls, ['plugin:event|listen', 'plugin:event|listen', 'plugin:event|listen',
    'plugin:event|unlisten', 'plugin:event|listen']);
});

test('bridge: a batch of thousands of events reaches every listener in the order sent', async () => {
  const result = await page.evaluate(async () => {
    const v = window.__VELMORA__;
    const seen = [];
    await v.event.listen('patcher-progress', (e) => seen.push(e.payload.n));
    await v.event.listen('patcher-transfer', (e) => seen.push(-e.payload.n));
    // A listener that fails does not stop the others, nor the rest of the batch.
    await v.event.listen('patcher-progress', () => {
      throw new Error('listener failed');
    });
    const batch = [];
    for (let n = 1; n <= 5000; n += 1) {
      batch.push(n % 3 === 0 ? ['patcher-transfer', { n }] : ['patcher-progress', { n }]);
    }
    window.__VELMORA_IPC__.emitBatch(batch);
    return seen;
  });
  assert.equal(result.length, 5000);
  assert.deepEqual(result.slice(0, 6), [1, 2, -3, 4, 5, -6]);
  assert.ok(result.every((value, i) => Math.abs(value) === i + 1));
});

test('bridge: shape, config and the operations each helper calls', async () => {
  const result = await page.evaluate(async () => {
    const v = window.__VELMORA__;
    window.__answers['plugin:store|get'] = { ok: true, value: { value: null, exists: false } };
    const missing = await v.store.get(7, 'velmora_session');
    window.__answers['plugin:store|get'] = { ok: true, value: { value: { token: 't' }, exists: true } };
    const present = await v.store.get(7, 'velmora_session');
    await v.store.set(7, 'velmora_session', { token: 't' });
    await v.opener.openUrl('https://velmora.example');
    await v.dialog.open({ directory: true, multiple: false, defaultPath: '/home', title: 'Pasta' });
    await v.window.startDragging();
    await v.window.toggleMaximize();
    window.__answers['plugin:updater|check'] = { ok: true, value: null };
    const update = await v.updater.check();
    let replaced = true;
    try { window.__VELMORA__ = null; } catch (e) { /* strict mode elsewhere */ }
    replaced = window.__VELMORA__ === null;
    return { missing, present, update, replaced, config: v.config, frozen: Object.isFrozen(v.config),
      calls: window.__calls };
  });
  assert.equal(result.missing, undefined);
  assert.deepEqual(result.present, { token: 't' });
  assert.equal(result.update, null);
  assert.equal(result.replaced, false);
  assert.deepEqual(result.config, CONFIG);
  assert.ok(result.frozen);
  assert.deepEqual(result.calls.slice(2), [
    { cmd: 'plugin:store|set', args: { rid: 7, key: 'velmora_session', value: { token: 't' } } },
    { cmd: 'plugin:opener|open_url', args: { url: 'https://velmora.example' } },
    { cmd: 'plugin:dialog|open', args: { directory: true, multiple: false, defaultPath: '/home', title: 'Pasta' } },
    { cmd: 'plugin:window|start_dragging', args: {} },
    { cmd: 'plugin:window|internal_toggle_maximize', args: {} },
    { cmd: 'plugin:updater|check', args: {} },
  ]);
});

test('bridge: an update offer downloads and installs through its handle', async () => {
  const result = await page.evaluate(async () => {
    window.__answers['plugin:updater|check'] = {
      ok: true,
      value: { rid: 3, available: true, currentVersion: '0.1.0', version: '0.2.0', rawJson: { version: '0.2.0' } },
    };
    window.__answers['plugin:updater|download_and_install'] = { ok: false, value: 'invalid updater binary format' };
    const update = await window.__VELMORA__.updater.check();
    const failure = await update.downloadAndInstall().catch((e) => e);
    return { version: update.version, current: update.currentVersion, failure, last: window.__calls.at(-1) };
  });
  assert.equal(result.version, '0.2.0');
  assert.equal(result.current, '0.1.0');
  assert.equal(result.failure, 'invalid updater binary format');
  assert.deepEqual(result.last, { cmd: 'plugin:updater|download_and_install', args: { rid: 3 } });
});

test('links: target "_blank" with an openable address goes to the default browser', async () => {
  const before = page.url();
  await page.click('#blank');
  await page.click('#mail');
  assert.deepEqual(await calls(), [
    { cmd: 'plugin:opener|open_url', args: { url: 'https://velmora.example/loja' } },
    { cmd: 'plugin:opener|open_url', args: { url: 'mailto:suporte@velmora.example' } },
  ]);
  assert.equal(page.url(), before);
});

test('links: other clicks are left to the page', async () => {
  await page.click('#ftp', { noWaitAfter: true }).catch(() => {});
  await page.click('#cancelled');
  await page.click('#noaddress-child');
  await page.click('#blank', { button: 'middle' });
  await page.click('#blank', { modifiers: ['Alt'] });
  await page.click('#same');
  assert.deepEqual(await calls(), []);
  assert.ok(page.url().endsWith('#secao'));
});

test('links: ctrl or shift open a link without a target in the default browser', async () => {
  await page.evaluate(() => {
    document.getElementById('same').href = 'https://velmora.example/noticias';
  });
  await page.click('#same', { modifiers: ['Control'] });
  await page.click('#same', { modifiers: ['Shift'] });
  assert.deepEqual((await calls()).map((c) => c.args.url), ['https://velmora.example/noticias',
    'https://velmora.example/noticias']);
});

test('drag regions: the walk from the pressed element decides', async () => {
  const cases = [
    ['header', true], // the marked element itself
    ['logo-text', true], // ignores pointer events: the press lands on the header
    ['plain', false], // unmarked child: the header only drags for its own presses
    ['button', false],
    ['deep-child', true],
    ['deep-untabbed', true], // tabindex -1 is not clickable
    ['deep-tabbed', false],
    ['off-child', false],
    ['true', true],
    ['true-child', false],
    ['role', false],
    ['editable', false],
    ['label', false],
    ['outside', false],
  ];
  for (const [id, drags] of cases) {
    await page.evaluate(() => { window.__calls = []; window.__pagePresses = []; });
    await pressAt(id);
    const seen = await page.evaluate(() => ({ calls: window.__calls.map((c) => c.cmd), presses: window.__pagePresses }));
    assert.deepEqual(seen.calls, drags ? ['plugin:window|start_dragging'] : [], id);
    // A press that drags is stopped before the page's own handlers see it.
    assert.equal(seen.presses.length, drags || id === 'outside' ? 0 : 1, id);
  }
});

test('drag regions: a double press asks to toggle maximise; other buttons do nothing', async () => {
  await pressAt('header', 2);
  await pressAt('header', 1, 'right');
  await pressAt('header', 1, 'middle');
  assert.deepEqual((await calls()).map((c) => c.cmd), ['plugin:window|start_dragging',
    'plugin:window|internal_toggle_maximize']);
});

test('alert returns at once with a native box; confirm resolves with its answer', async () => {
  const result = await page.evaluate(async () => {
    window.__answers['plugin:dialog|message'] = 'never';
    const returned = window.alert({ toString: () => 'Sessão expirada' });
    const afterAlert = window.__calls.length;
    window.__answers['plugin:dialog|message'] = { ok: true, value: true };
    const pending = window.confirm('Sair?');
    const isPromise = pending instanceof Promise;
    const yes = await pending;
    window.__answers['plugin:dialog|message'] = { ok: true, value: false };
    const no = await window.confirm(42);
    return { returned, afterAlert, isPromise, yes, no, calls: window.__calls };
  });
  assert.equal(result.returned, undefined);
  assert.equal(result.afterAlert, 1);
  assert.ok(result.isPromise);
  assert.equal(result.yes, true);
  assert.equal(result.no, false);
  assert.deepEqual(result.calls, [
    { cmd: 'plugin:dialog|message', args: { message: 'Sessão expirada' } },
    { cmd: 'plugin:dialog|message', args: { message: 'Sair?', buttons: 'OkCancel' } },
    { cmd: 'plugin:dialog|message', args: { message: '42', buttons: 'OkCancel' } },
  ]);
});

test('WebView2 channel: each call carries its id and settles with the answer of that id', async () => {
  const result = await webview2Page.evaluate(async () => {
    const v = window.__VELMORA__;
    const first = v.core.invoke('verificar_e_atualizar_jogo', { gameDir: 'C:\\Games\\L2', gameId: 'l2' });
    const second = v.core.invoke('fechar_launcher');
    const posted = window.__posted.slice();
    // Answered out of order; an unknown id and a message that is no object change nothing.
    window.__answer(999, true, 'stray');
    window.__send('text');
    window.__answer(posted[1].id, false, 'Command fechar_launcher not allowed by ACL');
    window.__answer(posted[0].id, true, 'Verificação concluída.');
    const rejected = await second.catch((e) => e);
    return { posted, resolved: await first, rejected };
  });
  assert.deepEqual(result.posted.map((p) => p.cmd), ['verificar_e_atualizar_jogo', 'fechar_launcher']);
  assert.deepEqual(result.posted[0].args, { gameDir: 'C:\\Games\\L2', gameId: 'l2' });
  assert.deepEqual(result.posted[1].args, {});
  assert.equal(typeof result.posted[0].id, 'number');
  assert.notEqual(result.posted[0].id, result.posted[1].id);
  assert.equal(result.resolved, 'Verificação concluída.');
  assert.equal(result.rejected, 'Command fechar_launcher not allowed by ACL');
});

test('WebView2 channel: a batch of events reaches the listeners in order', async () => {
  const seen = await webview2Page.evaluate(async () => {
    const seenEvents = [];
    const listening = window.__VELMORA__.event.listen('patcher-progress', (e) => seenEvents.push(e.payload.percentage));
    const call = window.__posted.at(-1);
    window.__answer(call.id, true, null);
    await listening;
    window.__send({ events: [['patcher-progress', { percentage: 5 }], ['other', 1], ['patcher-progress', { percentage: 40 }]] });
    window.__send({ events: [['patcher-progress', { percentage: 100 }]] });
    return seenEvents;
  });
  assert.deepEqual(seen, [5, 40, 100]);
});
