// Helpers shared by every screen: escaping, error text, labels, the empty
// secret input, banners and the modal frame. Everything here is pure so the
// unit tests can hold it to its rules.

const ESCAPES = { '&': '&amp;', '<': '&lt;', '>': '&gt;', '"': '&quot;', "'": '&#39;' };

// Every user-, server- or program-supplied text goes through this before it
// reaches markup.
export function esc(value) {
  return String(value ?? '').replace(/[&<>"']/g, (c) => ESCAPES[c]);
}

export function errorText(err) {
  if (err instanceof Error && err.message) return err.message;
  const text = err === undefined || err === null ? '' : String(err);
  return text || 'Something went wrong.';
}

export function emptySecret() {
  return {
    password: '',
    passphrase: '',
    savePassword: false,
    savePassphrase: false,
    clearPassword: false,
    clearPassphrase: false,
  };
}

export function newDraft(type = 'backup') {
  return {
    id: '',
    name: '',
    type,
    sshHost: '',
    sshPort: 22,
    username: '',
    authMethod: 'privatekey',
    privateKeyPath: '',
    remoteHost: '127.0.0.1',
    remotePort: 8090,
    localPort: 18090,
    connectTimeoutSec: 20,
    keepaliveSec: 30,
    maxReconnects: 5,
    jumpProfileId: '',
  };
}

// The name of the saved profile that profile is reached through, or "" for
// a direct connection (and for a jump host that is not in the list).
export function jumpHostName(profiles, profile) {
  const id = profile?.jumpProfileId;
  if (!id) return '';
  return profiles.find((v) => v?.profile?.id === id)?.profile?.name ?? '';
}

export const PORT_DEFAULTS = {
  backup: { remotePort: 8090, localPort: 18090 },
  postgres: { remotePort: 5432, localPort: 15432 },
};

export function typeLabel(type) {
  return type === 'postgres' ? 'PostgreSQL / PostGIS' : 'Zevrin Backup';
}

export function authLabel(method) {
  if (method === 'agent') return 'SSH agent';
  if (method === 'password') return 'Password';
  return 'Private key';
}

// A Map, not an object literal: a state text such as "constructor" must not
// find a property of Object's prototype.
const STATE_LABELS = new Map([
  ['connected', 'Connected'],
  ['connecting', 'Connecting'],
  ['reconnecting', 'Reconnecting'],
  ['error', 'Error'],
]);

export function stateLabel(state) {
  return STATE_LABELS.get(state) ?? 'Disconnected';
}

export function isActive(state) {
  return state === 'connected' || state === 'connecting' || state === 'reconnecting';
}

export function bannerHtml(text, kind = '') {
  const cls = kind ? `banner ${esc(kind)}` : 'banner';
  return `<div class="${cls}" role="status">${esc(text)}</div>`;
}

// The notice for an answer of CredentialStoreStatus: "" when secrets can be
// saved or the answer is not understood (an unknown answer must not claim
// that the store is missing).
export const NO_CREDENTIAL_STORE =
  'No credential store is reachable: passwords and passphrases can be typed but not saved.';

export function credentialStoreNotice(status) {
  if (!status || typeof status !== 'object' || status.available !== false) return '';
  const message = typeof status.message === 'string' ? status.message.trim() : '';
  return message || NO_CREDENTIAL_STORE;
}

// A dialog is a full-window backdrop holding one card; `inner` is markup
// the caller has already escaped.
export function modalHtml(inner, { warn = false, wide = false, label = '' } = {}) {
  const classes = ['card', 'modal'];
  if (warn) classes.push('warn-box');
  if (wide) classes.push('wide');
  const aria = label ? ` aria-label="${esc(label)}"` : '';
  return `<div class="modal-backdrop"><section class="${classes.join(' ')}" role="dialog" aria-modal="true"${aria}>${inner}</section></div>`;
}

// The password or passphrase question, shared by the connect flow and the
// Files screen; each names its own ids and confirm button.
export function secretPromptHtml(result, { form, field, save, ok, okLabel, cancel }) {
  const passphrase = Boolean(result?.needsPassphrase);
  const title = passphrase ? 'Private key passphrase' : 'SSH password';
  return modalHtml(
    `<form id="${form}" novalidate>
      <h2>${esc(title)}</h2>
      <p>${esc(result?.message)}</p>
      <label class="field">
        <span>${passphrase ? 'Passphrase' : 'Password'}</span>
        <input id="${field}" type="password" autocomplete="off" spellcheck="false" />
      </label>
      <label class="check">
        <input id="${save}" type="checkbox" />
        <span>Save in the operating system credential store</span>
      </label>
      <div class="actions end">
        ${cancel}
        <button type="submit" id="${ok}" class="primary">${esc(okLabel)}</button>
      </div>
    </form>`,
    { label: title },
  );
}

// The host-key questions, shared by the connect flow and the Files screen:
// `extra` is what each says under the fingerprints, `buttons` its actions.
export function hostPromptHtml(result, extra, buttons) {
  return modalHtml(
    `<h2>Trust this SSH server?</h2>
    <p>${esc(result?.message)}</p>
    <div class="mono-box fingerprint">${esc(result?.keyType)}\n${esc(result?.fingerprint)}</div>
    ${extra}
    <div class="actions end">${buttons}</div>`,
    { label: 'Trust this SSH server?' },
  );
}

export function changedKeyPromptHtml(result, extra, buttons) {
  return modalHtml(
    `<h2>SSH host key changed</h2>
    <p>${esc(result?.message)}</p>
    <div class="mono-box fingerprint">Presented\n${esc(result?.fingerprint)}\n\nExpected\n${esc(result?.expectedFingerprint)}</div>
    ${extra}
    <div class="actions end">${buttons}</div>`,
    { warn: true, label: 'SSH host key changed' },
  );
}

// What a quiet refresh compares to decide whether the page must be drawn
// again: the list as the program sent it and the parts of the state that
// change what the connections side shows.
export function refreshSignature({ profiles, banner, selectedId, mode }) {
  return JSON.stringify([JSON.stringify(profiles ?? []), banner, selectedId, mode]);
}

// The quiet refresh must not redraw under a user who is typing or choosing.
export function quietRefreshAllowed(state) {
  return !(
    state.mode === 'edit' ||
    state.dialog ||
    state.keyDialog ||
    state.busy ||
    state.startupError
  );
}

// The selection after a list arrived: the first profile when none is
// selected or the selected one is gone; unchanged for an empty list, and
// while the editor is open, whose draft (or new profile) it names.
export function selectionAfterList(profiles, selectedId, mode = 'view') {
  if (!profiles.length || mode === 'edit') return selectedId;
  if (!selectedId || !profiles.some((v) => v?.profile?.id === selectedId)) {
    return profiles[0]?.profile?.id ?? '';
  }
  return selectedId;
}

export function portWarning(profile, status) {
  if (!status?.listenerActive) return '';
  const port = Number(status.endpointPort);
  if (!port || port === Number(profile.localPort)) return '';
  return `This tunnel is still listening on port ${port}. Port changes apply the next time you connect.`;
}

// The status message's banner kind, or null when the message is not shown.
export function statusBannerKind(status) {
  if (!status?.message || status.state === 'disconnected') return null;
  if (status.state === 'error') return 'warn';
  if (status.state === 'connected' && !status.remoteReachable) return 'warn';
  return '';
}
