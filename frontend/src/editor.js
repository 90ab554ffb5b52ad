// The connection form: the profile's own fields, read into the draft on
// every change so a redraw keeps what was typed. Secrets are not asked for
// here; the connect flow prompts for them and can save them.
import { api } from './bridge.js';
import { render, refresh, setBanner } from './app.js';
import { state } from './state.js';
import { esc, errorText, emptySecret, bannerHtml, PORT_DEFAULTS } from './util.js';

const AUTH_METHODS = [
  ['privatekey', 'Private key'],
  ['agent', 'SSH agent'],
  ['password', 'SSH password'],
];

export function draftFromProfile(profile) {
  return { ...profile, privateKeyPath: profile?.privateKeyPath ?? '' };
}

// A number field as the program receives it: the decimal value, the default
// only when the text is no finite number; an empty field is 0 and left for
// the program's validation to judge.
export function numberField(text, fallback) {
  const value = Number(text);
  return Number.isFinite(value) ? value : fallback;
}

// The draft after reading the form's values (field name to text).
export function draftFromValues(values, previous) {
  const type = values.type === 'postgres' ? 'postgres' : 'backup';
  const defaults = PORT_DEFAULTS[type];
  const method = ['agent', 'password', 'privatekey'].includes(values.authMethod)
    ? values.authMethod
    : previous.authMethod;
  return {
    ...previous,
    name: values.name ?? '',
    type,
    sshHost: values.sshHost ?? '',
    sshPort: numberField(values.sshPort, 22),
    username: values.username ?? '',
    authMethod: method,
    privateKeyPath: method === 'privatekey' ? values.privateKeyPath ?? '' : previous.privateKeyPath ?? '',
    remoteHost: values.remoteHost ? values.remoteHost : '127.0.0.1',
    remotePort: numberField(values.remotePort, defaults.remotePort),
    localPort: numberField(values.localPort, defaults.localPort),
    connectTimeoutSec: numberField(values.connectTimeoutSec, 20),
    keepaliveSec: numberField(values.keepaliveSec, 30),
    maxReconnects: numberField(values.maxReconnects, 5),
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

function input(name, label, value, { type = 'text', min, max, required = false, wide = false, placeholder = '', auth = '' } = {}) {
  const attrs = [
    `name="${name}"`,
    `type="${type}"`,
    `value="${esc(value)}"`,
    required ? 'required' : '',
    min !== undefined ? `min="${min}"` : '',
    max !== undefined ? `max="${max}"` : '',
    placeholder ? `placeholder="${esc(placeholder)}"` : '',
    type === 'text' ? 'spellcheck="false" autocomplete="off"' : '',
  ].filter(Boolean);
  const classes = ['field', wide ? 'wide' : ''].filter(Boolean).join(' ');
  const dataAuth = auth ? ` data-auth="${auth}"` : '';
  return `<label class="${classes}"${dataAuth}><span>${esc(label)}</span><input ${attrs.join(' ')} /></label>`;
}

function select(name, label, value, options) {
  const opts = options
    .map(([v, text]) => `<option value="${v}"${v === value ? ' selected' : ''}>${esc(text)}</option>`)
    .join('');
  return `<label class="field"><span>${esc(label)}</span><select name="${name}">${opts}</select></label>`;
}

export function editorHtml(s) {
  const d = s.draft;
  const banner = s.banner ? bannerHtml(s.banner, 'error') : '';
  return `<section class="card editor-card">
    <form id="editor" novalidate>
      <h2>${d.id ? 'Edit connection' : 'Add connection'}</h2>
      <div class="grid two">
        ${input('name', 'Name', d.name, { required: true, wide: true })}
        ${select('type', 'Type', d.type, [['backup', 'Zevrin Backup'], ['postgres', 'PostgreSQL / PostGIS']])}
        ${select('authMethod', 'SSH authentication', d.authMethod, AUTH_METHODS)}
        ${input('sshHost', 'SSH host', d.sshHost, { required: true, placeholder: 'backup.example.com' })}
        ${input('sshPort', 'SSH port', d.sshPort, { type: 'number', min: 1, max: 65535 })}
        ${input('username', 'SSH username', d.username, { required: true, wide: true })}
        ${input('privateKeyPath', 'Private key', d.privateKeyPath, { wide: true, auth: 'privatekey', placeholder: '~/.ssh/id_ed25519' })}
        ${input('remoteHost', 'Remote host', d.remoteHost)}
        ${input('remotePort', 'Remote port', d.remotePort, { type: 'number', min: 1, max: 65535 })}
        ${input('localPort', 'Local port', d.localPort, { type: 'number', min: 1024, max: 65535, wide: true })}
      </div>
      <p class="muted">Remote host is the address as seen from the SSH server. Zevrin Backup is usually 127.0.0.1:8090. PostgreSQL may be a private address reachable from that server.</p>
      <details class="advanced">
        <summary>Advanced</summary>
        <div class="grid three">
          ${input('connectTimeoutSec', 'Timeout (seconds)', d.connectTimeoutSec, { type: 'number', min: 1, max: 120 })}
          ${input('keepaliveSec', 'Keepalive (seconds)', d.keepaliveSec, { type: 'number', min: 5, max: 300 })}
          ${input('maxReconnects', 'Reconnect attempts', d.maxReconnects, { type: 'number', min: 0, max: 20 })}
        </div>
      </details>
      ${banner}
      <div class="actions">
        <button type="submit" class="primary"${s.busy ? ' disabled' : ''}>Save</button>
        <button type="button" id="cancel-edit" class="ghost">Cancel</button>
      </div>
    </form>
  </section>`;
}

function formValues(form) {
  const values = {};
  for (const el of form.elements) {
    if (el.name && !el.disabled) values[el.name] = el.value;
  }
  return values;
}

// Fields of another authentication method are hidden and disabled, so they
// are neither seen nor read.
function showAuth(form, method) {
  for (const el of form.querySelectorAll('[data-auth]')) {
    const mine = el.dataset.auth === method;
    el.hidden = !mine;
    for (const field of el.querySelectorAll('input, select, button')) field.disabled = !mine;
  }
}

async function save(form) {
  state.draft = draftFromValues(formValues(form), state.draft);
  state.busy = true;
  render();
  try {
    const view = await api.save(state.draft, emptySecret());
    state.selectedId = view?.profile?.id ?? state.selectedId;
    state.mode = 'view';
    setBanner('Saved.');
    state.busy = false;
    await refresh(true);
    return;
  } catch (err) {
    setBanner(errorText(err), 'error');
  }
  state.busy = false;
  render();
}

export function wireEditor(doc, host) {
  const form = host.querySelector('#editor');
  showAuth(form, state.draft.authMethod);
  form.addEventListener('input', () => {
    state.draft = draftFromValues(formValues(form), state.draft);
  });
  form.elements.type.addEventListener('change', () => {
    const ports = portsAfterTypeChange(form.elements.remotePort.value, form.elements.localPort.value, form.elements.type.value);
    form.elements.remotePort.value = ports.remotePort;
    form.elements.localPort.value = ports.localPort;
    state.draft = draftFromValues(formValues(form), state.draft);
  });
  form.elements.authMethod.addEventListener('change', () => {
    state.draft = draftFromValues(formValues(form), state.draft);
    showAuth(form, state.draft.authMethod);
  });
  form.addEventListener('submit', (e) => {
    e.preventDefault();
    if (!state.busy) save(form);
  });
  host.querySelector('#cancel-edit').addEventListener('click', () => {
    state.mode = 'view';
    setBanner('');
    state.pendingKeySecret = null;
    state.keyDialog = null;
    render();
  });
  form.elements.name.focus();
}
