// The whole page in the chosen language: every text the page writes itself follows a change of
// language, texts from the server and the native core stay as they came, and Portuguese is the page
// as delivered.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { deferred, reject } from './harness.mjs';
import { openStarted, until, eventually, click, emitDrawn, STORE } from './flow.mjs';

const USER = { display_name: 'Aria', velmora_coins: 100, quill_coins: 3 };
const SESSION = { token: 'acct', user: USER, games: [] };

// What the server says is shown as it is, whatever the language.
const FROM_SERVER = {
  tickets: [
    { id: 7, title: 'Quest travada', status: 'answered' },
    { id: 6, title: 'Bônus', status: 'closed', date_formatted: '28/02/2025' },
    { id: 5, title: 'Login', status: 'pending' },
  ],
  detail: {
    ticket: { id: 7, title: 'Quest travada', status: 'answered' },
    messages: [
      { sender_type: 'player', access_level: 0, author_name: '', time: '10:00', message: 'Não consigo entrar.' },
      { sender_type: 'staff', access_level: 150, author_name: 'Odin', time: '10:05', message: 'Verificando.' },
    ],
  },
};
const SERVER_TEXTS = [
  'Aria', '[#7] Quest travada', 'Quest travada', 'Bônus', 'Login', '28/02/2025', '10:00', '10:05',
  'Não consigo entrar.', '👑 [GM] Odin', 'Verificando.', '2600',
];
// Names, numbers and symbols that read the same in every language.
const NEUTRAL = [
  'VELMORA', 'Velmora Launcher', 'Velmora Coin', 'Velmora Coins', 'Quill Coin', '0', '3', '−', '✕', '••••••••••••',
  'R$', '0%', '100%',
  'Lineage II', 'High Five', 'Sorrel Rework', 'Master Class', 'Velmora Rework', 'Falcon', 'ArcheAge', 'Discord',
  'LINEAGE II: HIGH FIVE', 'Login Server:', 'Game Server:', 'Online', '🇧🇷 Português', '🇺🇸 English', '🇪🇸 Español',
  'C:\\L2', // the player's folder, in the folder field's tip
  'Downloads', '500 kB/s', '1 MB/s', '2 MB/s', '5 MB/s', '10 MB/s', '20 MB/s', '50 MB/s',
];
// Spanish words spelled as in Portuguese.
const SAME_IN_SPANISH = [
  'Minimizar', 'BIBLIOTECA', 'SERVIDOR OFICIAL', 'Cancelar', 'Discord Oficial', 'Quill Coin (Eventos)', 'Continuar',
  'ENVIAR', 'ENVIAR TICKET', 'Respondido', '+10% DE BONO APLICADO', '5.500 Coins', 'Pausar',
];

// Every text a player can read in the page, shown or hidden: text nodes, tooltips, placeholders, alt
// texts and accessible names, keyed by where they are.
function pageTexts(doc = document) {
  const where = (node) => {
    const steps = [];
    for (let n = node; n && n !== doc.documentElement; n = n.parentNode) {
      const kin = [...n.parentNode.childNodes].filter((sibling) => sibling.nodeName === n.nodeName);
      steps.unshift(n.id ? '#' + n.id : n.nodeName.toLowerCase() + ':' + kin.indexOf(n));
      if (n.id) break;
    }
    return steps.join('>');
  };
  const texts = { title: doc.title };
  const walker = doc.createTreeWalker(doc.body, NodeFilter.SHOW_TEXT);
  for (let node = walker.nextNode(); node; node = walker.nextNode()) {
    if (node.parentElement.closest('script, style')) continue;
    const text = node.textContent.replace(/\s+/g, ' ').trim();
    if (text) texts[where(node)] = text;
  }
  for (const element of doc.body.querySelectorAll('[title], [placeholder], [alt], [aria-label]')) {
    for (const name of ['title', 'placeholder', 'alt', 'aria-label']) {
      if (element.hasAttribute(name)) texts[where(element) + '@' + name] = element.getAttribute(name);
    }
  }
  return texts;
}

const snapshot = (h) => h.page.evaluate(pageTexts);

async function chooseLanguage(h, lang) {
  await h.page.click('#btn-toggle-dropdown');
  await h.page.click('#btn-user-settings');
  await h.page.click(`.lang-btn-card[data-lang="${lang}"]`);
  await h.page.click('#btn-close-user-settings');
}

// Texts of `now` that still read as in Portuguese, unless they are allowed to.
function untranslated(portuguese, now, allowed) {
  const same = new Set(allowed);
  return Object.entries(now).filter(([where, text]) => portuguese[where] === text && !same.has(text));
}

