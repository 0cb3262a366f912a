// alert shows a native message box and returns at once; confirm answers with a Promise<boolean> from a
// native OK / Cancel box.
(function () {
  'use strict';
  const dialog = window.__VELMORA__.dialog;

  window.alert = function alert(message) {
    dialog.message(arguments.length === 0 ? '' : String(message)).catch((error) => console.error(error));
  };
  window.confirm = function confirm(message) {
    return dialog.ask(arguments.length === 0 ? '' : String(message));
  };
})();
