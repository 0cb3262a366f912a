// The page without a mouse: every control reachable and usable from the keyboard, focus kept inside an
// open modal and given back when it closes, and a focus ring that no box cuts off.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { openStarted, until, FRAME_MS, STORE } from './flow.mjs';

const SESSION = { token: 't', user: { display_name: 'Aria' }, games: [] };
const TICKETS = [
  { id: 7, title: 'Quest travada', status: 'answered' },
  { id: 6, title: 'Bônus', status: 'closed' },
];
const DETAIL = { ticket: TICKETS[0], messages: [{ sender_type: 'staff', access_level: 5, author_name: 'Lyra', message: 'Olá' }] };

// What has focus, and whether its focus ring is drawn whole: the ring's box (the outline around the
// border box, with its offset) inside every ancestor that clips.
const focusState = async () => {
  const element = document.activeElement;
  await Promise.all(element.getAnimations().map((animation) => animation.finished));
  const style = getComputedStyle(element);
  const grow = parseFloat(style.outlineOffset) + parseFloat(style.outlineWidth);
  const box = element.getBoundingClientRect();
  const ring = { left: box.left - grow, top: box.top - grow, right: box.right + grow, bottom: box.bottom + grow };
  let clipped = null;
  for (let up = element.parentElement; up && up !== document.body; up = up.parentElement) {
    const over = getComputedStyle(up);
    if (over.overflowX === 'visible' && over.overflowY === 'visible') continue;
    const clip = up.getBoundingClientRect();
    if (ring.left < clip.left || ring.top < clip.top || ring.right > clip.right || ring.bottom > clip.bottom) {
      clipped = `${up.id || up.className} ${JSON.stringify(clip)} ${JSON.stringify(ring)}`;
    }
  }
  const name = element.id || element.dataset.game || element.dataset.id || element.className;
  return { name, ring: style.outlineStyle !== 'none' && grow > -parseFloat(style.outlineWidth), clipped };
};

async function focused(h) {
  const state = await h.page.evaluate(focusState);
  assert.equal(state.clipped, null, `the focus ring of ${state.name} is cut by ${state.clipped}`);
  assert.ok(state.ring, `${state.name} shows a focus ring`);
  return state.name;
}

// Presses Tab until the element named `name` has focus; fails after `limit` presses.
async function tabTo(h, name, limit = 40) {
  for (let i = 0; i < limit; i += 1) {
    await h.page.keyboard.press('Tab');
    if ((await h.page.evaluate(focusState)).name === name) return focused(h);
  }
  throw new Error('Tab never reached ' + name);
}

test('a keyboard walk: games, tickets, the profile menu and a modal', async (t) => {
  const h = await openStarted(t, {
    storage: { velmora_path_lineage2_h5: 'C:\\L2', velmora_path_sorrel_rework: 'C:\\S' },
    bridge: { store: { [STORE]: { velmora_session: SESSION } } },
    api: {
      'GET /auth/verify': { status: 500 },
      'GET /api/tickets': { json: { tickets: TICKETS } },
      'GET /api/tickets/7': { json: DETAIL },
    },
  });
  const selected = () => h.page.evaluate(() => document.querySelector('.game-item.active').dataset.game);

  // The game list is one stop for Tab, on the selected game; arrows move within it, Enter selects.
  await tabTo(h, 'lineage2_h5');
  await h.page.keyboard.press('ArrowDown');
  assert.equal(await focused(h), 'sorrel_rework');
  assert.equal(await selected(), 'lineage2_h5', 'arrows move focus, not the selection');
  await h.page.keyboard.press('Enter');
  assert.equal(await selected(), 'sorrel_rework');
  await h.page.keyboard.press('End');
  await h.page.keyboard.press(' ');
  assert.equal(await selected(), 'archeage');
  await h.page.keyboard.press('Home');
  await h.page.keyboard.press('Enter');
  assert.equal(await selected(), 'lineage2_h5');
  assert.deepEqual(
    await h.page.evaluate(() => [...document.querySelectorAll('.game-item')].map((item) => [item.tabIndex, item.getAttribute('aria-selected')])),
    [[0, 'true'], [-1, 'false'], [-1, 'false'], [-1, 'false']],
  );

  // The profile menu: Enter opens it on its first item, arrows wrap, Escape closes it and gives focus back.
  await tabTo(h, 'btn-toggle-dropdown');
  await h.page.keyboard.press('Enter');
  assert.equal(await focused(h), 'btn-user-settings');
  assert.equal(await h.page.getAttribute('#btn-toggle-dropdown', 'aria-expanded'), 'true');
  await h.page.keyboard.press('ArrowDown');
  assert.equal(await focused(h), 'btn-logout');
  await h.page.keyboard.press('ArrowDown');
  assert.equal(await focused(h), 'btn-user-settings');
  await h.page.keyboard.press('ArrowUp');
  assert.equal(await focused(h), 'btn-logout');
  await h.page.keyboard.press('Escape');
  assert.equal(await focused(h), 'btn-toggle-dropdown');
  assert.equal(await h.page.getAttribute('#btn-toggle-dropdown', 'aria-expanded'), 'false');

  // A modal opened from the keyboard: focus moves in, Tab and Shift+Tab stay inside, Escape closes it and
  // focus returns to the button that opened it.
  await tabTo(h, 'btn-settings');
  await h.page.keyboard.press('Enter');
  assert.equal(await focused(h), 'game-path-input');
  const inside = [];
  for (let i = 0; i < 5; i += 1) {
    await h.page.keyboard.press('Tab');
    inside.push(await focused(h));
  }
  assert.deepEqual(inside, ['btn-browse-folder', 'btn-close-settings', 'btn-save-settings', 'game-path-input', 'btn-browse-folder']);
  await h.page.keyboard.press('Shift+Tab');
  await h.page.keyboard.press('Shift+Tab');
  assert.equal(await focused(h), 'btn-save-settings');
  await h.page.keyboard.press('Escape');
  assert.equal(await h.page.evaluate(() => document.getElementById('settings-modal').classList.contains('hidden')), true);
  assert.equal(await focused(h), 'btn-settings');

  // Tickets: the header's Support button, then a row opened with Enter; Escape gives focus back to the row.
  await tabTo(h, 'btn-top-support');
  await h.page.keyboard.press('Enter');
  await until(h, () => document.querySelectorAll('.ticket-row').length === 2);
  await tabTo(h, '7');
  await h.page.keyboard.press('Enter');
  await until(h, () => document.querySelectorAll('.chat-bubble').length === 1);
  assert.equal(await focused(h), 'btn-close-ticket-chat');
  await h.page.keyboard.press('Shift+Tab');
  assert.equal(await h.page.evaluate(() => document.activeElement.closest('#ticket-chat-modal') !== null), true);
  await h.page.keyboard.press('Escape');
  assert.equal(await focused(h), '7');
  assert.deepEqual(h.errors, []);
});

