// The Files section: a two-pane file manager over the program's single file
// connection, with the actions between the panes, the transfer queue and
// the conflict questions of running transfers. The connections screen
// mounts it on every drawing of the section, often once a second, so
// mounting only rebuilds the markup when the host lost it; the panes, the
// open dialog and the keyboard focus survive every other redraw.
import { api } from './bridge.js';
import { focusFirst, trapFocus } from './focus.js';
import { connectOutcome, promptTarget } from './dialogs.js';
import { errorText, emptySecret, bannerHtml } from './util.js';
import { drawQueue } from './files_queue.js';
import { filesFrameHtml, serverOptionsHtml, paneRowsHtml, filesDialogHtml } from './files_markup.js';
import {
  newPane,
  pathFieldText,
  typedPathTarget,
  clickSelection,
  moveSelection,
  selectAll,
  selectionAfterListing,
  opensAsFolder,
  relistMarks,
  activeBatches,
  pendingConflict,
  conflictKey,
  nextSample,
  speedText,
  chooseServer,
  statusText,
  lostSession,
  pathAfterConnect,
} from './files_rules.js';
import { nextSort, sortEntries, ariaSort, SORT_KEYS } from './files_order.js';
import {
  newHistory,
  pushHistory,
  historyTarget,
  moveHistory,
  canGoBack,
  canGoForward,
  newTypeAhead,
  typeAheadKey,
  typeLetter,
  typeAheadMatch,
} from './files_nav.js';
import { dropSide, localDropPlan } from './files_drop.js';

export const POLL_INTERVAL_MS = 400;

const SIDES = ['local', 'remote'];
const other = (side) => (side === 'local' ? 'remote' : 'local');

const panes = { local: newPane(), remote: newPane() };

// Kept for the life of the page, apart from the panes' contents: each
// pane's sort (null keeps the listing's order), the folders it showed for
// Back and Forward, and the letters typed for type-ahead. A new server
// connection starts the remote history afresh.
const sorts = { local: null, remote: null };
const histories = { local: newHistory(), remote: newHistory() };
const typeAheads = { local: newTypeAhead(), remote: newTypeAhead() };

const screen = {
  host: null,
  profiles: [],
  serverId: '',
  connected: false,
  // The server and folder of a session lost under the user, until the next
  // connect.
  lost: null,
  focus: 'local',
  banner: '',
  bannerKind: '',
  busy: false,
  dialog: null,
  transfers: [],
  timer: 0,
};

// Kept for the life of the page: the status each transfer had at the last
// poll, the batches this page started, the speed samples of running
// transfers, and conflict questions answered but maybe still reported.
const lastStatus = new Map();
const startedBatches = new Set();
const samples = new Map();
const answered = new Set();

let frame = null;
let sessionId = '';
let optionsHtml = '';
let polling = false;
let pollAgain = false;
let dragSide = '';
// A listing that returns after a newer one was asked for is dropped, so the
// pane always shows the folder asked for last.
const listingSeq = { local: 0, remote: 0 };

const $ = (selector) => frame?.querySelector(selector) ?? null;
const win = () => screen.host?.ownerDocument?.defaultView ?? globalThis;
const activeElement = () => frame?.ownerDocument?.activeElement ?? null;

// ---- banner, status, focus -------------------------------------------------

function setFilesBanner(text, kind = '') {
  screen.banner = text;
  screen.bannerKind = text ? kind : '';
  drawBanner();
}

function drawBanner() {
  const host = $('#files-banner');
  if (!host) return;
  const html = screen.banner ? bannerHtml(screen.banner, screen.bannerKind) : '';
  if (host.innerHTML !== html) host.innerHTML = html;
}

function updateStatus() {
  const status = $('#files-connection');
  if (!status) return;
  status.textContent = statusText({
    connected: screen.connected,
    busy: screen.busy,
    profileId: sessionId,
    profiles: screen.profiles,
  });
  $('#files-open').disabled = screen.busy;
  for (const side of SIDES) $(`#pane-${side}`)?.classList.toggle('focused', screen.focus === side);
}

function setFocus(side) {
  if (screen.focus === side) return;
  screen.focus = side;
  updateStatus();
}

// ---- server choice ---------------------------------------------------------

