import { describe, expect, it } from 'vitest';
import { nextSort, sortEntries, ariaSort } from '../../src/files_order.js';
import {
  newHistory,
  pushHistory,
  historyTarget,
  moveHistory,
  canGoBack,
  canGoForward,
  newTypeAhead,
  typeAheadKey,
  typeLetter,
  typeAheadMatch,
  TYPE_AHEAD_RESET_MS,
} from '../../src/files_nav.js';
import {
  carriesFiles,
  dropSide,
  dropPaths,
  baseName,
  parentFolder,
  localDropPlan,
  BROWSER_DROP_TEXT,
} from '../../src/files_drop.js';
import { shortTimeText } from '../../src/files_rules.js';
import { filesFrameHtml, rowHtml } from '../../src/files_markup.js';

// A listing as the program sends it: folders first, then names.
const entry = (name, { dir = false, size = 0, time = 0 } = {}) => ({
  name,
  path: `/r/${name}`,
  isDir: dir,
  size,
  modTime: time,
});
const LISTING = [
  entry('Delta', { dir: true, time: 2 }),
  entry('zulu', { dir: true, time: 1 }),
  entry('alpha.txt', { size: 100, time: 50 }),
  entry('Bravo.txt', { size: 300, time: 10 }),
  entry('charlie.txt', { size: 200, time: 30 }),
  entry('file10', { size: 200, time: 0 }),
  entry('file9', { size: 100, time: 30 }),
];
const names = (list) => list.map((e) => e.name);

describe('sorting a pane', () => {
  it.each([
    ['name', false, ['Delta', 'zulu', 'alpha.txt', 'Bravo.txt', 'charlie.txt', 'file9', 'file10']],
    ['name', true, ['zulu', 'Delta', 'file10', 'file9', 'charlie.txt', 'Bravo.txt', 'alpha.txt']],
    // Equal sizes and times fall back to the name, in the same direction.
    ['size', false, ['Delta', 'zulu', 'alpha.txt', 'file9', 'charlie.txt', 'file10', 'Bravo.txt']],
    ['size', true, ['zulu', 'Delta', 'Bravo.txt', 'file10', 'charlie.txt', 'file9', 'alpha.txt']],
    ['modified', false, ['zulu', 'Delta', 'file10', 'Bravo.txt', 'charlie.txt', 'file9', 'alpha.txt']],
    ['modified', true, ['Delta', 'zulu', 'alpha.txt', 'file9', 'charlie.txt', 'Bravo.txt', 'file10']],
  ])('by %s (descending %j) keeps folders first', (key, descending, expected) => {
    expect(names(sortEntries(LISTING, { key, descending }))).toEqual(expected);
  });

  it('no sort keeps the listing as it came, and a sort leaves the listing untouched', () => {
    const listing = [...LISTING];
    expect(sortEntries(listing, null)).toBe(listing);
    sortEntries(listing, { key: 'name', descending: true });
    expect(listing).toEqual(LISTING);
    expect(sortEntries(undefined, { key: 'name' })).toEqual([]);
  });

  it('a header sorts up, the same header again turns round, another starts up', () => {
    let sort = null;
    const seen = [];
    for (const key of ['size', 'size', 'size', 'name', 'modified']) {
      sort = nextSort(sort, key);
      seen.push([sort.key, ariaSort(sort, 'size'), ariaSort(sort, sort.key)]);
    }
    expect(seen).toEqual([
      ['size', 'ascending', 'ascending'],
      ['size', 'descending', 'descending'],
      ['size', 'ascending', 'ascending'],
      ['name', '', 'ascending'],
      ['modified', '', 'ascending'],
    ]);
    expect(ariaSort(null, 'name')).toBe('');
  });
});

