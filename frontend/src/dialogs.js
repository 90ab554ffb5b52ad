// The connect flow with its follow-up prompts (secret, new host key,
// changed host key) and the delete confirmation, all drawn into the modal
// host by the connections screen.
import { api } from './bridge.js';
import { render, refresh, setBanner } from './screen.js';
import { state } from './state.js';
import { importDialogHtml, wireImportDialog } from './import.js';
import {
  esc,
  errorText,
  emptySecret,
  modalHtml,
  bannerHtml,
  secretPromptHtml,
  hostPromptHtml,
  changedKeyPromptHtml,
} from './util.js';

// What the program's answer to a connect asks the page to do next.
export function connectOutcome(result) {
  if (result?.needsPassword || result?.needsPassphrase) return 'secret';
  if (result?.needsHostApproval) return 'host';
  if (result?.hostKeyChanged) return 'changed';
  if (result?.ok) return 'ok';
  return 'failed';
}

// What the answer to a connect leaves in the state. The editor, when the
// user opened it while the call ran, is not disturbed: no prompt opens over
// it and its banner stays its own; the card shows the tunnel's state once
// the editor is left.
export function afterConnect(s, id, secret, result) {
  if (s.mode === 'edit') {
    s.pendingSecret = emptySecret();
    return s;
  }
  const outcome = connectOutcome(result);
  if (outcome === 'secret' || outcome === 'host') {
    s.dialog = { kind: outcome, result, id };
    s.pendingSecret = secret;
  } else if (outcome === 'changed') {
    s.dialog = { kind: 'changed', result, id };
  } else if (outcome === 'ok') {
    s.banner = '';
    s.bannerKind = '';
    s.pendingSecret = emptySecret();
    s.dialog = null;
  } else {
    s.banner = result?.message || 'Connection failed.';
    s.bannerKind = 'error';
    s.pendingSecret = emptySecret();
  }
  return s;
}

export async function connectFlow(id, secret) {
  state.busy = true;
  state.connectingId = id;
  setBanner('');
  render();
  try {
    afterConnect(state, id, secret, await api.connect(id, secret));
  } catch (err) {
    if (state.mode !== 'edit') setBanner(errorText(err), 'error');
  } finally {
    state.busy = false;
    state.connectingId = '';
    await refresh(true);
  }
}

export function openDeleteDialog(profile) {
  state.dialog = { kind: 'delete', id: profile.id, name: profile.name };
  render();
}

function closeDialog() {
  state.dialog = null;
  state.pendingSecret = emptySecret();
  render();
}

// The profile a prompt is about: a jump host on the way, or the profile
// being connected itself.
export const promptTarget = (dialogId, result) => result?.promptProfileId || dialogId;

// The secret input of a retry: what the user typed before, plus the value
// of this prompt in the field it answers. A secret a jump host asked for is
// sent alone, marked as that host's, so that it is saved under it.
export function secretForRetry(pending, result, value, save, id = '') {
  const hop = promptTarget(id, result);
  const next = hop && hop !== id ? { ...emptySecret(), forProfileId: hop } : { ...emptySecret(), ...pending };
  if (result?.needsPassphrase) {
    next.passphrase = value;
    next.savePassphrase = save;
  } else {
    next.password = value;
    next.savePassword = save;
  }
  return next;
}

const cancelButton = (label = 'Cancel') =>
  `<button type="button" id="close-dialog" class="ghost" data-safe>${esc(label)}</button>`;

// A failed delete or forget leaves its dialog open; its error is repeated
// inside the dialog, where the user is looking.
const dialogError = (dialog) => (dialog.error ? bannerHtml(dialog.error, 'error') : '');

export function dialogHtml(dialog) {
  const r = dialog.result ?? {};
  switch (dialog.kind) {
    case 'import':
      return importDialogHtml(dialog);
    case 'delete':
      return modalHtml(
        `<h2>${esc(`Delete ${dialog.name ?? ''}?`)}</h2>
        <p>The saved connection and any password stored for it will be removed. An active tunnel is disconnected.</p>
        ${dialogError(dialog)}
        <div class="actions end">
          ${cancelButton()}
          <button type="button" id="confirm-delete" class="danger">Delete</button>
        </div>`,
        { label: 'Delete connection' },
      );
    case 'secret':
      return secretPromptHtml(r, {
        form: 'secret-form',
        field: 'secret-value',
        save: 'secret-save',
        ok: 'confirm-secret',
        okLabel: 'Connect',
        cancel: cancelButton(),
      });
    case 'host':
      return hostPromptHtml(
        r,
        '<p class="muted">The key is saved on this computer and checked the next time you connect. It is not sent anywhere else.</p>',
        `${cancelButton()}
        <button type="button" id="confirm-host" class="primary">Trust and Connect</button>`,
      );
    case 'changed':
      return changedKeyPromptHtml(
        r,
        `<p class="muted">The stored key was not replaced. Forgetting the key saved by Zevrin Connect does not change your OpenSSH known_hosts file. The next connection must be approved again.</p>
        ${dialogError(dialog)}`,
        `${cancelButton('Close')}
        <button type="button" id="forget-host" class="danger">Forget Saved Key</button>`,
      );
    default:
      return '';
  }
}

async function confirmDelete(dialog) {
  try {
    await api.remove(dialog.id);
    if (state.selectedId === dialog.id) state.selectedId = '';
    state.dialog = null;
    setBanner('Connection deleted.');
  } catch (err) {
    setBanner(errorText(err), 'error');
    if (state.dialog === dialog) dialog.error = errorText(err);
  }
  await refresh(true);
}

function confirmSecret(doc, dialog) {
  const value = doc.querySelector('#secret-value').value;
  const save = doc.querySelector('#secret-save').checked;
  const secret = secretForRetry(state.pendingSecret, dialog.result, value, save, dialog.id);
  state.dialog = null;
  connectFlow(dialog.id, secret);
}

async function confirmHost(dialog) {
  const retry = state.pendingSecret;
  try {
    await api.approve(promptTarget(dialog.id, dialog.result), dialog.result?.fingerprint ?? '');
  } catch (err) {
    state.dialog = null;
    setBanner(errorText(err), 'error');
    render();
    return;
  }
  state.dialog = null;
  await connectFlow(dialog.id, retry);
}

async function forgetHost(dialog) {
  try {
    await api.forget(promptTarget(dialog.id, dialog.result));
    state.dialog = null;
    setBanner('The key saved by Zevrin Connect was removed. Connect again to review the new key.', 'warn');
  } catch (err) {
    setBanner(errorText(err), 'error');
    if (state.dialog === dialog) dialog.error = errorText(err);
  }
  render();
}

export function wireDialog(doc, host, dialog) {
  host.querySelector('#close-dialog')?.addEventListener('click', closeDialog);
  if (dialog.kind === 'import') wireImportDialog(host, dialog);
  host.querySelector('#confirm-delete')?.addEventListener('click', (e) => {
    e.currentTarget.disabled = true;
    confirmDelete(dialog);
  });
  const form = host.querySelector('#secret-form');
  if (form) {
    form.addEventListener('submit', (e) => {
      e.preventDefault();
      confirmSecret(doc, dialog);
    });
  }
  host.querySelector('#confirm-host')?.addEventListener('click', (e) => {
    e.currentTarget.disabled = true;
    confirmHost(dialog);
  });
  host.querySelector('#forget-host')?.addEventListener('click', () => forgetHost(dialog));
}
