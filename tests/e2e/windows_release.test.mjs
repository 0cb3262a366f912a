// The Windows release path end to end under Wine, in a fresh Wine prefix of its own: the NSIS installer of
// this version installs the launcher per user; the installed launcher (a test build, on the stand-in WebView2
// runtime, which plays the page's start sequence) finds the next version published by scripts/release.sh on
// the dev server, checks its signature, hands it to the shell's "open" and ends, and the installer replaces the
// program, starts the new one and leaves the player's data alone. Tampered, foreign-signed and same-version
// releases start nothing; a Windows Installer package goes to msiexec (a recording stand-in); the uninstaller
// removes the program and keeps the player's data.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { execFile, spawn } from 'node:child_process';
import { createHash, randomBytes } from 'node:crypto';
import { existsSync } from 'node:fs';
import { copyFile, mkdir, open, readdir, readFile, rm, stat, writeFile } from 'node:fs/promises';
import os from 'node:os';
import path from 'node:path';
import { promisify } from 'node:util';

import { createDevServer } from '../../devserver/server.mjs';
import { readVersionBlockOf } from '../../scripts/lib/pe-version.mjs';

const run = promisify(execFile);
const env = process.env;
const WINE = env.VELMORA_WINE;
const WORK = env.VELMORA_RELEASE_TEST_DIR;
const INSTALLER = env.VELMORA_INSTALLER;
const NEXT_INSTALLER = env.VELMORA_NEXT_INSTALLER;
const KEY_DIR = env.VELMORA_TEST_UPDATE_KEY_DIR;
const RECORDER = env.VELMORA_TEST_RECORDER;

const ORIGIN = 'http://velmora.localhost/';
const PRODUCT = 'Velmora Launcher';
const UNINSTALL_KEY = 'HKCU\\Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\com.velmora.launcher';
const user = os.userInfo().username;

const prefix = WORK && path.join(WORK, 'wine');
const scratch = WORK && path.join(WORK, 'scratch');
const drive = (...parts) => path.join(prefix, 'drive_c', ...parts);
const userDir = (...parts) => drive('users', user, ...parts);
const installDir = () => userDir('AppData', 'Local', 'Programs', PRODUCT);
const installDirWindows = `C:\\users\\${user}\\AppData\\Local\\Programs\\${PRODUCT}`;
const shortcut = () => userDir('AppData', 'Roaming', 'Microsoft', 'Windows', 'Start Menu', 'Programs', `${PRODUCT}.lnk`);
const dataDirs = () => [userDir('AppData', 'Roaming', 'com.velmora.launcher'), userDir('AppData', 'Local', 'com.velmora.launcher')];
const tempDir = () => userDir('Temp');
// A host path as Wine's programs see it.
const windowsPath = (p) => `Z:${p.replaceAll('/', '\\')}`;

const wineEnv = {
  ...env,
  WINEPREFIX: prefix,
  WINEDEBUG: '-all',
  WINEDLLOVERRIDES: 'mscoree,mshtml=',
};
const wineserver = WINE && path.join(path.dirname(WINE), 'wineserver');

// Runs a program of the prefix and resolves with its exit code and output. Its output goes to a file, not
// a pipe: Wine's service processes inherit it and would hold a pipe open long after the program.
let outputs = 0;
async function wine(args, extraEnv = {}) {
  const file = path.join(scratch, `output-${(outputs += 1)}.txt`);
  const out = await open(file, 'w');
  try {
    const child = spawn(WINE, args, { env: { ...wineEnv, ...extraEnv }, stdio: ['ignore', out.fd, out.fd] });
    const code = await new Promise((resolve, reject) => {
      child.once('error', reject);
      child.once('exit', (status) => resolve(status));
    });
    return { code, output: await readFile(file, 'utf8') };
  } finally {
    await out.close();
  }
}

// Waits until every program of the prefix has ended (an installer started by the launcher, the launcher it
// starts in turn, Wine's own services).
async function wineIdle() {
  await run(wineserver, ['-w'], { env: wineEnv });
}

