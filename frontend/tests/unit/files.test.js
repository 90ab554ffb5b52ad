import { describe, expect, it } from 'vitest';
import {
  pathFieldText,
  resolveLocalPath,
  resolveRemotePath,
  typedPathTarget,
  sizeText,
  timeText,
  durationText,
  newPane,
  clickSelection,
  moveSelection,
  selectAll,
  selectionAfterListing,
  relistMarks,
  activeBatches,
  pendingConflict,
  conflictKey,
  transferStatusLabel,
  progressText,
  transferDetail,
  nextSample,
  speedText,
  chooseServer,
  statusText,
  LOST_SESSION,
  lostSession,
  pathAfterConnect,
} from '../../src/files_rules.js';
import { paneRowsHtml, rowHtml, transferParts, filesDialogHtml, serverOptionsHtml, filesFrameHtml } from '../../src/files_markup.js';

describe('typed local paths', () => {
  it.each([
    ['/home/ann', '', ''],
    ['/home/ann', '   ', ''],
    ['/home/ann', 'This PC', 'drives://'],
    ['/home/ann', ' this pc ', 'drives://'],
    ['/home/ann', 'THIS PC', 'drives://'],
    ['/home/ann', 'drives://', 'drives://'],
    ['/home/ann', '/etc', '/etc'],
    ['C:\\Users', 'D:\\data', 'D:\\data'],
    ['C:\\Users', 'd:/data', 'd:/data'],
    ['C:\\Users', '\\\\server\\share', '\\\\server\\share'],
    ['/home/ann', 'docs', '/home/ann/docs'],
    ['/home/ann/', 'docs', '/home/ann/docs'],
    ['/', 'etc', '/etc'],
    ['C:\\Users\\', 'ann', 'C:\\Users\\ann'],
    ['C:\\', 'Users', 'C:\\Users'],
    ['', 'docs', 'docs'],
    ['drives://', 'C:', 'C:'],
  ])('in %j, %j lists %j', (current, typed, expected) => {
    expect(resolveLocalPath(current, typed)).toBe(expected);
  });

  it('the field shows "This PC" for the drive list only', () => {
    expect(pathFieldText('local', 'drives://')).toBe('This PC');
    expect(pathFieldText('remote', 'drives://')).toBe('drives://');
    expect(pathFieldText('local', '/home')).toBe('/home');
  });
});

// A path argument the program hands out for a folder whose name is not
// plain text; the page never reads it, it only hands it back.
const EXACT_DIR = '\u00012f7372762f64e920';
const exactPane = {
  ...newPane(),
  path: EXACT_DIR,
  displayPath: '/srv/d\ufffd ',
  entries: [{ name: 'caf\ufffd.txt', path: '\u00012f7372762f64e9202f636166e92e747874', size: 5, modTime: 0 }],
};

describe('exact paths', () => {
  it('the field shows the display path, never the exact form', () => {
    expect(pathFieldText('remote', exactPane.path, exactPane.displayPath)).toBe('/srv/d\ufffd ');
    expect(pathFieldText('local', 'drives://', 'drives://')).toBe('This PC');
  });

  it.each([
    ['remote', '/srv/d\ufffd ', EXACT_DIR],
    ['local', '/srv/d\ufffd ', EXACT_DIR],
    ['remote', 'inner', '/srv/d\ufffd /inner'],
    ['remote', '..', '/srv'],
    ['remote', '/etc', '/etc'],
    ['local', '/etc', '/etc'],
    ['local', 'This PC', 'drives://'],
  ])('Enter in the %s field on %j opens %j', (side, typed, expected) => {
    expect(typedPathTarget(side, exactPane, typed)).toBe(expected);
  });

  it('a plain folder still opens as typed', () => {
    const pane = { ...newPane(), path: '/home/ann', displayPath: '/home/ann' };
    expect(typedPathTarget('local', pane, '/home/ann')).toBe('/home/ann');
    expect(typedPathTarget('local', pane, 'docs')).toBe('/home/ann/docs');
    expect(typedPathTarget('remote', { ...newPane(), path: '/var/www' }, 'html')).toBe('/var/www/html');
  });

  it('rows carry the exact form unchanged as their key, the name with its marks', () => {
    const [entry] = exactPane.entries;
    const html = paneRowsHtml('remote', { ...exactPane, selected: [entry.path] }, true);
    expect(html).toContain(`data-path="${entry.path}"`);
    expect(html).toContain('class="file-row selected"');
    expect(html).toContain('<span class="file-name">caf\ufffd.txt</span>');
    expect(clickSelection(exactPane, entry.path).selected).toEqual([entry.path]);
    expect(selectionAfterListing({ ...exactPane, selected: [entry.path], lead: entry.path }, exactPane.entries).selected)
      .toEqual([entry.path]);
  });
});

