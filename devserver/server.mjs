// velmora-devserver: the game network's server in miniature, for local use. One HTTP listener serves the
// account web API, the patch trees of the games, the launcher's update manifest and a stand-in checkout page.

import { createReadStream } from 'node:fs';
import { spawn } from 'node:child_process';
import { mkdtemp, readdir, readFile, stat } from 'node:fs/promises';
import os from 'node:os';
import http from 'node:http';
import https from 'node:https';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { Transform } from 'node:stream';
import { parseArgs } from 'node:util';

import { buildManifest } from './manifest.mjs';
import { DEFAULT_VALID_DAYS, signManifest } from './sign-manifest.mjs';
import {
  coinsFor,
  DevState,
  formatDateTime,
  MAX_DONATION_REAIS,
  MAX_MESSAGE_LENGTH,
  MAX_TITLE_LENGTH,
  NEWS_LANGUAGES,
  TICKET_CATEGORIES,
} from './state.mjs';

export const DEFAULT_PORT = 8080;
export const DEFAULT_HOST = '127.0.0.1';
// How long the staff takes to answer a new ticket.
export const DEFAULT_STAFF_REPLY_DELAY_MS = 4000;
// The launcher's page origin on Linux (custom scheme) and on Windows (WebView2 virtual host).
export const LAUNCHER_ORIGINS = ['velmora://localhost', 'http://velmora.localhost'];

const MAX_BODY_BYTES = 64 * 1024;
const GAME_ID = /^[A-Za-z0-9_.-]+$/;
const RELEASE_NAME = /^[A-Za-z0-9_][A-Za-z0-9_.+-]*$/;

const TEXT = {
  badBody: 'Requisição inválida.',
  missingCredentials: 'Informe e-mail e senha.',
  badCredentials: 'E-mail ou senha inválidos.',
  unauthorized: 'Sessão inválida ou expirada. Entre novamente.',
  notFound: 'Recurso não encontrado.',
  unknownGame: 'Jogo desconhecido.',
  ticketNotFound: 'Chamado não encontrado.',
  ticketFields: 'Título e mensagem são obrigatórios.',
  ticketTooLong: `O título aceita até ${MAX_TITLE_LENGTH} caracteres e a mensagem até ${MAX_MESSAGE_LENGTH}.`,
  badCategory: 'Categoria inválida.',
  emptyReply: 'A mensagem não pode ficar vazia.',
  replyTooLong: `A mensagem aceita até ${MAX_MESSAGE_LENGTH} caracteres.`,
  ticketClosed: 'Este chamado já foi encerrado.',
  bodyTooLarge: 'Requisição grande demais.',
  methodNotAllowed: 'Método não permitido.',
  internal: 'Erro interno do servidor.',
};

class HttpError extends Error {
  constructor(status, message) {
    super(message);
    this.status = status;
  }
}

// ---------------------------------------------------------------------------------------------------------------
// Replies

function sendJson(res, status, body, headers = {}) {
  const data = Buffer.from(JSON.stringify(body), 'utf8');
  res.writeHead(status, {
    'Content-Type': 'application/json; charset=utf-8',
    'Content-Length': data.length,
    'Cache-Control': 'no-store',
    ...headers,
  });
  res.end(data);
}

/** The first of NEWS_LANGUAGES an Accept-Language header asks for, by weight; Portuguese by default. */
function preferredLanguage(header) {
  const asked = String(header ?? '')
    .split(',')
    .map((part, order) => {
      const [range, ...params] = part.trim().split(';');
      const weight = params.map((p) => /^\s*q=([\d.]+)\s*$/.exec(p)).find(Boolean);
      return { language: range.trim().toLowerCase().split('-')[0], q: weight ? Number(weight[1]) : 1, order };
    })
    .filter(({ language, q }) => NEWS_LANGUAGES.includes(language) && q > 0)
    .sort((a, b) => b.q - a.q || a.order - b.order);
  return asked.length > 0 ? asked[0].language : 'pt';
}

function sendEmpty(res, status, headers = {}) {
  res.writeHead(status, headers);
  res.end();
}

