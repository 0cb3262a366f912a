// Start-up time and memory of the launcher beside a bare WebKitGTK view, under Xvfb.
//
// Three programs, driven alike through WebKitWebDriver, each started afresh (new HOME) for every run:
//   bare-empty  bare-webview showing a near-empty page (a title and an empty body), from a file
//   bare-page   bare-webview showing the page's own files (index.html, styles.css, main.js, assets/) from disk;
//               its script runs without the launcher's bridge
//   launcher    velmora-launcher against the dev server, which this script starts
//
// Loaded page, the same test for all three: the view shows the program's entry address, the document has
// finished loading (readyState "complete") and holds no loading overlay (#global-loading). For the launcher
// that is the end of its start sequence (language, store, update check, automatic sign-in) plus the
// overlay's 300 ms fade, when the page removes the overlay; the near-empty page has no overlay. The time
// runs from the request that makes WebKitWebDriver start the program to the first check that finds the page
// loaded; checks are made every 10 ms through WebDriver's script execution. Also reported: "shown", the
// same test except that an overlay already fading out (opacity 0: the start sequence has ended) counts as
// gone, and "in page", the part of the loaded time after the view started loading its entry (the page's
// own performance.now() at the check).
//
// Each run has a fresh HOME, so the launcher meets a first start (no saved session, no web view data);
// caches outside the program (Mesa's shader cache in XDG_CACHE_HOME) are kept per program across runs and
// warmed by one uncounted round, as on a machine that has started the program before.
//
// Memory: the proportional set size (Pss, /proc/PID/smaps_rollup) of the program and every process below it
// (WebKit's web and network processes), summed, after it has been idle for a while: for the launcher after a
// sign-in with the demo account (its first-run folder prompt closed), for the bare views after loading.
//
// At a client's scale (--patch-files N, with --patch-tool PATH and --measure PATH): the dev server serves the
// first demo game as a tree of N files of 4 KiB, and the launcher, signed in, installs it into an empty folder
// through the page's own "Verificar Arquivos" button, then verifies it again the same way; `velmora-patch`
// does the same two runs against the same server. Printed for each run: the time (the launcher's from the click
// to the button's return, by the page's clock), the worst delay of a tiny script sent to the page every 200 ms
// during the run (a WebDriver round trip), the CPU seconds of the launcher's process and of its web process, and
// the Pss of the whole launcher before the runs, at the peak of an install and of a verify, and after them (idle),
// with the peak resident memory of velmora-patch beside it. The peaks are sampled every 200 ms in one more
// install and verify after the timed ones, since sampling slows the run it samples.
// --patch-rounds N repeats both pairs of runs N times, the tool's and the launcher's in turn, each install into an
// empty folder, and adds the medians: single runs of either vary by a quarter on a small shared machine.
//
// Usage: node native/bench/startup_memory.mjs --launcher PATH --bare PATH [--runs N] [--page DIR]
//        [--server-host HOST] [--idle-ms MS] [--screenshots DIR] [--bare-cpu-raster]
//        [--patch-files N --patch-tool PATH --measure PATH] [--patch-rounds N] [--scale-only] [--profile-web PERF_DATA]
//        [--profile-launcher PERF_DATA] [--patch-timeline]
// --patch-timeline adds a listener of the run's events to the page and prints, for each of the launcher's runs,
// when the first event and the last delivery reached the page after the click, how many events that delivery
// held, and when the button came back: where a run's time goes between the click, the core and the page.
// --bare-cpu-raster runs the bare views with WebKit's CPU rasteriser, the mode the launcher chooses on a
// machine without a GPU, to compare the three in the same mode.
// native/bench/startup-memory.sh builds both programs and runs this with the right settings.
import { spawn } from 'node:child_process';
import { mkdtemp, writeFile, readFile, readdir, rm, chmod, mkdir } from 'node:fs/promises';
import { existsSync, readdirSync } from 'node:fs';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { parseArgs } from 'node:util';
import { pathToFileURL, fileURLToPath } from 'node:url';
import { freePort, startXvfb, webDriverClient } from '../../tests/e2e/support.mjs';

