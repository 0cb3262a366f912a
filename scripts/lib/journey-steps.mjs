// A player's journey through the launcher's page, one step at a time, driven by element ids (texts change
// with the language; ids do not). Each step takes a LauncherSession of launcher-desktop.mjs, acts the way a
// player would (real clicks and typing through the driver) and returns what it observed, for the caller to
// check or show.
//
// Shared by the end-to-end journey tests and the demo tour of scripts/run.sh.

export const DEMO_ACCOUNT = { email: 'demo@velmora.example', password: 'demo123' };

const visible = (id) => `(() => { const e = document.getElementById(${JSON.stringify(id)});
  return !!e && !e.classList.contains('hidden') && getComputedStyle(e).display !== 'none'; })()`;

/**
 * Records, in the page, what a player would notice and the page's own log: alert texts (which then open no
 * native box, so nothing modal stands in the driver's way), console lines, every "patcher-progress" event and
 * every percentage the progress display shows. Run once per page load.
 */
export async function watchPage(session) {
  await session.execute(`
    if (window.__journey) return;
    const seen = (window.__journey = { alerts: [], logs: [], events: [], shown: [] });
    window.alert = (text) => { seen.alerts.push(String(text)); };
    for (const level of ['log', 'warn', 'error']) {
      const original = console[level].bind(console);
      console[level] = (...parts) => { seen.logs.push(parts.map(String).join(' ')); original(...parts); };
    }
    window.__VELMORA__.event.listen('patcher-progress', (e) => seen.events.push(e.payload));
    const percentage = document.getElementById('patcher-percentage');
    new MutationObserver(() => seen.shown.push(percentage.textContent))
      .observe(percentage, { childList: true, characterData: true, subtree: true });`);
}

/** What watchPage has recorded so far. */
export function seen(session) {
  return session.execute('return window.__journey;');
}

async function logCount(session, prefix) {
  return (await seen(session)).logs.filter((line) => line.startsWith(prefix)).length;
}

async function nextLog(session, prefix, before, options) {
  return session.waitFor(
    `return window.__journey.logs.filter((l) => l.startsWith(${JSON.stringify(prefix)}))[${before}];`,
    { what: `a "${prefix}" log line`, ...options },
  );
}

/** Waits for the end of the start sequence: the loading overlay leaves the page. */
export async function waitForStart(session) {
  await session.waitFor('return !document.getElementById("global-loading");', { what: 'the start sequence' });
  await watchPage(session);
}

/** On a first run the install-folder prompt opens by itself; a player who wants to sign in first closes it. */
export async function closeFirstRunPrompt(session) {
  await session.waitFor(`return ${visible('settings-modal')};`, { what: 'the install-folder prompt' });
  await session.click('btn-close-settings');
}

/** Signs in through the form; resolves with the header's name and balances. */
export async function signIn(session, { email, password } = DEMO_ACCOUNT) {
  await session.waitFor(`return ${visible('auth-screen')};`, { what: 'the sign-in screen' });
  await session.type('email', email);
  await session.type('password', password);
  await session.click('btn-login-submit');
  await session.waitFor(`return ${visible('launcher-screen')};`, { what: 'the launcher screen' });
  return header(session);
}

/** The signed-in header: player name and both balances. */
export function header(session) {
  return session.execute(`return {
    name: document.getElementById('player-name-header').textContent,
    velmoraCoins: document.getElementById('header-velmora-coins').textContent,
    quillCoins: document.getElementById('header-quill-coins').textContent,
    panelShown: document.getElementById('logged-in-panel').style.display !== 'none',
  };`);
}

