// The connections screen: the frame of the window (sidebar, main region,
// modal host), start-up, the one-second status refresh and the connection
// card with its actions. Dialogs live in dialogs.js, the editor in
// editor.js, the Files section in files.js; they reach the drawing
// functions through screen.js.
import { api } from './bridge.js';
import { copyText } from './clipboard.js';
import { connectFlow, dialogHtml, wireDialog, openDeleteDialog } from './dialogs.js';
import { editorHtml, wireEditor, draftFromProfile, authChoiceFor, updateEditorBusy } from './editor.js';
import { keyDialogHtml, wireKeyDialog } from './keys.js';
import { mountFiles, stopFiles, selectFilesServer, closeFilesDialog } from './files.js';
import { state, resetKeyState, leaveEditor } from './state.js';
import { installScreen, setBanner } from './screen.js';
import { trapFocus, focusFirst, focusables, canFocus } from './focus.js';
import {
  esc,
  errorText,
  emptySecret,
  newDraft,
  typeLabel,
  authLabel,
  stateLabel,
  isActive,
  bannerHtml,
  refreshSignature,
  quietRefreshAllowed,
  credentialStoreNotice,
  selectionAfterList,
  portWarning,
  statusBannerKind,
  jumpHostName,
} from './util.js';
import { openImportDialog } from './import.js';
import { installDrops } from './drops.js';

export const STARTUP_DELAY_MS = 30;
export const REFRESH_INTERVAL_MS = 1000;

let doc = null;
let lastSignature = '';
let refreshing = false;

const $ = (selector) => doc.querySelector(selector);

function frameHtml() {
  return `
    <div class="shell">
      <aside class="sidebar">
        <div class="brand">
          <div class="brand-mark" aria-hidden="true"></div>
          <div>
            <h1>Zevrin Connect</h1>
            <p>SSH tunnels for Backup and PostgreSQL</p>
          </div>
        </div>
        <nav class="section-switch">
          <button type="button" id="nav-connect">Connections</button>
          <button type="button" id="nav-files">Files</button>
        </nav>
        <button type="button" id="add" class="primary">Add Connection</button>
        <button type="button" id="import-ssh" class="ghost">Import from SSH config</button>
        <div id="list" class="profile-list"></div>
        <p id="store-notice" class="banner store-notice" role="status" hidden></p>
      </aside>
      <main id="main"></main>
    </div>
    <div id="modal"></div>`;
}

function selectedView() {
  return state.profiles.find((v) => v?.profile?.id === state.selectedId) ?? null;
}

// ---- drawing ---------------------------------------------------------------

function listHtml() {
  if (!state.profiles.length) return '<p class="muted empty-list">No saved connections.</p>';
  return state.profiles
    .map((view) => {
      const p = view.profile ?? {};
      const st = view.status?.state ?? 'disconnected';
      const active = p.id === state.selectedId ? ' active' : '';
      const jump = jumpHostName(state.profiles, p);
      const via = jump ? `<span class="profile-sub profile-via">via ${esc(jump)}</span>` : '';
      return `<button type="button" class="profile${active}" data-id="${esc(p.id)}">
          <span class="dot ${esc(st)}" aria-hidden="true"></span>
          <span class="profile-text"><strong>${esc(p.name)}</strong>
          <span class="profile-sub">${esc(typeLabel(p.type))} · ${esc(stateLabel(st))}</span>${via}</span>
        </button>`;
    })
    .join('');
}

function fact(label, value) {
  return `<div class="fact"><dt>${esc(label)}</dt><dd>${esc(value)}</dd></div>`;
}

