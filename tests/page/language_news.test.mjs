// Interface language and the per-game news cards.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { setTimeout as sleep } from 'node:timers/promises';
import { deferred } from './harness.mjs';
import { openStarted, until, STORE } from './flow.mjs';

const SIGNED_IN = { [STORE]: { velmora_session: { token: 'acct', user: { display_name: 'Aria' }, games: [] } } };

const open = (t, { storage = {}, api = {}, signedIn = false } = {}) =>
  openStarted(t, {
    storage,
    bridge: { store: signedIn ? SIGNED_IN : {} },
    api: { 'GET /auth/verify': { status: 500 }, ...api },
  });

const labels = (h) =>
  h.page.evaluate(() => {
    const byId = (id) => document.getElementById(id);
    const trailing = (id) => byId(id).lastChild.textContent.trim();
    return {
      header: ['btn-top-home', 'btn-top-donate', 'btn-top-support'].map(trailing),
      icons: ['btn-top-home', 'btn-top-donate', 'btn-top-support', 'btn-logout'].every((id) => byId(id).querySelector('svg')),
      tabs: ['nav-overview', 'nav-donate', 'nav-support'].map((id) => byId(id).textContent),
      verify: byId('btn-verify').textContent,
      play: byId('btn-play').querySelector('span').textContent,
      status: byId('patcher-status-text').textContent,
      file: byId('current-file-text').textContent,
      logout: trailing('btn-logout'),
      coins: [byId('donate-coins-preview').textContent, byId('donate-bonus-badge').textContent],
      cards: [...document.querySelectorAll('.lang-btn-card.active')].map((c) => c.dataset.lang),
      stored: localStorage.getItem('velmora_launcher_lang'),
    };
  });

const PT = {
  header: ['Início', 'Doar', 'Suporte'],
  icons: true,
  tabs: ['Visão Geral', '💎 Doações', '🎫 Suporte / Tickets'],
  verify: 'Verificar Arquivos',
  play: 'JOGAR',
  status: 'Pronto para iniciar.',
  file: 'Clique em JOGAR ou Verifique seus arquivos.',
  logout: 'Sair da Conta',
  coins: ['5.500 Coins', '+10% BÔNUS APLICADO'],
  cards: ['pt'],
  stored: 'pt',
};

test('the stored language relabels the page at start', async (t) => {
  const cases = [
    { name: 'none stored', storage: {}, expect: PT },
    {
      name: 'en',
      storage: { velmora_launcher_lang: 'en' },
      expect: {
        header: ['Home', 'Donate', 'Support'],
        icons: true,
        tabs: ['Overview', '💎 Donate', '🎫 Support / Tickets'],
        verify: 'Verify Files',
        play: 'PLAY',
        status: 'Ready to launch.',
        file: 'Click PLAY or verify your files.',
        logout: 'Sign Out',
        coins: ['5,500 Coins', '+10% BONUS APPLIED'],
        cards: ['en'],
        stored: 'en',
      },
    },
    {
      name: 'es',
      storage: { velmora_launcher_lang: 'es' },
      expect: {
        header: ['Inicio', 'Donar', 'Soporte'],
        icons: true,
        tabs: ['Resumen', '💎 Donar', '🎫 Soporte / Tickets'],
        verify: 'Verificar Archivos',
        play: 'JUGAR',
        status: 'Listo para iniciar.',
        file: 'Haz clic en JUGAR o verifica tus archivos.',
        logout: 'Cerrar Sesión',
        coins: ['5.500 Coins', '+10% DE BONO APLICADO'],
        cards: ['es'],
        stored: 'es',
      },
    },
    { name: 'unknown code', storage: { velmora_launcher_lang: 'fr' }, expect: { ...PT, cards: [], stored: 'fr' } },
  ];
  for (const c of cases) {
    await t.test(c.name, async (st) => {
      const h = await open(st, { storage: c.storage });
      assert.deepEqual(await labels(h), c.expect);
    });
  }
});

test('a line the page wrote follows a change of language', async (t) => {
  const h = await open(t);
  await h.page.evaluate(() => document.getElementById('btn-verify').click()); // no folder: the prompt line
  assert.equal((await labels(h)).file, 'Selecione um diretório para instalar o jogo.');
  await h.page.evaluate(() => document.querySelector('.lang-btn-card[data-lang="en"]').click());
  const now = await labels(h);
  assert.equal(now.status, 'Ready to launch.');
  assert.equal(now.file, 'Choose a folder to install the game.');
  assert.equal(now.verify, 'Verify Files');
  // The next selection applies the stored language again.
  await h.page.evaluate(() => document.querySelector('.game-item[data-game="archeage"]').click());
  assert.deepEqual((await labels(h)).header, ['Home', 'Donate', 'Support']);
});

