// The connection editor: the profile's fields, the secrets to save or
// remove, and the key tools (public-key area, generation panel). The draft
// and the key state live in state.js; the form is read into the draft on a
// choice change, before a save and after a generation, so a redraw keeps
// what was typed.
import { api } from './bridge.js';
import { render, refresh, setBanner } from './screen.js';
import { state, leaveEditor, DEFAULT_KEY_NAME } from './state.js';
import { esc, errorText, emptySecret, bannerHtml, PORT_DEFAULTS } from './util.js';
import {
  inspectKey,
  keyAreaHtml,
  suggestionFrom,
  suggestLabel,
  rememberedSecret,
  keyStateAfterGenerate,
  PASSPHRASE_MISMATCH,
} from './keys.js';

export const AUTH_CHOICES = [
  ['existing', 'Use Existing SSH Key'],
  ['generate', 'Generate New SSH Key'],
  ['agent', 'SSH Agent'],
  ['password', 'SSH Password'],
];
const CHOICE_VALUES = AUTH_CHOICES.map(([v]) => v);

export const GENERATE_FIRST = 'Generate a key, or choose Use Existing SSH Key.';

export const DIRECT = 'None (direct connection)';

// The choices of the Jump host field for the profile selfId ("" for a new
// one): a direct connection, then every other saved profile in the list's
// order, less those that reach this one through their own jump hosts, which
// the program would refuse as a loop.
export function jumpChoices(profiles, selfId) {
  const byId = new Map(profiles.map((v) => [v?.profile?.id, v?.profile]));
  const reaches = (p) => {
    const seen = new Set();
    for (let q = p; q?.jumpProfileId && !seen.has(q.id); q = byId.get(q.jumpProfileId)) {
      if (q.jumpProfileId === selfId) return true;
      seen.add(q.id);
    }
    return false;
  };
  const others = profiles
    .map((v) => v?.profile)
    .filter((p) => p?.id && p.id !== selfId && !(selfId && reaches(p)))
    .map((p) => [p.id, p.name]);
  return [['', DIRECT], ...others];
}

export function draftFromProfile(profile) {
  return { ...profile, privateKeyPath: profile?.privateKeyPath ?? '' };
}

export function authChoiceFor(method) {
  if (method === 'agent') return 'agent';
  if (method === 'password') return 'password';
  return 'existing';
}

export function authMethodFor(choice) {
  if (choice === 'agent') return 'agent';
  if (choice === 'password') return 'password';
  return 'privatekey';
}

// A number field as the program receives it: the decimal value, the default
// only when the text is no finite number; an empty field is 0 and left for
// the program's validation to judge.
export function numberField(text, fallback) {
  const value = Number(text);
  return Number.isFinite(value) ? value : fallback;
}

// Reads the enabled fields (name to text, boxes to booleans) into a new
// draft. Fields of a hidden choice are disabled and absent, which is how a
// hidden key path keeps the previous one.
export function readDraft(values, previous, prevChoice, prevKeyName) {
  const type = values.type === 'postgres' ? 'postgres' : 'backup';
  const defaults = PORT_DEFAULTS[type];
  const authChoice = CHOICE_VALUES.includes(values.authChoice) ? values.authChoice : prevChoice;
  const keyPath = 'privateKeyPath' in values ? values.privateKeyPath : previous.privateKeyPath ?? '';
  const name = String(values.keyName ?? '').trim();
  return {
    authChoice,
    keyName: name || prevKeyName,
    draft: {
      ...previous,
      id: previous.id ?? '',
      name: values.name ?? '',
      type,
      sshHost: values.sshHost ?? '',
      sshPort: numberField(values.sshPort, 22),
      username: values.username ?? '',
      authMethod: authMethodFor(authChoice),
      privateKeyPath: keyPath,
      remoteHost: values.remoteHost ? values.remoteHost : '127.0.0.1',
      remotePort: numberField(values.remotePort, defaults.remotePort),
      localPort: numberField(values.localPort, defaults.localPort),
      connectTimeoutSec: numberField(values.connectTimeoutSec, 20),
      keepaliveSec: numberField(values.keepaliveSec, 30),
      maxReconnects: numberField(values.maxReconnects, 5),
      jumpProfileId: 'jumpProfileId' in values ? values.jumpProfileId : previous.jumpProfileId ?? '',
    },
  };
}

