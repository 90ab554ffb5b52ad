// Files dragged onto the page from outside it. Whatever the drop, the page
// stays: a file let go over a browser or WebKit view would otherwise
// replace the page with the file. The native window hands drops from the
// desktop over as DESKTOP_DROP events, which the Files screen routes; a
// browser hides the files' paths, so there the page only says what to do.
import { browserMode } from './bridge.js';
import { render, setBanner } from './screen.js';
import { dropOnFiles, showFilesNotice } from './files.js';
import { DESKTOP_DROP, BROWSER_DROP_TEXT, carriesFiles, dropPaths } from './files_drop.js';

function tell(text) {
  if (showFilesNotice(text, 'warn')) return;
  setBanner(text, 'warn');
  render();
}

export function installDrops(win) {
  const keepPage = (event) => {
    if (!carriesFiles(event.dataTransfer)) return;
    event.preventDefault();
    if (event.type !== 'drop') return;
    // The native window takes drops from the desktop before the page sees
    // them; one that still arrives there has no path to act on.
    if (browserMode(win)) tell(BROWSER_DROP_TEXT);
  };
  for (const type of ['dragenter', 'dragover', 'drop']) win.addEventListener(type, keepPage);
  win.addEventListener(DESKTOP_DROP, (event) => {
    const detail = event.detail ?? {};
    const x = Number(detail.x);
    const y = Number(detail.y);
    const paths = dropPaths(detail);
    if (!Number.isFinite(x) || !Number.isFinite(y) || !paths.length) return;
    dropOnFiles({ x, y, paths });
  });
}
