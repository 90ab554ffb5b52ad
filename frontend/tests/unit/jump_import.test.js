import { describe, expect, it } from 'vitest';
import { jumpChoices, readDraft, editorHtml, DIRECT } from '../../src/editor.js';
import { hostTarget, outcomeLines, keepChosen, importDialogHtml, newImportDialog } from '../../src/import.js';
import { createState } from '../../src/state.js';
import { jumpHostName, newDraft } from '../../src/util.js';

const view = (id, name, jumpProfileId = '') => ({ profile: { ...newDraft(), id, name, jumpProfileId } });

// bastion <- gate <- db: db goes through gate, gate through bastion.
const profiles = [view('b', 'bastion'), view('d', 'db', 'g'), view('g', 'gate', 'b'), view('x', 'x <y>')];

describe('the jump host choice', () => {
  it.each([
    // the profile edited, the profiles offered after "None"
    ['a new profile', '', ['b', 'd', 'g', 'x']],
    ['db, which nothing goes through', 'd', ['b', 'g', 'x']],
    ['bastion, which gate and db reach it through', 'b', ['x']],
    ['gate, which db goes through', 'g', ['b', 'x']],
  ])('for %s offers no profile that would loop', (_, self, ids) => {
    const choices = jumpChoices(profiles, self);
    expect(choices[0]).toEqual(['', DIRECT]);
    expect(choices.slice(1).map(([id]) => id)).toEqual(ids);
  });

  it('is drawn with the saved choice selected and names escaped', () => {
    const s = createState();
    s.profiles = profiles;
    s.draft = { ...profiles[1].profile };
    const html = editorHtml(s);
    expect(html).toMatch(/<span>Jump host<\/span><select name="jumpProfileId">/);
    expect(html).toContain('<option value="g" selected>gate</option>');
    expect(html).toContain('<option value="x">x &lt;y&gt;</option>');
    expect(html).not.toContain('<option value="d"');
  });

  it('is read into the draft, and kept when the field is absent', () => {
    const values = { name: 'n', type: 'backup', authChoice: 'agent', jumpProfileId: 'b' };
    expect(readDraft(values, newDraft(), 'agent', 'k').draft.jumpProfileId).toBe('b');
    expect(readDraft({ ...values, jumpProfileId: '' }, { ...newDraft(), jumpProfileId: 'b' }, 'agent', 'k').draft.jumpProfileId).toBe('');
    delete values.jumpProfileId;
    expect(readDraft(values, { ...newDraft(), jumpProfileId: 'g' }, 'agent', 'k').draft.jumpProfileId).toBe('g');
  });

  it('names the jump host in the sidebar, and nothing for a direct or unknown one', () => {
    expect(jumpHostName(profiles, profiles[1].profile)).toBe('gate');
    expect(jumpHostName(profiles, profiles[0].profile)).toBe('');
    expect(jumpHostName(profiles, { jumpProfileId: 'gone' })).toBe('');
  });
});

describe('the SSH config import dialog', () => {
  const listing = {
    path: '/home/u/.ssh/config',
    resolver: 'ssh',
    notice: '',
    error: '',
    hosts: [
      { alias: 'db', hostName: '10.0.0.5', port: 22, user: 'pg', identityFile: '/k', proxyJump: 'bastion', importable: true, reason: '' },
      { alias: 'piped', hostName: 'piped', port: 2200, user: 'u', identityFile: '', proxyJump: '', importable: false, reason: 'ProxyCommand is not supported; use a jump host' },
    ],
  };

  it.each([
    [{ user: 'pg', hostName: 'db', port: 22 }, 'pg@db'],
    [{ user: 'pg', hostName: 'db', port: 2200 }, 'pg@db:2200'],
    [{ user: '', hostName: '::1', port: 2222 }, '[::1]:2222'],
  ])('shows %o as %s', (host, text) => expect(hostTarget(host)).toBe(text));

  it('lists hosts with boxes, the ones that cannot be imported disabled with their reason', () => {
    const html = importDialogHtml({ ...newImportDialog(), phase: 'list', listing, chosen: ['db'] });
    expect(html).toContain('role="dialog"');
    expect(html).toMatch(/id="import-host-0" data-alias="db" checked aria-describedby="import-host-0-details"/);
    expect(html).toMatch(/data-alias="piped" disabled/);
    expect(html).toContain('pg@10.0.0.5 · key /k · via bastion');
    expect(html).toContain('ProxyCommand is not supported; use a jump host');
    expect(html).toMatch(/id="confirm-import" class="primary">Import</);
    expect(importDialogHtml({ ...newImportDialog(), phase: 'list', listing })).toMatch(/id="confirm-import" class="primary" disabled>/);
  });

  it('says why there is no list, and offers no import then', () => {
    const html = importDialogHtml({ ...newImportDialog(), phase: 'list', listing: { ...listing, hosts: [], error: 'There is no SSH configuration file at "/x".' } });
    expect(html).toContain('banner error');
    expect(html).toContain('There is no SSH configuration file at &quot;/x&quot;.');
    expect(html).not.toContain('confirm-import');
  });

  it('keeps only importable hosts chosen when the list arrives', () => {
    expect(keepChosen(['db', 'piped', 'gone'], listing)).toEqual(['db']);
  });

  it('reports what was made, used and skipped', () => {
    const lines = outcomeLines({
      created: [{ alias: 'db', name: 'db', jumpHost: false }, { alias: 'gate', name: 'gate (2)', jumpHost: true }],
      reused: [{ alias: 'bastion', name: 'My bastion', jumpHost: true }],
      skipped: [{ alias: 'piped', reason: 'ProxyCommand is not supported; use a jump host' }],
    });
    expect(lines.map((l) => l.text)).toEqual([
      'Created db',
      'Created gate (2) (jump host)',
      'Used My bastion as the jump host bastion',
      'Skipped piped: ProxyCommand is not supported; use a jump host',
    ]);
  });
});
