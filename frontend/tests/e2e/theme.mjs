// End-to-end scenario of the page's dark theme against the real program in
// browser mode and a real sshd, driven in Debian's Chromium: the page
// follows the browser's prefers-color-scheme (emulated here as a desktop
// would set it), and every text the screens draw keeps WCAG AA contrast on
// the background it is actually drawn on, in both themes. Run through ctest
// (tests/ui): `node theme.mjs <scenario>`.
import assert from 'node:assert/strict';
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
  expectPill,
  expectHostDialog,
  runScenario,
  TIMEOUT,
} from './harness.mjs';

const { sshPort, sshUser, sshPassword, hostKeyPub, servicePort, remoteDir } = servers;

// The page's background (--page) and the sidebar's (--surface) per theme.
const THEMES = {
  light: { page: 'rgb(248, 249, 251)', surface: 'rgb(255, 255, 255)' },
  dark: { page: 'rgb(16, 20, 27)', surface: 'rgb(24, 29, 38)' },
};

async function expectTheme(page, name) {
  const seen = await page.evaluate(() => ({
    dark: matchMedia('(prefers-color-scheme: dark)').matches,
    scheme: getComputedStyle(document.documentElement).colorScheme,
    page: getComputedStyle(document.body).backgroundColor,
    surface: getComputedStyle(document.querySelector('.sidebar')).backgroundColor,
  }));
  assert.deepEqual(seen, { dark: name === 'dark', scheme: name, ...THEMES[name] }, `the ${name} theme applied`);
}

// Every element that draws text of its own (and every text field), with the
// contrast of its colour on the colours actually under it: the backgrounds
// of it and its ancestors, composited from the page down. Faded elements
// (disabled buttons) are left out as WCAG leaves them out.
function contrastProblems() {
  const parse = (text) => {
    const m = /rgba?\(([^)]*)\)/.exec(text);
    if (!m) return null;
    const [r, g, b, a = 1] = m[1].split(/[\s,/]+/).filter(Boolean).map(Number);
    return { r, g, b, a };
  };
  const over = (top, below) => ({
    r: top.r * top.a + below.r * (1 - top.a),
    g: top.g * top.a + below.g * (1 - top.a),
    b: top.b * top.a + below.b * (1 - top.a),
    a: 1,
  });
  const luminance = ({ r, g, b }) => {
    const lin = (c) => (c / 255 <= 0.04045 ? c / 255 / 12.92 : ((c / 255 + 0.055) / 1.055) ** 2.4);
    return 0.2126 * lin(r) + 0.7152 * lin(g) + 0.0722 * lin(b);
  };
  const ratio = (x, y) => {
    const [hi, lo] = [luminance(x), luminance(y)].sort((p, q) => q - p);
    return (hi + 0.05) / (lo + 0.05);
  };
  const chain = (el) => {
    const list = [];
    for (let e = el; e; e = e.parentElement) list.unshift(e);
    return list;
  };
  const problems = [];
  for (const el of document.querySelectorAll('body *')) {
    const ownText = [...el.childNodes].some((n) => n.nodeType === Node.TEXT_NODE && n.textContent.trim());
    if (!ownText && !el.matches("input[type='text'], input[type='number'], input[type='password'], select")) continue;
    const rect = el.getBoundingClientRect();
    const style = getComputedStyle(el);
    if (!rect.width || !rect.height || style.visibility === 'hidden') continue;
    if (chain(el).some((e) => Number(getComputedStyle(e).opacity) < 1)) continue;
    let background = { r: 255, g: 255, b: 255, a: 1 };
    for (const e of chain(el)) {
      const c = parse(getComputedStyle(e).backgroundColor);
      if (c && c.a > 0) background = over(c, background);
    }
    const size = parseFloat(style.fontSize);
    const large = size >= 24 || (size >= 18.66 && Number(style.fontWeight) >= 700);
    const found = ratio(over(parse(style.color), background), background);
    if (found < (large ? 3 : 4.5)) {
      const name = `${el.tagName.toLowerCase()}${el.id ? `#${el.id}` : ''}${[...el.classList].map((c) => `.${c}`).join('')}`;
      const text = (el.matches('input, select') ? el.value : el.textContent).trim().slice(0, 40);
      problems.push(`${name} "${text}": ${style.color} on rgb(${background.r}, ${background.g}, ${background.b}) is ${found.toFixed(2)}:1`);
    }
  }
  return problems;
}

async function expectReadable(page, what) {
  assert.deepEqual(await page.evaluate(contrastProblems), [], `text contrast on ${what}`);
}