const REPO = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '..', '..');
const { values: options } = parseArgs({
  options: {
    launcher: { type: 'string' },
    bare: { type: 'string' },
    page: { type: 'string', default: path.join(REPO, 'src') },
    runs: { type: 'string', default: '5' },
    'server-host': { type: 'string', default: '127.0.0.1' },
    'idle-ms': { type: 'string', default: '5000' },
    screenshots: { type: 'string' },
    driver: { type: 'string', default: '/usr/bin/WebKitWebDriver' },
    'bare-cpu-raster': { type: 'boolean', default: false },
    'patch-files': { type: 'string', default: '0' },
    'patch-rounds': { type: 'string', default: '1' },
    'patch-tool': { type: 'string' },
    measure: { type: 'string' },
    'scale-only': { type: 'boolean', default: false },
    'profile-web': { type: 'string' },
    'profile-launcher': { type: 'string' },
    'patch-timeline': { type: 'boolean', default: false },
  },
});
if (!options.launcher || !options.bare) {
  console.error('usage: startup_memory.mjs --launcher PATH --bare PATH [--runs N] [--page DIR] [--server-host HOST]');
  process.exit(2);
}
const RUNS = Number(options.runs);
const PATCH_FILES = Number(options['patch-files']);
const PATCH_ROUNDS = Math.max(1, Number(options['patch-rounds']) || 1);
if (PATCH_FILES > 0 && (!options['patch-tool'] || !options.measure)) {
  console.error('--patch-files needs --patch-tool (velmora-patch) and --measure (velmora-bench-measure)');
  process.exit(2);
}
const IDLE_MS = Number(options['idle-ms']);
const POLL_MS = 10;
const LOAD_TIMEOUT_MS = 30000;
const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

let work;
let driverUrl;
let webdriver;
const children = [];

function start(command, args, spawnOptions = {}) {
  const child = spawn(command, args, { stdio: ['ignore', 'ignore', 'inherit'], detached: true, ...spawnOptions });
  children.push(child);
  return child;
}

function stopAll() {
  for (const child of children.reverse()) {
    try {
      process.kill(-child.pid, 'SIGTERM');
    } catch {
      // already gone
    }
  }
}

async function waitForHttp(url, what, timeoutMs = 10000) {
  for (let i = 0; i < timeoutMs / 50; i += 1) {
    try {
      await fetch(url);
      return;
    } catch {
      await sleep(50);
    }
  }
  throw new Error(`${what} did not answer at ${url}`);
}

const execute = (session, script, args = []) =>
  webdriver('POST', `/session/${session}/execute/sync`, { script, args });

// ---------------------------------------------------------------------------------------------
// Memory

async function processTable() {
  const table = [];
  for (const entry of await readdir('/proc')) {
    if (!/^\d+$/.test(entry)) continue;
    try {
      const stat = await readFile(`/proc/${entry}/stat`, 'utf8');
      const close = stat.lastIndexOf(')');
      const name = stat.slice(stat.indexOf('(') + 1, close);
      const ppid = Number(stat.slice(close + 2).split(' ')[1]);
      table.push({ pid: Number(entry), ppid, name });
    } catch {
      // the process ended meanwhile
    }
  }
  return table;
}

/** The processes of the tree below `pid` (itself included). */
async function processTree(pid) {
  const table = await processTable();
  const tree = [];
  const queue = [pid];
  while (queue.length > 0) {
    const current = queue.shift();
    const proc = table.find((p) => p.pid === current);
    if (proc) tree.push(proc);
    for (const child of table.filter((p) => p.ppid === current)) queue.push(child.pid);
  }
  return tree;
}

/** Pss in kB of pid and every process below it (or of the processes `tree` names: found once for the probes of a
 * run, since scanning every process of the system five times a second cost more CPU than the page did), its
 * anonymous part, and the share of each process. */
