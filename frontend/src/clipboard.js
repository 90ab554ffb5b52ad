// Text to the clipboard of the web view. The asynchronous clipboard needs a
// secure context and, in some engines, a fresh user gesture, which is gone
// once a bridge call has been awaited; the copy command on a hidden text
// area covers both cases.
export async function copyText(text, doc = document) {
  const clipboard = doc.defaultView?.navigator?.clipboard;
  if (clipboard?.writeText) {
    try {
      await clipboard.writeText(text);
      return;
    } catch {
      // Fall through to the copy command.
    }
  }
  const area = doc.createElement('textarea');
  area.value = text;
  area.setAttribute('readonly', '');
  area.className = 'clipboard-buffer';
  doc.body.appendChild(area);
  try {
    area.select();
    if (!doc.execCommand('copy')) throw new Error('The text could not be copied to the clipboard.');
  } finally {
    area.remove();
  }
}
