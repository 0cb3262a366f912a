#!/usr/bin/env node
// Signs a patch manifest for the launcher: writes MANIFEST.minisig beside it, a minisign signature of the file's
// exact bytes whose trusted comment names the game, the publication time and the expiry.
//   node devserver/sign-manifest.mjs --secret-key FILE --game ID [--valid-days N] MANIFEST
// minisign reads the secret key where it lies (and asks for its password); nothing here copies or keeps it.

import { spawn } from 'node:child_process';
import { mkdtemp, readFile, rm, writeFile } from 'node:fs/promises';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { parseArgs } from 'node:util';

export const DEFAULT_VALID_DAYS = 30;
const GAME_ID = /^[A-Za-z0-9_-]{1,64}$/;

/** "2026-12-16T07:00:00Z": whole seconds, UTC. */
export function utcText(date) {
  return date.toISOString().replace(/\.\d{3}Z$/, 'Z');
}

/** The trusted comment the launcher reads: "velmora-manifest game=ID published=TIME expires=TIME". */
export function trustedComment({ gameId, published, expires }) {
  if (!GAME_ID.test(gameId)) throw new Error(`not a game id: ${JSON.stringify(gameId)}`);
  if (!(expires > published)) throw new Error('the expiry must come after the publication');
  return `velmora-manifest game=${gameId} published=${utcText(published)} expires=${utcText(expires)}`;
}

function run(program, args) {
  return new Promise((resolve, reject) => {
    // The terminal stays minisign's, for the password prompt of a protected key.
    const child = spawn(program, args, { stdio: ['inherit', 'ignore', 'pipe'] });
    let errors = '';
    child.stderr.on('data', (chunk) => (errors += chunk));
    child.on('error', reject);
    child.on('close', (code) =>
      code === 0 ? resolve() : reject(new Error(`${program} failed (${code}): ${errors.trim()}`)),
    );
  });
}

/**
 * Signs `manifest` (a string or Buffer: the exact bytes served as manifest.json) with the minisign secret key
 * file `secretKey`. Returns the text of the signature file. `published` defaults to now, `expires` to
 * `validDays` later.
 */
export async function signManifest(
  manifest,
  { secretKey, gameId, published = new Date(), validDays = DEFAULT_VALID_DAYS, expires, minisign = 'minisign' },
) {
  published = new Date(Math.floor(published.getTime() / 1000) * 1000);
  expires ??= new Date(published.getTime() + validDays * 86400 * 1000);
  const comment = trustedComment({ gameId, published, expires });
  const folder = await mkdtemp(path.join(os.tmpdir(), 'velmora-sign-'));
  try {
    const file = path.join(folder, 'manifest.json');
    await writeFile(file, manifest);
    await run(minisign, ['-S', '-s', secretKey, '-m', file, '-x', `${file}.minisig`, '-t', comment]);
    return await readFile(`${file}.minisig`, 'utf8');
  } finally {
    await rm(folder, { recursive: true, force: true });
  }
}

const USAGE = 'usage: sign-manifest.mjs --secret-key FILE --game ID [--valid-days N] MANIFEST';

async function main(argv) {
  let parsed;
  try {
    parsed = parseArgs({
      args: argv,
      allowPositionals: true,
      options: {
        'secret-key': { type: 'string' },
        game: { type: 'string' },
        'valid-days': { type: 'string', default: String(DEFAULT_VALID_DAYS) },
      },
    });
  } catch (err) {
    process.stderr.write(`${err.message}\n${USAGE}\n`);
    return 2;
  }
  const { values, positionals } = parsed;
  const validDays = Number(values['valid-days']);
  if (positionals.length !== 1 || !values['secret-key'] || !values.game || !(validDays > 0)) {
    process.stderr.write(`${USAGE}\n`);
    return 2;
  }
  try {
    const manifest = await readFile(positionals[0]);
    const signature = await signManifest(manifest, {
      secretKey: values['secret-key'],
      gameId: values.game,
      validDays,
    });
    await writeFile(`${positionals[0]}.minisig`, signature);
    process.stderr.write(`signed: ${positionals[0]}.minisig\n`);
    return 0;
  } catch (err) {
    process.stderr.write(`sign-manifest: ${err.message}\n`);
    return 1;
  }
}

if (process.argv[1] && path.resolve(process.argv[1]) === fileURLToPath(import.meta.url)) {
  process.exitCode = await main(process.argv.slice(2));
}