describe('typed remote paths', () => {
  it.each([
    ['/var/www', '../logs', '/var/logs'],
    ['/var/www', 'html', '/var/www/html'],
    ['/var/www', './a//b/', '/var/www/a/b'],
    ['/var/www', '../../../..', '/'],
    ['/var/www', '/etc', '/etc'],
    ['/var/www', ' /etc ', '/etc'],
    ['/var/www', 'a\\b', '/var/www/a/b'],
    ['/var/www', '\\srv', '/srv'],
    ['/var/www', 'C:\\Users', 'C:/Users'],
    ['/var/www', '', '/var/www'],
    ['', 'docs', '/docs'],
    ['', '..', '/'],
  ])('in %j, %j lists %j', (current, typed, expected) => {
    expect(resolveRemotePath(current, typed)).toBe(expected);
  });
});

describe('size text', () => {
  it.each([
    [0, '0 B'],
    [1023, '1023 B'],
    [1024, '1.0 KB'],
    [1536, '1.5 KB'],
    [10 * 1024, '10 KB'],
    [1024 * 1024 - 1, '1024 KB'],
    [5.25 * 1024 * 1024, '5.3 MB'],
    [3 * 1024 ** 3, '3.0 GB'],
    [2048 * 1024 ** 4, '2048 TB'],
    [-1, ''],
    [Number.NaN, ''],
    [Infinity, ''],
    ['12', ''],
    [undefined, ''],
    [null, ''],
  ])('%j bytes read %j', (bytes, expected) => {
    expect(sizeText(bytes)).toBe(expected);
  });
});

describe('time text', () => {
  it.each([
    [0, ''],
    [undefined, ''],
    [null, ''],
    [8.64e15 + 1, ''],
  ])('%j reads %j', (value, expected) => {
    expect(timeText(value)).toBe(expected);
  });

  it('a time in milliseconds reads in the local form', () => {
    const ms = Date.UTC(2024, 4, 17, 9, 30, 0);
    expect(timeText(ms)).toBe(new Date(ms).toLocaleString());
  });
});

describe('duration text', () => {
  it.each([
    [0, '0 s'],
    [4.2, '5 s'],
    [59, '59 s'],
    [60, '1 min'],
    [125, '2 min 5 s'],
    [3600, '1 h'],
    [3600 + 61, '1 h 1 min'],
  ])('%j seconds read %j', (seconds, expected) => {
    expect(durationText(seconds)).toBe(expected);
  });
});

const entries = ['a', 'b', 'c', 'd', 'e'].map((n) => ({ name: n, path: `/x/${n}` }));
const pane = (extra = {}) => ({ ...newPane(), entries, ...extra });
const paths = (...names) => names.map((n) => `/x/${n}`);

describe('selection by click', () => {
  it.each([
    ['a plain click selects one entry and anchors there', pane({ selected: paths('a', 'b') }), 'd', {}, paths('d'), '/x/d'],
    ['Shift without an anchor selects only the clicked entry', pane(), 'c', { shift: true }, paths('c'), '/x/c'],
    ['Shift selects from the anchor down, anchor kept', pane({ selected: paths('b'), anchor: '/x/b' }), 'd', { shift: true }, paths('b', 'c', 'd'), '/x/b'],
    ['Shift selects from the anchor up, anchor kept', pane({ selected: paths('d'), anchor: '/x/d' }), 'b', { shift: true }, paths('b', 'c', 'd'), '/x/d'],
    ['Shift replaces an earlier selection', pane({ selected: paths('a', 'e'), anchor: '/x/c' }), 'd', { shift: true }, paths('c', 'd'), '/x/c'],
    ['Shift with an anchor no longer listed acts as a plain click', pane({ anchor: '/x/gone' }), 'b', { shift: true }, paths('b'), '/x/b'],
    ['Ctrl adds in list order and anchors', pane({ selected: paths('d'), anchor: '/x/d' }), 'b', { toggle: true }, paths('b', 'd'), '/x/b'],
    ['Ctrl removes a selected entry and anchors there', pane({ selected: paths('b', 'd'), anchor: '/x/b' }), 'd', { toggle: true }, paths('b'), '/x/d'],
  ])('%s', (_, before, name, keys, selected, anchor) => {
    const next = clickSelection(before, `/x/${name}`, keys);
    expect(next.selected).toEqual(selected);
    expect(next.anchor).toBe(anchor);
    expect(next.lead).toBe(`/x/${name}`);
  });
});

