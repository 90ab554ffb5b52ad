// What the end-to-end scenarios share: the real program in browser mode with
// a private configuration folder and a recording "default browser", and
// Debian's Chromium driven by playwright-core (never a downloaded browser).
import assert from 'node:assert/strict';
import { spawn, execFileSync } from 'node:child_process';
import fs from 'node:fs';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';
import { chromium } from 'playwright-core';

export function requireEnv(name) {
  const value = process.env[name];
  if (!value) throw new Error(`${name} is not set; run these tests through ctest`);
  return value;
}

// The peers that ctest started for the scenarios, as the environment names
// them. Each is read when a scenario asks for it, so a script names only the
// ones it uses.
export const servers = Object.freeze({
  get sshPort() { return Number(requireEnv('SSH_PORT')); },
  get sshUser() { return requireEnv('SSH_USER'); },
  get sshPassword() { return requireEnv('SSH_PASSWORD'); },
  get hostKeyPub() { return requireEnv('SSH_HOST_KEY_PUB'); },
  get authorizedKeys() { return requireEnv('SSH_AUTHORIZED_KEYS'); },
  get servicePort() { return Number(requireEnv('SERVICE_PORT')); },
  get serviceBody() { return requireEnv('SERVICE_BODY'); },
  get remoteDir() { return requireEnv('REMOTE_DIR'); },
});

export async function freePort() {
  return new Promise((resolve, reject) => {
    const server = net.createServer();
    server.once('error', reject);
    server.listen(0, '127.0.0.1', () => {
      const { port } = server.address();
      server.close(() => resolve(port));
    });
  });
}

export function fingerprintOf(pubPath) {
  // "256 SHA256:xxxx comment (ED25519)"
  return execFileSync('ssh-keygen', ['-lf', pubPath], { encoding: 'utf8' }).split(' ')[1];
}

// A home for one run of the program: its configuration folder, and a
// desktop whose http handler only writes the address down, so that opening
// the backup console is observable and starts no real browser.
export function makeWorld() {
  const root = fs.mkdtempSync(path.join(os.tmpdir(), 'zevrin-ui-e2e-'));
  const home = path.join(root, 'home');
  const config = path.join(root, 'config');
  const data = path.join(root, 'data');
  const record = path.join(root, 'opened.txt');
  for (const dir of [home, config, path.join(data, 'applications')]) fs.mkdirSync(dir, { recursive: true });
  const recorder = path.join(root, 'record-url');
  fs.writeFileSync(recorder, `#!/bin/sh\nprintf '%s\\n' "$1" >> '${record}'\n`, { mode: 0o755 });
  fs.writeFileSync(
    path.join(data, 'applications', 'zevrin-e2e-recorder.desktop'),
    `[Desktop Entry]\nType=Application\nName=Recorder\nExec=${recorder} %u\nMimeType=x-scheme-handler/http;x-scheme-handler/https;\nNoDisplay=true\n`,
  );
  fs.writeFileSync(
    path.join(config, 'mimeapps.list'),
    '[Default Applications]\nx-scheme-handler/http=zevrin-e2e-recorder.desktop\nx-scheme-handler/https=zevrin-e2e-recorder.desktop\n',
  );
  const appDir = path.join(config, 'Zevrin', 'Connect');
  fs.mkdirSync(appDir, { recursive: true, mode: 0o700 });
  return {
    root,
    appDir,
    env: { HOME: home, XDG_CONFIG_HOME: config, XDG_DATA_HOME: data },
    opened() {
      return fs.existsSync(record) ? fs.readFileSync(record, 'utf8').split('\n').filter(Boolean) : [];
    },
    remove() {
      fs.rmSync(root, { recursive: true, force: true });
    },
  };
}