// Ports that still hold the other type's default follow a type change;
// ports the user chose are left alone.
export function portsAfterTypeChange(remotePort, localPort, newType) {
  const other = PORT_DEFAULTS[newType === 'postgres' ? 'backup' : 'postgres'];
  const mine = PORT_DEFAULTS[newType === 'postgres' ? 'postgres' : 'backup'];
  return {
    remotePort: Number(remotePort) === other.remotePort ? mine.remotePort : remotePort,
    localPort: Number(localPort) === other.localPort ? mine.localPort : localPort,
  };
}

// The secrets a save sends. A passphrase remembered from a generation
// stands in for an empty passphrase field when the save box is checked.
export function secretInputFrom(values, pending) {
  const input = {
    ...emptySecret(),
    passphrase: String(values.passphrase ?? ''),
    savePassphrase: values.savePassphrase === true,
    clearPassphrase: values.clearPassphrase === true,
    password: String(values.password ?? ''),
    savePassword: values.savePassword === true,
    clearPassword: values.clearPassword === true,
  };
  if (!input.clearPassphrase && !input.passphrase && input.savePassphrase && pending?.passphrase) {
    input.passphrase = pending.passphrase;
  }
  return input;
}

// The editor's secret fields and boxes as the form holds them, whatever the
// choice shown, so that a redraw puts them back as they were.
export const SECRET_FIELDS = ['password', 'passphrase', 'savePassword', 'savePassphrase', 'clearPassword', 'clearPassphrase'];

export function keptSecret(values) {
  const kept = emptySecret();
  for (const name of SECRET_FIELDS) {
    kept[name] = typeof kept[name] === 'boolean' ? values[name] === true : String(values[name] ?? '');
  }
  return kept;
}

export function savedNote(has) {
  return has ? ' (one is already saved)' : '';
}

// ---- markup ----------------------------------------------------------------

function attrs(list) {
  return list.filter(Boolean).join(' ');
}

function field(name, label, value, o = {}) {
  const type = o.type ?? 'text';
  const input = `<input ${attrs([
    `name="${name}"`,
    `type="${type}"`,
    `value="${esc(value)}"`,
    o.required ? 'required' : '',
    o.min !== undefined ? `min="${o.min}"` : '',
    o.max !== undefined ? `max="${o.max}"` : '',
    o.placeholder ? `placeholder="${esc(o.placeholder)}"` : '',
    type === 'text' ? 'spellcheck="false" autocomplete="off"' : '',
    type === 'password' ? 'autocomplete="new-password"' : '',
  ])} />`;
  const cls = o.wide ? 'field wide' : 'field';
  const auth = o.auth ? ` data-auth="${o.auth}"` : '';
  return `<label class="${cls}"${auth}><span>${esc(label)}</span>${input}</label>`;
}

function box(name, label, checked, auth) {
  return `<label class="check wide" data-auth="${auth}"><input type="checkbox" name="${name}"${checked ? ' checked' : ''} /> <em>${esc(label)}</em></label>`;
}

function choice(name, label, value, options, o = {}) {
  const opts = options
    .map(([v, text]) => `<option value="${esc(v)}"${v === value ? ' selected' : ''}>${esc(text)}</option>`)
    .join('');
  const cls = o.wide ? 'field wide' : 'field';
  return `<label class="${cls}"><span>${esc(label)}</span><select name="${name}">${opts}</select></label>`;
}

export function keyPanelHtml(s) {
  const secret = s.showKeySecret ? 'text' : 'password';
  const off = s.keyBusy ? ' disabled' : '';
  const generateLabel = s.keyBusy ? 'Generating…' : 'Generate Key';
  return `<div class="key-panel wide" data-auth="generate">
      <h3>Generate SSH Key</h3>
      <p class="muted">Create a secure SSH key for connecting to your server. Your private key stays on this computer.</p>
      <div class="grid two">
        <label class="field wide"><span>Key name</span><input name="keyName" type="text" value="${esc(s.keyName)}" spellcheck="false" autocomplete="off" /></label>
        <div class="field">
          <label for="new-passphrase"><span>Passphrase (optional)</span></label>
          <div class="with-button"><input id="new-passphrase" name="newPassphrase" type="${secret}" autocomplete="new-password" />
          <button type="button" id="toggle-key-secret" class="ghost">${s.showKeySecret ? 'Hide' : 'Show'}</button></div>
        </div>
        <label class="field"><span>Confirm passphrase</span><input name="confirmPassphrase" type="${secret}" autocomplete="new-password" /></label>
        <label class="check wide"><input type="checkbox" name="rememberPassphrase" /> <em>Remember passphrase in the operating system credential store</em></label>
      </div>
      <div id="key-error" class="banner error" role="alert"${s.keyError ? '' : ' hidden'}>${esc(s.keyError)}</div>
      <div class="actions">
        <button type="button" id="generate-key" class="primary"${off}>${generateLabel}</button>
        <button type="button" id="cancel-generate" class="ghost"${off}>Cancel</button>
        <button type="button" id="use-suggested" class="ghost"${s.keySuggestion ? '' : ' hidden'}>${esc(suggestLabel(s.keySuggestion))}</button>
      </div>
    </div>`;
}

