// The real launcher for a player who reads English or Spanish, or uses no mouse: under Xvfb, driven through
// WebKitWebDriver, against the dev server on the launcher's compiled-in address. The patch runs' lines come
// from the native core's own events and results, in the chosen language; the walk uses real key presses.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { readFile, writeFile } from 'node:fs/promises';
import path from 'node:path';

import { createDevServer } from '../../devserver/server.mjs';
import { startDesktop } from '../../scripts/lib/launcher-desktop.mjs';
import * as steps from '../../scripts/lib/journey-steps.mjs';

const LAUNCHER = process.env.VELMORA_LAUNCHER;
// A launcher built with the build folder's patch key takes only manifests signed with it.
const PATCH_SECRET_KEY = process.env.VELMORA_TEST_PATCH_KEY_DIR
  ? path.join(process.env.VELMORA_TEST_PATCH_KEY_DIR, 'patch.key')
  : undefined;
const SERVER_HOST = process.env.VELMORA_SERVER_HOST || '127.0.0.1';
const PATCHES = path.resolve('devserver/demo/patches');
const SCREENSHOTS = path.resolve('test-artifacts/every-player');

// WebDriver's codes of the keys the walk presses.
const KEYS = { Tab: '\uE004', Enter: '\uE007', Escape: '\uE00C', ArrowUp: '\uE013', ArrowDown: '\uE015', Shift: '\uE008' };
// The native core's Portuguese lines, as they start.
const PORTUGUESE_LINE = /^(Conectando ao|Baixando|Verificando|Analisando|Arquivos atualizados|Pronto para jogar|Falha|Servidor recusou|Erro\b)/;

let dev;
let desktop;

before(async () => {
  assert.ok(LAUNCHER, 'VELMORA_LAUNCHER names the launcher program');
  dev = await createDevServer({ patchesDir: PATCHES, patchSecretKey: PATCH_SECRET_KEY });
  await dev.listen(8080, SERVER_HOST);
  desktop = await startDesktop({ launcher: LAUNCHER });
});

after(async () => {
  await desktop?.close();
  await dev?.close();
});

async function press(session, ...keys) {
  const down = keys.map((key) => ({ type: 'keyDown', value: KEYS[key] }));
  const up = keys.reverse().map((key) => ({ type: 'keyUp', value: KEYS[key] }));
  await session.command('POST', '/actions', { actions: [{ type: 'key', id: 'keyboard', actions: [...down, ...up] }] });
}

const focused = (session) =>
  session.execute(`const e = document.activeElement;
    return e.id || e.dataset.game || e.dataset.id || e.tagName;`);

// Presses Tab (or Shift+Tab, going back) until `name` has focus.
async function tabTo(session, name, { back = false } = {}) {
  for (let i = 0; i < 40; i += 1) {
    await (back ? press(session, 'Shift', 'Tab') : press(session, 'Tab'));
    if ((await focused(session)) === name) return;
  }
  throw new Error(`Tab never reached ${name}`);
}

// Records every text the patch display's two lines show, and the footer's height whenever the byte
// figures appear or go.
const watchDisplay = (session) =>
  session.execute(`
    const lines = (window.__display = { texts: [], footer: [] });
    const footer = document.querySelector('.action-footer');
    lines.footer.push(footer.offsetHeight);
    for (const id of ['patcher-status-text', 'current-file-text']) {
      const line = document.getElementById(id);
      new MutationObserver(() => lines.texts.push(line.textContent))
        .observe(line, { childList: true, characterData: true, subtree: true });
    }
    new MutationObserver(() => lines.footer.push(footer.offsetHeight))
      .observe(document.getElementById('transfer-text'), { attributes: true, attributeFilter: ['hidden'] });`);

const display = (session) =>
  session.execute(`const d = window.__display; window.__display = { texts: [], footer: [] };
    return { ...d, status: document.getElementById('patcher-status-text').textContent,
      file: document.getElementById('current-file-text').textContent };`);

