import { describe, expect, it } from 'vitest';
import {
  readDraft,
  portsAfterTypeChange,
  numberField,
  secretInputFrom,
  authChoiceFor,
  editorHtml,
  keyPanelHtml,
  keptSecret,
  GENERATE_FIRST,
} from '../../src/editor.js';
import { dialogHtml } from '../../src/dialogs.js';
import {
  suggestionFrom,
  suggestLabel,
  rememberedSecret,
  keyStateAfterGenerate,
  keyAreaHtml,
  keyDialogHtml,
  inspectKey,
  NO_PUBLIC_KEY,
} from '../../src/keys.js';
import { createState, state, leaveEditor } from '../../src/state.js';
import { newDraft, emptySecret } from '../../src/util.js';

const form = (extra = {}) => ({
  name: 'DB', type: 'backup', authChoice: 'existing', sshHost: 'h', sshPort: '2222', username: 'u',
  privateKeyPath: '/k', remoteHost: '10.0.0.5', remotePort: '5433', localPort: '15433',
  connectTimeoutSec: '20', keepaliveSec: '30', maxReconnects: '5', ...extra,
});

describe('reading the form into the draft', () => {
  it('reads numbers with defaults only for text that is no number', () => {
    expect(numberField('', 22)).toBe(0);
    expect(numberField('abc', 22)).toBe(22);
    expect(numberField('2222', 22)).toBe(2222);
  });

  it.each([
    // choice, the authentication method sent, whether the key path field is enabled
    ['existing', 'privatekey', true],
    ['generate', 'privatekey', false],
    ['agent', 'agent', false],
    ['password', 'password', false],
  ])('the %s choice sends %s and reads the key path only from its own field', (choice, method, keyField) => {
    const values = form({ authChoice: choice });
    if (!keyField) delete values.privateKeyPath;
    const r = readDraft(values, { ...newDraft(), id: 'p1', privateKeyPath: '/old' }, 'existing', 'k');
    expect(r.authChoice).toBe(choice);
    expect(r.draft).toMatchObject({ id: 'p1', authMethod: method, privateKeyPath: keyField ? '/k' : '/old', sshPort: 2222 });
  });

  it('applies defaults for numbers that are not numbers, and 0 for empty ones', () => {
    const r = readDraft(
      form({ type: 'postgres', sshPort: '', remoteHost: '', remotePort: 'x', localPort: 'y', connectTimeoutSec: 'z', keepaliveSec: '', maxReconnects: 'q' }),
      newDraft(), 'existing', 'k',
    );
    expect(r.draft).toMatchObject({
      type: 'postgres', sshPort: 0, remoteHost: '127.0.0.1', remotePort: 5432, localPort: 15432,
      connectTimeoutSec: 20, keepaliveSec: 0, maxReconnects: 5,
    });
    expect(readDraft(form({ type: 'x', remotePort: 'x', localPort: 'x' }), newDraft(), 'existing', 'k').draft)
      .toMatchObject({ type: 'backup', remotePort: 8090, localPort: 18090 });
  });

  it('keeps an unknown choice and an empty key name unchanged', () => {
    const r = readDraft(form({ authChoice: 'nonsense', keyName: '  ' }), newDraft(), 'agent', 'mine');
    expect(r).toMatchObject({ authChoice: 'agent', keyName: 'mine' });
    expect(readDraft(form({ keyName: ' id_work ' }), newDraft(), 'generate', 'mine').keyName).toBe('id_work');
  });
});

describe('type switch', () => {
  it.each([
    [8090, 18090, 'postgres', 5432, 15432],
    [8091, 18090, 'postgres', 8091, 15432],
    [5432, 15432, 'backup', 8090, 18090],
    [5432, 15555, 'backup', 8090, 15555],
    ['8090', '18090', 'postgres', 5432, 15432],
  ])('ports %s/%s after switching to %s', (remote, local, type, r, l) => {
    expect(portsAfterTypeChange(remote, local, type)).toEqual({ remotePort: r, localPort: l });
  });
});

