'use strict';

// Velmora Launcher page script. The page reaches native code only through
// window.__VELMORA__ (injected by the shell before this script runs) and talks
// to the account web API directly with fetch.

const velmora = window.__VELMORA__ || {};
const appConfig = velmora.config || {};
// Without a GPU every frame is composited on the processor: the panels keep their tint and lose their blur.
if (appConfig.softwareRendering === true) document.documentElement.classList.add('software-rendering');

function trimTrailingSlash(text) {
  return String(text || '').replace(/\/+$/, '');
}

const API_BASE_URL = trimTrailingSlash(appConfig.apiBase || 'http://127.0.0.1:8080');
const PORTAL_URL = trimTrailingSlash(appConfig.portalUrl || '');

// ---------------------------------------------------------------------------
// Catalogue
// ---------------------------------------------------------------------------

const GAMES_CONFIG = {
  lineage2_h5: { bgImage: './assets/fundo-l2.jpg', playable: true },
  sorrel_rework: { bgImage: './assets/fundo-sorrel.jpg', playable: true },
  velmora_rework_falcon: { bgImage: './assets/fundo-falcon.jpg', playable: false },
  archeage: { bgImage: './assets/fundo-archeage.jpg', playable: false },
};

const GAME_FOLDER_NAMES = {
  lineage2_h5: 'LineageII_HighFive',
  sorrel_rework: 'SorrelRework_MasterClass',
  velmora_rework_falcon: 'VelmoraRework_Falcon',
  archeage: 'ArcheAge_Velmora',
};
const FALLBACK_FOLDER_NAME = 'Velmora';

// Windows keeps its games under C:\Games; elsewhere the shell tells us the root.
function gameFolderUnderRoot(folderName) {
  if (appConfig.platform === 'windows' || !appConfig.defaultGameRoot) {
    const root = appConfig.platform === 'windows' && appConfig.defaultGameRoot
      ? String(appConfig.defaultGameRoot).replace(/[\\/]+$/, '')
      : 'C:\\Games';
    return root + '\\' + folderName;
  }
  return String(appConfig.defaultGameRoot).replace(/\/+$/, '') + '/' + folderName;
}

const DEFAULT_GAME_PATHS = {};
for (const [gameId, folderName] of Object.entries(GAME_FOLDER_NAMES)) {
  DEFAULT_GAME_PATHS[gameId] = gameFolderUnderRoot(folderName);
}
const FALLBACK_GAME_PATH = gameFolderUnderRoot(FALLBACK_FOLDER_NAME);

const GAME_PATH_KEY_PREFIX = 'velmora_path_';
const LAST_GAME_KEY = 'ultimoJogo';
const LANGUAGE_KEY = 'velmora_launcher_lang';
const SESSION_KEY = 'velmora_session';
const SESSION_STORE_FILE = 'secure_session.json';

const PROMPT_DELAY_MS = 400;
const AUTO_VERIFY_DELAY_MS = 800;
const PLAY_COOLDOWN_MS = 3000;
const OVERLAY_FADE_MS = 300;
const BALANCE_POLL_INTERVAL_MS = 5000;
const BALANCE_POLL_MAX_CHECKS = 120;

const BACKGROUND_SHADE =
  'radial-gradient(circle at 75% 30%, rgba(5,5,7,0.1) 0%, rgba(5,5,7,0.85) 75%, rgba(5,5,7,0.98) 100%)';

let jogoAtual = 'lineage2_h5';


// ---------------------------------------------------------------------------
// Elements, looked up once
// ---------------------------------------------------------------------------

const byId = (id) => document.getElementById(id);

const el = {
  loading: byId('global-loading'),
  btnMinimize: byId('btn-minimize'),
  btnClose: byId('btn-close'),
  authScreen: byId('auth-screen'),
  launcherScreen: byId('launcher-screen'),
  loginForm: byId('login-form'),
  email: byId('email'),
  password: byId('password'),
  authAlert: byId('auth-alert'),
  loginSubmit: byId('btn-login-submit'),
  loggedInPanel: byId('logged-in-panel'),
  playerName: byId('player-name-header'),
  velmoraCoins: byId('header-velmora-coins'),
  quillCoins: byId('header-quill-coins'),
  btnToggleDropdown: byId('btn-toggle-dropdown'),
  dropdownMenu: byId('user-dropdown-menu'),
  btnUserSettings: byId('btn-user-settings'),
  btnLogout: byId('btn-logout'),
  btnTopHome: byId('btn-top-home'),
  btnTopDonate: byId('btn-top-donate'),
  btnTopSupport: byId('btn-top-support'),
  mainContent: document.querySelector('.main-content'),
  gameItems: Array.from(document.querySelectorAll('.game-item')),
  tabButtons: Array.from(document.querySelectorAll('.game-tab-btn')),
  tabContents: Array.from(document.querySelectorAll('.game-tab-content')),
  socialButtons: Array.from(document.querySelectorAll('.btn-social')),
  newsContainer: byId('news-container'),
  statusText: byId('patcher-status-text'),
  percentage: byId('patcher-percentage'),
  progressFill: byId('progress-bar-fill'),
  fileText: byId('current-file-text'),
  transferText: byId('transfer-text'),
  btnPauseDownload: byId('btn-pause-download'),
  downloadSpeedLimit: byId('download-speed-limit'),
  btnSettings: byId('btn-settings'),
  btnVerify: byId('btn-verify'),
  btnPlay: byId('btn-play'),
  settingsModal: byId('settings-modal'),
  gamePathInput: byId('game-path-input'),
  btnBrowseFolder: byId('btn-browse-folder'),
  btnCloseSettings: byId('btn-close-settings'),
  btnSaveSettings: byId('btn-save-settings'),
  donateAmount: byId('donate-amount'),
  donatePreview: byId('donate-coins-preview'),
  donateBadge: byId('donate-bonus-badge'),
  btnGenerateDonate: byId('btn-generate-donate'),
  donationModal: byId('modalDoacao'),
  ticketsList: document.querySelector('.tickets-list'),
  btnNewTicket: byId('btn-new-ticket'),
  ticketModal: byId('ticket-modal'),
  newTicketForm: byId('new-ticket-form'),
  ticketTitle: byId('ticket-title'),
  ticketCategory: byId('ticket-category'),
  ticketMessage: byId('ticket-message'),
  btnCloseTicketModal: byId('btn-close-ticket-modal'),
  chatModal: byId('ticket-chat-modal'),
  chatStatus: byId('chat-ticket-status'),
  chatTitle: byId('chat-ticket-title'),
  btnCloseChat: byId('btn-close-ticket-chat'),
  messagesBox: byId('ticket-messages-box'),
  replyForm: byId('ticket-reply-form'),
  activeTicketId: byId('active-ticket-id'),
  replyText: byId('reply-message-text'),
  userSettingsModal: byId('user-settings-modal'),
  btnCloseUserSettings: byId('btn-close-user-settings'),
  langCards: Array.from(document.querySelectorAll('.lang-btn-card')),
  btnClearCache: byId('btn-clear-cache'),
};

function on(element, eventName, handler) {
  if (element) element.addEventListener(eventName, handler);
}

function show(element) {
  if (element) element.classList.remove('hidden');
}

function hide(element) {
  if (element) element.classList.add('hidden');
}

function errorText(error) {
  if (error instanceof Error) return error.message;
  if (error === undefined || error === null) return '';
  return String(error);
}

function showMessage(text) {
  window.alert(text);
}

