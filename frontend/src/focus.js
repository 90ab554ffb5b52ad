// Keeps the keyboard inside an open dialog. When a dialog is drawn, its
// first field takes focus, else its safe button (the one marked data-safe:
// Cancel, Close, Done), and Tab and Shift+Tab go round its controls instead
// of reaching the page behind the backdrop. Any screen with a dialog host
// can use it.

const FOCUSABLE = 'a[href], button, input, select, textarea, summary, [tabindex]:not([tabindex="-1"])';
const FIELDS = 'input:not([type=checkbox]):not([type=radio]):not([type=hidden]), select, textarea';

export function canFocus(el) {
  return !el.disabled && !el.closest('[hidden]') && el.getClientRects().length > 0;
}

export function focusables(container) {
  return [...container.querySelectorAll(FOCUSABLE)].filter(canFocus);
}

// The position Tab (backwards: Shift+Tab) moves to among count controls
// from the one at index; -1 is none of them, as when focus was outside.
export function nextIndex(count, index, backwards) {
  if (count <= 0) return -1;
  if (index < 0 || index >= count) return backwards ? count - 1 : 0;
  return (index + (backwards ? count - 1 : 1)) % count;
}

// Focuses the dialog's first field, else its safe button, else its first
// control; returns the element focused, or null.
export function focusFirst(container) {
  const target =
    [...container.querySelectorAll(FIELDS)].find(canFocus) ??
    [...container.querySelectorAll('[data-safe]')].find(canFocus) ??
    focusables(container)[0] ??
    null;
  target?.focus();
  return target;
}

// Traps Tab inside container whenever it holds a control, so one trap
// serves a host that dialogs are drawn into and emptied from. Returns the
// function that removes the trap.
export function trapFocus(container) {
  const doc = container.ownerDocument;
  const onKeyDown = (event) => {
    if (event.key !== 'Tab' || event.altKey || event.ctrlKey || event.metaKey) return;
    const list = focusables(container);
    if (!list.length) return;
    event.preventDefault();
    list[nextIndex(list.length, list.indexOf(doc.activeElement), event.shiftKey)].focus();
  };
  doc.addEventListener('keydown', onKeyDown, true);
  return () => doc.removeEventListener('keydown', onKeyDown, true);
}
