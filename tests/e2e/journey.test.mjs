// A player's whole journey through the real launcher: under Xvfb, driven through WebKitWebDriver, against
// the dev server (in this process, on the launcher's compiled-in server address), in a fresh HOME with its
// own D-Bus session and login keyring, with recording stand-ins for the default browser and `wine`.
// One launcher session carries the steps in order, then a restart checks what must survive it.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { readdir, readFile, writeFile, rm } from 'node:fs/promises';
import { existsSync } from 'node:fs';
import path from 'node:path';

import { createDevServer } from '../../devserver/server.mjs';
import { startDesktop, waitUntil } from '../../scripts/lib/launcher-desktop.mjs';
import * as steps from '../../scripts/lib/journey-steps.mjs';

const LAUNCHER = process.env.VELMORA_LAUNCHER;
const SERVER_HOST = process.env.VELMORA_SERVER_HOST || '127.0.0.1';
const SERVER_SCHEME = process.env.VELMORA_SERVER_SCHEME || 'http';
// A launcher built for https trusts the build folder's certificate; the dev server then serves TLS with it.
const TLS_DIR = process.env.VELMORA_TEST_TLS_DIR;
const PATCHES = path.resolve('devserver/demo/patches');
const SCREENSHOTS = path.resolve('test-artifacts/journey');

let dev;
let desktop;
const requests = [];
const issuedTokens = [];

before(async () => {
  assert.ok(LAUNCHER, 'VELMORA_LAUNCHER names the launcher program');
  // A launcher built to trust the build folder's patch key checks the demo game's manifest, published and signed
  // by the publisher's tool.
  const keyDir = process.env.VELMORA_TEST_PATCH_KEY_DIR;
  dev = await createDevServer({
    patchesDir: PATCHES,
    patchSecretKey: keyDir && path.join(keyDir, 'patch.key'),
    publishTool: process.env.VELMORA_PUBLISH,
    ...(TLS_DIR && { tlsCert: path.join(TLS_DIR, 'tls.crt'), tlsKey: path.join(TLS_DIR, 'tls.key') }),
  });
  dev.server.on('request', (req) => requests.push(`${req.method} ${req.url}`));
  // Every account token handed out, to look for on disk later.
  const issue = dev.state.issueAccountToken.bind(dev.state);
  dev.state.issueAccountToken = (account) => {
    const token = issue(account);
    issuedTokens.push(token);
    return token;
  };
  const base = await dev.listen(8080, SERVER_HOST);
  assert.ok(base.startsWith(`${SERVER_SCHEME}://`), `the launcher speaks ${SERVER_SCHEME}, the dev server ${base}`);
  desktop = await startDesktop({ launcher: LAUNCHER });
});

after(async () => {
  await desktop?.close();
  await dev?.close();
});

// Files of the launcher's HOME (the stand-ins' records aside) whose bytes hold any of `secrets`.
async function filesHolding(secrets) {
  const found = [];
  for (const entry of await readdir(desktop.home, { withFileTypes: true, recursive: true })) {
    const file = path.join(entry.parentPath ?? entry.path, entry.name);
    if (!entry.isFile() || file.startsWith(desktop.dirs.records + path.sep)) continue;
    const bytes = await readFile(file).catch(() => Buffer.alloc(0));
    if (secrets.some((secret) => bytes.includes(secret))) found.push(file);
  }
  return found;
}

async function sameAsPublished(folder, entry) {
  const [installed, published] = await Promise.all([
    readFile(path.join(folder, entry)),
    readFile(path.join(PATCHES, 'lineage2_h5', 'files', entry)),
  ]);
  return installed.equals(published);
}

const patcherResult = (updated) => ` >> [PATCHER] Verificação concluída. ${updated} arquivo(s) atualizado(s).`;
const manifestRequests = () => requests.filter((r) => r === 'GET /patches/lineage2_h5/manifest.json').length;