export function cardHtml(view, ui, profiles = []) {
  const p = view.profile ?? {};
  const jump = jumpHostName(profiles, p);
  const s = view.status ?? {};
  const st = s.state || 'disconnected';
  const active = isActive(st);
  const remote = st === 'connected' ? (s.remoteReachable ? 'Reachable' : 'Not confirmed') : '—';
  const parts = [];
  parts.push(`
    <div class="card-head">
      <div>
        <h2>${esc(p.name)}</h2>
        <div class="muted">${esc(typeLabel(p.type))}</div>
      </div>
      <span class="pill ${esc(st)}">${esc(stateLabel(st))}</span>
    </div>`);
  parts.push(`<dl class="facts">
      ${fact('SSH server', `${p.username ?? ''}@${p.sshHost ?? ''}:${p.sshPort ?? ''}`)}
      ${jump ? fact('Jump host', jump) : ''}
      ${fact('Authentication', authLabel(p.authMethod))}
      ${fact('Remote service', `${p.remoteHost ?? ''}:${p.remotePort ?? ''}`)}
      ${fact('Local endpoint', `127.0.0.1:${p.localPort ?? ''}`)}
      ${fact('SSH transport', s.sshConnected ? 'Connected' : 'Not connected')}
      ${fact('Local listener', s.listenerActive ? 'Active' : 'Stopped')}
      ${fact('Remote service', remote)}
    </dl>`);
  if (p.type === 'postgres') {
    parts.push(`<div class="endpoint">Host: 127.0.0.1\nPort: ${Number(p.localPort) || 0}</div>`);
  }
  const warning = portWarning(p, s);
  if (warning) parts.push(bannerHtml(warning, 'warn'));
  if (ui.banner) parts.push(bannerHtml(ui.banner, ui.bannerKind));
  const kind = statusBannerKind(s);
  if (kind !== null) parts.push(bannerHtml(s.message, kind));
  const dis = (off) => (off ? ' disabled' : '');
  const buttons = [
    `<button type="button" id="connect" class="primary"${dis(ui.busy || active)}>${ui.connectingId === p.id ? 'Connecting…' : 'Connect'}</button>`,
    `<button type="button" id="disconnect" class="ghost"${dis(ui.busy || !active)}>Disconnect</button>`,
  ];
  if (p.type === 'backup') {
    buttons.push(`<button type="button" id="open-backup" class="ghost"${dis(!(s.sshConnected && s.listenerActive))}>Open Backup</button>`);
  }
  if (p.type === 'postgres') {
    buttons.push('<button type="button" id="copy" class="ghost">Copy Connection Details</button>');
  }
  buttons.push('<button type="button" id="edit" class="ghost">Edit</button>');
  buttons.push('<button type="button" id="delete" class="danger">Delete</button>');
  parts.push(`<div class="actions">${buttons.join('')}</div>`);
  return `<section class="card connection" aria-busy="${ui.busy ? 'true' : 'false'}">${parts.join('')}</section>
    <p class="note">The listener is bound to 127.0.0.1. Other programs on this computer can connect to an active tunnel. Zevrin Connect does not perform backups, restores, or database administration.</p>`;
}

function emptyCardHtml() {
  const banner = state.banner ? bannerHtml(state.banner, state.bannerKind) : '';
  return `<section class="card empty">
      <h2>Add a connection</h2>
      <p>Create an Zevrin Backup tunnel to open the backup interface in your browser, or a PostgreSQL / PostGIS tunnel for QGIS, pgAdmin, or DBeaver.</p>
      ${banner}
      <p class="note">Zevrin Connect only opens SSH tunnels. It does not run backups, restore data, or administer databases.</p>
    </section>`;
}

function drawMain() {
  const main = $('#main');
  if (state.startupError) {
    stopFiles();
    main.classList.remove('files-main');
    main.innerHTML = `<section class="card startup-error">
        <h2>Zevrin Connect could not start</h2>
        ${bannerHtml(state.startupError, 'error')}
      </section>`;
    return;
  }
  if (state.section === 'files') {
    main.classList.add('files-main');
    mountFiles(main, state.profiles, state.selectedId);
    return;
  }
  main.classList.remove('files-main');
  stopFiles();
  if (state.mode === 'edit') {
    main.innerHTML = editorHtml(state);
    wireEditor(doc, main);
    return;
  }
  const view = selectedView();
  if (!view) {
    main.innerHTML = emptyCardHtml();
    return;
  }
  main.innerHTML = cardHtml(view, state, state.profiles);
  wireCard(view);
}

// Where focus goes back to when a dialog closes: the control that had it
// before the dialog opened, found again by its id because the page is drawn
// anew under the dialog; else the first control of the main region.
let focusReturn = '';

function noteFocus() {
  if (!$('#modal').childElementCount) focusReturn = doc.activeElement?.id ?? '';
}

function returnFocus() {
  const before = focusReturn ? doc.getElementById(focusReturn) : null;
  focusReturn = '';
  const main = $('#main');
  if (before && canFocus(before)) before.focus();
  else focusables(main)[0]?.focus();
}

// The key dialog wins over a connection dialog. Drawing only the modal host
// leaves the editor underneath as the user left it.
export function drawModal() {
  noteFocus();
  drawModalHost();
}

// Focus is noted by the caller, before anything under the dialog is drawn.
function drawModalHost() {
  const host = $('#modal');
  const wasOpen = host.childElementCount > 0;
  if (state.keyDialog) {
    host.innerHTML = keyDialogHtml(state.keyDialog);
    wireKeyDialog(host, drawModal);
  } else {
    host.innerHTML = state.dialog ? dialogHtml(state.dialog) : '';
    if (state.dialog) wireDialog(doc, host, state.dialog);
  }
  if (host.childElementCount) focusFirst(host);
  else if (wasOpen) returnFocus();
}

function drawList() {
  const list = $('#list');
  list.innerHTML = listHtml();
  for (const button of list.querySelectorAll('button.profile')) {
    button.addEventListener('click', () => selectProfile(button.dataset.id));
  }
}

export function render() {
  noteFocus();
  $('#nav-connect').classList.toggle('active', state.section === 'connect');
  $('#nav-files').classList.toggle('active', state.section === 'files');
  drawList();
  drawMain();
  drawModalHost();
}

// While the editor is open a refresh (after a connect or disconnect that
// finished meanwhile) shows the new list but leaves the form, its focus and
// everything typed into it alone.
const editorOpen = () => state.mode === 'edit' && state.section === 'connect' && !state.startupError;