function fillServerChoice(mountedId = '') {
  const select = $('#files-server');
  if (!select) return;
  const html = serverOptionsHtml(screen.profiles);
  if (html !== optionsHtml) {
    const current = select.value;
    select.innerHTML = html;
    optionsHtml = html;
    select.value = current;
  }
  const offered = [...select.options].map((o) => o.value);
  const value = chooseServer(offered, select.value, screen.serverId, mountedId);
  if (select.value !== value) select.value = value;
  screen.serverId = value;
}

// ---- panes -----------------------------------------------------------------

function rowFor(list, path) {
  if (!path) return null;
  return [...list.querySelectorAll('.file-row')].find((row) => row.dataset.path === path) ?? null;
}

function drawPane(side, { forceField = false } = {}) {
  const pane = panes[side];
  const field = $(`#path-${side}`);
  const list = $(`#list-${side}`);
  if (!field || !list) return;
  if (forceField || activeElement() !== field) field.value = pathFieldText(side, pane.path, pane.displayPath);
  $(`#up-${side}`).disabled = !pane.canUp;
  // The remote history waits for a server, as the remote pane does.
  const live = side === 'local' || screen.connected;
  $(`#back-${side}`).disabled = !live || !canGoBack(histories[side]);
  $(`#forward-${side}`).disabled = !live || !canGoForward(histories[side]);
  drawHead(side);
  const focused = activeElement();
  const hadFocus = list.contains(focused);
  const focusedPath = focused?.dataset?.path ?? '';
  list.innerHTML = paneRowsHtml(side, pane, screen.connected);
  if (hadFocus) (rowFor(list, pane.lead) ?? rowFor(list, focusedPath) ?? list).focus({ preventScroll: true });
}

// The header's buttons stay the same elements, so a header pressed from
// the keyboard keeps the focus; only their sort marks change.
function drawHead(side) {
  for (const key of SORT_KEYS) {
    const header = $(`#head-${side} [data-sort=${key}]`);
    if (!header) continue;
    const sort = ariaSort(sorts[side], key);
    if (sort) header.setAttribute('aria-sort', sort);
    else header.removeAttribute('aria-sort');
    header.querySelector('.sort-mark').textContent = sort === 'ascending' ? '▲' : sort === 'descending' ? '▼' : '';
  }
}

function sortBy(side, key) {
  sorts[side] = nextSort(sorts[side], key);
  const pane = panes[side];
  pane.entries = sortEntries(pane.listed, sorts[side]);
  drawPane(side);
}

// Selection changes only restyle the rows: the row being dragged or
// clicked must stay the same element.
function markSelection(side) {
  const list = $(`#list-${side}`);
  if (!list) return;
  const selected = new Set(panes[side].selected);
  for (const row of list.querySelectorAll('.file-row')) {
    const on = selected.has(row.dataset.path);
    row.classList.toggle('selected', on);
    row.setAttribute('aria-selected', String(on));
  }
}

function setSelection(side, next) {
  Object.assign(panes[side], next);
  markSelection(side);
}

// A listing the user asked for clears the banner of the focused pane; one
// that follows a transfer or a refused delete (`quiet`) leaves it, so the
// message that explains what happened stays readable. A navigation
// (`history` 'push') adds the folder to the pane's history, Back and
// Forward (`history` a step taken from a history) move in it; the history
// changes only once the listing came, so a folder that failed to list
// never enters it. Answers whether the pane now shows this listing.
async function listSide(side, path, { forceField = false, quiet = false, history = null } = {}) {
  if (side === 'remote' && !screen.connected && path === '') return false;
  const seq = ++listingSeq[side];
  // The answer may overwrite a focused path field only when nobody typed
  // in it since the listing was asked for.
  const asked = $(`#path-${side}`)?.value;
  try {
    const listing = await (side === 'local' ? api.listLocal(path) : api.listRemote(path));
    if (seq !== listingSeq[side]) return false;
    const pane = panes[side];
    const listed = Array.isArray(listing?.entries) ? listing.entries : [];
    const entries = sortEntries(listed, sorts[side]);
    const moved = pane.path !== String(listing?.path ?? '');
    Object.assign(pane, {
      path: String(listing?.path ?? ''),
      displayPath: String(listing?.displayPath ?? listing?.path ?? ''),
      parent: String(listing?.parent ?? ''),
      canUp: Boolean(listing?.canUp),
      listed,
      entries,
    });
    if (history === 'push') histories[side] = pushHistory(histories[side], pane.path);
    else if (history && history.from === histories[side]) histories[side] = moveHistory(history.from, history.index, pane.path);
    Object.assign(pane, selectionAfterListing(pane, entries));
    drawPane(side, { forceField: forceField && $(`#path-${side}`)?.value === asked });
    if (moved) {
      const list = $(`#list-${side}`);
      if (list) list.scrollTop = 0;
    }
    if (screen.focus === side && !quiet) setFilesBanner('');
    return true;
  } catch (err) {
    if (seq === listingSeq[side]) setFilesBanner(errorText(err), 'error');
    if (side === 'remote' && lostSession(errorText(err))) sessionLost();
    return false;
  }
}