test('every text relabels in English and Spanish, and Portuguese comes back as it was', async (t) => {
  const h = await openStarted(t, {
    storage: { velmora_path_lineage2_h5: 'C:\\L2' },
    bridge: { store: { [STORE]: { velmora_session: SESSION } } },
    api: {
      // the start-up check keeps the balance; the donation's first balance check finds the credit
      'GET /auth/verify': [{ json: { user: USER, games: [] } }, { json: { user: { ...USER, velmora_coins: 2600 } } }],
      'GET /api/news/lineage2_h5': { json: { success: true, news: [] } },
      'GET /api/tickets': { json: { tickets: FROM_SERVER.tickets } },
      'GET /api/tickets/7': { json: FROM_SERVER.detail },
      'POST /api/auth/launcher-web-token': { json: { web_token: 'w' } },
    },
  });

  // Fill the page with what the page writes itself: news and ticket placeholders, status badges, the
  // chat, the donation's success message and a folder line.
  await click(h, 'btn-settings');
  await click(h, 'btn-save-settings');
  await click(h, 'nav-support');
  await until(h, () => document.querySelectorAll('.ticket-row').length === 3);
  await h.page.click('.ticket-row[data-id="7"]');
  await until(h, () => document.querySelectorAll('.chat-bubble').length === 2);
  await click(h, 'btn-close-ticket-chat');
  await click(h, 'nav-donate');
  await h.page.click('#btn-generate-donate');
  await until(h, () => document.getElementById('btn-generate-donate').disabled);
  await h.bridge.waitForCall('opener.openUrl');
  await h.page.clock.runFor(5000);
  await until(h, () => document.getElementById('modalDoacao').style.display === 'flex');
  await h.page.click('.btn-fechar-modal');
  await click(h, 'nav-overview');

  const portuguese = await snapshot(h);
  // The states above are all there to be relabelled.
  for (const text of ['Respondido', 'Resolvido', 'Aberto', 'Recente', 'Jogador', 'Nenhuma novidade no momento.', 'Pasta ativa: C:\\L2']) {
    assert.ok(Object.values(portuguese).includes(text), text);
  }

  await chooseLanguage(h, 'en');
  const english = await snapshot(h);
  assert.deepEqual(untranslated(portuguese, english, [...NEUTRAL, ...SERVER_TEXTS]), []);
  const accented = Object.values(english).filter((text) => /[À-ɏ]/.test(text));
  assert.deepEqual(accented.filter((text) => !NEUTRAL.includes(text) && !SERVER_TEXTS.includes(text)), []);
  for (const text of ['Answered', 'Resolved', 'Open', 'Recent', 'Player', 'No news at the moment.', 'Active folder: C:\\L2', '5,500 Coins', '2600']) {
    assert.ok(Object.values(english).includes(text), text);
  }
  assert.equal(await h.page.evaluate(() => document.documentElement.lang), 'en');

  await chooseLanguage(h, 'es');
  const spanish = await snapshot(h);
  assert.deepEqual(untranslated(portuguese, spanish, [...NEUTRAL, ...SERVER_TEXTS, ...SAME_IN_SPANISH]), []);
  // Letters that Portuguese has and Spanish does not.
  const portugueseLetters = Object.values(spanish).filter((text) => /[ãõçâêôÃÕÇÂÊÔ]/.test(text));
  assert.deepEqual(portugueseLetters.filter((text) => !NEUTRAL.includes(text) && !SERVER_TEXTS.includes(text)), []);

  await chooseLanguage(h, 'pt');
  assert.deepEqual(await snapshot(h), portuguese);
  assert.equal(await h.page.evaluate(() => document.documentElement.lang), 'pt-BR');
  assert.deepEqual(h.errors, []);
});

test('in Portuguese the started page shows every text as delivered', async (t) => {
  const h = await openStarted(t, {
    storage: { velmora_path_lineage2_h5: 'C:\\L2' },
    api: { 'GET /api/news/lineage2_h5': 'offline' },
  });
  const delivered = await h.page.evaluate(async (walk) => {
    const html = await (await fetch('./index.html')).text();
    return (0, eval)('(' + walk + ')')(new DOMParser().parseFromString(html, 'text/html'));
  }, pageTexts.toString());
  // The overlay is gone once the start has ended; everything else reads as delivered.
  for (const where of Object.keys(delivered)) if (where.startsWith('#global-loading')) delete delivered[where];
  assert.deepEqual(await snapshot(h), delivered);
});