// A short muted or red line used as the placeholder content of lists: a text
// of the table by its key, or none when the caller writes its own.
function noticeLine(key, color, extraStyle) {
  const line = document.createElement('div');
  if (key !== null) setText(line, key);
  line.style.fontSize = '13px';
  line.style.color = color;
  if (extraStyle) Object.assign(line.style, extraStyle);
  return line;
}

const MUTED_COLOR = 'var(--text-muted)';
const ERROR_COLOR = 'var(--error-red)';

// ---------------------------------------------------------------------------
// Web API client
// ---------------------------------------------------------------------------

class ApiError extends Error {
  constructor(message, status) {
    super(message);
    this.name = 'ApiError';
    this.status = status;
  }
}

// The server may answer in the player's language (the news does).
function languageHeaders(headers = {}) {
  return { ...headers, 'Accept-Language': document.documentElement.lang || LANGUAGE_TAGS.pt };
}

function authHeaders(withJson) {
  const headers = languageHeaders({ Authorization: 'Bearer ' + (sessionData.token || '') });
  if (withJson) headers['Content-Type'] = 'application/json';
  return headers;
}

function asObject(value) {
  return value && typeof value === 'object' ? value : {};
}

// Sends a request and reads its body as JSON before the status is looked at,
// so a body that is not JSON fails with the parser's description.
async function requestJsonFirst(path, init, fallbackError) {
  const response = await fetch(API_BASE_URL + path, init);
  const data = asObject(await response.json());
  if (!response.ok) {
    const reason = data.error !== undefined && data.error !== null ? String(data.error) : fallbackError(response);
    throw new ApiError(reason, response.status);
  }
  return data;
}

const api = {
  login(email, password) {
    return requestJsonFirst(
      '/auth/login',
      {
        method: 'POST',
        headers: languageHeaders({ 'Content-Type': 'application/json' }),
        body: JSON.stringify({ email, password }),
      },
      (response) => 'HTTP ' + response.status,
    );
  },

  // Resolves with { status } for a non-2xx reply (its body unread), or with
  // { status, data } on success; a transport failure or an unreadable success
  // rejects.
  async verify(token, withJson) {
    const headers = languageHeaders({ Authorization: 'Bearer ' + (token || '') });
    if (withJson) headers['Content-Type'] = 'application/json';
    const response = await fetch(API_BASE_URL + '/auth/verify', { method: 'GET', headers });
    if (!response.ok) return { status: response.status, data: null };
    return { status: response.status, data: asObject(await response.json()) };
  },

  // Resolves with the news items to show (possibly empty); rejects when the
  // reply cannot be read or claims success without a news array.
  async news(gameId) {
    const response = await fetch(API_BASE_URL + '/api/news/' + gameId, { method: 'GET', headers: languageHeaders() });
    const data = asObject(await response.json());
    if (data.success !== true) return [];
    if (!Array.isArray(data.news)) throw new ApiError('news missing', response.status);
    return data.news;
  },

  webToken() {
    return requestJsonFirst(
      '/api/auth/launcher-web-token',
      { method: 'POST', headers: authHeaders(false) },
      () => t('donate_token_refused'),
    );
  },

  listTickets() {
    return requestJsonFirst(
      '/api/tickets',
      { method: 'GET', headers: authHeaders(true) },
      () => t('tickets_refused'),
    );
  },

  createTicket(title, category, message) {
    return requestJsonFirst(
      '/api/tickets',
      { method: 'POST', headers: authHeaders(true), body: JSON.stringify({ title, category, message }) },
      () => '',
    );
  },

  ticketDetail(ticketId) {
    return requestJsonFirst(
      '/api/tickets/' + encodeURIComponent(ticketId),
      { method: 'GET', headers: authHeaders(true) },
      () => '',
    );
  },

  async replyTicket(ticketId, message) {
    const response = await fetch(API_BASE_URL + '/api/tickets/' + encodeURIComponent(ticketId) + '/reply', {
      method: 'POST',
      headers: authHeaders(true),
      body: JSON.stringify({ message }),
    });
    if (!response.ok) throw new ApiError(t('reply_refused'), response.status);
  },
};

// ---------------------------------------------------------------------------
// Window controls, tabs, community links
// ---------------------------------------------------------------------------

function invokeCommand(command, args) {
  if (!velmora.core || typeof velmora.core.invoke !== 'function') {
    return Promise.reject('bridge unavailable');
  }
  return velmora.core.invoke(command, args);
}

on(el.btnClose, 'click', () => {
  invokeCommand('fechar_launcher').catch(() => {});
});
on(el.btnMinimize, 'click', () => {
  invokeCommand('minimizar_launcher').catch(() => {});
});

function switchTab(button) {
  for (const tabButton of el.tabButtons) tabButton.classList.remove('active');
  for (const content of el.tabContents) {
    content.classList.remove('active');
    content.classList.add('hidden');
  }
  button.classList.add('active');
  const target = button.dataset.tab ? byId(button.dataset.tab) : null;
  if (target) {
    target.classList.remove('hidden');
    target.classList.add('active');
  }
}

for (const tabButton of el.tabButtons) {
  on(tabButton, 'click', () => switchTab(tabButton));
}

function tabButtonFor(tabId) {
  return el.tabButtons.find((button) => button.dataset.tab === tabId) || null;
}

function openExternal(url) {
  const fallback = () => {
    window.open(url, '_blank');
  };
  if (!velmora.opener || typeof velmora.opener.openUrl !== 'function') {
    fallback();
    return Promise.resolve();
  }
  try {
    return Promise.resolve(velmora.opener.openUrl(url)).catch(fallback);
  } catch {
    fallback();
    return Promise.resolve();
  }
}

// The community addresses are compiled-in settings; the buttons carry them.
for (const button of el.socialButtons) {
  if (button.querySelector('.icon-site') && appConfig.siteUrl) button.dataset.url = appConfig.siteUrl;
  if (button.querySelector('.icon-discord') && appConfig.discordUrl) button.dataset.url = appConfig.discordUrl;
  on(button, 'click', () => {
    const url = button.dataset.url;
    if (url) openExternal(url);
  });
}

// ---------------------------------------------------------------------------
// Language
// ---------------------------------------------------------------------------


// Elements that show a text of the table carry its key in data-i18n (their
// arguments are kept aside); title, placeholder, alt and aria-label texts carry
// theirs in data-i18n-title and the like. Relabelling walks these marks, so a
// text the page wrote itself follows every change of language, and a text from
// the native core or the server (written without a mark) stays as it came.
const LANGUAGE_TAGS = { pt: 'pt-BR', en: 'en', es: 'es' };
const TEXT_ATTRIBUTES = ['title', 'placeholder', 'alt', 'aria-label'];
const textArguments = new WeakMap();

let currentTexts = TRANSLATIONS.pt;

// An argument { digits: n } is written with the language's digit grouping,
// one { bytes: n } as a size ("312 MB", "1,2 GB") with its decimal mark.
function formatText(template, args) {
  return template.replace(/\{(\d+)\}/g, (whole, index) => {
    if (index >= args.length) return whole;
    const arg = args[index];
    if (arg !== null && typeof arg === 'object' && 'digits' in arg) return groupDigits(arg.digits);
    if (arg !== null && typeof arg === 'object' && 'bytes' in arg) return byteSize(arg.bytes);
    if (arg !== null && typeof arg === 'object' && 'seconds' in arg) return duration(arg.seconds);
    return String(arg);
  });
}