describe('secrets of a save', () => {
  const pending = { passphrase: 'remembered', save: true };
  it.each([
    ['fields of a hidden choice send nothing', {}, null, emptySecret()],
    ['the remembered passphrase fills an empty field when saving', { passphrase: '', savePassphrase: true }, pending,
      { ...emptySecret(), passphrase: 'remembered', savePassphrase: true }],
    ['a typed passphrase wins', { passphrase: 'typed', savePassphrase: true }, pending,
      { ...emptySecret(), passphrase: 'typed', savePassphrase: true }],
    ['not without the save box', { passphrase: '', savePassphrase: false }, pending, emptySecret()],
    ['not when clearing', { passphrase: '', savePassphrase: true, clearPassphrase: true }, pending,
      { ...emptySecret(), savePassphrase: true, clearPassphrase: true }],
    ['password boxes', { password: 'pw', savePassword: true, clearPassword: false }, pending,
      { ...emptySecret(), password: 'pw', savePassword: true }],
  ])('%s', (_, values, remembered, expected) => {
    expect(secretInputFrom(values, remembered)).toEqual(expected);
  });
});

describe('key generation rules', () => {
  it.each([
    ['Private and public key files named id already exists. Choose a different name, such as id_2.', 'id_2'],
    ['A private key file named my.key already exists. Choose a different name, such as my.key_2.', 'my.key_2'],
    ['A public key file named x already exists. Choose a different name.', ''],
    ['the passphrases do not match', ''],
    ['', ''],
  ])('suggestion of %j is %j', (text, name) => expect(suggestionFrom(text)).toBe(name));

  it('labels the suggestion button', () => {
    expect(suggestLabel('id_2')).toBe('Use id_2');
    expect(suggestLabel('')).toBe('Use suggested name');
  });

  it('remembers only a non-empty passphrase that the user asked to keep', () => {
    expect(rememberedSecret('pp', true)).toEqual({ passphrase: 'pp', save: true });
    expect(rememberedSecret('', true)).toBeNull();
    expect(rememberedSecret('pp', false)).toBeNull();
  });

  it('opens the created page with the new key as the found public key', () => {
    const key = { name: 'k', privateKeyPath: '/h/.ssh/k', publicKeyPath: '/h/.ssh/k.pub', publicKey: 'ssh-ed25519 AAAA zevrin-connect', fingerprint: 'SHA256:x' };
    expect(keyStateAfterGenerate(key, 'cmd', ' me ')).toEqual({
      keyName: 'zevrin_connect_ed25519', showKeySecret: false, keySuggestion: '', keyNotice: '',
      keyInfo: { found: true, publicKey: key.publicKey, path: key.publicKeyPath, fingerprint: 'SHA256:x', message: '' },
      keyDialog: { kind: 'created', key, command: 'cmd', username: 'me', copied: '' },
    });
  });
});