const NEWS = [
  { tag: 'EVENTO', date: '01/03', title: 'Cerco de <i>Aden</i>', summary: 'Sábado às 20h.<script>bad()</script>' },
  { tag: 'PATCH', date: '28/02', title: 'Atualização 1.2', summary: 'Correções gerais.' },
];

const newsArea = (h) =>
  h.page.evaluate(() => {
    const area = document.getElementById('news-container');
    return {
      text: area.children.length === 1 && !area.querySelector('h4') ? area.textContent : null,
      cards: [...area.querySelectorAll('h4')].map((title) => {
        const card = title.parentElement;
        const [top, , summary] = card.children;
        return [top.children[0].textContent, top.children[1].textContent, title.textContent, summary.textContent];
      }),
      markup: area.querySelectorAll('i, script').length,
      empty: area.childNodes.length === 0,
    };
  });

test('news replies and what the area shows', async (t) => {
  const cases = [
    { name: 'two items', answer: { json: { success: true, news: NEWS } }, cards: NEWS.map((n) => [n.tag, n.date, n.title, n.summary]) },
    { name: 'success false', answer: { status: 404, json: { success: false } }, text: 'Nenhuma novidade no momento.' },
    { name: 'empty list', answer: { json: { success: true, news: [] } }, text: 'Nenhuma novidade no momento.' },
    { name: '500 with one item', answer: { status: 500, json: { success: true, news: [NEWS[1]] } }, cards: [['PATCH', '28/02', 'Atualização 1.2', 'Correções gerais.']] },
    { name: 'success without news', answer: { json: { success: true } }, empty: true },
    { name: 'not JSON', answer: { status: 502, body: '<html>' }, empty: true },
    { name: 'offline', answer: 'offline', empty: true },
  ];
  for (const c of cases) {
    await t.test(c.name, async (st) => {
      const h = await open(st, { api: { 'GET /api/news/lineage2_h5': c.answer } });
      await until(h, () => document.getElementById('news-container').textContent !== 'Carregando novidades...');
      const area = await newsArea(h);
      assert.equal(area.markup, 0);
      if (c.cards) assert.deepEqual(area.cards, c.cards);
      if (c.text) assert.equal(area.text, c.text);
      assert.equal(area.empty, Boolean(c.empty));
      assert.equal(h.api.requests.find((r) => r.path === '/api/news/lineage2_h5').headers.authorization, undefined);
    });
  }
});

test('news cards on the overview, and a late reply for an earlier game is dropped', async (t) => {
  const slow = deferred();
  const h = await open(t, {
    signedIn: true,
    storage: { velmora_path_lineage2_h5: 'C:\\L2' },
    api: {
      'GET /api/news/lineage2_h5': [{ json: { success: true, news: NEWS } }],
      'GET /api/news/sorrel_rework': slow,
      'GET /api/news/archeage': { json: { success: true, news: [{ tag: 'EM BREVE', date: '—', title: 'ArcheAge', summary: 'Aguarde.' }] } },
    },
  });
  await until(h, () => document.querySelectorAll('#news-container h4').length === 2);
  await h.screenshot('news');

  await h.page.click('.game-item[data-game="sorrel_rework"]');
  assert.equal(await h.page.textContent('#news-container'), 'Carregando novidades...');
  await h.page.click('.game-item[data-game="archeage"]');
  await until(h, () => document.querySelector('#news-container h4')?.textContent === 'ArcheAge');
  slow.resolve({ json: { success: true, news: NEWS } });
  await sleep(200);
  assert.deepEqual((await newsArea(h)).cards, [['EM BREVE', '—', 'ArcheAge', 'Aguarde.']]);
});

test('API calls ask for the chosen language, and choosing another loads the news in it', async (t) => {
  const h = await open(t, {
    signedIn: true,
    storage: { velmora_launcher_lang: 'es', velmora_path_lineage2_h5: 'C:\\L2' },
    api: { 'GET /api/news/lineage2_h5': { json: { success: true, news: NEWS } } },
  });
  await until(h, () => document.querySelectorAll('#news-container h4').length === 2);
  const asked = () => h.api.requests.map((r) => [r.path, r.headers['accept-language']]);
  assert.deepEqual(asked().sort(), [
    ['/api/news/lineage2_h5', 'es'],
    ['/api/news/lineage2_h5', 'es'],
    ['/auth/verify', 'es'],
  ]);
  await h.page.evaluate(() => document.querySelector('.lang-btn-card[data-lang="en"]').click());
  await h.api.waitForRequest((r) => r.headers['accept-language'] === 'en');
  assert.deepEqual(asked().at(-1), ['/api/news/lineage2_h5', 'en']);
  await h.page.evaluate(() => document.querySelector('.lang-btn-card[data-lang="pt"]').click());
  await h.api.waitForRequest((r) => r.headers['accept-language'] === 'pt-BR');
});
