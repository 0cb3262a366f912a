#!/usr/bin/env node
// Prints the patch manifest of a folder, the same one velmora-devserver builds at start:
//   node devserver/make-manifest.mjs [--version LABEL] FOLDER > manifest.json
// Publish FOLDER's files under <patch root>/files/ and the output as <patch root>/manifest.json.

import { parseArgs } from 'node:util';

import { buildManifest } from './manifest.mjs';

const USAGE = 'usage: make-manifest.mjs [--version LABEL] FOLDER > manifest.json';

async function main(argv) {
  let parsed;
  try {
    parsed = parseArgs({
      args: argv,
      allowPositionals: true,
      options: { version: { type: 'string' }, help: { type: 'boolean', default: false } },
    });
  } catch (err) {
    process.stderr.write(`${err.message}\n${USAGE}\n`);
    return 2;
  }
  const { values, positionals } = parsed;
  if (values.help) {
    process.stdout.write(`${USAGE}\n`);
    return 0;
  }
  if (positionals.length !== 1) {
    process.stderr.write(`${USAGE}\n`);
    return 2;
  }
  try {
    const { manifest } = await buildManifest(positionals[0], {
      version: values.version,
      warn: (line) => process.stderr.write(`make-manifest: ${line}\n`),
    });
    process.stdout.write(JSON.stringify(manifest, null, 2) + '\n');
    return 0;
  } catch (err) {
    process.stderr.write(`make-manifest: ${err.message}\n`);
    return 1;
  }
}

process.exitCode = await main(process.argv.slice(2));
