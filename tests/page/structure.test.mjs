// The page as delivered: its elements, fixed texts and initial states, its images, its theme and
// layers, the window buttons, tab switching and community links, and screenshots of the main screens.

import { describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { readFile, stat } from 'node:fs/promises';
import path from 'node:path';
import { startPage, reject, deferred, PAGE_DIR } from './harness.mjs';

// Answers that let the start sequence finish quickly with nobody signed in, and a stored game
// folder so that no folder prompt opens over the page.
const QUIET_API = {
  '/auth/verify': { status: 401, json: {} },
  '/api/news/lineage2_h5': { json: { success: true, news: [] } },
};
const FOLDER = { velmora_path_lineage2_h5: 'C:\\Games\\LineageII_HighFive' };

function open(options = {}) {
  return startPage({ api: QUIET_API, ...options, storage: { ...FOLDER, ...options.storage } });
}

/** Parses the page file as delivered, before any script touches it. */
async function staticDocument(page) {
  return page.evaluateHandle(async () => {
    const html = await (await fetch('./index.html')).text();
    return new DOMParser().parseFromString(html, 'text/html');
  });
}

async function waitForStart(h) {
  await h.page.waitForFunction(() => !document.getElementById('global-loading'), null, { timeout: 15000 });
}

/** Waits until every image the shown page uses (img elements and style backgrounds) has loaded. */
async function imagesReady(page) {
  await page.evaluate(async () => {
    const urls = new Set();
    for (const e of document.querySelectorAll('*')) {
      for (const m of getComputedStyle(e).backgroundImage.matchAll(/url\("([^"]+)"\)/g)) urls.add(m[1]);
    }
    for (const img of document.images) urls.add(img.src);
    await Promise.all([...urls].map((u) => Object.assign(new Image(), { src: u }).decode().catch(() => {})));
    await new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r)));
  });
}

/** Shows the launcher screen as a sign-in would, without depending on the sign-in flow. */
async function showLauncher(page) {
  await page.evaluate(() => {
    document.getElementById('auth-screen').classList.add('hidden');
    document.getElementById('launcher-screen').classList.remove('hidden');
    document.getElementById('logged-in-panel').style.display = 'flex';
    document.getElementById('player-name-header').textContent = 'Aldric';
    document.getElementById('header-velmora-coins').textContent = '12500';
    document.getElementById('header-quill-coins').textContent = '340';
  });
}

