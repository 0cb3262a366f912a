// The verify and play controls and the install-folder modal.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { reject, deferred } from './harness.mjs';
import { openStarted, until, eventually, hidden, click, emitDrawn, RUN_DRAW_MS, STORE } from './flow.mjs';

const GAMES = [
  { game_id: 'lineage2_h5', game_account_name: 'aria_l2', game_raw_token: 'tok-l2' },
  { game_id: 'sorrel_rework', game_account_name: 'aria_s', game_raw_token: 'tok-s' },
];
const SIGNED_IN = {
  bridge: { store: { [STORE]: { velmora_session: { token: 't', user: { display_name: 'Aria' }, games: GAMES } } } },
  api: { 'GET /auth/verify': { status: 500 } },
};

// Opens the page with a paused clock and waits for the end of the start sequence. The clock is then
// 300 ms past load: the initial selection's delayed step is still pending.
const open = (t, options = {}) => openStarted(t, options);

const progress = (h) =>
  h.page.evaluate(() => ({
    status: document.getElementById('patcher-status-text').textContent,
    percent: document.getElementById('patcher-percentage').textContent,
    width: document.getElementById('progress-bar-fill').style.width,
    file: document.getElementById('current-file-text').textContent,
    verifyDisabled: document.getElementById('btn-verify').disabled,
    playDisabled: document.getElementById('btn-play').disabled,
  }));
const playLabel = (h) => h.page.evaluate(() => document.querySelector('#btn-play span').textContent);

test('verification shows each progress message and ends with the buttons enabled', async (t) => {
  const run = deferred();
  const h = await open(t, {
    storage: { velmora_path_lineage2_h5: 'C:\\L2' },
    bridge: { invoke: { verificar_e_atualizar_jogo: run } },
  });
  await h.page.clock.runFor(500);
  const call = await h.bridge.waitForCall('verificar_e_atualizar_jogo');
  // The selection's automatic verify: the start-up check.
  assert.deepEqual(call.args, { gameDir: 'C:\\L2', gameId: 'lineage2_h5', quickCheck: true });
  // Listening began before the command was invoked.
  const order = h.bridge.calls.map((c) => c.method);
  assert.ok(order.indexOf('event.listen') < order.indexOf('core.invoke'));
  assert.deepEqual(await progress(h), {
    status: 'Verificando integridade...',
    percent: '0%',
    width: '0%',
    file: 'Clique em JOGAR ou Verifique seus arquivos.',
    verifyDisabled: true,
    playDisabled: true,
  });

  await emitDrawn(h, 'patcher-progress', { percentage: 37, status_text: 'Baixando <b>', file_text: 'system/L2.exe' });
  assert.deepEqual(await progress(h), {
    status: 'Baixando <b>',
    percent: '37%',
    width: '37%',
    file: 'system/L2.exe',
    verifyDisabled: true,
    playDisabled: true,
  });
  await emitDrawn(h, 'patcher-progress', { percentage: 100, status_text: 'Concluído', file_text: 'ok' });
  run.resolve('Verificação concluída. 3 arquivo(s) atualizado(s).');
  await until(h, () => !document.getElementById('btn-verify').disabled);
  assert.equal((await progress(h)).percent, '100%');
  assert.equal((await progress(h)).playDisabled, false);
  assert.ok(h.console.some((m) => m.text === ' >> [PATCHER] Verificação concluída. 3 arquivo(s) atualizado(s).'));
  assert.equal(await h.bridge.listenerCount('patcher-progress'), 0);
});