// The program could not reopen the lost session by itself: the server shows
// as closed, and connecting again returns to this folder.
function sessionLost() {
  screen.lost = { serverId: screen.serverId, path: panes.remote.path };
  screen.connected = false;
  sessionId = '';
  updateStatus();
}

function openPath(side, path, options) {
  Object.assign(panes[side], { selected: [], anchor: '', lead: '' });
  markSelection(side);
  return listSide(side, path, { history: 'push', ...options });
}

// Back (step -1) or Forward (step 1) in the pane's history.
function goHistory(side, step) {
  const from = histories[side];
  const target = historyTarget(from, step);
  if (!target) return;
  if (side === 'remote' && !screen.connected) return;
  openPath(side, target.path, { history: { from, index: target.index } });
}

function goUp(side) {
  const pane = panes[side];
  if (pane.canUp) openPath(side, pane.parent);
}

function openEntry(side, path) {
  const entry = panes[side].entries.find((e) => e.path === path);
  if (opensAsFolder(entry)) openPath(side, entry.path);
}

function resetRemote() {
  panes.remote = newPane();
  histories.remote = newHistory();
  listingSeq.remote += 1;
  drawPane('remote');
}

// ---- opening and closing the server ----------------------------------------

async function openServer(secret) {
  const id = $('#files-server')?.value ?? screen.serverId;
  if (!id) {
    setFilesBanner('Select a server.', 'warn');
    return;
  }
  screen.busy = true;
  updateStatus();
  try {
    const result = await api.filesConnect(id, secret);
    const outcome = connectOutcome(result);
    if (outcome === 'secret' || outcome === 'host' || outcome === 'changed') {
      screen.dialog = { kind: outcome, result };
    } else if (outcome !== 'ok') {
      setFilesBanner(result?.message || 'Could not open the server.', 'error');
      screen.connected = false;
      sessionId = '';
    } else {
      screen.connected = true;
      screen.serverId = result?.profileId || id;
      sessionId = screen.serverId;
      screen.dialog = null;
      const path = pathAfterConnect(result, screen.lost);
      screen.lost = null;
      Object.assign(panes.remote, {
        path,
        displayPath: undefined,
        selected: [],
        anchor: '',
        lead: '',
      });
      setFilesBanner('');
      histories.remote = newHistory();
      listSide('remote', panes.remote.path, { history: 'push' });
    }
  } catch (err) {
    setFilesBanner(errorText(err), 'error');
  } finally {
    screen.busy = false;
    updateStatus();
    drawOverlay();
  }
}

async function closeServer() {
  try {
    await api.filesDisconnect();
    screen.connected = false;
    sessionId = '';
    resetRemote();
    setFilesBanner('Remote files disconnected. SSH tunnels are unchanged.');
  } catch (err) {
    setFilesBanner(errorText(err), 'error');
  }
  updateStatus();
}

// ---- actions ---------------------------------------------------------------

async function send(direction) {
  const up = direction === 'upload';
  if (!screen.connected) {
    setFilesBanner(up ? 'Open a server before uploading.' : 'Open a server before downloading.', 'warn');
    return;
  }
  const from = panes[up ? 'local' : 'remote'];
  const to = panes[up ? 'remote' : 'local'];
  if (!from.selected.length) {
    setFilesBanner(up ? 'Select local files or folders to upload.' : 'Select remote files or folders to download.', 'warn');
    return;
  }
  await startTransfer(direction, [...from.selected], to.path);
}

