// End-to-end scenario of the Files screen against the real program in
// browser mode and a real sshd, driven in Debian's Chromium. Run through
// ctest (tests/ui), which starts sshd and the service behind it, makes a
// folder on the server that the SSH user may write, and passes it all in
// the environment: `node files.mjs <scenario>`. Every transfer and folder
// operation is checked on disk, not only on the screen.
import assert from 'node:assert/strict';
import crypto from 'node:crypto';
import fs from 'node:fs';
import http from 'node:http';
import net from 'node:net';
import path from 'node:path';
import {
  servers,
  endScenario,
  freePort,
  fingerprintOf,
  makeWorld,
  startProgram,
  launchBrowser,
  openPage,
  screenshot,
  runScenario,
  TIMEOUT,
} from './harness.mjs';
import { sleep, writeTree, assertTree, quoted, addProfile, files, openThroughQuestions } from './files_support.mjs';

const { sshPort, sshUser, hostKeyPub, serviceBody, remoteDir } = servers;

// A loopback relay in front of sshd whose speed the scenario sets, so that
// a large transfer is still running when the screen cancels it, whatever
// the speed of this machine. A rate of 0 relays at full speed.
async function startRelay(targetPort) {
  let rate = 0;
  const sockets = new Set();
  const relay = (from, to) => {
    from.on('data', async (chunk) => {
      from.pause();
      if (rate > 0) await sleep((chunk.length * 1000) / rate);
      if (!to.destroyed && !to.write(chunk)) {
        await new Promise((resolve) => {
          const done = () => {
            to.off('drain', done).off('close', done);
            resolve();
          };
          to.on('drain', done).on('close', done);
        });
      }
      from.resume();
    });
    from.on('close', () => to.destroy());
    from.on('error', () => to.destroy());
  };
  const server = net.createServer((client) => {
    const upstream = net.connect(targetPort, '127.0.0.1');
    for (const s of [client, upstream]) {
      sockets.add(s);
      s.once('close', () => sockets.delete(s));
    }
    relay(client, upstream);
    relay(upstream, client);
  });
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  return {
    port: server.address().port,
    setRate(bytesPerSecond) {
      rate = bytesPerSecond;
    },
    close() {
      for (const s of sockets) s.destroy();
      server.close();
    },
  };
}

function httpGet(port) {
  return new Promise((resolve, reject) => {
    const req = http.get({ host: '127.0.0.1', port, path: '/', timeout: 10000 }, (res) => {
      let body = '';
      res.on('data', (d) => { body += d; });
      res.on('end', () => resolve(body));
    });
    req.on('error', reject);
    req.on('timeout', () => req.destroy(new Error('timed out')));
  });
}

// The path argument of a path whose bytes are not plain text: the program's
// exact form, which the page only hands back.
const exactForm = (bytes) => `\u0001${Buffer.from(bytes).toString('hex')}`;

