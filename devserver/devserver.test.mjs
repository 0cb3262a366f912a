// Tests of velmora-devserver: the web API, the checkout stand-in, CORS, the patch trees and the update manifest,
// driven over HTTP with fetch against a server started in-process on a free port.

import assert from 'node:assert/strict';
import { execFile, spawn } from 'node:child_process';
import { createHash } from 'node:crypto';
import { mkdtemp, mkdir, readFile, rm, writeFile } from 'node:fs/promises';
import https from 'node:https';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { after, before, describe, test } from 'node:test';
import { fileURLToPath } from 'node:url';
import { promisify } from 'node:util';

import { buildManifest } from './manifest.mjs';
import { createDevServer } from './server.mjs';
import { coinsFor } from './state.mjs';

const here = path.dirname(fileURLToPath(import.meta.url));
const run = promisify(execFile);

const DEMO = { email: 'demo@velmora.example', password: 'demo123' };
const NOVATO = { email: 'novato@velmora.example', password: 'novato123' };

async function startServer(options = {}) {
  const dev = await createDevServer(options);
  const base = await dev.listen(0, '127.0.0.1');
  return { dev, base };
}

function client(base) {
  async function call(route, { method = 'GET', token, body, headers = {} } = {}) {
    const init = { method, headers: { ...headers } };
    if (token) init.headers.Authorization = 'Bearer ' + token;
    if (body !== undefined) {
      init.headers['Content-Type'] = 'application/json';
      init.body = typeof body === 'string' ? body : JSON.stringify(body);
    }
    const res = await fetch(base + route, init);
    const raw = await res.text();
    let json = null;
    try {
      json = JSON.parse(raw);
    } catch {
      // not JSON: callers look at `raw`
    }
    return { status: res.status, headers: res.headers, json, raw };
  }
  async function signIn(account) {
    const r = await call('/auth/login', { method: 'POST', body: account });
    assert.equal(r.status, 200, r.raw);
    return r.json.token;
  }
  return { call, signIn };
}