// Every upload and download starts here, whether its paths were selected
// in a pane or dropped from the desktop, so conflicts are asked about and
// the panes listed again the same way.
async function startTransfer(direction, paths, folder) {
  try {
    const batch = await (direction === 'upload' ? api.upload(paths, folder) : api.download(paths, folder));
    if (batch) startedBatches.add(String(batch));
    setFilesBanner('');
    pollTransfers();
  } catch (err) {
    setFilesBanner(errorText(err), 'error');
  }
}

function startNewFolder() {
  const side = screen.focus;
  openDialog({
    kind: 'name',
    title: 'New folder',
    label: 'Folder name',
    value: '',
    submit: async (name) => {
      if (side === 'remote' && !screen.connected) throw new Error('Open a server first.');
      const folder = panes[side].path;
      await (side === 'local' ? api.createLocalFolder(folder, name) : api.createRemoteFolder(folder, name));
      await listSide(side, panes[side].path);
    },
  });
}

function startRename() {
  const side = screen.focus;
  const pane = panes[side];
  if (pane.selected.length !== 1) {
    setFilesBanner('Select one file or folder to rename.', 'warn');
    return;
  }
  const path = pane.selected[0];
  const entry = pane.entries.find((e) => e.path === path);
  const dialog = {
    kind: 'name',
    title: 'Rename',
    label: 'New name',
    value: entry?.name ?? '',
    submit: async (name) => {
      // A name left as shown changes nothing: it may end in white space the
      // submit trims, or hold replacement marks for bytes that are not text,
      // and must not become the file's new name.
      if (entry && dialog.value === entry.name) return;
      await (side === 'local' ? api.renameLocal(path, name) : api.renameRemote(path, name));
      Object.assign(panes[side], { selected: [], anchor: '', lead: '' });
      await listSide(side, panes[side].path);
    },
  };
  openDialog(dialog);
}

function startDelete() {
  const side = screen.focus;
  const pane = panes[side];
  if (!pane.selected.length) {
    setFilesBanner('Select a file or empty folder to delete.', 'warn');
    return;
  }
  const names = pane.selected.map((p) => pane.entries.find((e) => e.path === p)?.name ?? p);
  openDialog({ kind: 'delete', side, paths: [...pane.selected], label: names.join(', ') });
}

async function confirmDelete(dialog) {
  closeDialog();
  const { side, paths } = dialog;
  try {
    await (side === 'local' ? api.deleteLocal(paths) : api.deleteRemote(paths));
    Object.assign(panes[side], { selected: [], anchor: '', lead: '' });
  } catch (err) {
    setFilesBanner(errorText(err), 'error');
    await listSide(side, panes[side].path, { quiet: true });
    return;
  }
  await listSide(side, panes[side].path);
}

// ---- dialogs ---------------------------------------------------------------

function openDialog(dialog) {
  screen.dialog = dialog;
  drawOverlay();
}

function closeDialog() {
  screen.dialog = null;
  drawOverlay();
}

// After a dialog the keys go back to the pane the actions apply to.
function restorePaneFocus() {
  const focused = activeElement();
  const overlay = $('#files-overlay');
  if (!focused || focused === frame.ownerDocument.body || overlay?.contains(focused)) {
    $(`#list-${screen.focus}`)?.focus({ preventScroll: true });
  }
}