export function editorHtml(s) {
  const d = s.draft;
  const view = s.profiles.find((v) => v?.profile?.id === s.selectedId && s.selectedId) ?? null;
  const banner = s.banner ? bannerHtml(s.banner, 'error') : '';
  // Boxes come back as the user left them; before any redraw the save box
  // offers a passphrase remembered from a generation.
  const kept = s.editorSecret ?? { ...emptySecret(), savePassphrase: Boolean(s.pendingKeySecret) };
  return `<section class="card editor-card">
    <form id="editor" novalidate>
      <h2>${d.id ? 'Edit connection' : 'Add connection'}</h2>
      <div class="grid two">
        ${field('name', 'Name', d.name, { required: true, wide: true })}
        ${choice('type', 'Type', d.type, [['backup', 'Zevrin Backup'], ['postgres', 'PostgreSQL / PostGIS']])}
        ${choice('authChoice', 'SSH authentication', s.authChoice, AUTH_CHOICES)}
        ${field('sshHost', 'SSH host', d.sshHost, { required: true, placeholder: 'ssh.example.com' })}
        ${field('sshPort', 'SSH port', d.sshPort, { type: 'number', min: 1, max: 65535 })}
        ${field('username', 'SSH username', d.username, { required: true, wide: true })}
        ${choice('jumpProfileId', 'Jump host', d.jumpProfileId ?? '', jumpChoices(s.profiles, d.id), { wide: true })}
        <div class="field wide" data-auth="existing">
          <label for="private-key-path"><span>Private key</span></label>
          <div class="with-button"><input id="private-key-path" name="privateKeyPath" type="text" value="${esc(d.privateKeyPath)}" spellcheck="false" autocomplete="off" />
          <button type="button" id="browse" class="ghost">Browse</button></div>
          <div id="existing-key-extra" class="key-area">${keyAreaHtml(s.keyInfo, s.keyNotice)}</div>
        </div>
        ${field('passphrase', 'Key passphrase', '', { type: 'password', auth: 'existing', wide: true })}
        ${box('savePassphrase', `Save passphrase in the operating system credential store${savedNote(view?.hasSavedPassphrase)}`, kept.savePassphrase, 'existing')}
        ${box('clearPassphrase', 'Remove saved passphrase', kept.clearPassphrase, 'existing')}
        ${keyPanelHtml(s)}
        ${field('password', 'SSH password', '', { type: 'password', auth: 'password', wide: true })}
        ${box('savePassword', `Save password in the operating system credential store${savedNote(view?.hasSavedPassword)}`, kept.savePassword, 'password')}
        ${box('clearPassword', 'Remove saved password', kept.clearPassword, 'password')}
        ${field('remoteHost', 'Remote host', d.remoteHost)}
        ${field('remotePort', 'Remote port', d.remotePort, { type: 'number', min: 1, max: 65535 })}
        ${field('localPort', 'Local port', d.localPort, { type: 'number', min: 1024, max: 65535, wide: true })}
      </div>
      <p class="muted">Remote host is the address as seen from the SSH server. Zevrin Backup is usually 127.0.0.1:8090. PostgreSQL may be a private address reachable from that server.</p>
      <details class="advanced">
        <summary>Advanced</summary>
        <div class="grid three">
          ${field('connectTimeoutSec', 'Timeout (seconds)', d.connectTimeoutSec, { type: 'number', min: 1, max: 120 })}
          ${field('keepaliveSec', 'Keepalive (seconds)', d.keepaliveSec, { type: 'number', min: 5, max: 300 })}
          ${field('maxReconnects', 'Reconnect attempts', d.maxReconnects, { type: 'number', min: 0, max: 20 })}
        </div>
      </details>
      ${banner}
      <div class="actions">
        <button type="submit" class="primary"${s.busy ? ' disabled' : ''}>${s.saving ? 'Saving…' : 'Save'}</button>
        <button type="button" id="cancel-edit" class="ghost">Cancel</button>
      </div>
    </form>
  </section>`;
}