describe('the delivered page', () => {
  test('document shell: language, head, body order and the classic scripts last', async (t) => {
    const h = await open();
    t.after(() => h.close());
    const doc = await staticDocument(h.page);
    const shell = await doc.evaluate((d) => ({
      lang: d.documentElement.lang,
      charset: d.characterSet,
      title: d.title,
      viewport: d.querySelector('meta[name=viewport]')?.content,
      stylesheet: d.querySelector('head link[rel=stylesheet]')?.getAttribute('href'),
      bodyOrder: [...d.body.children].map((e) => e.id || e.tagName.toLowerCase() + '.' + e.className),
      scripts: [...d.body.querySelectorAll('script')].map((s) => ({ src: s.getAttribute('src'), type: s.getAttribute('type') })),
    }));
    assert.deepEqual(shell, {
      lang: 'pt-BR',
      charset: 'UTF-8',
      title: 'Velmora Launcher',
      viewport: 'width=device-width, initial-scale=1.0',
      stylesheet: 'styles.css',
      bodyOrder: [
        'global-loading',
        'header.app-header',
        'auth-screen',
        'launcher-screen',
        'settings-modal',
        'ticket-modal',
        'ticket-chat-modal',
        'user-settings-modal',
        'modalDoacao',
        'script.',
        'script.',
        'script.',
        'script.',
      ],
      // The texts first, then the script that uses them, then the keyboard handling built on it.
      scripts: ['translations.js', 'native-texts.js', 'main.js', 'keyboard.js'].map((src) => ({ src, type: null })),
    });
  });

  test('elements: tags, classes, fixed texts and initial states', async (t) => {
    const h = await open();
    t.after(() => h.close());
    const doc = await staticDocument(h.page);

    // [selector, tag, classes (exactly), text (trimmed textContent) or undefined]
    const elements = [
      ['#global-loading', 'DIV', '', 'CARREGANDO VELMORA...'],
      ['header', 'HEADER', 'app-header', undefined],
      ['.logo h2', 'H2', '', 'VELMORA'],
      ['#logged-in-panel', 'DIV', 'user-panel', undefined],
      ['#header-velmora-coins', 'SPAN', 'coin-chip', '0'],
      ['#header-quill-coins', 'SPAN', 'coin-chip', '0'],
      ['#btn-top-home', 'BUTTON', 'quick-btn', 'Início'],
      ['#btn-top-donate', 'BUTTON', 'quick-btn', 'Doar'],
      ['#btn-top-support', 'BUTTON', 'quick-btn', 'Suporte'],
      ['#player-name-header', 'SPAN', '', 'Guerreiro'],
      ['#user-dropdown-menu', 'DIV', 'user-dropdown-menu hidden', 'Configurações Sair da Conta'],
      ['#btn-minimize', 'BUTTON', 'win-btn', '\u2212'],
      ['#btn-close', 'BUTTON', 'win-btn close', '\u2715'],
      ['#auth-screen', 'MAIN', 'screen-container auth-background', undefined],
      ['.auth-header h1', 'H1', '', 'VELMORA'],
      ['.auth-header p', 'P', '', 'Acesse sua Master Account'],
      ['#auth-alert', 'DIV', 'alert-box hidden', ''],
      ['#login-form', 'FORM', 'auth-form', undefined],
      ['#btn-login-submit', 'BUTTON', 'btn-primary auth-submit-btn', 'ENTRAR NO LAUNCHER'],
      ['#launcher-screen', 'MAIN', 'screen-container launcher-layout hidden', undefined],
      ['aside', 'ASIDE', 'game-sidebar', undefined],
      ['.sidebar-label', 'DIV', 'sidebar-label', 'BIBLIOTECA'],
      ['section', 'SECTION', 'main-content', undefined],
      ['.game-nav-tabs', 'NAV', 'game-nav-tabs', undefined],
      ['#nav-overview', 'BUTTON', 'game-tab-btn active', 'Visão Geral'],
      ['#nav-donate', 'BUTTON', 'game-tab-btn', '💎 Doações'],
      ['#nav-support', 'BUTTON', 'game-tab-btn', '🎫 Suporte / Tickets'],
      ['#dot-login', 'SPAN', 'dot online', ''],
      ['#dot-game', 'SPAN', 'dot online', ''],
      ['#text-status-login', 'STRONG', '', 'Online'],
      ['#text-status-game', 'STRONG', '', 'Online'],
      ['#tab-overview', 'DIV', 'game-tab-content active', undefined],
      ['#tab-donate', 'DIV', 'game-tab-content hidden', undefined],
      ['#tab-tickets', 'DIV', 'game-tab-content hidden', undefined],
      ['.badge-tag', 'SPAN', 'badge-tag', 'SERVIDOR OFICIAL'],
      ['.game-main-title', 'H1', 'game-main-title', 'LINEAGE II: HIGH FIVE'],
      [
        '.game-desc',
        'P',
        'game-desc',
        'A batalha pelo controle de Aden começou. Prepare seus itens e junte-se à guerra de cercos.',
      ],
      ['#news-container', 'DIV', '', ''],
      ['#patcher-status-text', 'SPAN', '', 'Pronto para iniciar.'],
      ['#patcher-percentage', 'SPAN', 'percentage', '100%'],
      ['#progress-bar-fill', 'DIV', 'progress-fill', ''],
      ['#current-file-text', 'DIV', 'file-text', 'Clique em JOGAR ou Verifique seus arquivos.'],
      ['#btn-settings', 'BUTTON', 'btn-secondary', ''],
      ['#btn-verify', 'BUTTON', 'btn-secondary', 'Verificar Arquivos'],
      ['#btn-play', 'BUTTON', 'btn-primary btn-play', 'JOGAR'],
      ['#tab-donate h2', 'H2', '', 'Apoie o Servidor & Receba Velmora Coins'],
      ['#donate-coins-preview', 'H3', '', '5.500 Coins'],
      ['#donate-bonus-badge', 'SPAN', 'donate-bonus-badge', '+10% BÔNUS APLICADO'],
      ['#btn-generate-donate', 'BUTTON', 'btn-primary', 'IR PARA PAGAMENTO SEGURO'],
      ['.tickets-header h2', 'H2', '', 'Meus Chamados de Suporte'],
      ['#btn-new-ticket', 'BUTTON', 'btn-primary', '+ NOVO TICKET'],
      ['.tickets-list', 'DIV', 'tickets-list', ''],
      ['#settings-modal', 'DIV', 'modal-overlay hidden', undefined],
      ['#settings-modal h2', 'H2', '', 'Configurações do Jogo'],
      ['#btn-browse-folder', 'BUTTON', 'btn-secondary', 'Procurar...'],
      ['#btn-close-settings', 'BUTTON', 'btn-secondary', 'Cancelar'],
      ['#btn-save-settings', 'BUTTON', 'btn-primary', 'Salvar Alterações'],
      ['#ticket-modal', 'DIV', 'modal-overlay hidden', undefined],
      ['#new-ticket-form', 'FORM', 'auth-form', undefined],
      ['#btn-close-ticket-modal', 'BUTTON', 'btn-secondary', 'Cancelar'],
      ['#new-ticket-form button[type=submit]', 'BUTTON', 'btn-primary', 'ENVIAR TICKET'],
      ['#ticket-chat-modal', 'DIV', 'modal-overlay hidden', undefined],
      ['#ticket-chat-modal .modal-card', 'DIV', 'modal-card ticket-chat-card', undefined],
      ['#chat-ticket-status', 'SPAN', 'ticket-status open', 'Aberto'],
      ['#chat-ticket-title', 'H2', '', 'Título do Chamado'],
      ['#btn-close-ticket-chat', 'BUTTON', 'win-btn close', '\u2715'],
      ['#ticket-messages-box', 'DIV', 'ticket-messages-box', ''],
      ['#ticket-reply-form', 'FORM', 'ticket-reply-form', undefined],
      ['#ticket-reply-form button[type=submit]', 'BUTTON', 'btn-primary btn-send-reply', 'ENVIAR'],
      ['#user-settings-modal', 'DIV', 'modal-overlay hidden', undefined],
      ['#user-settings-modal h2', 'H2', '', 'Configurações do Launcher'],
      ['#btn-close-user-settings', 'BUTTON', 'win-btn close', '\u2715'],
      ['#btn-clear-cache', 'BUTTON', 'btn-secondary', '🗑️ Limpar Cache e Desconectar'],
      ['#modalDoacao', 'DIV', 'modal-overlay', undefined],
      ['#modalDoacao h2', 'H2', '', 'Doação Confirmada!'],
      ['#modalDoacao .btn-fechar-modal', 'BUTTON', 'btn-fechar-modal', 'Continuar'],
    ];
    const found = await doc.evaluate(
      (d, list) =>
        list.map(([selector]) => {
          const e = d.querySelector(selector);
          return e ? [selector, e.tagName, e.className.trim ? e.className : '', e.textContent.replace(/\s+/g, ' ').trim()] : [selector, null];
        }),
      elements,
    );
    for (const [i, [selector, tag, classes, text]] of elements.entries()) {
      const [, foundTag, foundClasses, foundText] = found[i];
      assert.equal(foundTag, tag, `${selector}: tag`);
      assert.equal(foundClasses, classes, `${selector}: classes`);
      if (text !== undefined) assert.equal(foundText, text, `${selector}: text`);
    }

    const details = await doc.evaluate((d) => {
      const attr = (sel, name) => d.querySelector(sel)?.getAttribute(name) ?? null;
      const texts = (sel) => [...d.querySelectorAll(sel)].map((e) => e.textContent.replace(/\s+/g, ' ').trim());
      return {
        dragRegions: [...d.querySelectorAll('[data-drag-region]')].map((e) => e.className),
        panelDisplay: d.getElementById('logged-in-panel').style.display,
        donationModalDisplay: d.getElementById('modalDoacao').style.display,
        badgeDisplay: d.getElementById('donate-bonus-badge').style.display,
        fillWidth: d.getElementById('progress-bar-fill').style.width,
        logoAlt: attr('.logo img', 'alt'),
        wallet: [...d.querySelectorAll('.wallet > *')].map((b) => [
          b.getAttribute('title'),
          b.querySelector('img').alt,
          b.querySelector('img').getAttribute('src'),
          b.querySelector('[id]').id,
        ]),
        // the language switch replaces only the label after the icon
        quickLabels: [...d.querySelectorAll('.quick-actions button')].map((b) => [
          b.firstElementChild.tagName.toLowerCase(),
          b.lastChild.nodeType,
          b.lastChild.textContent,
        ]),
        games: [...d.querySelectorAll('ul.game-list > li')].map((li) => [
          li.className,
          li.dataset.game,
          li.querySelector('.game-icon').className,
          li.querySelector('.game-info .game-name').textContent,
          li.querySelector('.game-info .game-sub').textContent,
        ]),
        socials: [...d.querySelectorAll('.sidebar-social-links > .btn-social')].map((b) => [
          b.textContent.trim(),
          b.querySelector('span').className,
          b.title,
          b.hasAttribute('data-url'),
        ]),
        tabs: [...d.querySelectorAll('.game-tab-btn')].map((b) => [b.id, b.dataset.tab]),
        statusLines: texts('.status-item'),
        inputs: {
          email: [attr('#email', 'type'), d.getElementById('email').required, !!attr('#email', 'placeholder')],
          password: [attr('#password', 'type'), d.getElementById('password').required, attr('#password', 'placeholder')],
          amount: [attr('#donate-amount', 'type'), attr('#donate-amount', 'min'), attr('#donate-amount', 'step'), attr('#donate-amount', 'value')],
          gamePath: [attr('#game-path-input', 'type'), d.getElementById('game-path-input').readOnly],
          ticketTitle: [d.getElementById('ticket-title').required, attr('#ticket-title', 'placeholder')],
          ticketMessage: [d.getElementById('ticket-message').tagName, attr('#ticket-message', 'rows'), d.getElementById('ticket-message').required, attr('#ticket-message', 'placeholder')],
          reply: [attr('#reply-message-text', 'rows'), d.getElementById('reply-message-text').required, attr('#reply-message-text', 'placeholder')],
          activeTicket: attr('#active-ticket-id', 'type'),
          closeTicketModalType: attr('#btn-close-ticket-modal', 'type'),
        },
        labels: texts('label'),
        categories: [...d.querySelectorAll('#ticket-category option')].map((o) => [o.value, o.textContent]),
        categoryClass: d.getElementById('ticket-category').className,
        langCards: [...d.querySelectorAll('.lang-btn-card')].map((c) => [c.dataset.lang, c.textContent, c.classList.contains('active')]),
        paragraphs: texts('#settings-modal p, #ticket-modal > .modal-card > p, #user-settings-modal p, #tab-donate p, #tab-tickets p, .auth-footer p'),
        settingsHeadings: texts('.settings-section h3'),
        donationParagraph: d.querySelector('#modalDoacao p').innerHTML,
        donateLabels: texts('.donate-preview-label'),
      };
    });
    assert.deepEqual(details.dragRegions, ['app-header', 'logo']);
    assert.equal(details.panelDisplay, 'none');
    assert.equal(details.donationModalDisplay, 'none');
    assert.equal(details.badgeDisplay, 'inline-block');
    assert.equal(details.fillWidth, '100%');
    assert.equal(details.logoAlt, 'Logo Velmora');
    assert.deepEqual(details.wallet, [
      ['Velmora Coin', 'Velmora Coin', './assets/icone-velmora-coin.png', 'header-velmora-coins'],
      ['Quill Coin (Eventos)', 'Quill Coin', './assets/icone-quill-coin.png', 'header-quill-coins'],
    ]);
    assert.deepEqual(details.quickLabels, [
      ['svg', 3, 'Início'],
      ['svg', 3, 'Doar'],
      ['svg', 3, 'Suporte'],
    ]);
    assert.deepEqual(details.games, [
      ['game-item active', 'lineage2_h5', 'game-icon icon-l2', 'Lineage II', 'High Five'],
      ['game-item', 'sorrel_rework', 'game-icon icon-sorrel', 'Sorrel Rework', 'Master Class'],
      ['game-item', 'velmora_rework_falcon', 'game-icon icon-falcon', 'Velmora Rework', 'Falcon'],
      ['game-item', 'archeage', 'game-icon icon-archeage', 'ArcheAge', 'Em Breve'],
    ]);
    assert.deepEqual(details.socials, [
      ['Site', 'custom-icon icon-site', 'Site Oficial', true],
      ['Discord', 'custom-icon icon-discord', 'Discord Oficial', true],
    ]);
    assert.deepEqual(details.tabs, [
      ['nav-overview', 'tab-overview'],
      ['nav-donate', 'tab-donate'],
      ['nav-support', 'tab-tickets'],
    ]);
    assert.deepEqual(details.statusLines, ['Login Server: Online', 'Game Server: Online']);
    assert.deepEqual(details.inputs, {
      email: ['email', true, true],
      password: ['password', true, '••••••••••••'],
      amount: ['number', '1', '1', '50'],
      gamePath: ['text', true],
      ticketTitle: [true, 'Ex: Problema com quest de Subclass'],
      ticketMessage: ['TEXTAREA', '4', true, 'Descreva com detalhes o que está acontecendo...'],
      reply: ['2', true, 'Escreva sua resposta para a staff...'],
      activeTicket: 'hidden',
      closeTicketModalType: 'button',
    });
    assert.deepEqual(details.labels, [
      'E-mail',
      'Senha',
      'Valor da Contribuição (R$):',
      'Título do Chamado',
      'Categoria',
      'Mensagem Detalhada',
      'Limite de velocidade para todos os downloads do Launcher:',
    ]);
    assert.deepEqual(details.categories, [
      ['bug', 'Reportar Bug / Problema Técnico'],
      ['donate', 'Dúvida sobre Doação / Velmora Coins'],
      ['account', 'Problema com Conta / Personagem'],
      ['other', 'Outros Assuntos'],
    ]);
    assert.equal(details.categoryClass, 'custom-select');
    assert.deepEqual(details.langCards, [
      ['pt', '🇧🇷 Português', true],
      ['en', '🇺🇸 English', false],
      ['es', '🇪🇸 Español', false],
    ]);
    assert.deepEqual(details.paragraphs, [
      'Ainda não tem uma conta?',
      'Acesse o Painel Web pelo site para se cadastrar.',
      'Sua contribuição mantém o servidor online. Digite o valor que deseja contribuir e receba bônus exclusivos!',
      'Você vai receber:',
      'O pagamento será processado em ambiente 100% seguro pelo Mercado Pago.',
      'Converse diretamente com a staff sem precisar sair do Launcher.',
      'Selecione onde o jogo está instalado no seu PC:',
      'Sua dúvida ou problema será enviado diretamente para a nossa staff:',
      'Selecione o idioma da interface do Launcher:',
      'Limite de velocidade para todos os downloads do Launcher:',
      'Limpe o cache local caso esteja com problemas no Auto-Login.',
    ]);
    assert.deepEqual(details.settingsHeadings, ['Idioma / Language', 'Downloads', 'Manutenção & Sessão']);
    assert.equal(
      details.donationParagraph,
      'Seu pagamento foi aprovado e o bônus já foi calculado.<br>Seu saldo de Velmora Coins foi atualizado. Bom jogo!',
    );
  });

  test('accessibility: named icon buttons, labelled modal dialogs, line icons', async (t) => {
    const h = await open();
    t.after(() => h.close());
    const doc = await staticDocument(h.page);
    const report = await doc.evaluate((d) => ({
      unnamedButtons: [...d.querySelectorAll('button')]
        .filter((b) => !/[\p{L}\p{N}]/u.test(b.textContent) && !b.getAttribute('aria-label'))
        .map((b) => b.id || b.outerHTML.slice(0, 60)),
      iconButtonNames: ['btn-minimize', 'btn-close', 'btn-settings', 'btn-close-ticket-chat', 'btn-close-user-settings'].map(
        (id) => [id, d.getElementById(id).getAttribute('aria-label'), d.getElementById(id).title],
      ),
      modals: [...d.querySelectorAll('.modal-overlay')].map((m) => {
        const label = d.getElementById(m.getAttribute('aria-labelledby') ?? '');
        return [m.id, m.getAttribute('role'), m.getAttribute('aria-modal'), label && m.contains(label) ? label.tagName : null];
      }),
      badIcons: [...d.querySelectorAll('svg')]
        .filter(
          (s) =>
            s.getAttribute('viewBox') !== '0 0 24 24' ||
            s.getAttribute('stroke') !== 'currentColor' ||
            s.getAttribute('stroke-width') !== '2' ||
            s.getAttribute('fill') !== 'none' ||
            s.getAttribute('aria-hidden') !== 'true',
        )
        .map((s) => s.parentElement.id),
      iconCount: d.querySelectorAll('svg').length,
      unlabelledFields: [...d.querySelectorAll('input:not([type=hidden]), select, textarea')]
        .filter((f) => !f.getAttribute('aria-label') && !(f.id && d.querySelector(`label[for="${f.id}"]`)))
        .map((f) => f.id),
    }));
    assert.deepEqual(report.unnamedButtons, []);
    assert.deepEqual(report.iconButtonNames, [
      ['btn-minimize', 'Minimizar', 'Minimizar'],
      ['btn-close', 'Fechar', 'Fechar'],
      ['btn-settings', 'Configurar pasta do jogo', 'Configurar pasta do jogo'],
      ['btn-close-ticket-chat', 'Fechar', 'Fechar'],
      ['btn-close-user-settings', 'Fechar', 'Fechar'],
    ]);
    assert.deepEqual(report.modals, [
      ['settings-modal', 'dialog', 'true', 'H2'],
      ['ticket-modal', 'dialog', 'true', 'H2'],
      ['ticket-chat-modal', 'dialog', 'true', 'H2'],
      ['user-settings-modal', 'dialog', 'true', 'H2'],
      ['modalDoacao', 'dialog', 'true', 'H2'],
    ]);
    assert.deepEqual(report.badIcons, []);
    assert.equal(report.iconCount, 8);
    assert.deepEqual(report.unlabelledFields, []);

    // keyboard focus draws the gold outline
    await waitForStart(h);
    await h.page.keyboard.press('Tab');
    await h.page.waitForTimeout(300); // buttons animate their changes over 0.2 s
    const focused = await h.page.evaluate(() => {
      const e = document.activeElement;
      const s = getComputedStyle(e);
      return { id: e.id, style: s.outlineStyle, color: s.outlineColor, width: s.outlineWidth };
    });
    assert.notEqual(focused.id, '');
    assert.deepEqual([focused.style, focused.color, focused.width], ['solid', 'rgb(212, 175, 55)', '2px']);
  });
});