async function treePss(pid, tree = null) {
  tree ??= await processTree(pid);
  let total = 0;
  let anon = 0;
  const parts = [];
  for (const proc of tree) {
    try {
      const rollup = await readFile(`/proc/${proc.pid}/smaps_rollup`, 'utf8');
      const kb = Number(/^Pss:\s+(\d+) kB/m.exec(rollup)[1]);
      const anonKb = Number(/^Pss_Anon:\s+(\d+) kB/m.exec(rollup)?.[1] ?? 0);
      total += kb;
      anon += anonKb;
      parts.push(`${proc.name} ${(kb / 1024).toFixed(1)} (anon ${(anonKb / 1024).toFixed(1)})`);
    } catch {
      // the process ended meanwhile
    }
  }
  return { total, anon, parts };
}

// ---------------------------------------------------------------------------------------------
// One run of one program

// Answers 'loaded', 'shown' (overlay fading out) or '' (neither) and the page's own clock.
const MILESTONE = `const overlay = document.getElementById('global-loading');
  const ready = location.href === arguments[0] && document.readyState === 'complete';
  const state = !ready ? '' : !overlay ? 'loaded' : overlay.style.opacity === '0' ? 'shown' : '';
  return [state, performance.now()];`;

// Without a GPU the shipped launcher draws its page without compositing; the build for automation keeps it, since
// the driver's screenshots wait for a composited frame. Where no screenshot is taken, the bench asks for the
// shipped launcher's mode.
function launcherRenderingEnv(asShipped) {
  const gpu = existsSync('/dev/dri') && readdirSync('/dev/dri').some((name) => name.startsWith('renderD'));
  return asShipped && !gpu ? ' WEBKIT_DISABLE_COMPOSITING_MODE=1' : '';
}

async function runOnce(kind, run, shots) {
  const home = path.join(work, `${kind}-${run}`);
  await mkdir(home, { recursive: true });
  const program = kind === 'launcher' ? options.launcher : options.bare;
  const entry = kind === 'launcher' ? 'velmora://localhost/' : kind === 'bare-empty' ? emptyPageUrl : pageUrl;
  const args = kind === 'launcher' ? [] : [entry];
  // The launcher rasterises on the CPU where there is no GPU; --bare-cpu-raster puts the bare views in that mode.
  const renderingEnv =
    kind === 'launcher' ? launcherRenderingEnv(!shots) : options['bare-cpu-raster'] ? ' WEBKIT_SKIA_ENABLE_CPU_RENDERING=1' : '';
  const pidFile = path.join(home, 'pid');
  const wrapper = path.join(home, 'program.sh');
  await writeFile(
    wrapper,
    `#!/bin/sh\nexport HOME="${home}" XDG_DATA_HOME="${home}/data" XDG_CACHE_HOME="${work}/cache-${kind}" ` +
      `XDG_CONFIG_HOME="${home}/config"${renderingEnv}\n"${program}" "$@" &\necho $! > "${pidFile}"\nwait $!\n`,
  );
  await chmod(wrapper, 0o755);

  const started = performance.now();
  const created = await webdriver('POST', '/session', {
    capabilities: { alwaysMatch: { 'webkitgtk:browserOptions': { binary: wrapper, args } } },
  });
  const session = created.sessionId;
  let loadedMs = null;
  let shownMs = null;
  let pageMs = null;
  try {
    for (;;) {
      let state = '';
      let pageNow = 0;
      try {
        [state, pageNow] = await execute(session, MILESTONE, [entry]);
      } catch {
        // no document to run in yet
      }
      if (state && shownMs === null) shownMs = performance.now() - started;
      if (state === 'loaded') {
        loadedMs = performance.now() - started;
        pageMs = pageNow;
        break;
      }
      if (performance.now() - started > LOAD_TIMEOUT_MS) throw new Error(`${kind}: no loaded page within ${LOAD_TIMEOUT_MS} ms`);
      await sleep(POLL_MS);
    }

    if (shots) await screenshot(session, `${kind}-loaded`);
    if (kind === 'launcher') await signIn(session);
    await sleep(IDLE_MS);
    const pid = Number((await readFile(pidFile, 'utf8')).trim());
    const memory = await treePss(pid);
    if (shots) await screenshot(session, `${kind}-idle`);
    return { loadedMs, shownMs, pageMs, pssKb: memory.total, anonKb: memory.anon, parts: memory.parts };
  } finally {
    await webdriver('DELETE', `/session/${session}`).catch(() => {});
    await endProgram(pidFile);
  }
}