// A run has ended once verify is usable again and the page has logged the patcher's result or shown its
// failure (a click may be dispatched only after the driver has answered, so an enabled button alone says little).
async function finishVerification(session, logsBefore) {
  await session.waitFor(
    `return !document.getElementById('btn-verify').disabled &&
       (window.__journey.logs.filter((l) => l.startsWith(' >> [PATCHER]')).length > ${logsBefore} ||
        document.getElementById('patcher-status-text').textContent === 'Falha na verificação.');`,
    { timeout: 60000, what: 'the verification to end' },
  ).catch(async (error) => {
    const state = await session.execute(`return {
      disabled: document.getElementById('btn-verify').disabled,
      status: document.getElementById('patcher-status-text').textContent,
      file: document.getElementById('current-file-text').textContent,
      logs: window.__journey.logs,
      modal: document.getElementById('settings-modal').className,
    };`);
    throw new Error(`${error.message}: ${JSON.stringify(state)}`);
  });
  const state = await session.execute(`return {
    status: document.getElementById('patcher-status-text').textContent,
    file: document.getElementById('current-file-text').textContent,
    percentage: document.getElementById('patcher-percentage').textContent,
  };`);
  const logs = (await seen(session)).logs.filter((line) => line.startsWith(' >> [PATCHER]'));
  return { ...state, result: logs.length > logsBefore ? logs[logs.length - 1] : null };
}

/**
 * Installs the selected game into `folder`: verify asks for a folder, the folder goes into the prompt's field
 * (where the system's folder dialog would put it: the driver cannot reach that dialog), save starts the
 * verification. Resolves once it has ended, with the display's last texts, the patcher's log line, and the
 * progress events and percentages seen during the run.
 */
export async function installGame(session, folder) {
  const before = await seen(session);
  await session.click('btn-verify');
  await session.waitFor(`return ${visible('settings-modal')};`, { what: 'the install-folder prompt' });
  await session.execute('document.getElementById("game-path-input").value = arguments[0];', [folder]);
  const logsBefore = await logCount(session, ' >> [PATCHER]');
  await session.click('btn-save-settings');
  const outcome = await finishVerification(session, logsBefore);
  const after = await seen(session);
  return {
    ...outcome,
    events: after.events.slice(before.events.length),
    shown: after.shown.slice(before.shown.length),
  };
}

/** Presses verify on the stored folder and waits for the run to end. */
export async function verify(session) {
  const logsBefore = await logCount(session, ' >> [PATCHER]');
  const eventsBefore = (await seen(session)).events.length;
  await session.click('btn-verify');
  const outcome = await finishVerification(session, logsBefore);
  return { ...outcome, events: (await seen(session)).events.slice(eventsBefore) };
}

/** Presses play; resolves with the "[L2]" log line, or the alert when the start failed. */
export async function play(session) {
  const logsBefore = await logCount(session, ' >> [L2]');
  const alertsBefore = (await seen(session)).alerts.length;
  await session.click('btn-play');
  return session.waitFor(
    `const seen = window.__journey;
     const started = seen.logs.filter((l) => l.startsWith(' >> [L2]'))[${logsBefore}];
     return started ? { started } : seen.alerts[${alertsBefore}] ? { alert: seen.alerts[${alertsBefore}] } : null;`,
    { what: 'the game start' },
  );
}

/** Opens the support tab and a new ticket; resolves with the new ticket's id once the list shows it. */
export async function openTicket(session, { title, message, category = 'bug' }) {
  await session.click('btn-top-support');
  await session.waitFor(`return ${visible('tab-tickets')};`, { what: 'the support tab' });
  await session.click('btn-new-ticket');
  await session.waitFor(`return ${visible('ticket-modal')};`, { what: 'the new-ticket form' });
  await session.type('ticket-title', title);
  await session.execute('document.getElementById("ticket-category").value = arguments[0];', [category]);
  await session.type('ticket-message', message);
  await session.click('#new-ticket-form button[type="submit"]');
  const id = await session.waitFor(
    `const row = [...document.querySelectorAll('.tickets-list .ticket-row')]
       .find((r) => r.querySelector('.ticket-title').textContent === arguments[0]);
     return row ? row.getAttribute('data-id') : null;`,
    { args: [title], what: 'the new ticket in the list' },
  );
  const { alerts } = await seen(session);
  const formShown = await session.execute(`return ${visible('ticket-modal')};`);
  return { id, alert: alerts[alerts.length - 1], formHidden: !formShown };
}