describe('editor markup', () => {
  const editing = (extra = {}) => ({ ...createState(), mode: 'edit', ...extra });

  it('heads a new draft "Add connection" and a saved one "Edit connection"', () => {
    expect(editorHtml(editing())).toContain('<h2>Add connection</h2>');
    expect(editorHtml(editing({ draft: { ...newDraft(), id: 'p1' } }))).toContain('<h2>Edit connection</h2>');
  });

  it('marks every field of a choice with its choice', () => {
    const html = editorHtml(editing());
    for (const [name, choice] of [['privateKeyPath', 'existing'], ['passphrase', 'existing'], ['savePassphrase', 'existing'],
      ['clearPassphrase', 'existing'], ['password', 'password'], ['savePassword', 'password'], ['clearPassword', 'password']]) {
      const at = html.indexOf(`name="${name}"`);
      expect(at, name).toBeGreaterThan(0);
      // The nearest marked element before the field is its choice's.
      expect(html.lastIndexOf('data-auth="', at), name).toBe(html.lastIndexOf(`data-auth="${choice}"`, at));
    }
    expect(html).toContain('<div class="key-panel wide" data-auth="generate">');
  });

  it('notes saved secrets of the selected profile and checks the save box while a passphrase is remembered', () => {
    const view = { profile: { ...newDraft(), id: 'p1' }, hasSavedPassword: true, hasSavedPassphrase: false };
    const s = editing({ profiles: [view], selectedId: 'p1', draft: view.profile });
    let html = editorHtml(s);
    expect(html).toContain('Save password in the operating system credential store (one is already saved)');
    expect(html).toContain('Save passphrase in the operating system credential store</em>');
    expect(html).toMatch(/name="savePassphrase" \/>/);
    html = editorHtml({ ...s, pendingKeySecret: { passphrase: 'p', save: true } });
    expect(html).toMatch(/name="savePassphrase" checked \/>/);
  });

  it('escapes what the user typed', () => {
    const html = editorHtml(editing({ draft: { ...newDraft(), name: '"><b>x' }, banner: '<i>', bannerKind: '' }));
    expect(html).toContain('value="&quot;&gt;&lt;b&gt;x"');
    expect(html).toContain('<div class="banner error" role="status">&lt;i&gt;</div>');
  });

  it('draws the generation panel from the key state', () => {
    const s = createState();
    let html = keyPanelHtml(s);
    expect(html).toContain('type="password"');
    expect(html).toContain('>Show</button>');
    expect(html).toMatch(/id="key-error" class="banner error" role="alert" hidden>/);
    expect(html).toMatch(/id="use-suggested" class="ghost" hidden>Use suggested name</);
    html = keyPanelHtml({ ...s, showKeySecret: true, keyBusy: true, keyError: 'taken', keySuggestion: 'id_2' });
    expect(html).not.toContain('type="password"');
    expect(html).toContain('>Hide</button>');
    expect(html).toMatch(/id="generate-key" class="primary" disabled>/);
    expect(html).toMatch(/id="cancel-generate" class="ghost" disabled>/);
    expect(html).toMatch(/role="alert">taken</);
    expect(html).toMatch(/id="use-suggested" class="ghost">Use id_2</);
  });

  it('keeps the secret boxes and leaves typed secrets out of the markup across a redraw', () => {
    const kept = keptSecret({ password: 'hunter2', savePassword: true, passphrase: 'swordfish', clearPassphrase: true });
    expect(kept).toEqual({ ...emptySecret(), password: 'hunter2', savePassword: true, passphrase: 'swordfish', clearPassphrase: true });
    const html = editorHtml(editing({ editorSecret: kept, pendingKeySecret: { passphrase: 'p', save: true } }));
    expect(html).toMatch(/name="savePassword" checked \/>/);
    expect(html).toMatch(/name="clearPassphrase" checked \/>/);
    expect(html).toMatch(/name="clearPassword" \/>/);
    // The user unticked the box the remembered passphrase had ticked.
    expect(html).toMatch(/name="savePassphrase" \/>/);
    expect(html).not.toMatch(/hunter2|swordfish/);
  });

  it('labels the pressed button while its call runs', () => {
    expect(editorHtml(editing())).toMatch(/<button type="submit" class="primary">Save<\/button>/);
    expect(editorHtml(editing({ busy: true, saving: true }))).toMatch(/<button type="submit" class="primary" disabled>Saving…<\/button>/);
    expect(editorHtml(editing({ busy: true }))).toMatch(/<button type="submit" class="primary" disabled>Save<\/button>/);
    expect(keyPanelHtml(createState())).toMatch(/id="generate-key" class="primary">Generate Key</);
    expect(keyPanelHtml({ ...createState(), keyBusy: true })).toMatch(/id="generate-key" class="primary" disabled>Generating…</);
  });

  it('leaving forgets what only the editor held', () => {
    const s = leaveEditor(editing({
      editorSecret: keptSecret({ password: 'pw' }),
      pendingKeySecret: { passphrase: 'p', save: true },
      keyDialog: { kind: 'created' },
      draft: { ...newDraft(), name: 'kept' },
    }));
    expect(s).toMatchObject({ mode: 'view', editorSecret: null, pendingKeySecret: null, keyDialog: null });
    expect(s.draft.name).toBe('kept');
  });

  it('says what Save needs with the generate choice', () => {
    expect(GENERATE_FIRST).toBe('Generate a key, or choose Use Existing SSH Key.');
  });
});

describe('public-key area', () => {
  it.each([
    [null, ''],
    [{ found: false, message: '' }, NO_PUBLIC_KEY],
    [{ found: false, message: 'The public key file is too large to copy.' }, 'The public key file is too large to copy.'],
  ])('%j shows %j', (info, text) => {
    const html = keyAreaHtml(info, '');
    if (text) expect(html).toContain(text);
    else expect(html).toBe('');
    expect(html).not.toContain('copy-existing-public');
  });

  it('shows the fingerprint, the copy button and the notice of a found key', () => {
    const html = keyAreaHtml({ found: true, publicKey: 'ssh-ed25519 A', fingerprint: 'SHA256:<x>' }, 'Public key copied.');
    expect(html).toContain('Public key fingerprint: <span class="mono">SHA256:&lt;x&gt;</span>');
    expect(html).toContain('<button type="button" id="copy-existing-public" class="ghost">Copy Public Key</button>');
    expect(html).toMatch(/id="existing-copy-status"[^>]*>Public key copied\.</);
  });
});

