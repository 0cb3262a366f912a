// Links that target "_blank" (or are clicked with ctrl or shift) open in the default browser, not in the
// launcher's window. Only web, mail and phone addresses are handed over; every other click is the page's.
(function () {
  'use strict';
  const OPENABLE = ['http:', 'https:', 'mailto:', 'tel:'];

  window.addEventListener('click', (event) => {
    if (event.defaultPrevented || event.button !== 0 || event.metaKey || event.altKey) {
      return;
    }
    const anchor = event.composedPath().find((node) => node instanceof HTMLAnchorElement);
    if (!anchor || !anchor.href || !(anchor.target === '_blank' || event.ctrlKey || event.shiftKey)) {
      return;
    }
    let url;
    try {
      url = new URL(anchor.href);
    } catch (error) {
      return;
    }
    if (!OPENABLE.includes(url.protocol)) {
      return;
    }
    event.preventDefault();
    window.__VELMORA__.opener.openUrl(url.href).catch((error) => console.error(error));
  });
})();