// ---- refresh ---------------------------------------------------------------

export async function refresh(forced = true) {
  let force = forced;
  try {
    state.profiles = await api.list();
    state.selectedId = selectionAfterList(state.profiles, state.selectedId, state.mode);
  } catch (err) {
    setBanner(errorText(err), 'error');
    force = true;
  }
  const signature = refreshSignature(state);
  if (force || signature !== lastSignature) {
    lastSignature = signature;
    if (editorOpen()) {
      drawList();
      updateEditorBusy(doc);
    } else {
      render();
    }
  }
}

async function quietTick() {
  if (refreshing || !quietRefreshAllowed(state)) return;
  refreshing = true;
  try {
    await refresh(false);
  } finally {
    refreshing = false;
  }
}

// ---- actions ---------------------------------------------------------------

function selectProfile(id) {
  state.selectedId = id;
  if (state.section === 'files') {
    selectFilesServer(id);
  } else {
    leaveEditor(state);
    setBanner('');
    state.dialog = null;
  }
  render();
}

async function disconnect(id) {
  state.busy = true;
  render();
  try {
    await api.disconnect(id);
    setBanner('Disconnected.');
  } catch (err) {
    setBanner(errorText(err), 'error');
  } finally {
    state.busy = false;
    await refresh(true);
  }
}

async function openBackup(id) {
  try {
    await api.openBackup(id);
    setBanner('Opened Zevrin Backup in the default browser.');
  } catch (err) {
    setBanner(errorText(err), 'error');
  }
  render();
}

async function copyDetails(id) {
  try {
    const details = await api.details(id);
    await copyText(String(details?.text ?? '').trim(), doc);
    setBanner('Connection details copied.');
  } catch (err) {
    setBanner(errorText(err), 'error');
  }
  render();
}

function edit(view) {
  state.draft = draftFromProfile(view.profile);
  resetKeyState(state);
  state.editorSecret = null;
  state.authChoice = authChoiceFor(view.profile?.authMethod);
  state.mode = 'edit';
  setBanner('');
  render();
}

function wireCard(view) {
  const id = view.profile.id;
  $('#connect')?.addEventListener('click', () => connectFlow(id, emptySecret()));
  $('#disconnect')?.addEventListener('click', () => disconnect(id));
  $('#open-backup')?.addEventListener('click', () => openBackup(id));
  $('#copy')?.addEventListener('click', () => copyDetails(id));
  $('#edit')?.addEventListener('click', () => edit(view));
  $('#delete')?.addEventListener('click', () => openDeleteDialog(view.profile));
}

function wireSidebar() {
  $('#add').addEventListener('click', () => {
    state.section = 'connect';
    state.mode = 'edit';
    state.selectedId = '';
    state.draft = newDraft('backup');
    setBanner('');
    state.dialog = null;
    resetKeyState(state);
    state.editorSecret = null;
    render();
  });
  $('#import-ssh').addEventListener('click', () => {
    state.section = 'connect';
    leaveEditor(state);
    setBanner('');
    render();
    openImportDialog();
  });
  $('#nav-connect').addEventListener('click', () => {
    state.section = 'connect';
    leaveEditor(state);
    setBanner('');
    render();
  });
  $('#nav-files').addEventListener('click', () => {
    state.section = 'files';
    leaveEditor(state);
    setBanner('');
    state.dialog = null;
    render();
  });
}

function onKeyDown(event) {
  if (event.key !== 'Escape') return;
  if (closeFilesDialog()) return;
  if (state.keyDialog) {
    state.keyDialog = null;
    drawModal();
    return;
  }
  if (state.dialog) {
    state.dialog = null;
    state.pendingSecret = emptySecret();
    render();
  }
}

// ---- start-up --------------------------------------------------------------

// Shown in the sidebar for the life of the page; it blocks nothing. The
// program may take a few seconds to answer when the keyring hangs, so the
// first refresh does not wait for it, and a failed call shows nothing.
async function showCredentialStoreNotice() {
  let text = '';
  try {
    text = credentialStoreNotice(await api.credentialStore());
  } catch {
    text = '';
  }
  const notice = $('#store-notice');
  notice.textContent = text;
  notice.hidden = !text;
}

export function start(documentRef) {
  doc = documentRef;
  installScreen({ render, drawModal, refresh });
  const root = doc.getElementById('app');
  if (!root) throw new Error('missing application root');
  root.innerHTML = frameHtml();
  trapFocus($('#modal'));
  wireSidebar();
  doc.addEventListener('keydown', onKeyDown);
  const win = doc.defaultView;
  installDrops(win);
  win.setTimeout(async () => {
    try {
      state.startupError = String((await api.startupError()) ?? '');
    } catch (err) {
      state.startupError = errorText(err);
    }
    if (state.startupError) {
      render();
      return;
    }
    showCredentialStoreNotice();
    await refresh(true);
  }, STARTUP_DELAY_MS);
  win.setInterval(quietTick, REFRESH_INTERVAL_MS);
}