test('a failed verification keeps the bar and shows the error', async (t) => {
  const run = deferred();
  const h = await open(t, {
    storage: { velmora_path_lineage2_h5: 'C:\\L2' },
    bridge: { invoke: { verificar_e_atualizar_jogo: run } },
  });
  await click(h, 'btn-verify');
  await h.bridge.waitForCall('verificar_e_atualizar_jogo');
  await emitDrawn(h, 'patcher-progress', { percentage: 12, status_text: 'x', file_text: 'y' });
  run.reject('Falha ao baixar o manifesto: Could not connect to server');
  await until(h, () => !document.getElementById('btn-verify').disabled);
  assert.deepEqual(await progress(h), {
    status: 'Falha na verificação.',
    percent: '12%',
    width: '12%',
    file: 'Falha ao baixar o manifesto: Could not connect to server',
    verifyDisabled: false,
    playDisabled: false,
  });
  assert.equal(await h.bridge.listenerCount('patcher-progress'), 0);
});

test('verify without a stored folder opens the prompt instead', async (t) => {
  const h = await open(t);
  await click(h, 'btn-verify');
  assert.equal(await hidden(h, 'settings-modal'), false);
  assert.equal(await h.page.inputValue('#game-path-input'), 'C:\\Games\\LineageII_HighFive');
  assert.equal((await progress(h)).file, 'Selecione um diretório para instalar o jogo.');
  assert.equal(h.bridge.invocations('verificar_e_atualizar_jogo').length, 0);
});

test('the folder modal: browse, cancel, save starts a verification', async (t) => {
  const h = await open(t, { storage: { velmora_path_lineage2_h5: 'C:\\Old' } });
  await click(h, 'btn-settings');
  assert.equal(await h.page.inputValue('#game-path-input'), 'C:\\Old');

  // A cancelled dialog changes nothing; a picked folder fills the field; Cancel stores nothing.
  await click(h, 'btn-browse-folder');
  const opened = await h.bridge.waitForCall('dialog.open');
  assert.deepEqual(opened.args, { directory: true, multiple: false, defaultPath: 'C:\\Old', title: 'Selecione a pasta do Jogo' });
  assert.equal(await h.page.inputValue('#game-path-input'), 'C:\\Old');
  h.bridge.answer('dialog.open', 'E:\\Jogos\\L2');
  await click(h, 'btn-browse-folder');
  await until(h, () => document.getElementById('game-path-input').value === 'E:\\Jogos\\L2');
  await click(h, 'btn-close-settings');
  assert.equal(await hidden(h, 'settings-modal'), true);
  assert.equal(await h.page.evaluate(() => localStorage.getItem('velmora_path_lineage2_h5')), 'C:\\Old');

  await click(h, 'btn-settings');
  assert.equal(await h.page.inputValue('#game-path-input'), 'C:\\Old');
  await click(h, 'btn-browse-folder');
  await until(h, () => document.getElementById('game-path-input').value === 'E:\\Jogos\\L2');
  await click(h, 'btn-save-settings');
  assert.equal(await hidden(h, 'settings-modal'), true);
  assert.equal(await h.page.evaluate(() => localStorage.getItem('velmora_path_lineage2_h5')), 'E:\\Jogos\\L2');
  const call = await h.bridge.waitForCall('verificar_e_atualizar_jogo');
  assert.deepEqual(call.args, { gameDir: 'E:\\Jogos\\L2', gameId: 'lineage2_h5' });

  // A dialog that cannot open is reported.
  h.bridge.answer('dialog.open', reject('dialog refused'));
  await click(h, 'btn-browse-folder');
  await eventually(() => h.alerts.length === 1);
  assert.deepEqual(h.alerts, ['Erro ao abrir seletor:\ndialog refused']);
});