async function uninstallEntry() {
  const { code, output } = await wine(['reg', 'query', UNINSTALL_KEY]);
  if (code !== 0) return null;
  const values = {};
  for (const match of output.matchAll(/^\s+(\S+)\s+REG_\w+\s+(.*?)\s*$/gm)) values[match[1]] = match[2];
  return values;
}

// Every file below `dir` with its SHA-256, for "left untouched".
async function snapshot(dir) {
  const files = {};
  const walk = async (at) => {
    for (const entry of await readdir(at, { withFileTypes: true })) {
      const full = path.join(at, entry.name);
      if (entry.isDirectory()) await walk(full);
      else files[path.relative(dir, full)] = createHash('sha256').update(await readFile(full)).digest('hex');
    }
  };
  await walk(dir);
  return files;
}
const playerData = async () => Promise.all(dataDirs().map(snapshot));
// The launcher writes its store file again whenever it closes (a fresh encryption of the same content): what
// is compared there is the file being present, and its content as the next launcher reads it.
const sameFiles = (data) =>
  data.map((files) => Object.fromEntries(Object.entries(files).map(([name, hash]) => [name, name === 'secure_session.json' ? 'present' : hash])));

const message = (id, cmd, args = {}) => `message ${ORIGIN} ${JSON.stringify({ id, cmd, args })}`;
// The page's start sequence as far as it reaches the launcher: the session store, the update check, and the
// download and install of an offered update. The launcher ends by itself when it installs; otherwise the
// script closes it.
const START_SEQUENCE = [
  message(1, 'plugin:store|load', { path: 'secure_session.json' }),
  'await 1',
  message(2, 'plugin:updater|check'),
  'await 2',
  `when-offered 2 ${message(3, 'plugin:updater|download_and_install', { rid: '$rid' }).replace('"$rid"', '$rid')}`,
  'when-offered 2 await 3',
  // The automatic sign-in reads the saved session.
  message(4, 'plugin:store|get', { rid: 1, key: 'velmora_session' }),
  'await 4',
  'close',
];

let runs = 0;
// One start of the installed launcher playing `steps`; resolves with its exit code, the stand-in's records
// (of this start and of any launcher started after it with the same environment) and what it wrote to its
// error stream.
async function startInstalled(steps, extraEnv = {}) {
  runs += 1;
  const script = path.join(scratch, `script-${runs}.txt`);
  const record = path.join(scratch, `record-${runs}.jsonl`);
  await writeFile(script, steps.join('\n') + '\n');
  const started = wine([`${installDirWindows}\\velmora-launcher.exe`], {
    VELMORA_STANDIN_SCRIPT: windowsPath(script),
    VELMORA_STANDIN_RECORD: windowsPath(record),
    VELMORA_TEST_SERVER_BASE: serverBase,
    ...extraEnv,
  });
  const { code, output } = await started;
  return {
    code,
    output,
    records: async () =>
      existsSync(record) ? (await readFile(record, 'utf8')).trim().split('\n').map((l) => JSON.parse(l)) : [],
  };
}
const answer = (records, id) => records.find((r) => r.what === 'posted' && r.message.id === id)?.message;

let dev;
let serverBase;
const requests = [];
let published;

// Publishes `installer` (or a file of another kind) as a release with scripts/release.sh, signed by the key
// the launchers trust unless another is given, and serves `served` (default: the signed file) in its place.
async function publish(file, { secretKey = path.join(KEY_DIR, 'update.key'), publicKey = path.join(KEY_DIR, 'update.pub'), served, beside = [] } = {}) {
  await rm(published, { recursive: true, force: true });
  await run('scripts/release.sh', [
    ...[file, ...beside].flatMap((f) => ['--package', f]),
    ...['--secret-key', secretKey, '--public-key', publicKey],
    ...['--out', published, '--base-url', `${serverBase}/launcher/files`],
  ]);
  const name = path.basename(file);
  if (served) await writeFile(path.join(published, name), served);
  return JSON.parse(await readFile(path.join(published, 'update.json'), 'utf8'));
}
// A manifest written by hand, for a file release.sh does not sign (not an installer).
async function publishSigned(name, content, version) {
  await rm(published, { recursive: true, force: true });
  await mkdir(published, { recursive: true });
  const file = path.join(published, name);
  await writeFile(file, content);
  await run('minisign', ['-S', '-s', path.join(KEY_DIR, 'update.key'), '-m', file, '-x', `${file}.minisig`]);
  const signature = (await readFile(`${file}.minisig`)).toString('base64');
  const manifest = { version, platforms: { 'windows-x86_64-nsis': { url: `${serverBase}/launcher/files/${name}`, signature } } };
  await writeFile(path.join(published, 'update.json'), JSON.stringify(manifest));
}
const downloads = (name) => requests.filter((r) => r.url === `/launcher/files/${encodeURIComponent(name)}`).length;
const updaterFolders = async () => (await readdir(tempDir())).filter((n) => n.startsWith(`${PRODUCT}-`));

