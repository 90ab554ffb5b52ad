// What the Files scenarios share: files written and checked on disk, the
// profile of the test server, and the Files screen as a scenario reaches
// it (its rows, banner, dialogs and the questions of a first open).
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { servers, TIMEOUT } from './harness.mjs';

export const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

export function writeTree(root, files) {
  for (const [name, data] of Object.entries(files)) {
    fs.mkdirSync(path.dirname(path.join(root, name)), { recursive: true });
    fs.writeFileSync(path.join(root, name), data);
  }
}

// Every file under root must hold exactly the bytes given for it, and no
// other file may be there (a leftover temporary file fails the check).
export function assertTree(root, files, what) {
  const found = fs.readdirSync(root, { recursive: true })
    .filter((name) => fs.statSync(path.join(root, name)).isFile())
    .sort();
  assert.deepEqual(found, Object.keys(files).sort(), `${what}: the files on disk`);
  for (const [name, data] of Object.entries(files)) {
    assert.ok(fs.readFileSync(path.join(root, name)).equals(data), `${what}: ${name} holds other bytes`);
  }
}

export async function waitForDisk(check, what) {
  for (let i = 0; i < 100; ++i) {
    if (check()) return;
    await sleep(100);
  }
  throw new Error(`on disk: ${what}`);
}

// A CSS attribute value in double quotes.
export const quoted = (text) =>
  `"${text.replace(/["\\]/g, '\\$&').replace(/[\u0000-\u001f]/g, (c) => `\\${c.charCodeAt(0).toString(16)} `)}"`;

export async function addProfile(page, { name, port, localPort }) {
  await page.click('#add');
  const form = page.locator('#editor');
  await form.locator('[name=name]').fill(name);
  await form.locator('[name=type]').selectOption('backup');
  await form.locator('[name=authChoice]').selectOption('password');
  await form.locator('[name=sshHost]').fill('127.0.0.1');
  await form.locator('[name=sshPort]').fill(String(port));
  await form.locator('[name=username]').fill(servers.sshUser);
  await form.locator('[name=remoteHost]').fill('127.0.0.1');
  await form.locator('[name=remotePort]').fill(String(servers.servicePort));
  await form.locator('[name=localPort]').fill(String(localPort));
  await form.locator('button[type=submit]').click();
  await page.locator('#main .banner', { hasText: 'Saved.' }).waitFor({ timeout: TIMEOUT });
}

export function files(page) {
  const row = (side, p) => page.locator(`#list-${side} .file-row[data-path=${quoted(p)}]`);
  const overlay = page.locator('#files-overlay');
  return {
    row,
    overlay,
    async banner(text, kind) {
      const banner = page.locator('#files-banner .banner');
      await banner.filter({ hasText: text }).waitFor({ timeout: TIMEOUT });
      assert.equal(await banner.innerText(), text);
      assert.equal(await banner.getAttribute('class'), kind ? `banner ${kind}` : 'banner', `the banner of ${text}`);
    },
    async select(side, paths) {
      await row(side, paths[0]).click();
      for (const p of paths.slice(1)) await row(side, p).click({ modifiers: ['Control'] });
      for (const p of paths) await page.locator(`#list-${side} .file-row.selected[data-path=${quoted(p)}]`).waitFor();
    },
    async openPath(side, p) {
      await page.fill(`#path-${side}`, p);
      await page.press(`#path-${side}`, 'Enter');
    },
    // Clears the ended transfers so that the pills seen next belong to the
    // next transfer only.
    async clearQueue() {
      await page.click('#files-clear');
      await page.locator('#files-queue', { hasText: 'No transfers.' }).waitFor({ timeout: TIMEOUT });
    },
    async transferEnds(status, label) {
      await page.locator(`#files-queue .pill.${status}`, { hasText: label }).waitFor({ timeout: TIMEOUT });
    },
    async nameDialog(title, value) {
      await overlay.locator('h2', { hasText: title }).waitFor({ timeout: TIMEOUT });
      await page.waitForFunction(() => document.activeElement?.id === 'files-name');
      assert.equal(await page.inputValue('#files-name'), value ?? '');
    },
  };
}

// Opens the profile "File server" on the Files screen through the password
// question (the password saved, so that the open after the host key question
// does not ask again) up to the host key question, which the caller answers.
export async function openThroughQuestions(page, f) {
  await page.selectOption('#files-server', { label: `File server · ${servers.sshUser}@127.0.0.1` });
  await page.click('#files-open');
  await f.overlay.locator('h2', { hasText: 'SSH password' }).waitFor({ timeout: TIMEOUT });
  await f.overlay.getByText('SSH password is required').waitFor();
  await page.fill('#files-secret', servers.sshPassword);
  await page.check('#files-secret-save');
  await page.click('#files-secret-ok');
  await f.overlay.locator('h2', { hasText: 'Trust this SSH server?' }).waitFor({ timeout: TIMEOUT });
}

// Opens the profile "File server" through the password question and the
// new host key, up to the status that says the server is open.
export async function openServer(page, f) {
  await openThroughQuestions(page, f);
  await page.click('#files-host-ok');
  await page.locator('#files-connection', { hasText: `Connected to ${servers.sshUser}@127.0.0.1` })
    .waitFor({ timeout: TIMEOUT });
}