test('save shows the active folder and starts nothing while verify is disabled', async (t) => {
  const run = deferred();
  const h = await open(t, {
    storage: { velmora_path_lineage2_h5: 'C:\\L2' },
    bridge: { invoke: { verificar_e_atualizar_jogo: run } },
  });
  await click(h, 'btn-verify');
  await h.bridge.waitForCall('verificar_e_atualizar_jogo');
  await click(h, 'btn-settings');
  await h.page.evaluate(() => (document.getElementById('game-path-input').value = 'C:\\New'));
  await click(h, 'btn-save-settings');
  assert.equal((await progress(h)).file, 'Pasta ativa: C:\\New');

  run.resolve('ok');
  await until(h, () => !document.getElementById('btn-verify').disabled);
  await h.page.evaluate(() => document.querySelector('.game-item[data-game="archeage"]').click());
  await click(h, 'btn-settings');
  await click(h, 'btn-save-settings');
  await h.page.clock.runFor(1000);
  assert.equal(h.bridge.invocations('verificar_e_atualizar_jogo').length, 1);
  assert.equal(await h.page.evaluate(() => localStorage.getItem('velmora_path_archeage')), 'C:\\Games\\ArcheAge_Velmora');
});

test('play minimises, starts the client and re-enables itself 3 s later', async (t) => {
  const h = await open(t, {
    ...SIGNED_IN,
    storage: { velmora_path_lineage2_h5: 'C:\\L2' },
    bridge: { ...SIGNED_IN.bridge, invoke: { executar_jogo: 'Jogo aberto com sucesso!' } },
  });
  await until(h, () => !document.getElementById('launcher-screen').classList.contains('hidden'));
  await h.page.clock.runFor(600); // let the automatic verification run first
  await h.bridge.waitForCall('verificar_e_atualizar_jogo');
  await until(h, () => !document.getElementById('btn-play').disabled);

  await click(h, 'btn-play');
  const start = await h.bridge.waitForCall('executar_jogo');
  assert.deepEqual(start.args, { gameDir: 'C:\\L2', l2Login: 'aria_l2', l2Token: 'tok-l2' });
  const commands = h.bridge.calls.filter((c) => c.method === 'core.invoke').map((c) => c.command);
  assert.deepEqual(commands.slice(-2), ['minimizar_launcher', 'executar_jogo']);
  await eventually(() => h.console.some((m) => m.text === ' >> [L2] Jogo aberto com sucesso!'));
  assert.equal(await playLabel(h), 'ABRINDO...');
  assert.equal((await progress(h)).playDisabled, true);

  // A second click within the cool-down starts nothing.
  await click(h, 'btn-play');
  await h.page.clock.runFor(2999);
  assert.equal((await progress(h)).playDisabled, true);
  await h.page.clock.runFor(1);
  assert.equal(await playLabel(h), 'JOGAR');
  assert.equal((await progress(h)).playDisabled, false);
  assert.equal(h.bridge.invocations('executar_jogo').length, 1);
  assert.deepEqual(h.alerts, []);

  // The selection picks the account of the selected game.
  await h.page.evaluate(() => localStorage.setItem('velmora_path_sorrel_rework', 'C:\\S'));
  await h.page.evaluate(() => document.querySelector('.game-item[data-game="sorrel_rework"]').click());
  await click(h, 'btn-play');
  const second = await h.bridge.waitForCall('executar_jogo', { count: 2 });
  assert.deepEqual(second.args, { gameDir: 'C:\\S', l2Login: 'aria_s', l2Token: 'tok-s' });
});

test('play failures and guards', async (t) => {
  const cases = [
    {
      name: 'start fails',
      invoke: { executar_jogo: reject('Executável do jogo não encontrado em C:\\L2') },
      alert: 'Não foi possível abrir o jogo:\n\nExecutável do jogo não encontrado em C:\\L2',
      commands: ['minimizar_launcher', 'executar_jogo'],
    },
    {
      name: 'minimise fails',
      invoke: { minimizar_launcher: reject('no window') },
      alert: 'Não foi possível abrir o jogo:\n\nno window',
      commands: ['minimizar_launcher'],
    },
    {
      name: 'no game account',
      games: [],
      alert: 'Nenhuma conta do jogo foi vinculada a esta Master Account.',
      commands: [],
    },
  ];
  for (const c of cases) {
    await t.test(c.name, async (st) => {
      const session = { token: 't', user: {}, games: c.games ?? GAMES };
      const h = await open(st, {
        ...SIGNED_IN,
        storage: { velmora_path_lineage2_h5: 'C:\\L2' },
        bridge: { store: { [STORE]: { velmora_session: session } }, invoke: c.invoke ?? {} },
      });
      await until(h, () => !document.getElementById('launcher-screen').classList.contains('hidden'));
      await click(h, 'btn-play');
      await eventually(() => h.alerts.length === 1);
      assert.deepEqual(h.alerts, [c.alert]);
      const commands = h.bridge.calls.filter((x) => x.method === 'core.invoke').map((x) => x.command);
      assert.deepEqual(commands, c.commands);
      if (c.commands.length) {
        await h.page.clock.runFor(3000);
        assert.equal(await playLabel(h), 'JOGAR');
        assert.equal((await progress(h)).playDisabled, false);
      }
    });
  }
});