test('messages and the folder dialog speak the language; native texts are passed on as they are', async (t) => {
  const cases = [
    {
      lang: 'en',
      invalidAmount: 'Please enter a valid amount of at least R$ 1.00.',
      dialogTitle: 'Choose the game folder',
      playFailed: 'The game could not be started:\n\nCliente do jogo não encontrado.',
      status: 'Verification failed.',
    },
    {
      lang: 'es',
      invalidAmount: 'Por favor, introduce un importe válido de al menos R$ 1,00.',
      dialogTitle: 'Elige la carpeta del juego',
      playFailed: 'No se pudo abrir el juego:\n\nCliente do jogo não encontrado.',
      status: 'Falló la verificación.',
    },
  ];
  const games = [{ game_id: 'lineage2_h5', game_account_name: 'aria', game_raw_token: 'tk' }];
  for (const c of cases) {
    await t.test(c.lang, async (st) => {
      const patchRun = deferred();
      const h = await openStarted(st, {
        storage: { velmora_launcher_lang: c.lang, velmora_path_lineage2_h5: 'C:\\L2' },
        bridge: {
          store: { [STORE]: { velmora_session: { ...SESSION, games } } },
          invoke: { executar_jogo: reject('Cliente do jogo não encontrado.'), verificar_e_atualizar_jogo: patchRun },
        },
        api: { 'GET /auth/verify': { status: 500 } },
      });
      await click(h, 'nav-donate');
      await h.page.fill('#donate-amount', '0');
      await click(h, 'btn-generate-donate');
      await eventually(() => h.alerts.length === 1);
      assert.equal(h.alerts[0], c.invalidAmount);

      await click(h, 'btn-browse-folder');
      assert.equal((await h.bridge.waitForCall('dialog.open')).args.title, c.dialogTitle);

      await click(h, 'btn-play');
      await eventually(() => h.alerts.length === 2);
      assert.equal(h.alerts[1], c.playFailed);

      // The patcher's lines stay as sent; the page's own failure line is in the language.
      await click(h, 'btn-verify');
      await h.bridge.waitForCall('verificar_e_atualizar_jogo');
      await emitDrawn(h, 'patcher-progress', { percentage: 40, status_text: 'Baixando arquivos...', file_text: 'system/L2.ini' });
      assert.equal(await h.page.textContent('#patcher-status-text'), 'Baixando arquivos...');
      patchRun.reject("Falha ao baixar o manifesto: Couldn't connect to server");
      await until(h, () => !document.getElementById('btn-verify').disabled);
      const lines = await h.page.evaluate(() =>
        ['patcher-status-text', 'current-file-text', 'patcher-percentage'].map((id) => document.getElementById(id).textContent),
      );
      assert.deepEqual(lines, [c.status, "Falha ao baixar o manifesto: Couldn't connect to server", '40%']);
    });
  }
});

test('the three tables hold the same keys, each with the same arguments and shape', async (t) => {
  const h = await openStarted(t, {});
  const tables = await h.page.evaluate(() =>
    Object.fromEntries(
      Object.entries(TRANSLATIONS).map(([lang, table]) => [
        lang,
        Object.fromEntries(
          Object.entries(table).map(([key, value]) => {
            const text = Array.isArray(value) ? JSON.stringify(value) : value;
            return [key, { list: Array.isArray(value), slots: [...new Set(text.match(/\{\d+\}/g) ?? [])].sort() }];
          }),
        ),
      ]),
    ),
  );
  assert.deepEqual(Object.keys(tables), ['pt', 'en', 'es']);
  assert.deepEqual(tables.en, tables.pt);
  assert.deepEqual(tables.es, tables.pt);
});

// Events as the native core sends them: the Portuguese texts, and each line's key and arguments.
const RUN_EVENTS = [
  [5, 'Conectando ao servidor...', 'patch_connecting', [], 'Baixando manifesto...', 'patch_fetching_manifest', []],
  [15, 'Verificando integridade...', 'patch_checking', [], 'Analisando: system\\l2.ini', 'patch_checking_file', ['system\\l2.ini']],
  [50, 'Baixando atualizações (1 de 2)...', 'patch_downloading', ['1', '2'], 'Baixando: system\\l2.ini', 'patch_downloading_file', ['system\\l2.ini']],
  [75, 'Baixando atualizações (2 de 2)...', 'patch_downloading', ['2', '2'], 'Baixando: L2.exe', 'patch_downloading_file', ['L2.exe']],
  [100, 'Arquivos atualizados!', 'patch_done', [], 'Pronto para jogar.', 'patch_ready', []],
].map(([percentage, status_text, status_key, status_args, file_text, file_key, file_args]) => ({
  percentage, status_text, file_text, status_key, status_args, file_key, file_args,
}));

