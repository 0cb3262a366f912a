// Support tickets: the list, the conversation, replies and new tickets.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { setTimeout as sleep } from 'node:timers/promises';
import { deferred } from './harness.mjs';
import { openStarted, until, eventually, STORE } from './flow.mjs';

const SESSION = { token: 'acct', user: { display_name: 'Aria', velmora_coins: 10 }, games: [] };

const TICKETS = [
  { id: 42, title: 'Quest <b>Subclass</b> travada', status: 'answered', date_formatted: '01/03/2025 10:00' },
  { id: 41, title: 'Doação não creditada', status: 'closed', date_formatted: '28/02/2025' },
  { id: 40, title: 'Erro ao entrar', status: 'pending' },
];
const DETAIL = {
  ticket: { id: 42, title: 'Quest <b>Subclass</b> travada', status: 'answered' },
  messages: [
    { sender_type: 'player', access_level: 0, author_name: '', time: '10:00', message: 'Olá,\n<script>x()</script> travou' },
    { sender_type: 'staff', access_level: 150, author_name: 'Odin', time: '10:05', message: 'Verificando.' },
    { sender_type: 'player', access_level: 5, author_name: 'Loki', time: '10:06', message: 'Moderação aqui.' },
    { sender_type: 'staff', access_level: 0, author_name: 'Suporte', message: 'Resolvido?' },
    { sender_type: 'player', author_name: 'Aria', time: '10:09', message: 'Sim!' },
  ],
};

async function open(t, { signedIn = true, api = {} } = {}) {
  const store = signedIn ? { [STORE]: { velmora_session: SESSION } } : {};
  return openStarted(t, {
    storage: { velmora_path_lineage2_h5: 'C:\\L2' },
    bridge: { store },
    api: { 'GET /auth/verify': { status: 500 }, 'GET /api/tickets': { json: { tickets: TICKETS } }, ...api },
  });
}

const listText = (h) => h.page.evaluate(() => document.querySelector('.tickets-list').textContent);
const rows = (h) =>
  h.page.evaluate(() =>
    [...document.querySelectorAll('.tickets-list .ticket-row')].map((row) => ({
      id: row.getAttribute('data-id'),
      status: row.querySelector('.ticket-status').className,
      label: row.querySelector('.ticket-status').textContent,
      title: row.querySelector('.ticket-title').textContent,
      date: row.querySelector('.ticket-date').textContent,
      elements: row.querySelectorAll('b, script').length,
    })),
  );
const listRequests = (h) => h.api.requests.filter((r) => r.method === 'GET' && r.path === '/api/tickets');

async function showTickets(h) {
  await h.page.click('#btn-top-support');
  await until(h, () => document.querySelector('.tickets-list .ticket-row'));
}

test('the support tab lists the tickets with their status labels', async (t) => {
  const h = await open(t);
  await showTickets(h);
  const request = listRequests(h)[0];
  assert.equal(request.headers.authorization, 'Bearer acct');
  assert.equal(request.headers['content-type'], 'application/json');
  assert.deepEqual(await rows(h), [
    { id: '42', status: 'ticket-status open', label: 'Respondido', title: 'Quest <b>Subclass</b> travada', date: '01/03/2025 10:00', elements: 0 },
    { id: '41', status: 'ticket-status closed', label: 'Resolvido', title: 'Doação não creditada', date: '28/02/2025', elements: 0 },
    { id: '40', status: 'ticket-status open', label: 'Aberto', title: 'Erro ao entrar', date: 'Recente', elements: 0 },
  ]);
  await h.screenshot('tickets');
});

test('list placeholders: loading, empty, failure, signed out', async (t) => {
  const pending = deferred();
  const h = await open(t, { api: { 'GET /api/tickets': [pending, { json: { tickets: [] } }, { status: 500, json: { error: 'db down' } }] } });
  await h.page.click('#btn-top-support');
  await until(h, () => document.querySelector('.tickets-list').textContent === 'Carregando chamados...');
  pending.resolve({ json: {} });
  await until(h, () => document.querySelector('.tickets-list').textContent === 'Nenhum chamado aberto.');
  await h.page.click('#btn-top-support');
  await until(h, () => document.querySelector('.tickets-list').textContent === 'Nenhum chamado aberto.');
  await h.page.click('#btn-top-support');
  await until(h, () => document.querySelector('.tickets-list').textContent === 'Não foi possível buscar chamados.');
  assert.equal(listRequests(h).length, 3);

  const out = await open(t, { signedIn: false });
  await out.page.evaluate(() => document.getElementById('nav-support').click());
  await sleep(100);
  assert.equal(listRequests(out).length, 0);
  assert.equal(await listText(out), '');
});

