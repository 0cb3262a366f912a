// Donation preview, checkout opening and the balance poll.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { setTimeout as sleep } from 'node:timers/promises';
import { deferred, reject } from './harness.mjs';
import { openStarted, until, eventually, click, STORE } from './flow.mjs';

const USER = { display_name: 'Aria', velmora_coins: 1200, quill_coins: 3 };
const GAMES = [{ game_id: 'lineage2_h5', game_account_name: 'aria', game_raw_token: 'tk' }];
const CHECKOUT = 'https://portal.velmora.test/Painel/autologin_launcher.php';

// Opens the page signed in from a saved session (the start-up check answered 500 keeps it), on the
// donation tab, with a paused clock.
async function open(t, { signedIn = true, api = {}, bridge = {} } = {}) {
  const store = signedIn ? { [STORE]: { velmora_session: { token: 'acct', user: USER, games: GAMES } } } : {};
  const h = await openStarted(t, {
    storage: { velmora_path_lineage2_h5: 'C:\\L2' },
    bridge: { store, ...bridge },
    api: { 'GET /auth/verify': { status: 500 }, ...api },
  });
  await click(h, 'nav-donate');
  return h;
}

const button = (h) =>
  h.page.evaluate(() => {
    const b = document.getElementById('btn-generate-donate');
    return { text: b.textContent, disabled: b.disabled };
  });
const IDLE = { text: 'IR PARA PAGAMENTO SEGURO', disabled: false };
const WAITING = { text: 'AGUARDANDO PAGAMENTO...', disabled: true };
// Balance checks of the poll carry no content type; the start-up check does.
const pollChecks = (h) => h.api.requests.filter((r) => r.path === '/auth/verify' && !r.headers['content-type']);
const modalDisplay = (h) => h.page.evaluate(() => document.getElementById('modalDoacao').style.display);

async function donate(h, amount) {
  await h.page.fill('#donate-amount', amount);
  await h.page.click('#btn-generate-donate');
}

test('the preview follows the amount with its bonus tier', async (t) => {
  const h = await open(t);
  const preview = () =>
    h.page.evaluate(() => {
      const badge = document.getElementById('donate-bonus-badge');
      return [
        document.getElementById('donate-coins-preview').textContent,
        badge.style.display === 'none' ? null : badge.textContent,
      ];
    });
  assert.deepEqual(await preview(), ['5.500 Coins', '+10% BÔNUS APLICADO']);
  await h.screenshot('donations');
  const cases = [
    ['49', '4.900 Coins', null],
    ['99', '10.890 Coins', '+10% BÔNUS APLICADO'],
    ['100', '12.000 Coins', '+20% BÔNUS APLICADO'],
    ['199', '23.880 Coins', '+20% BÔNUS APLICADO'],
    ['200', '26.000 Coins', '+30% BÔNUS APLICADO'],
    ['1000', '130.000 Coins', '+30% BÔNUS APLICADO'],
    ['1.15', '114 Coins', null],
    ['0.5', '100 Coins', null],
    ['', '100 Coins', null],
    ['50', '5.500 Coins', '+10% BÔNUS APLICADO'],
  ];
  for (const [amount, coins, badge] of cases) {
    await h.page.fill('#donate-amount', amount);
    assert.deepEqual(await preview(), [coins, badge], 'amount ' + JSON.stringify(amount));
  }
});

test('the donation is refused when signed out or below the minimum', async (t) => {
  // Signed out, the donation tab is out of sight: the button is pressed from code.
  const out = await open(t, { signedIn: false });
  await out.page.evaluate(() => document.getElementById('btn-generate-donate').click());
  await eventually(() => out.alerts.length === 1);
  assert.deepEqual(out.alerts, ['Você precisa estar logado para doar.']);

  const h = await open(t);
  for (const amount of ['', '0.5']) await donate(h, amount);
  await eventually(() => h.alerts.length === 2);
  assert.deepEqual(h.alerts, Array(2).fill('Por favor, insira um valor válido de no mínimo R$ 1,00.'));
  assert.equal(h.api.requests.filter((r) => r.path === '/api/auth/launcher-web-token').length, 0);
  assert.deepEqual(await button(h), IDLE);
});

