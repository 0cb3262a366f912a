// Everything the dev server remembers, in memory only: accounts, account tokens, one-time web tokens, tickets
// and news. A restart forgets every token, so a launcher with a saved session meets a 401 afterwards.

import { createHash, randomBytes, scrypt, timingSafeEqual } from 'node:crypto';
import { promisify } from 'node:util';

const scryptAsync = promisify(scrypt);

export const ACCOUNT_TOKEN_TTL_MS = 24 * 60 * 60 * 1000;
export const WEB_TOKEN_TTL_MS = 5 * 60 * 1000;

export const COINS_PER_REAL = 100;
export const MAX_DONATION_REAIS = 100000;

export const TICKET_CATEGORIES = ['bug', 'donate', 'account', 'other'];
export const MAX_TITLE_LENGTH = 120;
export const MAX_MESSAGE_LENGTH = 5000;

// The demo accounts. Game tokens are made fresh at every start, like the account tokens.
const DEMO_ACCOUNTS = [
  {
    email: 'demo@velmora.example',
    password: 'demo123',
    user: { display_name: 'Aldric', velmora_coins: 1500, quill_coins: 40 },
    games: [
      { game_id: 'lineage2_h5', game_account_name: 'aldric_h5' },
      { game_id: 'sorrel_rework', game_account_name: 'aldric_sorrel' },
    ],
  },
  {
    // No display name, no event currency and no game account: the page falls back to the e-mail's name,
    // shows 0 Quill Coins and has no game account to start a game with.
    email: 'novato@velmora.example',
    password: 'novato123',
    user: { display_name: '', velmora_coins: 0 },
    games: [],
  },
];

// Each item in the languages the launcher offers; a request in another language gets Portuguese.
const DEMO_NEWS = {
  lineage2_h5: [
    {
      daysAgo: 2,
      pt: {
        tag: 'ATUALIZAÇÃO',
        title: 'Temporada de Inverno',
        summary: 'Novas instâncias, eventos de fim de semana e taxas de experiência ajustadas para todos os servidores.',
      },
      en: {
        tag: 'UPDATE',
        title: 'Winter Season',
        summary: 'New instances, weekend events and adjusted experience rates on every server.',
      },
      es: {
        tag: 'ACTUALIZACIÓN',
        title: 'Temporada de Invierno',
        summary: 'Nuevas instancias, eventos de fin de semana y tasas de experiencia ajustadas en todos los servidores.',
      },
    },
    {
      daysAgo: 6,
      pt: {
        tag: 'EVENTO',
        title: 'Cerco a Aden neste sábado',
        summary: 'Clãs inscritos até sexta-feira às 20h participam do cerco. Recompensas em Quill Coins para os vencedores.',
      },
      en: {
        tag: 'EVENT',
        title: 'Siege of Aden this Saturday',
        summary: 'Clans registered by Friday at 8 pm take part in the siege. Quill Coin rewards for the winners.',
      },
      es: {
        tag: 'EVENTO',
        title: 'Asedio de Aden este sábado',
        summary: 'Los clanes inscritos hasta el viernes a las 20 h participan en el asedio. Premios en Quill Coins para los ganadores.',
      },
    },
  ],
  sorrel_rework: [
    {
      daysAgo: 1,
      pt: {
        tag: 'LANÇAMENTO',
        title: 'Sorrel Rework está no ar',
        summary: 'O servidor abriu as portas com classes rebalanceadas e uma nova região inicial.',
      },
      en: {
        tag: 'LAUNCH',
        title: 'Sorrel Rework is live',
        summary: 'The server has opened its doors with rebalanced classes and a new starting region.',
      },
      es: {
        tag: 'LANZAMIENTO',
        title: 'Sorrel Rework ya está en línea',
        summary: 'El servidor abrió sus puertas con clases reequilibradas y una nueva región inicial.',
      },
    },
  ],
  velmora_rework_falcon: [
    {
      daysAgo: 3,
      pt: {
        tag: 'EM BREVE',
        title: 'Falcon: inscrições para o beta',
        summary: 'As inscrições para o beta fechado abrem no próximo mês. Fique de olho no nosso Discord.',
      },
      en: {
        tag: 'COMING SOON',
        title: 'Falcon: beta sign-ups',
        summary: 'Sign-ups for the closed beta open next month. Keep an eye on our Discord.',
      },
      es: {
        tag: 'PRÓXIMAMENTE',
        title: 'Falcon: inscripciones para la beta',
        summary: 'Las inscripciones para la beta cerrada abren el próximo mes. No pierdas de vista nuestro Discord.',
      },
    },
  ],
  archeage: [],
};

