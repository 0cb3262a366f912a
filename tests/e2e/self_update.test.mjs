// The launcher's release path end to end: this build's Debian package, made by CPack as version 0.1.1, signed
// and described by scripts/release.sh with the build folder's test key, served by the dev server; the real
// launcher (0.1.0, trusting that key) finds it at start, checks the signature and hands the package to the
// desktop's handler for Debian packages (a recording stand-in), or refuses it when it was tampered with.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { execFile } from 'node:child_process';
import { copyFile, mkdir, mkdtemp, readdir, readFile, rm, writeFile } from 'node:fs/promises';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { promisify } from 'node:util';

import { createDevServer } from '../../devserver/server.mjs';
import { startDesktop, waitUntil } from '../../scripts/lib/launcher-desktop.mjs';

const run = promisify(execFile);
const LAUNCHER = process.env.VELMORA_LAUNCHER;
const BUILD_DIR = process.env.VELMORA_BUILD_DIR;
const KEY_DIR = process.env.VELMORA_TEST_UPDATE_KEY_DIR;
const SERVER_HOST = process.env.VELMORA_SERVER_HOST || '127.0.0.1';

let work;
let dev;
let desktop;
let deb;
// Requests as they arrive (the server's own log line waits for the answer to be written, which a launcher that
// ends at once may cut short).
const requests = [];

before(async () => {
  assert.ok(LAUNCHER && BUILD_DIR && KEY_DIR, 'VELMORA_LAUNCHER, VELMORA_BUILD_DIR and VELMORA_TEST_UPDATE_KEY_DIR set');
  work = await mkdtemp(path.join(tmpdir(), 'velmora-release-'));
  await run('cpack', ['-G', 'DEB', '-R', '0.1.1', '-B', path.join(work, 'package')], { cwd: BUILD_DIR });
  const [made] = (await readdir(path.join(work, 'package'))).filter((f) => f.endsWith('.deb'));
  assert.ok(made, 'CPack made a package');
  deb = path.join(work, 'package', made);
});

after(async () => {
  await desktop?.close();
  await dev?.close();
  if (work) await rm(work, { recursive: true, force: true });
});

test('the package holds the program, its desktop entry and icons, and declares its dependencies', async () => {
  const field = async (name) => (await run('dpkg-deb', ['-f', deb, name])).stdout.trim();
  assert.equal(await field('Package'), 'velmora-launcher');
  assert.equal(await field('Version'), '0.1.1');
  assert.equal(await field('Architecture'), 'amd64');
  const depends = await field('Depends');
  for (const library of ['libwebkit2gtk-4.1-0', 'libgtk-3-0', 'libcurl4', 'libssl3', 'libsecret-1-0', 'fonts-noto-color-emoji']) {
    assert.match(depends, new RegExp(`(^|, )${library.replaceAll('.', '\\.')}( |,|$)`), depends);
  }
  const files = (await run('dpkg-deb', ['-c', deb])).stdout;
  for (const file of [
    './usr/bin/velmora-launcher',
    './usr/share/applications/com.velmora.launcher.desktop',
    './usr/share/icons/hicolor/32x32/apps/velmora-launcher.png',
    './usr/share/icons/hicolor/128x128/apps/velmora-launcher.png',
    './usr/share/icons/hicolor/256x256/apps/velmora-launcher.png',
  ]) {
    assert.match(files, new RegExp(` ${file.replaceAll('.', '\\.')}$`, 'm'), file);
  }
  assert.match(files, /^-rwxr-xr-x root\/root .* \.\/usr\/bin\/velmora-launcher$/m);
});

test('the release command refuses to sign without a secret key, or with a key the launchers do not trust', async () => {
  const release = (args) => run('scripts/release.sh', args);
  await assert.rejects(release(['--package', deb]), (e) => e.code === 2 && /--secret-key is required/.test(e.stderr));
  // A key pair of its own: the package gets signed, but not with the key the launchers were built to trust.
  const other = path.join(work, 'other');
  await mkdir(other);
  await run('minisign', ['-G', '-W', '-p', path.join(other, 'o.pub'), '-s', path.join(other, 'o.key')]);
  const trusted = path.join(KEY_DIR, 'update.pub');
  await assert.rejects(
    release(['--package', deb, '--secret-key', path.join(other, 'o.key'), '--public-key', trusted, '--out', other]),
    (e) => e.code === 1 && /does not verify with the key the launchers trust/.test(e.stderr),
  );
});

test('a launcher 0.1.0 hands a signed 0.1.1 package to the desktop and ends; a tampered one is refused', async (t) => {
  const published = path.join(work, 'release');
  const base = `http://${SERVER_HOST}:8080/launcher/files`;
  await run('scripts/release.sh', [
    ...['--package', deb, '--secret-key', path.join(KEY_DIR, 'update.key')],
    ...['--public-key', path.join(KEY_DIR, 'update.pub'), '--out', published, '--base-url', base, '--notes', 'Correções'],
  ]);
  const name = path.basename(deb);
  const manifest = JSON.parse(await readFile(path.join(published, 'update.json'), 'utf8'));
  assert.equal(manifest.version, '0.1.1');
  assert.equal(manifest.notes, 'Correções');
  assert.match(manifest.pub_date, /^\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2}Z$/);
  assert.deepEqual(Object.keys(manifest.platforms), ['linux-x86_64-deb']);
  assert.equal(manifest.platforms['linux-x86_64-deb'].url, `${base}/${name}`);

  // What the server hands out: first a copy with one byte changed, then the signed package itself.
  const served = path.join(work, 'served');
  await mkdir(served);
  const original = await readFile(deb);
  const tampered = Buffer.from(original);
  tampered[tampered.length - 100] ^= 0xff;
  await writeFile(path.join(served, name), tampered);
  dev = await createDevServer({
    updateManifest: path.join(published, 'update.json'),
    releasesDir: served,
  });
  dev.server.on('request', (req) => requests.push(`${req.method} ${req.url}`));
  await dev.listen(8080, SERVER_HOST);
  desktop = await startDesktop({ launcher: LAUNCHER });
  const downloads = () => requests.filter((r) => r === `GET /launcher/files/${name}`).length;

  await t.test('the tampered package is downloaded, refused, and the launcher carries on', async () => {
    const session = await desktop.newSession();
    try {
      await session.waitFor('return !document.getElementById("global-loading");', { what: 'the start sequence' });
      assert.equal(downloads(), 1);
      const signInShown = 'return !document.getElementById("auth-screen").classList.contains("hidden");';
      assert.equal(await session.execute(signInShown), true);
      assert.deepEqual(await desktop.records('installer'), []);
      assert.deepEqual(await readdir(desktop.dirs.tmp), []);
    } finally {
      // The driver serves one launcher at a time: this one must be gone before the next starts.
      await session.click('btn-close').catch(() => {});
      assert.equal(await session.exitCode(), 0);
      await session.end();
    }
  });

  await t.test('the signed package goes to the handler of Debian packages and the launcher ends with 0', async () => {
    await copyFile(deb, path.join(served, name));
    const session = await desktop.newSession({ waitForPage: false });
    assert.equal(await session.exitCode({ timeout: 30000 }), 0);
    await session.end();
    const handed = await desktop.nextRecord('installer');
    assert.equal(handed.argv.length, 1);
    const [installer] = handed.argv;
    assert.equal(path.basename(installer), 'Velmora Launcher-0.1.1-installer.deb');
    assert.ok(installer.startsWith(desktop.dirs.tmp + path.sep), installer);
    assert.ok((await readFile(installer)).equals(original));
    assert.equal(downloads(), 2);
  });
});