test('a conversation shows tagged bubbles with the texts as typed', async (t) => {
  const h = await open(t, { api: { 'GET /api/tickets/42': { json: DETAIL } } });
  await showTickets(h);
  await h.page.click('.ticket-row[data-id="42"] .ticket-date');
  await until(h, () => document.querySelectorAll('#ticket-messages-box .chat-bubble').length === 5);
  assert.equal((await h.api.waitForRequest('GET /api/tickets/42')).headers['content-type'], 'application/json');
  assert.equal(await h.page.textContent('#chat-ticket-title'), '[#42] Quest <b>Subclass</b> travada');
  assert.equal(await h.page.getAttribute('#chat-ticket-status', 'class'), 'ticket-status open');
  assert.equal(await h.page.textContent('#chat-ticket-status'), 'Respondido');
  assert.equal(await h.page.inputValue('#active-ticket-id'), '42');
  const bubbles = await h.page.evaluate(() =>
    [...document.querySelectorAll('#ticket-messages-box .chat-bubble')].map((b) => [
      b.className,
      b.querySelector('.bubble-meta').className,
      b.querySelector('.bubble-meta').firstChild.textContent,
      b.querySelector('.bubble-meta').lastChild.textContent,
      b.querySelector('.bubble-text').textContent,
    ]),
  );
  assert.deepEqual(bubbles, [
    ['chat-bubble player', 'bubble-meta player-meta', 'Jogador', '10:00', 'Olá,\n<script>x()</script> travou'],
    ['chat-bubble staff', 'bubble-meta staff-meta', '👑 [GM] Odin', '10:05', 'Verificando.'],
    ['chat-bubble staff', 'bubble-meta staff-meta', '🛡️ [MOD] Loki', '10:06', 'Moderação aqui.'],
    ['chat-bubble staff', 'bubble-meta staff-meta', 'Suporte', '', 'Resolvido?'],
    ['chat-bubble player', 'bubble-meta player-meta', 'Aria', '10:09', 'Sim!'],
  ]);
  assert.equal(await h.page.evaluate(() => document.querySelectorAll('#ticket-messages-box script, #chat-ticket-title b').length), 0);
  // The line break of a message is shown as one.
  const lines = await h.page.evaluate(() => document.querySelector('.bubble-text').getClientRects()[0].height);
  assert.ok(lines > 25, 'two lines tall: ' + lines);
  await h.screenshot('ticket-chat');

  await h.page.click('#btn-close-ticket-chat');
  assert.equal(await h.page.evaluate(() => document.getElementById('ticket-chat-modal').classList.contains('hidden')), true);
});

test('a reply is sent, then the conversation and the list reload', async (t) => {
  const h = await open(t, {
    api: { 'GET /api/tickets/42': { json: DETAIL }, 'POST /api/tickets/42/reply': { status: 201, body: '' } },
  });
  await showTickets(h);
  await h.page.click('.ticket-row[data-id="42"]');
  await until(h, () => document.getElementById('active-ticket-id').value === '42');

  // Blanks alone are not sent.
  await h.page.fill('#reply-message-text', '   \n ');
  await h.page.click('.btn-send-reply');
  await sleep(100);
  assert.equal(h.api.requests.filter((r) => r.path.endsWith('/reply')).length, 0);

  await h.page.fill('#reply-message-text', '  Obrigado!  ');
  await h.page.click('.btn-send-reply');
  const reply = await h.api.waitForRequest('POST /api/tickets/42/reply');
  assert.equal(reply.body, JSON.stringify({ message: 'Obrigado!' }));
  assert.equal(reply.headers.authorization, 'Bearer acct');
  await eventually(() => listRequests(h).length === 2);
  const order = h.api.requests.map((r) => r.method + ' ' + r.path).filter((p) => p.includes('/api/tickets'));
  assert.deepEqual(order.slice(-3), ['POST /api/tickets/42/reply', 'GET /api/tickets/42', 'GET /api/tickets']);
  assert.equal(await h.page.inputValue('#reply-message-text'), '');
});

