// Elements marked with data-drag-region move the undecorated window. A press walks its composed path from
// the target upward until an element decides: a clickable element without the mark, or the value "false",
// means no drag; "deep" means drag; an empty value or "true" means drag only on the element itself.
(function () {
  'use strict';
  const ATTRIBUTE = 'data-drag-region';
  const CLICKABLE_TAGS = new Set(['A', 'BUTTON', 'INPUT', 'SELECT', 'TEXTAREA', 'LABEL', 'SUMMARY']);
  const CLICKABLE_ROLES = new Set(['button', 'link', 'menuitem', 'tab', 'checkbox', 'radio', 'switch', 'option']);

  function isClickable(element) {
    if (CLICKABLE_TAGS.has(element.tagName) || element.isContentEditable) {
      return true;
    }
    const tabIndex = element.getAttribute('tabindex');
    if (tabIndex !== null && tabIndex.trim() !== '-1') {
      return true;
    }
    const role = element.getAttribute('role');
    return role !== null && CLICKABLE_ROLES.has(role.trim().toLowerCase());
  }

  function startsDrag(event) {
    for (const node of event.composedPath()) {
      if (!(node instanceof Element)) {
        continue;
      }
      const mark = node.getAttribute(ATTRIBUTE);
      if (mark === null) {
        if (isClickable(node)) {
          return false;
        }
        continue;
      }
      if (mark === 'false') {
        return false;
      }
      if (mark === 'deep') {
        return true;
      }
      if (mark === '' || mark === 'true') {
        return node === event.target;
      }
    }
    return false;
  }

  window.addEventListener('mousedown', (event) => {
    if (event.button !== 0 || (event.detail !== 1 && event.detail !== 2) || !startsDrag(event)) {
      return;
    }
    event.preventDefault();
    event.stopImmediatePropagation();
    const windowApi = window.__VELMORA__.window;
    const request = event.detail === 2 ? windowApi.toggleMaximize() : windowApi.startDragging();
    request.catch((error) => console.error(error));
  }, true);
})();