describe('history of a pane', () => {
  it('goes back and forward over the folders shown, and a new step drops the ones ahead', () => {
    let h = newHistory();
    expect([canGoBack(h), canGoForward(h), historyTarget(h, -1), historyTarget(h, 1)]).toEqual([false, false, null, null]);
    for (const p of ['/home', '/home', '/srv', '/srv/a']) h = pushHistory(h, p);
    expect(h).toEqual({ paths: ['/home', '/srv', '/srv/a'], index: 2 });
    expect([canGoBack(h), canGoForward(h)]).toEqual([true, false]);

    const back = historyTarget(h, -1);
    expect(back).toEqual({ index: 1, path: '/srv' });
    h = moveHistory(h, back.index, back.path);
    expect([canGoBack(h), canGoForward(h)]).toEqual([true, true]);
    h = moveHistory(h, 0, '/home');
    expect(historyTarget(h, -1)).toBeNull();
    expect(historyTarget(h, 1)).toEqual({ index: 1, path: '/srv' });

    h = pushHistory(h, '/tmp');
    expect(h).toEqual({ paths: ['/home', '/tmp'], index: 1 });
    expect(canGoForward(h)).toBe(false);
  });

  it('a step back to a folder that answers with another form of its path keeps that form', () => {
    const h = moveHistory({ paths: ['/link', '/srv'], index: 1 }, 0, '/real');
    expect(h).toEqual({ paths: ['/real', '/srv'], index: 0 });
    expect(moveHistory(h, 5, '/x')).toBe(h);
  });
});

describe('type-ahead', () => {
  const key = (k, mods = {}) => ({ key: k, ctrlKey: false, altKey: false, metaKey: false, ...mods });

  it.each([
    ['a letter', key('a'), true],
    ['a capital', key('Q', { shiftKey: true }), true],
    ['a digit', key('7'), true],
    ['a letter beyond ASCII', key('é'), true],
    ['Ctrl+A, which selects all', key('a', { ctrlKey: true }), false],
    ['Alt+Left, which goes back', key('ArrowLeft', { altKey: true }), false],
    ['Command+A', key('a', { metaKey: true }), false],
    ['Backspace, which goes up', key('Backspace'), false],
    ['Delete', key('Delete'), false],
    ['F2, which renames', key('F2'), false],
    ['Enter', key('Enter'), false],
    ['a dead key', key('Dead'), false],
    ['a space with nothing typed, which presses the row', key(' '), false],
  ])('%s counts: %j', (_name, event, expected) => {
    expect(typeAheadKey(event, newTypeAhead(), 0)).toBe(expected);
  });

  it('letters within a second make one prefix; after a second the next starts again', () => {
    let t = newTypeAhead();
    t = typeLetter(t, 'c', 1000);
    t = typeLetter(t, 'h', 1000 + TYPE_AHEAD_RESET_MS - 1);
    expect(t.text).toBe('ch');
    expect(typeAheadKey(key(' '), t, t.at + 10)).toBe(true);
    expect(typeAheadKey(key(' '), t, t.at + TYPE_AHEAD_RESET_MS)).toBe(false);
    t = typeLetter(t, 'z', t.at + TYPE_AHEAD_RESET_MS);
    expect(t.text).toBe('z');
  });

  it.each([
    ['CH', 'charlie.txt'],
    ['b', 'Bravo.txt'],
    ['d', 'Delta'],
    ['file1', 'file10'],
    ['chd', null],
    ['', null],
  ])('%j selects %j, the first match in the order shown', (text, expected) => {
    const shown = sortEntries(LISTING, { key: 'name', descending: false });
    expect(typeAheadMatch(shown, text)?.name ?? null).toBe(expected);
  });

  it('takes the first of two matches in the order shown', () => {
    expect(typeAheadMatch(sortEntries(LISTING, { key: 'name', descending: false }), 'file')?.name).toBe('file9');
    expect(typeAheadMatch(sortEntries(LISTING, { key: 'name', descending: true }), 'file')?.name).toBe('file10');
  });
});