function drawOverlay() {
  const overlay = $('#files-overlay');
  if (!overlay) return;
  const dialog = screen.dialog;
  const hadDialog = overlay.childElementCount > 0;
  overlay.innerHTML = filesDialogHtml(dialog);
  if (!dialog) {
    if (hadDialog) restorePaneFocus();
    return;
  }
  overlay.querySelector('#files-name-cancel')?.addEventListener('click', closeDialog);
  switch (dialog.kind) {
    case 'name': {
      const field = overlay.querySelector('#files-name');
      overlay.querySelector('#files-name-form').addEventListener('submit', (e) => {
        e.preventDefault();
        submitName(dialog, field.value);
      });
      field.focus();
      const dot = field.value.lastIndexOf('.');
      field.setSelectionRange(0, dot > 0 ? dot : field.value.length);
      break;
    }
    case 'delete':
      overlay.querySelector('#files-delete-ok').addEventListener('click', () => confirmDelete(dialog));
      focusFirst(overlay);
      break;
    case 'secret': {
      const field = overlay.querySelector('#files-secret');
      overlay.querySelector('#files-secret-form').addEventListener('submit', (e) => {
        e.preventDefault();
        const secret = emptySecret();
        // A jump host's secret is saved under the jump host.
        const hop = promptTarget(screen.serverId, dialog.result);
        if (hop !== screen.serverId) secret.forProfileId = hop;
        const save = overlay.querySelector('#files-secret-save').checked;
        if (dialog.result?.needsPassphrase) Object.assign(secret, { passphrase: field.value, savePassphrase: save });
        else Object.assign(secret, { password: field.value, savePassword: save });
        closeDialog();
        openServer(secret);
      });
      field.focus();
      break;
    }
    case 'host':
      overlay.querySelector('#files-host-ok').addEventListener('click', () => trustHost(dialog));
      focusFirst(overlay);
      break;
    case 'changed':
      overlay.querySelector('#files-forget').addEventListener('click', () => forgetHost(dialog));
      focusFirst(overlay);
      break;
    case 'conflict':
      for (const [id, decision] of [
        ['#files-skip', 'skip'],
        ['#files-replace', 'replace'],
        ['#files-replace-all', 'replace_all'],
        ['#files-conflict-cancel', 'cancel'],
      ]) {
        overlay.querySelector(id).addEventListener('click', () => resolveConflict(dialog.transfer, decision));
      }
      // No focus is taken: the question comes from a poll, and a key
      // meant for a field must not answer it. Tab still reaches it and
      // stays inside it, as in every dialog.
      break;
    default:
      break;
  }
}

function failInDialog(dialog, err) {
  const text = errorText(err);
  setFilesBanner(text, 'error');
  if (screen.dialog === dialog) {
    dialog.error = text;
    drawOverlay();
  }
}

async function submitName(dialog, raw) {
  dialog.value = raw;
  try {
    await dialog.submit(raw.trim());
    if (screen.dialog === dialog) closeDialog();
  } catch (err) {
    failInDialog(dialog, err);
  }
}

async function trustHost(dialog) {
  try {
    await api.approve(promptTarget(screen.serverId, dialog.result), dialog.result?.fingerprint ?? '');
  } catch (err) {
    failInDialog(dialog, err);
    return;
  }
  if (screen.dialog === dialog) closeDialog();
  await openServer(emptySecret());
}

async function forgetHost(dialog) {
  try {
    await api.forget(promptTarget(screen.serverId, dialog.result));
    if (screen.dialog === dialog) screen.dialog = null;
    setFilesBanner('The key saved by Zevrin Connect was removed. Open the server again to review the new key.', 'warn');
    drawOverlay();
  } catch (err) {
    failInDialog(dialog, err);
  }
}

async function resolveConflict(transfer, decision) {
  const key = conflictKey(transfer);
  answered.add(key);
  closeDialog();
  try {
    await api.resolveTransfer(transfer.id, decision);
  } catch (err) {
    answered.delete(key);
    setFilesBanner(errorText(err), 'error');
  }
}

// ---- transfers -------------------------------------------------------------

function speedOf(transfer) {
  return speedText(transfer, samples.get(transfer.id));
}

function takeSamples(transfers, now) {
  const running = new Set();
  for (const t of transfers) {
    if (t.status !== 'running') continue;
    running.add(t.id);
    samples.set(t.id, nextSample(samples.get(t.id), t, now));
  }
  for (const id of [...samples.keys()]) if (!running.has(id)) samples.delete(id);
}

async function pollTransfers() {
  if (polling) {
    pollAgain = true;
    return;
  }
  polling = true;
  try {
    const transfers = await api.transfers();
    const marks = relistMarks(transfers, lastStatus, startedBatches);
    screen.transfers = transfers;
    takeSamples(transfers, Date.now());
    drawQueue($('#files-queue'), transfers, speedOf);
    const reported = new Set(transfers.filter((t) => t.conflictPath).map(conflictKey));
    for (const key of [...answered]) if (!reported.has(key)) answered.delete(key);
    const conflict = pendingConflict(transfers, answered);
    if (conflict && screen.dialog?.kind !== 'conflict') openDialog({ kind: 'conflict', transfer: conflict });
    else if (!conflict && screen.dialog?.kind === 'conflict') closeDialog();
    if (marks.local) listSide('local', panes.local.path, { quiet: true });
    if (marks.remote && screen.connected) listSide('remote', panes.remote.path, { quiet: true });
  } catch (err) {
    setFilesBanner(errorText(err), 'error');
  } finally {
    polling = false;
  }
  if (pollAgain) {
    pollAgain = false;
    await pollTransfers();
  }
}

