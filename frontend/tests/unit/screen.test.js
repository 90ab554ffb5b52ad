import { describe, expect, it } from 'vitest';
import { cardHtml } from '../../src/app.js';
import { connectOutcome, secretForRetry, dialogHtml, afterConnect } from '../../src/dialogs.js';
import { createState } from '../../src/state.js';
import { newDraft, emptySecret } from '../../src/util.js';

const profile = (extra = {}) => ({ ...newDraft('backup'), id: 'p1', name: 'Office', sshHost: 'h', username: 'u', ...extra });
const status = (extra = {}) => ({ state: 'disconnected', message: 'Disconnected.', sshConnected: false, listenerActive: false, remoteReachable: false, endpointPort: 18090, ...extra });
const ui = { banner: '', bannerKind: '', busy: false };

// The card as a map from button id to whether it is enabled.
function buttons(html) {
  const out = {};
  for (const m of html.matchAll(/<button type="button" id="([a-z-]+)"[^>]*?( disabled)?>/g)) out[m[1]] = !m[2];
  return out;
}

describe('connection card', () => {
  it.each([
    ['disconnected', status(), ui, { connect: true, disconnect: false, 'open-backup': false, edit: true, delete: true }],
    ['connected', status({ state: 'connected', sshConnected: true, listenerActive: true }), ui, { connect: false, disconnect: true, 'open-backup': true, edit: true, delete: true }],
    ['reconnecting', status({ state: 'reconnecting', listenerActive: true }), ui, { connect: false, disconnect: true, 'open-backup': false, edit: true, delete: true }],
    ['busy', status(), { ...ui, busy: true }, { connect: false, disconnect: false, 'open-backup': false, edit: true, delete: true }],
  ])('buttons of a backup profile when %s', (_, st, u, expected) => {
    expect(buttons(cardHtml({ profile: profile(), status: st }, u))).toEqual(expected);
  });

  it('the pressed Connect says so while its call runs, on its own profile only', () => {
    const connecting = { ...ui, busy: true, connectingId: 'p1' };
    expect(cardHtml({ profile: profile(), status: status() }, connecting)).toMatch(/id="connect" class="primary" disabled>Connecting…</);
    expect(cardHtml({ profile: profile({ id: 'p2' }), status: status() }, connecting)).toMatch(/id="connect" class="primary" disabled>Connect</);
    expect(cardHtml({ profile: profile(), status: status() }, ui)).toMatch(/id="connect" class="primary">Connect</);
  });

  it('a postgres profile offers the endpoint box and copying instead of Open Backup', () => {
    const html = cardHtml({ profile: profile({ type: 'postgres', localPort: 15432 }), status: status({ endpointPort: 15432 }) }, ui);
    expect(html).toContain('<div class="endpoint">Host: 127.0.0.1\nPort: 15432</div>');
    expect(buttons(html)).toEqual({ connect: true, disconnect: false, copy: true, edit: true, delete: true });
  });

  it('escapes every text the program or the user supplied', () => {
    const html = cardHtml({
      profile: profile({ name: '<script>x</script>', username: 'a"b', sshHost: "h'1" }),
      status: status({ state: 'error', message: '<img onerror=1>' }),
    }, { ...ui, banner: '<b>', bannerKind: 'error' });
    expect(html).not.toMatch(/<script>|<img|<b>/);
    expect(html).toContain('&lt;script&gt;x&lt;/script&gt;');
    expect(html).toContain('a&quot;b@h&#39;1:22');
  });

  it('shows the facts and the remote-service answer only when connected', () => {
    const connected = cardHtml({ profile: profile(), status: status({ state: 'connected', sshConnected: true, listenerActive: true, remoteReachable: false, message: 'SSH tunnel is listening on 127.0.0.1:18090, but 127.0.0.1:8090 is not reachable from the SSH server.' }) }, ui);
    expect(connected).toContain('<dd>Not confirmed</dd>');
    expect(connected).toContain('<div class="banner warn" role="status">SSH tunnel is listening');
    expect(connected).toContain('<span class="pill connected">Connected</span>');
    const idle = cardHtml({ profile: profile(), status: status() }, ui);
    expect(idle).toContain('<dd>—</dd>');
    expect(idle).toContain('<dd>Not connected</dd>');
    expect(idle).toContain('<dd>Stopped</dd>');
    expect(idle).not.toContain('banner');
  });
});