function lookupText(key) {
  return key in currentTexts ? currentTexts[key] : TRANSLATIONS.pt[key];
}

/** The text of a key in the current language, for messages and requests. */
function t(key, ...args) {
  const value = lookupText(key);
  if (!Array.isArray(value)) return formatText(value ?? key, args);
  const texts = value.map((part) => (typeof part === 'string' ? part : part.lineBreak ? '\n' : part.bold));
  return formatText(texts.join(''), args);
}

/** A whole number with the current language's digit grouping. */
function groupDigits(value) {
  return String(value).replace(/\B(?=(\d{3})+(?!\d))/g, lookupText('digit_group'));
}

const SIZE_UNITS = ['B', 'kB', 'MB', 'GB', 'TB'];

/** A size in bytes in decimal units: one decimal below 10 ("1,2 GB"), none above ("312 MB"). */
function byteSize(bytes) {
  let value = Math.max(0, Number(bytes) || 0);
  let unit = 0;
  while (value >= 999.95 && unit < SIZE_UNITS.length - 1) {
    value /= 1000;
    unit += 1;
  }
  const text =
    unit > 0 && value < 9.95 ? value.toFixed(1).replace('.', lookupText('decimal_mark')) : String(Math.round(value));
  return text + ' ' + SIZE_UNITS[unit];
}

/** A time left, to the minute above an hour and to the second below it: "1 h 05 min", "4 min 30 s". */
function duration(seconds) {
  const total = Math.max(0, Math.ceil(Number(seconds) || 0));
  const pad = (n) => String(n).padStart(2, '0');
  if (total >= 3600) return formatText(lookupText('duration_hours'), [Math.floor(total / 3600), pad(Math.floor((total % 3600) / 60))]);
  if (total >= 60) return formatText(lookupText('duration_minutes'), [Math.floor(total / 60), pad(total % 60)]);
  return formatText(lookupText('duration_seconds'), [total]);
}

// Replaces the label that follows an element's icon, leaving the icon in place.
function setTrailingLabel(element, text) {
  let node = element.lastChild;
  while (node && node.nodeType === Node.TEXT_NODE && node.textContent.trim() === '') {
    node = node.previousSibling;
  }
  if (!node || node.nodeType !== Node.TEXT_NODE) {
    element.appendChild(document.createTextNode(text));
    return;
  }
  node.textContent = text;
}

function textParts(parts, args) {
  return parts.map((part) => {
    if (typeof part === 'string') return document.createTextNode(formatText(part, args));
    if (part.lineBreak) return document.createElement('br');
    const bold = document.createElement('b');
    bold.textContent = formatText(part.bold, args);
    if (part.highlight) Object.assign(bold.style, { color: '#4ade80', fontSize: '16px' });
    return bold;
  });
}

function renderText(element) {
  const value = lookupText(element.dataset.i18n);
  const args = textArguments.get(element) ?? [];
  if (Array.isArray(value)) element.replaceChildren(...textParts(value, args));
  else if (element.firstElementChild) setTrailingLabel(element, formatText(value, args));
  else element.textContent = formatText(value, args);
}

/** Shows a text of the table in the element, in the current language and in any later one. */
function setText(element, key, ...args) {
  if (!element) return;
  element.dataset.i18n = key;
  textArguments.set(element, args);
  renderText(element);
}

/** Shows a text that comes from elsewhere (native core, server) as it is. */
function setPlainText(element, text) {
  if (!element) return;
  delete element.dataset.i18n;
  textArguments.delete(element);
  element.textContent = text;
}

// How many arguments each native text takes, worked out once per key: a run asks for every file it fetches.
const nativeArgCounts = new Map();

function nativeArgCount(key) {
  let count = nativeArgCounts.get(key);
  if (count !== undefined) return count;
  if (!/^(patch|native)_/.test(key) || !(key in TRANSLATIONS.pt)) return -1;
  const wanted = Array.from(String(TRANSLATIONS.pt[key]).matchAll(/\{(\d+)\}/g), (m) => Number(m[1]) + 1);
  count = Math.max(0, ...wanted);
  nativeArgCounts.set(key, count);
  return count;
}

// A line from the native core: shown in the current language when its key is
// one of the table's (with as many arguments as its text takes), as it came otherwise.
function knownNativeKey(key, args) {
  if (typeof key !== 'string' || !Array.isArray(args)) return false;
  const count = nativeArgCount(key);
  if (count < 0 || args.length < count) return false;
  return args.every((arg) => typeof arg === 'string' || typeof arg === 'number');
}

function setNativeLine(element, line) {
  if (knownNativeKey(line.key, line.args)) setText(element, line.key, ...line.args.map(String));
  else setPlainText(element, line.text);
}

/** Shows a result or error text of the native core, in the current language when the page knows it. */
function setNativeText(element, text) {
  setNativeLine(element, { text, ...recogniseNativeText(text) });
}

/** A result or error text of the native core in the current language, for messages. */
function nativeText(text) {
  const known = recogniseNativeText(text);
  return known ? t(known.key, ...known.args) : text;
}

function relabel(lang) {
  currentTexts = TRANSLATIONS[lang] || TRANSLATIONS.pt;
  document.documentElement.lang = TRANSLATIONS[lang] ? LANGUAGE_TAGS[lang] : LANGUAGE_TAGS.pt;
  for (const element of document.querySelectorAll('[data-i18n]')) renderText(element);
  for (const attribute of TEXT_ATTRIBUTES) {
    const mark = 'data-i18n-' + attribute;
    for (const element of document.querySelectorAll('[' + mark + ']')) {
      element.setAttribute(attribute, t(element.getAttribute(mark)));
    }
  }
}

function aplicarIdioma(lang) {
  localStorage.setItem(LANGUAGE_KEY, lang);
  relabel(lang);
  for (const card of el.langCards) {
    card.classList.toggle('active', card.dataset.lang === lang);
  }
}

function storedLanguage() {
  return localStorage.getItem(LANGUAGE_KEY) || 'pt';
}

// ---------------------------------------------------------------------------
// News
// ---------------------------------------------------------------------------

function newsCard(item) {
  const card = document.createElement('div');
  card.className = 'news-card';
  Object.assign(card.style, {
    display: 'flex',
    flexDirection: 'column',
    gap: '10px',
    background: 'rgba(10, 10, 15, 0.7)',
    border: '1px solid rgba(255, 255, 255, 0.05)',
    borderRadius: '8px',
    padding: '20px',
    width: '420px',
    minHeight: '110px',
  });

  const topRow = document.createElement('div');
  Object.assign(topRow.style, { display: 'flex', justifyContent: 'space-between', alignItems: 'center' });
  const tag = document.createElement('span');
  tag.className = 'news-tag';
  tag.textContent = item.tag ?? '';
  Object.assign(tag.style, {
    fontSize: '11px',
    fontWeight: 'bold',
    padding: '4px 8px',
    background: 'rgba(0, 229, 255, 0.1)',
    color: '#00E5FF',
    borderRadius: '4px',
  });
  const date = document.createElement('span');
  date.className = 'news-date';
  date.textContent = item.date ?? '';
  Object.assign(date.style, { fontSize: '12px', color: '#888' });
  topRow.append(tag, date);

  const title = document.createElement('h4');
  title.className = 'news-title';
  title.textContent = item.title ?? '';
  Object.assign(title.style, { margin: '0', color: '#fff', fontSize: '16px' });

  const summary = document.createElement('p');
  summary.className = 'news-summary';
  summary.textContent = item.summary ?? '';
  Object.assign(summary.style, { margin: '0', color: '#aaa', fontSize: '13px', lineHeight: '1.5' });

  card.append(topRow, title, summary);
  return card;
}