async function addProfile(page, { name, localPort }) {
  await page.click('#add');
  const form = page.locator('#editor');
  await form.locator('[name=name]').fill(name);
  await form.locator('[name=type]').selectOption('backup');
  await form.locator('[name=authChoice]').selectOption('password');
  await form.locator('[name=sshHost]').fill('127.0.0.1');
  await form.locator('[name=sshPort]').fill(String(sshPort));
  await form.locator('[name=username]').fill(sshUser);
  await form.locator('[name=remoteHost]').fill('127.0.0.1');
  await form.locator('[name=remotePort]').fill(String(servicePort));
  await form.locator('[name=localPort]').fill(String(localPort));
  await form.locator('button[type=submit]').click();
  await page.locator('#main .banner', { hasText: 'Saved.' }).waitFor({ timeout: TIMEOUT });
}

const row = (page, side, p) => page.locator(`#list-${side} .file-row[data-path="${p}"]`);

async function darkTheme() {
  const world = makeWorld();
  const home = world.env.HOME;
  fs.mkdirSync(path.join(home, 'project'));
  fs.writeFileSync(path.join(home, 'project', 'notes.txt'), 'notes\n');
  fs.writeFileSync(path.join(home, 'budget.ods'), Buffer.alloc(48 * 1024, 1));
  fs.mkdirSync(path.join(remoteDir, 'archive'));
  fs.writeFileSync(path.join(remoteDir, 'report.bin'), Buffer.alloc(200 * 1024, 2));
  const program = await startProgram(world);
  const browser = await launchBrowser();
  try {
    const { page, problems } = await openPage(browser, program.address);
    await page.locator('#main h2', { hasText: 'Add a connection' }).waitFor({ timeout: TIMEOUT });

    // A browser without a preference, or a light one, gets the light theme.
    await expectTheme(page, 'light');
    await expectReadable(page, 'the light connections screen');
    await page.emulateMedia({ colorScheme: 'dark' });
    await expectTheme(page, 'dark');
    await expectReadable(page, 'the dark empty screen');

    // A tunnel through the password and host key questions, as in the
    // light screenshots.
    await addProfile(page, { name: 'Office backup', localPort: await freePort() });
    await page.click('#connect');
    const dialog = page.locator('#modal .modal');
    await dialog.locator('h2', { hasText: 'SSH password' }).waitFor({ timeout: TIMEOUT });
    await page.fill('#secret-value', sshPassword);
    await page.check('#secret-save');
    await page.click('#confirm-secret');
    await expectHostDialog(page, hostKeyPub);
    await expectReadable(page, 'the dark host key dialog');
    await screenshot(page, 'connections-host-dialog-dark');
    await page.click('#confirm-host');
    await expectPill(page, 'Connected');
    await page.locator('button.profile', { hasText: 'Zevrin Backup · Connected' }).waitFor();
    await expectReadable(page, 'the dark connection card');
    await screenshot(page, 'connections-connected-dark');

    // The Files screen on the same server: a folder uploaded, a selection
    // in each pane, the focused one on the server's side.
    await page.click('#nav-files');
    await page.selectOption('#files-server', { label: `Office backup · ${sshUser}@127.0.0.1` });
    await page.click('#files-open');
    const connected = page.locator('#files-connection', { hasText: `Connected to ${sshUser}@127.0.0.1` });
    const asked = page.locator('#files-overlay h2', { hasText: 'SSH password' });
    await connected.or(asked).waitFor({ timeout: TIMEOUT });
    if (await asked.isVisible()) {
      await page.fill('#files-secret', sshPassword);
      await page.click('#files-secret-ok');
      await connected.waitFor({ timeout: TIMEOUT });
    }
    await page.fill('#path-remote', remoteDir);
    await page.press('#path-remote', 'Enter');
    await row(page, 'remote', path.join(remoteDir, 'report.bin')).waitFor({ timeout: TIMEOUT });
    await row(page, 'local', path.join(home, 'project')).click();
    await page.click('#files-upload');
    await page.locator('#files-queue .pill.completed', { hasText: 'Completed' }).waitFor({ timeout: TIMEOUT });
    await row(page, 'remote', path.join(remoteDir, 'project')).waitFor({ timeout: TIMEOUT });
    await row(page, 'remote', path.join(remoteDir, 'report.bin')).click();
    await page.locator('#pane-remote.focused .file-row.selected').waitFor();
    await page.mouse.move(0, 0);
    await expectTheme(page, 'dark');
    await expectReadable(page, 'the dark Files screen');
    await screenshot(page, 'files-connected-dark');

    // The preference changes back while the page is open.
    await page.emulateMedia({ colorScheme: 'light' });
    await expectTheme(page, 'light');
    await expectReadable(page, 'the light Files screen');

    await page.click('#files-close');
    assert.deepEqual(problems, []);
  } finally {
    await endScenario({ browser, program, world });
  }
}

await runScenario('theme.mjs', { 'dark-theme': darkTheme });
