'use strict';

// Keyboard use of the page: the game list, the ticket rows, the profile menu
// and the modals. Loaded after main.js, whose elements and functions it uses.
// The modals and the menu are watched for being shown and hidden, so every way
// of opening and closing them (clicks, the script, Escape) moves focus alike.

const FOCUSABLE =
  'a[href], button:not([disabled]), input:not([disabled]):not([type="hidden"]), select:not([disabled]), ' +
  'textarea:not([disabled]), [tabindex]:not([tabindex="-1"])';

function isDisplayed(element) {
  return element.getClientRects().length > 0;
}

function focusableIn(container) {
  return Array.from(container.querySelectorAll(FOCUSABLE)).filter(isDisplayed);
}

// ---------------------------------------------------------------------------
// Modals: focus moves in, Tab stays inside, Escape closes the top one, focus
// returns to what opened it
// ---------------------------------------------------------------------------

const MODALS = [el.settingsModal, el.ticketModal, el.chatModal, el.userSettingsModal, el.donationModal].filter(Boolean);
const openModals = []; // in the order they opened; the last is on top
const modalOpeners = new Map(); // modal -> the element that had focus when it opened

function isModalOpen(modal) {
  return !modal.classList.contains('hidden') && modal.style.display !== 'none';
}

function modalOpened(modal) {
  const active = document.activeElement;
  modalOpeners.set(modal, active && active !== document.body ? active : null);
  openModals.push(modal);
  const first = focusableIn(modal)[0];
  if (first) first.focus();
}

function modalClosed(modal) {
  openModals.splice(openModals.indexOf(modal), 1);
  const opener = modalOpeners.get(modal);
  modalOpeners.delete(modal);
  const active = document.activeElement;
  const focusLost = !active || active === document.body || modal.contains(active);
  if (!focusLost) return;
  const below = openModals[openModals.length - 1];
  if (opener && opener.isConnected && isDisplayed(opener)) opener.focus();
  else if (below) (focusableIn(below)[0] || below).focus();
  else if (active && modal.contains(active)) active.blur();
}

const modalWatch = new MutationObserver((records) => {
  for (const modal of new Set(records.map((record) => record.target))) {
    const known = openModals.includes(modal);
    if (isModalOpen(modal) && !known) modalOpened(modal);
    else if (!isModalOpen(modal) && known) modalClosed(modal);
  }
});
for (const modal of MODALS) {
  modalWatch.observe(modal, { attributes: true, attributeFilter: ['class', 'style'] });
  if (isModalOpen(modal)) openModals.push(modal);
}

function closeModal(modal) {
  if (modal === el.donationModal) closeDonationModal();
  else hide(modal);
}

function trapTab(event, modal) {
  const items = focusableIn(modal);
  const active = document.activeElement;
  if (items.length === 0) {
    event.preventDefault();
    return;
  }
  const first = items[0];
  const last = items[items.length - 1];
  if (!modal.contains(active)) {
    event.preventDefault();
    (event.shiftKey ? last : first).focus();
  } else if (event.shiftKey && active === first) {
    event.preventDefault();
    last.focus();
  } else if (!event.shiftKey && active === last) {
    event.preventDefault();
    first.focus();
  }
}

// Whatever moves focus out of the top modal (a Tab whose Shift the page was not told of, an assistive
// tool) brings it back in: round to the last element from the first, to the first otherwise.
document.addEventListener('focusin', (event) => {
  const modal = openModals[openModals.length - 1];
  if (!modal || modal.contains(event.target)) return;
  const items = focusableIn(modal);
  if (items.length === 0) return;
  (event.relatedTarget === items[0] ? items[items.length - 1] : items[0]).focus();
});

document.addEventListener('keydown', (event) => {
  const modal = openModals[openModals.length - 1];
  if (!modal) {
    // The profile menu, opened with the mouse while focus is elsewhere.
    if (event.key === 'Escape' && isMenuOpen()) closeMenu(true);
    return;
  }
  if (event.key === 'Tab') trapTab(event, modal);
  else if (event.key === 'Escape') {
    event.preventDefault();
    closeModal(modal);
  }
});