// ---- wiring ----------------------------------------------------------------

// The enabled fields, as readDraft and secretInputFrom take them.
export function formValues(form) {
  const values = {};
  for (const el of form.elements) {
    if (!el.name || el.disabled) continue;
    values[el.name] = el.type === 'checkbox' ? el.checked : el.value;
  }
  return values;
}

function readForm(form) {
  const r = readDraft(formValues(form), state.draft, state.authChoice, state.keyName);
  state.draft = r.draft;
  state.authChoice = r.authChoice;
  state.keyName = r.keyName;
}

// Before the editor is drawn again: the draft and the secret fields (read
// even where their choice is hidden) take what the form holds now.
function keepForm(form) {
  readForm(form);
  const values = {};
  for (const name of SECRET_FIELDS) {
    const el = form.elements[name];
    if (el) values[name] = el.type === 'checkbox' ? el.checked : el.value;
  }
  state.editorSecret = keptSecret(values);
}

// An answer that arrives after its form was drawn again or left belongs to
// a form the user no longer sees.
const shown = (form) => form.isConnected && state.mode === 'edit';

// The editor stays as it is; only what a running call changes is updated.
export function updateEditorBusy(host) {
  const submit = host.querySelector('#editor button[type=submit]');
  if (submit) submit.disabled = state.busy;
}

// Elements of another authentication choice are hidden and their fields
// disabled, so they are neither seen nor submitted.
export function showAuth(form, choiceValue) {
  for (const el of form.querySelectorAll('[data-auth]')) {
    const mine = el.dataset.auth === choiceValue;
    el.hidden = !mine;
    for (const f of el.querySelectorAll('input, select, button')) f.disabled = !mine;
  }
}

function dropRememberedIfOther(form, path) {
  if (state.pendingKeySecret && path !== state.draft.privateKeyPath) {
    state.pendingKeySecret = null;
    form.elements.savePassphrase.checked = false;
  }
}

async function save(form) {
  keepForm(form);
  if (state.authChoice === 'generate' && !state.draft.privateKeyPath) {
    setBanner(GENERATE_FIRST, 'error');
    render();
    return;
  }
  const input = secretInputFrom(formValues(form), state.pendingKeySecret);
  state.busy = true;
  state.saving = true;
  const submit = form.querySelector('button[type=submit]');
  submit.disabled = true;
  submit.textContent = 'Saving…';
  let failure = null;
  let view = null;
  try {
    view = await api.save(state.draft, input);
  } catch (err) {
    failure = errorText(err);
  }
  state.busy = false;
  state.saving = false;
  const mine = shown(form);
  if (failure === null) {
    // Another editor opened meanwhile stays as the user has it.
    if (mine || state.mode !== 'edit') {
      state.selectedId = view?.profile?.id ?? state.selectedId;
      leaveEditor(state);
      setBanner('Saved.');
    }
    await refresh(true);
    return;
  }
  if (mine) {
    keepForm(form);
    setBanner(failure, 'error');
    render();
  } else if (state.mode !== 'edit') {
    setBanner(failure, 'error');
    render();
  } else {
    updateEditorBusy(form.ownerDocument);
  }
}

function updateKeyError(host) {
  const box = host.querySelector('#key-error');
  if (box) {
    box.textContent = state.keyError;
    box.hidden = !state.keyError;
  }
  const use = host.querySelector('#use-suggested');
  if (use) {
    use.textContent = suggestLabel(state.keySuggestion);
    use.hidden = !state.keySuggestion;
  }
}

let generateRun = 0;

