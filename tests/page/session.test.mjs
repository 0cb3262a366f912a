// Start sequence, sign-in, session restore and sign-out of the launcher page.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { setTimeout as sleep } from 'node:timers/promises';
import { reject, deferred } from './harness.mjs';
import { openPage, fadeStarted, startupDone, until, eventually, hidden, text, STORE } from './flow.mjs';

// Opens the page with a paused clock, so no page timer fires unless a test runs it; the start
// sequence is left to the test (startupDone, or fadeStarted and its own clock steps).
const open = (t, options = {}) => openPage(t, options);

const panelDisplay = (h) => h.page.evaluate(() => document.getElementById('logged-in-panel').style.display);
const logged = (h, line) => h.console.some((m) => m.text === line);

const USER = { display_name: 'Aria', velmora_coins: 1200, quill_coins: 7, level: 3 };
const GAMES = [
  { game_id: 'sorrel_rework', game_account_name: 'aria_s', game_raw_token: 'tok-s' },
  { game_id: 'lineage2_h5', game_account_name: 'aria_l2', game_raw_token: 'tok-l2' },
];
const SAVED = { velmora_session: { token: 'acct-token', user: USER, games: GAMES } };

test('start without a saved session shows the sign-in screen once the overlay fades', async (t) => {
  const h = await open(t);
  await fadeStarted(h);
  assert.equal(await hidden(h, 'auth-screen'), false);
  assert.equal(await hidden(h, 'launcher-screen'), true);
  assert.ok(logged(h, ' >> [SESSÃO] Nenhuma sessão encontrada. Aguardando login manual.'));
  assert.equal(h.bridge.calls.find((c) => c.method === 'store.load').args.name, STORE);
  assert.equal(await h.page.evaluate(() => localStorage.getItem('velmora_launcher_lang')), 'pt');
  assert.ok(await h.page.evaluate(() => document.getElementById('global-loading') !== null));
  await h.page.clock.runFor(300);
  assert.ok(await h.page.evaluate(() => document.getElementById('global-loading') === null));
  assert.equal(h.api.requests.filter((r) => r.path === '/auth/verify').length, 0);
  assert.deepEqual(h.errors, []);
});

test('a saved value without a token counts as no session', async (t) => {
  const h = await open(t, { bridge: { store: { [STORE]: { velmora_session: { user: USER, games: GAMES } } } } });
  await startupDone(h);
  assert.equal(await hidden(h, 'auth-screen'), false);
  assert.ok(logged(h, ' >> [SESSÃO] Nenhuma sessão encontrada. Aguardando login manual.'));
});

test('a saved session confirmed by the server refreshes balances and is saved again', async (t) => {
  const fresh = { display_name: 'Aria Renamed', velmora_coins: 1500 };
  const h = await open(t, {
    bridge: { store: { [STORE]: structuredClone(SAVED) } },
    api: { 'GET /auth/verify': { json: { user: fresh, games: GAMES.slice(0, 1) } } },
  });
  await startupDone(h);
  assert.equal(await hidden(h, 'launcher-screen'), false);
  assert.equal(await hidden(h, 'auth-screen'), true);
  assert.equal(await panelDisplay(h), 'flex');
  // The name stays the saved one; balances follow the server.
  assert.equal(await text(h, '#player-name-header'), 'Aria');
  assert.equal(await text(h, '#header-velmora-coins'), '1500');
  assert.equal(await text(h, '#header-quill-coins'), '0');

  const verify = h.api.requests.find((r) => r.path === '/auth/verify');
  assert.equal(verify.headers.authorization, 'Bearer acct-token');
  assert.equal(verify.headers['content-type'], 'application/json');
  // The value read as plain is written back (the store protects what it is given) and saved.
  assert.deepEqual(h.bridge.store(STORE).velmora_session, {
    token: 'acct-token',
    user: fresh,
    games: GAMES.slice(0, 1),
  });
  const setIndex = h.bridge.calls.findIndex((c) => c.method === 'store.set');
  assert.ok(h.bridge.calls.slice(setIndex).some((c) => c.method === 'store.save'));
  assert.ok(logged(h, ' >> [SESSÃO] Sessão encontrada no cofre. Entrando automaticamente...'));
  assert.ok(logged(h, ' >> [SESSÃO] Credenciais salvas com segurança no cofre.'));
});