// ---------------------------------------------------------------------------
// Profile menu: arrows move, Escape closes and gives focus back to the toggle
// ---------------------------------------------------------------------------

function menuItems() {
  return el.dropdownMenu ? focusableIn(el.dropdownMenu) : [];
}

function isMenuOpen() {
  return Boolean(el.dropdownMenu) && !el.dropdownMenu.classList.contains('hidden');
}

function openMenu(which) {
  show(el.dropdownMenu);
  const items = menuItems();
  const item = which === 'last' ? items[items.length - 1] : items[0];
  if (item) item.focus();
}

function closeMenu(returnFocus) {
  hide(el.dropdownMenu);
  if (returnFocus && el.btnToggleDropdown) el.btnToggleDropdown.focus();
}

if (el.dropdownMenu && el.btnToggleDropdown) {
  const syncExpanded = () => el.btnToggleDropdown.setAttribute('aria-expanded', String(isMenuOpen()));
  new MutationObserver(syncExpanded).observe(el.dropdownMenu, { attributes: true, attributeFilter: ['class'] });
  syncExpanded();

  on(el.btnToggleDropdown, 'keydown', (event) => {
    if (!['ArrowDown', 'ArrowUp', 'Enter', ' '].includes(event.key)) return;
    event.preventDefault();
    if (isMenuOpen() && (event.key === 'Enter' || event.key === ' ')) closeMenu(false);
    else openMenu(event.key === 'ArrowUp' ? 'last' : 'first');
  });

  on(el.dropdownMenu, 'keydown', (event) => {
    const items = menuItems();
    const index = items.indexOf(document.activeElement);
    const moves = { ArrowDown: index + 1, ArrowUp: index - 1, Home: 0, End: items.length - 1 };
    if (event.key in moves && items.length > 0) {
      event.preventDefault();
      items[(moves[event.key] + items.length) % items.length].focus();
    } else if (event.key === 'Escape') {
      event.preventDefault();
      event.stopPropagation();
      closeMenu(true);
    } else if (event.key === 'Tab') {
      closeMenu(false);
    }
  });
}

// ---------------------------------------------------------------------------
// Game list: one stop for Tab (the selected game), arrows within the list,
// Enter or Space selects
// ---------------------------------------------------------------------------

function syncGameItems() {
  for (const item of el.gameItems) {
    const selected = item.classList.contains('active');
    item.setAttribute('aria-selected', String(selected));
    item.tabIndex = selected ? 0 : -1;
  }
}

for (const item of el.gameItems) {
  new MutationObserver(syncGameItems).observe(item, { attributes: true, attributeFilter: ['class'] });
  on(item, 'keydown', (event) => {
    const index = el.gameItems.indexOf(item);
    const moves = { ArrowDown: index + 1, ArrowUp: index - 1, Home: 0, End: el.gameItems.length - 1 };
    if (event.key in moves) {
      event.preventDefault();
      const next = el.gameItems[Math.min(el.gameItems.length - 1, Math.max(0, moves[event.key]))];
      for (const other of el.gameItems) other.tabIndex = other === next ? 0 : -1;
      next.focus();
    } else if (event.key === 'Enter' || event.key === ' ') {
      event.preventDefault();
      item.click();
    }
  });
}
// Leaving the list leaves its Tab stop on the selected game again.
on(el.gameItems[0] && el.gameItems[0].parentElement, 'focusout', (event) => {
  if (!el.gameItems.includes(event.relatedTarget)) syncGameItems();
});
syncGameItems();

// ---------------------------------------------------------------------------
// Ticket rows: Enter or Space opens the conversation
// ---------------------------------------------------------------------------

on(el.ticketsList, 'keydown', (event) => {
  const row = event.target instanceof Element ? event.target.closest('.ticket-row') : null;
  if (!row || (event.key !== 'Enter' && event.key !== ' ')) return;
  event.preventDefault();
  row.click();
});