async function generate(doc, form) {
  if (state.keyBusy) return;
  const el = form.elements;
  const name = el.keyName.value.trim();
  const passphrase = el.newPassphrase.value;
  const confirmation = el.confirmPassphrase.value;
  const remember = el.rememberPassphrase.checked;
  const host = form;
  if (passphrase !== confirmation) {
    state.keyError = PASSPHRASE_MISMATCH;
    state.keySuggestion = '';
    updateKeyError(host);
    return;
  }
  const run = ++generateRun;
  state.keyBusy = true;
  const button = host.querySelector('#generate-key');
  button.disabled = true;
  button.textContent = 'Generating…';
  host.querySelector('#cancel-generate').disabled = true;
  state.keyError = '';
  updateKeyError(host);
  try {
    const key = await api.generateKey(name || DEFAULT_KEY_NAME, passphrase, confirmation);
    if (!shown(form)) return;
    let command = '';
    try {
      command = String((await api.setupCommand(key.publicKey)) ?? '');
    } catch {
      command = '';
    }
    if (!shown(form)) return;
    keepForm(form);
    state.draft.privateKeyPath = key.privateKeyPath;
    state.draft.authMethod = 'privatekey';
    state.authChoice = 'existing';
    state.pendingKeySecret = rememberedSecret(passphrase, remember);
    // A passphrase typed for the previous key file does not open the new one.
    state.editorSecret.passphrase = '';
    state.editorSecret.savePassphrase = Boolean(state.pendingKeySecret);
    Object.assign(state, keyStateAfterGenerate(key, command, state.draft.username));
    state.keyBusy = false;
    render();
  } catch (err) {
    if (!shown(form)) return;
    state.keyError = errorText(err);
    state.keySuggestion = suggestionFrom(state.keyError);
    updateKeyError(host);
  } finally {
    // A generation started later, in an editor opened since, owns the panel.
    if (run === generateRun) {
      state.keyBusy = false;
      const current = doc.getElementById('editor');
      if (current) {
        current.querySelector('#generate-key').textContent = 'Generate Key';
        showAuth(current, state.authChoice);
      }
    }
  }
}

function wireKeyPanel(doc, form) {
  const panel = form.querySelector('.key-panel');
  panel.addEventListener('keydown', (e) => {
    if (e.key === 'Enter' && e.target.tagName === 'INPUT') e.preventDefault();
  });
  const el = form.elements;
  form.querySelector('#toggle-key-secret').addEventListener('click', (e) => {
    state.showKeySecret = !state.showKeySecret;
    const type = state.showKeySecret ? 'text' : 'password';
    el.newPassphrase.type = type;
    el.confirmPassphrase.type = type;
    e.currentTarget.textContent = state.showKeySecret ? 'Hide' : 'Show';
  });
  form.querySelector('#use-suggested').addEventListener('click', () => {
    if (!state.keySuggestion) return;
    el.keyName.value = state.keySuggestion;
    state.keyName = state.keySuggestion;
    state.keyError = '';
    state.keySuggestion = '';
    updateKeyError(form);
  });
  form.querySelector('#cancel-generate').addEventListener('click', () => {
    el.newPassphrase.value = '';
    el.confirmPassphrase.value = '';
    el.rememberPassphrase.checked = false;
    state.keyError = '';
    state.keySuggestion = '';
    state.showKeySecret = false;
    keepForm(form);
    state.authChoice = 'existing';
    state.draft.authMethod = 'privatekey';
    render();
  });
  form.querySelector('#generate-key').addEventListener('click', () => generate(doc, form));
}

export function wireEditor(doc, host) {
  const form = host.querySelector('#editor');
  const el = form.elements;
  // Typed secrets go back as field values, never into the markup.
  if (state.editorSecret) {
    el.password.value = state.editorSecret.password;
    el.passphrase.value = state.editorSecret.passphrase;
  }
  showAuth(form, state.authChoice);
  if (state.authChoice === 'existing') inspectKey(doc, state.draft.privateKeyPath);
  el.type.addEventListener('change', () => {
    const ports = portsAfterTypeChange(el.remotePort.value, el.localPort.value, el.type.value);
    el.remotePort.value = ports.remotePort;
    el.localPort.value = ports.localPort;
  });
  el.authChoice.addEventListener('change', () => {
    readForm(form);
    showAuth(form, state.authChoice);
    if (state.authChoice === 'existing') inspectKey(doc, state.draft.privateKeyPath);
  });
  el.privateKeyPath.addEventListener('change', () => {
    dropRememberedIfOther(form, el.privateKeyPath.value.trim());
    inspectKey(doc, el.privateKeyPath.value);
  });
  form.querySelector('#browse').addEventListener('click', async () => {
    let path = '';
    try {
      path = String((await api.pickKey()) ?? '');
    } catch (err) {
      if (!shown(form)) return;
      keepForm(form);
      setBanner(errorText(err), 'error');
      render();
      return;
    }
    if (!shown(form)) return;
    if (!path) return;
    dropRememberedIfOther(form, path);
    el.privateKeyPath.value = path;
    state.draft.privateKeyPath = path;
    inspectKey(doc, path);
  });
  wireKeyPanel(doc, form);
  form.addEventListener('submit', (e) => {
    e.preventDefault();
    if (!state.busy) save(form);
  });
  host.querySelector('#cancel-edit').addEventListener('click', () => {
    leaveEditor(state);
    setBanner('');
    render();
  });
  if (!state.keyDialog) el.name.focus();
}