test('the start-up session check: forced sign-out, ignored status, offline', async (t) => {
  const cases = [
    { name: '401', answer: { status: 401, json: { error: 'expired' } }, signedOut: true },
    { name: '403', answer: { status: 403, body: 'forbidden' }, signedOut: true },
    { name: '500', answer: { status: 500, json: { user: { velmora_coins: 9 } } }, signedOut: false },
    { name: 'offline', answer: 'offline', signedOut: false, offline: true },
    { name: '200 not JSON', answer: { status: 200, body: '<html>' }, signedOut: false, offline: true },
  ];
  for (const c of cases) {
    await t.test(c.name, async (st) => {
      const h = await open(st, {
        bridge: { store: { [STORE]: structuredClone(SAVED) } },
        api: { 'GET /auth/verify': c.answer },
      });
      await startupDone(h);
      assert.equal(await hidden(h, 'auth-screen'), !c.signedOut);
      assert.equal(await hidden(h, 'launcher-screen'), c.signedOut);
      const expired = ' >> [SESSÃO] Token expirado ou revogado. Deslogando...';
      assert.equal(h.console.some((m) => m.type === 'warning' && m.text === expired), c.signedOut);
      assert.equal(logged(h, ' >> [SESSÃO] Servidor offline. Mantendo sessão local.'), Boolean(c.offline));
      if (c.signedOut) {
        assert.equal(await panelDisplay(h), 'none');
        assert.deepEqual(h.bridge.store(STORE), {});
        assert.ok(logged(h, ' >> [SESSÃO] Cofre limpo com sucesso.'));
      } else {
        // Saved name and balances stay; the saved value is not rewritten.
        assert.equal(await text(h, '#player-name-header'), 'Aria');
        assert.equal(await text(h, '#header-velmora-coins'), '1200');
        assert.equal(await text(h, '#header-quill-coins'), '7');
        assert.equal(h.bridge.calls.filter((c2) => c2.method === 'store.set').length, 0);
        assert.deepEqual(h.bridge.store(STORE), SAVED);
      }
    });
  }
});

test('a saved session without a display name shows "Guerreiro"', async (t) => {
  const h = await open(t, {
    bridge: { store: { [STORE]: { velmora_session: { token: 'x', user: { display_name: '' } } } } },
  });
  await startupDone(h);
  assert.equal(await text(h, '#player-name-header'), 'Guerreiro');
  assert.equal(await text(h, '#header-velmora-coins'), '0');
});

test('a published update is installed at once and the start goes no further', async (t) => {
  const h = await open(t, {
    bridge: {
      store: { [STORE]: structuredClone(SAVED) },
      answers: { 'updater.check': { version: '0.2.0', currentVersion: '0.1.0', available: true } },
    },
  });
  await h.bridge.waitForCall('update.downloadAndInstall');
  await sleep(200);
  assert.equal(h.bridge.calls.filter((c) => c.method === 'store.get').length, 0);
  assert.ok(await h.page.evaluate(() => document.getElementById('global-loading').style.opacity !== '0'));
});

test('a failed update check or install is logged and the start goes on', async (t) => {
  for (const answers of [
    { 'updater.check': reject('Could not fetch a valid release JSON from the remote') },
    { 'updater.check': { version: '0.2.0' }, 'update.downloadAndInstall': reject('signature mismatch') },
  ]) {
    const h = await open(t, { bridge: { answers } });
    await startupDone(h);
    assert.ok(logged(h, ' >> [UPDATER] Modo DEV ou servidor offline.'));
    assert.equal(await hidden(h, 'auth-screen'), false);
  }
});

async function signIn(h, email, password = 'segredo 1') {
  await h.page.fill('#email', email);
  await h.page.fill('#password', password);
  await h.page.click('#btn-login-submit');
}

test('sign-in by form saves the session and shows the launcher', async (t) => {
  const h = await open(t, {
    api: { 'POST /auth/login': { json: { token: 'new-token', user: { display_name: '', velmora_coins: 5 }, games: GAMES } } },
  });
  await startupDone(h);
  await signIn(h, '  aria.k@example.com ');
  await until(h, () => !document.getElementById('launcher-screen').classList.contains('hidden'));

  const login = h.api.requests.find((r) => r.path === '/auth/login');
  assert.equal(login.body, JSON.stringify({ email: 'aria.k@example.com', password: 'segredo 1' }));
  assert.equal(login.headers['content-type'], 'application/json');
  assert.equal(await text(h, '#player-name-header'), 'aria.k');
  assert.equal(await text(h, '#header-velmora-coins'), '5');
  assert.equal(await text(h, '#header-quill-coins'), '0');
  assert.deepEqual(h.bridge.store(STORE).velmora_session, {
    token: 'new-token',
    user: { display_name: '', velmora_coins: 5 },
    games: GAMES,
  });
  // Sign-in loads the selected game's news (a second load after the selection's one).
  assert.ok(h.api.requests.filter((r) => r.path === '/api/news/lineage2_h5').length >= 2);
});

test('sign-in failures are shown in the alert box and nothing is saved', async (t) => {
  const cases = [
    { name: '401 with error', answer: { status: 401, json: { error: 'Senha incorreta.' } }, expect: 'Senha incorreta.' },
    { name: '500 with {}', answer: { status: 500, json: {} }, expect: 'HTTP 500' },
    { name: '500 with HTML', answer: { status: 500, body: '<html>oops</html>', contentType: 'text/html' }, expect: /JSON/ },
    { name: '200 not JSON', answer: { status: 200, body: 'OK' }, expect: /JSON/ },
    {
      name: 'empty error',
      answer: { status: 401, json: { error: '' } },
      expect: 'Erro ao conectar ao servidor de autenticação.',
    },
    { name: 'offline', answer: 'offline', expect: /fetch/i },
  ];
  for (const c of cases) {
    await t.test(c.name, async (st) => {
      const h = await open(st, { api: { 'POST /auth/login': c.answer } });
      await startupDone(h);
      await signIn(h, 'p@example.com');
      await until(h, () => !document.getElementById('auth-alert').classList.contains('hidden'));
      const alertText = await text(h, '#auth-alert');
      if (c.expect instanceof RegExp) assert.match(alertText, c.expect);
      else assert.equal(alertText, c.expect);
      assert.equal(await h.page.evaluate(() => document.getElementById('auth-alert').className), 'alert-box error');
      assert.equal(await hidden(h, 'launcher-screen'), true);
      assert.equal(await h.page.inputValue('#password'), 'segredo 1');
      assert.equal(h.bridge.calls.filter((x) => x.method === 'store.set').length, 0);
    });
  }
});

