// End-to-end scenarios of moving about the Files screen and of files
// dropped on it, against the real program in browser mode and a real sshd,
// driven in Debian's Chromium: the columns and their sorting, type-ahead,
// Back and Forward, and drops from the desktop as the native window hands
// them over. Run through ctest (tests/ui): `node files_browse.mjs <scenario>`.
import assert from 'node:assert/strict';
import crypto from 'node:crypto';
import fs from 'node:fs';
import path from 'node:path';
import {
  servers,
  endScenario,
  freePort,
  makeWorld,
  startProgram,
  launchBrowser,
  openPage,
  screenshot,
  runScenario,
  TIMEOUT,
} from './harness.mjs';
import { sleep, writeTree, assertTree, addProfile, files, openServer } from './files_support.mjs';

const { sshPort, remoteDir } = servers;

const BROWSER_DROP_TEXT =
  'Drag files from the Local computer pane, or use the native window to drop files from the desktop.';

// The names a pane shows, top to bottom.
async function shownNames(page, side) {
  return page.$$eval(`#list-${side} .file-row`, (rows) =>
    rows.map((row) => row.dataset.path.slice(row.dataset.path.lastIndexOf('/') + 1)));
}

async function expectNames(page, side, expected, what) {
  for (let i = 0; i < 100; ++i) {
    if (JSON.stringify(await shownNames(page, side)) === JSON.stringify(expected)) return;
    await sleep(50);
  }
  assert.deepEqual(await shownNames(page, side), expected, what);
}

async function selectedNames(page, side) {
  return page.$$eval(`#list-${side} .file-row.selected`, (rows) =>
    rows.map((row) => row.dataset.path.slice(row.dataset.path.lastIndexOf('/') + 1)));
}

async function expectSelected(page, side, expected, what) {
  for (let i = 0; i < 100; ++i) {
    if (JSON.stringify(await selectedNames(page, side)) === JSON.stringify(expected)) return;
    await sleep(50);
  }
  assert.deepEqual(await selectedNames(page, side), expected, what);
}

// The header's sort state: the column carrying aria-sort, its value and
// the mark shown beside its name.
async function sortState(page, side) {
  return page.$$eval(`#head-${side} [role=columnheader]`, (cells) =>
    cells.filter((c) => c.hasAttribute('aria-sort')).map((c) =>
      [c.dataset.sort, c.getAttribute('aria-sort'), c.querySelector('.sort-mark').textContent]));
}

async function expectFolder(page, side, folder) {
  await page.waitForFunction(
    ([s, p]) => document.querySelector(`#path-${s}`)?.value === p, [side, folder], { timeout: TIMEOUT });
}

// The left and right edges of an element, in CSS pixels.
async function edges(locator) {
  const box = await locator.boundingBox();
  return box ? [Math.round(box.x), Math.round(box.x + box.width)] : null;
}

const at = (isoDate) => new Date(isoDate);