describe('selection by key', () => {
  it.each([
    ['Down with nothing selected takes the first', pane(), 1, false, paths('a'), '/x/a'],
    ['Up with nothing selected takes the last', pane(), -1, false, paths('e'), '/x/e'],
    ['Down moves from the lead', pane({ selected: paths('b'), anchor: '/x/b', lead: '/x/b' }), 1, false, paths('c'), '/x/c'],
    ['Down stops at the end', pane({ selected: paths('e'), anchor: '/x/e', lead: '/x/e' }), 1, false, paths('e'), '/x/e'],
    ['Home goes to the first', pane({ selected: paths('c'), anchor: '/x/c', lead: '/x/c' }), -Infinity, false, paths('a'), '/x/a'],
    ['End goes to the last', pane({ selected: paths('c'), anchor: '/x/c', lead: '/x/c' }), Infinity, false, paths('e'), '/x/e'],
    ['Shift+Down grows the range from the anchor', pane({ selected: paths('b', 'c'), anchor: '/x/b', lead: '/x/c' }), 1, true, paths('b', 'c', 'd'), '/x/d'],
    ['Shift+Up shrinks it again', pane({ selected: paths('b', 'c'), anchor: '/x/b', lead: '/x/c' }), -1, true, paths('b'), '/x/b'],
  ])('%s', (_, before, delta, extend, selected, lead) => {
    const next = moveSelection(before, delta, { extend });
    expect(next.selected).toEqual(selected);
    expect(next.lead).toBe(lead);
  });

  it('an empty folder has nothing to move to', () => {
    expect(moveSelection(newPane(), 1)).toEqual({ selected: [], anchor: '', lead: '' });
  });

  it('select all takes every entry in order', () => {
    expect(selectAll(pane()).selected).toEqual(paths('a', 'b', 'c', 'd', 'e'));
  });
});

describe('selection after a new listing', () => {
  it.each([
    ['keeps what is still listed', pane({ selected: paths('a', 'd'), anchor: '/x/d', lead: '/x/d' }), entries.slice(2), paths('d'), '/x/d', '/x/d'],
    ['drops an anchor no longer selected', pane({ selected: paths('d'), anchor: '/x/a', lead: '/x/a' }), entries.slice(2), paths('d'), '', ''],
    ['drops an anchor that was deselected', pane({ selected: paths('b'), anchor: '/x/c', lead: '/x/c' }), entries, paths('b'), '', '/x/c'],
  ])('%s', (_, before, listed, selected, anchor, lead) => {
    expect(selectionAfterListing(before, listed)).toEqual({ selected, anchor, lead });
  });
});

const transfer = (extra = {}) => ({
  id: 't1',
  batchId: 'b1',
  name: 'report.pdf',
  direction: 'upload',
  status: 'running',
  totalBytes: 0,
  bytesDone: 0,
  percent: 0,
  currentFile: '',
  completed: 0,
  skipped: 0,
  failed: 0,
  cancelled: 0,
  message: '',
  conflictPath: '',
  conflictName: '',
  ...extra,
});