test('a player without a mouse, in English and in Spanish', async (t) => {
  const session = await desktop.newSession();
  const folder = path.join(desktop.home, 'Games', 'Lineage II');
  await steps.waitForStart(session);
  await steps.closeFirstRunPrompt(session);
  await steps.signIn(session);

  await t.test('keyboard: the game list, the profile menu, a modal and a ticket', async () => {
    const selected = () => session.execute('return document.querySelector(".game-item.active").dataset.game;');
    await tabTo(session, 'lineage2_h5');
    await press(session, 'ArrowDown');
    assert.equal(await focused(session), 'sorrel_rework');
    await press(session, 'Enter');
    assert.equal(await selected(), 'sorrel_rework');
    // No folder yet: the prompt opens by itself and takes focus; Escape gives it back to the game.
    await session.waitFor('return document.activeElement.id === "game-path-input";', { what: 'the prompt' });
    await press(session, 'Escape');
    assert.equal(await focused(session), 'sorrel_rework');
    await press(session, 'ArrowUp');
    await press(session, 'Enter');
    assert.equal(await selected(), 'lineage2_h5');
    await session.waitFor('return document.activeElement.id === "game-path-input";', { what: 'the prompt' });
    await press(session, 'Escape');

    await tabTo(session, 'btn-toggle-dropdown', { back: true });
    await press(session, 'Enter');
    assert.equal(await focused(session), 'btn-user-settings');
    await press(session, 'ArrowDown');
    assert.equal(await focused(session), 'btn-logout');
    await press(session, 'Escape');
    assert.equal(await focused(session), 'btn-toggle-dropdown');

    await tabTo(session, 'btn-settings');
    await press(session, 'Enter');
    assert.equal(await focused(session), 'game-path-input');
    const inside = [];
    for (let i = 0; i < 4; i += 1) {
      await press(session, 'Tab');
      inside.push(await focused(session));
    }
    assert.deepEqual(inside, ['btn-browse-folder', 'btn-close-settings', 'btn-save-settings', 'game-path-input']);
    await press(session, 'Shift', 'Tab');
    assert.equal(await focused(session), 'btn-save-settings');
    await press(session, 'Escape');
    assert.equal(await focused(session), 'btn-settings');

    await tabTo(session, 'btn-top-support', { back: true });
    await press(session, 'Enter');
    await session.waitFor('return document.querySelector(".ticket-row");', { what: 'the ticket list' });
    const row = await session.execute('return document.querySelector(".ticket-row").dataset.id;');
    await tabTo(session, row);
    await press(session, 'Enter');
    await session.waitFor('return document.querySelector(".chat-bubble");', { what: 'the conversation' });
    assert.equal(await focused(session), 'btn-close-ticket-chat');
    await press(session, 'Escape');
    assert.equal(await focused(session), row);
    await session.click('btn-top-home');
  });

  await t.test('English: the install shows no Portuguese line, during or after, and the footer keeps its height', async () => {
    await steps.switchLanguage(session, 'en');
    await watchDisplay(session);
    const install = await steps.installGame(session, folder);
    const shown = await display(session);
    assert.deepEqual([shown.status, shown.file], ['Files updated!', 'Ready to play.']);
    // Every event names its lines; the page draws what they say once a frame, so a quick local install
    // may show few of them, none in Portuguese.
    assert.deepEqual(install.events.filter((event) => !event.status_key || !event.file_key), []);
    assert.ok(install.events.some((event) => event.status_key === 'patch_downloading'));
    assert.deepEqual(shown.texts.filter((text) => PORTUGUESE_LINE.test(text)), []);
    assert.equal(new Set(shown.footer).size, 1, `footer heights: ${shown.footer}`);
    await session.screenshot(path.join(SCREENSHOTS, 'english-installed.png'));
  });

  await t.test('Spanish: a repair, then a failure to reach the server', async () => {
    await steps.switchLanguage(session, 'es');
    const damaged = path.join(folder, 'system', 'l2.ini');
    const original = await readFile(damaged);
    await writeFile(damaged, Buffer.from(original.map((b) => b ^ 0x20)));
    await watchDisplay(session);
    const repair = await steps.verify(session);
    const repaired = await display(session);
    assert.deepEqual([repaired.status, repaired.file], ['¡Archivos actualizados!', 'Listo para jugar.']);
    assert.deepEqual(repaired.texts.filter((text) => PORTUGUESE_LINE.test(text)), []);
    assert.deepEqual(
      repair.events.filter((event) => event.status_key === 'patch_downloading').map((event) => event.file_args),
      [['system/l2.ini']],
    );

    const server = dev;
    dev = null;
    await server.close();
    await session.click('btn-verify');
    await session.waitFor(
      `return !document.getElementById('btn-verify').disabled &&
        document.getElementById('patcher-status-text').textContent === 'Falló la verificación.';`,
      { timeout: 60000, what: 'the failed verification' },
    );
    const failed = await display(session);
    assert.equal(failed.status, 'Falló la verificación.');
    assert.match(failed.file, new RegExp(`^Error de conexión con http://${SERVER_HOST}:8080/patches/lineage2_h5/manifest\\.json(\\.minisig)?: `));
    assert.deepEqual(failed.texts.filter((text) => PORTUGUESE_LINE.test(text)), []);
    await session.screenshot(path.join(SCREENSHOTS, 'spanish-failed.png'));
  });
  await session.end();
});
