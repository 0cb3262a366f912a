// A private desktop for the real launcher, driven through WebKitWebDriver with plain W3C WebDriver requests:
// a fresh HOME (with its own XDG folders and temporary folder), an Xvfb display, a D-Bus session of its own
// with an unlocked login keyring, and recording stand-ins for the programs the launcher hands work to (the
// default browser, the handler of Debian packages, the game runner `wine`).
//
// Shared by the end-to-end tests and the demo tour of scripts/run.sh.
//
//   const desktop = await startDesktop({ launcher: 'build/test/src/app/velmora-launcher' });
//   const session = await desktop.newSession();   // one launcher process, its page loaded
//   await session.click('btn-verify');
//   await desktop.close();                         // ends every process it started, removes HOME

import { spawn } from 'node:child_process';
import { existsSync } from 'node:fs';
import { chmod, mkdir, mkdtemp, readdir, readFile, rm, writeFile } from 'node:fs/promises';
import { tmpdir } from 'node:os';
import { createInterface } from 'node:readline';
import path from 'node:path';

import { freePort, startXvfb, webDriverClient } from '../../tests/e2e/support.mjs';

const DEFAULT_DRIVER = '/usr/bin/WebKitWebDriver';
const ELEMENT_KEY = 'element-6066-11e4-a52e-4f735466cecf';

export const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

/** Polls `probe` until it returns something other than undefined, null or false; throws `what` on time-out. */
export async function waitUntil(probe, { timeout = 30000, interval = 100, what = 'the condition' } = {}) {
  const deadline = Date.now() + timeout;
  for (;;) {
    const value = await probe();
    if (value !== undefined && value !== null && value !== false) return value;
    if (Date.now() > deadline) throw new Error(`timed out waiting for ${what}`);
    await sleep(interval);
  }
}

// A recording stand-in: writes its arguments and working folder as one JSON file into the records folder.
function recorderScript(recordsDir, name) {
  return `#!/usr/bin/env node
const { writeFileSync } = require('node:fs');
const record = { name: ${JSON.stringify(name)}, argv: process.argv.slice(2), cwd: process.cwd() };
writeFileSync(${JSON.stringify(recordsDir)} + '/${name}-' + Date.now() + '-' + process.pid + '.json',
  JSON.stringify(record));
`;
}

class Desktop {
  constructor({ launcher, driver, keyring }) {
    this.launcher = launcher;
    this.driverProgram = driver;
    this.keyring = keyring;
    this.runs = 0;
  }