test('play without a stored folder opens the prompt and changes no text', async (t) => {
  const h = await open(t, SIGNED_IN);
  await click(h, 'btn-play');
  assert.equal(await hidden(h, 'settings-modal'), false);
  assert.equal(await h.page.inputValue('#game-path-input'), 'C:\\Games\\LineageII_HighFive');
  assert.equal((await progress(h)).file, 'Clique em JOGAR ou Verifique seus arquivos.');
  await h.page.keyboard.press('Escape');
  assert.equal(await hidden(h, 'settings-modal'), true);
  assert.equal(h.bridge.calls.filter((x) => x.method === 'core.invoke').length, 0);
});

test('byte figures of the download show under the progress display in the language, until the run ends', async (t) => {
  const run = deferred();
  const h = await open(t, {
    storage: { velmora_path_lineage2_h5: 'C:\\L2' },
    bridge: { invoke: { verificar_e_atualizar_jogo: run } },
  });
  const transfer = () =>
    h.page.evaluate(() => {
      const line = document.getElementById('transfer-text');
      return { text: line.textContent, shown: getComputedStyle(line).display !== 'none' };
    });
  assert.deepEqual(await transfer(), { text: '', shown: false });
  await click(h, 'btn-verify');
  await h.bridge.waitForCall('verificar_e_atualizar_jogo');
  await emitDrawn(h, 'patcher-progress', { percentage: 50, status_text: 'Baixando atualizações (1 de 2)...', file_text: 'Baixando: a' });

  const cases = [
    [{ bytes_done: 312000000, bytes_to_fetch: 1200000000, bytes_per_second: 45000000 }, '312 MB de 1,2 GB · 45 MB/s'],
    [{ bytes_done: 0, bytes_to_fetch: 4096, bytes_per_second: 0 }, '0 B de 4,1 kB · 0 B/s'],
    [{ bytes_done: 999, bytes_to_fetch: 9949999, bytes_per_second: 2500000000 }, '999 B de 9,9 MB · 2,5 GB/s'],
    [{ bytes_done: 'x', bytes_to_fetch: 1, bytes_per_second: 1 }, '999 B de 9,9 MB · 2,5 GB/s'], // ignored
  ];
  for (const [payload, expected] of cases) {
    await emitDrawn(h, 'patcher-transfer', payload);
    assert.deepEqual(await transfer(), { text: expected, shown: true }, JSON.stringify(payload));
  }
  // The progress display itself is left as the last progress message set it.
  assert.equal((await progress(h)).file, 'Baixando: a');

  await emitDrawn(h, 'patcher-transfer', { bytes_done: 312000000, bytes_to_fetch: 1200000000, bytes_per_second: 45000000 });
  for (const [lang, expected] of [['en', '312 MB of 1.2 GB · 45 MB/s'], ['es', '312 MB de 1,2 GB · 45 MB/s']]) {
    await h.page.evaluate((l) => aplicarIdioma(l), lang);
    assert.equal((await transfer()).text, expected, lang);
  }

  run.resolve('Verificação concluída. 2 arquivo(s) atualizado(s).');
  await until(h, () => !document.getElementById('btn-verify').disabled);
  assert.deepEqual(await transfer(), { text: '', shown: false });
  assert.equal(await h.bridge.listenerCount('patcher-transfer'), 0);
  assert.equal(await h.bridge.listenerCount('patcher-progress'), 0);
});