test('a modal opened by the script takes focus, and Escape closes only the top one', async (t) => {
  const h = await openStarted(t, {
    bridge: { store: { [STORE]: { velmora_session: SESSION } } },
    api: { 'GET /auth/verify': { status: 500 } },
  });
  // The first-run prompt opens by itself 400 ms after the selection.
  await h.page.clock.runFor(400);
  await until(h, () => !document.getElementById('settings-modal').classList.contains('hidden'));
  assert.equal(await focused(h), 'game-path-input');
  // Tab never reaches the controls under the overlay.
  for (let i = 0; i < 6; i += 1) {
    await h.page.keyboard.press('Tab');
    assert.equal(await h.page.evaluate(() => document.activeElement.closest('#settings-modal') !== null), true);
  }
  await h.page.evaluate(() => {
    document.getElementById('modalDoacao').style.display = 'flex';
  });
  assert.equal(await focused(h), 'btn-fechar-modal');
  await h.page.keyboard.press('Escape');
  assert.deepEqual(
    await h.page.evaluate(() => [document.getElementById('modalDoacao').style.display, document.getElementById('settings-modal').classList.contains('hidden')]),
    ['none', false],
  );
  assert.equal(await h.page.evaluate(() => document.activeElement.closest('#settings-modal') !== null), true);
});

test('the folder field shows the end of the path and the whole path on hover and focus', async (t) => {
  const folder = 'C:\\Users\\jogador\\Jogos\\Velmora\\Biblioteca\\Servidores Oficiais\\LineageII_HighFive';
  const h = await openStarted(t, {
    storage: { velmora_path_lineage2_h5: folder },
    bridge: { store: { [STORE]: { velmora_session: SESSION } } },
    api: { 'GET /auth/verify': { status: 500 } },
  });
  await h.page.click('#btn-settings');
  const field = () =>
    h.page.evaluate(() => {
      const input = document.getElementById('game-path-input');
      const tip = document.querySelector('.folder-path-tip');
      return {
        value: input.value,
        atEnd: input.scrollWidth > input.clientWidth && input.scrollLeft >= input.scrollWidth - input.clientWidth - 1,
        tip: getComputedStyle(tip).display === 'none' ? null : tip.textContent,
      };
    });
  // Focus moved into the modal, onto the field.
  assert.deepEqual(await field(), { value: folder, atEnd: true, tip: folder });
  await h.page.keyboard.press('Tab');
  await h.page.mouse.move(0, 0);
  await h.page.clock.runFor(FRAME_MS);
  assert.deepEqual(await field(), { value: folder, atEnd: true, tip: null });
  await h.page.hover('#game-path-input');
  assert.equal((await field()).tip, folder);
});
