// Shared harness of the page tests: serves src/ over a local HTTP server, drives Debian's Chromium
// through playwright-core, installs a test double of the native bridge (window.__VELMORA__) before the
// page's script runs, and answers the account web API per test with page.route.
//
// Typical use:
//
//   import { test } from 'node:test';
//   import assert from 'node:assert/strict';
//   import { startPage, reject } from './harness.mjs';
//
//   test('verify runs the patcher', async (t) => {
//     const h = await startPage({
//       storage: { velmora_path_lineage2_h5: 'C:\\Games\\L2' },      // localStorage before load
//       bridge: { invoke: { verificar_e_atualizar_jogo: 'ok' } },     // native answers
//       api: { 'GET /api/news/lineage2_h5': { json: { success: true, news: [] } } },
//       clock: true,                                                  // page.clock installed
//     });
//     t.after(() => h.close());
//     await h.page.clock.runFor(800);
//     const call = await h.bridge.waitForCall('verificar_e_atualizar_jogo');
//     await h.bridge.emit('patcher-progress', { percentage: 50, status_text: 'x', file_text: 'y' });
//   });
//
// startPage(options) -> Promise<handle>
//   options.bridge.invoke   { [command]: answer }  answers of core.invoke by command name
//                           (default for a command not listed: resolves with undefined)
//   options.bridge.answers  { [method]: answer }  answers of the other bridge methods, by method name:
//                           'dialog.open' (default null), 'dialog.message' (default true),
//                           'dialog.ask' (default false), 'opener.openUrl' (default undefined),
//                           'updater.check' (default null; an object becomes an update whose
//                           downloadAndInstall(onEvent) calls 'update.downloadAndInstall'),
//                           'update.downloadAndInstall' (default undefined; an answer of the form
//                           { events: [...] } delivers each event to onEvent before resolving),
//                           'window.startDragging', 'window.toggleMaximize' (default undefined).
//                           Store methods ('store.load', 'store.get', ...) are served by an in-memory
//                           store unless answered here.
//   options.bridge.store    { [fileName]: { key: value } }  initial content of the bridge's stores
//   options.config          overrides of window.__VELMORA__.config (see DEFAULT_CONFIG)
//   options.api             { ['METHOD /path' | '/path']: response }  web API answers under config.apiBase;
//                           the key matches the path without its query unless the key has a '?'
//   options.apiFallback     response for an API request no key matches (default 'offline': the
//                           connection is refused, as with a server that is down)
//   options.storage         { key: text }  localStorage seeded once per tab, before the page's script
//   options.clock           true | options of page.clock.install(): the clock is installed before load
//   options.viewport        default { width: 1180, height: 720 }
//   options.path            page path, default '/index.html'
//   options.trapWindowOpen  default true: window.open is recorded as the call 'window.open' and opens
//                           nothing (the launcher never navigates away from its page)
//   options.initScript      extra function run by addInitScript after the bridge double
//   options.waitUntil       goto's waitUntil, default 'load'; null skips navigation
//
// An answer is one of: a value (resolves with it); reject(text) (rejects with that plain string, as
// the real bridge does); a function (args, call) => answer | Promise<answer> (may also throw
// reject(text)); a deferred() (settles when the test resolves or rejects it). An API response is one
// of: { status = 200, json | body, contentType, headers }; 'offline' (connection refused); a function
// (request) => response | Promise<response>; an array of responses (served in turn, the last one
// repeating). A deferred() also works as an API response.
//
// The handle:
//   page, context                   Playwright objects
//   bridge.calls                    every bridge call, in arrival order: { method, command?, args }
//   bridge.invocations(command?)    the args of each core.invoke (of one command)
//   bridge.waitForCall(match, { count = 1, timeout = 10000 })   resolves with the count-th matching
//                                   call; match is a command name, a method name ('dialog.open') or
//                                   a predicate on the call
//   bridge.answerInvoke(command, answer), bridge.answer(method, answer)   change answers at run time
//   bridge.emit(name, payload)      delivers an event to every page listener; resolves with their count
//   bridge.listenerCount(name)      listeners currently registered in the page
//   bridge.store(fileName)          snapshot of a store's content as a plain object
//   api.requests                    every API request: { method, path, query, url, headers, body, json }
//   api.waitForRequest(match, { count, timeout })   match: 'METHOD /path', '/path' or a predicate
//   api.set(key, response)          change an API answer at run time
//   errors                          uncaught page errors (messages)
//   console                         console messages: { type, text }
//   screenshot(name)                saves test-artifacts/page/<name>.png at the repository root
//   close()                         closes the page's browser context
//
// The browser and the static server are shared by the tests of one file and closed after them.