/** Reloads the ticket list (through the support button) and reads one ticket's row. */
export async function ticketRow(session, id) {
  await session.click('btn-top-support');
  return session.waitFor(
    `const row = document.querySelector('.tickets-list .ticket-row[data-id="${id}"]');
     const badge = row && row.querySelector('.ticket-status');
     return badge && { status: badge.className, label: badge.textContent };`,
    { what: `ticket ${id} in the list` },
  );
}

/** Opens a ticket's conversation from the list; resolves with its title, badge and bubbles, then closes it. */
export async function readConversation(session, id) {
  await session.click(`.tickets-list .ticket-row[data-id="${id}"]`);
  const conversation = await session.waitFor(
    `if (document.getElementById('active-ticket-id').value !== ${JSON.stringify(String(id))}) return null;
     return {
       title: document.getElementById('chat-ticket-title').textContent,
       status: document.getElementById('chat-ticket-status').className,
       bubbles: [...document.querySelectorAll('#ticket-messages-box .chat-bubble')].map((b) => ({
         staff: b.classList.contains('staff'),
         author: b.querySelector('.bubble-meta span').textContent,
         text: b.querySelector('.bubble-text').textContent,
       })),
     };`,
    { what: `the conversation of ticket ${id}` },
  );
  await session.click('btn-close-ticket-chat');
  return conversation;
}

/**
 * Donates `amount` reais: the checkout opens in the default browser (the desktop's recording stand-in), and
 * `pay(url)` stands for the player paying there. Resolves once the launcher has seen the credit, with the
 * checkout address, the success modal's text and the header's balance.
 */
export async function donate(session, { amount, pay }) {
  const browserCalls = (await session.desktop.records('browser')).length;
  await session.click('btn-top-donate');
  await session.waitFor(`return ${visible('tab-donate')};`, { what: 'the donation tab' });
  await session.type('donate-amount', amount);
  await session.click('btn-generate-donate');
  const opened = await session.desktop.nextRecord('browser', { count: browserCalls + 1 });
  const [url] = opened.argv;
  await pay(url);
  const modalText = await session.waitFor(
    `const modal = document.getElementById('modalDoacao');
     return modal.style.display === 'flex' && modal.querySelector('p').textContent;`,
    { timeout: 30000, what: 'the donation to be confirmed' },
  );
  const balance = await session.execute('return document.getElementById("header-velmora-coins").textContent;');
  return { url, modalText, balance };
}

export async function closeDonationModal(session) {
  await session.click('#modalDoacao .btn-fechar-modal');
  await session.waitFor('return document.getElementById("modalDoacao").style.display === "none";');
}

/** Switches the interface language through the profile menu's settings. */
export async function switchLanguage(session, lang) {
  await session.click('btn-toggle-dropdown');
  await session.click('btn-user-settings');
  await session.waitFor(`return ${visible('user-settings-modal')};`, { what: 'the launcher settings' });
  await session.click(`.lang-btn-card[data-lang="${lang}"]`);
  await session.click('btn-close-user-settings');
  return labels(session);
}

/** Labels that exist in every language. */
export function labels(session) {
  return session.execute(`return {
    home: document.getElementById('btn-top-home').textContent.trim(),
    verify: document.getElementById('btn-verify').textContent.trim(),
    stored: localStorage.getItem('velmora_launcher_lang'),
  };`);
}

/** Signs out through the profile menu; resolves once the sign-in screen is back. */
export async function signOut(session) {
  await session.click('btn-toggle-dropdown');
  await session.click('btn-logout');
  await session.waitFor(`return ${visible('auth-screen')} && !${visible('launcher-screen')};`, {
    what: 'the sign-in screen',
  });
  return session.execute(`return {
    email: document.getElementById('email').value,
    password: document.getElementById('password').value,
    panelShown: document.getElementById('logged-in-panel').style.display !== 'none',
  };`);
}