describe('drops from outside the page', () => {
  it('counts a drag as carrying files only when it offers files', () => {
    expect(carriesFiles({ types: ['Files'] })).toBe(true);
    expect(carriesFiles({ types: ['text/uri-list', 'Files'] })).toBe(true);
    // The panes' own drag carries the selection as text.
    expect(carriesFiles({ types: ['text/plain'] })).toBe(false);
    expect(carriesFiles(null)).toBe(false);
  });

  it('finds the pane under the drop point', () => {
    const at = (side) => ({ closest: (sel) => (sel === '[data-side]' && side !== null ? { dataset: { side } } : null) });
    expect(dropSide(at('remote'))).toBe('remote');
    expect(dropSide(at('local'))).toBe('local');
    expect(dropSide(at('other'))).toBe('');
    expect(dropSide(at(null))).toBe('');
    expect(dropSide(null)).toBe('');
  });

  it('keeps the usable paths of an event', () => {
    expect(dropPaths({ x: 1, y: 2, paths: ['/a', '', 7, null, '/b c'] })).toEqual(['/a', '/b c']);
    expect(dropPaths({ paths: 'not a list' })).toEqual([]);
    expect(dropPaths(undefined)).toEqual([]);
  });

  it.each([
    ['/home/ann/a.txt', '/home/ann', 'a.txt'],
    ['/home/ann/docs/', '/home/ann', 'docs'],
    ['/a', '/', 'a'],
    ['C:\\Users\\ann\\a.txt', 'C:\\Users\\ann', 'a.txt'],
    ['C:\\a.txt', 'C:\\', 'a.txt'],
    ['\\\\server\\share\\dir\\x', '\\\\server\\share\\dir', 'x'],
    ['\\\\server\\share\\x', '\\\\server\\share\\', 'x'],
  ])('%j lies in %j as %j', (p, folder, name) => {
    expect(parentFolder(p)).toBe(folder);
    expect(baseName(p)).toBe(name);
  });

  it('shows a drop on the local pane in the folder of its first path', () => {
    expect(localDropPlan(['/h/in/b.txt', '/h/in/a.txt', '/elsewhere/c.txt'])).toEqual({
      folder: '/h/in',
      names: ['b.txt', 'a.txt'],
      single: '',
    });
    expect(localDropPlan(['/h/in/docs'])).toEqual({ folder: '/h/in', names: ['docs'], single: '/h/in/docs' });
    expect(localDropPlan([])).toBeNull();
  });

  it('says what works instead in a browser', () => {
    expect(BROWSER_DROP_TEXT).toBe(
      'Drag files from the Local computer pane, or use the native window to drop files from the desktop.',
    );
  });
});

describe('columns', () => {
  it('the short time has the date in numbers and the time to the minute; the tooltip the full form', () => {
    const ms = Date.UTC(2026, 11, 15, 14, 3, 27);
    const short = shortTimeText(ms);
    expect(short).toMatch(/2026/);
    expect(short).toMatch(/\d:03/);
    expect(short).not.toMatch(/27/);
    expect(short).not.toMatch(/[A-Za-z]{3,}/);
    expect(shortTimeText(0)).toBe('');
    expect(shortTimeText(8.64e15 + 1)).toBe('');
    const html = rowHtml(entry('a.txt', { size: 1, time: ms }), false);
    expect(html).toContain(`<span class="file-time">${short}</span>`);
    expect(html).toContain(`title="a.txt · ${new Date(ms).toLocaleString()}"`);
  });

  it('each pane has Back and Forward beside Up and a sortable header per column', () => {
    const html = filesFrameHtml();
    for (const side of ['local', 'remote']) {
      expect(html).toMatch(new RegExp(`id="back-${side}"[^>]*>[^<]*</button>\\s*<button[^>]*id="forward-${side}"[^>]*>[^<]*</button>\\s*<button[^>]*id="up-${side}"`));
      for (const key of ['name', 'size', 'modified']) {
        expect(html).toMatch(new RegExp(`role="columnheader"[^>]*data-sort="${key}"[^>]*>\\s*<button type="button" class="sort" id="sort-${side}-${key}"`));
      }
    }
    // No header starts out sorted: the listing's order is the default.
    expect(html).not.toContain('aria-sort');
  });
});