// Only the latest load may write the news area: a reply for a game that is no
// longer selected arrives too late to matter.
let newsLoadSerial = 0;

async function loadGameNews(gameId) {
  const container = el.newsContainer;
  if (!container) return;
  const serial = ++newsLoadSerial;
  container.replaceChildren(noticeLine('news_loading', '#666'));
  let items;
  try {
    items = await api.news(gameId);
  } catch {
    if (serial === newsLoadSerial) container.replaceChildren();
    return;
  }
  if (serial !== newsLoadSerial) return;
  if (items.length === 0) {
    container.replaceChildren(noticeLine('news_none', '#666'));
    return;
  }
  container.replaceChildren(...items.map((item) => newsCard(asObject(item))));
}

// ---------------------------------------------------------------------------
// Session
// ---------------------------------------------------------------------------

const sessionData = { token: null, user: null, l2Account: null, allGames: [] };

function resetSession() {
  sessionData.token = null;
  sessionData.user = null;
  sessionData.l2Account = null;
  sessionData.allGames = [];
}

function accountForGame(games, gameId) {
  return (Array.isArray(games) ? games : []).find((game) => game && game.game_id === gameId) || null;
}

let secureStoreId = null;

function storeApi() {
  if (!velmora.store) throw new Error('store unavailable');
  return velmora.store;
}

async function initSecureStore() {
  if (secureStoreId === null) secureStoreId = await storeApi().load(SESSION_STORE_FILE);
  return secureStoreId;
}

async function readSavedSession() {
  const rid = await initSecureStore();
  return storeApi().get(rid, SESSION_KEY);
}

async function saveSecureSession(token, user, games) {
  const rid = await initSecureStore();
  await storeApi().set(rid, SESSION_KEY, { token, user, games });
  await storeApi().save(rid);
  console.log(' >> [SESSÃO] Credenciais salvas com segurança no cofre.');
}

async function clearSecureSession() {
  const rid = await initSecureStore();
  await storeApi().delete(rid, SESSION_KEY);
  await storeApi().save(rid);
  console.log(' >> [SESSÃO] Cofre limpo com sucesso.');
}

function coinsText(value) {
  const amount = Number(value);
  return Number.isFinite(amount) && amount ? String(amount) : '0';
}

function setHeaderBalances(user) {
  const record = asObject(user);
  if (el.velmoraCoins) el.velmoraCoins.textContent = coinsText(record.velmora_coins);
  if (el.quillCoins) el.quillCoins.textContent = coinsText(record.quill_coins);
}

function showAlert(text, type = 'error') {
  if (!el.authAlert) return;
  el.authAlert.textContent = text;
  el.authAlert.className = 'alert-box ' + type;
  show(el.authAlert);
}

// name: the player's name, or null for the page's stand-in name.
function showSignedIn(name) {
  if (el.loggedInPanel) el.loggedInPanel.style.display = 'flex';
  if (name === null) setText(el.playerName, 'default_player_name');
  else setPlainText(el.playerName, name);
  setHeaderBalances(sessionData.user);
  loadGameNews(jogoAtual);
  hide(el.authScreen);
  show(el.launcherScreen);
}

function showSignedOut() {
  hide(el.dropdownMenu);
  if (el.loggedInPanel) el.loggedInPanel.style.display = 'none';
  hide(el.launcherScreen);
  show(el.authScreen);
}

let loginInFlight = false;

async function handleLoginSubmit(event) {
  event.preventDefault();
  if (loginInFlight) return;
  hide(el.authAlert);
  const email = (el.email ? el.email.value : '').trim();
  const password = el.password ? el.password.value : '';

  loginInFlight = true;
  if (el.loginSubmit) el.loginSubmit.disabled = true;
  try {
    const reply = await api.login(email, password);
    sessionData.token = reply.token;
    sessionData.user = reply.user;
    sessionData.allGames = Array.isArray(reply.games) ? reply.games : [];
    sessionData.l2Account = accountForGame(sessionData.allGames, jogoAtual);
    await saveSecureSession(reply.token, reply.user, reply.games);
    const displayName = asObject(reply.user).display_name;
    showSignedIn(displayName ? String(displayName) : email.split('@')[0]);
  } catch (error) {
    showAlert(nativeText(errorText(error)) || t('auth_failed'));
  } finally {
    loginInFlight = false;
    if (el.loginSubmit) el.loginSubmit.disabled = false;
  }
}

on(el.loginForm, 'submit', handleLoginSubmit);

async function attemptAutoLogin() {
  let saved;
  try {
    saved = await readSavedSession();
  } catch {
    saved = undefined;
  }
  if (!saved || typeof saved !== 'object' || !saved.token) {
    console.log(' >> [SESSÃO] Nenhuma sessão encontrada. Aguardando login manual.');
    return;
  }
  console.log(' >> [SESSÃO] Sessão encontrada no cofre. Entrando automaticamente...');

  const savedToken = saved.token;
  sessionData.token = savedToken;
  sessionData.user = saved.user;
  sessionData.allGames = Array.isArray(saved.games) ? saved.games : [];
  sessionData.l2Account = accountForGame(sessionData.allGames, jogoAtual);
  const displayName = asObject(saved.user).display_name;
  showSignedIn(displayName ? String(displayName) : null);

  let reply;
  try {
    reply = await api.verify(savedToken, true);
  } catch {
    console.log(' >> [SESSÃO] Servidor offline. Mantendo sessão local.');
    return;
  }
  if (reply.status === 401 || reply.status === 403) {
    console.warn(' >> [SESSÃO] Token expirado ou revogado. Deslogando...');
    await signOut();
    return;
  }
  if (!reply.data) return;

  sessionData.user = reply.data.user;
  sessionData.allGames = Array.isArray(reply.data.games) ? reply.data.games : [];
  setHeaderBalances(sessionData.user);
  try {
    await saveSecureSession(savedToken, reply.data.user, reply.data.games);
  } catch (error) {
    console.error(' >> [SESSÃO] ' + errorText(error));
  }
}

async function signOut() {
  stopBalancePoll(true);
  try {
    await clearSecureSession();
  } catch (error) {
    console.error(' >> [SESSÃO] ' + errorText(error));
  }
  resetSession();
  if (el.password) el.password.value = '';
  showSignedOut();
}

on(el.btnLogout, 'click', () => {
  signOut();
});

on(el.btnToggleDropdown, 'click', (event) => {
  event.stopPropagation();
  if (el.dropdownMenu) el.dropdownMenu.classList.toggle('hidden');
});

document.addEventListener('click', (event) => {
  if (!el.dropdownMenu) return;
  const target = event.target;
  if (el.dropdownMenu.contains(target)) return;
  if (el.btnToggleDropdown && el.btnToggleDropdown.contains(target)) return;
  hide(el.dropdownMenu);
});

// Launcher settings: language cards and the cache reset.
on(el.btnUserSettings, 'click', () => {
  hide(el.dropdownMenu);
  show(el.userSettingsModal);
});
on(el.btnCloseUserSettings, 'click', () => hide(el.userSettingsModal));
for (const card of el.langCards) {
  on(card, 'click', () => {
    if (!card.dataset.lang) return;
    aplicarIdioma(card.dataset.lang);
    loadGameNews(jogoAtual); // the server answers in the language asked for
  });
}
on(el.btnClearCache, 'click', async () => {
  hide(el.userSettingsModal);
  await signOut();
});

