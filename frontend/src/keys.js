// The editor's key tools that stand on their own: the public-key area
// beside a chosen private key, the rules of the key generation panel, and
// the two-page dialog that shows a new key and how to install it. Markup
// builders and rules are pure; the wiring needs the page.
import { api } from './bridge.js';
import { state, DEFAULT_KEY_NAME } from './state.js';
import { esc, errorText, modalHtml } from './util.js';

export const NO_PUBLIC_KEY = 'No public key file was found. You can still connect with the private key.';
export const PASSPHRASE_MISMATCH = 'The passphrases do not match.';

// The free name a collision error offers ("... such as id_2."), or "".
export function suggestionFrom(text) {
  const m = /such as ([A-Za-z0-9][A-Za-z0-9._-]*)\.\s*$/.exec(String(text ?? ''));
  return m ? m[1] : '';
}

export function suggestLabel(suggestion) {
  return suggestion ? `Use ${suggestion}` : 'Use suggested name';
}

// The passphrase that waits for the profile's save after a generation, or
// null: only a non-empty one the user asked to remember.
export function rememberedSecret(passphrase, remember) {
  return remember && passphrase ? { passphrase, save: true } : null;
}

// What a successful generation leaves in the key state.
export function keyStateAfterGenerate(key, command, username) {
  return {
    keyName: DEFAULT_KEY_NAME,
    showKeySecret: false,
    keySuggestion: '',
    keyNotice: '',
    keyInfo: {
      found: true,
      publicKey: key.publicKey,
      path: key.publicKeyPath,
      fingerprint: key.fingerprint,
      message: '',
    },
    keyDialog: { kind: 'created', key, command: command ?? '', username: String(username ?? '').trim(), copied: '' },
  };
}

// ---- public-key area -------------------------------------------------------

export function keyAreaHtml(info, notice) {
  if (!info) return '';
  if (info.found && info.publicKey) {
    return `<div class="key-found">
        <div class="muted">Public key fingerprint: <span class="mono">${esc(info.fingerprint)}</span></div>
        <div class="key-actions">
          <button type="button" id="copy-existing-public" class="ghost">Copy Public Key</button>
          <span id="existing-copy-status" class="muted" role="status">${esc(notice)}</span>
        </div>
      </div>`;
  }
  return `<div class="muted">${esc(info.message || NO_PUBLIC_KEY)}</div>`;
}

let inspectSeq = 0;

// Asks the program for the public key beside path and draws the area. Only
// the latest request draws, so a slow answer for an older path is dropped.
export async function inspectKey(doc, path) {
  const seq = ++inspectSeq;
  const trimmed = String(path ?? '').trim();
  if (!trimmed) {
    state.keyInfo = null;
    state.keyNotice = '';
  } else {
    let info;
    try {
      info = await api.inspectPublicKey(trimmed);
    } catch (err) {
      info = { found: false, publicKey: '', path: '', fingerprint: '', message: errorText(err) };
    }
    if (seq !== inspectSeq) return;
    state.keyInfo = info;
    // A copy status belongs to the key it copied, not to the one shown now.
    state.keyNotice = '';
  }
  drawKeyArea(doc);
}

export function drawKeyArea(doc) {
  const area = doc.getElementById('existing-key-extra');
  if (!area) return;
  area.innerHTML = keyAreaHtml(state.keyInfo, state.keyNotice);
  area.querySelector('#copy-existing-public')?.addEventListener('click', async () => {
    try {
      await api.copyPublicKey(state.keyInfo?.publicKey ?? '');
      state.keyNotice = 'Public key copied.';
    } catch (err) {
      state.keyNotice = errorText(err);
    }
    const status = doc.getElementById('existing-copy-status');
    if (status) status.textContent = state.keyNotice;
  });
}

// ---- key dialog ------------------------------------------------------------

function value(label, text) {
  return `<div class="key-value"><div class="label">${esc(label)}</div><div class="mono-box">${esc(text)}</div></div>`;
}

export function keyDialogHtml(d) {
  const key = d.key ?? {};
  const status = `<p id="copy-status" class="muted" role="status">${esc(d.copied)}</p>`;
  if (d.kind === 'setup') {
    const path = '<code>~/.ssh/authorized_keys</code>';
    const account = d.username ? ` This connection uses the account ${esc(d.username)}.` : '';
    const command = d.command
      ? `<p>Example command to append the public key on the server:</p><pre class="command">${esc(d.command)}</pre>`
      : '<p class="muted">The example command could not be prepared. Use Copy Public Key and add that line to the file.</p>';
    return modalHtml(
      `<h2>Install Your Public Key</h2>
      <p>Your SSH key has been generated, but your server must authorize the public key before you can connect.</p>
      <p>Add the public key to ${path} for the SSH account specified in the connection profile.${account}</p>
      <ol>
        <li>Log in to the remote server using an existing authorized method.</li>
        <li>Locate the SSH account's ${path} file.</li>
        <li>Append the copied public key as a new line.</li>
        <li>Save the file.</li>
        <li>Return to Zevrin Connect and click Connect.</li>
      </ol>
      ${command}
      <p>If you do not have permission to install SSH keys, send your public key to your hosting administrator or Zevrin support.</p>
      <p class="warning-line">Only share your public key. Never share your private key.</p>
      ${status}
      <div class="actions">
        <button type="button" id="copy-public" class="primary">Copy Public Key</button>
        <button type="button" id="copy-command" class="ghost"${d.command ? '' : ' disabled'}>Copy Setup Command</button>
        <button type="button" id="back-setup" class="ghost">Back</button>
        <button type="button" id="done-key" class="ghost" data-safe>Done</button>
      </div>`,
      { wide: true, label: 'Install Your Public Key' },
    );
  }
  return modalHtml(
    `<h2>SSH Key Created</h2>
    <p>Your SSH key has been created on this computer.</p>
    ${value('Private key', key.privateKeyPath)}
    ${value('Public key', key.publicKeyPath)}
    ${value('Public key fingerprint (SHA256)', key.fingerprint)}
    ${status}
    <div class="actions">
      <button type="button" id="copy-public" class="primary">Copy Public Key</button>
      <button type="button" id="view-setup" class="ghost">View Setup Instructions</button>
      <button type="button" id="done-key" class="ghost" data-safe>Done</button>
    </div>`,
    { wide: true, label: 'SSH Key Created' },
  );
}

// Wires the dialog drawn into host; redraw draws the modal host again.
export function wireKeyDialog(host, redraw) {
  const d = state.keyDialog;
  const setStatus = (text) => {
    d.copied = text;
    const line = host.querySelector('#copy-status');
    if (line) line.textContent = text;
  };
  const copy = async (fn, done) => {
    try {
      await fn(d.key?.publicKey ?? '');
      setStatus(done);
    } catch (err) {
      setStatus(errorText(err));
    }
  };
  host.querySelector('#copy-public')?.addEventListener('click', () => copy(api.copyPublicKey, 'Public key copied.'));
  host.querySelector('#copy-command')?.addEventListener('click', () => copy(api.copySetupCommand, 'Setup command copied.'));
  const page = (kind) => () => {
    d.kind = kind;
    d.copied = '';
    redraw();
  };
  host.querySelector('#view-setup')?.addEventListener('click', page('setup'));
  host.querySelector('#back-setup')?.addEventListener('click', page('created'));
  host.querySelector('#done-key')?.addEventListener('click', () => {
    state.keyDialog = null;
    redraw();
  });
}