describe('connect flow', () => {
  it.each([
    [{ needsPassword: true, needsHostApproval: true }, 'secret'],
    [{ needsPassphrase: true }, 'secret'],
    [{ needsHostApproval: true, ok: false }, 'host'],
    [{ hostKeyChanged: true }, 'changed'],
    [{ ok: true }, 'ok'],
    [{ ok: false, message: 'x' }, 'failed'],
    [null, 'failed'],
  ])('%j leads to %s', (result, outcome) => expect(connectOutcome(result)).toBe(outcome));

  const typed = { ...emptySecret(), password: 'pw' };
  it.each([
    [{ needsPassword: true, message: 'SSH password is required' }],
    [{ needsHostApproval: true, fingerprint: 'SHA256:x' }],
    [{ hostKeyChanged: true }],
    [{ ok: false, message: 'refused' }],
    [{ ok: true }],
  ])('an answer %j that arrives while the editor is open leaves the editor alone', (result) => {
    const s = { ...createState(), mode: 'edit', banner: 'SSH port must be between 1 and 65535', bannerKind: 'error', pendingSecret: typed };
    afterConnect(s, 'p1', typed, result);
    expect(s.dialog).toBeNull();
    expect([s.banner, s.bannerKind]).toEqual(['SSH port must be between 1 and 65535', 'error']);
    expect(s.pendingSecret).toEqual(emptySecret());
    expect(s.mode).toBe('edit');
  });

  it.each([
    [{ needsPassword: true }, 'secret', '', typed],
    [{ needsHostApproval: true }, 'host', '', typed],
    [{ hostKeyChanged: true }, 'changed', '', typed],
    [{ ok: false, message: '' }, null, 'Connection failed.', emptySecret()],
    [{ ok: true }, null, '', emptySecret()],
  ])('an answer %j on the card opens %s', (result, kind, banner, pending) => {
    const s = { ...createState(), pendingSecret: typed };
    afterConnect(s, 'p1', typed, result);
    expect(s.dialog?.kind ?? null).toBe(kind);
    expect(s.banner).toBe(banner);
    expect(s.pendingSecret).toEqual(pending);
  });

  it('a passphrase answer keeps the password already typed', () => {
    const pending = { ...emptySecret(), password: 'pw', savePassword: true };
    expect(secretForRetry(pending, { needsPassphrase: true }, 'phrase', false)).toEqual({
      ...emptySecret(), password: 'pw', savePassword: true, passphrase: 'phrase', savePassphrase: false,
    });
    expect(secretForRetry(emptySecret(), { needsPassword: true }, 'pw2', true)).toEqual({
      ...emptySecret(), password: 'pw2', savePassword: true,
    });
  });

  it("a jump host's prompt sends its secret alone, marked as the jump host's", () => {
    const pending = { ...emptySecret(), password: 'target pw', savePassword: true };
    const result = { needsPassword: true, promptProfileId: 'jump' };
    expect(secretForRetry(pending, result, 'jump pw', true, 'db')).toEqual({
      ...emptySecret(), password: 'jump pw', savePassword: true, forProfileId: 'jump',
    });
    expect(secretForRetry(pending, { ...result, promptProfileId: 'db' }, 'pw', false, 'db')).toEqual({
      ...emptySecret(), password: 'pw', savePassword: false,
    });
  });

  it.each([
    [{ kind: 'secret', id: 'p', result: { needsPassword: true, message: 'SSH password is required' } }, ['SSH password', 'id="secret-value" type="password"', 'id="secret-save"', 'id="confirm-secret"', 'id="close-dialog"']],
    [{ kind: 'secret', id: 'p', result: { needsPassphrase: true, message: 'm' } }, ['Private key passphrase', '<span>Passphrase</span>']],
    [{ kind: 'host', id: 'p', result: { keyType: 'ssh-ed25519', fingerprint: 'SHA256:<x>', message: 'm' } }, ['Trust this SSH server?', 'ssh-ed25519\nSHA256:&lt;x&gt;', 'Trust and Connect']],
    [{ kind: 'changed', id: 'p', result: { fingerprint: 'SHA256:new', expectedFingerprint: 'SHA256:old', message: 'm' } }, ['card modal warn-box', 'Presented\nSHA256:new\n\nExpected\nSHA256:old', 'Forget Saved Key', '>Close<']],
    [{ kind: 'delete', id: 'p', name: 'A & B' }, ['Delete A &amp; B?', 'id="confirm-delete"']],
  ])('dialog %#', (dialog, pieces) => {
    const html = dialogHtml(dialog);
    for (const piece of pieces) expect(html).toContain(piece);
  });
});
