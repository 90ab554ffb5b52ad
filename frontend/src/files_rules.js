// The rules of the Files screen that need no page: typed paths on both
// sides, size, time and speed texts, selection by click and by key, which
// side a finished transfer leaves stale, and the texts of the transfer
// queue. Everything here is pure so the unit tests can hold it to its rules.

// ---- paths -----------------------------------------------------------------

// The local pseudo-folder that lists the computer's drives.
export const DRIVES = 'drives://';

// What the path field shows for a folder: "This PC" for the drive list,
// otherwise the listing's display path. The path itself is a path argument
// the program hands out; when a name in it is not plain text it is an exact
// form that the page never reads, only hands back.
export function pathFieldText(side, path, displayPath) {
  if (side === 'local' && path === DRIVES) return 'This PC';
  return displayPath ?? path ?? '';
}

function isAbsoluteLocal(text) {
  return /^[A-Za-z]:[\\/]/.test(text) || text.startsWith('/') || text.startsWith('\\\\');
}

// The local folder a typed text names, relative to the folder shown.
// Windows and POSIX forms are both accepted: the program decides what the
// computer it runs on can list.
export function resolveLocalPath(current, typed) {
  const text = String(typed ?? '').trim();
  if (text === '') return '';
  if (text.toLowerCase() === 'this pc') return DRIVES;
  if (text === DRIVES || isAbsoluteLocal(text)) return text;
  const base = current ?? '';
  if (base === '' || base === DRIVES) return text;
  const separator = base.includes('\\') ? '\\' : '/';
  return `${base.replace(/[\\/]+$/, '')}${separator}${text}`;
}

