// How a pane moves without the mouse: the back and forward history of the
// folders it showed, and type-ahead, which selects the first name that
// starts with the letters just typed. Pure, so the unit tests hold it to
// its rules; files.js keeps one history and one type-ahead per pane.

// ---- history ---------------------------------------------------------------

export function newHistory() {
  return { paths: [], index: -1 };
}

// The history after the pane showed `path` by navigation: the folders
// ahead of the current one are dropped, as in a browser. Showing the
// current folder again (a refresh, Up at the top) adds nothing.
export function pushHistory(history, path) {
  if (history.index >= 0 && history.paths[history.index] === path) return history;
  const paths = [...history.paths.slice(0, history.index + 1), path];
  return { paths, index: paths.length - 1 };
}

// Where Back (step -1) or Forward (step 1) goes, or null when there is no
// folder that way.
export function historyTarget(history, step) {
  const index = history.index + step;
  if (history.index < 0 || index < 0 || index >= history.paths.length) return null;
  return { index, path: history.paths[index] };
}

// The history after the pane showed the folder at `index` by Back or
// Forward. The program may answer with another form of the path (a link
// resolved), which then takes the entry's place.
export function moveHistory(history, index, path) {
  if (index < 0 || index >= history.paths.length) return history;
  const paths = [...history.paths];
  paths[index] = path;
  return { paths, index };
}

export const canGoBack = (history) => history.index > 0;
export const canGoForward = (history) => history.index >= 0 && history.index < history.paths.length - 1;

// ---- type-ahead ------------------------------------------------------------

// Letters typed within this time of each other make one prefix; after it
// the next letter starts a new one, as in the desktop's file managers.
export const TYPE_AHEAD_RESET_MS = 1000;

export function newTypeAhead() {
  return { text: '', at: -Infinity };
}

// Whether a key press is a letter for type-ahead: one printable character
// without Ctrl, Alt or Command, which belong to shortcuts. A space counts
// only inside a prefix, so that on its own it still presses the row.
export function typeAheadKey(event, typeAhead, now) {
  const key = event?.key;
  if (typeof key !== 'string' || [...key].length !== 1) return false;
  if (event.ctrlKey || event.altKey || event.metaKey) return false;
  if (key === ' ') return typeAheadActive(typeAhead, now);
  return key.trim() !== '';
}

const typeAheadActive = (typeAhead, now) => typeAhead.text !== '' && now - typeAhead.at < TYPE_AHEAD_RESET_MS;

// The prefix after a letter typed at `now` (milliseconds, any clock that
// only goes forward).
export function typeLetter(typeAhead, key, now) {
  const text = typeAheadActive(typeAhead, now) ? typeAhead.text + key : key;
  return { text, at: now };
}

// The first entry, in the order shown, whose name starts with the prefix,
// letter case aside; null when none does.
export function typeAheadMatch(entries, text) {
  const prefix = String(text ?? '').toLocaleLowerCase();
  if (!prefix) return null;
  return (entries ?? []).find((e) => String(e.name ?? '').toLocaleLowerCase().startsWith(prefix)) ?? null;
}