async function filesFlow() {
  const world = makeWorld();
  const home = world.env.HOME;
  // Local: a folder to upload and a file large enough to still be running
  // when cancelled. Server: a file to download and one whose name is markup.
  const first = {
    'notes.txt': Buffer.from('first notes\n'),
    'data/table.bin': crypto.randomBytes(300 * 1024 + 7),
    'data/empty': Buffer.alloc(0),
  };
  writeTree(path.join(home, 'project'), first);
  fs.writeFileSync(path.join(home, 'big.bin'), crypto.randomBytes(16 * 1024 * 1024));
  const report = crypto.randomBytes(200 * 1024 + 3);
  fs.writeFileSync(path.join(remoteDir, 'report.bin'), report);
  const hostile = '<img src=x onerror=window.zevrinInjected=1>.txt';
  fs.writeFileSync(path.join(remoteDir, hostile), 'only a name\n');

  const relay = await startRelay(sshPort);
  const program = await startProgram(world);
  const browser = await launchBrowser();
  try {
    const { page, problems } = await openPage(browser, program.address);
    const f = files(page);
    await page.locator('#list', { hasText: 'No saved connections.' }).waitFor({ timeout: TIMEOUT });
    const localPort = await freePort();
    await addProfile(page, { name: 'File server', port: relay.port, localPort });

    await page.click('#nav-files');
    await page.locator('.files-app').waitFor({ timeout: TIMEOUT });
    assert.equal(await page.locator('#files-connection').innerText(), 'Not connected');
    await f.row('local', path.join(home, 'project')).waitFor({ timeout: TIMEOUT });
    assert.equal(await page.inputValue('#path-local'), home);
    await page.locator('#list-remote', { hasText: 'Open a server to browse files.' }).waitFor();

    // Open through the password question, then the new host key.
    await openThroughQuestions(page, f);
    const trust = await f.overlay.locator('.modal').innerText();
    assert.ok(trust.includes('ssh-ed25519') && trust.includes(fingerprintOf(hostKeyPub)), trust);
    await page.click('#files-host-ok');
    await page.locator('#files-connection', { hasText: `Connected to ${sshUser}@127.0.0.1` }).waitFor({ timeout: TIMEOUT });
    assert.equal(await f.overlay.locator('.modal').count(), 0, 'no dialog is left open');

    // Browse to the server's folder. The hostile name is a name, not markup.
    await f.openPath('remote', remoteDir);
    const hostileRow = f.row('remote', path.join(remoteDir, hostile));
    await hostileRow.waitFor({ timeout: TIMEOUT });
    assert.ok((await hostileRow.innerText()).includes(hostile), 'the row shows the name as text');
    assert.equal(await page.locator('#list-remote [onerror], #list-remote img[src=x]').count(), 0);
    await f.row('remote', path.join(remoteDir, 'report.bin')).waitFor();

    // Upload a folder: one transfer, every byte on the server, and the
    // remote pane lists it without being asked.
    await f.select('local', [path.join(home, 'project')]);
    await page.click('#files-upload');
    await f.transferEnds('completed', 'Completed');
    assertTree(path.join(remoteDir, 'project'), first, 'upload');
    await f.row('remote', path.join(remoteDir, 'project')).waitFor({ timeout: TIMEOUT });

    await f.row('remote', path.join(remoteDir, 'project')).dblclick();
    await f.row('remote', path.join(remoteDir, 'project', 'notes.txt')).waitFor({ timeout: TIMEOUT });
    assert.equal(await page.inputValue('#path-remote'), path.join(remoteDir, 'project'));
    await page.click('#up-remote');
    await f.row('remote', path.join(remoteDir, 'report.bin')).waitFor({ timeout: TIMEOUT });
    assert.equal(await page.inputValue('#path-remote'), remoteDir);
    await screenshot(page, 'files-connected');

    // The same folder again with new contents: the first clash asks, and
    // Replace All answers it and every later one of the batch.
    const second = {
      'notes.txt': Buffer.from('second notes, longer than the first\n'),
      'data/table.bin': crypto.randomBytes(120 * 1024),
      'data/empty': Buffer.from('not empty any more'),
    };
    writeTree(path.join(home, 'project'), second);
    await f.clearQueue();
    await f.select('local', [path.join(home, 'project')]);
    await page.click('#files-upload');
    const conflict = f.overlay.locator('.modal');
    await conflict.locator('h2', { hasText: 'File already exists' }).waitFor({ timeout: TIMEOUT });
    assert.match(await conflict.innerText(),
      /(notes\.txt|table\.bin|empty) already exists\. The file was not overwritten\./);
    await screenshot(page, 'files-conflict');
    await page.click('#files-replace-all');
    // The batch ends without another question: one answer was enough.
    await f.transferEnds('completed', 'Completed');
    await f.overlay.locator('.modal').waitFor({ state: 'detached', timeout: 2000 });
    assertTree(path.join(remoteDir, 'project'), second, 'replace all');

    // Download: the local pane lists the new file by itself.
    await f.clearQueue();
    await f.select('remote', [path.join(remoteDir, 'report.bin')]);
    await page.click('#files-download');
    await f.transferEnds('completed', 'Completed');
    assert.ok(fs.readFileSync(path.join(home, 'report.bin')).equals(report), 'the download holds other bytes');
    await f.row('local', path.join(home, 'report.bin')).waitFor({ timeout: TIMEOUT });

    // New folder, rename and delete on the server, each seen on disk.
    await f.row('remote', path.join(remoteDir, 'report.bin')).click();
    await page.click('#files-mkdir');
    await f.nameDialog('New folder', '');
    await page.fill('#files-name', '  Reports 2024 ');
    await page.click('#files-name-ok');
    await f.row('remote', path.join(remoteDir, 'Reports 2024')).waitFor({ timeout: TIMEOUT });
    assert.ok(fs.statSync(path.join(remoteDir, 'Reports 2024')).isDirectory());

    await f.select('remote', [path.join(remoteDir, 'report.bin')]);
    await page.click('#files-rename');
    await f.nameDialog('Rename', 'report.bin');
    await page.fill('#files-name', 'report-final.bin');
    await page.click('#files-name-ok');
    await f.row('remote', path.join(remoteDir, 'report-final.bin')).waitFor({ timeout: TIMEOUT });
    assert.equal(fs.existsSync(path.join(remoteDir, 'report.bin')), false);
    assert.ok(fs.readFileSync(path.join(remoteDir, 'report-final.bin')).equals(report));

    await f.select('remote', [path.join(remoteDir, 'Reports 2024'), path.join(remoteDir, 'report-final.bin')]);
    await page.click('#files-delete');
    await f.overlay.locator('h2', { hasText: 'Delete' }).waitFor();
    assert.match(await f.overlay.locator('.modal').innerText(),
      /Delete (Reports 2024, report-final\.bin|report-final\.bin, Reports 2024)\? Only files and empty folders can be deleted\./);
    // The safe button takes the focus, and Tab goes round the dialog only.
    await page.waitForFunction(() => document.activeElement?.id === 'files-name-cancel');
    for (const expected of ['files-delete-ok', 'files-name-cancel']) {
      await page.keyboard.press('Tab');
      assert.equal(await page.evaluate(() => document.activeElement?.id), expected);
    }
    await page.click('#files-delete-ok');
    await f.row('remote', path.join(remoteDir, 'report-final.bin')).waitFor({ state: 'detached', timeout: TIMEOUT });
    await f.row('remote', path.join(remoteDir, 'Reports 2024')).waitFor({ state: 'detached' });
    assert.equal(fs.existsSync(path.join(remoteDir, 'report-final.bin')), false);
    assert.equal(fs.existsSync(path.join(remoteDir, 'Reports 2024')), false);

    // A folder with files in it is refused, and stays.
    await f.select('remote', [path.join(remoteDir, 'project')]);
    await page.click('#files-delete');
    await page.click('#files-delete-ok');
    await f.banner('The folder is not empty. Only empty folders can be deleted.', 'error');
    assertTree(path.join(remoteDir, 'project'), second, 'refused delete');
    await f.row('remote', path.join(remoteDir, 'project')).waitFor();

    // A large upload through a slowed line, cancelled while it runs: no
    // file and no temporary file is left on the server.
    await f.clearQueue();
    relay.setRate(256 * 1024);
    await f.select('local', [path.join(home, 'big.bin')]);
    await page.click('#files-upload');
    await page.locator('#files-queue .pill.running', { hasText: 'Running' }).waitFor({ timeout: TIMEOUT });
    await page.waitForFunction(() => /· [1-9]\d*%/.test(document.querySelector('#files-queue')?.innerText ?? ''),
      null, { timeout: TIMEOUT });
    await screenshot(page, 'files-transfer');
    await page.click('#files-queue [data-cancel]');
    // Full speed again, so that what the relay still holds drains at once.
    relay.setRate(0);
    await f.transferEnds('cancelled', 'Cancelled');
    assert.deepEqual(fs.readdirSync(remoteDir).sort(), [hostile, 'project'].sort(), 'the server keeps no trace');

    // A tunnel of the same profile, then Close: the files connection ends,
    // the tunnel does not.
    await page.click('#nav-connect');
    await page.click('#connect');
    await page.locator('#main .pill', { hasText: /^Connected$/ }).waitFor({ timeout: TIMEOUT });
    assert.equal(await httpGet(localPort), serviceBody);
    await page.click('#nav-files');
    await page.locator('#files-connection', { hasText: `Connected to ${sshUser}@127.0.0.1` }).waitFor({ timeout: TIMEOUT });
    await f.row('remote', path.join(remoteDir, 'project')).waitFor({ timeout: TIMEOUT });
    await page.click('#files-close');
    await f.banner('Remote files disconnected. SSH tunnels are unchanged.', '');
    assert.equal(await page.locator('#files-connection').innerText(), 'Not connected');
    await page.locator('#list-remote', { hasText: 'Open a server to browse files.' }).waitFor();
    await page.locator('button.profile', { hasText: 'Zevrin Backup · Connected' }).waitFor();
    assert.equal(await httpGet(localPort), serviceBody, 'the tunnel still carries traffic');

    assert.equal(await page.evaluate(() => window.zevrinInjected), undefined, 'no markup from a file name ran');
    assert.deepEqual(problems, []);
  } finally {
    try {
      await endScenario({ browser, program, world });
    } finally {
      relay.close();
    }
  }
}

