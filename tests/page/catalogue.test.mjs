// Game selection, its delayed folder prompt or verification, and the page's own small controls.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { setTimeout as sleep } from 'node:timers/promises';
import { reject, deferred } from './harness.mjs';
import { openStarted, until, hidden, disabled, text } from './flow.mjs';

// Opens the page with a paused clock: page timers fire only when a test runs the clock, and none has
// run when the start sequence ends.
const open = (t, options = {}) => openStarted(t, options, { settleMs: 0 });

const selectGame = (h, id) => h.page.evaluate((g) => document.querySelector(`.game-item[data-game="${g}"]`).click(), id);
const activeGame = (h) => h.page.evaluate(() => [...document.querySelectorAll('.game-item.active')].map((e) => e.dataset.game));

test('first run prompts for the default folder 400 ms after load', async (t) => {
  const cases = [
    { name: 'windows', config: {}, folder: 'C:\\Games\\LineageII_HighFive' },
    {
      name: 'linux',
      config: { platform: 'linux', defaultGameRoot: '/home/u/Games' },
      folder: '/home/u/Games/LineageII_HighFive',
    },
  ];
  for (const c of cases) {
    await t.test(c.name, async (st) => {
      const h = await open(st, { config: c.config });
      assert.deepEqual(await activeGame(h), ['lineage2_h5']);
      assert.equal(await h.page.evaluate(() => localStorage.getItem('ultimoJogo')), 'lineage2_h5');
      await h.page.clock.runFor(399);
      assert.equal(await hidden(h, 'settings-modal'), true);
      await h.page.clock.runFor(1);
      assert.equal(await hidden(h, 'settings-modal'), false);
      assert.equal(await h.page.inputValue('#game-path-input'), c.folder);
      assert.equal(await text(h, '#current-file-text'), 'Selecione o local de instalação para começar.');
      await h.page.clock.runFor(2000);
      assert.equal(h.bridge.invocations('verificar_e_atualizar_jogo').length, 0);
    });
  }
});

