import { describe, expect, it } from 'vitest';
import {
  esc,
  errorText,
  typeLabel,
  authLabel,
  stateLabel,
  isActive,
  bannerHtml,
  modalHtml,
  refreshSignature,
  quietRefreshAllowed,
  selectionAfterList,
  portWarning,
  statusBannerKind,
  emptySecret,
  newDraft,
  credentialStoreNotice,
  NO_CREDENTIAL_STORE,
} from '../../src/util.js';

describe('esc', () => {
  it.each([
    [`<img src=x onerror="alert('1')">`, '&lt;img src=x onerror=&quot;alert(&#39;1&#39;)&quot;&gt;'],
    ['Tom & Jerry', 'Tom &amp; Jerry'],
    ['&amp;', '&amp;amp;'],
    [undefined, ''],
    [null, ''],
    [0, '0'],
    [18090, '18090'],
    ['plain', 'plain'],
  ])('%j becomes %j', (input, output) => {
    expect(esc(input)).toBe(output);
  });
});

describe('errorText', () => {
  it.each([
    ['an Error with a message', new Error('connection abc was not found'), 'connection abc was not found'],
    ['an Error without a message is turned into text', new Error(''), 'Error'],
    ['a plain string rejection', 'enter an SSH username', 'enter an SSH username'],
    ['an empty string', '', 'Something went wrong.'],
    ['undefined', undefined, 'Something went wrong.'],
    ['null', null, 'Something went wrong.'],
    ['a number', 42, '42'],
  ])('%s', (_, value, text) => {
    expect(errorText(value)).toBe(text);
  });
});

describe('labels', () => {
  it.each([
    ['postgres', 'PostgreSQL / PostGIS'],
    ['backup', 'Zevrin Backup'],
    ['', 'Zevrin Backup'],
    [undefined, 'Zevrin Backup'],
  ])('type %j is %j', (value, label) => expect(typeLabel(value)).toBe(label));

  it.each([
    ['agent', 'SSH agent'],
    ['password', 'Password'],
    ['privatekey', 'Private key'],
    ['anything', 'Private key'],
  ])('authentication %j is %j', (value, label) => expect(authLabel(value)).toBe(label));

  it.each([
    ['connected', 'Connected', true],
    ['connecting', 'Connecting', true],
    ['reconnecting', 'Reconnecting', true],
    ['error', 'Error', false],
    ['disconnected', 'Disconnected', false],
    ['', 'Disconnected', false],
    ['constructor', 'Disconnected', false],
  ])('state %j is %j, active %j', (value, label, active) => {
    expect(stateLabel(value)).toBe(label);
    expect(isActive(value)).toBe(active);
  });
});

describe('records', () => {
  it('a new draft carries the backup defaults', () => {
    expect(newDraft('backup')).toEqual({
      id: '', name: '', type: 'backup', sshHost: '', sshPort: 22, username: '',
      authMethod: 'privatekey', privateKeyPath: '', remoteHost: '127.0.0.1',
      remotePort: 8090, localPort: 18090, connectTimeoutSec: 20, keepaliveSec: 30, maxReconnects: 5,
      jumpProfileId: '',
    });
  });

  it('each empty secret input is fresh', () => {
    const a = emptySecret();
    a.password = 'x';
    expect(emptySecret()).toEqual({
      password: '', passphrase: '', savePassword: false, savePassphrase: false,
      clearPassword: false, clearPassphrase: false,
    });
  });
});

describe('markup helpers', () => {
  it('a banner escapes its text and carries its kind as a class', () => {
    expect(bannerHtml('<b>x</b>', 'error')).toBe('<div class="banner error" role="status">&lt;b&gt;x&lt;/b&gt;</div>');
    expect(bannerHtml('Saved.')).toBe('<div class="banner" role="status">Saved.</div>');
  });

  it.each([
    [{}, 'card modal'],
    [{ warn: true }, 'card modal warn-box'],
    [{ wide: true }, 'card modal wide'],
  ])('the modal frame %j has classes %j', (opts, classes) => {
    const html = modalHtml('<p>x</p>', opts);
    expect(html.startsWith('<div class="modal-backdrop">')).toBe(true);
    expect(html).toContain(`<section class="${classes}"`);
  });
});