// Names that the page shows with a replacement mark or that a cleaned path
// would change (Latin-1 bytes, a space at the end, a backslash), each beside
// the file that cleaning or the mark would name instead: downloaded, renamed
// and deleted through the screen, every step acting on the exact file.
async function filesNames() {
  const world = makeWorld();
  const home = world.env.HOME;
  const bytesOf = (folder, ...parts) => Buffer.concat([Buffer.from(`${folder}/`), ...parts.map((p) => Buffer.from(p))]);
  const latin = (folder) => bytesOf(folder, 'caf', [0xe9], '.txt');
  fs.writeFileSync(latin(remoteDir), 'latin');
  fs.writeFileSync(path.join(remoteDir, 'caf\ufffd.txt'), 'decoy');
  fs.writeFileSync(path.join(remoteDir, 'a '), 'trail');
  fs.writeFileSync(path.join(remoteDir, 'a'), 'decoy');
  fs.writeFileSync(path.join(remoteDir, 'x\\y'), 'back');

  const program = await startProgram(world);
  const browser = await launchBrowser();
  try {
    const { page, problems } = await openPage(browser, program.address);
    const f = files(page);
    await page.locator('#list', { hasText: 'No saved connections.' }).waitFor({ timeout: TIMEOUT });
    await addProfile(page, { name: 'File server', port: sshPort, localPort: await freePort() });
    await page.click('#nav-files');
    await page.locator('.files-app').waitFor({ timeout: TIMEOUT });
    await openThroughQuestions(page, f);
    await page.click('#files-host-ok');
    await page.locator('#files-connection', { hasText: `Connected to ${sshUser}@127.0.0.1` }).waitFor({ timeout: TIMEOUT });

    // Every name is listed; the Latin-1 one shows the mark, and its row is
    // keyed by the exact form, apart from the file that holds the mark.
    await f.openPath('remote', remoteDir);
    const latinRow = f.row('remote', exactForm(latin(remoteDir)));
    await latinRow.waitFor({ timeout: TIMEOUT });
    assert.ok((await latinRow.innerText()).includes('caf\ufffd.txt'), 'the name shows a replacement mark');
    await f.row('remote', path.join(remoteDir, 'caf\ufffd.txt')).waitFor();
    const trail = exactForm(Buffer.from(path.join(remoteDir, 'a ')));
    const back = exactForm(Buffer.from(path.join(remoteDir, 'x\\y')));
    await f.row('remote', trail).waitFor();
    await f.row('remote', back).waitFor();

    // Down: the exact files, under their own names.
    await f.select('remote', [exactForm(latin(remoteDir)), trail, back]);
    await page.click('#files-download');
    // One transfer per selected item.
    await page.locator('#files-queue .pill.completed').nth(2).waitFor({ timeout: TIMEOUT });
    assert.equal(fs.readFileSync(latin(home), 'utf8'), 'latin');
    assert.equal(fs.readFileSync(path.join(home, 'a '), 'utf8'), 'trail');
    assert.equal(fs.readFileSync(path.join(home, 'x\\y'), 'utf8'), 'back');
    await f.row('local', exactForm(latin(home))).waitFor({ timeout: TIMEOUT });

    // Renamed: the dialog shows the name with its mark; the exact file
    // takes the new name, the one holding the mark stays.
    await f.select('remote', [exactForm(latin(remoteDir))]);
    await page.click('#files-rename');
    await f.nameDialog('Rename', 'caf\ufffd.txt');
    await page.fill('#files-name', 'cafe.txt');
    await page.click('#files-name-ok');
    await f.row('remote', path.join(remoteDir, 'cafe.txt')).waitFor({ timeout: TIMEOUT });
    assert.equal(fs.readFileSync(path.join(remoteDir, 'cafe.txt'), 'utf8'), 'latin');
    assert.equal(fs.existsSync(latin(remoteDir)), false);

    // Deleted: the exact files go, the files a cleaned path names stay.
    await f.select('remote', [trail, back]);
    await page.click('#files-delete');
    await page.click('#files-delete-ok');
    await f.row('remote', trail).waitFor({ state: 'detached', timeout: TIMEOUT });
    await f.row('remote', back).waitFor({ state: 'detached' });
    assert.deepEqual(fs.readdirSync(remoteDir).sort(), ['a', 'caf\ufffd.txt', 'cafe.txt'].sort());
    assert.equal(fs.readFileSync(path.join(remoteDir, 'a'), 'utf8'), 'decoy');
    assert.equal(fs.readFileSync(path.join(remoteDir, 'caf\ufffd.txt'), 'utf8'), 'decoy');
    assert.deepEqual(problems, []);
  } finally {
    await endScenario({ browser, program, world });
  }
}

await runScenario('files.mjs', { 'files-flow': filesFlow, 'files-names': filesNames });