const downloadEvent = (number, count, path) => ({
  percentage: 50 + Math.floor(((number - 1) * 50) / count),
  status_text: `Baixando atualizações (${number} de ${count})...`,
  file_text: `Baixando: ${path}`,
  status_key: 'patch_downloading',
  status_args: [String(number), String(count)],
  file_key: 'patch_downloading_file',
  file_args: [path],
});
const bytes = (done, total) => ({ bytes_done: done, bytes_to_fetch: total, bytes_per_second: 1000 });

test('the bar follows the bytes between the file events, and the file line names no file that may be done', async (t) => {
  const run = deferred();
  const h = await open(t, {
    storage: { velmora_path_lineage2_h5: 'C:\\L2' },
    bridge: { invoke: { verificar_e_atualizar_jogo: run } },
  });
  await click(h, 'btn-verify');
  await h.bridge.waitForCall('verificar_e_atualizar_jogo');
  // [event, shown percentage, file line]
  const steps = [
    [{ percentage: 45, status_text: 'Verificando integridade...', file_text: 'Analisando: big.pak' }, '45%', 'Analisando: big.pak'],
    // The download pass's first figures come before its first file event: the check's value stays.
    [['patcher-transfer', bytes(0, 1000)], '45%', 'Analisando: big.pak'],
    [downloadEvent(1, 2, 'big.pak'), '50%', 'Baixando: big.pak'],
    [['patcher-transfer', bytes(300, 1000)], '65%', 'Baixando: big.pak'],
    [['patcher-transfer', bytes(600, 1000)], '80%', 'Baixando: big.pak'],
    // The second file is asked for while the first still arrives: the bar does not go back to its event's
    // 75%, and the line names neither, since either may end first.
    [downloadEvent(2, 2, 'small.ini'), '80%', 'Concluindo os downloads em andamento...'],
    [['patcher-transfer', bytes(990, 1000)], '99%', 'Concluindo os downloads em andamento...'],
    [['patcher-transfer', bytes(1000, 1000)], '99%', 'Concluindo os downloads em andamento...'],
    [{ percentage: 100, status_text: 'Arquivos atualizados!', file_text: 'Pronto para jogar.' }, '100%', 'Pronto para jogar.'],
  ];
  for (const [event, percent, file] of steps) {
    if (Array.isArray(event)) await emitDrawn(h, ...event);
    else await emitDrawn(h, 'patcher-progress', event);
    const shown = await progress(h);
    assert.deepEqual([shown.percent, shown.width, shown.file], [percent, percent, file], JSON.stringify(event));
  }
  run.resolve('Verificação concluída. 2 arquivo(s) atualizado(s).');
  await until(h, () => !document.getElementById('btn-verify').disabled);

  // With one file in the list, the only file asked for is the one in flight: the line names it.
  const single = deferred();
  h.bridge.answerInvoke('verificar_e_atualizar_jogo', single);
  await click(h, 'btn-verify');
  await h.bridge.waitForCall('verificar_e_atualizar_jogo', { count: 2 });
  await emitDrawn(h, 'patcher-progress', downloadEvent(1, 1, 'L2.exe'));
  await emitDrawn(h, 'patcher-transfer', bytes(5, 10));
  assert.deepEqual(
    [(await progress(h)).percent, (await progress(h)).file, await h.page.textContent('#patcher-status-text')],
    ['75%', 'Baixando: L2.exe', 'Baixando atualizações (1 de 1)...'],
  );
  single.reject('Falha ao atualizar 1 de 1 arquivo(s).');
  await until(h, () => !document.getElementById('btn-verify').disabled);
  // A failure keeps the bar where it was and writes over what was still to be drawn.
  assert.deepEqual(await progress(h), {
    status: 'Falha na verificação.',
    percent: '75%',
    width: '75%',
    file: 'Falha ao atualizar 1 de 1 arquivo(s).',
    verifyDisabled: false,
    playDisabled: false,
  });
});