// The remote folder a typed text names: remote paths always use "/" and
// are absolute, so a relative text is resolved against the folder shown.
export function resolveRemotePath(current, typed) {
  const text = String(typed ?? '').trim().replace(/\\/g, '/');
  if (text.startsWith('/') || /^[A-Za-z]:\//.test(text)) return text;
  const segments = [];
  for (const part of `${current || '/'}/${text}`.split('/')) {
    if (part === '' || part === '.') continue;
    if (part === '..') segments.pop();
    else segments.push(part);
  }
  return `/${segments.join('/')}`;
}

export function resolveTypedPath(side, current, typed) {
  return side === 'local' ? resolveLocalPath(current, typed) : resolveRemotePath(current, typed);
}

// The folder that Enter in the path field opens. Text left as the field
// shows it opens the folder shown, by its own path argument (its display
// text may hold replacement marks and name another folder); anything typed
// is resolved against the folder's display path.
export function typedPathTarget(side, pane, typed) {
  if (String(typed ?? '') === pathFieldText(side, pane.path, pane.displayPath)) return pane.path;
  return resolveTypedPath(side, pane.displayPath ?? pane.path, typed);
}

// ---- texts -----------------------------------------------------------------

const UNITS = ['KB', 'MB', 'GB', 'TB'];

export function sizeText(bytes) {
  const value = typeof bytes === 'number' ? bytes : Number.NaN;
  if (!Number.isFinite(value) || value < 0) return '';
  if (value < 1024) return `${value} B`;
  let scaled = value / 1024;
  let unit = 0;
  while (scaled >= 1024 && unit < UNITS.length - 1) {
    scaled /= 1024;
    unit += 1;
  }
  return `${scaled.toFixed(scaled < 10 ? 1 : 0)} ${UNITS[unit]}`;
}

// The time column's short form: the date in numbers and the time to the
// minute, in the user's own order of fields ("2026-12-15 14:03",
// "15.12.2026 14:03", "12/15/2026 2:03 PM"); the full form is in the row's
// tooltip. The formatter is made once, which is what makes a long listing
// cheap to draw.
let shortTime = null;

export function shortTimeText(modTime) {
  if (!modTime) return '';
  const date = new Date(modTime);
  if (Number.isNaN(date.getTime())) return '';
  shortTime ??= new Intl.DateTimeFormat(undefined, {
    year: 'numeric',
    month: '2-digit',
    day: '2-digit',
    hour: 'numeric',
    minute: '2-digit',
  });
  // The comma many locales put between date and time only takes room.
  return shortTime
    .formatToParts(date)
    .map((part) => (part.type === 'literal' && part.value.trim() === ',' ? ' ' : part.value))
    .join('');
}

export function timeText(modTime) {
  if (!modTime) return '';
  const date = new Date(modTime);
  if (Number.isNaN(date.getTime())) return '';
  return date.toLocaleString();
}

// A duration in whole seconds as people read it on a progress line.
export function durationText(seconds) {
  const s = Math.max(0, Math.ceil(seconds));
  if (s < 60) return `${s} s`;
  if (s < 3600) {
    const rest = s % 60;
    return rest ? `${Math.floor(s / 60)} min ${rest} s` : `${Math.floor(s / 60)} min`;
  }
  const minutes = Math.floor((s % 3600) / 60);
  return minutes ? `${Math.floor(s / 3600)} h ${minutes} min` : `${Math.floor(s / 3600)} h`;
}

// ---- selection -------------------------------------------------------------

export function newPane() {
  return { path: '', parent: '', canUp: false, listed: [], entries: [], selected: [], anchor: '', lead: '' };
}

const indexOf = (entries, path) => entries.findIndex((e) => e.path === path);

function inListOrder(entries, paths) {
  const wanted = new Set(paths);
  return entries.filter((e) => wanted.has(e.path)).map((e) => e.path);
}

function range(entries, from, to) {
  const [low, high] = from <= to ? [from, to] : [to, from];
  return entries.slice(low, high + 1).map((e) => e.path);
}

// The selection after a click on a row. `lead` is the row the keyboard
// moves from; it follows every click.
export function clickSelection(pane, path, { shift = false, toggle = false } = {}) {
  const entries = pane.entries ?? [];
  const anchorAt = pane.anchor ? indexOf(entries, pane.anchor) : -1;
  const at = indexOf(entries, path);
  if (shift && anchorAt >= 0 && at >= 0) {
    return { selected: range(entries, anchorAt, at), anchor: pane.anchor, lead: path };
  }
  if (toggle) {
    const had = pane.selected.includes(path);
    const next = had ? pane.selected.filter((p) => p !== path) : [...pane.selected, path];
    return { selected: inListOrder(entries, next), anchor: path, lead: path };
  }
  return { selected: [path], anchor: path, lead: path };
}

// The selection after an arrow key (delta -1 or 1), Home (-Infinity) or End
// (Infinity); with `extend` (Shift held) the range from the anchor grows or
// shrinks instead.
export function moveSelection(pane, delta, { extend = false } = {}) {
  const entries = pane.entries ?? [];
  if (!entries.length) return { selected: [], anchor: '', lead: '' };
  const from = [pane.lead, pane.anchor, pane.selected.at(-1)]
    .map((p) => (p ? indexOf(entries, p) : -1))
    .find((i) => i >= 0);
  let at;
  if (from === undefined) at = delta > 0 ? 0 : entries.length - 1;
  else at = Math.min(entries.length - 1, Math.max(0, from + delta));
  const path = entries[at].path;
  const anchorAt = pane.anchor ? indexOf(entries, pane.anchor) : -1;
  if (extend && anchorAt >= 0) {
    return { selected: range(entries, anchorAt, at), anchor: pane.anchor, lead: path };
  }
  return { selected: [path], anchor: path, lead: path };
}

export function selectAll(pane) {
  const entries = pane.entries ?? [];
  return {
    selected: entries.map((e) => e.path),
    anchor: entries[0]?.path ?? '',
    lead: pane.lead && indexOf(entries, pane.lead) >= 0 ? pane.lead : entries.at(-1)?.path ?? '',
  };
}

// A new listing keeps only the selected paths it still holds, and the
// anchor only when it is still selected.
export function selectionAfterListing(pane, entries) {
  const selected = inListOrder(entries, pane.selected);
  return {
    selected,
    anchor: selected.includes(pane.anchor) ? pane.anchor : '',
    lead: indexOf(entries, pane.lead) >= 0 ? pane.lead : '',
  };
}

export const opensAsFolder = (entry) => Boolean(entry && (entry.isDir || entry.isLink));

// ---- transfers -------------------------------------------------------------

const WAITING = new Set(['queued', 'running']);

export const isWaiting = (transfer) => WAITING.has(transfer?.status);

// The sides to list again after a poll, and the status of each transfer
// recorded in `seen` for the next one. A transfer counts once it leaves
// "queued" or "running"; one of a batch this page started (`started`) that
// ended before any poll saw it counts as if it had been seen queued, so a
// small copy that finishes between two polls still refreshes its side.
export function relistMarks(transfers, seen, started = new Set()) {
  const marks = { local: false, remote: false };
  for (const t of transfers) {
    const before = seen.has(t.id) ? seen.get(t.id) : started.has(t.batchId) ? 'queued' : undefined;
    if (t.status !== before && WAITING.has(before)) {
      if (t.direction === 'upload') marks.remote = true;
      else if (t.direction === 'download') marks.local = true;
    }
    seen.set(t.id, t.status);
  }
  return marks;
}

// The distinct batches that still have work, for Cancel all.
export function activeBatches(transfers) {
  return [...new Set(transfers.filter(isWaiting).map((t) => t.batchId))];
}

// The transfer whose conflict the page should ask about: the first one
// waiting, passing over questions just answered that an older poll may
// still report.
export function pendingConflict(transfers, answered = new Set()) {
  return transfers.find((t) => t.conflictPath && !answered.has(conflictKey(t))) ?? null;
}

export const conflictKey = (t) => `${t.id}\n${t.conflictPath}`;

const STATUS_LABELS = new Map([
  ['queued', 'Queued'],
  ['running', 'Running'],
  ['completed', 'Completed'],
  ['skipped', 'Skipped'],
  ['cancelled', 'Cancelled'],
  ['failed', 'Failed'],
]);

export function transferStatusLabel(status) {
  return STATUS_LABELS.get(status) ?? String(status ?? '');
}

export function transferPercent(transfer) {
  const value = Number(transfer?.percent);
  if (!Number.isFinite(value)) return 0;
  return Math.round(Math.min(100, Math.max(0, value)));
}

export function progressText(transfer) {
  const total = Number(transfer?.totalBytes);
  const of = total > 0 ? sizeText(total) : '—';
  return `${sizeText(Number(transfer?.bytesDone) || 0)} / ${of} · ${transferPercent(transfer)}%`;
}

const COUNT_WORDS = ['completed', 'skipped', 'failed', 'cancelled'];

export function transferDetail(transfer) {
  if (transfer?.currentFile) return transfer.currentFile;
  if (transfer?.message) return transfer.message;
  return COUNT_WORDS.filter((word) => Number(transfer?.[word]))
    .map((word) => `${Number(transfer[word])} ${word}`)
    .join(', ');
}

// Speed comes from successive polls of the same transfer: the bytes moved
// over the time between the newest poll and the newest one at least
// SPEED_WINDOW_MS older. Progress arrives in bursts (a chunk written, a file
// opened), so a rate between two polls 400 ms apart would jump about.
export const SPEED_WINDOW_MS = 4000;

export function nextSample(previous, transfer, now) {
  const bytes = Number(transfer?.bytesDone) || 0;
  const last = previous?.points?.at(-1);
  if (last && bytes < last.bytes) return { points: [{ time: now, bytes }], rate: 0 };
  if (last && now <= last.time) return previous;
  const points = [...(previous?.points ?? []), { time: now, bytes }];
  while (points.length > 2 && now - points[1].time >= SPEED_WINDOW_MS) points.shift();
  const first = points[0];
  const rate = points.length > 1 ? ((bytes - first.bytes) * 1000) / (now - first.time) : 0;
  return { points, rate };
}

// "1.2 MB/s · 5 s left" for a running transfer whose rate is known; the
// time left only when the total is known. The total grows while a folder
// is still being walked, so this is an estimate like any other.
export function speedText(transfer, sample) {
  if (transfer?.status !== 'running' || !sample || !(sample.rate > 0)) return '';
  const speed = `${sizeText(Math.round(sample.rate))}/s`;
  const left = Number(transfer.totalBytes) - (Number(transfer.bytesDone) || 0);
  if (!(Number(transfer.totalBytes) > 0) || left <= 0) return speed;
  return `${speed} · ${durationText(left / sample.rate)} left`;
}

// ---- server choice and status ----------------------------------------------

export function serverOptionText(view) {
  const p = view?.profile ?? {};
  return `${p.name ?? ''} · ${p.username ?? ''}@${p.sshHost ?? ''}`;
}

// What the program says when a lost session could not be reopened without
// the user: the page then shows the server as closed and keeps the folder.
export const LOST_SESSION = 'The connection to the server was lost. Connect again.';

export function lostSession(message) {
  return message === LOST_SESSION;
}

// The folder a new session opens in: the one the user was in when the
// session to the same server was lost, otherwise the session's home.
export function pathAfterConnect(result, lost) {
  const home = String(result?.remotePath ?? '');
  if (lost?.path && lost.serverId && lost.serverId === result?.profileId) return lost.path;
  return home;
}

// The choice keeps the first of these that the options offer.
export function chooseServer(offered, ...preferences) {
  return preferences.find((id) => id && offered.includes(id)) ?? '';
}

export function statusText({ connected, busy, profileId, profiles }) {
  const view = (profiles ?? []).find((v) => v?.profile?.id === profileId);
  if (connected && view) return `Connected to ${view.profile.username ?? ''}@${view.profile.sshHost ?? ''}`;
  if (busy) return 'Opening…';
  return 'Not connected';
}
