// velmora-patch against the dev server's demo game: install, verify and repair, over real HTTP on loopback.
// The same test runs the Linux program and, under Wine, the Windows one (VELMORA_PATCH names the program,
// VELMORA_PATCH_EMULATOR what runs it), so both must print the same events and texts byte for byte.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { execFile } from 'node:child_process';
import { randomBytes } from 'node:crypto';
import { mkdir, mkdtemp, readFile, rm, unlink, writeFile } from 'node:fs/promises';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

import { createDevServer } from '../../devserver/server.mjs';

const here = path.dirname(fileURLToPath(import.meta.url));
const patches = path.join(here, '..', '..', 'devserver', 'demo', 'patches');
const game = 'lineage2_h5';
const program = process.env.VELMORA_PATCH;
const emulator = process.env.VELMORA_PATCH_EMULATOR || '';
const windows = program?.endsWith('.exe') ?? false;
// A program built to trust the build folder's patch key: the dev server signs with that key's secret half.
const patchKeyDir = process.env.VELMORA_TEST_PATCH_KEY_DIR || '';
const patchSecretKey = patchKeyDir ? path.join(patchKeyDir, 'patch.key') : undefined;

// A host path as the program sees it: under Wine the host's root is drive Z:.
function programPath(hostPath) {
  return windows ? 'Z:' + hostPath.replaceAll('/', '\\') : hostPath;
}

function runTool(args) {
  const [file, ...prefix] = emulator ? [emulator, program] : [program];
  return new Promise((resolve) => {
    execFile(file, [...prefix, ...args], { encoding: 'utf8', timeout: 60_000 }, (error, stdout, stderr) => {
      resolve({ code: error ? error.code : 0, stdout, stderr });
    });
  });
}

function event(percentage, statusText, fileText) {
  return JSON.stringify({ percentage, status_text: statusText, file_text: fileText });
}

// The lines of one successful run over `entries` (manifest paths) of which `stale` are downloaded.
function expectedLines(entries, stale) {
  const n = entries.length;
  const k = stale.length;
  return [
    event(5, 'Conectando ao servidor...', 'Baixando manifesto...'),
    ...entries.map((p, i) => event(15 + Math.floor((i * 35) / n), 'Verificando integridade...', `Analisando: ${p}`)),
    ...stale.map((p, j) =>
      event(50 + Math.floor((j * 50) / k), `Baixando atualizações (${j + 1} de ${k})...`, `Baixando: ${p}`),
    ),
    event(100, 'Arquivos atualizados!', 'Pronto para jogar.'),
    `Verificação concluída. ${k} arquivo(s) atualizado(s).`,
  ].join('\n') + '\n';
}

test('installs, verifies and repairs the demo game with the published events and texts', { skip: !program }, async () => {
  const dev = await createDevServer({ patchesDir: patches, patchSecretKey });
  const base = await dev.listen(0);
  const temp = await mkdtemp(path.join(os.tmpdir(), 'velmora-patch-e2e-'));
  try {
    const manifest = await (await fetch(`${base}/patches/${game}/manifest.json`)).json();
    const entries = manifest.files.map((f) => f.path);
    assert.ok(entries.length >= 3, 'the demo game lists a few files');
    // A folder that does not exist yet, with a blank and a non-ASCII letter in its name.
    const folder = path.join(temp, 'Jogos Velmora', 'Ação L2');
    const args = ['--server', base, programPath(folder), game];
    const sameAsPublished = async () => {
      for (const entry of entries) {
        const published = await readFile(path.join(patches, game, 'files', entry));
        assert.deepEqual(await readFile(path.join(folder, entry)), published, entry);
      }
    };

    const install = await runTool(args);
    assert.equal(install.code, 0, install.stderr);
    assert.equal(install.stdout, expectedLines(entries, entries));
    await sameAsPublished();

    const verify = await runTool(args);
    assert.equal(verify.code, 0, verify.stderr);
    assert.equal(verify.stdout, expectedLines(entries, []));

    // One file altered, one removed: only those two come down again, in manifest order.
    const [altered, , removed] = entries;
    await writeFile(path.join(folder, altered), 'estragado');
    await unlink(path.join(folder, removed));
    const repair = await runTool(args);
    assert.equal(repair.code, 0, repair.stderr);
    assert.equal(repair.stdout, expectedLines(entries, [altered, removed]));
    await sameAsPublished();

    // The player's speed limit: a run under a cap far above loopback's needs still finishes the same way.
    await unlink(path.join(folder, removed));
    const capped = await runTool(['--limit-rate', '512M', ...args]);
    assert.equal(capped.code, 0, capped.stderr);
    assert.equal(capped.stdout, expectedLines(entries, [removed]));

    for (const wrong of [[], ['--limit-rate', '0'], ['--limit-rate', '5x'], ['--limit-rate', 'k'],
      ['--limit-rate', '99999999999999999999'], ['--limit-rate']]) {
      const usage = await runTool([...wrong, '--server', base, programPath(folder)]);
      assert.equal(usage.code, 2, wrong.join(' '));
      assert.equal(usage.stdout, '');
    }

    const refused = await runTool(['--server', base, programPath(folder), 'no_such_game']);
    assert.equal(refused.code, 1);
    assert.equal(
      refused.stdout,
      event(5, 'Conectando ao servidor...', 'Baixando manifesto...') +
        (patchSecretKey
          ? '\nManifesto recusado: o servidor não publicou a assinatura (HTTP 404 Not Found).\n'
          : '\nServidor recusou o manifesto (HTTP 404 Not Found).\n'),
    );
  } finally {
    await dev.close();
    await rm(temp, { recursive: true, force: true });
  }
});