async function cancelAll() {
  for (const batch of activeBatches(screen.transfers)) {
    try {
      await api.cancelBatch(batch);
    } catch (err) {
      setFilesBanner(errorText(err), 'error');
    }
  }
}

async function clearFinished() {
  try {
    await api.clearTransfers();
  } catch (err) {
    setFilesBanner(errorText(err), 'error');
  }
  await pollTransfers();
}

async function cancelOne(id) {
  try {
    await api.cancelTransfer(id);
  } catch (err) {
    setFilesBanner(errorText(err), 'error');
  }
}

// ---- keyboard and drag -----------------------------------------------------

const MOVES = { ArrowDown: 1, ArrowUp: -1, Home: -Infinity, End: Infinity, PageDown: 10, PageUp: -10 };

function showLead(side) {
  const list = $(`#list-${side}`);
  const row = list && rowFor(list, panes[side].lead);
  if (row) {
    row.focus({ preventScroll: true });
    row.scrollIntoView({ block: 'nearest' });
  }
}

function onListKey(side, event) {
  if (screen.dialog || event.altKey) return;
  const pane = panes[side];
  const mod = event.ctrlKey || event.metaKey;
  let handled = true;
  if (event.key in MOVES && !mod) {
    setSelection(side, moveSelection(pane, MOVES[event.key], { extend: event.shiftKey }));
    showLead(side);
  } else if (event.key === 'Enter' && !mod) {
    const path = pane.selected.length === 1 ? pane.selected[0] : pane.lead;
    openEntry(side, path);
  } else if (event.key === 'Backspace' && !mod) {
    goUp(side);
  } else if (event.key === 'Delete') {
    startDelete();
  } else if (event.key === 'F2') {
    startRename();
  } else if (mod && (event.key === 'a' || event.key === 'A')) {
    setSelection(side, selectAll(pane));
  } else if (event.key === 'Tab' && !mod && event.shiftKey === (side === 'remote')) {
    // Tab from the local list and Shift+Tab from the remote list jump
    // between the panes; the other directions leave the lists as usual.
    $(`#list-${other(side)}`)?.focus();
  } else if (typeAheadKey(event, typeAheads[side], event.timeStamp)) {
    typeAhead(side, event.key, event.timeStamp);
  } else {
    handled = false;
  }
  if (handled) event.preventDefault();
}

// Letters typed in a list select the first name that starts with them; a
// prefix that matches nothing leaves the selection where it was.
function typeAhead(side, key, now) {
  typeAheads[side] = typeLetter(typeAheads[side], key, now);
  const match = typeAheadMatch(panes[side].entries, typeAheads[side].text);
  if (!match) return;
  setSelection(side, clickSelection(panes[side], match.path));
  showLead(side);
}

// Alt+Left and Alt+Right go back and forward in the focused pane from
// anywhere on the screen, the path fields included, where a browser would
// otherwise leave the page for the previous one in its own history.
function onScreenKey(event) {
  if (!frame || screen.dialog || !event.altKey || event.ctrlKey || event.metaKey || event.shiftKey) return;
  const step = { ArrowLeft: -1, ArrowRight: 1 }[event.key];
  if (!step) return;
  const target = event.target;
  if (target && target !== frame.ownerDocument.body && !frame.contains(target)) return;
  event.preventDefault();
  goHistory(screen.focus, step);
}