describe('labels and buttons', () => {
  // A click on a label acts on the control it labels, so a label that held
  // a button would let a click on its text press the button.
  const key = { privateKeyPath: '/k', publicKeyPath: '/k.pub', publicKey: 'ssh-ed25519 A', fingerprint: 'SHA256:f' };
  it.each([
    ['the editor', editorHtml({ ...createState(), mode: 'edit', keyInfo: { found: true, publicKey: 'ssh-ed25519 A', fingerprint: 'f' }, keySuggestion: 'id_2' })],
    ['the secret dialog', dialogHtml({ kind: 'secret', id: 'p', result: { needsPassword: true } })],
    ['the host dialog', dialogHtml({ kind: 'host', id: 'p', result: {} })],
    ['the changed-key dialog', dialogHtml({ kind: 'changed', id: 'p', result: {} })],
    ['the delete dialog', dialogHtml({ kind: 'delete', id: 'p', name: 'x' })],
    ['the created page', keyDialogHtml({ kind: 'created', key, command: 'c', username: '', copied: '' })],
    ['the setup page', keyDialogHtml({ kind: 'setup', key, command: 'c', username: '', copied: '' })],
  ])('no label in %s holds a button', (_, html) => {
    expect(html).toContain('<button');
    for (const m of html.matchAll(/<label\b[\s\S]*?<\/label>/g)) expect(m[0]).not.toContain('<button');
  });
});

describe('inspecting a key', () => {
  const noPage = { getElementById: () => null };
  const found = (fingerprint) => ({ found: true, publicKey: `ssh-ed25519 ${fingerprint}`, path: '/k.pub', fingerprint, message: '' });

  it.each([
    ['another key', async () => found('SHA256:b')],
    ['a key without a public file', async () => ({ found: false, message: '' })],
    ['a failed inspection', async () => { throw 'no such file'; }],
  ])('forgets the copy status of the key shown before when it inspects %s', async (_, answer) => {
    globalThis.zevrin = { connect: { App: { InspectPublicKey: answer } } };
    try {
      state.keyInfo = found('SHA256:a');
      state.keyNotice = 'Public key copied.';
      await inspectKey(noPage, '/other');
      expect(state.keyNotice).toBe('');
      expect(state.keyInfo.fingerprint ?? '').not.toBe('SHA256:a');
    } finally {
      delete globalThis.zevrin;
      state.keyInfo = null;
      state.keyNotice = '';
    }
  });
});

describe('key dialog', () => {
  const key = { privateKeyPath: '/h/.ssh/k', publicKeyPath: '/h/.ssh/k.pub', publicKey: 'ssh-ed25519 A', fingerprint: 'SHA256:f' };
  const ids = (html) => [...html.matchAll(/<button type="button" id="([a-z-]+)"[^>]*?( disabled)?>/g)].map((m) => m[1] + (m[2] ? ':off' : ''));

  it('shows the created key', () => {
    const html = keyDialogHtml({ kind: 'created', key, command: 'c', username: 'me', copied: 'Public key copied.' });
    expect(html).toContain('class="card modal wide"');
    expect(html).toContain('<h2>SSH Key Created</h2>');
    for (const t of ['Private key', '/h/.ssh/k', 'Public key', '/h/.ssh/k.pub', 'Public key fingerprint (SHA256)', 'SHA256:f']) expect(html).toContain(t);
    expect(html).toMatch(/id="copy-status"[^>]*>Public key copied\.</);
    expect(ids(html)).toEqual(['copy-public', 'view-setup', 'done-key']);
  });

  it.each([
    ['with a command and an account', 'cat >> x << \'EOF\'', 'me', ['copy-public', 'copy-command', 'back-setup', 'done-key']],
    ['without either', '', '', ['copy-public', 'copy-command:off', 'back-setup', 'done-key']],
  ])('shows the setup page %s', (_, command, username, buttons) => {
    const html = keyDialogHtml({ kind: 'setup', key, command, username, copied: '' });
    expect(html).toContain('<h2>Install Your Public Key</h2>');
    expect(html).toContain('Add the public key to <code>~/.ssh/authorized_keys</code> for the SSH account specified in the connection profile.');
    expect(html.includes(' This connection uses the account me.')).toBe(!!username);
    if (command) expect(html).toContain('<pre class="command">cat &gt;&gt; x &lt;&lt; &#39;EOF&#39;</pre>');
    else expect(html).toContain('The example command could not be prepared. Use Copy Public Key and add that line to the file.');
    expect(html).toContain('Only share your public key. Never share your private key.');
    expect(ids(html)).toEqual(buttons);
  });
});
