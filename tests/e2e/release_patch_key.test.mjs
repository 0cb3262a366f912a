// scripts/release.sh refuses to build a launcher that trusts no patch-signing key unless the operator says the
// game files are published unsigned. The configuration is the real CMake's; only the build step is a stand-in
// (it records that it was asked and stops the script), so no launcher is compiled.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { execFile } from 'node:child_process';
import { chmod, mkdtemp, readFile, rm, writeFile } from 'node:fs/promises';
import { tmpdir } from 'node:os';
import path from 'node:path';

let work, env, record, secretKey, patchKey;

function run(program, args, options = {}) {
  return new Promise((resolve, reject) => {
    execFile(program, args, { maxBuffer: 16 << 20, ...options }, (error, stdout, stderr) =>
      error ? reject(Object.assign(error, { stdout, stderr })) : resolve({ stdout, stderr }),
    );
  });
}

function which(program) {
  return run('sh', ['-c', `command -v ${program}`]).then(({ stdout }) => stdout.trim());
}

before(async () => {
  work = await mkdtemp(path.join(tmpdir(), 'velmora-release-'));
  record = path.join(work, 'builds.txt');
  const standIns = path.join(work, 'bin');
  await run('mkdir', [standIns]);
  // Configuring and reading the cache go to the real cmake; a build is recorded and refused.
  const realCmake = await which('cmake');
  await writeFile(
    path.join(standIns, 'cmake'),
    `#!/bin/sh\nif [ "$1" = --build ]; then echo "$*" >> '${record}'; exit 3; fi\nexec '${realCmake}' "$@"\n`,
  );
  await chmod(path.join(standIns, 'cmake'), 0o755);
  env = { ...process.env, PATH: `${standIns}:${process.env.PATH}` };
  await run('minisign', ['-G', '-W', '-p', path.join(work, 'update.pub'), '-s', path.join(work, 'update.key')]);
  await run('minisign', ['-G', '-W', '-p', path.join(work, 'patch.pub'), '-s', path.join(work, 'patch.key')]);
  secretKey = path.join(work, 'update.key');
  patchKey = (await readFile(path.join(work, 'patch.pub'))).toString('base64');
});

after(async () => {
  await rm(work, { recursive: true, force: true });
});

// The script with one build folder for every case: each case sets the patch key it means, since the cache keeps it.
async function release(options, key) {
  await rm(record, { force: true });
  const args = ['--secret-key', secretKey, '--out', path.join(work, 'out'), '--build-dir', path.join(work, 'build')];
  try {
    await run('scripts/release.sh', [...args, ...options, '--', `-DVELMORA_PATCH_PUBKEY=${key}`], { env });
    return { code: 0, stderr: '', built: await readFile(record, 'utf8').catch(() => '') };
  } catch (error) {
    return { code: error.code, stderr: error.stderr, built: await readFile(record, 'utf8').catch(() => '') };
  }
}

test('without a patch key the release is refused before anything is built', async () => {
  for (const key of ['', '   ']) {
    const refused = await release([], key);
    assert.equal(refused.code, 1, refused.stderr);
    assert.match(refused.stderr, /no patch-signing key: set -DVELMORA_PATCH_PUBKEY=/);
    assert.match(refused.stderr, /--unsigned-patches/);
    assert.equal(refused.built, '', 'nothing was built');
  }
});

test('told --unsigned-patches, or given a patch key, the release goes on to build the launcher', async () => {
  for (const [options, key] of [
    [['--unsigned-patches'], ''],
    [[], patchKey],
  ]) {
    const going = await release(options, key);
    // The stand-in build stops the script with its own code, after the check was passed.
    assert.equal(going.code, 3, going.stderr);
    assert.doesNotMatch(going.stderr, /no patch-signing key/);
    assert.match(going.built, /--build .* --target velmora-launcher/);
  }
});