describe('account web API', () => {
  let dev, api;
  before(async () => {
    const s = await startServer();
    dev = s.dev;
    api = client(s.base);
  });
  after(() => dev.close());

  test('sign-in returns a fresh token, the user record and the game accounts', async () => {
    const r = await api.call('/auth/login', { method: 'POST', body: { email: ' DEMO@velmora.example ', password: 'demo123' } });
    assert.equal(r.status, 200);
    assert.match(r.json.token, /^[A-Za-z0-9_-]{43}$/);
    assert.equal(r.json.user.display_name, 'Aldric');
    assert.equal(typeof r.json.user.velmora_coins, 'number');
    assert.equal(typeof r.json.user.quill_coins, 'number');
    assert.deepEqual(
      r.json.games.map((g) => g.game_id),
      ['lineage2_h5', 'sorrel_rework'],
    );
    for (const g of r.json.games) {
      assert.ok(g.game_account_name);
      assert.match(g.game_raw_token, /^[0-9a-f]{32}$/);
    }
    const again = await api.call('/auth/login', { method: 'POST', body: DEMO });
    assert.notEqual(again.json.token, r.json.token);
  });

  test('refused sign-ins carry an error text', async () => {
    const cases = [
      { body: { email: DEMO.email, password: 'demo124' }, status: 401, error: 'E-mail ou senha inválidos.' },
      { body: { email: 'nobody@velmora.example', password: 'demo123' }, status: 401, error: 'E-mail ou senha inválidos.' },
      { body: { email: DEMO.email, password: 'DEMO123' }, status: 401, error: 'E-mail ou senha inválidos.' },
      { body: { email: DEMO.email }, status: 400, error: 'Informe e-mail e senha.' },
      { body: { email: '  ', password: 'demo123' }, status: 400, error: 'Informe e-mail e senha.' },
      { body: '{"email":', status: 400, error: 'Requisição inválida.' },
      { body: '["demo"]', status: 400, error: 'Requisição inválida.' },
    ];
    for (const c of cases) {
      const r = await api.call('/auth/login', { method: 'POST', body: c.body });
      assert.equal(r.status, c.status, JSON.stringify(c.body));
      assert.equal(r.json.error, c.error, JSON.stringify(c.body));
      assert.equal(r.json.token, undefined);
    }
  });

  test('verify answers with the account state for a valid token and 401 otherwise', async () => {
    const token = await api.signIn(DEMO);
    const ok = await api.call('/auth/verify', { token, headers: { 'Content-Type': 'application/json' } });
    assert.equal(ok.status, 200);
    assert.equal(ok.json.user.display_name, 'Aldric');
    assert.equal(ok.json.games.length, 2);
    assert.equal(ok.json.token, undefined);

    for (const headers of [{}, { Authorization: 'Bearer ' }, { Authorization: 'Bearer nope' }, { Authorization: token }]) {
      const r = await api.call('/auth/verify', { headers });
      assert.equal(r.status, 401, JSON.stringify(headers));
      assert.equal(r.json.error, 'Sessão inválida ou expirada. Entre novamente.');
    }
  });

  test('an account without name, event currency or game accounts is sent as it is', async () => {
    const r = await api.call('/auth/login', { method: 'POST', body: NOVATO });
    assert.equal(r.json.user.display_name, '');
    assert.equal('quill_coins' in r.json.user, false);
    assert.deepEqual(r.json.games, []);
  });

  test('the checkout credits the coins of the amount, bonus included, once per web token', async () => {
    const token = await api.signIn(DEMO);
    const before = (await api.call('/auth/verify', { token })).json.user.velmora_coins;

    assert.equal((await api.call('/api/auth/launcher-web-token', { method: 'POST' })).status, 401);
    const issued = await api.call('/api/auth/launcher-web-token', { method: 'POST', token });
    assert.equal(issued.status, 200);
    const webToken = issued.json.web_token;
    assert.match(webToken, /^[A-Za-z0-9_-]{43}$/);

    // A refused amount leaves the token usable.
    const bad = await api.call(`/Painel/autologin_launcher.php?token=${webToken}&valor=0.5`);
    assert.equal(bad.status, 400);

    const paid = await api.call(`/Painel/autologin_launcher.php?token=${webToken}&valor=50`);
    assert.equal(paid.status, 200);
    assert.match(paid.headers.get('content-type'), /^text\/html/);
    assert.match(paid.raw, /5500 Velmora Coins/);
    const after = (await api.call('/auth/verify', { token })).json.user.velmora_coins;
    assert.equal(after, before + 5500);

    const reused = await api.call(`/Painel/autologin_launcher.php?token=${webToken}&valor=50`);
    assert.equal(reused.status, 403);
    assert.equal((await api.call('/auth/verify', { token })).json.user.velmora_coins, after);
  });

  test('the checkout refuses bad amounts and tokens', async () => {
    const token = await api.signIn(DEMO);
    const web = (await api.call('/api/auth/launcher-web-token', { method: 'POST', token })).json.web_token;
    for (const valor of ['', 'abc', '0', '-5', '1e3', '12,5', '100001', 'Infinity']) {
      const r = await api.call(`/Painel/autologin_launcher.php?token=${web}&valor=${encodeURIComponent(valor)}`);
      assert.equal(r.status, 400, `valor ${JSON.stringify(valor)}`);
    }
    for (const t of ['', 'forged', token]) {
      const r = await api.call(`/Painel/autologin_launcher.php?token=${t}&valor=10`);
      assert.equal(r.status, 403, `token ${JSON.stringify(t)}`);
    }
  });

  test('coins per amount: 100 per real, fraction dropped, plus the tier bonus', () => {
    const table = [
      [1, 100],
      [1.15, 114],
      [12.5, 1250],
      [49, 4900],
      [50, 5500],
      [99, 10890],
      [100, 12000],
      [199, 23880],
      [200, 26000],
    ];
    for (const [reais, coins] of table) assert.equal(coinsFor(reais), coins, `R$ ${reais}`);
  });

  test('a ticket is created, listed, read and answered', async () => {
    const token = await api.signIn(NOVATO);
    const empty = await api.call('/api/tickets', { token, headers: { 'Content-Type': 'application/json' } });
    assert.equal(empty.status, 200);
    assert.deepEqual(empty.json.tickets, []);

    const created = await api.call('/api/tickets', {
      method: 'POST',
      token,
      body: { title: '  Erro <b>ao</b> patch  ', category: 'account', message: 'Linha 1\nLinha 2' },
    });
    assert.equal(created.status, 201);
    const id = created.json.ticket_id;
    assert.equal(typeof id, 'number');

    const list = await api.call('/api/tickets', { token });
    assert.equal(list.json.tickets.length, 1);
    const [summary] = list.json.tickets;
    assert.equal(summary.id, id);
    assert.equal(summary.title, 'Erro <b>ao</b> patch');
    assert.equal(summary.status, 'open');
    assert.match(summary.date_formatted, /^\d{2}\/\d{2}\/\d{4} \d{2}:\d{2}$/);

    const reply = await api.call(`/api/tickets/${id}/reply`, { method: 'POST', token, body: { message: ' mais detalhes ' } });
    assert.equal(reply.status, 200);

    const detail = await api.call(`/api/tickets/${id}`, { token });
    assert.equal(detail.status, 200);
    assert.deepEqual(detail.json.ticket, { id, title: 'Erro <b>ao</b> patch', category: 'account', status: 'open' });
    assert.deepEqual(
      detail.json.messages.map(({ sender_type, access_level, author_name, message }) => ({
        sender_type,
        access_level,
        author_name,
        message,
      })),
      [
        { sender_type: 'player', access_level: 0, author_name: 'novato', message: 'Linha 1\nLinha 2' },
        { sender_type: 'player', access_level: 0, author_name: 'novato', message: 'mais detalhes' },
      ],
    );
    assert.ok(detail.json.messages.every((m) => /^\d{2}\/\d{2}\/\d{4} \d{2}:\d{2}$/.test(m.time)));
  });

  test('the staff answers a new ticket after the configured delay, and only that once', async (t) => {
    // Long enough that the ticket is still open when it is read back on a busy machine.
    const s = await startServer({ staffReplyDelayMs: 400 });
    t.after(() => s.dev.close());
    const own = client(s.base);
    const token = await own.signIn(NOVATO);
    const { ticket_id: id } = (
      await own.call('/api/tickets', { method: 'POST', token, body: { title: 't', category: 'bug', message: 'm' } })
    ).json;
    assert.equal((await own.call(`/api/tickets/${id}`, { token })).json.ticket.status, 'open');
    let detail;
    for (let waited = 0; waited < 5000; waited += 20) {
      detail = (await own.call(`/api/tickets/${id}`, { token })).json;
      if (detail.ticket.status === 'answered') break;
      await new Promise((resolve) => setTimeout(resolve, 20));
    }
    assert.equal(detail.ticket.status, 'answered');
    assert.deepEqual(
      detail.messages.map((m) => [m.sender_type, m.access_level, m.author_name]),
      [['player', 0, 'novato'], ['staff', 5, 'Lyra']],
    );
    // The player's answer reopens it, and the staff does not answer again by itself.
    await own.call(`/api/tickets/${id}/reply`, { method: 'POST', token, body: { message: 'obrigado' } });
    await new Promise((resolve) => setTimeout(resolve, 600));
    const reopened = (await own.call(`/api/tickets/${id}`, { token })).json;
    assert.equal(reopened.ticket.status, 'open');
    assert.equal(reopened.messages.length, 3);
  });

  test('the demo account starts with a ticket answered by a game master', async () => {
    const token = await api.signIn(DEMO);
    const list = await api.call('/api/tickets', { token });
    const seeded = list.json.tickets.find((t) => t.status === 'answered');
    assert.ok(seeded);
    const detail = await api.call(`/api/tickets/${seeded.id}`, { token });
    assert.ok(detail.json.messages.some((m) => m.sender_type === 'staff' && m.access_level >= 100 && m.author_name));
  });

  test('ticket calls refuse what they cannot take', async () => {
    const token = await api.signIn(NOVATO);
    const other = await api.signIn(DEMO);
    const id = (await api.call('/api/tickets', { method: 'POST', token, body: { title: 't', category: 'bug', message: 'm' } }))
      .json.ticket_id;
    const long = 'x'.repeat(5001);
    const cases = [
      { route: '/api/tickets', method: 'GET', status: 401, error: 'Sessão inválida ou expirada. Entre novamente.', token: null },
      { route: `/api/tickets/${id}`, method: 'GET', status: 401, token: null },
      { route: '/api/tickets', body: { title: ' ', category: 'bug', message: 'm' }, status: 400, error: 'Título e mensagem são obrigatórios.' },
      { route: '/api/tickets', body: { title: 't', category: 'bug' }, status: 400, error: 'Título e mensagem são obrigatórios.' },
      { route: '/api/tickets', body: { title: 't', category: 'vip', message: 'm' }, status: 400, error: 'Categoria inválida.' },
      { route: '/api/tickets', body: { title: 't', category: 'bug', message: long }, status: 400 },
      { route: `/api/tickets/${id}/reply`, body: { message: '   ' }, status: 400, error: 'A mensagem não pode ficar vazia.' },
      { route: `/api/tickets/${id}`, method: 'GET', token: other, status: 404, error: 'Chamado não encontrado.' },
      { route: `/api/tickets/${id}/reply`, token: other, body: { message: 'oi' }, status: 404 },
      { route: '/api/tickets/abc', method: 'GET', status: 404 },
      { route: '/api/tickets/99999', method: 'GET', status: 404 },
    ];
    for (const c of cases) {
      const r = await api.call(c.route, {
        method: c.method ?? 'POST',
        token: c.token === undefined ? token : c.token,
        body: c.body,
      });
      const label = `${c.method ?? 'POST'} ${c.route} ${JSON.stringify(c.body ?? '').slice(0, 60)}`;
      assert.equal(r.status, c.status, label);
      if (c.error) assert.equal(r.json.error, c.error, label);
      else assert.equal(typeof r.json.error, 'string', label);
    }
    // Nothing of the refused calls stuck.
    const detail = await api.call(`/api/tickets/${id}`, { token });
    assert.equal(detail.json.messages.length, 1);
    assert.equal((await api.call('/api/tickets', { token })).json.tickets.length, 2);

    dev.state.tickets.get(id).status = 'closed';
    const closed = await api.call(`/api/tickets/${id}/reply`, { method: 'POST', token, body: { message: 'oi' } });
    assert.equal(closed.status, 409);
  });

  test('news per game: items, none, and an unknown game', async () => {
    const h5 = await api.call('/api/news/lineage2_h5');
    assert.equal(h5.status, 200);
    assert.equal(h5.json.success, true);
    assert.ok(h5.json.news.length >= 2);
    for (const item of h5.json.news) {
      assert.deepEqual(Object.keys(item), ['tag', 'date', 'title', 'summary']);
      assert.match(item.date, /^\d{2}\/\d{2}\/\d{4}$/);
    }
    // Each language the launcher offers, by the request's Accept-Language; Portuguese otherwise.
    const cases = [
      [undefined, 'pt', 'Temporada de Inverno'],
      ['en', 'en', 'Winter Season'],
      ['es-ES,es;q=0.9', 'es', 'Temporada de Invierno'],
      ['fr-FR, en;q=0.5, es;q=0.8', 'es', 'Temporada de Invierno'],
      ['de, en;q=0', 'pt', 'Temporada de Inverno'],
    ];
    for (const [header, language, title] of cases) {
      const reply = await api.call('/api/news/lineage2_h5', { headers: header ? { 'Accept-Language': header } : {} });
      assert.equal(reply.headers.get('content-language'), language, header);
      assert.equal(reply.json.news[0].title, title, header);
      assert.equal(reply.json.news[0].date, h5.json.news[0].date, header);
    }
    const none = await api.call('/api/news/archeage');
    assert.deepEqual(none.json, { success: true, news: [] });
    const unknown = await api.call('/api/news/tetris');
    assert.equal(unknown.status, 404);
    assert.equal(unknown.json.success, false);
  });

  test('CORS: the launcher origin passes the preflight and gets its origin back', async () => {
    const preflight = await api.call('/api/tickets', {
      method: 'OPTIONS',
      headers: {
        Origin: 'velmora://localhost',
        'Access-Control-Request-Method': 'POST',
        'Access-Control-Request-Headers': 'authorization,content-type',
      },
    });
    assert.equal(preflight.status, 204);
    assert.equal(preflight.headers.get('access-control-allow-origin'), 'velmora://localhost');
    const allowed = preflight.headers.get('access-control-allow-headers').toLowerCase();
    assert.match(allowed, /authorization/);
    assert.match(allowed, /content-type/);
    assert.match(preflight.headers.get('access-control-allow-methods'), /POST/);

    const login = await api.call('/auth/login', { method: 'POST', body: DEMO, headers: { Origin: 'velmora://localhost' } });
    assert.equal(login.headers.get('access-control-allow-origin'), 'velmora://localhost');
    const refused = await api.call('/auth/login', { method: 'POST', body: { email: 'x@y', password: 'z' }, headers: { Origin: 'velmora://localhost' } });
    assert.equal(refused.headers.get('access-control-allow-origin'), 'velmora://localhost');

    const foreign = await api.call('/auth/login', {
      method: 'OPTIONS',
      headers: { Origin: 'https://evil.example', 'Access-Control-Request-Method': 'POST' },
    });
    assert.equal(foreign.status, 403);
    assert.equal(foreign.headers.get('access-control-allow-origin'), null);
    const direct = await api.call('/api/news/lineage2_h5', { headers: { Origin: 'https://evil.example' } });
    assert.equal(direct.headers.get('access-control-allow-origin'), null);
  });

  test('wrong methods, unknown paths and oversized bodies', async () => {
    const get = await api.call('/auth/login');
    assert.equal(get.status, 405);
    assert.equal(get.headers.get('allow'), 'POST');
    assert.equal((await api.call('/api/nothing')).status, 404);
    const big = await api.call('/auth/login', { method: 'POST', body: JSON.stringify({ email: 'a', password: 'x'.repeat(70000) }) });
    assert.equal(big.status, 413);
  });
});