  async start() {
    this.home = await mkdtemp(path.join(tmpdir(), 'velmora-desktop-'));
    const dirs = {
      data: path.join(this.home, 'data'),
      config: path.join(this.home, 'config'),
      cache: path.join(this.home, 'cache'),
      runtime: path.join(this.home, 'run'),
      tmp: path.join(this.home, 'tmp'),
      bin: path.join(this.home, 'bin'),
      records: path.join(this.home, 'records'),
    };
    for (const dir of Object.values(dirs)) await mkdir(dir, { recursive: true, mode: 0o700 });
    this.dirs = dirs;
    this.appDataDir = path.join(dirs.data, 'com.velmora.launcher');
    await this.installRecorders();

    this.xvfb = await startXvfb();
    const port = await freePort();
    this.request = webDriverClient(`http://127.0.0.1:${port}`);
    this.env = {
      ...process.env,
      DISPLAY: this.xvfb.display,
      HOME: this.home,
      XDG_DATA_HOME: dirs.data,
      XDG_CONFIG_HOME: dirs.config,
      XDG_CACHE_HOME: dirs.cache,
      XDG_RUNTIME_DIR: dirs.runtime,
      TMPDIR: dirs.tmp,
      PATH: `${dirs.bin}:${process.env.PATH}`,
      ASAN_OPTIONS: 'detect_leaks=0',
      // No accessibility bus: nothing here reads it, and starting it costs time.
      NO_AT_BRIDGE: '1',
    };
    delete this.env.WAYLAND_DISPLAY;
    delete this.env.DBUS_SESSION_BUS_ADDRESS;
    // The keyring daemon unlocks a fresh login keyring with a throw-away password, so the launcher's store
    // keeps its key in the Secret Service as on a signed-in desktop.
    const inner = this.keyring
      ? 'printf "velmora\\n" | gnome-keyring-daemon --unlock --components=secrets >/dev/null && exec "$0" "$@"'
      : 'exec "$0" "$@"';
    this.driver = spawn('dbus-run-session', ['--', 'sh', '-c', inner, this.driverProgram, `--port=${port}`], {
      env: this.env,
      stdio: ['ignore', 'ignore', 'pipe'],
      detached: true,
    });
    // The launcher's own error stream (a sanitizer report, say) passes through; the bus daemon's chatter and the
    // farewell of session helpers that outlive the display at the end do not.
    createInterface({ input: this.driver.stderr }).on('line', (line) => {
      if (!/^(dbus-daemon\[|X connection to .* broken)/.test(line)) process.stderr.write(`${line}\n`);
    });
    await waitUntil(
      async () => {
        try {
          return (await this.request('GET', '/status')).ready;
        } catch {
          return false;
        }
      },
      { what: 'WebKitWebDriver' },
    );
    return this;
  }

  // The default browser (http and https addresses), the handler of Debian packages, and `wine`, each a
  // recorder; the first two registered the way a desktop registers its default applications.
  async installRecorders() {
    const { bin, data, config, records } = this.dirs;
    const handlers = [
      ['browser', 'x-scheme-handler/http;x-scheme-handler/https;', '%u'],
      ['installer', 'application/vnd.debian.binary-package;', '%f'],
    ];
    const applications = path.join(data, 'applications');
    await mkdir(applications, { recursive: true });
    const defaults = ['[Default Applications]'];
    for (const [name, types, field] of handlers) {
      const program = path.join(bin, `record-${name}`);
      await writeFile(program, recorderScript(records, name), { mode: 0o755 });
      await writeFile(
        path.join(applications, `velmora-record-${name}.desktop`),
        `[Desktop Entry]\nType=Application\nName=Recording ${name}\nExec=${program} ${field}\nMimeType=${types}\n` +
          'NoDisplay=true\n',
      );
      for (const type of types.split(';').filter(Boolean)) defaults.push(`${type}=velmora-record-${name}.desktop`);
    }
    await writeFile(path.join(config, 'mimeapps.list'), `${defaults.join('\n')}\n`);
    await writeFile(path.join(bin, 'wine'), recorderScript(records, 'wine'), { mode: 0o755 });
  }

  /** The calls recorded so far by one stand-in ('browser', 'installer', 'wine'), oldest first. */
  async records(name) {
    const files = (await readdir(this.dirs.records)).filter((f) => f.startsWith(`${name}-`)).sort();
    return Promise.all(files.map(async (f) => JSON.parse(await readFile(path.join(this.dirs.records, f), 'utf8'))));
  }

  /** Waits for the `count`-th call of a stand-in and returns it. */
  async nextRecord(name, { count = 1, timeout = 30000 } = {}) {
    return waitUntil(async () => (await this.records(name))[count - 1], { timeout, what: `a call of ${name}` });
  }


  /**
   * Starts one launcher process under the driver. Each run goes through a wrapper that records the
   * launcher's pid and exit code. With `waitForPage` (default) it resolves once the page and the bridge are
   * there; without, as soon as the driver answers (the launcher may already be ending).
   */
  async newSession({ waitForPage = true } = {}) {
    const run = ++this.runs;
    const wrapper = path.join(this.home, `launcher-${run}.sh`);
    await writeFile(
      wrapper,
      `#!/bin/sh\n"${this.launcher}" "$@" &\necho $! > "${this.home}/pid-${run}"\n` +
        `wait $!\necho $? > "${this.home}/exit-${run}"\n`,
    );
    await chmod(wrapper, 0o755);
    const session = new LauncherSession(this, run);
    try {
      const created = await this.request('POST', '/session', {
        capabilities: { alwaysMatch: { 'webkitgtk:browserOptions': { binary: wrapper, args: [] } } },
      });
      session.id = created.sessionId;
    } catch (error) {
      if (waitForPage) throw error;
      return session;
    }
    if (waitForPage) {
      await waitUntil(() => session.execute('return document.readyState === "complete" && !!window.__VELMORA__;'), {
        what: 'the page to load',
      });
    }
    return session;
  }

  async close() {
    for (let run = 1; run <= this.runs; run += 1) {
      const pidFile = path.join(this.home, `pid-${run}`);
      if (existsSync(pidFile) && !existsSync(path.join(this.home, `exit-${run}`))) {
        try {
          process.kill(Number(await readFile(pidFile, 'utf8')), 'SIGKILL');
        } catch {
          // already gone
        }
      }
    }
    if (this.driver?.exitCode === null) {
      const ended = new Promise((resolve) => this.driver.once('exit', resolve));
      process.kill(-this.driver.pid, 'SIGTERM');
      await Promise.race([ended, sleep(5000)]);
    }
    this.xvfb?.child.kill('SIGTERM');
    if (this.home) await rm(this.home, { recursive: true, force: true });
  }
}

class LauncherSession {
  constructor(desktop, run) {
    this.desktop = desktop;
    this.run = run;
    this.id = null;
  }