async function filesColumns() {
  const world = makeWorld();
  const home = world.env.HOME;
  // Names, sizes and times in three different orders; folders among them
  // so that folders-first shows in every order.
  writeTree(remoteDir, {
    'alpha.txt': Buffer.alloc(100, 'a'),
    'bravo.txt': Buffer.alloc(300, 'b'),
    'charlie.txt': Buffer.alloc(200, 'c'),
    'zulu/inner.txt': Buffer.from('inner\n'),
  });
  fs.mkdirSync(path.join(remoteDir, 'delta'));
  const times = {
    'alpha.txt': at('2023-06-01T10:00:00Z'),
    'bravo.txt': at('2021-06-01T10:00:00Z'),
    'charlie.txt': at('2022-06-01T10:00:00Z'),
    delta: at('2020-06-01T10:00:00Z'),
    zulu: at('2019-06-01T10:00:00Z'),
  };
  for (const [name, time] of Object.entries(times)) fs.utimesSync(path.join(remoteDir, name), time, time);
  writeTree(path.join(home, 'docs'), { 'readme.txt': Buffer.from('read me\n') });

  const program = await startProgram(world);
  const browser = await launchBrowser();
  try {
    const { page, problems } = await openPage(browser, program.address);
    await page.setViewportSize({ width: 1000, height: 740 });
    const address = page.url();
    const f = files(page);
    await page.locator('#list', { hasText: 'No saved connections.' }).waitFor({ timeout: TIMEOUT });
    await addProfile(page, { name: 'File server', port: sshPort, localPort: await freePort() });
    await page.click('#nav-files');
    await page.locator('.files-app').waitFor({ timeout: TIMEOUT });
    await f.row('local', path.join(home, 'docs')).waitFor({ timeout: TIMEOUT });
    await openServer(page, f);
    await f.openPath('remote', remoteDir);
    await f.row('remote', path.join(remoteDir, 'alpha.txt')).waitFor({ timeout: TIMEOUT });

    // Until a header is pressed the pane keeps the listing's order.
    await expectNames(page, 'remote', ['delta', 'zulu', 'alpha.txt', 'bravo.txt', 'charlie.txt'], 'listing order');
    assert.deepEqual(await sortState(page, 'remote'), []);

    // Each header sorts up, then down; folders stay first either way.
    for (const [key, direction, mark, expected] of [
      ['name', 'ascending', '▲', ['delta', 'zulu', 'alpha.txt', 'bravo.txt', 'charlie.txt']],
      ['name', 'descending', '▼', ['zulu', 'delta', 'charlie.txt', 'bravo.txt', 'alpha.txt']],
      ['size', 'ascending', '▲', ['delta', 'zulu', 'alpha.txt', 'charlie.txt', 'bravo.txt']],
      ['size', 'descending', '▼', ['zulu', 'delta', 'bravo.txt', 'charlie.txt', 'alpha.txt']],
      ['modified', 'ascending', '▲', ['zulu', 'delta', 'bravo.txt', 'charlie.txt', 'alpha.txt']],
      ['modified', 'descending', '▼', ['delta', 'zulu', 'alpha.txt', 'charlie.txt', 'bravo.txt']],
    ]) {
      await page.click(`#sort-remote-${key}`);
      await expectNames(page, 'remote', expected, `sorted by ${key}, ${direction}`);
      assert.deepEqual(await sortState(page, 'remote'), [[key, direction, mark]], `the header of ${key} ${direction}`);
    }
    // The other pane keeps its own order, and a new listing keeps the sort.
    assert.deepEqual(await sortState(page, 'local'), []);
    await page.click('#refresh-remote');
    await f.row('remote', path.join(remoteDir, 'alpha.txt')).waitFor({ timeout: TIMEOUT });
    await expectNames(page, 'remote', ['delta', 'zulu', 'alpha.txt', 'charlie.txt', 'bravo.txt'], 'after a refresh');
    await page.click('#sort-remote-name');
    await expectNames(page, 'remote', ['delta', 'zulu', 'alpha.txt', 'bravo.txt', 'charlie.txt'], 'by name again');

    // The keyboard walks the rows in the order shown, and Shift extends a
    // range in that order.
    await page.click('#sort-remote-size');
    await f.row('remote', path.join(remoteDir, 'alpha.txt')).click();
    await page.keyboard.press('ArrowDown');
    await expectSelected(page, 'remote', ['charlie.txt'], 'the row under alpha.txt by size');
    await page.keyboard.press('Shift+ArrowDown');
    await expectSelected(page, 'remote', ['charlie.txt', 'bravo.txt'], 'a range by size');

    // In a window 1,000 pixels wide the short time shows in full under its
    // header; the tooltip has the long form. A narrower window hides it.
    const alpha = f.row('remote', path.join(remoteDir, 'alpha.txt'));
    const time = alpha.locator('.file-time');
    await time.waitFor({ state: 'visible' });
    const shown = await time.innerText();
    assert.match(shown, /2023/, 'the year');
    assert.match(shown, /\d:\d\d/, 'hours and minutes');
    assert.doesNotMatch(shown, /:\d\d:\d\d/, 'no seconds in the short form');
    const fits = await time.evaluate((e) => [e.scrollWidth, e.clientWidth]);
    assert.ok(fits[0] <= fits[1], `"${shown}" is not cut: needs ${fits[0]} pixels, has ${fits[1]}`);
    const long = await page.evaluate((ms) => new Date(ms).toLocaleString(), times['alpha.txt'].getTime());
    assert.equal(await alpha.getAttribute('title'), `alpha.txt · ${long}`);
    assert.ok(await alpha.locator('.file-name').evaluate((e) => e.clientWidth >= 40), 'the name keeps room');
    const head = page.locator('#head-remote');
    assert.deepEqual(await edges(head.locator('.file-time')), await edges(time), 'the time under its header');
    assert.deepEqual(await edges(head.locator('.file-size')), await edges(alpha.locator('.file-size')),
      'the size under its header');
    await screenshot(page, 'files-columns');
    await page.setViewportSize({ width: 900, height: 740 });
    await time.waitFor({ state: 'hidden' });
    await head.locator('.file-time').waitFor({ state: 'hidden' });
    await page.setViewportSize({ width: 1000, height: 740 });
    await time.waitFor({ state: 'visible' });

    // Type-ahead: letters typed together make a prefix, in any letter case;
    // after a second without typing the next letter starts again.
    await page.click('#sort-remote-name');
    await page.locator('#list-remote').focus();
    await page.keyboard.type('CH');
    await expectSelected(page, 'remote', ['charlie.txt'], 'typed "CH"');
    await page.keyboard.type('d');
    await expectSelected(page, 'remote', ['charlie.txt'], '"chd" names nothing');
    // The pause that ends a prefix is the behaviour under test.
    await sleep(1300);
    await page.keyboard.type('z');
    await expectSelected(page, 'remote', ['zulu'], 'a new prefix "z"');
    // The pane's own keys still work, and letters typed in a field stay
    // there.
    await page.keyboard.press('Control+a');
    await expectSelected(page, 'remote', ['delta', 'zulu', 'alpha.txt', 'bravo.txt', 'charlie.txt'], 'Ctrl+A');
    await page.keyboard.press('Home');
    await expectSelected(page, 'remote', ['delta'], 'Home');
    await page.locator('#path-remote').focus();
    await page.keyboard.type('b');
    await expectSelected(page, 'remote', ['delta'], 'a letter typed in the path field');
    assert.equal(await page.inputValue('#path-remote'), `${remoteDir}b`);

    // Back and Forward: opening a folder, Up and a typed path each add a
    // step; a folder that does not list adds none; Back and Forward only
    // move; a new step drops the ones ahead.
    await f.openPath('remote', remoteDir);
    await f.row('remote', path.join(remoteDir, 'zulu')).dblclick();
    await f.row('remote', path.join(remoteDir, 'zulu', 'inner.txt')).waitFor({ timeout: TIMEOUT });
    await page.click('#up-remote');
    await expectFolder(page, 'remote', remoteDir);
    assert.equal(await page.isDisabled('#forward-remote'), true);
    await f.openPath('remote', path.join(remoteDir, 'missing'));
    await page.locator('#files-banner .banner.error').waitFor({ timeout: TIMEOUT });
    await page.click('#back-remote');
    await expectFolder(page, 'remote', path.join(remoteDir, 'zulu'));
    await f.row('remote', path.join(remoteDir, 'zulu', 'inner.txt')).waitFor({ timeout: TIMEOUT });
    await page.locator('#list-remote').focus();
    await page.keyboard.press('Alt+ArrowLeft');
    await expectFolder(page, 'remote', remoteDir);
    await page.click('#forward-remote');
    await expectFolder(page, 'remote', path.join(remoteDir, 'zulu'));
    await page.locator('#list-remote').focus();
    await page.keyboard.press('Alt+ArrowRight');
    await expectFolder(page, 'remote', remoteDir);
    assert.equal(await page.isDisabled('#forward-remote'), true, 'nothing ahead of the last folder');
    await page.keyboard.press('Alt+ArrowLeft');
    await expectFolder(page, 'remote', path.join(remoteDir, 'zulu'));
    await page.keyboard.press('Alt+ArrowLeft');
    await expectFolder(page, 'remote', remoteDir);
    assert.equal(await page.isDisabled('#forward-remote'), false);
    await f.row('remote', path.join(remoteDir, 'delta')).dblclick();
    await expectFolder(page, 'remote', path.join(remoteDir, 'delta'));
    assert.equal(await page.isDisabled('#forward-remote'), true, 'a new step drops the ones ahead');
    await page.click('#back-remote');
    await expectFolder(page, 'remote', remoteDir);
    await page.click('#forward-remote');
    await expectFolder(page, 'remote', path.join(remoteDir, 'delta'));
    // The sort stayed with the pane through every folder.
    assert.deepEqual(await sortState(page, 'remote'), [['name', 'ascending', '▲']]);

    // The local pane has its own history, and Alt+arrows act on the pane
    // that has the focus.
    await f.row('local', path.join(home, 'docs')).dblclick();
    await expectFolder(page, 'local', path.join(home, 'docs'));
    await page.locator('#list-local').focus();
    await page.keyboard.press('Alt+ArrowLeft');
    await expectFolder(page, 'local', home);
    assert.equal(await page.inputValue('#path-remote'), path.join(remoteDir, 'delta'), 'the remote pane stays');
    await page.keyboard.press('Alt+ArrowRight');
    await expectFolder(page, 'local', path.join(home, 'docs'));

    // Away to the Connections screen and back: both panes list again where
    // they were (a file made meanwhile shows that they were listed anew).
    fs.writeFileSync(path.join(remoteDir, 'delta', 'echo.txt'), 'e');
    fs.writeFileSync(path.join(home, 'docs', 'foxtrot.txt'), 'f');
    await page.click('#nav-connect');
    await page.click('#nav-files');
    await f.row('remote', path.join(remoteDir, 'delta', 'echo.txt')).waitFor({ timeout: TIMEOUT });
    await f.row('local', path.join(home, 'docs', 'foxtrot.txt')).waitFor({ timeout: TIMEOUT });
    await expectFolder(page, 'remote', path.join(remoteDir, 'delta'));
    await expectFolder(page, 'local', path.join(home, 'docs'));

    // A new connection starts the remote history afresh.
    await page.click('#files-close');
    await page.click('#files-open');
    await page.locator('#files-connection', { hasText: 'Connected to' }).waitFor({ timeout: TIMEOUT });
    await page.waitForFunction(() => document.querySelector('#path-remote')?.value !== '', null, { timeout: TIMEOUT });
    assert.equal(await page.isDisabled('#back-remote'), true, 'no step back after a new connection');

    assert.equal(page.url(), address, 'Alt+Left never left the page');
    assert.deepEqual(problems, []);
  } finally {
    await endScenario({ browser, program, world });
  }
}