// HTTPS with a certificate made for the test: trusted through the extra authorities, refused without them.
// (Wine's Schannel accepts a self-signed certificate where Windows refuses it: the Linux program only.)
test('installs over the dev server\'s TLS when told its certificate, and refuses it otherwise', { skip: !program || windows }, async () => {
  const temp = await mkdtemp(path.join(os.tmpdir(), 'velmora-patch-tls-'));
  const certificate = path.join(temp, 'tls.crt');
  await new Promise((resolve, reject) =>
    execFile(
      'openssl',
      [
        ...['req', '-x509', '-newkey', 'ec', '-pkeyopt', 'ec_paramgen_curve:P-256', '-nodes', '-days', '2'],
        ...['-subj', '/CN=127.0.0.1', '-addext', 'subjectAltName=IP:127.0.0.1'],
        ...['-keyout', path.join(temp, 'tls.key'), '-out', certificate],
      ],
      (error) => (error ? reject(error) : resolve()),
    ),
  );
  const dev = await createDevServer({ patchesDir: patches, patchSecretKey, tlsCert: certificate, tlsKey: path.join(temp, 'tls.key') });
  const base = await dev.listen(0);
  try {
    assert.match(base, /^https:/);
    const folder = path.join(temp, 'game');
    const refused = await runTool(['--server', base, folder, game]);
    assert.equal(refused.code, 1);
    // The same request succeeds below with the certificate trusted: what fails here is the certificate.
    assert.match(refused.stdout.split('\n')[1], /^Falha de conexão em https:\/\/127\.0\.0\.1:\d+\/patches\/lineage2_h5\/manifest\.json/);
    await assert.rejects(readFile(path.join(folder, 'README.txt')), { code: 'ENOENT' });

    const install = await runTool(['--server', base, '--ca-file', certificate, folder, game]);
    assert.equal(install.code, 0, install.stderr);
    assert.match(install.stdout, /Verificação concluída\. \d+ arquivo\(s\) atualizado\(s\)\.\n$/);
    const manifest = JSON.parse(dev.trees.get(game).manifestJson);
    for (const { path: entry } of manifest.files) {
      assert.deepEqual(await readFile(path.join(folder, entry)), await readFile(path.join(patches, game, 'files', entry)), entry);
    }
  } finally {
    await dev.close();
    await rm(temp, { recursive: true, force: true });
  }
});

test('installs from mirrors while one is down, one drips and one serves wrong bytes', { skip: !program }, async () => {
  // Files large enough that a dripping host cannot finish one before it counts as stalled.
  const temp = await mkdtemp(path.join(os.tmpdir(), 'velmora-patch-e2e-'));
  const files = path.join(temp, 'patches', game, 'files');
  await mkdir(files, { recursive: true });
  const published = {};
  for (let i = 0; i < 6; i++) {
    published[`data/part${i}.bin`] = randomBytes(24 * 1024);
    await mkdir(path.join(files, 'data'), { recursive: true });
    await writeFile(path.join(files, 'data', `part${i}.bin`), published[`data/part${i}.bin`]);
  }
  const dev = await createDevServer({
    patchesDir: path.join(temp, 'patches'),
    patchSecretKey,
    mirrorHosts: 4,
    mirrorFaults: ['none', 'drip', 'corrupt', 'none'],
  });
  const base = await dev.listen(0);
  try {
    await dev.mirrors[0].close();
    const manifest = await (await fetch(`${base}/patches/${game}/manifest.json`)).json();
    const entries = manifest.files.map((f) => f.path);
    const folder = path.join(temp, 'game');
    const install = await runTool(['--server', base, programPath(folder), game]);
    assert.equal(install.code, 0, install.stderr);
    // Moving a file to another host changes nothing the player sees.
    assert.equal(install.stdout, expectedLines(entries, entries));
    for (const entry of entries) {
      assert.deepEqual(await readFile(path.join(folder, entry)), published[entry], entry);
    }
  } finally {
    await dev.close();
    await rm(temp, { recursive: true, force: true });
  }
});