export const NEWS_LANGUAGES = ['pt', 'en', 'es'];

// What a moderator writes under every new ticket, a few seconds after it was opened.
const STAFF_FIRST_ANSWER = {
  sender_type: 'staff',
  access_level: 5,
  author_name: 'Lyra',
  message: 'Olá! Recebemos seu chamado e nossa equipe já está analisando. Responderemos por aqui assim que possível.',
};

export const GAME_IDS = Object.keys(DEMO_NEWS);

function pad2(n) {
  return String(n).padStart(2, '0');
}

export function formatDate(d) {
  return `${pad2(d.getDate())}/${pad2(d.getMonth() + 1)}/${d.getFullYear()}`;
}

export function formatDateTime(d) {
  return `${formatDate(d)} ${pad2(d.getHours())}:${pad2(d.getMinutes())}`;
}

function newToken() {
  return randomBytes(32).toString('base64url');
}

// Tokens are kept by their digest: the tables never hold a usable token, and a lookup reveals nothing about
// how close a guess came.
function tokenKey(token) {
  return createHash('sha256').update(token, 'utf8').digest('hex');
}

async function hashPassword(password, salt) {
  return scryptAsync(password, salt, 32);
}

/** Coins bought by `reais`: 100 per real, fraction dropped, plus the bonus of the amount's tier. */
export function coinsFor(reais) {
  const base = Math.floor(reais * COINS_PER_REAL);
  const percent = reais >= 200 ? 30 : reais >= 100 ? 20 : reais >= 50 ? 10 : 0;
  return base + Math.floor((base * percent) / 100);
}

export class DevState {
  constructor({ now = () => Date.now() } = {}) {
    this.now = now;
    this.accounts = new Map(); // e-mail (lower case) -> account
    this.sessions = new Map(); // digest of account token -> { email, expires }
    this.webTokens = new Map(); // digest of web token -> { email, expires }
    this.tickets = new Map(); // id -> ticket
    this.nextTicketId = 1;
    this.news = new Map();
    // Compared against when the e-mail is unknown, so both refusals take the same time.
    this.dummySalt = randomBytes(16);
    this.dummyHash = null;
  }

  static async withDemoData(options) {
    const state = new DevState(options);
    await state.addDemoData();
    return state;
  }

  async addDemoData() {
    this.dummyHash = await hashPassword(randomBytes(16).toString('hex'), this.dummySalt);
    for (const a of DEMO_ACCOUNTS) await this.addAccount(a);
    const now = this.now();
    for (const [gameId, items] of Object.entries(DEMO_NEWS)) {
      this.news.set(
        gameId,
        items.map(({ daysAgo, ...texts }) => ({ date: formatDate(new Date(now - daysAgo * 86400000)), texts })),
      );
    }
    const demo = this.accounts.get('demo@velmora.example');
    const t = this.createTicket(demo, {
      title: 'Não consigo entrar no jogo',
      category: 'bug',
      message: 'O cliente fecha logo depois da tela de carregamento.\nJá verifiquei os arquivos.',
      at: now - 2 * 86400000,
    });
    this.addMessage(t, {
      sender_type: 'staff',
      access_level: 100,
      author_name: 'Thorne',
      message: 'Olá! Tente executar o launcher como administrador e verifique os arquivos novamente.',
      at: now - 86400000,
    });
    t.status = 'answered';
  }