import { after } from 'node:test';
import http from 'node:http';
import { readFile, mkdir } from 'node:fs/promises';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { chromium } from 'playwright-core';

export const REPO_ROOT = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '..', '..');
export const PAGE_DIR = path.join(REPO_ROOT, 'src');
export const ARTIFACT_DIR = path.join(REPO_ROOT, 'test-artifacts', 'page');
export const CHROMIUM = process.env.CHROMIUM_PATH || '/usr/bin/chromium';

export const DEFAULT_CONFIG = Object.freeze({
  apiBase: 'http://127.0.0.1:8080',
  portalUrl: 'https://portal.velmora.test',
  siteUrl: 'https://velmora.test/',
  discordUrl: 'https://discord.gg/velmora',
  defaultGameRoot: 'C:\\Games',
  platform: 'windows',
});

const CONTENT_TYPES = {
  '.html': 'text/html; charset=utf-8',
  '.css': 'text/css; charset=utf-8',
  '.js': 'text/javascript; charset=utf-8',
  '.mjs': 'text/javascript; charset=utf-8',
  '.svg': 'image/svg+xml',
  '.png': 'image/png',
  '.jpg': 'image/jpeg',
  '.jpeg': 'image/jpeg',
  '.webp': 'image/webp',
  '.ico': 'image/x-icon',
  '.json': 'application/json',
};

// ---------------------------------------------------------------------------------------------
// Answers

const REJECTION = Symbol('velmora.rejection');
const DEFERRED = Symbol('velmora.deferred');

/** An answer that makes the bridge call reject with `text` (a plain string, like the real bridge). */
export function reject(text) {
  return { [REJECTION]: true, text: String(text) };
}

/** An answer the test settles later: d.resolve(value) or d.reject(text). */
export function deferred() {
  let settle;
  const promise = new Promise((resolve) => {
    settle = resolve;
  });
  return {
    [DEFERRED]: true,
    promise,
    resolve: (value) => settle(value),
    reject: (text) => settle(reject(text)),
  };
}

async function settleAnswer(answer, args, call) {
  try {
    let value = typeof answer === 'function' ? await answer(args, call) : answer;
    if (value && value[DEFERRED]) value = await value.promise;
    if (value && value[REJECTION]) return { rejected: true, error: value.text };
    return { rejected: false, value };
  } catch (error) {
    if (error && error[REJECTION]) return { rejected: true, error: error.text };
    return { rejected: true, error: String(error?.message ?? error) };
  }
}

// ---------------------------------------------------------------------------------------------
// Shared browser and static server

let browserPromise = null;
let serverPromise = null;

function launchBrowser() {
  browserPromise ??= chromium.launch({
    executablePath: CHROMIUM,
    headless: true,
    args: [
      '--no-sandbox',
      '--disable-gpu',
      '--no-first-run',
      '--disable-background-networking',
      '--disable-component-update',
      '--disable-sync',
    ],
  });
  return browserPromise;
}

/** Serves PAGE_DIR on 127.0.0.1 at a random port; a missing file is a plain 404. */
export function startStaticServer(root = PAGE_DIR) {
  const server = http.createServer(async (req, res) => {
    try {
      const url = new URL(req.url, 'http://localhost');
      let rel = decodeURIComponent(url.pathname);
      if (rel.endsWith('/')) rel += 'index.html';
      const file = path.resolve(root, '.' + rel);
      if (!file.startsWith(root + path.sep)) throw new Error('outside');
      const bytes = await readFile(file);
      res.writeHead(200, {
        'content-type': CONTENT_TYPES[path.extname(file).toLowerCase()] ?? 'application/octet-stream',
        'cache-control': 'no-store',
      });
      res.end(bytes);
    } catch {
      res.writeHead(404, { 'content-type': 'text/plain' });
      res.end('not found');
    }
  });
  return new Promise((resolve, reject) => {
    server.once('error', reject);
    server.listen(0, '127.0.0.1', () => {
      const { port } = server.address();
      resolve({ server, origin: `http://127.0.0.1:${port}` });
    });
  });
}

function pageServer() {
  serverPromise ??= startStaticServer();
  return serverPromise;
}