before(async () => {
  assert.ok(WINE && WORK && INSTALLER && NEXT_INSTALLER && KEY_DIR && RECORDER, 'the build sets the VELMORA_* paths');
  const started = Date.now();
  await rm(prefix, { recursive: true, force: true });
  await rm(scratch, { recursive: true, force: true });
  await mkdir(scratch, { recursive: true });
  published = path.join(scratch, 'published');
  // The prefix is made by its first program; its windows need no display (Wine's null graphics driver).
  await wine(['reg', 'add', 'HKCU\\Software\\Wine\\Drivers', '/v', 'Graphics', '/d', 'null', '/f']);
  await wineIdle();
  console.log(`fresh Wine prefix in ${((Date.now() - started) / 1000).toFixed(1)} s`);

  // Until a case publishes a release: the running version, so no update is due.
  await mkdir(published, { recursive: true });
  await writeFile(path.join(published, 'update.json'), JSON.stringify({ version: '0.1.0', url: '', signature: '' }));
  dev = await createDevServer({ updateManifest: path.join(published, 'update.json'), releasesDir: published });
  dev.server.on('request', (req) => requests.push({ url: req.url, at: Date.now() }));
  serverBase = await dev.listen(0, '127.0.0.1');
});

after(async () => {
  await dev?.close();
  if (wineserver && prefix) await run(wineserver, ['-k'], { env: wineEnv }).catch(() => {});
  if (prefix) await rm(prefix, { recursive: true, force: true });
});