describe('images', () => {
  const ASSETS = [
    // [file, type, minimum width, maximum bytes]
    ['logo-velmora.png', 'image/png', 48, 40_000],
    ['icone-velmora-coin.png', 'image/png', 70, 60_000],
    ['icone-quill-coin.png', 'image/png', 50, 60_000],
    ['icone-l2.png', 'image/png', 72, 60_000],
    ['icone-sorrel.png', 'image/png', 72, 60_000],
    ['icone-falcon.png', 'image/png', 72, 60_000],
    ['icone-archeage.png', 'image/png', 72, 60_000],
    ['icone-site.png', 'image/png', 58, 60_000],
    ['icone-discord.png', 'image/png', 36, 60_000],
    ['fundo-l2.jpg', 'image/jpeg', 1180, 150_000],
    ['fundo-sorrel.jpg', 'image/jpeg', 1180, 150_000],
    ['fundo-falcon.jpg', 'image/jpeg', 1180, 150_000],
    ['fundo-archeage.jpg', 'image/jpeg', 1180, 150_000],
  ];
  const MAGIC = { 'image/png': '89504e47', 'image/jpeg': 'ffd8ff' };

  test('every asset is a real image of its type, sharp enough for its box and small', async (t) => {
    const h = await open();
    t.after(() => h.close());
    for (const [file, type, minWidth, maxBytes] of ASSETS) {
      const bytes = await readFile(path.join(PAGE_DIR, 'assets', file));
      assert.ok(bytes.toString('hex').startsWith(MAGIC[type]), `${file}: ${type} signature`);
      assert.ok((await stat(path.join(PAGE_DIR, 'assets', file))).size <= maxBytes, `${file}: at most ${maxBytes} bytes`);
      const decoded = await h.page.evaluate(async (src) => {
        const img = new Image();
        img.src = src;
        await img.decode();
        return [img.naturalWidth, img.naturalHeight];
      }, './assets/' + file);
      assert.ok(decoded[0] >= minWidth, `${file}: ${decoded[0]} px wide, want ${minWidth}`);
      if (type === 'image/jpeg') assert.deepEqual(decoded, [1180, 720], `${file}: background size`);
      else assert.equal(decoded[0], decoded[1], `${file}: square`);
    }
  });

  test('the page and style sheet reach every image, at the sizes of the theme', async (t) => {
    const h = await open();
    t.after(() => h.close());
    await waitForStart(h);
    await showLauncher(h.page);
    await h.page.click('#btn-top-donate');
    const seen = await h.page.evaluate(async () => {
      const box = (e) => {
        const r = e.getBoundingClientRect();
        return [Math.round(r.width), Math.round(r.height)];
      };
      const imgs = [...document.querySelectorAll('img')].map((img) => [
        img.getAttribute('src'),
        img.complete && img.naturalWidth > 0,
        box(img),
      ]);
      const backgrounds = {};
      for (const sel of ['.icon-l2', '.icon-sorrel', '.icon-falcon', '.icon-archeage', '.icon-site', '.icon-discord', '.main-content']) {
        const e = document.querySelector(sel);
        const urls = [...getComputedStyle(e).backgroundImage.matchAll(/url\("([^"]+)"\)/g)].map((m) => m[1]);
        const loaded = await Promise.all(
          urls.map(async (u) => {
            const img = new Image();
            img.src = u;
            return img.decode().then(
              () => u.split('/').pop(),
              () => 'broken:' + u,
            );
          }),
        );
        backgrounds[sel] = [loaded, box(e)];
      }
      return { imgs, backgrounds, header: Math.round(document.querySelector('header').getBoundingClientRect().height) };
    });
    assert.deepEqual(seen.imgs, [
      ['./assets/logo-velmora.png', true, [24, 24]],
      ['./assets/icone-velmora-coin.png', true, [35, 35]],
      ['./assets/icone-quill-coin.png', true, [25, 25]],
      ['./assets/icone-velmora-coin.png', true, [28, 28]],
    ]);
    assert.deepEqual(seen.backgrounds, {
      '.icon-l2': [['icone-l2.png'], [36, 36]],
      '.icon-sorrel': [['icone-sorrel.png'], [36, 36]],
      '.icon-falcon': [['icone-falcon.png'], [36, 36]],
      '.icon-archeage': [['icone-archeage.png'], [36, 36]],
      '.icon-site': [['icone-site.png'], [29, 29]],
      '.icon-discord': [['icone-discord.png'], [18, 18]],
      '.main-content': [['fundo-l2.jpg'], [930, 720 - seen.header]],
    });
  });
});

describe('theme and layers', () => {
  test('theme colours and the global rules', async (t) => {
    const h = await open();
    t.after(() => h.close());
    const theme = await h.page.evaluate(() => {
      const root = getComputedStyle(document.documentElement);
      const names = ['--bg-primary', '--bg-secondary', '--bg-tertiary', '--accent-gold', '--accent-gold-hover', '--accent-gold-glow',
        '--text-primary', '--text-muted', '--border-color', '--success-green', '--error-red'];
      const body = getComputedStyle(document.body);
      const probe = document.createElement('div');
      probe.className = 'hidden';
      probe.style.display = 'block';
      document.body.append(probe);
      return {
        vars: Object.fromEntries(names.map((n) => [n, root.getPropertyValue(n).trim()])),
        body: [body.backgroundColor, body.color, body.overflow, body.display, body.flexDirection, body.userSelect],
        hiddenBeatsInline: getComputedStyle(probe).display,
      };
    });
    assert.deepEqual(theme.vars, {
      '--bg-primary': '#050507',
      '--bg-secondary': '#0e0e12',
      '--bg-tertiary': '#17171f',
      '--accent-gold': '#d4af37',
      '--accent-gold-hover': '#f1d26a',
      '--accent-gold-glow': 'rgba(212, 175, 55, 0.35)',
      '--text-primary': '#ffffff',
      '--text-muted': '#8e8e9c',
      '--border-color': '#22222d',
      '--success-green': '#10b981',
      '--error-red': '#ef4444',
    });
    assert.deepEqual(theme.body, ['rgb(5, 5, 7)', 'rgb(255, 255, 255)', 'hidden', 'flex', 'column', 'none']);
    assert.equal(theme.hiddenBeatsInline, 'none');
  });

  test('panels are blurred behind, except where the shell says frames are composited without a GPU', async (t) => {
    const panels = ['.game-tab-btn', '.server-status-bar', '.action-footer', '.tickets-container', '.modal-overlay'];
    const blurs = (h) => h.page.evaluate((selectors) => selectors.map((selector) => {
      const element = document.querySelector(selector);
      return element ? getComputedStyle(element).backdropFilter : `${selector} missing`;
    }), panels);
    const withGpu = await open();
    t.after(() => withGpu.close());
    assert.ok((await blurs(withGpu)).every((filter) => /^blur\(\d+px\)$/.test(filter)), String(await blurs(withGpu)));
    const software = await open({ config: { softwareRendering: true } });
    t.after(() => software.close());
    assert.deepEqual(await blurs(software), panels.map(() => 'none'));
  });

  test('window buttons stay usable over an open modal, but not over the loading overlay', async (t) => {
    const updateCheck = deferred();
    const h = await open({
      bridge: { invoke: { minimizar_launcher: reject('falhou') }, answers: { 'updater.check': updateCheck } },
    });
    t.after(() => h.close());
    const hitAt = (selector) =>
      h.page.evaluate((target) => {
        const r = document.querySelector(target).getBoundingClientRect();
        const hit = document.elementFromPoint(r.x + r.width / 2, r.y + r.height / 2);
        return hit.closest('[id]')?.id ?? hit.tagName;
      }, selector);

    // the start sequence waits on the update check: the loading overlay still covers everything
    await h.bridge.waitForCall('updater.check');
    assert.equal(await hitAt('#btn-close'), 'global-loading');
    updateCheck.resolve(null);
    await waitForStart(h);

    assert.equal(await hitAt('#btn-close'), 'btn-close', 'reachable on the sign-in screen');
    assert.equal(await hitAt('.logo h2'), 'HEADER', 'a press on the logo reaches the drag region');
    await showLauncher(h.page);
    for (const modal of ['settings-modal', 'ticket-chat-modal']) {
      await h.page.evaluate((id) => document.getElementById(id).classList.remove('hidden'), modal);
      assert.equal(await hitAt('#btn-close'), 'btn-close', `above ${modal}`);
      assert.equal(await hitAt('#btn-minimize'), 'btn-minimize', `above ${modal}`);
      assert.notEqual(await hitAt('#btn-top-home'), 'btn-top-home', `${modal} covers the rest of the header`);
      await h.page.evaluate((id) => document.getElementById(id).classList.add('hidden'), modal);
    }

    // a real click through the open modal reaches the native commands; a failed command is ignored
    await h.page.evaluate(() => document.getElementById('settings-modal').classList.remove('hidden'));
    await h.page.click('#btn-minimize');
    await h.page.click('#btn-close');
    await h.bridge.waitForCall('fechar_launcher');
    assert.deepEqual(
      h.bridge.calls.filter((c) => ['minimizar_launcher', 'fechar_launcher'].includes(c.command)).map((c) => c.command),
      ['minimizar_launcher', 'fechar_launcher'],
    );
    assert.deepEqual(h.errors, []);

    // layer order and no stacking context above the window buttons
    const layers = await h.page.evaluate(() => {
      const z = (sel) => getComputedStyle(document.querySelector(sel)).zIndex;
      const contexts = [];
      for (let e = document.getElementById('btn-close').parentElement; e; e = e.parentElement) {
        const s = getComputedStyle(e);
        if ((s.position !== 'static' && s.zIndex !== 'auto') || s.transform !== 'none' || s.filter !== 'none' ||
            s.backdropFilter !== 'none' || Number(s.opacity) < 1 || s.isolation === 'isolate') {
          contexts.push(e.tagName + '.' + e.className);
        }
      }
      const region = (sel) => getComputedStyle(document.querySelector(sel)).webkitAppRegion ?? 'unsupported';
      return {
        winBtn: z('.win-btn'),
        modal: z('.modal-overlay'),
        sidebar: z('.game-sidebar'),
        menu: z('#user-dropdown-menu'),
        contexts,
        regions: ['header', '#btn-close', '.wallet', '.user-dropdown-container', '#btn-top-home'].map(region),
      };
    });
    assert.deepEqual(layers, {
      winBtn: '10001',
      modal: '9999',
      sidebar: '10',
      menu: '999',
      contexts: [],
      regions: ['drag', 'no-drag', 'no-drag', 'no-drag', 'no-drag'],
    });
  });

  test('play and verify buttons: enabled, hovered and disabled looks', async (t) => {
    const h = await open();
    t.after(() => h.close());
    await waitForStart(h);
    await showLauncher(h.page);
    // The stored folder starts a verification 800 ms after load; once it has ended the page leaves both
    // buttons alone.
    await h.bridge.waitForCall('verificar_e_atualizar_jogo');
    await h.page.waitForFunction(() => !document.getElementById('btn-verify').disabled);
    const look = (id) =>
      h.page.evaluate((target) => {
        const s = getComputedStyle(document.getElementById(target));
        return { bg: s.backgroundImage !== 'none' ? 'gradient' : s.backgroundColor, color: s.color, transform: s.transform, cursor: s.cursor, shadow: s.boxShadow };
      }, id);
    // Transitions of 0.2 s: wait for them to end rather than for a time, which a busy machine outlasts.
    const settle = () =>
      h.page.evaluate(async () => {
        // A transition cut short by a newer one rejects; wait for whatever runs after it.
        for (let running = document.getAnimations(); running.length > 0; running = document.getAnimations()) {
          await Promise.all(running.map((a) => a.finished.catch(() => {})));
        }
      });

    await h.page.evaluate(() => {
      for (const id of ['btn-play', 'btn-verify']) document.getElementById(id).disabled = false;
    });
    const size = await h.page.locator('#btn-play').boundingBox();
    assert.deepEqual([size.width, size.height], [170, 48]);
    await h.page.hover('#btn-play');
    await settle();
    const hovered = await look('btn-play');
    assert.equal(hovered.bg, 'gradient');
    assert.equal(hovered.transform, 'matrix(1, 0, 0, 1, 0, -1)', 'an enabled play button rises on hover');

    await h.page.evaluate(() => {
      for (const id of ['btn-play', 'btn-verify']) document.getElementById(id).disabled = true;
    });
    await h.page.mouse.move(0, 400);
    await h.page.hover('#btn-play', { force: true });
    await settle();
    const disabled = await look('btn-play');
    assert.deepEqual(
      [disabled.bg, disabled.color, disabled.transform, disabled.cursor, disabled.shadow],
      ['rgb(37, 37, 48)', 'rgb(102, 102, 102)', 'none', 'not-allowed', 'none'],
    );
    await h.page.mouse.move(0, 400);
    await settle();
    const verify = await look('btn-verify');
    assert.deepEqual([verify.bg, verify.color], ['rgb(23, 23, 31)', 'rgb(255, 255, 255)'], 'a disabled verify button keeps the secondary look');
  });

  test('the chat card stops at 700 px and its conversation scrolls inside', async (t) => {
    const h = await open({ viewport: { width: 1180, height: 1000 } });
    t.after(() => h.close());
    await waitForStart(h);
    const sizes = await h.page.evaluate(() => {
      const box = document.getElementById('ticket-messages-box');
      for (let i = 0; i < 40; i++) {
        const bubble = document.createElement('div');
        bubble.className = 'chat-bubble ' + (i % 2 ? 'staff' : 'player');
        bubble.innerHTML = '<div class="bubble-meta"><span>x</span><span>10:00</span></div><div class="bubble-text">mensagem longa\nem duas linhas</div>';
        box.append(bubble);
      }
      document.getElementById('ticket-chat-modal').classList.remove('hidden');
      const card = document.querySelector('.ticket-chat-card');
      const form = document.getElementById('ticket-reply-form').getBoundingClientRect();
      return {
        card: Math.round(card.getBoundingClientRect().height),
        cardWidth: Math.round(card.getBoundingClientRect().width),
        scrolls: box.scrollHeight > box.clientHeight,
        formInside: form.bottom <= card.getBoundingClientRect().bottom,
        sides: [...box.children].slice(0, 2).map((b) => getComputedStyle(b).alignSelf),
      };
    });
    assert.deepEqual(sizes, { card: 700, cardWidth: 720, scrolls: true, formInside: true, sides: ['flex-end', 'flex-start'] });
  });
});

describe('behaviours of the page structure', () => {
  test('quick actions switch tabs; exactly one tab shows', async (t) => {
    const h = await open();
    t.after(() => h.close());
    await waitForStart(h);
    await showLauncher(h.page);
    const state = () =>
      h.page.evaluate(() => ({
        shown: [...document.querySelectorAll('.game-tab-content')].filter((e) => getComputedStyle(e).display !== 'none').map((e) => e.id),
        active: [...document.querySelectorAll('.game-tab-btn.active')].map((e) => e.id),
      }));
    for (const [button, tab, nav] of [
      ['btn-top-donate', 'tab-donate', 'nav-donate'],
      ['btn-top-support', 'tab-tickets', 'nav-support'],
      ['btn-top-home', 'tab-overview', 'nav-overview'],
    ]) {
      await h.page.click('#' + button);
      assert.deepEqual(await state(), { shown: [tab], active: [nav] }, button);
    }
    assert.equal(await h.page.isVisible('.game-nav-tabs'), false, 'the tab bar itself is never displayed');
  });

  test('overview titles and server status stay as delivered whichever game is selected', async (t) => {
    const h = await open({ storage: { velmora_path_archeage: 'C:\\x', velmora_path_sorrel_rework: 'C:\\y' } });
    t.after(() => h.close());
    await waitForStart(h);
    await showLauncher(h.page);
    const fixed = () =>
      h.page.evaluate(() =>
        ['.badge-tag', '.game-main-title', '.game-desc', '.server-status-bar'].map((s) => document.querySelector(s).textContent.replace(/\s+/g, ' ').trim()),
      );
    const before = await fixed();
    for (const game of ['sorrel_rework', 'archeage']) {
      await h.page.click(`.game-item[data-game="${game}"]`);
      assert.deepEqual(await fixed(), before, game);
    }
  });

  test('community links open their address in the browser, falling back to a new window', async (t) => {
    const cases = [
      // [name, config, opener answer, expected openUrl urls, expected window.open calls]
      ['opens the site', {}, undefined, ['https://velmora.test/'], []],
      ['falls back when the opener fails', {}, reject('not allowed'), ['https://velmora.test/'], [['https://velmora.test/', '_blank']]],
      ['does nothing without an address', { siteUrl: '' }, undefined, [], []],
    ];
    for (const [name, config, answer, opened, windows] of cases) {
      const h = await open({ config, bridge: { answers: answer === undefined ? {} : { 'opener.openUrl': answer } } });
      try {
        await waitForStart(h);
        await showLauncher(h.page);
        await h.page.click('.btn-social:has(.icon-site)');
        if (opened.length) await h.bridge.waitForCall('opener.openUrl');
        if (windows.length) await h.bridge.waitForCall('window.open');
        await h.page.evaluate(() => new Promise((r) => setTimeout(r, 50)));
        assert.deepEqual(h.bridge.calls.filter((c) => c.method === 'opener.openUrl').map((c) => c.args.url), opened, name);
        assert.deepEqual(h.bridge.calls.filter((c) => c.method === 'window.open').map((c) => [c.args.url, c.args.target]), windows, name);
        assert.equal(new URL(h.page.url()).pathname, '/index.html', `${name}: the launcher never navigates away`);
      } finally {
        await h.close();
      }
    }
  });
});

describe('screenshots', () => {
  test('sign-in, launcher, donation tab and a modal at 1180x720', async (t) => {
    const h = await open();
    t.after(() => h.close());
    await waitForStart(h);
    await imagesReady(h.page);
    await h.screenshot('sign-in');
    await showLauncher(h.page);
    await h.page.evaluate(() => {
      document.getElementById('patcher-status-text').textContent = 'Verificando arquivos...';
      document.getElementById('patcher-percentage').textContent = '64%';
      document.getElementById('progress-bar-fill').style.width = '64%';
      document.getElementById('current-file-text').textContent = 'system/L2.ini';
    });
    await imagesReady(h.page);
    await h.screenshot('launcher');
    await h.page.click('#btn-top-donate');
    await imagesReady(h.page);
    await h.screenshot('launcher-donate');
    await h.page.click('#btn-top-home');
    await h.page.click('#btn-toggle-dropdown');
    await h.screenshot('launcher-menu');
    await h.page.evaluate(() => {
      document.getElementById('user-dropdown-menu').classList.add('hidden');
      document.getElementById('game-path-input').value = 'C:\\Games\\LineageII_HighFive';
      document.getElementById('settings-modal').classList.remove('hidden');
    });
    await h.screenshot('settings-modal');
  });
});