test('a burst of thousands of events reaches every listener and is drawn once, a moment later', async (t) => {
  const run = deferred();
  const h = await open(t, {
    storage: { velmora_path_lineage2_h5: 'C:\\L2' },
    bridge: { invoke: { verificar_e_atualizar_jogo: run } },
  });
  await click(h, 'btn-verify');
  await h.bridge.waitForCall('verificar_e_atualizar_jogo');
  const drawn = await h.page.evaluate(async () => {
    const received = [];
    const stop = await window.__VELMORA__.event.listen('patcher-progress', (message) => received.push(message.payload.percentage));
    const figures = (done) => ({ bytes_done: done, bytes_to_fetch: 1e9, bytes_per_second: 1e6, paused: false });
    // The first figures show the pause control; the thousands after them change nothing in the document
    // until the next drawing.
    window.__velmoraTest.emit('patcher-transfer', figures(0));
    const watch = new MutationObserver(() => {});
    watch.observe(document.body, { childList: true, characterData: true, attributes: true, subtree: true });
    for (let i = 0; i < 5000; i += 1) {
      window.__velmoraTest.emit('patcher-progress', { percentage: 15 + Math.floor((i * 35) / 5000), status_text: 'Verificando integridade...', file_text: 'Analisando: f' + i });
      if (i % 5 === 0) window.__velmoraTest.emit('patcher-transfer', figures(i));
    }
    const beforeFrame = watch.takeRecords().map((record) => `${record.type} ${record.target.id || record.target.nodeName} ${record.attributeName ?? ''}`);
    watch.disconnect();
    stop();
    return { received: received.length, ordered: received.every((p, i) => i === 0 || p >= received[i - 1]), beforeFrame };
  });
  assert.deepEqual(drawn, { received: 5000, ordered: true, beforeFrame: [] });
  await h.page.clock.runFor(RUN_DRAW_MS);
  assert.deepEqual(await progress(h), {
    status: 'Verificando integridade...',
    percent: '49%',
    width: '49%',
    file: 'Analisando: f4999',
    verifyDisabled: true,
    playDisabled: true,
  });
  run.resolve('Verificação concluída. 0 arquivo(s) atualizado(s).');
});

