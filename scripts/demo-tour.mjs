#!/usr/bin/env node
// The demo without a display: runs the launcher under Xvfb in a throw-away HOME and walks a short tour through
// WebKitWebDriver (sign in with the demo account, install the demo game into a new folder, open a ticket,
// donate through the stand-in checkout, switch to English, sign out), saving a screenshot of each step.
// The launcher must be built with VELMORA_AUTOMATION=ON and the dev server must answer on its server address.
//
//   node scripts/demo-tour.mjs LAUNCHER OUTPUT_DIR

import { mkdir, readdir, rm } from 'node:fs/promises';
import path from 'node:path';

import { startDesktop } from './lib/launcher-desktop.mjs';
import * as steps from './lib/journey-steps.mjs';

const [launcher, outArg] = process.argv.slice(2);
if (!launcher || !outArg) {
  process.stderr.write('usage: node scripts/demo-tour.mjs LAUNCHER OUTPUT_DIR\n');
  process.exit(2);
}
const out = path.resolve(outArg);
await mkdir(out, { recursive: true });
for (const old of (await readdir(out)).filter((f) => /^(\d\d-.*|failed)\.png$/.test(f))) await rm(path.join(out, old));

const desktop = await startDesktop({ launcher: path.resolve(launcher) });
let session;
let shots = 0;
async function step(text, action) {
  process.stdout.write(`tour: ${text}\n`);
  await action();
  shots += 1;
  const slug = text.toLowerCase().replace(/[^a-z0-9]+/g, '-').replace(/-$/, '');
  await session.screenshot(path.join(out, `${String(shots).padStart(2, '0')}-${slug}.png`));
}

let failed = false;
try {
  session = await desktop.newSession();
  await step('open the launcher', async () => {
    await steps.waitForStart(session);
    await steps.closeFirstRunPrompt(session);
  });
  await step('sign in as demo@velmora.example', () => steps.signIn(session));
  await step('install the demo game', async () => {
    const install = await steps.installGame(session, path.join(desktop.home, 'Games', 'Lineage II'));
    process.stdout.write(`tour:   ${install.result ?? install.file}\n`);
  });
  await step('open a ticket', () =>
    steps.openTicket(session, { title: 'Dúvida sobre o cerco', message: 'Que horas começa o cerco de sábado?' }));
  await step('donate R$ 50', async () => {
    const donation = await steps.donate(session, {
      amount: 50,
      // The stand-in checkout credits the coins as soon as its page is opened.
      pay: async (url) => {
        await fetch(url);
      },
    });
    process.stdout.write(`tour:   balance ${donation.balance} Velmora Coins\n`);
  });
  await steps.closeDonationModal(session);
  await step('switch to English', () => steps.switchLanguage(session, 'en'));
  await step('sign out', () => steps.signOut(session));
  await session.click('btn-close').catch(() => {});
  await session.exitCode();
} catch (error) {
  failed = true;
  process.stderr.write(`tour failed: ${error.message}\n`);
  if (session?.id) await session.screenshot(path.join(out, 'failed.png')).catch(() => {});
} finally {
  await session?.end();
  await desktop.close();
}
process.stdout.write(`tour: screenshots in ${out}/\n`);
process.exitCode = failed ? 1 : 0;
