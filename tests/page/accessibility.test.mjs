// axe-core over every view of the page in each language: no violation of WCAG 2.x A and AA.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { createRequire } from 'node:module';
import { startPage } from './harness.mjs';

const AXE = createRequire(import.meta.url).resolve('axe-core/axe.min.js');
const WCAG = ['wcag2a', 'wcag2aa', 'wcag21a', 'wcag21aa', 'wcag22a', 'wcag22aa'];
const STORE = 'secure_session.json';

const SESSION = { token: 't', user: { display_name: 'Aria', velmora_coins: 120, quill_coins: 4 }, games: [] };
const NEWS = [
  { tag: 'EVENTO', date: '01/03/2025', title: 'Cerco a Aden', summary: 'Clãs inscritos participam do cerco.' },
  { tag: 'ATUALIZAÇÃO', date: '27/02/2025', title: 'Temporada de Inverno', summary: 'Novas instâncias.' },
];
const TICKETS = [
  { id: 7, title: 'Quest travada', status: 'answered', date_formatted: '28/02/2025 10:00' },
  { id: 6, title: 'Bônus', status: 'closed' },
];
const DETAIL = {
  ticket: TICKETS[0],
  messages: [
    { sender_type: 'player', access_level: 0, author_name: 'Aria', time: '10:00', message: 'Não consigo entrar.' },
    { sender_type: 'staff', access_level: 150, author_name: 'Odin', time: '10:05', message: 'Verificando.' },
    { sender_type: 'staff', access_level: 5, author_name: 'Lyra', time: '10:06', message: 'Tente de novo.' },
  ],
};

async function openLanguage(lang, signedIn) {
  const h = await startPage({
    storage: { velmora_launcher_lang: lang, velmora_path_lineage2_h5: 'C:\\Games\\LineageII_HighFive' },
    bridge: { store: signedIn ? { [STORE]: { velmora_session: SESSION } } : {} },
    api: {
      'GET /auth/verify': { json: { user: SESSION.user, games: [] } },
      'GET /api/news/lineage2_h5': { json: { success: true, news: NEWS } },
      'GET /api/tickets': { json: { tickets: TICKETS } },
      'GET /api/tickets/7': { json: DETAIL },
      'POST /auth/login': { status: 401, json: { success: false, error: 'E-mail ou senha inválidos.' } },
    },
  });
  await h.page.waitForFunction(() => !document.getElementById('global-loading'));
  await h.page.addScriptTag({ path: AXE });
  return h;
}

// The violations of one view, as "rule: element" lines. A view is judged as it stands once its entrance
// animations have ended: a modal caught halfway through its fade-in has contrasts no player sees for long.
async function violations(h) {
  const found = await h.page.evaluate(async (tags) => {
    const entering = document.getAnimations().filter((a) => a.effect?.getComputedTiming().endTime !== Infinity);
    await Promise.all(entering.map((a) => a.finished.catch(() => {})));
    const result = await window.axe.run(document, { runOnly: { type: 'tag', values: tags }, resultTypes: ['violations'] });
    return result.violations.flatMap((v) => v.nodes.map((node) => `${v.id}: ${node.target.join(' ')}`));
  }, WCAG);
  return found;
}

for (const lang of ['pt', 'en', 'es']) {
  test(`no violation in any view, in ${lang}`, async (t) => {
    const signedOut = await openLanguage(lang, false);
    t.after(() => signedOut.close());
    const report = { 'sign-in': await violations(signedOut) };
    await signedOut.page.fill('#email', 'aria@velmora.test');
    await signedOut.page.fill('#password', 'wrong');
    await signedOut.page.click('#btn-login-submit');
    await signedOut.page.waitForSelector('#auth-alert:not(.hidden)');
    report['sign-in error'] = await violations(signedOut);

    const h = await openLanguage(lang, true);
    t.after(() => h.close());
    const page = h.page;
    const byScript = (id) => page.evaluate((i) => document.getElementById(i).click(), id);
    await page.waitForSelector('.news-card');
    report.overview = await violations(h);
    await page.click('#btn-toggle-dropdown');
    report['profile menu'] = await violations(h);
    await page.keyboard.press('Escape');
    await page.click('#btn-top-donate');
    report.donations = await violations(h);
    await page.click('#btn-top-support');
    await page.waitForSelector('.ticket-row');
    report.tickets = await violations(h);
    await page.click('.ticket-row[data-id="7"]');
    await page.waitForSelector('.chat-bubble');
    report['ticket chat'] = await violations(h);
    await page.keyboard.press('Escape');
    await page.click('#btn-new-ticket');
    report['new ticket'] = await violations(h);
    await page.keyboard.press('Escape');
    await byScript('nav-overview');
    await page.click('#btn-settings');
    report['game folder'] = await violations(h);
    await page.keyboard.press('Escape');
    await page.click('#btn-toggle-dropdown');
    await page.click('#btn-user-settings');
    report['launcher settings'] = await violations(h);
    await page.keyboard.press('Escape');
    await page.evaluate(() => showDonationSuccess(2600));
    report['donation confirmed'] = await violations(h);

    const failing = Object.fromEntries(Object.entries(report).filter(([, lines]) => lines.length > 0));
    assert.deepEqual(failing, {});
    assert.deepEqual([...signedOut.errors, ...h.errors], []);
  });
}