describe('refresh rules', () => {
  const base = { profiles: [{ profile: { id: 'a' }, status: { state: 'disconnected' } }], banner: '', selectedId: 'a', mode: 'view' };

  it('the signature changes with the list, the banner, the selection and the mode', () => {
    const sig = refreshSignature(base);
    expect(refreshSignature({ ...base })).toBe(sig);
    expect(refreshSignature({ ...base, profiles: [{ profile: { id: 'a' }, status: { state: 'connected' } }] })).not.toBe(sig);
    expect(refreshSignature({ ...base, banner: 'Saved.' })).not.toBe(sig);
    expect(refreshSignature({ ...base, selectedId: '' })).not.toBe(sig);
    expect(refreshSignature({ ...base, mode: 'edit' })).not.toBe(sig);
  });

  it('the signature cannot be forged by a banner that imitates a separator', () => {
    const a = refreshSignature({ ...base, banner: 'x', selectedId: 'a' });
    const b = refreshSignature({ ...base, banner: 'x","a', selectedId: '' });
    expect(a).not.toBe(b);
  });

  const idle = { mode: 'view', dialog: null, keyDialog: null, busy: false, startupError: '' };
  it.each([
    ['idle', idle, true],
    ['editor open', { ...idle, mode: 'edit' }, false],
    ['connection dialog open', { ...idle, dialog: { kind: 'delete' } }, false],
    ['key dialog open', { ...idle, keyDialog: { kind: 'created' } }, false],
    ['a call busy', { ...idle, busy: true }, false],
    ['start-up error', { ...idle, startupError: 'profiles file is not valid: x' }, false],
  ])('quiet refresh when %s: %j', (_, s, allowed) => {
    expect(quietRefreshAllowed(s)).toBe(allowed);
  });

  const views = [{ profile: { id: 'a' } }, { profile: { id: 'b' } }];
  it.each([
    ['nothing selected', views, '', 'a'],
    ['selection still listed', views, 'b', 'b'],
    ['selection deleted', views, 'gone', 'a'],
    ['empty list keeps the selection', [], 'gone', 'gone'],
  ])('selection: %s', (_, list, selected, expected) => {
    expect(selectionAfterList(list, selected)).toBe(expected);
  });

  it.each([
    ['a new profile being added selects none', ''],
    ['the profile being edited stays selected', 'b'],
  ])('selection while the editor is open: %s', (_, selected) => {
    expect(selectionAfterList(views, selected, 'edit')).toBe(selected);
  });
});

describe('card rules', () => {
  it.each([
    ['listening on an old port', { listenerActive: true, endpointPort: 18091 }, 'This tunnel is still listening on port 18091. Port changes apply the next time you connect.'],
    ['listening on the profile port', { listenerActive: true, endpointPort: 18090 }, ''],
    ['listener stopped', { listenerActive: false, endpointPort: 18091 }, ''],
  ])('port warning when %s', (_, status, text) => {
    expect(portWarning({ localPort: 18090 }, status)).toBe(text);
  });

  it.each([
    ['disconnected', { state: 'disconnected', message: 'Disconnected.' }, null],
    ['no message', { state: 'connecting', message: '' }, null],
    ['connecting', { state: 'connecting', message: 'Connecting.' }, ''],
    ['error', { state: 'error', message: 'SSH connection failed' }, 'warn'],
    ['connected, unreachable', { state: 'connected', remoteReachable: false, message: 'SSH tunnel is listening' }, 'warn'],
    ['connected, reachable', { state: 'connected', remoteReachable: true, message: 'Connected.' }, ''],
  ])('status banner when %s', (_, status, kind) => {
    expect(statusBannerKind(status)).toBe(kind);
  });
});

describe('credentialStoreNotice', () => {
  it.each([
    ['a reachable store', { available: true, message: '' }, ''],
    ['an unreachable store', { available: false, message: 'No keyring here.' }, 'No keyring here.'],
    ['an unreachable store without a message', { available: false, message: '  ' }, NO_CREDENTIAL_STORE],
    ['no answer', undefined, ''],
    ['null', null, ''],
    ['an answer without the flag', { message: 'x' }, ''],
    ['a text', 'unavailable', ''],
  ])('%s', (_, status, text) => {
    expect(credentialStoreNotice(status)).toBe(text);
  });
});
