// End-to-end scenarios of the connection editor and its key tools against
// the real program in browser mode and a real sshd, driven in Debian's
// Chromium. Run through ctest (tests/ui): `node editor.mjs <scenario>`.
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import fs from 'node:fs';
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
  expectHostDialog,
  runScenario,
  TIMEOUT,
} from './harness.mjs';

const { sshPort, sshUser, hostKeyPub, servicePort, authorizedKeys, sshPassword } = servers;

// For every element of one authentication choice: shown, and whether all
// its fields are enabled.
async function choiceElements(page) {
  return page.evaluate(() => {
    const out = {};
    for (const el of document.querySelectorAll('#editor [data-auth]')) {
      const fields = [...el.querySelectorAll('input, select, button')];
      const entry = out[el.dataset.auth] ?? (out[el.dataset.auth] = { shown: true, enabled: true });
      entry.shown &&= !el.hidden;
      entry.enabled &&= fields.every((f) => !f.disabled);
    }
    return out;
  });
}

async function expectOnly(page, choice) {
  const elements = await choiceElements(page);
  for (const [auth, { shown, enabled }] of Object.entries(elements)) {
    assert.equal(shown, auth === choice, `${auth} elements shown with ${choice}`);
    assert.equal(enabled, auth === choice, `${auth} fields enabled with ${choice}`);
  }
  assert.deepEqual(Object.keys(elements).sort(), ['existing', 'generate', 'password']);
}

const clipboard = (page) => page.evaluate(() => navigator.clipboard.readText());
// Waits for a status line to read text, saying what it read instead.
async function expectStatus(page, selector, text) {
  try {
    await page.locator(selector, { hasText: text }).waitFor({ timeout: TIMEOUT });
  } catch (err) {
    const shown = await page.locator(selector).innerText().catch(() => '(missing)');
    throw new Error(`${selector} reads ${JSON.stringify(shown)}, not ${JSON.stringify(text)}`, { cause: err });
  }
}
const banner = (page, text) => expectStatus(page, '#main .banner', text);