/** Closes the shared browser and server (registered to run after the tests of the file). */
export async function closeShared() {
  const browser = browserPromise;
  const server = serverPromise;
  browserPromise = null;
  serverPromise = null;
  if (browser) await (await browser).close().catch(() => {});
  if (server) await new Promise((resolve) => server.then(({ server: s }) => s.close(resolve)));
}

after(closeShared);

// ---------------------------------------------------------------------------------------------
// The bridge double, as it runs inside the page

function installBridgeDouble({ config, storage, trapWindowOpen }) {
  if (storage) {
    try {
      if (!sessionStorage.getItem('__velmora_test_seeded')) {
        for (const [key, value] of Object.entries(storage)) localStorage.setItem(key, String(value));
        sessionStorage.setItem('__velmora_test_seeded', '1');
      }
    } catch {
      // storage is not reachable on opaque origins (about:blank); nothing to seed there
    }
  }

  const send = async (method, args) => {
    const reply = await window.__velmoraTestCall(method, args === undefined ? null : args);
    if (reply && reply.rejected) throw reply.error;
    return reply ? reply.value : undefined;
  };

  const listeners = new Map();
  let nextListener = 1;

  window.__velmoraTest = {
    emit(name, payload) {
      const handlers = [...(listeners.get(name) ?? new Map()).entries()];
      for (const [id, handler] of handlers) {
        try {
          handler({ event: name, id, payload });
        } catch (error) {
          setTimeout(() => {
            throw error;
          });
        }
      }
      return handlers.length;
    },
    listenerCount: (name) => (listeners.get(name) ?? new Map()).size,
  };

  const storeMethod = (name) => (rid, ...rest) => send('store.' + name, { rid, args: rest });

  window.__VELMORA__ = {
    config: Object.freeze({ ...config }),
    core: {
      invoke: (command, args) => send('core.invoke', { command, args: args ?? {} }),
    },
    event: {
      async listen(name, handler) {
        const id = nextListener++;
        if (!listeners.has(name)) listeners.set(name, new Map());
        listeners.get(name).set(id, handler);
        await send('event.listen', { name });
        let done = false;
        return () => {
          if (done) return;
          done = true;
          listeners.get(name)?.delete(id);
          send('event.unlisten', { name }).catch(() => {});
        };
      },
    },
    dialog: {
      open: (options) => send('dialog.open', options ?? {}),
      message: (text) => send('dialog.message', { text }),
      ask: (text) => send('dialog.ask', { text }),
    },
    store: {
      load: (name) => send('store.load', { name }),
      get: storeMethod('get'),
      set: storeMethod('set'),
      delete: storeMethod('delete'),
      has: storeMethod('has'),
      keys: storeMethod('keys'),
      values: storeMethod('values'),
      entries: storeMethod('entries'),
      length: storeMethod('length'),
      clear: storeMethod('clear'),
      reload: storeMethod('reload'),
      save: storeMethod('save'),
    },
    updater: {
      async check() {
        const update = await send('updater.check', {});
        if (!update || typeof update !== 'object') return null;
        return {
          ...update,
          async downloadAndInstall(onEvent) {
            const result = await send('update.downloadAndInstall', { version: update.version });
            if (result && Array.isArray(result.events) && typeof onEvent === 'function') {
              for (const event of result.events) onEvent(event);
            }
          },
        };
      },
    },
    opener: {
      openUrl: (url) => send('opener.openUrl', { url }),
    },
    window: {
      startDragging: () => send('window.startDragging', {}),
      toggleMaximize: () => send('window.toggleMaximize', {}),
    },
  };

  if (trapWindowOpen) {
    window.open = (url, target, features) => {
      send('window.open', { url: url === undefined ? null : String(url), target: target ?? null, features: features ?? null }).catch(
        () => {},
      );
      return null;
    };
  }
}

// ---------------------------------------------------------------------------------------------
// Matching and waiting

function waiterList() {
  const waiters = new Set();
  return {
    add(check, timeout, describe) {
      return new Promise((resolve, rejectWait) => {
        const waiter = { check, resolve };
        waiter.timer = setTimeout(() => {
          waiters.delete(waiter);
          rejectWait(new Error(`timed out after ${timeout} ms waiting for ${describe}`));
        }, timeout);
        if (!check(waiter)) waiters.add(waiter);
      });
    },
    poke() {
      for (const waiter of [...waiters]) {
        if (waiter.check(waiter)) waiters.delete(waiter);
      }
    },
  };
}