// Drops a file the way a browser hands one to the page: a DataTransfer
// holding a File, over the element's middle. Answers whether the page
// refused each event's default (which would open the file in its place).
async function browserDrop(page, selector) {
  return page.evaluate((sel) => {
    const target = document.querySelector(sel);
    const box = target.getBoundingClientRect();
    const data = new DataTransfer();
    data.items.add(new File(['dropped bytes'], 'dropped.txt', { type: 'text/plain' }));
    const refused = {};
    for (const type of ['dragenter', 'dragover', 'drop']) {
      const event = new DragEvent(type, {
        bubbles: true,
        cancelable: true,
        dataTransfer: data,
        clientX: box.x + box.width / 2,
        clientY: box.y + box.height / 2,
      });
      target.dispatchEvent(event);
      refused[type] = event.defaultPrevented;
    }
    return refused;
  }, selector);
}

// What the native window does for a drop from the desktop.
async function desktopDrop(page, selector, paths) {
  const box = await page.locator(selector).boundingBox();
  await page.evaluate(
    (detail) => window.dispatchEvent(new CustomEvent('zevrin-desktop-drop', { detail })),
    { x: box.x + box.width / 2, y: box.y + box.height / 2, paths },
  );
}

async function filesDrops() {
  const world = makeWorld();
  const home = world.env.HOME;
  const incoming = path.join(home, 'incoming');
  const dropped = {
    'one.txt': Buffer.from('one\n'),
    'two.bin': crypto.randomBytes(64 * 1024 + 5),
    'sub/three.txt': Buffer.from('three\n'),
  };
  writeTree(incoming, dropped);

  const program = await startProgram(world);
  const browser = await launchBrowser();
  try {
    const { page, problems } = await openPage(browser, program.address);
    const address = page.url();
    const f = files(page);
    await page.locator('#list', { hasText: 'No saved connections.' }).waitFor({ timeout: TIMEOUT });
    await addProfile(page, { name: 'File server', port: sshPort, localPort: await freePort() });

    // A file dropped from the desktop in a browser: the page stays and
    // says what works instead, on either screen.
    assert.deepEqual(await browserDrop(page, '#main'), { dragenter: true, dragover: true, drop: true });
    await page.locator('#main .banner', { hasText: BROWSER_DROP_TEXT }).waitFor({ timeout: TIMEOUT });
    await page.click('#nav-files');
    await page.locator('.files-app').waitFor({ timeout: TIMEOUT });
    await f.row('local', incoming).waitFor({ timeout: TIMEOUT });
    assert.deepEqual(await browserDrop(page, '#list-remote'), { dragenter: true, dragover: true, drop: true });
    await f.banner(BROWSER_DROP_TEXT, 'warn');
    assert.equal(page.url(), address, 'the page stayed');

    // From the desktop onto the remote pane with no server open.
    await desktopDrop(page, '#list-remote', [path.join(incoming, 'one.txt')]);
    await f.banner('Open a server before uploading.', 'warn');

    // Onto the local pane: the dropped entries shown in their folder and
    // selected; a single file likewise; a single folder opened.
    await desktopDrop(page, '#list-local', [path.join(incoming, 'two.bin'), path.join(incoming, 'one.txt')]);
    await expectFolder(page, 'local', incoming);
    await expectSelected(page, 'local', ['one.txt', 'two.bin'], 'two dropped files');
    await page.click('#up-local');
    await expectFolder(page, 'local', home);
    await desktopDrop(page, '#list-local', [path.join(incoming, 'two.bin')]);
    await expectFolder(page, 'local', incoming);
    await expectSelected(page, 'local', ['two.bin'], 'one dropped file');
    await desktopDrop(page, '#pane-local h3', [path.join(incoming, 'sub')]);
    await expectFolder(page, 'local', path.join(incoming, 'sub'));
    await f.row('local', path.join(incoming, 'sub', 'three.txt')).waitFor({ timeout: TIMEOUT });
    await page.click('#back-local');
    await expectFolder(page, 'local', incoming);

    // Onto the remote pane with a server open: uploaded into its folder
    // as if chosen in the local pane, a folder with everything in it.
    await openServer(page, f);
    await f.openPath('remote', remoteDir);
    await page.locator('#list-remote', { hasText: 'This folder is empty.' }).waitFor({ timeout: TIMEOUT });
    await desktopDrop(page, '#list-remote', [path.join(incoming, 'one.txt'), path.join(incoming, 'sub')]);
    await page.locator('#files-queue .pill.completed').nth(1).waitFor({ timeout: TIMEOUT });
    assertTree(remoteDir, { 'one.txt': dropped['one.txt'], 'sub/three.txt': dropped['sub/three.txt'] }, 'dropped');
    await f.row('remote', path.join(remoteDir, 'sub')).waitFor({ timeout: TIMEOUT });

    // The same file again asks, as any upload does.
    await f.clearQueue();
    fs.writeFileSync(path.join(incoming, 'one.txt'), 'one, changed\n');
    await desktopDrop(page, '#list-remote', [path.join(incoming, 'one.txt')]);
    await f.overlay.locator('h2', { hasText: 'File already exists' }).waitFor({ timeout: TIMEOUT });
    await page.click('#files-replace');
    await f.transferEnds('completed', 'Completed');
    assert.equal(fs.readFileSync(path.join(remoteDir, 'one.txt'), 'utf8'), 'one, changed\n');

    // The panes' own drag still sends a row across.
    await f.clearQueue();
    await f.row('local', path.join(incoming, 'two.bin')).dragTo(page.locator('#list-remote'));
    await f.transferEnds('completed', 'Completed');
    assert.ok(fs.readFileSync(path.join(remoteDir, 'two.bin')).equals(dropped['two.bin']), 'the dragged file');
    await screenshot(page, 'files-dropped');

    assert.equal(page.url(), address, 'the page stayed');
    assert.deepEqual(problems, []);
  } finally {
    await endScenario({ browser, program, world });
  }
}

await runScenario('files_browse.mjs', { 'files-columns': filesColumns, 'files-drops': filesDrops });