function wirePane(side) {
  const pane = $(`#pane-${side}`);
  const list = $(`#list-${side}`);
  const field = $(`#path-${side}`);
  pane.addEventListener('pointerdown', () => setFocus(side));
  pane.addEventListener('focusin', () => setFocus(side));
  $(`#up-${side}`).addEventListener('click', () => goUp(side));
  $(`#back-${side}`).addEventListener('click', () => goHistory(side, -1));
  $(`#forward-${side}`).addEventListener('click', () => goHistory(side, 1));
  $(`#head-${side}`).addEventListener('click', (event) => {
    const header = event.target.closest('[data-sort]');
    if (header) sortBy(side, header.dataset.sort);
  });
  $(`#refresh-${side}`).addEventListener('click', () => listSide(side, panes[side].path));
  field.addEventListener('keydown', (event) => {
    if (event.key !== 'Enter') return;
    event.preventDefault();
    openPath(side, typedPathTarget(side, panes[side], field.value), { forceField: true });
  });
  list.addEventListener('click', (event) => {
    const row = event.target.closest('.file-row');
    if (!row) return;
    setFocus(side);
    const toggle = event.ctrlKey || event.metaKey;
    setSelection(side, clickSelection(panes[side], row.dataset.path, { shift: event.shiftKey, toggle }));
  });
  list.addEventListener('dblclick', (event) => {
    const row = event.target.closest('.file-row');
    if (row) openEntry(side, row.dataset.path);
  });
  list.addEventListener('keydown', (event) => onListKey(side, event));

  // Dragging the selection onto the other pane sends it there, like the
  // Upload and Download buttons. A row dragged without being selected is
  // selected alone first, as file managers do.
  list.addEventListener('dragstart', (event) => {
    const row = event.target.closest?.('.file-row');
    if (!row) return;
    setFocus(side);
    if (!panes[side].selected.includes(row.dataset.path)) {
      setSelection(side, clickSelection(panes[side], row.dataset.path));
    }
    dragSide = side;
    event.dataTransfer.effectAllowed = 'copy';
    event.dataTransfer.setData('text/plain', panes[side].selected.join('\n'));
  });
  list.addEventListener('dragend', () => {
    dragSide = '';
    for (const s of SIDES) $(`#pane-${s}`)?.classList.remove('drop-target');
  });
  pane.addEventListener('dragover', (event) => {
    if (!dragSide || dragSide === side) return;
    event.preventDefault();
    event.dataTransfer.dropEffect = 'copy';
    pane.classList.add('drop-target');
  });
  pane.addEventListener('dragleave', (event) => {
    if (!pane.contains(event.relatedTarget)) pane.classList.remove('drop-target');
  });
  pane.addEventListener('drop', (event) => {
    if (!dragSide || dragSide === side) return;
    event.preventDefault();
    pane.classList.remove('drop-target');
    dragSide = '';
    send(side === 'remote' ? 'upload' : 'download');
  });
}

function wire() {
  for (const side of SIDES) wirePane(side);
  $('#files-server').addEventListener('change', (event) => {
    screen.serverId = event.target.value;
  });
  $('#files-open').addEventListener('click', () => openServer(emptySecret()));
  $('#files-close').addEventListener('click', closeServer);
  $('#files-upload').addEventListener('click', () => send('upload'));
  $('#files-download').addEventListener('click', () => send('download'));
  $('#files-mkdir').addEventListener('click', startNewFolder);
  $('#files-rename').addEventListener('click', startRename);
  $('#files-delete').addEventListener('click', startDelete);
  $('#files-cancel-all').addEventListener('click', cancelAll);
  $('#files-clear').addEventListener('click', clearFinished);
  $('#files-queue').addEventListener('click', (event) => {
    const button = event.target.closest('[data-cancel]');
    if (button) cancelOne(button.dataset.cancel);
  });
}

// ---- mounting --------------------------------------------------------------

function stopTimer() {
  if (screen.timer) win().clearInterval(screen.timer);
  screen.timer = 0;
}

// Lists the folder a pane showed before the screen was left, or, when there
// was none or it can no longer be listed, the start folder.
async function relist(side, before, start) {
  if (before && before !== start && (await listSide(side, before, { history: 'push', quiet: true }))) return;
  await listSide(side, start, { history: 'push' });
}

async function openScreen(selectedId) {
  fillServerChoice(selectedId);
  // Coming back to the screen finds both panes where the user left them
  // (and so the remembered remote folder is not overwritten by the start
  // folder just because the screen was switched).
  relist('local', panes.local.path, '');
  try {
    const state = await api.filesState();
    if (state?.connected && state.profileId) {
      const before = sessionId === state.profileId ? panes.remote.path : '';
      screen.connected = true;
      sessionId = state.profileId;
      screen.serverId = state.profileId;
      const select = $('#files-server');
      if (select && [...select.options].some((o) => o.value === state.profileId)) select.value = state.profileId;
      Object.assign(panes.remote, { path: String(state.remotePath ?? ''), displayPath: undefined });
      relist('remote', before, panes.remote.path);
    } else if (!screen.busy && screen.connected) {
      // The program closed the session while the screen was away (a lost
      // link): connecting again returns to the folder.
      screen.lost = { serverId: screen.serverId, path: panes.remote.path };
      screen.connected = false;
      sessionId = '';
      resetRemote();
    }
  } catch (err) {
    setFilesBanner(errorText(err), 'error');
  }
  await pollTransfers();
  if (!frame) return;
  stopTimer();
  screen.timer = win().setInterval(pollTransfers, POLL_INTERVAL_MS);
  updateStatus();
}

