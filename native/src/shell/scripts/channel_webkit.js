// WebKitGTK: the script message handler "velmora" answers each post with a promise of the {ok, value} text.
// Events arrive as script evaluations of window.__VELMORA_IPC__.
(function () {
  'use strict';
  const handler = window.webkit.messageHandlers.velmora;
  return Object.freeze({
    call: (message) => Promise.resolve(handler.postMessage(JSON.stringify(message))).then(JSON.parse),
  });
})()