function nthMatch(list, predicate, count, waiter) {
  let seen = 0;
  for (const item of list) {
    if (predicate(item) && ++seen === count) {
      clearTimeout(waiter.timer);
      waiter.resolve(item);
      return true;
    }
  }
  return false;
}

function callMatcher(match) {
  if (typeof match === 'function') return match;
  if (match.includes('.')) return (call) => call.method === match;
  return (call) => call.method === 'core.invoke' && call.command === match;
}

function splitKey(key) {
  const space = key.indexOf(' ');
  if (space > 0 && /^[A-Z]+$/.test(key.slice(0, space))) {
    return { method: key.slice(0, space), target: key.slice(space + 1) };
  }
  return { method: null, target: key };
}

function requestMatcher(match) {
  if (typeof match === 'function') return match;
  const { method, target } = splitKey(match);
  return (req) =>
    (method === null || req.method === method) && (target.includes('?') ? req.path + req.query : req.path) === target;
}

// ---------------------------------------------------------------------------------------------
// The in-memory store behind store.*

function memoryStores(initial) {
  const files = new Map();
  for (const [name, content] of Object.entries(initial ?? {})) files.set(name, new Map(Object.entries(content)));
  const rids = new Map();
  let nextRid = 1;
  const byRid = (rid) => {
    const name = rids.get(rid);
    if (name === undefined) throw reject('resource id ' + rid + ' is invalid');
    return files.get(name);
  };
  const clone = (value) => (value === undefined ? undefined : JSON.parse(JSON.stringify(value)));
  return {
    snapshot(name) {
      const map = files.get(name);
      return map ? Object.fromEntries([...map.entries()].map(([k, v]) => [k, clone(v)])) : undefined;
    },
    handle(method, { name, rid, args = [] }) {
      if (method === 'load') {
        if (!files.has(name)) files.set(name, new Map());
        const id = nextRid++;
        rids.set(id, name);
        return id;
      }
      const map = byRid(rid);
      const [key, value] = args;
      switch (method) {
        case 'get':
          return clone(map.get(key));
        case 'set':
          map.set(key, clone(value));
          return undefined;
        case 'delete':
          return map.delete(key);
        case 'has':
          return map.has(key);
        case 'keys':
          return [...map.keys()];
        case 'values':
          return [...map.values()].map(clone);
        case 'entries':
          return [...map.entries()].map(([k, v]) => [k, clone(v)]);
        case 'length':
          return map.size;
        case 'clear':
          map.clear();
          return undefined;
        case 'reload':
        case 'save':
          return undefined;
        default:
          throw reject('unknown store method ' + method);
      }
    },
  };
}

// ---------------------------------------------------------------------------------------------
// The page

const BRIDGE_DEFAULTS = {
  'dialog.open': null,
  'dialog.message': true,
  'dialog.ask': false,
  'updater.check': null,
};