  command(method, route, body) {
    return this.desktop.request(method, `/session/${this.id}${route}`, body);
  }

  execute(script, args = []) {
    return this.command('POST', '/execute/sync', { script, args });
  }

  /** Runs `body` (an async function's source) in the page; resolves with {ok, value}. */
  inPage(body, args = []) {
    const script = `const done = arguments[arguments.length - 1];
      (${body}).apply(null, Array.from(arguments).slice(0, -1))
        .then((value) => done({ ok: true, value }), (value) => done({ ok: false, value: String(value) }));`;
    return this.command('POST', '/execute/async', { script, args });
  }

  /** Polls a page expression (the body of a sync script) until it is truthy; returns its value. */
  waitFor(script, { args = [], timeout = 30000, what = script } = {}) {
    return waitUntil(() => this.execute(script, args), { timeout, what });
  }

  async element(selector) {
    const found = await this.command('POST', '/element', { using: 'css selector', value: selector });
    return found[ELEMENT_KEY];
  }

  /** A real click (through the driver's pointer) on the element with this id, or matching `selector`. */
  async click(idOrSelector) {
    const ref = await this.element(selectorOf(idOrSelector));
    await this.command('POST', `/element/${ref}/click`, {});
  }

  /** Empties a field and types `text` into it. */
  async type(idOrSelector, text) {
    const ref = await this.element(selectorOf(idOrSelector));
    await this.command('POST', `/element/${ref}/clear`, {});
    await this.command('POST', `/element/${ref}/value`, { text: String(text) });
  }

  /** A picture of the page once its last change has been painted and its finite transitions have ended. */
  async screenshot(file) {
    await this.inPage(`async () => {
      const frame = () => new Promise((resolve) => requestAnimationFrame(resolve));
      const settled = document.getAnimations()
        .filter((a) => Number.isFinite(a.effect?.getComputedTiming().endTime))
        .map((a) => a.finished.catch(() => {}));
      await Promise.race([Promise.all(settled), new Promise((resolve) => setTimeout(resolve, 1000))]);
      await frame();
      await frame();
      return null;
    }`);
    const png = await this.command('GET', '/screenshot');
    await mkdir(path.dirname(file), { recursive: true });
    await writeFile(file, Buffer.from(png, 'base64'));
    return file;
  }

  async pid() {
    return Number(await readFile(path.join(this.desktop.home, `pid-${this.run}`), 'utf8'));
  }

  /** The launcher's exit code once it has ended. */
  async exitCode({ timeout = 20000 } = {}) {
    const file = path.join(this.desktop.home, `exit-${this.run}`);
    return waitUntil(async () => (existsSync(file) ? Number((await readFile(file, 'utf8')).trim()) : null), {
      timeout,
      what: 'the launcher to end',
    });
  }

  async end() {
    if (this.id) await this.desktop.request('DELETE', `/session/${this.id}`).catch(() => {});
  }
}

function selectorOf(idOrSelector) {
  return /^[a-zA-Z][\w-]*$/.test(idOrSelector) ? `#${idOrSelector}` : idOrSelector;
}

/**
 * Starts a private desktop. Options: launcher (the program, required), driver (WebKitWebDriver's path),
 * keyring (default true: an unlocked login keyring in the D-Bus session).
 */
export async function startDesktop({ launcher, driver, keyring = true }) {
  const desktop = new Desktop({ launcher, driver: driver || process.env.WEBKIT_WEBDRIVER || DEFAULT_DRIVER, keyring });
  try {
    return await desktop.start();
  } catch (error) {
    await desktop.close();
    throw error;
  }
}