test('a refused reply keeps the text; a failed load forgets the ticket', async (t) => {
  const h = await open(t, {
    api: {
      'GET /api/tickets/42': { json: DETAIL },
      'GET /api/tickets/41': { status: 404, json: { error: 'Chamado <i>não</i> encontrado' } },
      'POST /api/tickets/42/reply': { status: 400, json: { error: 'texto do servidor' } },
    },
  });
  await showTickets(h);
  await h.page.click('.ticket-row[data-id="42"]');
  await until(h, () => document.getElementById('active-ticket-id').value === '42');
  await h.page.fill('#reply-message-text', 'Ainda não');
  await h.page.click('.btn-send-reply');
  await eventually(() => h.alerts.length === 1);
  assert.deepEqual(h.alerts, ['Não foi possível enviar a resposta:\nErro ao responder.']);
  assert.equal(await h.page.inputValue('#reply-message-text'), 'Ainda não');

  await h.page.click('#btn-close-ticket-chat');
  await h.page.click('.ticket-row[data-id="41"]');
  await until(h, () => document.getElementById('ticket-messages-box').textContent === 'Chamado <i>não</i> encontrado');
  assert.equal(await h.page.inputValue('#active-ticket-id'), '');
  assert.equal(await h.page.evaluate(() => document.querySelectorAll('#ticket-messages-box i').length), 0);
  await h.page.click('.btn-send-reply');
  await sleep(100);
  assert.equal(h.api.requests.filter((r) => r.path.endsWith('/reply')).length, 1);
});

test('a ticket id goes into the address percent-encoded', async (t) => {
  const h = await open(t, {
    api: { 'GET /api/tickets': { json: { tickets: [{ id: '7/../admin?x', title: 'odd', status: 'open' }] } } },
  });
  await showTickets(h);
  await h.page.click('.ticket-row');
  const request = await h.api.waitForRequest((r) => r.path.startsWith('/api/tickets/'));
  assert.equal(request.path, '/api/tickets/7%2F..%2Fadmin%3Fx');
});

test('new ticket: open, cancel, refused, created', async (t) => {
  const h = await open(t, { api: { 'POST /api/tickets': [{ status: 422, json: {} }, { json: { ticket_id: 43 } }] } });
  await showTickets(h);
  await h.page.click('#btn-new-ticket');
  await h.page.fill('#ticket-title', '  Bug na loja ');
  await h.page.selectOption('#ticket-category', 'donate');
  await h.page.fill('#ticket-message', ' Comprei e não veio. ');
  await h.page.click('#btn-close-ticket-modal');
  const modalHidden = () => h.page.evaluate(() => document.getElementById('ticket-modal').classList.contains('hidden'));
  assert.equal(await modalHidden(), true);
  await h.page.click('#btn-new-ticket');
  assert.equal(await h.page.inputValue('#ticket-title'), '  Bug na loja ');

  await h.page.click('#new-ticket-form button[type="submit"]');
  await eventually(() => h.alerts.length === 1);
  assert.deepEqual(h.alerts, ['Falha ao abrir chamado:\n']);
  assert.equal(await modalHidden(), false);
  assert.equal(await h.page.inputValue('#ticket-category'), 'donate');

  await h.page.click('#new-ticket-form button[type="submit"]');
  await eventually(() => h.alerts.length === 2);
  assert.equal(h.alerts[1], 'Chamado aberto com sucesso! Ticket #43');
  const create = h.api.requests.filter((r) => r.method === 'POST' && r.path === '/api/tickets').at(-1);
  assert.equal(create.body, JSON.stringify({ title: 'Bug na loja', category: 'donate', message: 'Comprei e não veio.' }));
  assert.equal(create.headers.authorization, 'Bearer acct');
  await eventually(() => listRequests(h).length === 2);
  assert.equal(await modalHidden(), true);
  assert.deepEqual(
    await h.page.evaluate(() => ['ticket-title', 'ticket-category', 'ticket-message'].map((id) => document.getElementById(id).value)),
    ['', 'bug', ''],
  );
});