// A new backup profile with a generated, passphrase-protected key whose
// passphrase is remembered; the setup command installs it for the test
// account, and the saved passphrase then connects without a question.
async function generatedKey() {
  const world = makeWorld();
  const program = await startProgram(world);
  const browser = await launchBrowser();
  try {
    const { page, problems } = await openPage(browser, program.address);
    await page.locator('#main h2', { hasText: 'Add a connection' }).waitFor({ timeout: TIMEOUT });
    await page.click('#add');
    const form = page.locator('#editor');
    await form.locator('h2', { hasText: 'Add connection' }).waitFor();
    const field = (name) => form.locator(`[name=${name}]`);

    // The type switch moves only ports that still hold the other default.
    await field('type').selectOption('postgres');
    assert.equal(await field('remotePort').inputValue(), '5432');
    assert.equal(await field('localPort').inputValue(), '15432');
    await field('remotePort').fill('8091');
    await field('type').selectOption('backup');
    assert.equal(await field('remotePort').inputValue(), '8091');
    assert.equal(await field('localPort').inputValue(), '18090');

    await expectOnly(page, 'existing');
    for (const choice of ['password', 'agent', 'generate']) {
      await field('authChoice').selectOption(choice);
      await expectOnly(page, choice);
    }

    const localPort = await freePort();
    await field('name').fill('Key server');
    await field('sshHost').fill('127.0.0.1');
    await field('sshPort').fill(String(sshPort));
    await field('username').fill(sshUser);
    await field('remotePort').fill(String(servicePort));
    await field('localPort').fill(String(localPort));

    // Saving before a key exists sends nothing; the form keeps its values.
    await form.locator('button[type=submit]').click();
    await banner(page, 'Generate a key, or choose Use Existing SSH Key.');
    assert.equal(await field('name').inputValue(), 'Key server');
    await expectOnly(page, 'generate');

    // Enter in the panel does not submit; mismatched passphrases never
    // reach the program.
    await field('keyName').fill('e2e_key');
    await field('newPassphrase').fill('correct horse');
    await field('confirmPassphrase').fill('battery staple');
    await field('confirmPassphrase').press('Enter');
    await page.click('#generate-key');
    await page.locator('#key-error', { hasText: 'The passphrases do not match.' }).waitFor();
    assert.equal(fs.existsSync(path.join(world.env.HOME, '.ssh')), false, 'nothing was generated');

    await page.click('#toggle-key-secret');
    assert.equal(await page.locator('#toggle-key-secret').innerText(), 'Hide');
    assert.equal(await field('newPassphrase').getAttribute('type'), 'text');
    assert.equal(await field('confirmPassphrase').getAttribute('type'), 'text');
    await page.click('#toggle-key-secret');
    assert.equal(await field('newPassphrase').getAttribute('type'), 'password');

    await field('confirmPassphrase').fill('correct horse');
    await page.check('[name=rememberPassphrase]');
    await page.click('#generate-key');

    // The created page.
    const dialog = page.locator('#modal .modal.wide');
    await dialog.locator('h2', { hasText: 'SSH Key Created' }).waitFor({ timeout: TIMEOUT });
    const keyPath = path.join(world.env.HOME, '.ssh', 'e2e_key');
    const pubLine = fs.readFileSync(`${keyPath}.pub`, 'utf8').trim();
    assert.equal(fs.statSync(keyPath).mode & 0o777, 0o600);
    const values = await dialog.locator('.mono-box').allInnerTexts();
    assert.deepEqual(values, [keyPath, `${keyPath}.pub`, fingerprintOf(`${keyPath}.pub`)]);
    execFileSync('ssh-keygen', ['-y', '-P', 'correct horse', '-f', keyPath]);
    await page.click('#copy-public');
    await expectStatus(page, '#copy-status', 'Public key copied.');
    assert.equal(await clipboard(page), pubLine);

    // The setup page and its command.
    await page.click('#view-setup');
    await dialog.locator('h2', { hasText: 'Install Your Public Key' }).waitFor();
    assert.equal(await page.locator('#copy-status').innerText(), '');
    await dialog.locator(`text=This connection uses the account ${sshUser}.`).waitFor();
    const shown = await dialog.locator('pre.command').innerText();
    await page.click('#copy-command');
    await expectStatus(page, '#copy-status', 'Setup command copied.');
    const command = await clipboard(page);
    assert.equal(command.trim(), shown.trim());
    assert.ok(command.includes(`\n${pubLine}\nEOF\n`), command);
    await screenshot(page, 'editor-key-setup');
    await page.click('#back-setup');
    await dialog.locator('h2', { hasText: 'SSH Key Created' }).waitFor();
    await page.click('#view-setup');

    // Escape closes the dialog and leaves the editor on the new key.
    await page.keyboard.press('Escape');
    await page.locator('#modal .modal').waitFor({ state: 'detached' });
    assert.equal(await field('authChoice').inputValue(), 'existing');
    assert.equal(await field('privateKeyPath').inputValue(), keyPath);
    assert.equal(await field('name').inputValue(), 'Key server');
    assert.equal(await field('savePassphrase').isChecked(), true, 'the remembered passphrase is offered for saving');
    await page.locator('#existing-key-extra', { hasText: `Public key fingerprint: ${fingerprintOf(`${keyPath}.pub`)}` }).waitFor();
    await page.click('#copy-existing-public');
    await expectStatus(page, '#existing-copy-status', 'Public key copied.');
    await screenshot(page, 'editor');

    await form.locator('button[type=submit]').click();
    await banner(page, 'Saved.');
    await page.locator('#main .fact', { hasText: 'Authentication' }).locator('dd', { hasText: 'Private key' }).waitFor();

    // The server account runs the copied command. The test sshd reads one
    // fixed authorized_keys file, so the command runs in a home of its own
    // and the file it wrote is handed to the server.
    const serverHome = fs.mkdtempSync(path.join(world.root, 'server-home-'));
    execFileSync('sh', ['-c', command], { env: { PATH: process.env.PATH, HOME: serverHome } });
    assert.equal(fs.statSync(path.join(serverHome, '.ssh')).mode & 0o777, 0o700);
    const written = path.join(serverHome, '.ssh', 'authorized_keys');
    assert.equal(fs.statSync(written).mode & 0o777, 0o600);
    assert.equal(fs.readFileSync(written, 'utf8'), `${pubLine}\n`);
    fs.appendFileSync(authorizedKeys, fs.readFileSync(written, 'utf8'));

    // The passphrase saved with the profile opens the key: no question.
    await page.click('#connect');
    await expectHostDialog(page, hostKeyPub);
    await page.click('#confirm-host');
    await expectPill(page, 'Connected');
    await page.click('#disconnect');
    await expectPill(page, 'Disconnected');

    // Editing: the name is taken, and the suggestion is offered.
    await page.click('#edit');
    await form.locator('h2', { hasText: 'Edit connection' }).waitFor();
    await expectOnly(page, 'existing');
    await field('authChoice').selectOption('generate');
    await field('keyName').fill('e2e_key');
    await page.click('#generate-key');
    await page.locator('#key-error', { hasText: 'such as e2e_key_2.' }).waitFor({ timeout: TIMEOUT });
    await page.locator('#use-suggested', { hasText: 'Use e2e_key_2' }).click();
    assert.equal(await field('keyName').inputValue(), 'e2e_key_2');
    assert.equal(await page.locator('#key-error').isHidden(), true);
    assert.equal(await page.locator('#use-suggested').isHidden(), true);

    // A remembered passphrase is dropped when another key file is chosen.
    await field('newPassphrase').fill('second');
    await field('confirmPassphrase').fill('second');
    await page.check('[name=rememberPassphrase]');
    await page.click('#generate-key');
    await page.locator('#modal h2', { hasText: 'SSH Key Created' }).waitFor({ timeout: TIMEOUT });
    await page.click('#done-key');
    await page.locator('#modal .modal').waitFor({ state: 'detached' });
    assert.equal(await field('savePassphrase').isChecked(), true);
    await field('privateKeyPath').fill(keyPath);
    await field('privateKeyPath').press('Tab');
    assert.equal(await field('savePassphrase').isChecked(), false);

    // Browser mode cannot open a file dialog; it says so.
    await page.click('#browse');
    await banner(page, "choosing a file needs the desktop window; type the key's path instead");

    // The program judges the ports: one out of range is refused and the
    // form keeps it; an empty one goes as 0, which the program's defaults
    // turn into 22.
    await field('sshPort').fill('70000');
    await form.locator('button[type=submit]').click();
    await banner(page, 'SSH port must be between 1 and 65535');
    assert.equal(await field('sshPort').inputValue(), '70000');
    await field('sshPort').fill('');
    await form.locator('button[type=submit]').click();
    await banner(page, 'Saved.');
    await page.locator('#main .fact', { hasText: 'SSH server' }).locator('dd', { hasText: `${sshUser}@127.0.0.1:22` }).waitFor();
    assert.deepEqual(problems, []);
  } finally {
    await endScenario({ browser, program, world });
  }
}