export async function startPage(options = {}) {
  const {
    bridge: bridgeOptions = {},
    config: configOverrides = {},
    api: apiOptions = {},
    apiFallback = 'offline',
    storage = null,
    clock = false,
    viewport = { width: 1180, height: 720 },
    path: pagePath = '/index.html',
    trapWindowOpen = true,
    initScript = null,
    waitUntil = 'load',
  } = options;

  const [browser, { origin }] = await Promise.all([launchBrowser(), pageServer()]);
  const config = { ...DEFAULT_CONFIG, ...configOverrides };
  const context = await browser.newContext({ viewport, locale: 'pt-BR' });
  const page = await context.newPage();

  const errors = [];
  const consoleMessages = [];
  page.on('pageerror', (error) => errors.push(error.message));
  page.on('console', (message) => consoleMessages.push({ type: message.type(), text: message.text() }));

  // --- bridge
  const invokeAnswers = new Map(Object.entries(bridgeOptions.invoke ?? {}));
  const methodAnswers = new Map(Object.entries(bridgeOptions.answers ?? {}));
  const stores = memoryStores(bridgeOptions.store);
  const calls = [];
  const callWaiters = waiterList();

  await page.exposeFunction('__velmoraTestCall', async (method, payload) => {
    const call =
      method === 'core.invoke'
        ? { method, command: payload.command, args: payload.args }
        : { method, args: payload };
    calls.push(call);
    callWaiters.poke();
    if (method === 'core.invoke') {
      return settleAnswer(invokeAnswers.get(payload.command), payload.args, call);
    }
    if (methodAnswers.has(method)) return settleAnswer(methodAnswers.get(method), payload, call);
    if (method.startsWith('store.')) {
      return settleAnswer(() => stores.handle(method.slice('store.'.length), payload), payload, call);
    }
    return settleAnswer(BRIDGE_DEFAULTS[method], payload, call);
  });

  await page.addInitScript(installBridgeDouble, { config, storage, trapWindowOpen });
  if (initScript) await page.addInitScript(initScript);

  // --- web API
  const apiAnswers = new Map(Object.entries(apiOptions));
  const apiTurns = new Map();
  const requests = [];
  const requestWaiters = waiterList();
  const apiOrigin = new URL(config.apiBase).origin;
  const cors = {
    'access-control-allow-origin': '*',
    'access-control-allow-headers': '*',
    'access-control-allow-methods': 'GET, POST, PUT, PATCH, DELETE, OPTIONS',
  };

  const findApiAnswer = (req) => {
    for (const [key, answer] of apiAnswers) {
      if (requestMatcher(key)(req)) {
        if (!Array.isArray(answer)) return answer;
        const turn = apiTurns.get(key) ?? 0;
        apiTurns.set(key, turn + 1);
        return answer[Math.min(turn, answer.length - 1)];
      }
    }
    return apiFallback;
  };

  await page.route(
    (url) => url.origin === apiOrigin,
    async (route) => {
      const request = route.request();
      if (request.method() === 'OPTIONS') {
        await route.fulfill({ status: 204, headers: cors });
        return;
      }
      const url = new URL(request.url());
      const body = request.postData();
      let json;
      try {
        json = body == null ? undefined : JSON.parse(body);
      } catch {
        json = undefined;
      }
      const req = {
        method: request.method(),
        path: url.pathname,
        query: url.search,
        url: url.href,
        headers: await request.allHeaders(),
        body,
        json,
      };
      requests.push(req);
      requestWaiters.poke();

      let answer = findApiAnswer(req);
      if (typeof answer === 'function') answer = await answer(req);
      if (answer && answer[DEFERRED]) answer = await answer.promise;
      if (answer === 'offline' || answer == null) {
        await route.abort('connectionrefused').catch(() => {});
        return;
      }
      const { status = 200, json: replyJson, body: replyBody, contentType, headers = {} } = answer;
      const text = replyJson !== undefined ? JSON.stringify(replyJson) : (replyBody ?? '');
      await route
        .fulfill({
          status,
          headers: {
            ...cors,
            'content-type': contentType ?? (replyJson !== undefined ? 'application/json' : 'text/plain'),
            ...headers,
          },
          body: text,
        })
        .catch(() => {});
    },
  );

  if (clock) await page.clock.install(clock === true ? {} : clock);

  const handle = {
    page,
    context,
    origin,
    config,
    errors,
    console: consoleMessages,
    bridge: {
      calls,
      invocations: (command) =>
        calls.filter((c) => c.method === 'core.invoke' && (command === undefined || c.command === command)).map((c) => c.args),
      waitForCall(match, { count = 1, timeout = 10000 } = {}) {
        const predicate = callMatcher(match);
        return callWaiters.add((w) => nthMatch(calls, predicate, count, w), timeout, `bridge call ${String(match)}`);
      },
      answerInvoke: (command, answer) => invokeAnswers.set(command, answer),
      answer: (method, answer) => methodAnswers.set(method, answer),
      emit: (name, payload) => page.evaluate(([n, p]) => window.__velmoraTest.emit(n, p), [name, payload]),
      listenerCount: (name) => page.evaluate((n) => window.__velmoraTest.listenerCount(n), name),
      store: (name) => stores.snapshot(name),
    },
    api: {
      requests,
      waitForRequest(match, { count = 1, timeout = 10000 } = {}) {
        const predicate = requestMatcher(match);
        return requestWaiters.add((w) => nthMatch(requests, predicate, count, w), timeout, `API request ${String(match)}`);
      },
      set(key, answer) {
        apiAnswers.set(key, answer);
        apiTurns.delete(key);
      },
    },
    async screenshot(name) {
      await mkdir(ARTIFACT_DIR, { recursive: true });
      const file = path.join(ARTIFACT_DIR, `${name}.png`);
      await page.screenshot({ path: file });
      return file;
    },
    async close() {
      await context.close().catch(() => {});
    },
  };

  if (waitUntil) await page.goto(origin + pagePath, { waitUntil });
  return handle;
}
