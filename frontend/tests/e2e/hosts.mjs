// End-to-end scenarios of how a connection reaches its server: the editor's
// Jump host choice with the sidebar's "via <name>", and the Import from SSH
// config dialog over a real OpenSSH configuration resolved by the real ssh
// program. Run through ctest (tests/ui): `node hosts.mjs <scenario>`.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import {
  servers,
  endScenario,
  makeWorld,
  startProgram,
  launchBrowser,
  openPage,
  screenshot,
  runScenario,
  TIMEOUT,
} from './harness.mjs';

const DIRECT = 'None (direct connection)';

function storedProfile(id, name) {
  return {
    id, name, type: 'backup', sshHost: '127.0.0.1', sshPort: 22, username: 'ops', authMethod: 'agent',
    remoteHost: '127.0.0.1', remotePort: 8090, localPort: 18090, connectTimeoutSec: 20, keepaliveSec: 30,
    maxReconnects: 0,
  };
}

const sidebarEntry = (page, name) => page.locator('#list button.profile', { has: page.locator('strong', { hasText: name }) });
const optionTexts = (select) => select.locator('option').allInnerTexts();

async function expectBanner(page, selector, text) {
  try {
    await page.locator(selector, { hasText: text }).waitFor({ timeout: TIMEOUT });
  } catch (err) {
    const shown = await page.locator(selector).allInnerTexts().catch(() => ['(missing)']);
    throw new Error(`${selector} reads ${JSON.stringify(shown)}, not ${JSON.stringify(text)}`, { cause: err });
  }
}

// A profile is given a jump host and loses it again; the choice never
// offers the profile itself nor one that would loop, and the jump host
// cannot be deleted while it is in use.
async function jumpHostChoice() {
  const world = makeWorld();
  const bastion = storedProfile('a'.repeat(32), 'bastion');
  const db = { ...storedProfile('b'.repeat(32), 'db'), type: 'postgres', remotePort: 5432, localPort: 15432 };
  fs.writeFileSync(path.join(world.appDir, 'profiles.json'), JSON.stringify({ profiles: [bastion, db] }), { mode: 0o600 });
  const program = await startProgram(world);
  const browser = await launchBrowser();
  try {
    const { page, problems } = await openPage(browser, program.address);
    const form = page.locator('#editor');
    const jump = form.locator('[name=jumpProfileId]');
    await sidebarEntry(page, 'db').click();
    await page.click('#edit');
    assert.deepEqual(await optionTexts(jump), [DIRECT, 'bastion'], 'every other profile, never the profile itself');
    assert.equal(await jump.inputValue(), '');
    assert.equal(await page.locator('label:has-text("Jump host") select[name=jumpProfileId]').count(), 1, 'the select has its label');
    await jump.selectOption({ label: 'bastion' });
    await form.locator('button[type=submit]').click();
    await expectBanner(page, '#main .banner', 'Saved.');
    await sidebarEntry(page, 'db').locator('.profile-via', { hasText: 'via bastion' }).waitFor();
    assert.equal(await sidebarEntry(page, 'bastion').locator('.profile-via').count(), 0);
    await page.locator('#main .fact', { hasText: 'Jump host' }).locator('dd', { hasText: 'bastion' }).waitFor();
    const stored = JSON.parse(fs.readFileSync(path.join(world.appDir, 'profiles.json'), 'utf8'));
    assert.equal(stored.profiles.find((p) => p.name === 'db').jumpProfileId, bastion.id);

    // bastion cannot go through db, which goes through bastion.
    await sidebarEntry(page, 'bastion').click();
    await page.click('#edit');
    assert.deepEqual(await optionTexts(jump), [DIRECT]);
    await page.click('#cancel-edit');

    // In use as a jump host: the delete is refused and the dialog says why.
    await page.click('#delete');
    await page.click('#confirm-delete');
    await expectBanner(page, '#modal .banner.error', 'this connection is the jump host of "db"');
    await page.keyboard.press('Escape');
    await sidebarEntry(page, 'bastion').waitFor();

    await sidebarEntry(page, 'db').click();
    await page.click('#edit');
    assert.equal(await jump.inputValue(), bastion.id);
    await jump.focus();
    await screenshot(page, 'editor-jump-host');
    await jump.selectOption({ label: DIRECT });
    await form.locator('button[type=submit]').click();
    await expectBanner(page, '#main .banner', 'Saved.');
    assert.equal(await sidebarEntry(page, 'db').locator('.profile-via').count(), 0);
    const direct = JSON.parse(fs.readFileSync(path.join(world.appDir, 'profiles.json'), 'utf8'));
    assert.equal('jumpProfileId' in direct.profiles.find((p) => p.name === 'db'), false, 'a direct profile is written without the key');
    assert.deepEqual(problems, []);
  } finally {
    await endScenario({ browser, program, world });
  }
}