async function endProgram(pidFile) {
  if (!existsSync(pidFile)) return;
  const pid = Number((await readFile(pidFile, 'utf8')).trim());
  for (let waited = 0; waited < 5000; waited += 100) {
    if (!existsSync(`/proc/${pid}`)) return;
    await sleep(100);
  }
  try {
    process.kill(pid, 'SIGKILL');
  } catch {
    // gone
  }
}

async function signIn(session) {
  await execute(
    session,
    `document.getElementById('email').value = 'demo@velmora.example';
     document.getElementById('password').value = 'demo123';
     document.getElementById('login-form').requestSubmit();`,
  );
  const ready = `const news = document.getElementById('news-container');
    return !document.getElementById('launcher-screen').classList.contains('hidden')
      && news.querySelector('h4') !== null;`;
  for (let waited = 0; !(await execute(session, ready)); waited += 50) {
    if (waited > LOAD_TIMEOUT_MS) throw new Error('launcher: the sign-in did not finish');
    await sleep(50);
  }
  // A first run asks for the game folder; the player closes the prompt.
  await execute(session, `const modal = document.getElementById('settings-modal');
    if (!modal.classList.contains('hidden')) document.getElementById('btn-close-settings').click();`);
}

async function screenshot(session, name) {
  const png = await webdriver('GET', `/session/${session}/screenshot`);
  await mkdir(options.screenshots, { recursive: true });
  await writeFile(path.join(options.screenshots, `${name}.png`), Buffer.from(png, 'base64'));
}

// ---------------------------------------------------------------------------------------------
// At a client's scale

const TREE_FILE_BYTES = 4096;
const PROBE_MS = 200;
const SCALE_GAME = 'lineage2_h5';

/** The patch tree: SCALE_GAME as `count` files of 4 KiB in folders of 500, each file's bytes its own. */
async function writeScaleTree(root, count) {
  const files = path.join(root, SCALE_GAME, 'files');
  for (let i = 0; i < count; i += 1) {
    const folder = path.join(files, `data${String(Math.floor(i / 500)).padStart(3, '0')}`);
    if (i % 500 === 0) await mkdir(folder, { recursive: true });
    const bytes = Buffer.alloc(TREE_FILE_BYTES, i % 251);
    bytes.writeUInt32LE(i, 0);
    await writeFile(path.join(folder, `file${String(i).padStart(5, '0')}.dat`), bytes);
  }
}

/** CPU seconds (user + system) of one process. */
async function cpuSeconds(pid) {
  try {
    const stat = await readFile(`/proc/${pid}/stat`, 'utf8');
    const fields = stat.slice(stat.lastIndexOf(')') + 2).split(' ');
    return (Number(fields[11]) + Number(fields[12])) / 100;
  } catch {
    return NaN;
  }
}

async function webProcessOf(pid) {
  const table = await processTable();
  const below = new Set([pid]);
  for (let grew = true; grew;) {
    grew = false;
    for (const proc of table) {
      if (below.has(proc.ppid) && !below.has(proc.pid)) {
        below.add(proc.pid);
        grew = true;
      }
    }
  }
  return table.find((proc) => below.has(proc.pid) && proc.name.startsWith('WebKitWebProces'))?.pid;
}

