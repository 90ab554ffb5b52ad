// The "Import from SSH config" dialog: the hosts of the user's OpenSSH
// configuration as the program resolved them, a box for each one that can
// become a connection, the type the new connections get, and what the
// import made or skipped. The dialog record lives in state.dialog (kind
// "import"); only the program reads the configuration, and it never writes it.
import { api } from './bridge.js';
import { drawModal, refresh, setBanner } from './screen.js';
import { state } from './state.js';
import { esc, errorText, modalHtml, bannerHtml, typeLabel } from './util.js';

export const IMPORT_TITLE = 'Import from SSH config';

export function newImportDialog() {
  return { kind: 'import', phase: 'loading', listing: null, chosen: [], type: 'backup', error: '', outcome: null };
}

// "user@host:port" as ssh would dial it, with the port left out when it is 22.
export function hostTarget(host) {
  const user = host?.user ? `${host.user}@` : '';
  const port = Number(host?.port);
  const name = String(host?.hostName ?? '');
  const shown = name.includes(':') ? `[${name}]` : name;
  return `${user}${shown}${port && port !== 22 ? `:${port}` : ''}`;
}

// The lines of an import's outcome, in the order the user reads them.
export function outcomeLines(outcome) {
  const made = (p) => (p.jumpHost ? `${p.name} (jump host)` : p.name);
  const lines = [];
  for (const p of outcome?.created ?? []) lines.push({ kind: 'created', text: `Created ${made(p)}` });
  for (const p of outcome?.reused ?? []) lines.push({ kind: 'reused', text: `Used ${p.name} as the jump host ${p.alias}` });
  for (const s of outcome?.skipped ?? []) lines.push({ kind: 'skipped', text: `Skipped ${s.alias}: ${s.reason}` });
  return lines;
}

// The aliases still chosen after a new listing: only those that can be imported.
export function keepChosen(chosen, listing) {
  const importable = new Set((listing?.hosts ?? []).filter((h) => h.importable).map((h) => h.alias));
  return chosen.filter((alias) => importable.has(alias));
}

function hostRow(host, index, chosen) {
  const id = `import-host-${index}`;
  const details = [hostTarget(host)];
  if (host.identityFile) details.push(`key ${host.identityFile}`);
  if (host.proxyJump) details.push(`via ${host.proxyJump}`);
  const reason = host.importable ? '' : `<span class="import-reason">${esc(host.reason)}</span>`;
  const off = host.importable ? '' : ' disabled';
  const on = chosen.includes(host.alias) ? ' checked' : '';
  return `<li class="import-host${host.importable ? '' : ' unavailable'}">
      <input type="checkbox" id="${id}" data-alias="${esc(host.alias)}"${on}${off} aria-describedby="${id}-details" />
      <label for="${id}"><strong>${esc(host.alias)}</strong>
      <span id="${id}-details" class="import-details">${esc(details.join(' · '))}${reason ? ' — ' : ''}${reason}</span></label>
    </li>`;
}

function listHtml(dialog) {
  const l = dialog.listing ?? {};
  const hosts = Array.isArray(l.hosts) ? l.hosts : [];
  const parts = [];
  if (l.path) parts.push(`<p class="muted">Hosts in ${esc(l.path)}, as ${l.resolver === 'libssh' ? 'libssh' : 'ssh'} resolves them. The file is not changed.</p>`);
  if (l.notice) parts.push(bannerHtml(l.notice, 'warn'));
  if (l.error) parts.push(bannerHtml(l.error, 'error'));
  if (!l.error && !hosts.length) parts.push('<p>The SSH configuration names no hosts.</p>');
  if (hosts.length) {
    parts.push(`<fieldset class="import-list"><legend>Hosts</legend><ul>${hosts.map((h, i) => hostRow(h, i, dialog.chosen)).join('')}</ul></fieldset>`);
    const opts = ['backup', 'postgres']
      .map((t) => `<option value="${t}"${t === dialog.type ? ' selected' : ''}>${esc(typeLabel(t))}</option>`)
      .join('');
    parts.push(`<label class="field"><span>Connection type</span><select id="import-type">${opts}</select></label>`);
  }
  if (dialog.error) parts.push(bannerHtml(dialog.error, 'error'));
  const busy = dialog.phase === 'importing';
  const none = !dialog.chosen.length || busy;
  parts.push(`<div class="actions end">
      <button type="button" id="close-dialog" class="ghost" data-safe>Cancel</button>
      ${hosts.length ? `<button type="button" id="confirm-import" class="primary"${none ? ' disabled' : ''}>${busy ? 'Importing…' : 'Import'}</button>` : ''}
    </div>`);
  return parts.join('');
}