// The hosts of a configuration with a jump host, a ProxyCommand and a
// pattern are listed as ssh resolves them; the chosen ones become profiles
// with their jump host, a second import overwrites nothing, and the file
// is left as it was.
async function importSSHConfig() {
  const world = makeWorld();
  const { sshPort, sshUser } = servers;
  const sshDir = path.join(world.root, 'home', '.ssh');
  fs.mkdirSync(path.join(sshDir, 'conf.d'), { recursive: true, mode: 0o700 });
  const config = path.join(sshDir, 'config');
  const text = [
    `Include ${sshDir}/conf.d/*.conf`,
    'Host db',
    '  HostName 10.0.0.5',
    '  User postgres',
    '  ProxyJump bastion',
    'Host legacy',
    '  ProxyCommand nc %h %p',
    'Host *.internal',
    '  User nobody',
    '',
  ].join('\n');
  fs.writeFileSync(config, text);
  fs.writeFileSync(path.join(sshDir, 'conf.d', 'bastion.conf'),
    `Host bastion\n  HostName 127.0.0.1\n  Port ${sshPort}\n  User ${sshUser}\n  IdentityFile ~/.ssh/id_bastion\n`);
  world.env.ZEVRIN_SSH_CONFIG = config;
  const program = await startProgram(world);
  const browser = await launchBrowser();
  try {
    const { page, problems } = await openPage(browser, program.address);
    await page.locator('#main h2', { hasText: 'Add a connection' }).waitFor({ timeout: TIMEOUT });
    const dialog = page.locator('#modal .modal');
    await page.click('#import-ssh');
    await dialog.locator('h2', { hasText: 'Import from SSH config' }).waitFor();
    await dialog.locator('.import-host').first().waitFor({ timeout: TIMEOUT });
    assert.equal(await dialog.getAttribute('role'), 'dialog');
    assert.equal(await page.evaluate(() => document.querySelector('#modal').contains(document.activeElement)), true,
      'the dialog takes the focus');
    const row = (alias) => dialog.locator('.import-host', { has: page.locator(`input[data-alias="${alias}"]`) });
    assert.deepEqual(await dialog.locator('input[data-alias]').evaluateAll((boxes) => boxes.map((b) => b.dataset.alias)),
      ['bastion', 'db', 'legacy'], 'concrete aliases through the Include, no pattern');
    assert.match(await row('bastion').innerText(), new RegExp(`${sshUser}@127\\.0\\.0\\.1:${sshPort} · key .*/\\.ssh/id_bastion`));
    assert.match(await row('db').innerText(), /postgres@10\.0\.0\.5 · via bastion/);
    assert.equal(await row('legacy').locator('input').isDisabled(), true);
    assert.match(await row('legacy').innerText(), /ProxyCommand is not supported; use a jump host/);
    assert.equal(await dialog.locator('#confirm-import').isDisabled(), true, 'nothing chosen yet');

    // The boxes are reached by their labels, and ticking one keeps the focus on it.
    await dialog.getByLabel('db', { exact: false }).first().check();
    assert.equal(await page.evaluate(() => document.activeElement?.dataset?.alias), 'db');
    await row('bastion').locator('input').check();
    await dialog.locator('#import-type').selectOption('postgres');
    await screenshot(page, 'import-ssh-config');
    await dialog.locator('#confirm-import').click();
    await dialog.locator('.import-outcome').waitFor({ timeout: TIMEOUT });
    assert.deepEqual(await dialog.locator('.import-outcome li').allInnerTexts(), ['Created bastion', 'Created db']);
    await dialog.locator('#close-dialog').click();
    assert.equal(await page.locator('#modal .modal').count(), 0);

    await sidebarEntry(page, 'db').locator('.profile-via', { hasText: 'via bastion' }).waitFor({ timeout: TIMEOUT });
    await sidebarEntry(page, 'bastion').click();
    await page.locator('#main .fact', { hasText: 'SSH server' }).locator('dd', { hasText: `${sshUser}@127.0.0.1:${sshPort}` }).waitFor();
    await page.locator('#main .fact', { hasText: 'Authentication' }).locator('dd', { hasText: 'Private key' }).waitFor();
    await page.locator('#main .card', { hasText: 'PostgreSQL / PostGIS' }).waitFor();

    // A second import of db: nothing is replaced.
    await page.click('#import-ssh');
    await row('db').locator('input').check();
    await dialog.locator('#confirm-import').click();
    await dialog.locator('.import-outcome').waitFor({ timeout: TIMEOUT });
    assert.deepEqual(await dialog.locator('.import-outcome li').allInnerTexts(), ['Skipped db: a connection named "db" already exists']);
    await page.keyboard.press('Escape');
    assert.equal(await page.locator('#modal .modal').count(), 0);
    assert.equal(await page.locator('#list button.profile').count(), 2);
    assert.equal(fs.readFileSync(config, 'utf8'), text, 'the configuration is only read');

    // A configuration that is not there is said in the dialog.
    fs.renameSync(config, `${config}.moved`);
    await page.click('#import-ssh');
    await expectBanner(page, '#modal .banner.error', 'There is no SSH configuration file at');
    assert.equal(await dialog.locator('#confirm-import').count(), 0);
    await dialog.locator('#close-dialog').click();
    assert.deepEqual(problems, []);
  } finally {
    await endScenario({ browser, program, world });
  }
}

await runScenario('hosts.mjs', {
  'jump-host-choice': jumpHostChoice,
  'import-ssh-config': importSSHConfig,
});