// Holds the answers of the named bound methods while a test acts: each
// call reaches the program at once, and its answer waits until released.
// The page looks the bound object up afresh for every call, so replacing it
// here changes nothing else.
async function holdable(page, names) {
  await page.evaluate((held) => {
    const real = window.zevrin.connect.App;
    const app = { ...real };
    const gates = {};
    for (const name of held) {
      const gate = { answered: 0, open: Promise.resolve() };
      gate.hold = () => {
        gate.open = new Promise((resolve) => { gate.release = resolve; });
      };
      gates[name] = gate;
      app[name] = async (...args) => {
        const open = gate.open;
        try {
          return await real[name](...args);
        } finally {
          await open;
          gate.answered += 1;
        }
      };
    }
    window.heldCalls = gates;
    window.zevrin.connect.App = app;
  }, names);
  const answered = (name) => page.evaluate((n) => window.heldCalls[n].answered, name);
  return {
    hold: (name) => page.evaluate((n) => window.heldCalls[n].hold(), name),
    // Lets the held answer through; resolves once the page has it.
    async release(name) {
      const before = await answered(name);
      await page.evaluate((n) => window.heldCalls[n].release(), name);
      await page.waitForFunction(([n, b]) => window.heldCalls[n].answered > b, [name, before], { timeout: TIMEOUT });
    },
  };
}

const focusedId = (page) => page.evaluate(() => document.activeElement?.id ?? '');
const focusInModal = (page) => page.evaluate(() => document.querySelector('#modal').contains(document.activeElement));