function escapeHtml(text) {
  return String(text).replace(/[&<>"']/g, (c) => `&#${c.charCodeAt(0)};`);
}

function sendPage(res, status, title, lines) {
  const html =
    '<!doctype html>\n<html lang="pt-BR"><head><meta charset="utf-8">' +
    `<title>${escapeHtml(title)}</title>` +
    '<style>body{font-family:sans-serif;background:#0b0b10;color:#ddd;display:flex;justify-content:center;' +
    'padding-top:80px}main{max-width:520px;background:#15151c;border:1px solid #333;border-radius:8px;' +
    'padding:24px 32px}h1{color:#d4af37;font-size:22px}</style></head><body><main>' +
    `<h1>${escapeHtml(title)}</h1>` +
    lines.map((l) => `<p>${escapeHtml(l)}</p>`).join('') +
    '</main></body></html>\n';
  const data = Buffer.from(html, 'utf8');
  res.writeHead(status, {
    'Content-Type': 'text/html; charset=utf-8',
    'Content-Length': data.length,
    'Cache-Control': 'no-store',
    // The address carries the one-time token: keep it out of other sites' logs.
    'Referrer-Policy': 'no-referrer',
    'Content-Security-Policy': "default-src 'none'; style-src 'unsafe-inline'",
  });
  res.end(data);
}

// One range "bytes=FIRST-LAST" or "bytes=FIRST-" that fits a file of `size` bytes, as [first, last]; null for
// anything else (several ranges are answered with the whole file, which a client must accept).
function singleRange(header, size) {
  const match = /^bytes=([0-9]+)-([0-9]*)$/.exec(header ?? '');
  if (!match) return null;
  const first = Number(match[1]);
  const last = match[2] === '' ? size - 1 : Math.min(Number(match[2]), size - 1);
  return first <= last ? [first, last] : null;
}

// What a misbehaving mirror does to a file's bytes on their way: 'drip' sends 64 bytes every 300 ms, far below
// any useful rate; 'corrupt' keeps the length and changes every byte.
const MIRROR_FAULTS = ['none', 'drip', 'corrupt'];

function faultStream(fault) {
  if (fault === 'drip') {
    return new Transform({ transform: (chunk, _enc, done) => setTimeout(() => done(null, chunk), 300) });
  }
  if (fault === 'corrupt') {
    return new Transform({ transform: (chunk, _enc, done) => done(null, Buffer.from(chunk.map((b) => b ^ 0x5a))) });
  }
  return null;
}

async function sendFile(req, res, file, contentType, fault = 'none') {
  const info = await stat(file).catch(() => null);
  if (!info?.isFile()) throw new HttpError(404, TEXT.notFound);
  const range = singleRange(req.headers.range, info.size);
  if (range) {
    res.writeHead(206, {
      'Content-Type': contentType,
      'Content-Length': range[1] - range[0] + 1,
      'Content-Range': `bytes ${range[0]}-${range[1]}/${info.size}`,
    });
  } else {
    res.writeHead(200, { 'Content-Type': contentType, 'Content-Length': info.size });
  }
  if (req.method === 'HEAD') {
    res.end();
    return;
  }
  await new Promise((resolve) => {
    const stream = createReadStream(file, {
      ...(range ? { start: range[0], end: range[1] } : {}),
      ...(fault === 'drip' ? { highWaterMark: 64 } : {}),
    });
    stream.on('error', () => {
      res.destroy();
      resolve();
    });
    const altered = faultStream(fault);
    res.on('close', () => {
      // A client that leaves (or a host that is closed) ends the reading and the dripping too.
      stream.destroy();
      altered?.destroy();
      resolve();
    });
    stream.on('end', resolve);
    if (altered) stream.pipe(altered).pipe(res);
    else stream.pipe(res);
  });
}

// ---------------------------------------------------------------------------------------------------------------
// Requests

async function readJsonBody(req) {
  const chunks = [];
  let size = 0;
  for await (const chunk of req) {
    size += chunk.length;
    if (size > MAX_BODY_BYTES) throw new HttpError(413, TEXT.bodyTooLarge);
    chunks.push(chunk);
  }
  let body;
  try {
    body = JSON.parse(Buffer.concat(chunks).toString('utf8'));
  } catch {
    throw new HttpError(400, TEXT.badBody);
  }
  if (body === null || typeof body !== 'object' || Array.isArray(body)) throw new HttpError(400, TEXT.badBody);
  return body;
}

function bearerToken(req) {
  const match = /^Bearer (\S+)$/.exec(req.headers.authorization ?? '');
  return match ? match[1] : null;
}

function text(value) {
  return typeof value === 'string' ? value.trim() : '';
}

function allow(req, ...methods) {
  if (!methods.includes(req.method)) {
    const error = new HttpError(405, TEXT.methodNotAllowed);
    error.allow = methods.join(', ');
    throw error;
  }
}

// ---------------------------------------------------------------------------------------------------------------
// Records as the web API sends them

function userRecord(account) {
  return { ...account.user, email: account.email };
}

function gameRecords(account) {
  return account.games.map((g) => ({ ...g }));
}

function ticketSummary(t) {
  return {
    id: t.id,
    title: t.title,
    category: t.category,
    status: t.status,
    date_formatted: formatDateTime(new Date(t.created)),
  };
}

function messageRecord(m) {
  return {
    sender_type: m.sender_type,
    access_level: m.access_level,
    author_name: m.author_name,
    time: formatDateTime(new Date(m.at)),
    message: m.message,
  };
}

// ---------------------------------------------------------------------------------------------------------------
// Patch trees

// Runs velmora-publish on DIR/<gameId> into a fresh temporary folder, signing the manifest with `signing.secretKey`
// when one is given; resolves with that folder. The terminal stays the tool's, for the password of a protected key.
function publishWithTool(tool, gameDir, gameId, signing) {
  const args = ['--out'];
  const signArgs = signing.secretKey
    ? ['--secret-key', signing.secretKey, '--game', gameId, '--valid-days', String(signing.validDays ?? DEFAULT_VALID_DAYS)]
    : [];
  return mkdtemp(path.join(os.tmpdir(), 'velmora-published-')).then(
    (out) =>
      new Promise((resolve, reject) => {
        const child = spawn(tool, [...args, out, ...signArgs, gameDir], { stdio: ['inherit', 'ignore', 'pipe'] });
        let errors = '';
        child.stderr.on('data', (chunk) => (errors += chunk));
        child.on('error', reject);
        child.on('close', (code) =>
          code === 0 ? resolve(out) : reject(new Error(`${tool} failed (${code}): ${errors.trim()}`)),
        );
      }),
  );
}

/**
 * Builds the manifest of every DIR/<gameId>/files folder, signed with the minisign secret key file
 * `signing.secretKey` when one is given (valid for `signing.validDays`). Returns Map gameId -> { manifestJson, signature, files, manifest, chunksDir }.
 * With `publishTool` (the built velmora-publish), the tool writes the manifest and the chunk indexes that let a
 * launcher fetch only the changed parts of large files; without it the manifest is built here and no index is
 * served (the launcher then fetches changed files whole).
 */
export async function loadPatchTrees(dir, warn = () => {}, { publishTool = null, signing = {} } = {}) {
  const signatureOf = (manifestJson, gameId) =>
    signing.secretKey ? signManifest(manifestJson, { ...signing, gameId }) : Promise.resolve(undefined);
  const trees = new Map();
  const entries = await readdir(dir, { withFileTypes: true });
  for (const entry of entries) {
    if (!entry.isDirectory() || !GAME_ID.test(entry.name)) continue;
    const filesDir = path.join(dir, entry.name, 'files');
    const info = await stat(filesDir).catch(() => null);
    if (!info?.isDirectory()) continue;
    if (publishTool) {
      const out = await publishWithTool(publishTool, path.join(dir, entry.name), entry.name, signing);
      const manifestJson = await readFile(path.join(out, 'manifest.json'), 'utf8');
      const manifest = JSON.parse(manifestJson);
      const files = new Map(manifest.files.map((f) => [f.path, path.join(filesDir, ...f.path.split('/'))]));
      trees.set(entry.name, {
        manifestJson,
        signature: signing.secretKey
          ? await readFile(path.join(out, 'manifest.json.minisig'), 'utf8')
          : undefined,
        files,
        manifest,
        chunksDir: path.join(out, 'chunks'),
      });
      continue;
    }
    const { manifest, files } = await buildManifest(filesDir, {
      warn: (line) => warn(`${entry.name}: ${line}`),
    });
    const manifestJson = JSON.stringify(manifest, null, 2) + '\n';
    trees.set(entry.name, { manifestJson, signature: await signatureOf(manifestJson, entry.name), files, manifest, chunksDir: null });
  }
  return trees;
}

// ---------------------------------------------------------------------------------------------------------------
// The server

/**
 * Creates the dev server (not yet listening).
 * Options: tlsCert and tlsKey (PEM files: serve HTTPS), patchesDir, patchSecretKey (minisign secret key file that signs each manifest), patchValidDays (how
 * long a signature stays valid; default 30), updateManifest (file served at /launcher/update.json), releasesDir (files served at
 * /launcher/files/<name>), allowOrigins (extra CORS origins), staffReplyDelayMs (when the staff answers a new
 * ticket; default DEFAULT_STAFF_REPLY_DELAY_MS), mirrors (addresses listed in each game's mirrors.json),
 * mirrorHosts (hosts started on the same address with free ports, serving the patch files, listed too) and
 * mirrorFaults (one of MIRROR_FAULTS per started host), log (one line per request and event; default none), now
 * (clock, for tests).
 * Returns { server, state, trees, listen(port, host) -> Promise<url>, close() -> Promise }.
 */
export async function createDevServer(options = {}) {
  const log = options.log ?? (() => {});
  const state = await DevState.withDemoData({ now: options.now });
  const signing = options.patchSecretKey
    ? { secretKey: options.patchSecretKey, validDays: options.patchValidDays }
    : {};
  const trees = options.patchesDir
    ? await loadPatchTrees(options.patchesDir, log, { publishTool: options.publishTool ?? null, signing })
    : new Map();
  if (options.updateManifest) {
    const info = await stat(options.updateManifest);
    if (!info.isFile()) throw new Error(`${options.updateManifest} is not a file`);
  }
  const origins = new Set([...LAUNCHER_ORIGINS, ...(options.allowOrigins ?? [])]);
  const staffReplyDelayMs = options.staffReplyDelayMs ?? DEFAULT_STAFF_REPLY_DELAY_MS;
  const staffReplies = new Set();

  function scheduleStaffReply(ticket) {
    const timer = setTimeout(() => {
      staffReplies.delete(timer);
      state.answerAsStaff(ticket);
      log(`ticket #${ticket.id} answered by the staff`);
    }, staffReplyDelayMs);
    // A pending answer never keeps the process alive.
    timer.unref();
    staffReplies.add(timer);
  }

  function requireAccount(req) {
    const account = state.accountForToken(bearerToken(req));
    if (!account) throw new HttpError(401, TEXT.unauthorized);
    return account;
  }

  function applyCors(req, res) {
    const origin = req.headers.origin;
    if (origin && origins.has(origin)) {
      res.setHeader('Access-Control-Allow-Origin', origin);
      res.setHeader('Vary', 'Origin');
      return true;
    }
    res.setHeader('Vary', 'Origin');
    return false;
  }

  // The patch trees: the main host serves everything; a mirror (`mirror` set) only the files and chunk
  // indexes, as a mirror of a real network does, with its fault.
  async function servePatchTree(req, res, parts, mirror = null) {
    allow(req, 'GET', 'HEAD');
    const tree = trees.get(decodeURIComponent(parts[1]));
    if (!tree) throw new HttpError(404, TEXT.notFound);
    const sendText = (text, contentType) => {
      const data = Buffer.from(text, 'utf8');
      res.writeHead(200, { 'Content-Type': contentType, 'Content-Length': data.length, 'Cache-Control': 'no-cache' });
      return res.end(req.method === 'HEAD' ? undefined : data);
    };
    if (!mirror && parts.length === 3 && parts[2] === 'manifest.json') {
      return sendText(tree.manifestJson, 'application/json; charset=utf-8');
    }
    if (!mirror && parts.length === 3 && parts[2] === 'manifest.json.minisig' && tree.signature) {
      return sendText(tree.signature, 'application/octet-stream');
    }
    if (!mirror && parts.length === 3 && parts[2] === 'mirrors.json' && mirrorUrls.length > 0) {
      return sendText(JSON.stringify({ version: 1, mirrors: mirrorUrls }) + '\n', 'application/json; charset=utf-8');
    }
    const fault = mirror?.fault ?? 'none';
    if (parts[2] === 'files' && parts.length > 3) {
      // Only files that the manifest lists are served, so no address reaches outside the tree.
      const file = tree.files.get(decodeURIComponent(parts.slice(3).join('/')));
      if (!file) throw new HttpError(404, TEXT.notFound);
      return sendFile(req, res, file, 'application/octet-stream', fault);
    }
    if (parts[2] === 'chunks' && parts.length === 4 && tree.chunksDir && /^[0-9a-f]{64}$/.test(parts[3])) {
      return sendFile(req, res, path.join(tree.chunksDir, parts[3]), 'application/octet-stream');
    }
    throw new HttpError(404, TEXT.notFound);
  }

  async function route(req, res, url) {
    const parts = url.pathname.split('/').slice(1);
    const p = url.pathname;

    if (req.method === 'OPTIONS') {
      if (req.headers['access-control-request-method'] && req.headers.origin && !origins.has(req.headers.origin)) {
        return sendEmpty(res, 403);
      }
      return sendEmpty(res, 204, {
        'Access-Control-Allow-Methods': 'GET, HEAD, POST, OPTIONS',
        'Access-Control-Allow-Headers': 'Authorization, Content-Type, Accept-Language',
        'Access-Control-Max-Age': '600',
        Allow: 'GET, HEAD, POST, OPTIONS',
      });
    }

    if (p === '/auth/login') {
      allow(req, 'POST');
      const body = await readJsonBody(req);
      const email = text(body.email);
      if (!email || typeof body.password !== 'string' || !body.password) {
        throw new HttpError(400, TEXT.missingCredentials);
      }
      const account = await state.checkPassword(email, body.password);
      if (!account) throw new HttpError(401, TEXT.badCredentials);
      const token = state.issueAccountToken(account);
      log(`sign-in: ${account.email}`);
      return sendJson(res, 200, { success: true, token, user: userRecord(account), games: gameRecords(account) });
    }

    if (p === '/auth/verify') {
      allow(req, 'GET');
      const account = requireAccount(req);
      return sendJson(res, 200, { success: true, user: userRecord(account), games: gameRecords(account) });
    }

    if (p === '/api/auth/launcher-web-token') {
      allow(req, 'POST');
      const account = requireAccount(req);
      return sendJson(res, 200, { success: true, web_token: state.issueWebToken(account) });
    }

    if (parts[0] === 'api' && parts[1] === 'news' && parts.length === 3) {
      allow(req, 'GET');
      const language = preferredLanguage(req.headers['accept-language']);
      const news = state.newsFor(decodeURIComponent(parts[2]), language);
      if (!news) return sendJson(res, 404, { success: false, news: [], error: TEXT.unknownGame });
      const headers = { 'Content-Language': language, Vary: 'Origin, Accept-Language' };
      return sendJson(res, 200, { success: true, news }, headers);
    }

    if (p === '/api/tickets') {
      allow(req, 'GET', 'POST');
      const account = requireAccount(req);
      if (req.method === 'GET') {
        return sendJson(res, 200, { success: true, tickets: state.ticketsOf(account).map(ticketSummary) });
      }
      const body = await readJsonBody(req);
      const title = text(body.title);
      const message = text(body.message);
      if (!title || !message) throw new HttpError(400, TEXT.ticketFields);
      if (title.length > MAX_TITLE_LENGTH || message.length > MAX_MESSAGE_LENGTH) {
        throw new HttpError(400, TEXT.ticketTooLong);
      }
      if (!TICKET_CATEGORIES.includes(body.category)) throw new HttpError(400, TEXT.badCategory);
      const ticket = state.createTicket(account, { title, category: body.category, message });
      log(`ticket #${ticket.id} opened by ${account.email}`);
      scheduleStaffReply(ticket);
      return sendJson(res, 201, { success: true, ticket_id: ticket.id });
    }

    const isTicket = parts[0] === 'api' && parts[1] === 'tickets' && parts.length === 3;
    const isReply = parts[0] === 'api' && parts[1] === 'tickets' && parts.length === 4 && parts[3] === 'reply';
    if (isTicket || isReply) {
      allow(req, isReply ? 'POST' : 'GET');
      const account = requireAccount(req);
      const ticket = state.ticketOf(account, parts[2]);
      if (!ticket) throw new HttpError(404, TEXT.ticketNotFound);
      if (!isReply) {
        const { id, title, category, status } = ticket;
        return sendJson(res, 200, {
          success: true,
          ticket: { id, title, category, status },
          messages: ticket.messages.map(messageRecord),
        });
      }
      const body = await readJsonBody(req);
      const message = text(body.message);
      if (!message) throw new HttpError(400, TEXT.emptyReply);
      if (message.length > MAX_MESSAGE_LENGTH) throw new HttpError(400, TEXT.replyTooLong);
      if (ticket.status === 'closed') throw new HttpError(409, TEXT.ticketClosed);
      state.addMessage(ticket, {
        sender_type: 'player',
        access_level: 0,
        author_name: state.playerName(account),
        message,
      });
      ticket.status = 'open';
      return sendJson(res, 200, { success: true });
    }

    if (p === '/Painel/autologin_launcher.php') {
      allow(req, 'GET');
      return checkout(res, url);
    }

    if (parts[0] === 'patches' && parts.length >= 3) {
      return servePatchTree(req, res, parts);
    }

    if (p === '/launcher/update.json') {
      allow(req, 'GET', 'HEAD');
      if (!options.updateManifest) return sendEmpty(res, 204);
      const data = await readFile(options.updateManifest);
      res.writeHead(200, {
        'Content-Type': 'application/json',
        'Content-Length': data.length,
        'Cache-Control': 'no-cache',
      });
      return res.end(req.method === 'HEAD' ? undefined : data);
    }

    if (options.releasesDir && parts[0] === 'launcher' && parts[1] === 'files' && parts.length === 3) {
      allow(req, 'GET', 'HEAD');
      const name = decodeURIComponent(parts[2]);
      if (!RELEASE_NAME.test(name)) throw new HttpError(404, TEXT.notFound);
      return sendFile(req, res, path.join(options.releasesDir, name), 'application/octet-stream');
    }

    if (p === '/') {
      allow(req, 'GET', 'HEAD');
      return sendJson(res, 200, {
        name: 'velmora-devserver',
        games: [...trees.keys()].map((id) => ({ id, manifest: `/patches/${id}/manifest.json` })),
      });
    }

    throw new HttpError(404, TEXT.notFound);
  }

  function checkout(res, url) {
    const title = 'Velmora: pagamento';
    const valorText = url.searchParams.get('valor') ?? '';
    const reais = /^[0-9]{1,9}(\.[0-9]{1,9})?$/.test(valorText) ? Number(valorText) : NaN;
    if (!(reais >= 1 && reais <= MAX_DONATION_REAIS)) {
      return sendPage(res, 400, title, ['Valor inválido. O mínimo é R$ 1,00.']);
    }
    const account = state.redeemWebToken(url.searchParams.get('token'));
    if (!account) {
      return sendPage(res, 403, title, ['Link de acesso inválido ou expirado. Gere um novo pelo launcher.']);
    }
    const coins = coinsFor(reais);
    const balance = state.credit(account, coins);
    log(`checkout: ${coins} Velmora Coins credited to ${account.email} (balance ${balance})`);
    return sendPage(res, 200, 'Pagamento aprovado', [
      `Conta: ${account.email}`,
      `Valor: R$ ${reais.toFixed(2).replace('.', ',')}`,
      `Creditados: ${coins} Velmora Coins. Saldo atual: ${balance} Velmora Coins.`,
      'Pode voltar ao launcher: o saldo é atualizado em instantes.',
    ]);
  }

  // With a certificate and its key (PEM), the same server speaks HTTPS only.
  const tls = options.tlsCert && options.tlsKey
    ? { cert: await readFile(options.tlsCert), key: await readFile(options.tlsKey) }
    : null;
  const scheme = tls ? 'https' : 'http';
  const handlerFor = (routeRequest) => async (req, res) => {
    let url;
    try {
      url = new URL(req.url.startsWith('/') ? `http://devserver${req.url}` : req.url);
    } catch {
      return sendJson(res, 400, { error: TEXT.badBody });
    }
    // The query is never logged: the checkout address carries a token in it.
    res.on('finish', () => log(`${req.method} ${url.pathname} ${res.statusCode}`));
    applyCors(req, res);
    try {
      await routeRequest(req, res, url);
    } catch (err) {
      if (res.headersSent) {
        res.destroy();
        return;
      }
      if (err instanceof HttpError) {
        if (err.allow) res.setHeader('Allow', err.allow);
        return sendJson(res, err.status, { success: false, error: err.message });
      }
      if (err instanceof URIError) return sendJson(res, 400, { success: false, error: TEXT.badBody });
      log(`error on ${req.method} ${url.pathname}: ${err.message}`);
      return sendJson(res, 500, { success: false, error: TEXT.internal });
    }
  };
  const createServer = (handler) => (tls ? https.createServer(tls, handler) : http.createServer(handler));
  const server = createServer(handlerFor(route));
  const listenOn = (target, port, host) =>
    new Promise((resolve, reject) => {
      target.once('error', reject);
      target.listen(port, host, () => {
        target.off('error', reject);
        const { address, port: bound } = target.address();
        resolve(`${scheme}://${address.includes(':') ? `[${address}]` : address}:${bound}`);
      });
    });
  const closeNow = (target) =>
    new Promise((resolve) => {
      target.close(() => resolve());
      target.closeAllConnections();
    });

  // Mirrors: the addresses listed in mirrors.json, those given and those of the hosts started beside this one.
  const mirrorUrls = [...(options.mirrors ?? [])];
  const mirrorFaults = options.mirrorFaults ?? [];
  for (const fault of mirrorFaults) {
    if (!MIRROR_FAULTS.includes(fault)) throw new Error(`unknown mirror fault: ${fault}`);
  }
  const mirrors = [];
  async function startMirrors(count, host) {
    for (let i = 0; i < count; i++) {
      const mirror = { fault: mirrorFaults[i] ?? 'none', url: null };
      const mirrorServer = createServer(
        handlerFor(async (req, res, url) => {
          const parts = url.pathname.split('/').slice(1);
          if (parts[0] === 'patches' && parts.length >= 3) return servePatchTree(req, res, parts, mirror);
          throw new HttpError(404, TEXT.notFound);
        }),
      );
      mirror.url = await listenOn(mirrorServer, 0, host);
      // Ends the host at once, connections and all: a mirror that dies mid-run.
      mirror.close = () => closeNow(mirrorServer);
      mirrors.push(mirror);
      mirrorUrls.push(mirror.url);
    }
  }

  return {
    server,
    state,
    trees,
    // The hosts started beside this one: { url, fault, close() }.
    mirrors,
    async listen(port = DEFAULT_PORT, host = DEFAULT_HOST) {
      const url = await listenOn(server, port, host);
      await startMirrors(options.mirrorHosts ?? 0, host);
      return url;
    },
    close() {
      for (const timer of staffReplies) clearTimeout(timer);
      staffReplies.clear();
      return Promise.all([closeNow(server), ...mirrors.map((mirror) => mirror.close())]);
    },
  };
}

// ---------------------------------------------------------------------------------------------------------------
// Command line

const USAGE = `usage: velmora-devserver [options]
  --host HOST              address to listen on (default ${DEFAULT_HOST})
  --port PORT              port to listen on (default ${DEFAULT_PORT}; 0 picks a free one)
  --patches DIR            serve DIR/<gameId>/files/... with a manifest built at start
  --publish-tool PATH      build manifests and chunk indexes with this velmora-publish
  --patch-secret-key FILE  sign each manifest with this minisign secret key (served as manifest.json.minisig)
  --patch-valid-days N     days a signed manifest stays valid (default 30)
  --tls-cert FILE          serve HTTPS with this certificate (PEM; with --tls-key)
  --tls-key FILE           the certificate's private key (PEM)
  --update-manifest FILE   serve FILE at /launcher/update.json (without it: 204, no update)
  --releases DIR           serve the files of DIR at /launcher/files/<name>
  --mirror URL             list URL in each game's mirrors.json (repeatable)
  --mirror-hosts N         start N more hosts of the patch files on free ports, listed as mirrors (up to 8)
  --mirror-fault KIND      the next started host misbehaves: none, drip or corrupt (repeatable, in order)
  --allow-origin ORIGIN    accept cross-origin calls from ORIGIN too (repeatable)
  --staff-reply-delay S    seconds before the staff answers a new ticket (default ${DEFAULT_STAFF_REPLY_DELAY_MS / 1000})
  --quiet                  log nothing but the start line
  --help                   show this text`;

export async function main(argv = process.argv.slice(2)) {
  let args;
  try {
    ({ values: args } = parseArgs({
      args: argv,
      options: {
        host: { type: 'string', default: DEFAULT_HOST },
        port: { type: 'string', default: String(DEFAULT_PORT) },
        patches: { type: 'string' },
        'publish-tool': { type: 'string' },
        'patch-secret-key': { type: 'string' },
        'tls-cert': { type: 'string' },
        'tls-key': { type: 'string' },
        'patch-valid-days': { type: 'string', default: '30' },
        'update-manifest': { type: 'string' },
        releases: { type: 'string' },
        'allow-origin': { type: 'string', multiple: true, default: [] },
        mirror: { type: 'string', multiple: true, default: [] },
        'mirror-hosts': { type: 'string', default: '0' },
        'mirror-fault': { type: 'string', multiple: true, default: [] },
        'staff-reply-delay': { type: 'string', default: String(DEFAULT_STAFF_REPLY_DELAY_MS / 1000) },
        quiet: { type: 'boolean', default: false },
        help: { type: 'boolean', default: false },
      },
    }));
  } catch (err) {
    process.stderr.write(`${err.message}\n${USAGE}\n`);
    return 2;
  }
  if (args.help) {
    process.stdout.write(`${USAGE}\n`);
    return 0;
  }
  const port = Number(args.port);
  if (!/^[0-9]+$/.test(args.port) || port > 65535) {
    process.stderr.write(`invalid port: ${args.port}\n${USAGE}\n`);
    return 2;
  }
  const staffReplyDelay = Number(args['staff-reply-delay']);
  if (!/^[0-9]+(\.[0-9]+)?$/.test(args['staff-reply-delay']) || staffReplyDelay > 86400) {
    process.stderr.write(`invalid staff reply delay: ${args['staff-reply-delay']}\n${USAGE}\n`);
    return 2;
  }
  if (!args['tls-cert'] !== !args['tls-key']) {
    process.stderr.write(`--tls-cert and --tls-key go together\n${USAGE}\n`);
    return 2;
  }
  const patchValidDays = Number(args['patch-valid-days']);
  if (!/^[0-9]+$/.test(args['patch-valid-days']) || patchValidDays < 1) {
    process.stderr.write(`invalid patch validity: ${args['patch-valid-days']}\n${USAGE}\n`);
    return 2;
  }
  const mirrorHosts = Number(args['mirror-hosts']);
  if (!/^[0-9]$/.test(args['mirror-hosts']) || mirrorHosts > 8) {
    process.stderr.write(`invalid mirror host count: ${args['mirror-hosts']}\n${USAGE}\n`);
    return 2;
  }
  const log = args.quiet ? () => {} : (line) => process.stdout.write(`${new Date().toISOString()} ${line}\n`);
  let dev;
  try {
    dev = await createDevServer({
      patchesDir: args.patches,
      publishTool: args['publish-tool'],
      patchSecretKey: args['patch-secret-key'],
      tlsCert: args['tls-cert'],
      tlsKey: args['tls-key'],
      patchValidDays,
      updateManifest: args['update-manifest'],
      releasesDir: args.releases,
      allowOrigins: args['allow-origin'],
      mirrors: args.mirror,
      mirrorHosts,
      mirrorFaults: args['mirror-fault'],
      staffReplyDelayMs: staffReplyDelay * 1000,
      log,
    });
  } catch (err) {
    process.stderr.write(`velmora-devserver: ${err.message}\n`);
    return 1;
  }
  let url;
  try {
    url = await dev.listen(port, args.host);
  } catch (err) {
    process.stderr.write(`velmora-devserver: cannot listen on ${args.host}:${port}: ${err.message}\n`);
    return 1;
  }
  process.stdout.write(`velmora-devserver listening on ${url}\n`);
  for (const mirror of dev.mirrors) {
    process.stdout.write(`velmora-devserver mirror on ${mirror.url}${mirror.fault === 'none' ? '' : ` (${mirror.fault})`}\n`);
  }
  for (const [id, { manifest }] of dev.trees) {
    log(`patches: ${id} (${manifest.total_files} files, version ${manifest.version})`);
  }
  log(`accounts: ${[...dev.state.accounts.keys()].join(', ')}`);
  await new Promise((resolve) => {
    process.once('SIGINT', resolve);
    process.once('SIGTERM', resolve);
  });
  await dev.close();
  return 0;
}

if (process.argv[1] && path.resolve(process.argv[1]) === fileURLToPath(import.meta.url)) {
  process.exitCode = await main();
}