/**
 * One press of "Verificar Arquivos" in the signed-in launcher, measured until the button is back. With `memory`,
 * the Pss of the whole launcher is sampled along with each probe and its peak kept there; timed runs go without:
 * reading a process's Pss walks its page tables under the lock its own memory calls need, and the engine took a
 * sixth longer for it.
 */
async function launcherPatchRun(session, pids, memory = null) {
  const cpu = async () => [await cpuSeconds(pids.launcher), await cpuSeconds(pids.web)];
  const cpuBefore = await cpu();
  if (options['patch-timeline']) {
    // Each delivery hands its events to the listeners in one go: a microtask closes the delivery's group.
    await execute(session, `window.__benchDeliveries = [];
      if (!window.__benchListening) {
        window.__benchListening = true;
        let open = null;
        const stamp = () => {
          if (!open) {
            open = [performance.now(), 0];
            window.__benchDeliveries.push(open);
            queueMicrotask(() => { open = null; });
          }
          open[1] += 1;
        };
        for (const name of ['patcher-progress', 'patcher-transfer']) window.__VELMORA__.event.listen(name, stamp);
      }`);
    await sleep(100);
  }
  await execute(session, `window.__benchRun = { start: performance.now(), end: null, seen: false };
    const button = document.getElementById('btn-verify');
    new MutationObserver((changes, observer) => {
      if (button.disabled) window.__benchRun.seen = true;
      else if (window.__benchRun.seen) { window.__benchRun.end = performance.now(); observer.disconnect(); }
    }).observe(button, { attributes: true, attributeFilter: ['disabled'] });
    button.click();`);
  let worstProbeMs = 0;
  const tree = await processTree(pids.launcher);
  for (const started = performance.now(); ;) {
    const sent = performance.now();
    const run = await execute(session, 'return window.__benchRun;');
    worstProbeMs = Math.max(worstProbeMs, performance.now() - sent);
    if (memory) {
      const sample = await treePss(pids.launcher, tree);
      if (sample.total > memory.peakKb) Object.assign(memory, { peakKb: sample.total, peakParts: sample.parts });
    }
    if (run.end !== null) {
      const cpuAfter = await cpu();
      const status = await execute(session, `return document.getElementById('patcher-status-text').textContent + ' / ' +
        document.getElementById('current-file-text').textContent;`);
      const timeline = options['patch-timeline'] ? await execute(session, `const start = window.__benchRun.start;
        const deliveries = window.__benchDeliveries;
        const last = deliveries[deliveries.length - 1];
        return { first: deliveries[0][0] - start, last: last[0] - start, end: window.__benchRun.end - start,
          deliveries: deliveries.length, events: deliveries.reduce((sum, d) => sum + d[1], 0), lastEvents: last[1] };`) : null;
      return { seconds: (run.end - run.start) / 1000, worstProbeMs, status, timeline,
        launcherCpu: cpuAfter[0] - cpuBefore[0], webCpu: cpuAfter[1] - cpuBefore[1] };
    }
    if (performance.now() - started > 600000) throw new Error('launcher: the patch run did not end within 10 minutes');
    await sleep(Math.max(0, PROBE_MS - (performance.now() - sent)));
  }
}

/** The same run by velmora-patch: wall and CPU seconds through velmora-bench-measure. */
async function toolPatchRun(folder, host) {
  const result = path.join(work, 'measure.txt');
  const output = path.join(work, 'tool-output.txt');
  const child = spawn(options.measure, [result, '-', output, options['patch-tool'], '--server', `http://${host}:8080`,
    folder, SCALE_GAME], { stdio: 'inherit' });
  await new Promise((resolve) => child.once('exit', resolve));
  const [wall, cpu, peakKb, status] = (await readFile(result, 'utf8')).trim().split(/\s+/).map(Number);
  if (status !== 0) throw new Error(`velmora-patch ended with ${status}: ${(await readFile(output, 'utf8')).slice(-400)}`);
  return { seconds: wall, cpu, peakKb };
}