// The dialog takes focus on `initial`; Tab and Shift+Tab go round its
// controls (`order`, as drawn) and never leave it.
async function expectFocusTrapped(page, initial, order) {
  assert.equal(await focusedId(page), initial, 'the dialog takes focus on its first field or safe button');
  for (let i = 0; i < order.length + 1; i += 1) {
    await page.keyboard.press('Tab');
    assert.equal(await focusInModal(page), true, `focus stays in the dialog after ${i + 1} Tab presses`);
  }
  await page.locator(`#${order[0]}`).focus();
  await page.keyboard.press('Shift+Tab');
  assert.equal(await focusedId(page), order.at(-1), 'Shift+Tab from the first control goes to the last');
  await page.keyboard.press('Tab');
  assert.equal(await focusedId(page), order[0], 'Tab from the last control goes to the first');
}

// The editor under calls that finish while the user is elsewhere: a connect
// that ends while the editor is open, a save the program refuses, a key
// generation whose editor was drawn again or left; the pressed buttons say
// what runs, and dialogs keep the keyboard.
async function editorFlows() {
  const world = makeWorld();
  const keyDir = fs.mkdtempSync(path.join(world.root, 'keys-'));
  const keys = ['first', 'second'].map((name) => {
    const file = path.join(keyDir, name);
    execFileSync('ssh-keygen', ['-q', '-t', 'ed25519', '-N', '', '-f', file]);
    return file;
  });
  const program = await startProgram(world);
  const browser = await launchBrowser();
  try {
    const { page, problems } = await openPage(browser, program.address);
    await page.locator('#main h2', { hasText: 'Add a connection' }).waitFor({ timeout: TIMEOUT });
    const form = page.locator('#editor');
    const field = (name) => form.locator(`[name=${name}]`);
    const submit = form.locator('button[type=submit]');
    const noDialog = async (what) => assert.equal(await page.locator('#modal .modal').count(), 0, what);

    await page.click('#add');
    await field('name').fill('Password server');
    await field('authChoice').selectOption('password');
    await field('sshHost').fill('127.0.0.1');
    await field('sshPort').fill(String(sshPort));
    await field('username').fill(sshUser);
    await field('remotePort').fill(String(servicePort));
    await field('localPort').fill(String(await freePort()));
    await submit.click();
    await banner(page, 'Saved.');
    const calls = await holdable(page, ['Connect', 'SaveProfile', 'GenerateSSHKey']);

    // Add while a connect runs: its answer (a password question) neither
    // redraws the form nor selects a profile nor opens a prompt.
    await calls.hold('Connect');
    await page.click('#connect');
    await page.locator('#connect:disabled', { hasText: 'Connecting…' }).waitFor();
    await page.click('#add');
    await field('name').fill('Typed while connecting');
    await field('sshHost').fill('192.0.2.1');
    await calls.release('Connect');
    await form.locator('button[type=submit]:enabled').waitFor({ timeout: TIMEOUT });
    assert.equal(await field('name').inputValue(), 'Typed while connecting');
    assert.equal(await field('sshHost').inputValue(), '192.0.2.1');
    assert.equal(await form.locator('h2').innerText(), 'Add connection');
    assert.equal(await page.locator('button.profile.active').count(), 0, 'no profile was selected under the new one');
    await noDialog('no prompt opened over the editor');

    // Edit while a connect runs: the same.
    await page.click('#cancel-edit');
    await page.click('button.profile:has-text("Password server")');
    await calls.hold('Connect');
    await page.click('#connect');
    await page.locator('#connect:disabled', { hasText: 'Connecting…' }).waitFor();
    await page.click('#edit');
    await field('name').fill('Renamed while connecting');
    await calls.release('Connect');
    await form.locator('button[type=submit]:enabled').waitFor({ timeout: TIMEOUT });
    assert.equal(await field('name').inputValue(), 'Renamed while connecting');
    await noDialog('no prompt opened over the editor');

    // A refused save keeps the typed password and its save box, so the
    // next save stores it.
    await field('password').fill(sshPassword);
    await page.check('[name=savePassword]');
    await field('sshPort').fill('70000');
    await submit.click();
    await banner(page, 'SSH port must be between 1 and 65535');
    // Compared here, so a failure never prints the password.
    assert.ok((await field('password').inputValue()) === sshPassword, 'the password survives the refused save');
    assert.equal(await field('savePassword').isChecked(), true, 'its save box too');
    assert.equal(await field('name').inputValue(), 'Renamed while connecting');
    await field('sshPort').fill(String(sshPort));
    await calls.hold('SaveProfile');
    await submit.click();
    await form.locator('button[type=submit]:disabled', { hasText: 'Saving…' }).waitFor();
    await calls.release('SaveProfile');
    await banner(page, 'Saved.');

    // The saved password answers: the next question is the host key's,
    // and the dialog keeps the keyboard.
    await page.click('#connect');
    await expectHostDialog(page, hostKeyPub);
    await expectFocusTrapped(page, 'close-dialog', ['close-dialog', 'confirm-host']);
    await page.click('#confirm-host');
    await expectPill(page, 'Connected');
    await page.click('#disconnect');
    await expectPill(page, 'Disconnected');

    // The delete dialog offers Cancel first; closing it gives focus back.
    await page.click('#delete');
    await page.locator('#modal h2', { hasText: 'Delete Renamed while connecting?' }).waitFor();
    await expectFocusTrapped(page, 'close-dialog', ['close-dialog', 'confirm-delete']);
    await page.keyboard.press('Escape');
    await page.locator('#modal .modal').waitFor({ state: 'detached' });
    assert.equal(await focusedId(page), 'delete', 'focus returns to the button that opened the dialog');

    // A copy status belongs to the key it copied.
    await page.click('#add');
    await field('privateKeyPath').fill(keys[0]);
    await field('privateKeyPath').press('Tab');
    await page.locator('#existing-key-extra', { hasText: fingerprintOf(`${keys[0]}.pub`) }).waitFor({ timeout: TIMEOUT });
    await page.click('#copy-existing-public');
    await expectStatus(page, '#existing-copy-status', 'Public key copied.');
    await field('privateKeyPath').fill(keys[1]);
    await field('privateKeyPath').press('Tab');
    await page.locator('#existing-key-extra', { hasText: fingerprintOf(`${keys[1]}.pub`) }).waitFor({ timeout: TIMEOUT });
    assert.equal(await page.locator('#existing-copy-status').innerText(), '');

    // A generation whose editor was left opens nothing over the card.
    await field('authChoice').selectOption('generate');
    await field('keyName').fill('left_key');
    await calls.hold('GenerateSSHKey');
    await page.click('#generate-key');
    await page.locator('#generate-key:disabled', { hasText: 'Generating…' }).waitFor();
    await page.click('#cancel-edit');
    await calls.release('GenerateSSHKey');
    await page.waitForTimeout(500);
    await noDialog('no key dialog over the card');
    assert.equal(await page.locator('#editor').count(), 0, 'the editor stays closed');

    // A generation whose editor was drawn again (a save refused meanwhile)
    // leaves the new form as it is.
    await page.click('#add');
    await field('name').fill('Redrawn');
    await field('authChoice').selectOption('generate');
    await field('keyName').fill('redrawn_key');
    await calls.hold('GenerateSSHKey');
    await page.click('#generate-key');
    await page.locator('#generate-key:disabled', { hasText: 'Generating…' }).waitFor();
    await submit.click();
    await banner(page, 'Generate a key, or choose Use Existing SSH Key.');
    await calls.release('GenerateSSHKey');
    await page.locator('#generate-key:enabled', { hasText: 'Generate Key' }).waitFor({ timeout: TIMEOUT });
    await page.waitForTimeout(500);
    await noDialog('no key dialog over the new form');
    assert.equal(await field('authChoice').inputValue(), 'generate');
    assert.equal(await field('name').inputValue(), 'Redrawn');

    // The key dialog of a generation in the shown editor takes the
    // keyboard on Done; Escape gives it back to the editor.
    await field('keyName').fill('focus_key');
    await page.click('#generate-key');
    await page.locator('#modal h2', { hasText: 'SSH Key Created' }).waitFor({ timeout: TIMEOUT });
    await expectFocusTrapped(page, 'done-key', ['copy-public', 'view-setup', 'done-key']);
    await page.keyboard.press('Escape');
    await page.locator('#modal .modal').waitFor({ state: 'detached' });
    assert.equal(await page.evaluate(() => document.querySelector('#main').contains(document.activeElement)), true);
    assert.deepEqual(problems, []);
  } finally {
    await endScenario({ browser, program, world });
  }
}

await runScenario('editor.mjs', { 'generated-key': generatedKey, 'editor-flows': editorFlows });
