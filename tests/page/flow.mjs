// Steps shared by the page tests that drive the launcher page on a paused clock, on top of harness.mjs.
//
//   const h = await openStarted(t, { storage, bridge, api, config }, { settleMs: 300 });
//   await click(h, 'btn-verify');
//   await until(h, () => !document.getElementById('btn-verify').disabled);
//   await eventually(() => h.alerts.length === 1);
//
// openPage(t, options) -> handle    startPage(options) with the clock installed at T0 and paused at
//                                   T0 + 60 s, then navigation to /index.html; no page timer fires
//                                   unless the test runs the clock. Messages of the page's alert boxes
//                                   are recorded in h.alerts (each box is accepted). The page closes
//                                   after the test t.
// openStarted(t, options, { settleMs = 300 }) -> handle
//                                   openPage, then startupDone(h, settleMs): the start sequence has
//                                   ended and the clock has run settleMs past it.
// fadeStarted(h)                    waits until the loading overlay has begun to fade (opacity '0'),
//                                   the last step of the start sequence.
// startupDone(h, settleMs = 300)    fadeStarted, then runs the clock settleMs (300 lets the overlay go).
// until(h, fn, arg, what)           evaluates fn(arg) in the page every 20 ms until it is truthy and
//                                   returns that value; throws after 5 s ('timed out waiting for ' + what,
//                                   what defaulting to the function's source).
// eventually(check, what)           the same for a check run in the test process; returns nothing.
// hidden(h, id)                     whether the element of that id has the class 'hidden'
// disabled(h, id)                   the element's disabled property
// text(h, selector)                 textContent of the first element the selector matches
// click(h, id)                      clicks the element of that id from the page's script (works when
//                                   the element is out of sight)
// emitDrawn(h, name, payload)       delivers a native event, then runs the paused clock one frame, so
//                                   the display the page draws once a frame shows it
// T0, STORE                         the clock's start time and the file name of the saved session store

import { setTimeout as sleep } from 'node:timers/promises';
import { startPage } from './harness.mjs';

export const T0 = Date.parse('2025-03-01T12:00:00Z');
export const STORE = 'secure_session.json';

const WAIT_MS = 5000;
const POLL_MS = 20;

export async function until(h, fn, arg, what = String(fn)) {
  const end = Date.now() + WAIT_MS;
  for (;;) {
    const value = await h.page.evaluate(fn, arg);
    if (value) return value;
    if (Date.now() > end) throw new Error('timed out waiting for ' + what);
    await sleep(POLL_MS);
  }
}

export async function eventually(check, what = String(check)) {
  const end = Date.now() + WAIT_MS;
  while (!check()) {
    if (Date.now() > end) throw new Error('timed out waiting for ' + what);
    await sleep(POLL_MS);
  }
}

export async function openPage(t, options = {}) {
  const h = await startPage({ ...options, clock: { time: T0 }, waitUntil: null });
  t.after(() => h.close());
  h.alerts = [];
  h.page.on('dialog', (dialog) => {
    h.alerts.push(dialog.message());
    dialog.accept().catch(() => {});
  });
  await h.page.clock.pauseAt(T0 + 60_000);
  await h.page.goto(h.origin + '/index.html');
  return h;
}

export const fadeStarted = (h) =>
  until(h, () => document.getElementById('global-loading')?.style.opacity === '0', undefined, 'overlay fade');

export async function startupDone(h, settleMs = 300) {
  await fadeStarted(h);
  if (settleMs > 0) await h.page.clock.runFor(settleMs);
}

export async function openStarted(t, options = {}, { settleMs = 300 } = {}) {
  const h = await openPage(t, options);
  await startupDone(h, settleMs);
  return h;
}

export const hidden = (h, id) => h.page.evaluate((i) => document.getElementById(i).classList.contains('hidden'), id);
export const disabled = (h, id) => h.page.evaluate((i) => document.getElementById(i).disabled, id);
export const text = (h, selector) => h.page.evaluate((s) => document.querySelector(s).textContent, selector);
export const click = (h, id) => h.page.evaluate((i) => document.getElementById(i).click(), id);

export const FRAME_MS = 17;
// A run's display is drawn a few times a second at most: the longest wait for it, and its frame.
export const RUN_DRAW_MS = 250 + FRAME_MS;

export async function emitDrawn(h, name, payload) {
  const count = await h.bridge.emit(name, payload);
  await h.page.clock.runFor(RUN_DRAW_MS);
  return count;
}
