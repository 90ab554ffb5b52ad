// Draws the transfer queue in place. The queue is polled several times a
// second; rebuilding it each time would swallow a click whose press and
// release straddle a poll, so each transfer keeps its element and only the
// parts whose text changed are replaced.
import { transferParts, transferItemHtml, TRANSFER_PARTS } from './files_markup.js';

const drawn = new WeakMap();

function fill(item, parts) {
  for (const name of TRANSFER_PARTS) {
    const el = item.querySelector(`[data-part="${name}"]`);
    if (el && drawn.get(el) !== parts[name]) {
      el.innerHTML = parts[name];
      drawn.set(el, parts[name]);
    }
  }
}

// `speedOf(transfer)` gives the speed text of a transfer, "" when unknown.
export function drawQueue(container, transfers, speedOf = () => '') {
  if (!container) return;
  if (!transfers.length) {
    if (!container.querySelector(':scope > .queue-empty')) {
      container.innerHTML = '<p class="muted queue-empty">No transfers.</p>';
    }
    return;
  }
  container.querySelector(':scope > .queue-empty')?.remove();
  const items = new Map();
  for (const el of container.querySelectorAll(':scope > .transfer')) items.set(el.dataset.id, el);
  let previous = null;
  for (const transfer of transfers) {
    const id = String(transfer?.id ?? '');
    let item = items.get(id);
    if (item) {
      items.delete(id);
    } else {
      item = container.ownerDocument.createElement('div');
      item.className = 'transfer';
      item.dataset.id = id;
      item.innerHTML = transferItemHtml();
    }
    fill(item, transferParts(transfer, speedOf(transfer)));
    const place = previous ? previous.nextSibling : container.firstChild;
    if (place !== item) container.insertBefore(item, place);
    previous = item;
  }
  for (const stale of items.values()) stale.remove();
}
