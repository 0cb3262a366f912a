// The page's one way to native code: window.__VELMORA__. Injected before the page's own script runs.
// The native side fills the configuration slot below with the compiled-in settings as JSON, and the channel
// slot with the web view's own channel (the channel_*.js file of the platform).
(function () {
  'use strict';
  if (window.__VELMORA__) {
    return;
  }
  const config = Object.freeze(__VELMORA_CONFIG__);
  // call(message) -> Promise<{ok, value}>
  const channel = __VELMORA_CHANNEL__;

  // Every call goes out as {cmd, args}; the answer comes back as {ok, value}. Rejections are plain strings.
  function invoke(cmd, args) {
    let answered;
    try {
      answered = channel.call({ cmd: String(cmd), args: args === undefined ? {} : args });
    } catch (error) {
      return Promise.reject(String(error));
    }
    return answered.then((answer) => {
      if (answer.ok) {
        return answer.value;
      }
      throw answer.value;
    });
  }

  const listeners = new Map(); // event name -> Map(id -> handler)
  // The handlers of each event name as an array, made again only after a change: a delivery runs over the
  // handlers as they were when it began, and a patch run delivers tens of thousands of events.
  const handlerLists = new Map();
  let nextListenerId = 1;

  function deliver(name, payload) {
    let list = handlerLists.get(name);
    if (!list) {
      const handlers = listeners.get(name);
      if (!handlers) {
        return;
      }
      list = Array.from(handlers.values());
      handlerLists.set(name, list);
    }
    for (const handler of list) {
      try {
        handler({ event: name, payload });
      } catch (error) {
        console.error(error);
      }
    }
  }

  async function listen(name, handler) {
    const event = String(name);
    await invoke('plugin:event|listen', { event });
    const id = nextListenerId++;
    if (!listeners.has(event)) {
      listeners.set(event, new Map());
    }
    listeners.get(event).set(id, handler);
    handlerLists.delete(event);
    return function unlisten() {
      const handlers = listeners.get(event);
      if (handlers && handlers.delete(id)) {
        handlerLists.delete(event);
        if (handlers.size === 0) {
          listeners.delete(event);
        }
        invoke('plugin:event|unlisten', { event }).catch(() => {});
      }
    };
  }

  function store(operation, args) {
    return invoke('plugin:store|' + operation, args);
  }

  // An update offer: the check's answer plus the operations on the downloaded release it names.
  function makeUpdate(metadata) {
    const rid = metadata.rid;
    const withProgress = async (operation, onEvent) => {
      let unlisten = null;
      if (typeof onEvent === 'function') {
        unlisten = await listen('updater://progress/' + rid, (event) => onEvent(event.payload));
      }
      try {
        return await invoke('plugin:updater|' + operation, { rid });
      } finally {
        if (unlisten) {
          unlisten();
        }
      }
    };
    return Object.freeze({
      available: metadata.available,
      currentVersion: metadata.currentVersion,
      version: metadata.version,
      date: metadata.date,
      body: metadata.body,
      rawJson: metadata.rawJson,
      download: (onEvent) => withProgress('download', onEvent),
      install: () => invoke('plugin:updater|install', { rid }),
      downloadAndInstall: (onEvent) => withProgress('download_and_install', onEvent),
    });
  }

  const api = {
    core: Object.freeze({ invoke }),
    event: Object.freeze({
      listen,
      emit: (event, payload) => invoke('plugin:event|emit', { event, payload }),
    }),
    dialog: Object.freeze({
      open: (options) => invoke('plugin:dialog|open', Object.assign({}, options)),
      save: (options) => invoke('plugin:dialog|save', Object.assign({}, options)),
      message: (text) => invoke('plugin:dialog|message', { message: String(text) }),
      ask: (text) => invoke('plugin:dialog|message', { message: String(text), buttons: 'OkCancel' }),
    }),
    store: Object.freeze({
      load: (path, options) => store('load', { path, options }),
      getStore: (path) => store('get_store', { path }),
      get: (rid, key) =>
        store('get', { rid, key }).then((answer) => (answer && answer.exists ? answer.value : undefined)),
      set: (rid, key, value) => store('set', { rid, key, value }),
      delete: (rid, key) => store('delete', { rid, key }),
      has: (rid, key) => store('has', { rid, key }),
      keys: (rid) => store('keys', { rid }),
      values: (rid) => store('values', { rid }),
      entries: (rid) => store('entries', { rid }),
      length: (rid) => store('length', { rid }),
      clear: (rid) => store('clear', { rid }),
      reset: (rid) => store('reset', { rid }),
      reload: (rid) => store('reload', { rid }),
      save: (rid) => store('save', { rid }),
      close: (rid) => store('close', { rid }),
    }),
    updater: Object.freeze({
      check: (options) =>
        invoke('plugin:updater|check', Object.assign({}, options)).then((metadata) =>
          metadata ? makeUpdate(metadata) : null),
    }),
    opener: Object.freeze({
      openUrl: (url) => invoke('plugin:opener|open_url', { url: String(url) }),
    }),
    window: Object.freeze({
      startDragging: () => invoke('plugin:window|start_dragging', {}),
      toggleMaximize: () => invoke('plugin:window|internal_toggle_maximize', {}),
    }),
    config,
  };

  // Everything native code sent since its last delivery, oldest first: [[name, payload], ...].
  function deliverBatch(batch) {
    for (const [name, payload] of batch) {
      deliver(name, payload);
    }
  }

  // The same batch as JSON text: data to parse rather than a new script to compile for every delivery.
  const parseJson = JSON.parse;
  function deliverBatchText(text) {
    deliverBatch(parseJson(text));
  }

  // Native code delivers events through this entry point; the page cannot replace it.
  Object.defineProperty(window, '__VELMORA_IPC__', {
    value: Object.freeze({ emit: deliver, emitBatch: deliverBatch, emitBatchText: deliverBatchText }),
    writable: false,
    configurable: false,
  });
  Object.defineProperty(window, '__VELMORA__', {
    value: Object.freeze(api),
    writable: false,
    configurable: false,
  });
})();
