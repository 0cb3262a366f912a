// Builds the patch manifest of one folder: every regular file below it, with its size, modification time
// (whole seconds since the Unix epoch) and SHA-256 digest in lower-case hex. Shared by the dev server, which
// builds the manifest of each game at start, and by make-manifest.mjs, which prints it for publishers.

import { createHash } from 'node:crypto';
import { createReadStream } from 'node:fs';
import { readdir, stat } from 'node:fs/promises';
import path from 'node:path';

// The launcher puts an entry path into the download address as it stands, without escaping: a "?" or "#"
// would start a query or fragment, a "%" would be read back as an escape, and a backslash is a folder
// separator for the launcher. A file whose name holds one of these (or a control character) cannot be
// fetched at its own path, so it is left out with a warning.
const UNFETCHABLE = /[\\?#%\u0000-\u001f\u007f]/;
// The launcher keeps files of its own in a game folder (partial downloads, the record of accepted manifests),
// all named ".velmora-...": they are never game files, even in a folder copied from an installation.
const LAUNCHER_OWN = /^\.velmora-/i;

function hashFile(file) {
  return new Promise((resolve, reject) => {
    const hash = createHash('sha256');
    createReadStream(file)
      .on('data', (chunk) => hash.update(chunk))
      .on('error', reject)
      .on('end', () => resolve(hash.digest('hex')));
  });
}

// Lists the regular files below `root` as paths joined with "/", in code-unit order. Symbolic links to files are
// taken; symbolic links to folders are not followed, so a link loop cannot trap the walk.
async function listFiles(root, warn) {
  const found = [];
  async function walk(dir, prefix) {
    const entries = await readdir(dir, { withFileTypes: true });
    for (const entry of entries) {
      const rel = prefix ? `${prefix}/${entry.name}` : entry.name;
      const full = path.join(dir, entry.name);
      if (LAUNCHER_OWN.test(entry.name)) {
        warn(`skipped ${JSON.stringify(rel)}: a file of the launcher's own`);
        continue;
      }
      if (UNFETCHABLE.test(entry.name)) {
        warn(`skipped ${JSON.stringify(rel)}: its name cannot be used in a download address`);
        continue;
      }
      if (entry.isDirectory()) {
        await walk(full, rel);
      } else if (entry.isFile()) {
        found.push({ rel, full });
      } else if (entry.isSymbolicLink()) {
        const target = await stat(full).catch(() => null);
        if (target?.isFile()) found.push({ rel, full });
        else warn(`skipped ${JSON.stringify(rel)}: a link that does not lead to a file`);
      }
    }
  }
  await walk(root, '');
  found.sort((a, b) => (a.rel < b.rel ? -1 : a.rel > b.rel ? 1 : 0));
  return found;
}

// A label that changes whenever a path, size or digest changes, so two builds of the same tree agree.
function contentLabel(entries) {
  const hash = createHash('sha256');
  for (const e of entries) hash.update(`${e.path}\0${e.size}\0${e.hash}\n`);
  return hash.digest('hex').slice(0, 12);
}

/**
 * Builds the manifest of `root`.
 * Returns { manifest, files }: `manifest` is the JSON-ready object (version, total_files, files with path, size,
 * modified, hash in that order) and `files` maps each entry path to the file on disk.
 * Options: `version` (label; default: derived from the content), `warn` (called with one line per skipped file).
 * Rejects when `root` is not a readable folder.
 */
export async function buildManifest(root, { version, warn = () => {} } = {}) {
  const info = await stat(root);
  if (!info.isDirectory()) throw new Error(`${root} is not a folder`);
  const listed = await listFiles(root, warn);
  const entries = [];
  const files = new Map();
  for (const { rel, full } of listed) {
    const st = await stat(full);
    entries.push({ path: rel, size: st.size, modified: Math.floor(st.mtimeMs / 1000), hash: await hashFile(full) });
    files.set(rel, full);
  }
  const manifest = { version: version ?? contentLabel(entries), total_files: entries.length, files: entries };
  return { manifest, files };
}