// ---------------------------------------------------------------------------
// Catalogue selection and install folders
// ---------------------------------------------------------------------------

function hasUserSetPath(gameId) {
  return localStorage.getItem(GAME_PATH_KEY_PREFIX + gameId) !== null;
}

function getSavedGamePath(gameId) {
  const stored = localStorage.getItem(GAME_PATH_KEY_PREFIX + gameId);
  if (stored) return stored;
  return DEFAULT_GAME_PATHS[gameId] || FALLBACK_GAME_PATH;
}

// The folder field shows the end of the path, the folder's own name, and the whole path above it on
// hover and focus.
const folderPathTip = el.gamePathInput ? el.gamePathInput.parentElement.querySelector('.folder-path-tip') : null;

function showFolderEnd() {
  const input = el.gamePathInput;
  if (!input) return;
  if (document.activeElement === input) input.setSelectionRange(input.value.length, input.value.length);
  input.scrollLeft = input.scrollWidth;
}

function setFolderField(path) {
  if (!el.gamePathInput) return;
  el.gamePathInput.value = path;
  if (folderPathTip) folderPathTip.textContent = path;
  showFolderEnd();
}

on(el.gamePathInput, 'focus', showFolderEnd);
// The engine scrolls a field back to its start once it has lost focus.
on(el.gamePathInput, 'blur', () => requestAnimationFrame(showFolderEnd));
if (el.settingsModal) {
  new MutationObserver(showFolderEnd).observe(el.settingsModal, { attributes: true, attributeFilter: ['class'] });
}

function setSavedGamePath(gameId, newPath) {
  localStorage.setItem(GAME_PATH_KEY_PREFIX + gameId, newPath);
  setFolderField(newPath);
}

function defaultGamePath(gameId) {
  return DEFAULT_GAME_PATHS[gameId] || FALLBACK_GAME_PATH;
}

function isPlayable(gameId) {
  return Boolean(GAMES_CONFIG[gameId] && GAMES_CONFIG[gameId].playable);
}

let verificationRunning = false;
let playStarting = false;

// One patch run at a time: verify stays off while a run is under way, and play
// also while a start is cooling down.
function refreshActionButtons() {
  const playable = isPlayable(jogoAtual);
  if (el.btnVerify) el.btnVerify.disabled = !playable || verificationRunning;
  if (el.btnPlay) el.btnPlay.disabled = !playable || verificationRunning || playStarting;
}

let selectionTimer = null;
// Set just before the selection's automatic verify clicks the button, and taken by that verify.
let quickCheckPending = false;

function openFolderPrompt(gameId) {
  setFolderField(defaultGamePath(gameId));
  show(el.settingsModal);
}

function selectGame(item) {
  const gameId = item.dataset.game;
  const entry = gameId ? GAMES_CONFIG[gameId] : undefined;
  if (!entry) return;

  jogoAtual = gameId;
  localStorage.setItem(LAST_GAME_KEY, gameId);
  if (sessionData.allGames.length > 0) {
    sessionData.l2Account = accountForGame(sessionData.allGames, gameId);
  }

  for (const other of el.gameItems) other.classList.remove('active');
  item.classList.add('active');

  if (el.mainContent) {
    el.mainContent.style.backgroundImage = BACKGROUND_SHADE + ', url("' + entry.bgImage + '")';
  }

  refreshActionButtons();

  const overviewButton = tabButtonFor('tab-overview');
  if (overviewButton) overviewButton.click();

  aplicarIdioma(storedLanguage());
  loadGameNews(gameId);

  clearTimeout(selectionTimer);
  selectionTimer = null;
  if (!entry.playable) return;
  if (!hasUserSetPath(gameId)) {
    selectionTimer = setTimeout(() => {
      selectionTimer = null;
      openFolderPrompt(gameId);
      setText(el.fileText, 'folder_first_run');
    }, PROMPT_DELAY_MS);
  } else {
    selectionTimer = setTimeout(() => {
      selectionTimer = null;
      if (el.btnVerify && !el.btnVerify.disabled) {
        // The start-up check: files unchanged since they were last found current are not read again.
        quickCheckPending = true;
        el.btnVerify.click();
      }
    }, AUTO_VERIFY_DELAY_MS);
  }
}

for (const item of el.gameItems) {
  on(item, 'click', () => selectGame(item));
}

document.addEventListener('DOMContentLoaded', () => {
  const lastGame = localStorage.getItem(LAST_GAME_KEY) || 'lineage2_h5';
  const item = el.gameItems.find((candidate) => candidate.dataset.game === lastGame) || el.gameItems[0];
  if (item) item.click();
});

// ---------------------------------------------------------------------------
// Patch and play
// ---------------------------------------------------------------------------

// The run's display is kept from each event and drawn at most once a frame, however fast the
// events come; every event still reaches its listener and updates what will be drawn.
const runView = {
  shownPercent: 100, // on the bar: never below the last event's, never down within a run
  status: null, // { text, key, args } of the status line; null leaves the line as it is
  file: null, // the same for the file line
  transfer: null, // the last byte figures, or null while there are none
  paused: false, // the player paused the downloads of this run
  downloading: false, // the last progress event was one of the download pass's
};
let runFrame = 0;
let runDrawTimer = 0;
let lastRunDraw = -Infinity;
// A run's display changes a few times a second at most: each drawing repaints and recomposites the
// window, which on a machine without a GPU costs the engine's own processor time.
const RUN_DRAW_INTERVAL_MS = 250;

function drawRun() {
  runFrame = 0;
  lastRunDraw = performance.now();
  const text = runView.shownPercent + '%';
  if (el.progressFill) el.progressFill.style.width = text;
  if (el.percentage) el.percentage.textContent = text;
  if (runView.status) setNativeLine(el.statusText, runView.status);
  if (runView.file) setNativeLine(el.fileText, runView.file);
  runView.status = null;
  runView.file = null;
  const figures = runView.transfer;
  if (!el.transferText) return;
  if (figures) {
    // What comes over the network, when the core says so (parts kept from before are not fetched again);
    // else the listed sizes.
    const received = figures.bytes_received ?? figures.bytes_done;
    const total = figures.bytes_to_receive ?? figures.bytes_to_fetch;
    const args = [received, total, figures.bytes_per_second].map((bytes) => ({ bytes }));
    if (runView.paused) setText(el.transferText, 'transfer_figures_paused', ...args.slice(0, 2));
    else if (figures.seconds_left != null) setText(el.transferText, 'transfer_figures_time', ...args, { seconds: figures.seconds_left });
    else setText(el.transferText, 'transfer_figures', ...args);
    el.transferText.hidden = false;
  } else {
    el.transferText.hidden = true;
    setPlainText(el.transferText, '');
  }
}

function scheduleRunDraw() {
  if (runFrame || runDrawTimer) return;
  const wait = lastRunDraw + RUN_DRAW_INTERVAL_MS - performance.now();
  if (wait <= 0) {
    runFrame = requestAnimationFrame(drawRun);
    return;
  }
  runDrawTimer = setTimeout(() => {
    runDrawTimer = 0;
    runFrame = requestAnimationFrame(drawRun);
  }, wait);
}