describe('token lifetimes', () => {
  let dev, api, clock;
  before(async () => {
    clock = Date.now();
    const s = await startServer({ now: () => clock });
    dev = s.dev;
    api = client(s.base);
  });
  after(() => dev.close());

  test('an account token stops working after a day', async () => {
    const token = await api.signIn(DEMO);
    clock += 23 * 3600 * 1000;
    assert.equal((await api.call('/auth/verify', { token })).status, 200);
    clock += 2 * 3600 * 1000;
    assert.equal((await api.call('/auth/verify', { token })).status, 401);
  });

  test('a web token stops working after five minutes', async () => {
    const token = await api.signIn(DEMO);
    const web = (await api.call('/api/auth/launcher-web-token', { method: 'POST', token })).json.web_token;
    clock += 5 * 60 * 1000 + 1;
    assert.equal((await api.call(`/Painel/autologin_launcher.php?token=${web}&valor=10`)).status, 403);
  });
});

describe('patch trees and the update manifest', () => {
  let dir, dev, api, warnings;
  const files = {
    'system/L2.exe': 'client',
    'system/l2.ini': '[Engine]\n',
    'data/boas vindas.txt': 'olá',
    'README.txt': '',
  };
  const sha256 = (text) => createHash('sha256').update(text).digest('hex');

  before(async () => {
    dir = await mkdtemp(path.join(tmpdir(), 'velmora-devserver-'));
    const root = path.join(dir, 'patches', 'lineage2_h5', 'files');
    for (const [rel, content] of Object.entries(files)) {
      await mkdir(path.dirname(path.join(root, rel)), { recursive: true });
      await writeFile(path.join(root, rel), content);
    }
    await writeFile(path.join(root, 'bad#name.txt'), 'x');
    await writeFile(path.join(dir, 'patches', 'lineage2_h5', 'secret.txt'), 'not in the tree');
    await mkdir(path.join(dir, 'patches', 'no_files_here'));
    await mkdir(path.join(dir, 'releases'));
    await writeFile(path.join(dir, 'releases', 'velmora_0.2.0_amd64.deb'), 'installer bytes');
    warnings = [];
    const s = await startServer({
      patchesDir: path.join(dir, 'patches'),
      releasesDir: path.join(dir, 'releases'),
      log: (line) => warnings.push(line),
    });
    dev = s.dev;
    api = client(s.base);
  });
  after(async () => {
    await dev.close();
    await rm(dir, { recursive: true, force: true });
  });

  test('the manifest lists every file with its size and SHA-256, paths joined with "/"', async () => {
    const r = await api.call('/patches/lineage2_h5/manifest.json');
    assert.equal(r.status, 200);
    assert.deepEqual(Object.keys(r.json), ['version', 'total_files', 'files']);
    assert.equal(typeof r.json.version, 'string');
    assert.equal(r.json.total_files, 4);
    assert.deepEqual(
      r.json.files.map((f) => [f.path, f.size, f.hash]),
      Object.keys(files)
        .sort()
        .map((p) => [p, Buffer.byteLength(files[p]), sha256(files[p])]),
    );
    for (const f of r.json.files) {
      assert.deepEqual(Object.keys(f), ['path', 'size', 'modified', 'hash']);
      assert.ok(Number.isInteger(f.modified));
    }
    assert.ok(warnings.some((w) => w.includes('bad#name.txt')), 'the unfetchable name is reported');
    assert.equal((await api.call('/patches/no_files_here/manifest.json')).status, 404);
    assert.equal((await api.call('/patches/sorrel_rework/manifest.json')).status, 404);
  });

  test('listed files are served at files/<path>; nothing else is', async () => {
    const call = api.call;
    const spaced = await call('/patches/lineage2_h5/files/data/boas%20vindas.txt');
    assert.equal(spaced.status, 200);
    assert.equal(spaced.raw, 'olá');
    assert.equal(spaced.headers.get('content-length'), String(Buffer.byteLength('olá')));
    assert.equal((await call('/patches/lineage2_h5/files/system/L2.exe')).raw, 'client');
    assert.equal((await call('/patches/lineage2_h5/files/README.txt')).raw, '');
    for (const route of [
      '/patches/lineage2_h5/files/system/l2.exe', // letter case counts
      '/patches/lineage2_h5/files/system',
      '/patches/lineage2_h5/files/../secret.txt',
      '/patches/lineage2_h5/files/%2e%2e/secret.txt',
      '/patches/lineage2_h5/files/..%2fsecret.txt',
      '/patches/lineage2_h5/files/bad%23name.txt',
      '/patches/lineage2_h5/secret.txt',
    ]) {
      assert.equal((await call(route)).status, 404, route);
    }
  });

  test('make-manifest prints the manifest the server builds', async () => {
    const folder = path.join(dir, 'patches', 'lineage2_h5', 'files');
    const { stdout, stderr } = await run(process.execPath, [path.join(here, 'make-manifest.mjs'), folder]);
    const printed = JSON.parse(stdout);
    assert.deepEqual(printed, (await buildManifest(folder)).manifest);
    assert.deepEqual(printed, (await api.call('/patches/lineage2_h5/manifest.json')).json);
    assert.match(stderr, /bad#name\.txt/);

    const labelled = await run(process.execPath, [path.join(here, 'make-manifest.mjs'), '--version', '2026.12', folder]);
    assert.equal(JSON.parse(labelled.stdout).version, '2026.12');

    await assert.rejects(run(process.execPath, [path.join(here, 'make-manifest.mjs')]), (e) => e.code === 2);
    await assert.rejects(run(process.execPath, [path.join(here, 'make-manifest.mjs'), path.join(dir, 'missing')]), (e) => e.code === 1);
  });

  test('the version label follows the content', async () => {
    const a = path.join(dir, 'label-a');
    await mkdir(a);
    await writeFile(path.join(a, 'f.txt'), 'one');
    const first = (await buildManifest(a)).manifest.version;
    assert.equal((await buildManifest(a)).manifest.version, first);
    await writeFile(path.join(a, 'f.txt'), 'two');
    assert.notEqual((await buildManifest(a)).manifest.version, first);
  });

  test('no update manifest: 204 with an empty body; release files by name only', async () => {
    const r = await api.call('/launcher/update.json');
    assert.equal(r.status, 204);
    assert.equal(r.raw, '');
    assert.equal((await api.call('/launcher/files/velmora_0.2.0_amd64.deb')).raw, 'installer bytes');
    assert.equal((await api.call('/launcher/files/..%2fpatches')).status, 404);
    assert.equal((await api.call('/launcher/files/.hidden')).status, 404);
  });

  test('an update manifest is served byte for byte, as it stands at each request', async () => {
    const file = path.join(dir, 'update.json');
    const text = '{ "version": "0.2.0",\n  "notes": "Correções" }\n';
    await writeFile(file, text);
    const s = await startServer({ updateManifest: file });
    try {
      const c = client(s.base);
      const r = await c.call('/launcher/update.json');
      assert.equal(r.status, 200);
      assert.equal(r.raw, text);
      assert.match(r.headers.get('content-type'), /^application\/json/);
      await writeFile(file, '{"version":"0.3.0"}');
      assert.equal((await c.call('/launcher/update.json')).raw, '{"version":"0.3.0"}');
    } finally {
      await s.dev.close();
    }
    await assert.rejects(createDevServer({ updateManifest: path.join(dir, 'missing.json') }));
  });
});

describe('mirrors', () => {
  let dir;
  const content = 'conteúdo do arquivo espelhado, com alguns bytes a mais'.repeat(4);
  before(async () => {
    dir = await mkdtemp(path.join(tmpdir(), 'velmora-devserver-mirrors-'));
    const root = path.join(dir, 'patches', 'lineage2_h5', 'files');
    await mkdir(root, { recursive: true });
    await writeFile(path.join(root, 'a.txt'), content);
  });
  after(() => rm(dir, { recursive: true, force: true }));

  test('without mirrors there is no list', async () => {
    const { dev, base } = await startServer({ patchesDir: path.join(dir, 'patches') });
    try {
      assert.equal((await fetch(`${base}/patches/lineage2_h5/mirrors.json`)).status, 404);
    } finally {
      await dev.close();
    }
  });

  test('started hosts are listed beside the given ones and serve the files only, faults included', async () => {
    const { dev, base } = await startServer({
      patchesDir: path.join(dir, 'patches'),
      mirrors: ['https://cdn.example'],
      mirrorHosts: 3,
      mirrorFaults: ['none', 'corrupt', 'drip'],
    });
    try {
      const [good, corrupt, drip] = dev.mirrors;
      const list = await (await fetch(`${base}/patches/lineage2_h5/mirrors.json`)).json();
      assert.deepEqual(list, { version: 1, mirrors: ['https://cdn.example', good.url, corrupt.url, drip.url] });
      assert.notEqual(new URL(good.url).port, new URL(base).port);

      const file = '/patches/lineage2_h5/files/a.txt';
      assert.equal(await (await fetch(good.url + file)).text(), content);
      const part = await fetch(good.url + file, { headers: { Range: 'bytes=2-' } });
      assert.equal(part.status, 206);
      assert.deepEqual(Buffer.from(await part.arrayBuffer()), Buffer.from(content).subarray(2));
      for (const route of ['/patches/lineage2_h5/manifest.json', '/patches/lineage2_h5/mirrors.json', '/auth/verify']) {
        assert.equal((await fetch(good.url + route)).status, 404, route);
      }
      const wrong = Buffer.from(await (await fetch(corrupt.url + file)).arrayBuffer());
      assert.equal(wrong.length, Buffer.byteLength(content));
      assert.notDeepEqual(wrong, Buffer.from(content));

      // The dripping host has sent at most a few pieces of 64 bytes after a second.
      const controller = new AbortController();
      const reply = await fetch(drip.url + file, { signal: controller.signal });
      const reader = reply.body.getReader();
      let received = 0;
      const deadline = Date.now() + 1000;
      while (Date.now() < deadline) {
        const next = await Promise.race([reader.read(), new Promise((r) => setTimeout(() => r(null), deadline - Date.now()))]);
        if (!next || next.done) break;
        received += next.value.length;
      }
      controller.abort();
      assert.ok(received > 0 && received <= 64 * 5, `dripped ${received} bytes`);

      // Closed, a host refuses connections at once.
      await good.close();
      await assert.rejects(fetch(good.url + file));
    } finally {
      await dev.close();
    }
  });
});

describe('signed patch manifests', () => {
  let dir, signed, toolSigned, unsigned;
  before(async () => {
    dir = await mkdtemp(path.join(tmpdir(), 'velmora-devserver-'));
    const root = path.join(dir, 'patches', 'lineage2_h5', 'files');
    await mkdir(path.join(root, 'system'), { recursive: true });
    await writeFile(path.join(root, 'system', 'L2.exe'), 'client');
    // A folder copied from an installation still holds the launcher's own files: they are never listed.
    await writeFile(path.join(root, '.velmora-accepted-manifest'), 'velmora-manifest game=lineage2_h5');
    await writeFile(path.join(root, 'system', '.velmora-0123456789abcdef0123456789abcdef.part'), 'cli');
    await run('minisign', ['-G', '-W', '-p', path.join(dir, 'patch.pub'), '-s', path.join(dir, 'patch.key')]);
    signed = await startServer({ patchesDir: path.join(dir, 'patches'), patchSecretKey: path.join(dir, 'patch.key') });
    unsigned = await startServer({ patchesDir: path.join(dir, 'patches') });
    // The publisher's tool signs what it writes, when it is built.
    if (process.env.VELMORA_PUBLISH_TOOL) {
      toolSigned = await startServer({
        patchesDir: path.join(dir, 'patches'),
        patchSecretKey: path.join(dir, 'patch.key'),
        patchValidDays: 9,
        publishTool: process.env.VELMORA_PUBLISH_TOOL,
      });
    }
  });
  after(async () => {
    await signed.dev.close();
    await toolSigned?.dev.close();
    await unsigned.dev.close();
    await rm(dir, { recursive: true, force: true });
  });

  test('the signature verifies over the served bytes and names the game, publication and expiry', async () => {
    const servers = [{ server: signed, days: 30 }];
    if (toolSigned) servers.push({ server: toolSigned, days: 9 });
    for (const { server, days } of servers) {
      const manifest = Buffer.from(await (await fetch(`${server.base}/patches/lineage2_h5/manifest.json`)).arrayBuffer());
      const signature = await fetch(`${server.base}/patches/lineage2_h5/manifest.json.minisig`);
      assert.equal(signature.status, 200);
      await writeFile(path.join(dir, 'manifest.json'), manifest);
      await writeFile(path.join(dir, 'manifest.json.minisig'), await signature.text());
      const { stdout } = await run('minisign', ['-V', '-p', path.join(dir, 'patch.pub'), '-m', path.join(dir, 'manifest.json')]);
      const comment = /Trusted comment: (.*)/.exec(stdout)?.[1];
      const match = /^velmora-manifest game=lineage2_h5 published=(\S+Z) expires=(\S+Z)$/.exec(comment);
      assert.ok(match, comment);
      const [published, expires] = [Date.parse(match[1]), Date.parse(match[2])];
      assert.ok(Math.abs(Date.now() - published) < 60_000, match[1]);
      assert.equal(expires - published, days * 86400 * 1000);
      assert.deepEqual(JSON.parse(manifest).files.map((f) => f.path), ['system/L2.exe']);
    }
  });

  test('without a key there is no signature to fetch', async () => {
    const res = await fetch(`${unsigned.base}/patches/lineage2_h5/manifest.json.minisig`);
    assert.equal(res.status, 404);
  });
});

describe('HTTPS', () => {
  let dir, dev, base;
  before(async () => {
    dir = await mkdtemp(path.join(tmpdir(), 'velmora-devserver-'));
    await run('openssl', [
      ...['req', '-x509', '-newkey', 'ec', '-pkeyopt', 'ec_paramgen_curve:P-256', '-nodes', '-days', '2'],
      ...['-subj', '/CN=127.0.0.1', '-addext', 'subjectAltName=IP:127.0.0.1'],
      ...['-keyout', path.join(dir, 'tls.key'), '-out', path.join(dir, 'tls.crt')],
    ]);
    ({ dev, base } = await startServer({ tlsCert: path.join(dir, 'tls.crt'), tlsKey: path.join(dir, 'tls.key') }));
  });
  after(async () => {
    await dev.close();
    await rm(dir, { recursive: true, force: true });
  });

  test('serves the web API over TLS to a client that trusts its certificate, and to no other', async () => {
    assert.match(base, /^https:\/\/127\.0\.0\.1:\d+$/);
    const ca = await readFile(path.join(dir, 'tls.crt'));
    const get = (options) =>
      new Promise((resolve, reject) => {
        https.get(`${base}/api/news/lineage2_h5`, options, (res) => {
          res.resume();
          res.on('end', () => resolve(res.statusCode));
        }).on('error', reject);
      });
    assert.equal(await get({ ca }), 200);
    await assert.rejects(get({}), /self[- ]signed|unable to verify/i);
  });
});

describe('velmora-devserver command', () => {
  const entry = path.join(here, 'velmora-devserver');

  test('starts on the given port, serves, and stops with exit code 0 on SIGTERM', async () => {
    const child = spawn(entry, ['--port', '0', '--quiet', '--patches', path.join(here, 'demo', 'patches')], {
      stdio: ['ignore', 'pipe', 'pipe'],
    });
    const exited = new Promise((resolve) => child.once('exit', (code) => resolve(code)));
    try {
      const base = await new Promise((resolve, reject) => {
        let out = '';
        child.stdout.on('data', (d) => {
          out += d;
          const m = /listening on (http:\/\/\S+)/.exec(out);
          if (m) resolve(m[1]);
        });
        child.once('exit', () => reject(new Error('exited early: ' + out)));
      });
      assert.match(base, /^http:\/\/127\.0\.0\.1:\d+$/);
      const api = client(base);
      assert.equal((await api.call('/auth/verify')).status, 401);
      // The demo trees of both playable games, each with a client to start.
      for (const game of ['lineage2_h5', 'sorrel_rework']) {
        const m = (await api.call(`/patches/${game}/manifest.json`)).json;
        assert.ok(m.files.some((f) => f.path === 'system/L2.exe'), game);
      }
    } finally {
      child.kill('SIGTERM');
    }
    assert.equal(await exited, 0);
  });

  test('refuses a bad port or delay with exit code 2', async () => {
    await assert.rejects(run(entry, ['--port', 'http']), (e) => e.code === 2 && /invalid port/.test(e.stderr));
    await assert.rejects(
      run(entry, ['--staff-reply-delay', 'soon']),
      (e) => e.code === 2 && /invalid staff reply delay/.test(e.stderr),
    );
    await assert.rejects(run(entry, ['--bogus']), (e) => e.code === 2);
  });
});

describe('patch trees published with velmora-publish', { skip: !process.env.VELMORA_PUBLISH_TOOL }, () => {
  let dir;
  let dev;
  let base;
  before(async () => {
    dir = await mkdtemp(path.join(tmpdir(), 'velmora-publish-'));
    await mkdir(path.join(dir, 'lineage2_h5', 'files', 'data'), { recursive: true });
    const big = Buffer.alloc(3 << 20);
    for (let i = 0; i < big.length; i++) big[i] = (i * 2654435761) >>> 24;
    await writeFile(path.join(dir, 'lineage2_h5', 'files', 'data', 'big.pak'), big);
    await writeFile(path.join(dir, 'lineage2_h5', 'files', 'small.txt'), 'small');
    ({ dev, base } = await startServer({ patchesDir: dir, publishTool: process.env.VELMORA_PUBLISH_TOOL }));
  });
  after(async () => {
    await dev.close();
    await rm(dir, { recursive: true, force: true });
  });

  test('serves the same manifest, the index of each large file and single ranges', async () => {
    const manifest = await (await fetch(`${base}/patches/lineage2_h5/manifest.json`)).text();
    const built = (await buildManifest(path.join(dir, 'lineage2_h5', 'files'))).manifest;
    assert.equal(manifest, JSON.stringify(built, null, 2) + '\n');
    const big = built.files.find((f) => f.path === 'data/big.pak');
    const index = await fetch(`${base}/patches/lineage2_h5/chunks/${big.hash}`);
    assert.equal(index.status, 200);
    assert.equal(Buffer.from(await index.arrayBuffer()).subarray(0, 8).toString(), 'VLMCHNK1');
    const small = built.files.find((f) => f.path === 'small.txt');
    assert.equal((await fetch(`${base}/patches/lineage2_h5/chunks/${small.hash}`)).status, 404);
    const part = await fetch(`${base}/patches/lineage2_h5/files/small.txt`, { headers: { Range: 'bytes=1-3' } });
    assert.equal(part.status, 206);
    assert.equal(part.headers.get('content-range'), 'bytes 1-3/5');
    assert.equal(await part.text(), 'mal');
  });
});