test('the size to receive before the first byte, the time left and the pause control', async (t) => {
  const run = deferred();
  const h = await open(t, {
    ...SIGNED_IN,
    storage: { velmora_path_lineage2_h5: 'C:\\L2' },
    bridge: { ...SIGNED_IN.bridge, invoke: { verificar_e_atualizar_jogo: run, pausar_download: null, retomar_download: null } },
  });
  await until(h, () => !document.getElementById('launcher-screen').classList.contains('hidden'));
  const view = () =>
    h.page.evaluate(() => {
      const pause = document.getElementById('btn-pause-download');
      return {
        text: document.getElementById('transfer-text').textContent,
        pauseShown: !pause.hidden,
        pauseLabel: pause.textContent,
        pressed: pause.getAttribute('aria-pressed'),
      };
    });
  const figures = (received, rate, secondsLeft, paused = false) => ({
    bytes_done: received + 100000000,
    bytes_to_fetch: 412000000,
    bytes_per_second: rate,
    bytes_to_receive: 312000000,
    bytes_received: received,
    seconds_left: secondsLeft,
    paused,
    speed_limit: 0,
  });
  assert.equal((await view()).pauseShown, false);
  await click(h, 'btn-verify');
  await h.bridge.waitForCall('verificar_e_atualizar_jogo');
  assert.equal((await view()).pauseShown, false); // nothing to pause while files are checked

  // Before the first byte: what will come over the network, parts kept from before left out.
  await emitDrawn(h, 'patcher-transfer', figures(0, 0, null));
  assert.deepEqual(await view(), { text: '0 B de 312 MB · 0 B/s', pauseShown: true, pauseLabel: 'Pausar', pressed: 'false' });
  for (const [seconds, pt, en] of [
    [125, '12 MB de 312 MB · 4,0 MB/s · faltam 2 min 05 s', '12 MB of 312 MB · 4.0 MB/s · 2 min 05 s left'],
    [3725, '12 MB de 312 MB · 4,0 MB/s · faltam 1 h 02 min', '12 MB of 312 MB · 4.0 MB/s · 1 h 02 min left'],
    [9, '12 MB de 312 MB · 4,0 MB/s · faltam 9 s', '12 MB of 312 MB · 4.0 MB/s · 9 s left'],
  ]) {
    await emitDrawn(h, 'patcher-transfer', figures(12000000, 4000000, seconds));
    assert.equal((await view()).text, pt);
    await h.page.evaluate(() => aplicarIdioma('en'));
    assert.equal((await view()).text, en);
    await h.page.evaluate(() => aplicarIdioma('pt'));
  }

  // From the keyboard: the control is a button in the tab order.
  await h.page.focus('#btn-pause-download');
  assert.equal(await h.page.evaluate(() => document.activeElement.id), 'btn-pause-download');
  await h.page.keyboard.press('Enter');
  await h.bridge.waitForCall('pausar_download');
  await until(h, () => document.getElementById('btn-pause-download').getAttribute('aria-pressed') === 'true');
  await emitDrawn(h, 'patcher-transfer', figures(12000000, 0, null, true));
  assert.deepEqual(await view(), { text: '12 MB de 312 MB · pausado', pauseShown: true, pauseLabel: 'Continuar', pressed: 'true' });
  await h.page.evaluate(() => aplicarIdioma('es'));
  assert.deepEqual((await view()).text, '12 MB de 312 MB · en pausa');
  assert.deepEqual((await view()).pauseLabel, 'Reanudar');
  await h.page.keyboard.press('Space');
  await h.bridge.waitForCall('retomar_download');
  await until(h, () => document.getElementById('btn-pause-download').getAttribute('aria-pressed') === 'false');
  assert.equal((await view()).pauseLabel, 'Pausar');

  run.resolve('Verificação concluída. 2 arquivo(s) atualizado(s).');
  await until(h, () => !document.getElementById('btn-verify').disabled);
  assert.equal((await view()).pauseShown, false);
});

test('the speed limit is a setting kept with the others and handed to the core at start and on change', async (t) => {
  const h = await open(t, {
    storage: { velmora_download_limit: '2000000' },
    bridge: { invoke: { definir_limite_download: null } },
  });
  const first = await h.bridge.waitForCall('definir_limite_download');
  assert.deepEqual(first.args, { bytesPerSecond: 2000000 });
  await h.page.evaluate(() => document.getElementById('btn-user-settings').click());
  assert.equal(await h.page.inputValue('#download-speed-limit'), '2000000');
  await h.page.focus('#download-speed-limit');
  await h.page.selectOption('#download-speed-limit', '10000000');
  await h.bridge.waitForCall('definir_limite_download', { count: 2 });
  assert.deepEqual(h.bridge.invocations('definir_limite_download').at(-1), { bytesPerSecond: 10000000 });
  assert.equal(await h.page.evaluate(() => localStorage.getItem('velmora_download_limit')), '10000000');
  await h.page.selectOption('#download-speed-limit', '0');
  await h.bridge.waitForCall('definir_limite_download', { count: 3 });
  assert.deepEqual(h.bridge.invocations('definir_limite_download').at(-1), { bytesPerSecond: 0 });
  assert.equal(await h.page.evaluate(() => localStorage.getItem('velmora_download_limit')), null);
  await h.page.evaluate(() => aplicarIdioma('en'));
  assert.equal(await h.page.textContent('#download-speed-limit option[value="0"]'), 'No limit');
});