// Draws what is pending now, so that what is written after it stays.
function flushRunDraw() {
  if (!runFrame && !runDrawTimer) return;
  cancelAnimationFrame(runFrame);
  clearTimeout(runDrawTimer);
  runDrawTimer = 0;
  drawRun();
}

function showProgress(percent) {
  runView.shownPercent = percent;
  scheduleRunDraw();
}

// During the download pass the bar follows the bytes on disk between the file events, short of 100,
// which only the final event shows.
function bytePercent() {
  const figures = runView.transfer;
  if (!runView.downloading || !figures || figures.bytes_to_fetch <= 0) return 0;
  const share = Math.min(1, figures.bytes_done / figures.bytes_to_fetch);
  return Math.min(99, 50 + Math.floor(share * 50));
}

function takeProgress(payload) {
  // Named in full rather than built from a prefix: a run reads tens of thousands of these.
  const status = { text: String(payload.status_text ?? ''), key: payload.status_key, args: payload.status_args };
  const file = { text: String(payload.file_text ?? ''), key: payload.file_key, args: payload.file_args };
  const percent = payload.percentage;
  runView.downloading = status.key === 'patch_downloading' || (percent >= 50 && percent < 100);
  // Files are fetched side by side: once the last one is asked for, any of those still on their way
  // may end first, so the line names none of them.
  if (status.key === 'patch_downloading' && knownNativeKey(status.key, status.args)) {
    const [number, count] = status.args.map(Number);
    if (count > 1 && number === count) Object.assign(file, { key: 'patch_finishing', args: [] });
  }
  runView.shownPercent = Math.max(runView.shownPercent, percent, bytePercent());
  if (percent === 100 || !Number.isFinite(runView.shownPercent)) runView.shownPercent = percent;
  runView.status = status;
  runView.file = file;
  scheduleRunDraw();
}

// The byte figures of the download pass, under the progress display, while files arrive.
function takeTransfer(payload) {
  const figures = [payload.bytes_done, payload.bytes_to_fetch, payload.bytes_per_second];
  if (!figures.every((value) => Number.isFinite(value) && value >= 0)) return;
  const count = (value) => (Number.isFinite(value) && value >= 0 ? value : undefined);
  runView.transfer = {
    bytes_done: figures[0],
    bytes_to_fetch: figures[1],
    bytes_per_second: figures[2],
    bytes_received: count(payload.bytes_received),
    bytes_to_receive: count(payload.bytes_to_receive),
    seconds_left: count(payload.seconds_left),
  };
  if (typeof payload.paused === 'boolean') runView.paused = payload.paused;
  runView.shownPercent = Math.max(runView.shownPercent, bytePercent());
  refreshPauseButton();
  scheduleRunDraw();
}

function hideTransfer() {
  runView.transfer = null;
  runView.downloading = false;
  runView.paused = false;
  refreshPauseButton();
  scheduleRunDraw();
  flushRunDraw();
}

// The pause control: shown while a run fetches files, it holds them (what arrived is kept) and lets
// them go on.
function refreshPauseButton() {
  const button = el.btnPauseDownload;
  if (!button) return;
  const shown = verificationRunning && runView.transfer !== null;
  const pressed = String(runView.paused);
  // Called for every transfer figure, four times a second through a download: a write of the same text or
  // attribute still changes the document, which is then laid out and announced to assistive technology again.
  if (button.hidden === !shown && button.getAttribute('aria-pressed') === pressed) return;
  if (!shown && button === document.activeElement && el.btnVerify) el.btnVerify.focus();
  button.hidden = !shown;
  button.setAttribute('aria-pressed', pressed);
  setText(button, runView.paused ? 'download_resume' : 'download_pause');
}

on(el.btnPauseDownload, 'click', async () => {
  const pausing = !runView.paused;
  try {
    await invokeCommand(pausing ? 'pausar_download' : 'retomar_download');
    runView.paused = pausing;
  } catch (error) {
    console.error(' >> [PATCHER] ' + errorText(error));
  }
  refreshPauseButton();
  scheduleRunDraw();
});

// The speed limit for every download, kept with the page's other settings and handed to the core at
// start and whenever the player changes it; the core applies it to the run in progress too.
const DOWNLOAD_LIMIT_KEY = 'velmora_download_limit';

function storedDownloadLimit() {
  const value = Number(localStorage.getItem(DOWNLOAD_LIMIT_KEY));
  return Number.isSafeInteger(value) && value > 0 ? value : 0;
}

function applyDownloadLimit() {
  return invokeCommand('definir_limite_download', { bytesPerSecond: storedDownloadLimit() }).catch((error) => {
    console.error(' >> [PATCHER] ' + errorText(error));
  });
}

if (el.downloadSpeedLimit) {
  const stored = String(storedDownloadLimit());
  const known = Array.from(el.downloadSpeedLimit.options).some((option) => option.value === stored);
  el.downloadSpeedLimit.value = known ? stored : '0';
}
on(el.downloadSpeedLimit, 'change', () => {
  const value = Number(el.downloadSpeedLimit.value);
  if (value > 0) localStorage.setItem(DOWNLOAD_LIMIT_KEY, String(value));
  else localStorage.removeItem(DOWNLOAD_LIMIT_KEY);
  applyDownloadLimit();
});

// Listens to the run's events; resolves with the function that ends the listening.
// Both listeners are registered at once, so the command starts no later than
// with one.
async function listenToProgress() {
  if (!velmora.event || typeof velmora.event.listen !== 'function') throw new Error('event bridge unavailable');
  const [progress, transfer] = await Promise.allSettled([
    velmora.event.listen('patcher-progress', (message) => takeProgress(asObject(message && message.payload))),
    velmora.event.listen('patcher-transfer', (message) => takeTransfer(asObject(message && message.payload))),
  ]);
  // Without byte figures the run is shown as before; without progress it cannot be shown.
  const stopTransfer = () => {
    if (transfer.status !== 'fulfilled' || typeof transfer.value !== 'function') return;
    try {
      transfer.value();
    } catch {
      // The listener is gone already.
    }
  };
  if (progress.status === 'rejected') {
    stopTransfer();
    throw progress.reason;
  }
  return () => {
    stopTransfer();
    if (typeof progress.value === 'function') progress.value();
  };
}

async function runVerification() {
  const quickCheck = quickCheckPending;
  quickCheckPending = false;
  const gameId = jogoAtual;
  if (!hasUserSetPath(gameId)) {
    openFolderPrompt(gameId);
    setText(el.fileText, 'folder_needed');
    return;
  }
  if (verificationRunning) return;

  verificationRunning = true;
  refreshActionButtons();
  setText(el.statusText, 'verify_running');
  showProgress(0);
  hideTransfer(); // draws the start of the run at once

  let unlisten = null;
  try {
    unlisten = await listenToProgress();
    const result = await invokeCommand('verificar_e_atualizar_jogo', {
      gameDir: getSavedGamePath(gameId),
      gameId,
      ...(quickCheck ? { quickCheck: true } : {}),
    });
    console.log(' >> [PATCHER] ' + result);
  } catch (error) {
    flushRunDraw();
    setText(el.statusText, 'verify_failed');
    setNativeText(el.fileText, errorText(error));
  } finally {
    verificationRunning = false;
    refreshActionButtons();
    hideTransfer();
    if (typeof unlisten === 'function') {
      try {
        unlisten();
      } catch {
        // The listener is gone already; nothing more to end.
      }
    }
  }
}

on(el.btnVerify, 'click', () => {
  runVerification();
});

