// WebView2: window.chrome.webview.postMessage has no answer, so each call carries an id and the native side
// posts {id, ok, value} back as a web message that settles the call's promise. Events arrive as web messages
// {events: [[name, payload], ...]}, every event sent since the last delivery, oldest first.
(function () {
  'use strict';
  const webview = window.chrome.webview;
  const pending = new Map(); // id -> resolve
  let nextId = 1;
  webview.addEventListener('message', (event) => {
    const message = event.data;
    if (message === null || typeof message !== 'object') {
      return;
    }
    if (Array.isArray(message.events)) {
      window.__VELMORA_IPC__.emitBatch(message.events);
      return;
    }
    const settle = pending.get(message.id);
    if (settle) {
      pending.delete(message.id);
      settle({ ok: message.ok === true, value: message.value });
    }
  });
  return Object.freeze({
    call(message) {
      const id = nextId++;
      const text = JSON.stringify(Object.assign({ id }, message));
      return new Promise((resolve) => {
        pending.set(id, resolve);
        webview.postMessage(text);
      });
    },
  });
})()