test('checkout opens with an escaped token and the poll detects the credit', async (t) => {
  const token = deferred();
  const fresh = { ...USER, velmora_coins: 2600 };
  const h = await open(t, {
    api: {
      'POST /api/auth/launcher-web-token': token,
      'GET /auth/verify': [
        { status: 500 }, // start-up check
        { json: { user: USER, games: GAMES } }, // unchanged balance
        'offline',
        { status: 401 },
        { json: { user: fresh, games: GAMES } },
      ],
    },
  });
  await donate(h, '12.5');
  const tokenRequest = await h.api.waitForRequest('POST /api/auth/launcher-web-token');
  assert.equal(tokenRequest.headers.authorization, 'Bearer acct');
  assert.equal(tokenRequest.headers['content-type'], undefined);
  assert.equal(tokenRequest.body, null);
  assert.deepEqual(await button(h), { text: 'ABRINDO AMBIENTE SEGURO...', disabled: true });

  token.resolve({ json: { web_token: 'a b&c=d' } });
  const opened = await h.bridge.waitForCall('opener.openUrl');
  assert.equal(opened.args.url, CHECKOUT + '?token=a%20b%26c%3Dd&valor=12.5');
  await until(h, () => document.getElementById('btn-generate-donate').textContent === 'AGUARDANDO PAGAMENTO...');
  assert.deepEqual(await button(h), WAITING);

  await h.page.clock.runFor(4999);
  assert.equal(pollChecks(h).length, 0);
  await h.page.clock.runFor(1);
  await eventually(() => pollChecks(h).length === 1);
  assert.equal(pollChecks(h)[0].headers.authorization, 'Bearer acct');
  for (let tick = 2; tick <= 3; tick++) {
    await h.page.clock.runFor(5000);
    await eventually(() => pollChecks(h).length === tick);
  }
  await sleep(100);
  assert.equal(await modalDisplay(h), 'none');
  assert.deepEqual(await button(h), WAITING);

  await h.page.clock.runFor(5000);
  await until(h, () => document.getElementById('modalDoacao').style.display === 'flex');
  assert.equal(await h.page.textContent('#header-velmora-coins'), '2600');
  assert.equal(await h.page.textContent('#header-quill-coins'), '3');
  assert.deepEqual(await button(h), IDLE);
  assert.equal(
    await h.page.evaluate(() => document.querySelector('#modalDoacao p').innerText),
    'Seu pagamento foi aprovado e o bônus já foi calculado.\nSeu saldo foi atualizado para 2600 Velmora Coins. Bom jogo!',
  );
  assert.equal(await h.page.evaluate(() => document.querySelector('#modalDoacao p b').textContent), '2600');
  await eventually(() => h.bridge.store(STORE).velmora_session.user.velmora_coins === 2600);
  await h.screenshot('donation-success');

  // The poll has ended.
  await h.page.clock.runFor(20000);
  assert.equal(pollChecks(h).length, 4);

  // Continuar, Escape and a click on the backdrop close the modal; a click inside the box does not.
  await h.page.click('.btn-fechar-modal');
  assert.equal(await modalDisplay(h), 'none');
  const reopen = () => h.page.evaluate(() => (document.getElementById('modalDoacao').style.display = 'flex'));
  await reopen();
  await h.page.keyboard.press('Escape');
  assert.equal(await modalDisplay(h), 'none');
  await reopen();
  await h.page.click('#modalDoacao .modal-box h2');
  assert.equal(await modalDisplay(h), 'flex');
  await h.page.mouse.click(5, 700);
  assert.equal(await modalDisplay(h), 'none');
});

test('the poll gives up after 120 checks without a message', async (t) => {
  const h = await open(t, {
    api: { 'POST /api/auth/launcher-web-token': { json: { web_token: 'w' } } },
  });
  await donate(h, '50');
  await h.bridge.waitForCall('opener.openUrl');
  await until(h, () => document.getElementById('btn-generate-donate').textContent === 'AGUARDANDO PAGAMENTO...');
  await h.page.clock.runFor(120 * 5000);
  await eventually(() => pollChecks(h).length === 120);
  assert.deepEqual(await button(h), WAITING);
  await h.page.clock.runFor(5000);
  assert.deepEqual(await button(h), IDLE);
  await h.page.clock.runFor(20000);
  assert.equal(pollChecks(h).length, 120);
  assert.deepEqual(h.alerts, []);
});

test('a refused web token or a failed opener', async (t) => {
  const cases = [
    { name: 'refused with error', answer: { status: 403, json: { error: 'Conta bloqueada' } }, alert: 'Falha ao conectar:\nConta bloqueada' },
    { name: 'refused without error', answer: { status: 500, json: {} }, alert: 'Falha ao conectar:\nErro ao gerar acesso.' },
  ];
  for (const c of cases) {
    await t.test(c.name, async (st) => {
      const h = await open(st, { api: { 'POST /api/auth/launcher-web-token': c.answer } });
      await donate(h, '50');
      await eventually(() => h.alerts.length === 1);
      assert.deepEqual(h.alerts, [c.alert]);
      assert.deepEqual(await button(h), IDLE);
      await h.page.clock.runFor(10000);
      assert.equal(pollChecks(h).length, 0);
    });
  }

  await t.test('opener fails', async (st) => {
    const h = await open(st, {
      api: { 'POST /api/auth/launcher-web-token': { json: { web_token: 'w' } } },
      bridge: { answers: { 'opener.openUrl': reject('denied') } },
    });
    await donate(h, '50');
    const fallback = await h.bridge.waitForCall('window.open');
    assert.deepEqual(fallback.args, { url: CHECKOUT + '?token=w&valor=50', target: '_blank', features: null });
    await until(h, () => document.getElementById('btn-generate-donate').textContent === 'AGUARDANDO PAGAMENTO...');
    assert.deepEqual(h.alerts, []);
  });
});

test('sign-out ends a running poll', async (t) => {
  const h = await open(t, {
    api: { 'POST /api/auth/launcher-web-token': { json: { web_token: 'w' } } },
  });
  await donate(h, '50');
  await until(h, () => document.getElementById('btn-generate-donate').textContent === 'AGUARDANDO PAGAMENTO...');
  await h.page.click('#btn-toggle-dropdown');
  await h.page.click('#btn-logout');
  await until(h, () => !document.getElementById('auth-screen').classList.contains('hidden'));
  await h.page.clock.runFor(30000);
  assert.equal(pollChecks(h).length, 0);
  assert.deepEqual(await button(h), IDLE);
});