async function scaleCase(host) {
  const toolFolder = path.join(work, 'scale-tool-game');
  const toolRound = async () => {
    await rm(toolFolder, { recursive: true, force: true });
    return { install: await toolPatchRun(toolFolder, host), verify: await toolPatchRun(toolFolder, host) };
  };
  const rounds = [{ tool: await toolRound() }];

  const home = path.join(work, 'scale-launcher');
  await mkdir(home, { recursive: true });
  const pidFile = path.join(home, 'pid');
  const wrapper = path.join(home, 'program.sh');
  await writeFile(wrapper, `#!/bin/sh\nexport HOME="${home}" XDG_DATA_HOME="${home}/data" XDG_CACHE_HOME="${work}/cache-launcher" ` +
    `XDG_CONFIG_HOME="${home}/config"${launcherRenderingEnv(true)}\n"${options.launcher}" "$@" &\necho $! > "${pidFile}"\nwait $!\n`);
  await chmod(wrapper, 0o755);
  const created = await webdriver('POST', '/session', {
    capabilities: { alwaysMatch: { 'webkitgtk:browserOptions': { binary: wrapper, args: [] } } },
  });
  const session = created.sessionId;
  try {
    for (let waited = 0; (await execute(session, MILESTONE, ['velmora://localhost/']).catch(() => ['']))[0] !== 'loaded'; waited += 50) {
      if (waited > LOAD_TIMEOUT_MS) throw new Error('launcher: no loaded page');
      await sleep(50);
    }
    await signIn(session);
    const gameFolder = path.join(work, 'scale-launcher-game');
    await execute(session, `localStorage.setItem('velmora_path_${SCALE_GAME}', arguments[0]);`, [gameFolder]);
    const launcherPid = Number((await readFile(pidFile, 'utf8')).trim());
    const pids = { launcher: launcherPid, web: await webProcessOf(launcherPid) };
    await sleep(IDLE_MS);
    const before = await treePss(launcherPid);
    // The peak of each kind of run on its own: an install's events trickle, a verify's come in one burst.
    const peaks = { install: { peakKb: before.total }, verify: { peakKb: before.total } };
    // Profiles of the web process or the launcher during the install, for looking into where their time goes.
    const profilers = [['profile-web', pids.web], ['profile-launcher', pids.launcher]]
      .filter(([option]) => options[option])
      .map(([option, pid]) => spawn('perf', ['record', '-F', '499', '-g', '-p', String(pid), '-o', options[option]],
        { stdio: 'ignore' }));
    const install = await launcherPatchRun(session, pids);
    for (const profiler of profilers) {
      profiler.kill('SIGINT');
      await new Promise((resolve) => profiler.once('exit', resolve));
    }
    rounds[0].launcher = { install, verify: await launcherPatchRun(session, pids) };
    // Further rounds take turns, the tool's first, each into an empty folder again: both times drift with the
    // machine, and a round's pair sees the same machine.
    while (rounds.length < PATCH_ROUNDS) {
      const tool = await toolRound();
      await rm(gameFolder, { recursive: true, force: true });
      const launcherInstall = await launcherPatchRun(session, pids);
      rounds.push({ tool, launcher: { install: launcherInstall, verify: await launcherPatchRun(session, pids) } });
    }
    // The peak comes from one more install and verify, untimed, with the memory sampled.
    await rm(gameFolder, { recursive: true, force: true });
    await launcherPatchRun(session, pids, peaks.install);
    await launcherPatchRun(session, pids, peaks.verify);
    await sleep(IDLE_MS);
    const afterRuns = await treePss(launcherPid);
    return { rounds, before, peaks, after: afterRuns };
  } finally {
    await webdriver('DELETE', `/session/${session}`).catch(() => {});
    await endProgram(pidFile);
  }
}

