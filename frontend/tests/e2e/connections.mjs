// End-to-end scenarios of the connections screen against the real program
// in browser mode and a real sshd, driven in Debian's Chromium. Run through
// ctest (tests/ui), which starts sshd and the service behind it and passes
// them in the environment: `node connections.mjs <scenario>`.
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import fs from 'node:fs';
import http from 'node:http';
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
  expectPill,
  expectHostDialog as expectHostKeyDialog,
  runScenario,
  TIMEOUT,
} from './harness.mjs';

const { sshPort, sshUser, sshPassword, hostKeyPub, servicePort, serviceBody } = servers;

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

async function addProfile(page, { name, type, localPort }) {
  await page.click('#add');
  const form = page.locator('#editor');
  await form.locator('[name=name]').fill(name);
  await form.locator('[name=type]').selectOption(type);
  await form.locator('[name=authChoice]').selectOption('password');
  await form.locator('[name=sshHost]').fill('127.0.0.1');
  await form.locator('[name=sshPort]').fill(String(sshPort));
  await form.locator('[name=username]').fill(sshUser);
  await form.locator('[name=remoteHost]').fill('127.0.0.1');
  await form.locator('[name=remotePort]').fill(String(servicePort));
  await form.locator('[name=localPort]').fill(String(localPort));
  await form.locator('button[type=submit]').click();
  await page.locator('#main .banner', { hasText: 'Saved.' }).waitFor({ timeout: TIMEOUT });
  await page.locator('#main .card h2', { hasText: name }).waitFor();
}

async function answerPassword(page, save) {
  const dialog = page.locator('#modal .modal');
  await dialog.locator('h2', { hasText: 'SSH password' }).waitFor({ timeout: TIMEOUT });
  await dialog.locator('text=SSH password is required').waitFor();
  await page.fill('#secret-value', sshPassword);
  if (save) await page.check('#secret-save');
  await page.click('#confirm-secret');
}

const expectHostDialog = (page) => expectHostKeyDialog(page, hostKeyPub);

async function fullFlow() {
  const world = makeWorld();
  const program = await startProgram(world);
  const browser = await launchBrowser();
  try {
    const { page, problems } = await openPage(browser, program.address);

    // First start: nothing saved.
    await page.locator('#list', { hasText: 'No saved connections.' }).waitFor({ timeout: TIMEOUT });
    await page.locator('#main h2', { hasText: 'Add a connection' }).waitFor();
    await screenshot(page, 'connections-empty');

    const backupPort = await freePort();
    await addProfile(page, { name: 'Office backup', type: 'backup', localPort: backupPort });
    assert.equal(await page.locator('button.profile').count(), 1);

    // Password, then the new host key, then connected; the console opens.
    await page.click('#connect');
    await answerPassword(page, true);
    await expectHostDialog(page);
    await screenshot(page, 'connections-host-dialog');
    await page.click('#confirm-host');
    await expectPill(page, 'Connected');
    await page.locator('#main .fact', { hasText: 'SSH transport' }).locator('dd', { hasText: 'Connected' }).waitFor();
    assert.equal(await page.locator('#connect').isDisabled(), true, 'Connect is off while connected');
    assert.equal(await page.locator('#disconnect').isEnabled(), true);
    assert.equal(await httpGet(backupPort), serviceBody, 'the tunnel reaches the service');
    assert.deepEqual(world.opened(), [`http://127.0.0.1:${backupPort}/`], 'connecting opened the console');
    await page.locator('button.profile', { hasText: 'Zevrin Backup · Connected' }).waitFor();
    await screenshot(page, 'connections-connected');

    await page.click('#open-backup');
    await page.locator('#main .banner', { hasText: 'Opened Zevrin Backup in the default browser.' }).waitFor();
    assert.equal(world.opened().length, 2);

    // A database profile copies its endpoint; the saved password connects
    // it without a prompt, and the approved key without a question.
    const dbPort = await freePort();
    await addProfile(page, { name: 'GIS <database>', type: 'postgres', localPort: dbPort });
    await page.locator('#main .endpoint').waitFor();
    assert.equal(await page.locator('#main .endpoint').innerText(), `Host: 127.0.0.1\nPort: ${dbPort}`);
    await page.click('#copy');
    await page.locator('#main .banner', { hasText: 'Connection details copied.' }).waitFor();
    const copied = await page.evaluate(() => navigator.clipboard.readText());
    assert.equal(copied, `Host: 127.0.0.1\nPort: ${dbPort}`);

    // Back to the backup profile: disconnect, then delete it.
    await page.click('button.profile:has-text("Office backup")');
    await page.click('#disconnect');
    await page.locator('#main .banner', { hasText: 'Disconnected.' }).waitFor({ timeout: TIMEOUT });
    await expectPill(page, 'Disconnected');
    await assert.rejects(httpGet(backupPort), 'the listener is closed');

    await page.click('#delete');
    await page.locator('#modal h2', { hasText: 'Delete Office backup?' }).waitFor();
    await page.click('#confirm-delete');
    await page.locator('#main .banner', { hasText: 'Connection deleted.' }).waitFor({ timeout: TIMEOUT });
    await page.locator('#modal .modal').waitFor({ state: 'detached' });
    assert.deepEqual(await page.locator('button.profile strong').allInnerTexts(), ['GIS <database>']);
    await page.locator('#main .card h2', { hasText: 'GIS <database>' }).waitFor();

    assert.deepEqual(problems, []);
  } finally {
    await endScenario({ browser, program, world });
  }
}