describe('which side a poll lists again', () => {
  it.each([
    ['an upload that finished marks the remote side', [['t1', 'running']], [transfer({ status: 'completed' })], [], { local: false, remote: true }],
    ['a download that failed marks the local side', [['t1', 'queued']], [transfer({ direction: 'download', status: 'failed' })], [], { local: true, remote: false }],
    ['queued to running marks it too', [['t1', 'queued']], [transfer()], [], { local: false, remote: true }],
    ['an unchanged status marks nothing', [['t1', 'running']], [transfer()], [], { local: false, remote: false }],
    ['a finished transfer seen finished before marks nothing', [['t1', 'completed']], [transfer({ status: 'completed' })], [], { local: false, remote: false }],
    ['a transfer seen first finished marks nothing', [], [transfer({ status: 'completed' })], [], { local: false, remote: false }],
    ['one of a batch this page started that ended unseen marks its side', [], [transfer({ direction: 'download', status: 'completed' })], ['b1'], { local: true, remote: false }],
    ['both directions in one poll mark both sides', [['t1', 'running'], ['t2', 'running']], [transfer({ status: 'skipped' }), transfer({ id: 't2', direction: 'download', status: 'cancelled' })], [], { local: true, remote: true }],
  ])('%s', (_, before, transfers, started, expected) => {
    const seen = new Map(before);
    expect(relistMarks(transfers, seen, new Set(started))).toEqual(expected);
    for (const t of transfers) expect(seen.get(t.id)).toBe(t.status);
  });
});

describe('queue rules', () => {
  it('Cancel all asks once per batch with work left', () => {
    const list = [
      transfer({ id: '1', batchId: 'a', status: 'running' }),
      transfer({ id: '2', batchId: 'a', status: 'queued' }),
      transfer({ id: '3', batchId: 'b', status: 'completed' }),
      transfer({ id: '4', batchId: 'c', status: 'queued' }),
    ];
    expect(activeBatches(list)).toEqual(['a', 'c']);
  });

  it('the conflict asked about is the first waiting one not just answered', () => {
    const first = transfer({ id: '1', conflictPath: '/r/a' });
    const second = transfer({ id: '2', conflictPath: '/r/b' });
    const list = [transfer({ id: '0' }), first, second];
    expect(pendingConflict(list)).toBe(first);
    expect(pendingConflict(list, new Set([conflictKey(first)]))).toBe(second);
    expect(pendingConflict([transfer()])).toBeNull();
  });

  it.each([
    ['queued', 'Queued'],
    ['running', 'Running'],
    ['completed', 'Completed'],
    ['skipped', 'Skipped'],
    ['cancelled', 'Cancelled'],
    ['failed', 'Failed'],
    ['paused', 'paused'],
    ['constructor', 'constructor'],
  ])('status %j reads %j', (status, label) => {
    expect(transferStatusLabel(status)).toBe(label);
  });

  it.each([
    [transfer({ bytesDone: 1536, totalBytes: 4096, percent: 37 }), '1.5 KB / 4.0 KB · 37%'],
    [transfer({ bytesDone: 0, totalBytes: 0, percent: 0 }), '0 B / — · 0%'],
    [transfer({ bytesDone: 10, totalBytes: 10, percent: 100 }), '10 B / 10 B · 100%'],
  ])('progress of %#', (t, text) => {
    expect(progressText(t)).toBe(text);
  });

  it.each([
    [{ currentFile: 'a/b.txt, c.txt', message: 'x' }, 'a/b.txt, c.txt'],
    [{ message: 'Transfer cancelled. 3 completed, 9 cancelled', completed: 3 }, 'Transfer cancelled. 3 completed, 9 cancelled'],
    [{ completed: 11, failed: 1 }, '11 completed, 1 failed'],
    [{ completed: 2, skipped: 1, failed: 3, cancelled: 4 }, '2 completed, 1 skipped, 3 failed, 4 cancelled'],
    [{}, ''],
  ])('detail line %#', (extra, text) => {
    expect(transferDetail(transfer(extra))).toBe(text);
  });
});