function doneHtml(dialog) {
  const lines = outcomeLines(dialog.outcome);
  const items = lines.map((l) => `<li class="import-${l.kind}">${esc(l.text)}</li>`).join('');
  return `<ul class="import-outcome" role="status">${items || '<li>Nothing was imported.</li>'}</ul>
    <div class="actions end"><button type="button" id="close-dialog" class="primary" data-safe>Close</button></div>`;
}

export function importDialogHtml(dialog) {
  let body = '';
  if (dialog.phase === 'loading') {
    body = `<p role="status">Reading the SSH configuration…</p>
      <div class="actions end"><button type="button" id="close-dialog" class="ghost" data-safe>Cancel</button></div>`;
  } else if (dialog.phase === 'done') {
    body = doneHtml(dialog);
  } else {
    body = listHtml(dialog);
  }
  return modalHtml(`<h2>${IMPORT_TITLE}</h2>${body}`, { wide: true, label: IMPORT_TITLE });
}

// ---- actions ---------------------------------------------------------------

// An answer for a dialog that was closed or replaced meanwhile is dropped.
const current = (dialog) => state.dialog === dialog;

export async function openImportDialog() {
  const dialog = newImportDialog();
  state.dialog = dialog;
  drawModal();
  try {
    dialog.listing = await api.sshConfigHosts();
  } catch (err) {
    dialog.listing = { hosts: [], error: errorText(err) };
  }
  if (!current(dialog)) return;
  dialog.chosen = keepChosen(dialog.chosen, dialog.listing);
  dialog.phase = 'list';
  drawModal();
}

async function runImport(dialog) {
  dialog.phase = 'importing';
  dialog.error = '';
  drawModal();
  // In the file's order, so that a host is made before those that jump
  // through it and is then reused as their jump host.
  const aliases = (dialog.listing?.hosts ?? []).map((h) => h.alias).filter((a) => dialog.chosen.includes(a));
  try {
    dialog.outcome = await api.importSSHConfigHosts(aliases, dialog.type);
    if (!current(dialog)) return;
    dialog.phase = 'done';
    const first = (dialog.outcome?.created ?? []).find((p) => !p.jumpHost);
    if (first) state.selectedId = first.profileId;
    setBanner('');
  } catch (err) {
    if (!current(dialog)) return;
    dialog.phase = 'list';
    dialog.error = errorText(err);
  }
  // The list behind the dialog shows the new connections at once.
  await refresh(true);
}

export function wireImportDialog(host, dialog) {
  const confirm = host.querySelector('#confirm-import');
  for (const box of host.querySelectorAll('input[data-alias]')) {
    // A box changes the choice and the Import button only: drawing the
    // dialog again would move the focus away from the box.
    box.addEventListener('change', () => {
      const alias = box.dataset.alias;
      dialog.chosen = dialog.chosen.filter((a) => a !== alias);
      if (box.checked) dialog.chosen.push(alias);
      if (confirm) confirm.disabled = !dialog.chosen.length;
    });
  }
  host.querySelector('#import-type')?.addEventListener('change', (e) => {
    dialog.type = e.currentTarget.value === 'postgres' ? 'postgres' : 'backup';
  });
  confirm?.addEventListener('click', () => {
    if (dialog.chosen.length && dialog.phase === 'list') runImport(dialog);
  });
}