function printScale(result) {
  const mb = (kb) => (kb / 1024).toFixed(1);
  const line = (name, ours, tool) => console.log([
    name.padEnd(14),
    ours.seconds.toFixed(2).padStart(11),
    tool.seconds.toFixed(2).padStart(7),
    ((ours.seconds / tool.seconds).toFixed(2) + 'x').padStart(6),
    ours.worstProbeMs.toFixed(0).padStart(16),
    ours.launcherCpu.toFixed(2).padStart(15),
    ours.webCpu.toFixed(2).padStart(10),
    tool.cpu.toFixed(2).padStart(11),
  ].join(' '));
  console.log(`\nA tree of ${PATCH_FILES} files of ${TREE_FILE_BYTES} bytes, launcher against velmora-patch on the same server.`);
  console.log(`${'run'.padEnd(14)}  launcher s  tool s  ratio  worst script ms  launcher CPU s  web CPU s  tool CPU s`);
  const { rounds } = result;
  for (const name of ['install', 'verify']) {
    rounds.forEach((round, index) => {
      line(rounds.length > 1 ? `${name} ${index + 1}` : name, round.launcher[name], round.tool[name]);
      console.log(`${''.padEnd(15)}page at the end: ${round.launcher[name].status}`);
      const timeline = round.launcher[name].timeline;
      if (timeline) {
        const ms = (value) => `${value.toFixed(0)} ms`;
        console.log(`${''.padEnd(15)}events: first ${ms(timeline.first)} after the click, last delivery at ` +
          `${ms(timeline.last)} with ${timeline.lastEvents} of ${timeline.events} in ${timeline.deliveries} deliveries, ` +
          `button back at ${ms(timeline.end)}`);
      }
    });
    if (rounds.length > 1) {
      // Medians of each figure over the rounds (the ratio is that of the median times); the worst delay of all.
      const of = (side, field) => median(rounds.map((round) => round[side][name][field]));
      line(`${name} median`, {
        seconds: of('launcher', 'seconds'),
        worstProbeMs: Math.max(...rounds.map((round) => round.launcher[name].worstProbeMs)),
        launcherCpu: of('launcher', 'launcherCpu'),
        webCpu: of('launcher', 'webCpu'),
      }, { seconds: of('tool', 'seconds'), cpu: of('tool', 'cpu') });
    }
  }
  const { before, peaks, after } = result;
  const peakKb = Math.max(peaks.install.peakKb, peaks.verify.peakKb);
  console.log(`Pss of the launcher (all processes, MiB): before ${mb(before.total)}, peak in one more install and verify ` +
    `${mb(peakKb)} (+${mb(peakKb - before.total)}: install +${mb(peaks.install.peakKb - before.total)}, ` +
    `verify +${mb(peaks.verify.peakKb - before.total)}), after ${mb(after.total)} (+${mb(after.total - before.total)})`);
  const toolPeak = (name) => mb(median(rounds.map((round) => round.tool[name].peakKb)));
  console.log(`Peak resident memory of velmora-patch (median, MiB): install ${toolPeak('install')}, verify ${toolPeak('verify')}`);
  console.log(`  before:         ${before.parts.join(', ')}`);
  for (const name of ['install', 'verify']) {
    console.log(`  ${`${name} peak:`.padEnd(15)} ${(peaks[name].peakParts ?? before.parts).join(', ')}`);
  }
  console.log(`  after:          ${after.parts.join(', ')}`);
}

// ---------------------------------------------------------------------------------------------

const median = (values) => {
  const sorted = [...values].sort((a, b) => a - b);
  const middle = Math.floor(sorted.length / 2);
  return sorted.length % 2 ? sorted[middle] : (sorted[middle - 1] + sorted[middle]) / 2;
};

let emptyPageUrl;
let pageUrl;