  /** The news of a game in one of NEWS_LANGUAGES, or null for a game the server does not know. */
  newsFor(gameId, language) {
    const items = this.news.get(gameId);
    if (!items) return null;
    return items.map(({ date, texts }) => {
      const { tag, title, summary } = texts[language] ?? texts.pt;
      return { tag, date, title, summary };
    });
  }

  async addAccount({ email, password, user, games }) {
    const salt = randomBytes(16);
    const account = {
      email: email.toLowerCase(),
      salt,
      passwordHash: await hashPassword(password, salt),
      user: structuredClone(user),
      games: games.map((g) => ({ ...g, game_raw_token: randomBytes(16).toString('hex') })),
    };
    this.accounts.set(account.email, account);
    return account;
  }

  /** Returns the account whose e-mail and password match, or null. */
  async checkPassword(email, password) {
    const account = this.accounts.get(String(email).trim().toLowerCase());
    const hash = await hashPassword(String(password), account ? account.salt : this.dummySalt);
    const ok = timingSafeEqual(hash, account ? account.passwordHash : this.dummyHash);
    return ok && account ? account : null;
  }

  issueAccountToken(account) {
    const token = newToken();
    this.sessions.set(tokenKey(token), { email: account.email, expires: this.now() + ACCOUNT_TOKEN_TTL_MS });
    return token;
  }

  accountForToken(token) {
    if (!token) return null;
    const key = tokenKey(token);
    const session = this.sessions.get(key);
    if (!session) return null;
    if (session.expires <= this.now()) {
      this.sessions.delete(key);
      return null;
    }
    return this.accounts.get(session.email) ?? null;
  }

  issueWebToken(account) {
    const token = newToken();
    this.webTokens.set(tokenKey(token), { email: account.email, expires: this.now() + WEB_TOKEN_TTL_MS });
    return token;
  }

  /** Takes a web token: the account it was issued to, or null. A token is good for one use. */
  redeemWebToken(token) {
    if (!token) return null;
    const key = tokenKey(token);
    const entry = this.webTokens.get(key);
    if (!entry) return null;
    this.webTokens.delete(key);
    if (entry.expires <= this.now()) return null;
    return this.accounts.get(entry.email) ?? null;
  }

  credit(account, coins) {
    account.user.velmora_coins = (account.user.velmora_coins ?? 0) + coins;
    return account.user.velmora_coins;
  }

  playerName(account) {
    return account.user.display_name || account.email.split('@')[0];
  }

  createTicket(account, { title, category, message, at = this.now() }) {
    const ticket = {
      id: this.nextTicketId++,
      owner: account.email,
      title,
      category,
      status: 'open',
      created: at,
      messages: [],
    };
    this.tickets.set(ticket.id, ticket);
    this.addMessage(ticket, {
      sender_type: 'player',
      access_level: 0,
      author_name: this.playerName(account),
      message,
      at,
    });
    return ticket;
  }

  /** The staff's first answer to a new ticket; a ticket closed meanwhile is left alone. */
  answerAsStaff(ticket) {
    if (ticket.status === 'closed') return;
    this.addMessage(ticket, { ...STAFF_FIRST_ANSWER });
    ticket.status = 'answered';
  }

  addMessage(ticket, { at = this.now(), ...message }) {
    ticket.messages.push({ ...message, at });
  }

  /** The account's ticket with this id (as written in the path), or null. */
  ticketOf(account, idText) {
    if (!/^[0-9]{1,9}$/.test(idText)) return null;
    const ticket = this.tickets.get(Number(idText));
    return ticket && ticket.owner === account.email ? ticket : null;
  }

  ticketsOf(account) {
    return [...this.tickets.values()].filter((t) => t.owner === account.email).sort((a, b) => b.id - a.id);
  }
}