test('the sign-in form is locked while its request is in flight', async (t) => {
  const reply = deferred();
  const h = await open(t, { api: { 'POST /auth/login': reply } });
  await startupDone(h);
  await signIn(h, 'p@example.com');
  await h.api.waitForRequest('POST /auth/login');
  assert.equal(await h.page.evaluate(() => document.getElementById('btn-login-submit').disabled), true);
  await h.page.evaluate(() => document.getElementById('login-form').requestSubmit());
  reply.resolve({ status: 401, json: { error: 'nope' } });
  await until(h, () => !document.getElementById('btn-login-submit').disabled);
  assert.equal(h.api.requests.filter((r) => r.path === '/auth/login').length, 1);
});

test('sign-out clears the saved session and keeps the e-mail', async (t) => {
  const h = await open(t, {
    bridge: { store: { [STORE]: structuredClone(SAVED) } },
    api: { 'GET /auth/verify': { status: 500 }, 'POST /auth/login': { json: { token: 't', user: USER, games: [] } } },
  });
  await startupDone(h);
  await h.page.evaluate(() => {
    document.getElementById('email').value = 'aria@example.com';
    document.getElementById('password').value = 'pw';
  });

  // The profile menu opens on its toggle, stays open on clicks inside, closes on clicks elsewhere.
  await h.page.click('#btn-toggle-dropdown');
  assert.equal(await hidden(h, 'user-dropdown-menu'), false);
  await h.page.evaluate(() => document.querySelector('.main-content').click());
  assert.equal(await hidden(h, 'user-dropdown-menu'), true);
  await h.page.click('#btn-toggle-dropdown');
  await h.page.click('#btn-logout');
  await until(h, () => !document.getElementById('auth-screen').classList.contains('hidden'));

  assert.equal(await hidden(h, 'launcher-screen'), true);
  assert.equal(await hidden(h, 'user-dropdown-menu'), true);
  assert.equal(await panelDisplay(h), 'none');
  assert.equal(await h.page.inputValue('#email'), 'aria@example.com');
  assert.equal(await h.page.inputValue('#password'), '');
  assert.deepEqual(h.bridge.store(STORE), {});
  assert.ok(logged(h, ' >> [SESSÃO] Cofre limpo com sucesso.'));
  // Signed out means no session: donations ask for a sign-in.
  await h.page.evaluate(() => document.getElementById('btn-generate-donate').click());
  await eventually(() => h.alerts.length > 0);
  assert.deepEqual(h.alerts, ['Você precisa estar logado para doar.']);
});

test('the launcher settings: open, language cards, clear cache keeps folders and language', async (t) => {
  const h = await open(t, {
    bridge: { store: { [STORE]: structuredClone(SAVED) } },
    api: { 'GET /auth/verify': { status: 500 } },
    storage: { velmora_path_lineage2_h5: 'D:\\L2' },
  });
  await startupDone(h);
  await h.page.click('#btn-toggle-dropdown');
  await h.page.click('#btn-user-settings');
  assert.equal(await hidden(h, 'user-settings-modal'), false);
  assert.equal(await hidden(h, 'user-dropdown-menu'), true);
  await h.page.click('#btn-close-user-settings');
  assert.equal(await hidden(h, 'user-settings-modal'), true);

  await h.page.click('#btn-toggle-dropdown');
  await h.page.click('#btn-user-settings');
  await h.page.keyboard.press('Escape');
  assert.equal(await hidden(h, 'user-settings-modal'), true);

  await h.page.click('#btn-toggle-dropdown');
  await h.page.click('#btn-user-settings');
  await h.page.click('.lang-btn-card[data-lang="es"]');
  assert.equal(await h.page.evaluate(() => localStorage.getItem('velmora_launcher_lang')), 'es');
  assert.equal((await text(h, '#btn-verify')).trim(), 'Verificar Archivos');

  await h.page.click('#btn-clear-cache');
  await until(h, () => !document.getElementById('auth-screen').classList.contains('hidden'));
  assert.equal(await hidden(h, 'user-settings-modal'), true);
  assert.deepEqual(h.bridge.store(STORE), {});
  assert.deepEqual(
    await h.page.evaluate(() => [localStorage.getItem('velmora_path_lineage2_h5'), localStorage.getItem('velmora_launcher_lang')]),
    ['D:\\L2', 'es'],
  );
});
