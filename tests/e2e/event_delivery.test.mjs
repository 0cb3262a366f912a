// Events from the native core in the real launcher: a patch run over a few thousand files sends thousands of
// events within moments; the page must receive every one, in order, in few deliveries, and the run's result only
// after its last event. Two runs one after the other never share a delivery.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { mkdir, mkdtemp, rm, writeFile } from 'node:fs/promises';
import { tmpdir } from 'node:os';
import path from 'node:path';

import { createDevServer } from '../../devserver/server.mjs';
import { startDesktop } from '../../scripts/lib/launcher-desktop.mjs';

const LAUNCHER = process.env.VELMORA_LAUNCHER;
// A launcher built with the build folder's patch key takes only manifests signed with it.
const PATCH_SECRET_KEY = process.env.VELMORA_TEST_PATCH_KEY_DIR
  ? path.join(process.env.VELMORA_TEST_PATCH_KEY_DIR, 'patch.key')
  : undefined;
const SERVER_HOST = process.env.VELMORA_SERVER_HOST || '127.0.0.1';
const FILES = 2000;
const GAME = 'burst_game';

let work;
let dev;
let desktop;

before(async () => {
  assert.ok(LAUNCHER, 'VELMORA_LAUNCHER names the launcher program');
  work = await mkdtemp(path.join(tmpdir(), 'velmora-events-'));
  const files = path.join(work, 'patches', GAME, 'files', 'data');
  await mkdir(files, { recursive: true });
  for (let i = 0; i < FILES; i += 1) {
    await writeFile(path.join(files, `f${String(i).padStart(5, '0')}.dat`), `file ${i}\n`);
  }
  dev = await createDevServer({ patchesDir: path.join(work, 'patches'), patchSecretKey: PATCH_SECRET_KEY });
  await dev.listen(8080, SERVER_HOST);
  desktop = await startDesktop({ launcher: LAUNCHER, keyring: false });
});

after(async () => {
  await desktop?.close();
  await dev?.close();
  if (work) await rm(work, { recursive: true, force: true });
});

test('a burst of thousands of events reaches the page whole, in order, in few deliveries, before the result', async () => {
  const session = await desktop.newSession();
  // Each delivery runs its listeners within one task: a listener that finds no marker of its task opens a new
  // delivery number, and a microtask clears the marker once the task's script is done.
  await session.inPage(`async (gameDir, gameId) => {
    const log = [];
    let delivery = 0;
    let inDelivery = false;
    window.__delivery = { log, done: 0, results: [] };
    await window.__VELMORA__.event.listen('patcher-progress', (e) => {
      if (!inDelivery) {
        delivery += 1;
        inDelivery = true;
        queueMicrotask(() => { inDelivery = false; });
      }
      log.push([window.__delivery.results.length, delivery, e.payload.percentage, e.payload.file_text]);
    });
    (async () => {
      for (let run = 0; run < 2; run += 1) {
        const result = await window.__VELMORA__.core.invoke('verificar_e_atualizar_jogo', { gameDir, gameId });
        window.__delivery.results.push([log.length, result]);
      }
    })().catch((error) => window.__delivery.results.push([log.length, 'failed: ' + error]));
    return null;
  }`, [path.join(work, 'game'), GAME]);
  const results = await session.waitFor('return window.__delivery.results.length === 2 && window.__delivery.results;',
    { timeout: 120000, what: 'two patch runs' });
  const log = await session.execute('return window.__delivery.log;');
  await session.end();

  assert.match(results[0][1], new RegExp(`^Verificação concluída\\. ${FILES} arquivo\\(s\\) atualizado\\(s\\)\\.$`));
  assert.match(results[1][1], /^Verificação concluída\. 0 arquivo\(s\) atualizado\(s\)\.$/);
  const first = log.filter(([run]) => run === 0);
  const second = log.filter(([run]) => run === 1);
  // 2 + n + K events each, the last one the final event, and the result counted after it.
  assert.equal(first.length, 2 + FILES + FILES);
  assert.equal(second.length, 2 + FILES);
  assert.equal(results[0][0], first.length);
  assert.equal(results[1][0], first.length + second.length);
  for (const events of [first, second]) {
    assert.deepEqual(events.at(-1).slice(2), [100, 'Pronto para jogar.']);
    const checks = events.filter(([, , , file]) => file.startsWith('Analisando: ')).map(([, , , file]) => file);
    assert.deepEqual(checks, Array.from({ length: FILES }, (_, i) => `Analisando: data/f${String(i).padStart(5, '0')}.dat`));
    assert.ok(events.every(([, , percentage], i) => i === 0 || percentage >= events[i - 1][2]), 'percentages never go down');
  }
  // Batched: far fewer deliveries than events, and no delivery holds events of both runs.
  const deliveries = (events) => new Set(events.map(([, delivery]) => delivery));
  assert.ok(deliveries(first).size < first.length / 10, `${deliveries(first).size} deliveries for ${first.length} events`);
  const shared = [...deliveries(first)].filter((delivery) => deliveries(second).has(delivery));
  assert.deepEqual(shared, []);
});