function playLabel() {
  return el.btnPlay ? el.btnPlay.querySelector('span') : null;
}

async function startGame() {
  const gameId = jogoAtual;
  if (!hasUserSetPath(gameId)) {
    openFolderPrompt(gameId);
    return;
  }
  const account = sessionData.l2Account;
  if (!account) {
    showMessage(t('play_no_account'));
    return;
  }

  const label = playLabel();
  const idleKey = label ? label.dataset.i18n : undefined;
  playStarting = true;
  refreshActionButtons();
  setText(label, 'play_opening');

  try {
    await invokeCommand('minimizar_launcher');
    const result = await invokeCommand('executar_jogo', {
      gameDir: getSavedGamePath(gameId),
      l2Login: account.game_account_name,
      l2Token: account.game_raw_token,
    });
    console.log(' >> [L2] ' + result);
  } catch (error) {
    showMessage(t('play_failed', nativeText(errorText(error))));
  }

  setTimeout(() => {
    if (idleKey) setText(label, idleKey);
    playStarting = false;
    refreshActionButtons();
  }, PLAY_COOLDOWN_MS);
}

on(el.btnPlay, 'click', () => {
  startGame();
});

on(el.btnSettings, 'click', () => {
  setFolderField(getSavedGamePath(jogoAtual));
  show(el.settingsModal);
});

on(el.btnCloseSettings, 'click', () => hide(el.settingsModal));

on(el.btnBrowseFolder, 'click', async () => {
  try {
    if (!velmora.dialog || typeof velmora.dialog.open !== 'function') throw new Error('dialog unavailable');
    const chosen = await velmora.dialog.open({
      directory: true,
      multiple: false,
      defaultPath: getSavedGamePath(jogoAtual),
      title: t('folder_dialog_title'),
    });
    if (typeof chosen === 'string' && chosen) setFolderField(chosen);
  } catch (error) {
    showMessage(t('folder_dialog_failed', errorText(error)));
  }
});

on(el.btnSaveSettings, 'click', () => {
  const folder = el.gamePathInput ? el.gamePathInput.value : '';
  setSavedGamePath(jogoAtual, folder);
  hide(el.settingsModal);
  setText(el.fileText, 'folder_active', folder);
  if (el.btnVerify && !el.btnVerify.disabled) el.btnVerify.click();
});

// ---------------------------------------------------------------------------
// Donations
// ---------------------------------------------------------------------------

const COINS_PER_REAL = 100;

function bonusPercentFor(amount) {
  if (amount >= 200) return 30;
  if (amount >= 100) return 20;
  if (amount >= 50) return 10;
  return 0;
}

function readDonationAmount() {
  return el.donateAmount ? Number(el.donateAmount.value === '' ? NaN : el.donateAmount.value) : NaN;
}

function updateDonatePreview() {
  let amount = readDonationAmount();
  if (Number.isNaN(amount) || amount < 1) amount = 1;
  const baseCoins = Math.floor(amount * COINS_PER_REAL);
  const percent = bonusPercentFor(amount);
  const bonusCoins = Math.floor((baseCoins * percent) / 100);
  setText(el.donatePreview, 'donate_coins', { digits: baseCoins + bonusCoins });
  if (el.donateBadge) {
    if (percent > 0) {
      setText(el.donateBadge, 'donate_bonus', percent);
      el.donateBadge.style.display = 'inline-block';
    } else {
      el.donateBadge.style.display = 'none';
    }
  }
}

on(el.donateAmount, 'input', updateDonatePreview);
updateDonatePreview();

let balancePoll = null;
function restoreDonateButton() {
  if (!el.btnGenerateDonate) return;
  setText(el.btnGenerateDonate, 'donate_go');
  el.btnGenerateDonate.disabled = false;
}

function stopBalancePoll(restoreButton) {
  if (!balancePoll) return;
  clearInterval(balancePoll.timer);
  balancePoll = null;
  if (restoreButton) restoreDonateButton();
}

function showDonationSuccess(balance) {
  const modal = el.donationModal;
  if (!modal) return;
  const paragraph = modal.querySelector('p');
  setText(modal.querySelector('p'), 'donation_credited_text', String(balance));
  modal.style.display = 'flex';
}

function closeDonationModal() {
  if (el.donationModal) el.donationModal.style.display = 'none';
}

async function checkBalance(poll) {
  let reply;
  try {
    reply = await api.verify(sessionData.token, false);
  } catch {
    return;
  }
  // A reply that lands after the poll ended (credit found, ran out, sign-out) is dropped.
  if (balancePoll !== poll || !reply.data) return;
  const user = asObject(reply.data.user);
  const balance = Number(user.velmora_coins);
  if (!(balance > poll.balanceBefore)) return;

  stopBalancePoll(false);
  if (el.velmoraCoins) el.velmoraCoins.textContent = coinsText(balance);
  if (sessionData.user && typeof sessionData.user === 'object') sessionData.user.velmora_coins = balance;
  try {
    await saveSecureSession(sessionData.token, reply.data.user, reply.data.games);
  } catch (error) {
    console.error(' >> [SESSÃO] ' + errorText(error));
  }
  restoreDonateButton();
  showDonationSuccess(balance);
}

function startBalancePoll() {
  stopBalancePoll(false);
  const poll = {
    balanceBefore: Number(asObject(sessionData.user).velmora_coins) || 0,
    checks: 0,
    timer: null,
  };
  poll.timer = setInterval(() => {
    poll.checks += 1;
    if (poll.checks > BALANCE_POLL_MAX_CHECKS) {
      stopBalancePoll(true);
      return;
    }
    checkBalance(poll);
  }, BALANCE_POLL_INTERVAL_MS);
  balancePoll = poll;
}

function checkoutAddress(webToken, amount) {
  return (
    PORTAL_URL +
    '/Painel/autologin_launcher.php?token=' +
    encodeURIComponent(webToken) +
    '&valor=' +
    encodeURIComponent(String(amount))
  );
}

async function startDonation() {
  if (!sessionData.token) {
    showMessage(t('donate_signed_out'));
    return;
  }
  const amount = readDonationAmount();
  if (Number.isNaN(amount) || amount < 1) {
    showMessage(t('donate_invalid_amount'));
    return;
  }
  const button = el.btnGenerateDonate;
  setText(button, 'donate_opening');
  button.disabled = true;

  try {
    const reply = await api.webToken();
    await openExternal(checkoutAddress(reply.web_token ?? '', amount));
  } catch (error) {
    showMessage(t('donate_connect_failed', errorText(error)));
    restoreDonateButton();
    return;
  }
  setText(button, 'donate_waiting');
  startBalancePoll();
}

on(el.btnGenerateDonate, 'click', () => {
  startDonation();
});

if (el.donationModal) {
  const continueButton = el.donationModal.querySelector('.btn-fechar-modal');
  on(continueButton, 'click', closeDonationModal);
  on(el.donationModal, 'click', (event) => {
    if (event.target === el.donationModal) closeDonationModal();
  });
}

// ---------------------------------------------------------------------------
// Support tickets
// ---------------------------------------------------------------------------

function ticketStatus(status) {
  if (status === 'closed') return { cls: 'closed', label: 'ticket_status_closed' };
  if (status === 'answered') return { cls: 'open', label: 'ticket_status_answered' };
  return { cls: 'open', label: 'ticket_status_open' };
}