// Removes the Tab trap of the dialog host the screen is mounted with.
let untrap = () => {};
// The documents whose Alt+arrow keys reach the screen; the screen is
// rebuilt on many mounts, the document's listener is added once.
const keyDocuments = new WeakSet();

export function mountFiles(element, profiles, selectedId) {
  screen.profiles = Array.isArray(profiles) ? profiles : [];
  const rebuild = screen.host !== element || !frame || !element.contains(frame);
  if (rebuild) {
    stopTimer();
    screen.host = element;
    element.innerHTML = filesFrameHtml();
    frame = element.querySelector('.files-app');
    optionsHtml = '';
    wire();
    untrap();
    untrap = trapFocus($('#files-overlay'));
    const doc = element.ownerDocument;
    if (doc && !keyDocuments.has(doc)) {
      keyDocuments.add(doc);
      doc.addEventListener('keydown', onScreenKey);
    }
    for (const side of SIDES) drawPane(side);
    drawBanner();
    drawQueue($('#files-queue'), screen.transfers, speedOf);
    updateStatus();
    openScreen(selectedId);
  }
  fillServerChoice(selectedId);
  updateStatus();
  if (rebuild) drawOverlay();
}

export function stopFiles() {
  stopTimer();
  untrap();
  untrap = () => {};
  screen.host = null;
  frame = null;
}

export function selectFilesServer(id) {
  const select = $('#files-server');
  if (select) {
    if ([...select.options].some((o) => o.value === id)) {
      select.value = id;
      screen.serverId = id;
    }
  } else if (screen.profiles.some((v) => v?.profile?.id === id)) {
    screen.serverId = id;
  }
}

// True when a Files dialog was open and is now closed. A conflict closed
// this way is only hidden: the next poll asks again while the transfer
// still waits.
export function closeFilesDialog() {
  if (!frame || !screen.dialog) return false;
  closeDialog();
  return true;
}

// ---- drops from outside the page -------------------------------------------

// Shows a text in the screen's banner; false when the screen is not shown,
// so the caller shows it elsewhere.
export function showFilesNotice(text, kind = '') {
  if (!frame) return false;
  setFilesBanner(text, kind);
  return true;
}

// Local paths dropped at a point of the window (CSS pixels of the
// viewport). On the remote pane they are uploaded into its folder as if
// chosen in the local pane; on the local pane they are shown there.
// Elsewhere, or with the screen not shown, nothing happens. Answers whether
// the drop landed on a pane.
export function dropOnFiles({ x, y, paths }) {
  if (!frame || screen.dialog || !paths.length) return false;
  const element = frame.ownerDocument.elementFromPoint(x, y);
  const side = frame.contains(element) ? dropSide(element) : '';
  if (!side) return false;
  setFocus(side);
  if (side === 'local') {
    showDroppedLocal(paths);
  } else if (!screen.connected) {
    setFilesBanner('Open a server before uploading.', 'warn');
  } else {
    startTransfer('upload', [...paths], panes.remote.path);
  }
  return true;
}

// A single folder opens; anything else lists the folder of the first path
// with the dropped entries there selected. Trying the single path as a
// folder first is how the page learns that it is one: the drop carries
// only paths.
async function showDroppedLocal(paths) {
  const plan = localDropPlan(paths);
  // Any listing asked for meanwhile, by the user or a transfer, wins.
  const seq = listingSeq.local;
  if (plan.single) {
    try {
      await api.listLocal(plan.single);
      if (seq === listingSeq.local) await openPath('local', plan.single);
      return;
    } catch {
      // Not a folder that lists: shown in its folder below.
    }
    if (seq !== listingSeq.local) return;
  }
  const shown = await openPath('local', plan.folder);
  if (!shown) return;
  const pane = panes.local;
  const wanted = new Set(plan.names);
  const chosen = pane.entries.filter((e) => wanted.has(e.name)).map((e) => e.path);
  if (!chosen.length) return;
  setSelection('local', { selected: chosen, anchor: chosen[0], lead: chosen[0] });
  showLead('local');
}