test('sign-in, install, repair, play, ticket, donation, language, restart and sign-out', async (t) => {
  const account = dev.state.accounts.get(steps.DEMO_ACCOUNT.email);
  const gameToken = account.games.find((g) => g.game_id === 'lineage2_h5').game_raw_token;
  const folder = path.join(desktop.home, 'Jogos novos', 'Lineage II');
  const published = dev.trees.get('lineage2_h5').manifest.files.map((f) => f.path);
  const storeFile = path.join(desktop.appDataDir, 'secure_session.json');
  let session = await desktop.newSession();
  const shot = (name) => session.screenshot(path.join(SCREENSHOTS, `${name}.png`));
  // The header's close button; the process may end before the driver hears back from the click.
  const closeLauncher = async () => {
    await session.click('btn-close').catch(() => {});
    assert.equal(await session.exitCode(), 0);
    await session.end();
  };

  await t.test('a first run asks for the folder; the form signs in with the demo account', async () => {
    await steps.waitForStart(session);
    await steps.closeFirstRunPrompt(session);
    assert.deepEqual(await steps.signIn(session), {
      name: 'Aldric',
      velmoraCoins: '1500',
      quillCoins: '40',
      panelShown: true,
    });
    // The store's key went to the keyring, not to a key file.
    await waitUntil(() => existsSync(storeFile), { what: 'the session store file' });
    assert.equal(existsSync(path.join(desktop.appDataDir, 'store.key')), false);
    await shot('01-signed-in');
  });

  await t.test('the game installs into a new folder with live progress; a second verify finds it current', async () => {
    const install = await steps.installGame(session, folder);
    assert.equal(install.result, patcherResult(published.length));
    assert.equal(install.percentage, '100%');
    const percentages = install.events.map((e) => e.percentage);
    assert.equal(percentages[0], 5);
    assert.equal(percentages.at(-1), 100);
    assert.deepEqual(percentages, [...percentages].sort((a, b) => a - b));
    // The page draws the run once a frame, so a local install that takes a few frames shows few of its
    // percentages: those it shows only go up, from the run's start to its end.
    const shown = install.shown.map((text) => Number.parseInt(text, 10));
    assert.deepEqual(shown, [...shown].sort((a, b) => a - b), `percentages shown: ${install.shown}`);
    assert.deepEqual([shown[0], shown.at(-1)], [0, 100], `percentages shown: ${install.shown}`);
    for (const entry of published) assert.ok(await sameAsPublished(folder, entry), entry);
    await shot('02-installed');

    const again = await steps.verify(session);
    assert.equal(again.result, patcherResult(0));
    assert.equal(again.events.at(-1).percentage, 100);
  });

  await t.test('a damaged and a deleted file are repaired', async () => {
    // Same length, other bytes: only the digest tells them apart.
    const damaged = path.join(folder, 'system', 'l2.ini');
    const original = await readFile(damaged);
    await writeFile(damaged, Buffer.from(original.map((b) => b ^ 0x20)));
    await rm(path.join(folder, 'README.txt'));
    const repair = await steps.verify(session);
    assert.equal(repair.result, patcherResult(2));
    for (const entry of published) assert.ok(await sameAsPublished(folder, entry), entry);
  });

  await t.test('play starts the client through the game runner with the game account', async () => {
    assert.deepEqual(await steps.play(session), { started: ' >> [L2] Jogo aberto com sucesso!' });
    const run = await desktop.nextRecord('wine');
    assert.deepEqual(run.argv, [path.join(folder, 'system-en', 'L2.exe'), 'aldric_h5', gameToken]);
    assert.equal(run.cwd, path.join(folder, 'system-en'));
  });

  let ticketId;
  await t.test('a new ticket is opened and listed', async () => {
    const opened = await steps.openTicket(session, {
      title: 'O jogo fecha <sozinho>',
      message: 'Depois da tela de carregamento\no cliente fecha.',
      category: 'account',
    });
    ticketId = opened.id;
    assert.equal(opened.alert, `Chamado aberto com sucesso! Ticket #${ticketId}`);
    assert.ok(opened.formHidden);
    assert.equal((await steps.ticketRow(session, ticketId)).status, 'ticket-status open');
    await shot('03-ticket-opened');
  });

  await t.test('a donation through the checkout in the default browser updates the balance', async () => {
    const donation = await steps.donate(session, {
      amount: 50,
      pay: async (url) => {
        assert.equal((await fetch(url)).status, 200);
      },
    });
    const checkout = new URL(donation.url);
    assert.equal(`${checkout.origin}${checkout.pathname}`, `${SERVER_SCHEME}://${SERVER_HOST}:8080/Painel/autologin_launcher.php`);
    assert.match(checkout.search, /^\?token=[\w-]+&valor=50$/);
    // 1500 + 50 reais at 100 coins each with the 10 % bonus.
    assert.equal(donation.balance, '7000');
    assert.match(donation.modalText, /7000 Velmora Coins/);
    await shot('04-donation-confirmed');
    await steps.closeDonationModal(session);
  });

  await t.test('the staff has answered the ticket meanwhile', async () => {
    const row = await waitUntil(
      async () => {
        const current = await steps.ticketRow(session, ticketId);
        return current.label !== 'Aberto' && current;
      },
      { timeout: 15000, interval: 1000, what: 'the staff answer' },
    );
    assert.deepEqual(row, { status: 'ticket-status open', label: 'Respondido' });
    const conversation = await steps.readConversation(session, ticketId);
    assert.equal(conversation.title, `[#${ticketId}] O jogo fecha <sozinho>`);
    assert.deepEqual(
      conversation.bubbles.map((b) => [b.staff, b.author, b.text.slice(0, 23)]),
      [
        [false, 'Aldric', 'Depois da tela de carre'],
        [true, '🛡️ [MOD] Lyra', 'Olá! Recebemos seu cham'],
      ],
    );
  });

  await t.test('English is chosen in the launcher settings', async () => {
    const labels = await steps.switchLanguage(session, 'en');
    assert.deepEqual(labels, { home: 'Home', verify: 'Verify Files', stored: 'en' });
    await shot('05-english');
  });

  await t.test('no token is kept on disk in readable form while signed in', async () => {
    const secrets = [...issuedTokens, ...account.games.map((g) => g.game_raw_token)];
    assert.deepEqual(await filesHolding(secrets), []);
  });

  await t.test('after a restart the player is signed in, in English, with the same game folder', async () => {
    const requestsBefore = manifestRequests();
    await closeLauncher();
    await session.end();

    session = await desktop.newSession();
    await steps.waitForStart(session);
    assert.deepEqual(await steps.header(session), {
      name: 'Aldric',
      velmoraCoins: '7000',
      quillCoins: '40',
      panelShown: true,
    });
    assert.equal(await session.execute('return localStorage.getItem("velmora_path_lineage2_h5");'), folder);
    assert.deepEqual(await steps.labels(session), { home: 'Home', verify: 'Verify Files', stored: 'en' });
    // The stored folder is verified by itself shortly after the start.
    await waitUntil(() => manifestRequests() > requestsBefore, { what: 'the automatic verification' });
    await session.waitFor('return !document.getElementById("btn-verify").disabled;', { timeout: 30000 });
    assert.equal(await session.execute('return document.getElementById("patcher-percentage").textContent;'), '100%');
  });

  await t.test('sign-out leaves no session and no token on disk', async () => {
    // Signed in automatically, so no e-mail was ever typed in this session.
    assert.deepEqual(await steps.signOut(session), { email: '', password: '', panelShown: false });
    await shot('06-signed-out');
    const stored = JSON.parse(await readFile(storeFile, 'utf8'));
    assert.equal('velmora_session' in stored, false);
    const secrets = [...issuedTokens, ...account.games.map((g) => g.game_raw_token)];
    assert.deepEqual(await filesHolding(secrets), []);
    await closeLauncher();
  });
});