describe('speed and time left from successive polls', () => {
  const MB = 1024 * 1024;
  const polls = (...list) => list.reduce((sample, [time, bytes]) => nextSample(sample, transfer({ bytesDone: bytes }), time), null);

  it.each([
    ['a first poll knows no speed', [], [1000, MB], 10 * MB, ''],
    ['1 MB in one second with 4 MB left', [[0, 0]], [1000, MB], 5 * MB, '1.0 MB/s · 4 s left'],
    ['a total still unknown shows the speed only', [[0, 0]], [500, 2 * MB], 0, '4.0 MB/s'],
    ['a stall between polls slows the rate', [[0, 0], [1000, MB]], [2000, MB], 31 * MB, '512 KB/s · 1 min left'],
    ['polls older than the window are dropped', [[0, 0], [1000, MB], [5000, 5 * MB]], [6000, 11 * MB], 71 * MB, '2.0 MB/s · 30 s left'],
    ['no bytes moved shows nothing', [[0, MB]], [400, MB], 2 * MB, ''],
  ])('%s', (_, before, [now, bytes], total, text) => {
    const t = transfer({ bytesDone: bytes, totalBytes: total });
    expect(speedText(t, nextSample(polls(...before), t, now))).toBe(text);
  });

  it('a transfer no longer running shows nothing', () => {
    const t = transfer({ status: 'completed', bytesDone: MB, totalBytes: MB });
    expect(speedText(t, nextSample(polls([0, 0]), t, 1000))).toBe('');
  });

  it('a counter that went back starts over without a speed', () => {
    const sample = nextSample(polls([0, 0], [400, 500]), transfer({ bytesDone: 100 }), 800);
    expect(sample).toEqual({ points: [{ time: 800, bytes: 100 }], rate: 0 });
  });
});

describe('server choice and status', () => {
  const views = [
    { profile: { id: 'p1', name: 'Office', username: 'ann', sshHost: 'srv.example' } },
    { profile: { id: 'p2', name: '<b>Lab</b>', username: 'bo', sshHost: '10.0.0.2' } },
  ];

  it.each([
    ['the current value wins', ['', 'p1', 'p2'], ['p2', 'p1', 'p1'], 'p2'],
    ['then the chosen server', ['', 'p1', 'p2'], ['', 'p2', 'p1'], 'p2'],
    ['then the id given at mounting', ['', 'p1', 'p2'], ['', 'gone', 'p1'], 'p1'],
    ['nothing offered leaves the placeholder', [''], ['p1', 'p1', 'p1'], ''],
  ])('%s', (_, offered, preferences, expected) => {
    expect(chooseServer(offered, ...preferences)).toBe(expected);
  });

  it('the options read name, user and host, escaped', () => {
    const html = serverOptionsHtml(views);
    expect(html).toContain('<option value="">Select a server</option>');
    expect(html).toContain('<option value="p1">Office · ann@srv.example</option>');
    expect(html).toContain('&lt;b&gt;Lab&lt;/b&gt; · bo@10.0.0.2');
  });

  it.each([
    [{ connected: true, busy: false, profileId: 'p1' }, 'Connected to ann@srv.example'],
    [{ connected: true, busy: false, profileId: 'gone' }, 'Not connected'],
    [{ connected: false, busy: true, profileId: 'p1' }, 'Opening…'],
    [{ connected: false, busy: false, profileId: 'p1' }, 'Not connected'],
  ])('status %#', (s, text) => {
    expect(statusText({ ...s, profiles: views })).toBe(text);
  });
});