test('the Windows release path under Wine', async (t) => {
  const installerBytes = await stat(INSTALLER);
  let dataBefore;

  await t.test('a silent install puts the program, its loader and the uninstaller in the local programs folder', async () => {
    const { code } = await wine([windowsPath(INSTALLER), '/S']);
    assert.equal(code, 0);
    await wineIdle();
    assert.deepEqual((await readdir(installDir())).sort(), ['WebView2Loader.dll', 'uninstall.exe', 'velmora-launcher.exe']);
    const program = await readVersionBlockOf(path.join(installDir(), 'velmora-launcher.exe'));
    assert.equal(program.strings.ProductVersion, '0.1.0');
    assert.equal(program.fileVersion, '0.1.0.0');
    assert.equal(program.strings.CompanyName, 'velmora');
    assert.ok(existsSync(shortcut()), 'the Start-menu shortcut');
    const lnk = await readFile(shortcut());
    assert.ok(lnk.includes(Buffer.from(`${PRODUCT}\\velmora-launcher.exe`, 'utf16le')) || lnk.includes(Buffer.from(`${PRODUCT}\\velmora-launcher.exe`)));
    const entry = await uninstallEntry();
    assert.equal(entry.DisplayName, PRODUCT);
    assert.equal(entry.DisplayVersion, '0.1.0');
    assert.equal(entry.Publisher, 'velmora');
    assert.equal(entry.InstallLocation, installDirWindows);
    assert.equal(entry.UninstallString, `"${installDirWindows}\\uninstall.exe"`);
    assert.equal(entry.QuietUninstallString, `"${installDirWindows}\\uninstall.exe" /S`);
    console.log(`test installer: ${installerBytes.size} bytes`);
    if (env.VELMORA_SHIPPED_INSTALLER && existsSync(env.VELMORA_SHIPPED_INSTALLER)) {
      const shipped = env.VELMORA_SHIPPED_INSTALLER;
      const block = await readVersionBlockOf(shipped);
      assert.equal(block.strings.ProductVersion, '0.1.0');
      console.log(`shipped installer ${path.basename(shipped)}: ${(await stat(shipped)).size} bytes`);
    }
  });

  await t.test('the installed launcher keeps the player data it writes (the session store)', async () => {
    const launched = await startInstalled([
      message(1, 'plugin:store|load', { path: 'secure_session.json' }),
      'await 1',
      message(2, 'plugin:store|set', { rid: 1, key: 'velmora_session', value: { token: 'sessao-do-jogador' } }),
      'await 2',
      message(3, 'plugin:store|save', { rid: 1 }),
      'await 3',
      'close',
    ]);
    assert.equal(launched.code, 0, launched.output);
    assert.equal(answer(await launched.records(), 3).ok, true);
    // What the web view keeps of its own (local storage) lives beside it.
    const webViewData = path.join(dataDirs()[1], 'EBWebView', 'Default', 'Local Storage');
    await mkdir(webViewData, { recursive: true });
    await writeFile(path.join(webViewData, '000003.log'), randomBytes(64));
    dataBefore = await playerData();
    assert.ok(Object.keys(dataBefore[0]).includes('secure_session.json'), JSON.stringify(dataBefore));
  });

  await t.test('refused: a tampered installer, another key\'s signature, the same version; nothing is started', async () => {
    const original = await readFile(NEXT_INSTALLER);
    const tampered = Buffer.from(original);
    tampered[tampered.length - 1000] ^= 0x01;
    const other = path.join(scratch, 'other-key');
    await mkdir(other, { recursive: true });
    await run('minisign', ['-G', '-f', '-W', '-p', path.join(other, 'o.pub'), '-s', path.join(other, 'o.key')]);
    const cases = [
      { what: 'tampered', publishing: () => publish(NEXT_INSTALLER, { served: tampered }), downloaded: 1 },
      {
        what: 'another key',
        publishing: () => publish(NEXT_INSTALLER, { secretKey: path.join(other, 'o.key'), publicKey: path.join(other, 'o.pub') }),
        downloaded: 1,
      },
      { what: 'same version', publishing: () => publish(INSTALLER), downloaded: 0 },
    ];
    for (const { what, publishing, downloaded } of cases) {
      const manifest = await publishing();
      assert.ok(manifest.platforms['windows-x86_64-nsis'], what);
      const name = path.basename(new URL(manifest.platforms['windows-x86_64-nsis'].url).pathname);
      const before = downloads(name);
      const launched = await startInstalled(START_SEQUENCE);
      await wineIdle();
      const records = await launched.records();
      assert.equal(launched.code, 0, `${what}: ${launched.output}`);
      assert.equal(records.filter((r) => r.what === 'environment').length, 1, `${what}: one launcher ran`);
      const checked = answer(records, 2);
      assert.equal(checked.ok, true, what);
      if (downloaded) {
        assert.equal(checked.value.version, '0.1.1', what);
        const installed = answer(records, 3);
        assert.equal(installed.ok, false, what);
        assert.match(installed.value, /signature|signed with another key/, `${what}: ${installed.value}`);
      } else {
        assert.equal(checked.value, null, what);
        assert.equal(answer(records, 3), undefined, what);
      }
      assert.equal(downloads(name) - before, downloaded, what);
      assert.deepEqual(await updaterFolders(), [], what);
      assert.equal((await readVersionBlockOf(path.join(installDir(), 'velmora-launcher.exe'))).strings.ProductVersion, '0.1.0');
    }
  });

  await t.test('a Windows Installer package goes to msiexec with the passive arguments', async () => {
    // A compound file, which is what tells a package from a program; msiexec is a recorder here.
    const msi = Buffer.concat([Buffer.from('d0cf11e0a1b11ae1', 'hex'), randomBytes(4096)]);
    await publishSigned('velmora-launcher-0.1.1.msi', msi, '0.1.1');
    // Wine keeps its own SYSTEMROOT, so the recorder takes msiexec's place in this prefix for the one run.
    const msiexec = drive('windows', 'system32', 'msiexec.exe');
    const kept = path.join(scratch, 'msiexec.exe');
    await copyFile(msiexec, kept);
    await copyFile(RECORDER, msiexec);
    const recordFile = path.join(scratch, 'msiexec-record.bin');
    let launched;
    try {
      launched = await startInstalled(START_SEQUENCE, {
        VELMORA_TEST_RECORD: windowsPath(recordFile),
        WINEDLLOVERRIDES: `${wineEnv.WINEDLLOVERRIDES};msiexec.exe=n`,
      });
      await wineIdle();
    } finally {
      await copyFile(kept, msiexec);
    }
    assert.equal(launched.code, 0, launched.output);
    assert.equal(answer(await launched.records(), 3), undefined, 'the launcher ended during the install');
    const fields = (await readFile(recordFile)).toString('utf8').split('\0');
    assert.equal(fields[0].toLowerCase(), 'c:\\windows\\system32\\msiexec.exe');
    const count = Number(fields[2]);
    // The arguments as the program's command line splits them (the program's own name left out).
    const args = fields.slice(3, 3 + count);
    assert.equal(count, 5);
    assert.deepEqual([args[0], ...args.slice(2)], ['/i', '/passive', '/promptrestart', 'AUTOLAUNCHAPP=True']);
    assert.match(args[1], /\\Velmora Launcher-0\.1\.1-updater-[^\\]+\\Velmora Launcher-0\.1\.1-installer\.msi$/);
    const handed = path.join(tempDir(), ...args[1].split('\\').slice(-2));
    assert.ok((await readFile(handed)).equals(msi), 'the verified package is what msiexec gets');
    await rm(path.dirname(handed), { recursive: true });
  });

  await t.test('the launcher installs the signed next version and the new one starts; the player data stays', async () => {
    // The release of both platforms in one manifest: a Debian package of the same version beside the installer.
    const deb = path.join(scratch, 'velmora-launcher_0.1.1_amd64.deb');
    const tree = path.join(scratch, 'deb');
    await mkdir(path.join(tree, 'DEBIAN'), { recursive: true });
    await writeFile(
      path.join(tree, 'DEBIAN', 'control'),
      'Package: velmora-launcher\nVersion: 0.1.1\nArchitecture: amd64\nMaintainer: velmora <suporte@velmora.example>\nDescription: test\n',
    );
    await run('dpkg-deb', ['--build', tree, deb]);
    const manifest = await publish(NEXT_INSTALLER, { beside: [deb] });
    assert.equal(manifest.version, '0.1.1');
    assert.deepEqual(Object.keys(manifest.platforms).sort(), ['linux-x86_64-deb', 'windows-x86_64-nsis']);
    assert.equal(manifest.platforms['windows-x86_64-nsis'].url, `${serverBase}/launcher/files/${path.basename(NEXT_INSTALLER)}`);
    const firstRequest = requests.length;
    const started = Date.now();
    const launched = await startInstalled(START_SEQUENCE);
    assert.equal(launched.code, 0, launched.output);
    const ended = Date.now();
    // Until the installer has replaced the program (the old launcher has ended by now, but the installer may
    // still be waiting for its files).
    let replacedAt = null;
    const program = path.join(installDir(), 'velmora-launcher.exe');
    while (Date.now() - ended < 120000) {
      const version = await readVersionBlockOf(program).then((b) => b.strings.ProductVersion, () => null);
      if (version === '0.1.1') {
        replacedAt = Date.now();
        break;
      }
      await new Promise((resolve) => setTimeout(resolve, 50));
    }
    await wineIdle();
    const idleAt = Date.now();
    assert.ok(replacedAt, 'the program was replaced');
    const records = await launched.records();
    // The old launcher's start sequence, then the new launcher's, started by the installer (/R) with the
    // environment it was given, which checks again and finds nothing newer.
    const starts = records.filter((r) => r.what === 'environment').length;
    assert.equal(starts, 2, JSON.stringify(records.filter((r) => r.what === 'posted')));
    const answers = records.filter((r) => r.what === 'posted' && r.message.id === 2).map((r) => r.message.value);
    assert.equal(answers[0].version, '0.1.1');
    assert.equal(answers[0].currentVersion, '0.1.0');
    assert.equal(answers[1], null);
    const check = requests.slice(firstRequest).find((r) => r.url === '/launcher/update.json');
    const entry = await uninstallEntry();
    assert.equal(entry.DisplayVersion, '0.1.1');
    assert.equal(entry.InstallLocation, installDirWindows);
    assert.deepEqual((await readdir(installDir())).sort(), ['WebView2Loader.dll', 'uninstall.exe', 'velmora-launcher.exe']);
    assert.deepEqual(sameFiles(await playerData()), sameFiles(dataBefore));
    const session = records.filter((r) => r.what === 'posted' && r.message.id === 4).map((r) => r.message);
    assert.deepEqual(session, [{ id: 4, ok: true, value: { exists: true, value: { token: 'sessao-do-jogador' } } }]);
    dataBefore = await playerData();
    console.log(
      `update under Wine: launcher start to check ${((check.at - started) / 1000).toFixed(2)} s, ` +
        `check to old launcher gone ${((ended - check.at) / 1000).toFixed(2)} s, ` +
        `check to program 0.1.1 in place ${((replacedAt - check.at) / 1000).toFixed(2)} s, ` +
        `check to everything ended (new launcher included) ${((idleAt - check.at) / 1000).toFixed(2)} s`,
    );
  });

  await t.test('an update waits for a launcher that is still running, replaces it and starts the new one with its arguments', async () => {
    // The launcher holds its program and loader for four more seconds; Windows (and Wine) refuse to delete a
    // mapped program, so the installer must wait for it. This version's installer goes over 0.1.1.
    const launcher = startInstalled(['wait 4000', 'close']);
    const record = path.join(scratch, `record-${runs}.jsonl`);
    while (!existsSync(record) || !(await readFile(record, 'utf8')).includes('"navigate"')) {
      await new Promise((resolve) => setTimeout(resolve, 50));
    }
    let launcherEnded = 0;
    launcher.then(() => {
      launcherEnded = Date.now();
    });
    // Started again when done (/R) with the arguments after /ARGS, as they were written.
    const relaunchRecord = path.join(scratch, 'relaunch.jsonl');
    const relaunchScript = path.join(scratch, 'relaunch.txt');
    await writeFile(relaunchScript, 'close\n');
    const installed = await wine([windowsPath(INSTALLER), '/S', '/UPDATE', '/R', '/ARGS', '--perfil', 'Jogador Um'], {
      VELMORA_STANDIN_SCRIPT: windowsPath(relaunchScript),
      VELMORA_STANDIN_RECORD: windowsPath(relaunchRecord),
    });
    const installerEnded = Date.now();
    assert.equal(installed.code, 0);
    assert.equal((await launcher).code, 0);
    assert.ok(launcherEnded > 0 && launcherEnded <= installerEnded, 'the installer ended after the launcher');
    await wineIdle();
    const relaunched = (await readFile(relaunchRecord, 'utf8')).trim().split('\n').map((l) => JSON.parse(l));
    const started = relaunched.find((r) => r.what === 'environment');
    assert.equal(started.command_line, `"${installDirWindows}\\velmora-launcher.exe" --perfil "Jogador Um"`);
    assert.equal((await readVersionBlockOf(path.join(installDir(), 'velmora-launcher.exe'))).strings.ProductVersion, '0.1.0');
    assert.deepEqual((await readdir(installDir())).sort(), ['WebView2Loader.dll', 'uninstall.exe', 'velmora-launcher.exe']);
    assert.equal((await uninstallEntry()).DisplayVersion, '0.1.0');
    dataBefore = await playerData();
  });

  await t.test('the uninstaller removes the program, its shortcut and entry, and keeps the player data', async () => {
    const { code } = await wine([`${installDirWindows}\\uninstall.exe`, '/S']);
    assert.equal(code, 0);
    await wineIdle();
    assert.equal(existsSync(installDir()), false);
    assert.equal(existsSync(shortcut()), false);
    assert.equal(await uninstallEntry(), null);
    assert.deepEqual(await playerData(), dataBefore);
  });
});