test('a patch run in English and Spanish shows no Portuguese text of the launcher, during and after', async (t) => {
  const cases = [
    {
      lang: 'en',
      lines: [
        ['Connecting to the server...', 'Downloading the manifest...'],
        ['Checking integrity...', 'Checking: system\\l2.ini'],
        ['Downloading updates (1 of 2)...', 'Downloading: system\\l2.ini'],
        ['Downloading updates (2 of 2)...', 'Finishing the downloads in progress...'],
        ['Files updated!', 'Ready to play.'],
      ],
      failures: [
        ['Falha ao atualizar 1 de 2 arquivo(s).', 'Could not update 1 of 2 file(s).'],
        [
          'Falha de conexão em http://127.0.0.1:8080/patches/lineage2_h5/manifest.json: Could not connect to server',
          'Connection to http://127.0.0.1:8080/patches/lineage2_h5/manifest.json failed: Could not connect to server',
        ],
      ],
      failed: 'Verification failed.',
    },
    {
      lang: 'es',
      lines: [
        ['Conectando con el servidor...', 'Descargando el manifiesto...'],
        ['Comprobando integridad...', 'Analizando: system\\l2.ini'],
        ['Descargando actualizaciones (1 de 2)...', 'Descargando: system\\l2.ini'],
        ['Descargando actualizaciones (2 de 2)...', 'Terminando las descargas en curso...'],
        ['¡Archivos actualizados!', 'Listo para jugar.'],
      ],
      failures: [
        ['Servidor recusou o manifesto (HTTP 404 Not Found).', 'El servidor rechazó el manifiesto (HTTP 404 Not Found).'],
        ['No such file or directory (os error 2)', 'No such file or directory (os error 2)'], // the system's own words
      ],
      failed: 'Falló la verificación.',
    },
  ];
  for (const c of cases) {
    await t.test(c.lang, async (st) => {
      const runs = [deferred(), ...c.failures.map(() => deferred()), deferred()];
      let next = 0;
      const h = await openStarted(st, {
        storage: { velmora_launcher_lang: c.lang, velmora_path_lineage2_h5: 'C:\\L2' },
        bridge: { invoke: { verificar_e_atualizar_jogo: () => runs[next++].promise } },
      });
      const shown = () =>
        h.page.evaluate(() => ['patcher-status-text', 'current-file-text'].map((id) => document.getElementById(id).textContent));
      // What reads as the launcher's own Portuguese anywhere in the page (a text of the Portuguese table
      // that the language writes otherwise, or a native Portuguese line).
      const portuguese = () =>
        h.page.evaluate((lang) => {
          const own = Object.entries(TRANSLATIONS.pt)
            .filter(([key, value]) => typeof value === 'string' && value !== TRANSLATIONS[lang][key] && value.length > 4)
            .map(([, value]) => value.split(/\{\d+\}/)[0].trim())
            .filter((start) => start.length > 4);
          const text = document.body.innerText;
          return own.filter((start) => text.includes(start));
        }, c.lang);

      await click(h, 'btn-verify');
      await h.bridge.waitForCall('verificar_e_atualizar_jogo');
      for (const [i, event] of RUN_EVENTS.entries()) {
        await emitDrawn(h, 'patcher-progress', event);
        assert.deepEqual(await shown(), c.lines[i], event.status_text);
        assert.deepEqual(await portuguese(), [], event.status_text);
      }
      runs[0].resolve('Verificação concluída. 2 arquivo(s) atualizado(s).');
      await until(h, () => !document.getElementById('btn-verify').disabled);
      assert.deepEqual(await shown(), c.lines.at(-1));

      for (const [error, expected] of c.failures) {
        await click(h, 'btn-verify');
        await emitDrawn(h, 'patcher-progress', RUN_EVENTS[0]);
        runs[next - 1].reject(error);
        await until(h, () => !document.getElementById('btn-verify').disabled);
        assert.deepEqual(await shown(), [c.failed, expected]);
        assert.deepEqual(await portuguese(), [], error);
      }
      // A text the page does not know, or a key the table does not hold, is shown as it came.
      await click(h, 'btn-verify');
      await emitDrawn(h, 'patcher-progress', { ...RUN_EVENTS[2], status_key: 'patch_unknown', file_args: [] });
      assert.deepEqual(await shown(), ['Baixando atualizações (1 de 2)...', 'Baixando: system\\l2.ini']);
      // The lines follow a change of language like every text of the page.
      await h.page.evaluate(() => aplicarIdioma('pt'));
      await emitDrawn(h, 'patcher-progress', RUN_EVENTS[1]);
      await h.page.evaluate((lang) => aplicarIdioma(lang), c.lang);
      assert.deepEqual(await shown(), c.lines[1]);
      assert.deepEqual(h.errors, []);
    });
  }
});