async function main() {
  work = await mkdtemp(path.join(tmpdir(), 'velmora-bench-'));
  const emptyPage = path.join(work, 'empty.html');
  await writeFile(emptyPage, '<!DOCTYPE html><html><head><meta charset="utf-8"><title>Empty</title></head><body></body></html>\n');
  emptyPageUrl = pathToFileURL(emptyPage).href;
  pageUrl = pathToFileURL(path.join(path.resolve(options.page), 'index.html')).href;

  const xvfb = await startXvfb({ detached: true });
  children.push(xvfb.child);
  const display = xvfb.display;
  const host = options['server-host'];
  let patches = path.join(REPO, 'devserver', 'demo', 'patches');
  if (PATCH_FILES > 0) {
    patches = path.join(work, 'patches');
    await writeScaleTree(patches, PATCH_FILES);
  }
  start(path.join(REPO, 'devserver', 'velmora-devserver'), ['--host', host, '--port', '8080', '--patches',
    patches, '--quiet']);
  // It hashes the patch tree before it listens.
  await waitForHttp(`http://${host}:8080/launcher/update.json`, 'the dev server', 120000);

  const port = await freePort();
  driverUrl = `http://127.0.0.1:${port}`;
  webdriver = webDriverClient(driverUrl);
  // A session bus with an unlocked keyring, as on a desktop: the launcher keeps its key there.
  start('dbus-run-session', ['--', 'sh', '-c',
    `printf 'bench\\n' | gnome-keyring-daemon --unlock --components=secrets >/dev/null && exec "${options.driver}" --port=${port}`], {
    env: { ...process.env, DISPLAY: display, HOME: work, XDG_DATA_HOME: path.join(work, 'data') },
  });
  await waitForHttp(`${driverUrl}/status`, 'WebKitWebDriver');

  if (PATCH_FILES > 0) printScale(await scaleCase(host));
  if (options['scale-only']) return;

  const kinds = ['bare-empty', 'bare-page', 'launcher'];
  const results = Object.fromEntries(kinds.map((kind) => [kind, []]));
  // One warm-up round that is not counted (disk cache, fontconfig), then the runs, interleaved.
  for (let run = 0; run <= RUNS; run += 1) {
    for (const kind of kinds) {
      const result = await runOnce(kind, run, run === 1 && Boolean(options.screenshots));
      if (run > 0) results[kind].push(result);
      process.stderr.write(`${run === 0 ? 'warm-up' : 'run ' + run} ${kind}: loaded ${Math.round(result.loadedMs)} ms ` +
        `(shown ${Math.round(result.shownMs)}, in page ${Math.round(result.pageMs)}), ` +
        `Pss ${(result.pssKb / 1024).toFixed(1)} MB (${result.parts.join(', ')})\n`);
    }
  }

  const base = results['bare-empty'];
  const column = (kind, field) => median(results[kind].map((r) => r[field]));
  const ratio = (kind, field) => (column(kind, field) / column('bare-empty', field)).toFixed(2) + 'x';
  console.log(`\nMedians of ${RUNS} runs; ratios against bare-empty. Times in ms, memory (Pss, idle) in MB.`);
  console.log('program       loaded  ratio   shown  ratio  in page     Pss  ratio  (anon)   loaded runs');
  for (const kind of kinds) {
    console.log(
      [
        kind.padEnd(12),
        column(kind, 'loadedMs').toFixed(0).padStart(7),
        ratio(kind, 'loadedMs').padStart(6),
        column(kind, 'shownMs').toFixed(0).padStart(7),
        ratio(kind, 'shownMs').padStart(6),
        column(kind, 'pageMs').toFixed(0).padStart(8),
        (column(kind, 'pssKb') / 1024).toFixed(1).padStart(7),
        ratio(kind, 'pssKb').padStart(6),
        ('(' + (column(kind, 'anonKb') / 1024).toFixed(1) + ')').padStart(8),
        '  ' + results[kind].map((r) => Math.round(r.loadedMs)).join(' '),
      ].join(' '),
    );
  }
  if (base.length === 0) throw new Error('no runs');
}

try {
  await main();
} finally {
  stopAll();
  if (work) await rm(work, { recursive: true, force: true });
}