describe('markup', () => {
  const hostile = '<img src=x onerror=alert(1)>';

  it('a hostile file name renders as text', () => {
    const html = rowHtml({ name: hostile, path: `/r/${hostile}`, isDir: false, size: 5, modTime: 0 }, false);
    expect(html).not.toContain('<img');
    expect(html).toContain('&lt;img src=x onerror=alert(1)&gt;');
    expect(html).toContain('data-path="/r/&lt;img src=x onerror=alert(1)&gt;"');
  });

  it.each([
    ['remote', false, [], 'Open a server to browse files.'],
    ['remote', true, [], 'This folder is empty.'],
    ['local', false, [], 'This folder is empty.'],
  ])('an empty %s pane (connected %j) says so', (side, connected, list, text) => {
    expect(paneRowsHtml(side, { ...newPane(), entries: list }, connected)).toContain(text);
  });

  it('rows show the selection, folders without a size, and links marked', () => {
    const html = paneRowsHtml('local', {
      ...newPane(),
      entries: [
        { name: 'docs', path: '/h/docs', isDir: true, size: 4096, modTime: 0 },
        { name: 'cur', path: '/h/cur', isLink: true, size: 0, modTime: 0 },
        { name: 'a.txt', path: '/h/a.txt', size: 2048, modTime: 0 },
      ],
      selected: ['/h/a.txt'],
    }, false);
    const rows = html.match(/<button[^>]*class="file-row[^"]*"/g);
    expect(rows).toEqual([
      expect.stringContaining('class="file-row"'),
      expect.stringContaining('class="file-row"'),
      expect.stringContaining('class="file-row selected"'),
    ]);
    expect(html).toMatch(/icon folder[\s\S]*docs[\s\S]*file-size"><\/span>/);
    expect(html).toContain('cur <em>link</em>');
    expect(html).toContain('<span class="file-size">2.0 KB</span>');
  });

  it('the frame has no style attribute and every id once', () => {
    const html = filesFrameHtml();
    expect(html).not.toMatch(/style=/);
    const ids = [...html.matchAll(/id="([^"]+)"/g)].map((m) => m[1]);
    expect(new Set(ids).size).toBe(ids.length);
    for (const id of ['files-server', 'files-open', 'files-close', 'files-connection', 'files-banner', 'pane-local', 'pane-remote', 'up-local', 'path-remote', 'refresh-local', 'list-remote', 'files-upload', 'files-download', 'files-mkdir', 'files-rename', 'files-delete', 'files-cancel-all', 'files-clear', 'files-queue', 'files-overlay']) {
      expect(ids).toContain(id);
    }
  });

  it('a transfer shows escaped name and detail, a bar, and Cancel only while it has work', () => {
    const running = transferParts(transfer({ id: 'ab', name: hostile, currentFile: hostile, percent: 140 }), '1.0 MB/s');
    expect(Object.values(running).join('')).not.toContain('<img');
    expect(running.action).toContain('data-cancel="ab"');
    expect(running.bar).toContain('value="100"');
    expect(running.head).toContain('<span class="pill running">Running</span>');
    expect(running.speed).toBe('1.0 MB/s');
    expect(transferParts(transfer({ status: 'completed' })).action).toBe('');
  });

  it.each([
    [{ kind: 'delete', label: hostile }, 'files-delete-ok'],
    [{ kind: 'name', title: 'Rename', label: 'New name', value: hostile }, 'files-name'],
    [{ kind: 'secret', result: { needsPassword: true, message: hostile } }, 'files-secret'],
    [{ kind: 'host', result: { message: hostile, keyType: 'ssh-ed25519', fingerprint: hostile } }, 'files-host-ok'],
    [{ kind: 'changed', result: { message: hostile, fingerprint: 'SHA256:a', expectedFingerprint: hostile } }, 'files-forget'],
    [{ kind: 'conflict', transfer: transfer({ conflictName: hostile }) }, 'files-replace-all'],
  ])('the %j dialog escapes what it shows', (dialog, id) => {
    const html = filesDialogHtml(dialog);
    expect(html).toContain(`id="${id}"`);
    expect(html).not.toContain('<img');
    expect(html).not.toMatch(/style=/);
  });

  it('the conflict names the path when the name is empty', () => {
    const html = filesDialogHtml({ kind: 'conflict', transfer: transfer({ conflictPath: '/r/a.txt' }) });
    expect(html).toContain('/r/a.txt already exists. The file was not overwritten.');
  });
});

describe('a lost session', () => {
  it('is told by the program\'s own words only', () => {
    expect(lostSession(LOST_SESSION)).toBe(true);
    expect(lostSession('open a server connection first')).toBe(false);
    expect(lostSession(undefined)).toBe(false);
  });

  it.each([
    ['the same server returns to the folder', { serverId: 'a', path: '/srv/data' }, '/srv/data'],
    ['another server opens in its home', { serverId: 'b', path: '/srv/data' }, '/home/ann'],
    ['nothing lost opens in the home', null, '/home/ann'],
    ['a lost session without a folder opens in the home', { serverId: 'a', path: '' }, '/home/ann'],
  ])('%s', (_name, lost, expected) => {
    expect(pathAfterConnect({ profileId: 'a', remotePath: '/home/ann' }, lost)).toBe(expected);
  });
});
