// The version block of a Windows program (PE file): the fixed file and product versions and the strings of
// its first string table, read from the file itself, so that release tools and tests on Linux can tell which
// version an installer or a program is. Usable as a command: node scripts/lib/pe-version.mjs FILE [FIELD]
// prints the whole block as JSON, or one field (productVersion, fileVersion, or a string such as
// ProductVersion).
import { readFile } from 'node:fs/promises';
import { pathToFileURL } from 'node:url';

const RT_VERSION = 16;
const FIXED_SIGNATURE = 0xfeef04bd;

function fail(what) {
  throw new Error(`not a Windows program with a version block: ${what}`);
}

// The data of the first resource of type RT_VERSION: [offset, size] in the file.
function versionResource(file) {
  if (file.length < 0x40 || file.toString('latin1', 0, 2) !== 'MZ') fail('no MZ header');
  const pe = file.readUInt32LE(0x3c);
  if (pe + 24 > file.length || file.toString('latin1', pe, pe + 4) !== 'PE\0\0') fail('no PE header');
  const sectionCount = file.readUInt16LE(pe + 6);
  const optionalSize = file.readUInt16LE(pe + 20);
  const optional = pe + 24;
  const magic = file.readUInt16LE(optional);
  const directories = optional + (magic === 0x20b ? 112 : 96);
  const resourceRva = file.readUInt32LE(directories + 2 * 8);
  if (resourceRva === 0) fail('no resources');
  const sections = [];
  for (let i = 0, at = optional + optionalSize; i < sectionCount; i += 1, at += 40) {
    sections.push({
      rva: file.readUInt32LE(at + 12),
      size: Math.max(file.readUInt32LE(at + 8), file.readUInt32LE(at + 16)),
      raw: file.readUInt32LE(at + 20),
    });
  }
  const offsetOf = (rva) => {
    const section = sections.find((s) => rva >= s.rva && rva < s.rva + s.size);
    if (!section) fail(`address ${rva} outside every section`);
    return rva - section.rva + section.raw;
  };
  const root = offsetOf(resourceRva);
  // One level of the resource tree: the entry with `id`, or the first entry when id is null.
  const entry = (directory, id) => {
    const named = file.readUInt16LE(directory + 12);
    const count = named + file.readUInt16LE(directory + 14);
    for (let i = 0; i < count; i += 1) {
      const at = directory + 16 + i * 8;
      const name = file.readUInt32LE(at);
      if (id === null || (i >= named && name === id)) return file.readUInt32LE(at + 4);
    }
    return fail(id === null ? 'an empty resource folder' : `no resource of type ${id}`);
  };
  const below = (offset) => root + (offset & 0x7fffffff);
  const names = below(entry(root, RT_VERSION));
  const languages = below(entry(names, null));
  const data = below(entry(languages, null));
  return [offsetOf(file.readUInt32LE(data)), file.readUInt32LE(data + 4)];
}

// One node of the version tree: length, value length, type, key (UTF-16), value, children; 4-byte aligned.
function readNode(file, at) {
  const length = file.readUInt16LE(at);
  const valueLength = file.readUInt16LE(at + 2);
  const textual = file.readUInt16LE(at + 4) === 1;
  let keyEnd = at + 6;
  while (file.readUInt16LE(keyEnd) !== 0) keyEnd += 2;
  const key = file.toString('utf16le', at + 6, keyEnd);
  const align = (offset) => (offset + 3) & ~3;
  const valueAt = align(keyEnd + 2);
  const valueBytes = textual ? valueLength * 2 : valueLength;
  const children = [];
  for (let child = align(valueAt + valueBytes); child < at + length; ) {
    const node = readNode(file, child);
    children.push(node);
    if (node.length === 0) break;
    child = align(child + node.length);
  }
  let value = file.subarray(valueAt, valueAt + valueBytes);
  if (textual) value = value.toString('utf16le').replace(/\0+$/, '');
  return { length, key, value, children };
}

const dotted = (high, low) => [high >>> 16, high & 0xffff, low >>> 16, low & 0xffff].join('.');

// { fileVersion: "a.b.c.d", productVersion: "a.b.c.d", strings: { ProductVersion, CompanyName, ... } }
export function readVersionBlock(file) {
  const [offset] = versionResource(file);
  const root = readNode(file, offset);
  if (root.key !== 'VS_VERSION_INFO' || root.value.length < 52) fail('no fixed version information');
  const fixed = root.value;
  if (fixed.readUInt32LE(0) !== FIXED_SIGNATURE) fail('a damaged fixed version information');
  const strings = {};
  const table = root.children.find((c) => c.key === 'StringFileInfo')?.children[0];
  for (const item of table?.children ?? []) strings[item.key] = item.value;
  return {
    fileVersion: dotted(fixed.readUInt32LE(8), fixed.readUInt32LE(12)),
    productVersion: dotted(fixed.readUInt32LE(16), fixed.readUInt32LE(20)),
    strings,
  };
}

export async function readVersionBlockOf(path) {
  return readVersionBlock(await readFile(path));
}

if (import.meta.url === pathToFileURL(process.argv[1] ?? '').href) {
  const [file, field] = process.argv.slice(2);
  try {
    const block = await readVersionBlockOf(file);
    const value = field === undefined ? block : (block[field] ?? block.strings[field]);
    if (value === undefined) throw new Error(`no ${field} in the version block of ${file}`);
    process.stdout.write((typeof value === 'string' ? value : JSON.stringify(value, null, 2)) + '\n');
  } catch (error) {
    process.stderr.write(`pe-version: ${error.message}\n`);
    process.exit(1);
  }
}