// Starts `zevrin-connect --browser --no-open` and resolves with its address
// once it printed the line that names it.
export async function startProgram(world) {
  const bin = requireEnv('ZEVRIN_BIN');
  const child = spawn(bin, ['--browser', '--no-open'], {
    env: { ...process.env, ...world.env, DISPLAY: '', WAYLAND_DISPLAY: '' },
    stdio: ['ignore', 'pipe', 'pipe'],
  });
  let output = '';
  child.stderr.on('data', (d) => { output += d; });
  const address = await new Promise((resolve, reject) => {
    const timer = setTimeout(() => reject(new Error(`the program printed no address:\n${output}`)), 30000);
    child.stdout.on('data', (d) => {
      output += d;
      const m = /Zevrin Connect is running at (http:\/\/127\.0\.0\.1:\d+\/#\S+)/.exec(output);
      if (m) {
        clearTimeout(timer);
        resolve(m[1]);
      }
    });
    child.once('exit', (code) => {
      clearTimeout(timer);
      reject(new Error(`the program ended with ${code}:\n${output}`));
    });
  });
  return {
    address,
    output: () => output,
    async stop() {
      if (child.exitCode !== null) return child.exitCode;
      const done = new Promise((resolve) => child.once('exit', (code, signal) => resolve(code ?? signal)));
      child.kill('SIGTERM');
      const timer = setTimeout(() => child.kill('SIGKILL'), 20000);
      const code = await done;
      clearTimeout(timer);
      return code;
    },
  };
}

// The end of every scenario, passed or not: the browser closes, the program
// is stopped and its world removed. With checkExit the program must also
// have ended cleanly (a scenario that stopped it on purpose says no).
export async function endScenario({ browser, program, world }, { checkExit = true } = {}) {
  await browser.close();
  const code = await program.stop();
  world.remove();
  if (checkExit) assert.equal(code, 0, `the program ended cleanly:\n${program.output()}`);
}

export async function launchBrowser() {
  return chromium.launch({
    executablePath: process.env.ZEVRIN_CHROMIUM || '/usr/bin/chromium',
    headless: true,
    args: [
      '--no-sandbox',
      '--disable-gpu',
      '--disable-quic',
      '--no-first-run',
      '--disable-background-networking',
      '--disable-component-update',
      '--disable-sync',
    ],
  });
}

export async function openPage(browser, address) {
  const context = await browser.newContext({ viewport: { width: 1120, height: 740 } });
  await context.grantPermissions(['clipboard-read', 'clipboard-write'], { origin: new URL(address).origin });
  const page = await context.newPage();
  const problems = [];
  page.on('pageerror', (e) => problems.push(`page error: ${e.message}`));
  page.on('console', (m) => {
    if (m.type() === 'error') problems.push(`console: ${m.text()}`);
  });
  await page.goto(address);
  return { page, context, problems };
}

export function screenshotPath(name) {
  const dir = process.env.ZEVRIN_SCREENSHOTS;
  if (!dir) return null;
  fs.mkdirSync(dir, { recursive: true });
  return path.join(dir, `${name}.png`);
}

export async function screenshot(page, name) {
  const file = screenshotPath(name);
  if (file) await page.screenshot({ path: file });
}

export const TIMEOUT = 30000;

export async function expectPill(page, label) {
  await page.locator('#main .pill', { hasText: label }).waitFor({ timeout: TIMEOUT });
}

// The host dialog for a server whose key file is pubPath; resolves with the
// dialog.
export async function expectHostDialog(page, pubPath) {
  const dialog = page.locator('#modal .modal');
  await dialog.locator('h2', { hasText: 'Trust this SSH server?' }).waitFor({ timeout: TIMEOUT });
  const box = await dialog.locator('.fingerprint').innerText();
  if (box !== `ssh-ed25519\n${fingerprintOf(pubPath)}`) throw new Error(`the host dialog shows ${JSON.stringify(box)}`);
  return dialog;
}

// Runs the scenario named by the first argument and ends the process with
// its outcome.
export async function runScenario(script, scenarios) {
  const name = process.argv[2];
  if (!scenarios[name]) {
    console.error(`usage: node ${script} ${Object.keys(scenarios).join('|')}`);
    process.exit(2);
  }
  try {
    await scenarios[name]();
    console.log(`ok - ${name}`);
  } catch (err) {
    console.error(`not ok - ${name}\n${err?.stack ?? err}`);
    process.exit(1);
  }
}