test('the last game with a stored folder verifies itself 800 ms after load', async (t) => {
  const h = await open(t, {
    storage: { ultimoJogo: 'sorrel_rework', velmora_path_sorrel_rework: 'D:\\Sorrel' },
  });
  assert.deepEqual(await activeGame(h), ['sorrel_rework']);
  const background = await h.page.evaluate(() => document.querySelector('.main-content').style.backgroundImage);
  assert.match(background, /^radial-gradient\(circle at 75% 30%.*fundo-sorrel\.jpg/);
  assert.ok(h.api.requests.some((r) => r.path === '/api/news/sorrel_rework'));
  await h.page.clock.runFor(799);
  assert.equal(h.bridge.invocations('verificar_e_atualizar_jogo').length, 0);
  await h.page.clock.runFor(1);
  const call = await h.bridge.waitForCall('verificar_e_atualizar_jogo');
  // The automatic check asks for the quick form; the player's own verify (patcher tests) never does.
  assert.deepEqual(call.args, { gameDir: 'D:\\Sorrel', gameId: 'sorrel_rework', quickCheck: true });
  assert.equal(await hidden(h, 'settings-modal'), true);
});

test('an empty stored folder counts as chosen and verifies the default folder', async (t) => {
  const h = await open(t, { storage: { velmora_path_lineage2_h5: '' } });
  await h.page.clock.runFor(800);
  const call = await h.bridge.waitForCall('verificar_e_atualizar_jogo');
  assert.equal(call.args.gameDir, 'C:\\Games\\LineageII_HighFive');
  assert.equal(await hidden(h, 'settings-modal'), true);
});

test('a stored last game that is not in the list selects the first item', async (t) => {
  const h = await open(t, { storage: { ultimoJogo: 'tetris' } });
  assert.deepEqual(await activeGame(h), ['lineage2_h5']);
});

test('an announced game disables verify and play and schedules nothing', async (t) => {
  const h = await open(t, { storage: { velmora_path_lineage2_h5: 'C:\\L2' } });
  await h.page.evaluate(() => document.getElementById('nav-donate').click());
  for (const game of ['velmora_rework_falcon', 'archeage']) {
    await selectGame(h, game);
    assert.deepEqual(await activeGame(h), [game]);
    assert.equal(await disabled(h, 'btn-verify'), true);
    assert.equal(await disabled(h, 'btn-play'), true);
    assert.equal(await disabled(h, 'btn-settings'), false);
    assert.equal(await hidden(h, 'tab-overview'), false);
    assert.equal(await hidden(h, 'tab-donate'), true);
    assert.ok(h.api.requests.some((r) => r.path === '/api/news/' + game));
  }
  await h.page.clock.runFor(2000);
  assert.equal(h.bridge.invocations('verificar_e_atualizar_jogo').length, 0);
  assert.equal(await hidden(h, 'settings-modal'), true);
  // The overview's fixed texts do not follow the selection.
  assert.equal(await text(h, '.game-main-title'), 'LINEAGE II: HIGH FIVE');
  assert.equal(await text(h, '#text-status-game'), 'Online');

  await selectGame(h, 'lineage2_h5');
  assert.equal(await disabled(h, 'btn-verify'), false);
  assert.equal(await disabled(h, 'btn-play'), false);
});

test('a new selection cancels the delayed step of the one before', async (t) => {
  const h = await open(t, {
    storage: { velmora_path_lineage2_h5: 'C:\\L2', velmora_path_sorrel_rework: 'C:\\S' },
  });
  await h.page.clock.runFor(500);
  await selectGame(h, 'velmora_rework_falcon');
  await h.page.clock.runFor(1000);
  assert.equal(h.bridge.invocations('verificar_e_atualizar_jogo').length, 0);

  // Selecting the same game again restarts its delay; one verification follows.
  await selectGame(h, 'sorrel_rework');
  await h.page.clock.runFor(700);
  await selectGame(h, 'sorrel_rework');
  await h.page.clock.runFor(700);
  assert.equal(h.bridge.invocations('verificar_e_atualizar_jogo').length, 0);
  await h.page.clock.runFor(100);
  await h.bridge.waitForCall('verificar_e_atualizar_jogo');
  await h.page.clock.runFor(2000);
  assert.equal(h.bridge.invocations('verificar_e_atualizar_jogo').length, 1);

  // An unprompted game's prompt is cancelled the same way.
  await selectGame(h, 'archeage');
  await h.page.evaluate(() => localStorage.removeItem('velmora_path_lineage2_h5'));
  await selectGame(h, 'lineage2_h5');
  await h.page.clock.runFor(200);
  await selectGame(h, 'archeage');
  await h.page.clock.runFor(1000);
  assert.equal(await hidden(h, 'settings-modal'), true);
});

test('a selection while a verification runs keeps verify and play disabled', async (t) => {
  const run = deferred();
  const h = await open(t, {
    storage: { velmora_path_lineage2_h5: 'C:\\L2', velmora_path_sorrel_rework: 'C:\\S' },
    bridge: { invoke: { verificar_e_atualizar_jogo: run } },
  });
  await h.page.clock.runFor(800);
  await h.bridge.waitForCall('verificar_e_atualizar_jogo');
  await selectGame(h, 'sorrel_rework');
  assert.equal(await disabled(h, 'btn-verify'), true);
  assert.equal(await disabled(h, 'btn-play'), true);
  await h.page.clock.runFor(1000);
  assert.equal(h.bridge.invocations('verificar_e_atualizar_jogo').length, 1);

  // When the run ends on an announced game, the buttons follow that game.
  await selectGame(h, 'archeage');
  run.resolve('Verificação concluída. 0 arquivo(s) atualizado(s).');
  await until(h, () => window.__velmoraTest.listenerCount('patcher-progress') === 0);
  assert.equal(await disabled(h, 'btn-verify'), true);
  assert.equal(await disabled(h, 'btn-play'), true);
  await selectGame(h, 'sorrel_rework');
  assert.equal(await disabled(h, 'btn-verify'), false);
});

test('window buttons, tabs and community links', async (t) => {
  const h = await open(t, {
    bridge: { invoke: { fechar_launcher: reject('ignored') } },
    config: { siteUrl: 'https://velmora.test/home', discordUrl: 'https://discord.gg/abc' },
  });
  await h.page.clock.runFor(300);
  await h.page.click('#btn-minimize');
  await h.page.click('#btn-close');
  await h.bridge.waitForCall('fechar_launcher');
  assert.deepEqual(
    h.bridge.calls.filter((c) => c.method === 'core.invoke').map((c) => c.command),
    ['minimizar_launcher', 'fechar_launcher'],
  );

  const shown = () =>
    h.page.evaluate(() =>
      [...document.querySelectorAll('.game-tab-content')].filter((e) => !e.classList.contains('hidden')).map((e) => e.id),
    );
  await h.page.evaluate(() => document.getElementById('nav-donate').click());
  assert.deepEqual(await shown(), ['tab-donate']);
  assert.equal(await h.page.evaluate(() => document.querySelector('.game-tab-btn.active').id), 'nav-donate');
  await h.page.evaluate(() => document.getElementById('btn-top-home').click());
  assert.deepEqual(await shown(), ['tab-overview']);

  // The opener is used; when it fails, the page's own window opening takes over.
  const buttons = h.page.locator('.btn-social');
  await buttons.nth(0).evaluate((b) => b.click());
  await h.bridge.waitForCall('opener.openUrl');
  h.bridge.answer('opener.openUrl', reject('not allowed'));
  await buttons.nth(1).evaluate((b) => b.click());
  const fallback = await h.bridge.waitForCall('window.open');
  assert.deepEqual(
    h.bridge.calls.filter((c) => c.method === 'opener.openUrl').map((c) => c.args.url),
    ['https://velmora.test/home', 'https://discord.gg/abc'],
  );
  assert.deepEqual(fallback.args, { url: 'https://discord.gg/abc', target: '_blank', features: null });

  // A button without an address does nothing.
  await buttons.nth(0).evaluate((b) => {
    b.dataset.url = '';
    b.click();
  });
  await sleep(100);
  assert.equal(h.bridge.calls.filter((c) => c.method === 'opener.openUrl').length, 2);
  assert.deepEqual(h.errors, []);
});