function ticketRow(ticket) {
  const row = document.createElement('div');
  row.className = 'ticket-row';
  row.setAttribute('data-id', String(ticket.id ?? ''));
  // Opened by Enter or Space as well as by a click (keyboard.js).
  row.tabIndex = 0;
  row.setAttribute('role', 'button');

  const status = ticketStatus(ticket.status);
  const badge = document.createElement('span');
  badge.className = 'ticket-status ' + status.cls;
  setText(badge, status.label);

  const title = document.createElement('span');
  title.className = 'ticket-title';
  title.textContent = ticket.title ?? '';

  const date = document.createElement('span');
  date.className = 'ticket-date';
  if (ticket.date_formatted) date.textContent = String(ticket.date_formatted);
  else setText(date, 'ticket_date_recent');

  row.append(badge, title, date);
  return row;
}

async function carregarTickets() {
  const list = el.ticketsList;
  if (!sessionData.token || !list) return;
  list.replaceChildren(noticeLine('tickets_loading', MUTED_COLOR));
  let reply;
  try {
    reply = await api.listTickets();
  } catch {
    list.replaceChildren(noticeLine('tickets_failed', ERROR_COLOR));
    return;
  }
  const tickets = Array.isArray(reply.tickets) ? reply.tickets : [];
  if (tickets.length === 0) {
    list.replaceChildren(noticeLine('tickets_none', MUTED_COLOR, { textAlign: 'center', padding: '20px' }));
    return;
  }
  list.replaceChildren(...tickets.map((ticket) => ticketRow(asObject(ticket))));
}

function isStaffMessage(message) {
  const level = Number(message.access_level) || 0;
  return message.sender_type === 'staff' || level >= 1;
}

function authorTag(message) {
  const level = Number(message.access_level) || 0;
  const name = message.author_name ?? '';
  if (level >= 100) return '👑 [GM] ' + name;
  if (level >= 1) return '🛡️ [MOD] ' + name;
  return name ? String(name) : null;
}

function chatBubble(message) {
  const staff = isStaffMessage(message);
  const bubble = document.createElement('div');
  bubble.className = 'chat-bubble ' + (staff ? 'staff' : 'player');

  const meta = document.createElement('div');
  meta.className = 'bubble-meta ' + (staff ? 'staff-meta' : 'player-meta');
  const author = document.createElement('span');
  const tag = authorTag(message);
  if (tag === null) setText(author, 'author_player');
  else author.textContent = tag;
  const time = document.createElement('span');
  time.textContent = message.time ?? '';
  meta.append(author, time);

  const text = document.createElement('div');
  text.className = 'bubble-text';
  text.style.whiteSpace = 'pre-wrap';
  text.textContent = message.message ?? '';

  bubble.append(meta, text);
  return bubble;
}

async function abrirChatTicket(ticketId) {
  if (!sessionData.token || !el.chatModal) return;
  show(el.chatModal);
  const box = el.messagesBox;
  if (box) box.replaceChildren(noticeLine('messages_loading', MUTED_COLOR));

  let reply;
  try {
    reply = await api.ticketDetail(ticketId);
  } catch (error) {
    // Forget the earlier ticket so an answer typed now cannot reach it.
    if (el.activeTicketId) el.activeTicketId.value = '';
    if (box) {
      const line = noticeLine(null, ERROR_COLOR);
      line.textContent = errorText(error);
      box.replaceChildren(line);
    }
    return;
  }

  const ticket = asObject(reply.ticket);
  const status = ticketStatus(ticket.status);
  setPlainText(el.chatTitle, '[#' + (ticket.id ?? '') + '] ' + (ticket.title ?? ''));
  if (el.activeTicketId) el.activeTicketId.value = String(ticket.id ?? '');
  if (el.chatStatus) {
    el.chatStatus.className = 'ticket-status ' + status.cls;
    setText(el.chatStatus, status.label);
  }
  if (box) {
    const messages = Array.isArray(reply.messages) ? reply.messages : [];
    box.replaceChildren(...messages.map((message) => chatBubble(asObject(message))));
    box.scrollTop = box.scrollHeight;
  }
}

const ticketsTabButton = tabButtonFor('tab-tickets');
on(ticketsTabButton, 'click', () => {
  carregarTickets();
});

on(el.ticketsList, 'click', (event) => {
  const row = event.target instanceof Element ? event.target.closest('.ticket-row') : null;
  if (!row) return;
  const ticketId = row.getAttribute('data-id');
  if (ticketId) abrirChatTicket(ticketId);
});

on(el.btnNewTicket, 'click', () => show(el.ticketModal));
on(el.btnCloseTicketModal, 'click', () => hide(el.ticketModal));
on(el.btnCloseChat, 'click', () => hide(el.chatModal));

on(el.newTicketForm, 'submit', async (event) => {
  event.preventDefault();
  const title = (el.ticketTitle ? el.ticketTitle.value : '').trim();
  const message = (el.ticketMessage ? el.ticketMessage.value : '').trim();
  const category = el.ticketCategory ? el.ticketCategory.value : '';
  let reply;
  try {
    reply = await api.createTicket(title, category, message);
  } catch (error) {
    showMessage(t('ticket_create_failed', errorText(error)));
    return;
  }
  showMessage(t('ticket_created', reply.ticket_id ?? ''));
  el.newTicketForm.reset();
  hide(el.ticketModal);
  carregarTickets();
});

on(el.replyForm, 'submit', async (event) => {
  event.preventDefault();
  const ticketId = el.activeTicketId ? el.activeTicketId.value : '';
  const message = (el.replyText ? el.replyText.value : '').trim();
  if (!ticketId || !message) return;
  try {
    await api.replyTicket(ticketId, message);
  } catch (error) {
    showMessage(t('reply_failed', errorText(error)));
    return;
  }
  if (el.replyText) el.replyText.value = '';
  await abrirChatTicket(ticketId);
  carregarTickets();
});

// ---------------------------------------------------------------------------
// Start sequence
// ---------------------------------------------------------------------------

// Resolves true when an update was installed: the launcher is ending then.
async function checarAtualizacaoLauncher() {
  try {
    if (!velmora.updater || typeof velmora.updater.check !== 'function') throw new Error('updater unavailable');
    const update = await velmora.updater.check();
    if (!update) return false;
    console.log(' >> [UPDATER] Nova versão ' + (update.version ?? '') + ' encontrada. Instalando...');
    await update.downloadAndInstall();
    return true;
  } catch {
    console.log(' >> [UPDATER] Modo DEV ou servidor offline.');
    return false;
  }
}

function fadeOutLoading() {
  const overlay = el.loading;
  if (!overlay) return;
  overlay.style.opacity = '0';
  setTimeout(() => overlay.remove(), OVERLAY_FADE_MS);
}

async function startLauncher() {
  aplicarIdioma(storedLanguage());
  // The core starts without a limit and keeps the one it is given until the launcher closes.
  if (storedDownloadLimit() > 0) applyDownloadLimit();
  try {
    await initSecureStore();
  } catch (error) {
    console.error(' >> [SESSÃO] ' + errorText(error));
  }
  if (await checarAtualizacaoLauncher()) return;
  try {
    await attemptAutoLogin();
  } catch (error) {
    console.error(' >> [SESSÃO] ' + errorText(error));
  }
  fadeOutLoading();
}

window.addEventListener('DOMContentLoaded', () => {
  startLauncher();
});

// Labels in the stored language from the first frame on, the loading overlay's
// included; the start sequence applies and stores the language proper.
relabel(storedLanguage());