async function changedHostKey() {
  const world = makeWorld();
  // The program trusts another key for this server than the one it has.
  const keyDir = fs.mkdtempSync(path.join(world.root, 'key-'));
  const fake = path.join(keyDir, 'fake');
  execFileSync('ssh-keygen', ['-q', '-t', 'ed25519', '-N', '', '-f', fake]);
  const fakeKey = fs.readFileSync(`${fake}.pub`, 'utf8').split(' ').slice(0, 2).join(' ');
  fs.writeFileSync(path.join(world.appDir, 'known_hosts'), `[127.0.0.1]:${sshPort} ${fakeKey}\n`, { mode: 0o600 });

  const program = await startProgram(world);
  const browser = await launchBrowser();
  try {
    const { page, problems } = await openPage(browser, program.address);
    await page.locator('#main h2', { hasText: 'Add a connection' }).waitFor({ timeout: TIMEOUT });
    const localPort = await freePort();
    await addProfile(page, { name: 'Moved server', type: 'backup', localPort });

    await page.click('#connect');
    await answerPassword(page, true);
    const dialog = page.locator('#modal .modal.warn-box');
    await dialog.locator('h2', { hasText: 'SSH host key changed' }).waitFor({ timeout: TIMEOUT });
    const box = await dialog.locator('.fingerprint').innerText();
    assert.equal(box, `Presented\n${fingerprintOf(hostKeyPub)}\n\nExpected\n${fingerprintOf(`${fake}.pub`)}`);
    await screenshot(page, 'connections-host-changed');
    assert.equal(await page.locator('#connect').isEnabled(), true, 'nothing connected');

    await page.click('#forget-host');
    await page.locator('#main .banner.warn', {
      hasText: 'The key saved by Zevrin Connect was removed. Connect again to review the new key.',
    }).waitFor();
    assert.equal(fs.readFileSync(path.join(world.appDir, 'known_hosts'), 'utf8').includes(fakeKey), false);

    // The saved password carries the retry straight to the new key.
    await page.click('#connect');
    await expectHostDialog(page);
    await page.click('#confirm-host');
    await expectPill(page, 'Connected');
    assert.deepEqual(problems, []);
  } finally {
    await endScenario({ browser, program, world });
  }
}

async function startupError() {
  const world = makeWorld();
  fs.writeFileSync(path.join(world.appDir, 'profiles.json'), '{"profiles": [', { mode: 0o600 });
  const program = await startProgram(world);
  const browser = await launchBrowser();
  try {
    const { page } = await openPage(browser, program.address);
    const card = page.locator('#main .card.startup-error');
    await card.locator('h2', { hasText: 'Zevrin Connect could not start' }).waitFor({ timeout: TIMEOUT });
    const text = await card.locator('.banner.error').innerText();
    assert.match(text, /^profiles file is not valid: /);
    // The token has left the address (and so the tab's history), and the
    // tab keeps it: a reload still reaches the program.
    assert.equal(page.url(), new URL('/', program.address).href);
    await page.reload();
    await card.locator('.banner.error', { hasText: 'profiles file is not valid: ' }).waitFor({ timeout: TIMEOUT });
    assert.equal(page.url(), new URL('/', program.address).href);
    // The page stays frozen on the card: no list, no refresh that replaces it.
    await page.waitForTimeout(1500);
    assert.equal(await card.count(), 1);
    assert.equal(await page.locator('button.profile').count(), 0);
    // The sidebar still answers, and the card stays.
    await page.click('#add');
    assert.equal(await card.count(), 1);
    await screenshot(page, 'connections-startup-error');
  } finally {
    await endScenario({ browser, program, world }, { checkExit: false });
  }
}

await runScenario('connections.mjs', {
  'full-flow': fullFlow,
  'changed-host-key': changedHostKey,
  'startup-error': startupError,
});
