// The page's two themes as style.css defines them: every colour comes from
// the variable blocks, the dark block sets every colour the light one does,
// and each text colour keeps WCAG AA contrast on the backgrounds the page
// draws it on. Editing a colour in either theme re-runs these pairs.
import fs from 'node:fs';
import { describe, expect, it } from 'vitest';

const css = fs
  .readFileSync(new URL('../../src/style.css', import.meta.url), 'utf8')
  .replace(/\/\*[\s\S]*?\*\//g, '');

// The text between the braces of the block whose opening brace is at or
// after index `from`, and the index just past its closing brace.
function blockAt(text, from) {
  const open = text.indexOf('{', from);
  let depth = 0;
  for (let i = open; i < text.length; ++i) {
    if (text[i] === '{') depth += 1;
    if (text[i] === '}' && --depth === 0) return { body: text.slice(open + 1, i), end: i + 1 };
  }
  throw new Error(`unclosed block at ${from}`);
}

function declarations(body) {
  const vars = {};
  for (const part of body.split(';')) {
    const colon = part.indexOf(':');
    if (colon > 0) vars[part.slice(0, colon).trim()] = part.slice(colon + 1).trim();
  }
  return vars;
}

// The first top-level :root block is the light theme; the :root inside the
// prefers-color-scheme media block overrides it for the dark theme.
const lightStart = css.search(/(^|\n):root\s*\{/);
const lightBlock = blockAt(css, lightStart);
const darkStart = css.search(/@media\s*\(prefers-color-scheme:\s*dark\)\s*\{/);
const darkMedia = blockAt(css, darkStart);
const darkRoot = blockAt(darkMedia.body, darkMedia.body.search(/:root\s*\{/));
const light = declarations(lightBlock.body);
const dark = { ...light, ...declarations(darkRoot.body) };
const rules = css.slice(0, lightStart) + css.slice(lightBlock.end, darkStart) + css.slice(darkMedia.end);

function parseColour(value) {
  let m = /^#([0-9a-f]{3}|[0-9a-f]{6})$/i.exec(value);
  if (m) {
    const hex = m[1].length === 3 ? [...m[1]].map((c) => c + c).join('') : m[1];
    return { rgb: [0, 2, 4].map((i) => parseInt(hex.slice(i, i + 2), 16)), alpha: 1 };
  }
  m = /^rgba?\(\s*(\d+),\s*(\d+),\s*(\d+)(?:,\s*([\d.]+))?\s*\)$/.exec(value);
  if (m) return { rgb: [m[1], m[2], m[3]].map(Number), alpha: m[4] === undefined ? 1 : Number(m[4]) };
  return null;
}

// WCAG 2 relative luminance and contrast ratio.
function luminance([r, g, b]) {
  const lin = (c) => {
    const s = c / 255;
    return s <= 0.04045 ? s / 12.92 : ((s + 0.055) / 1.055) ** 2.4;
  };
  return 0.2126 * lin(r) + 0.7152 * lin(g) + 0.0722 * lin(b);
}

function contrast(a, b) {
  const [hi, lo] = [luminance(a), luminance(b)].sort((x, y) => y - x);
  return (hi + 0.05) / (lo + 0.05);
}

function opaque(theme, name) {
  const colour = parseColour(theme[`--${name}`] ?? '');
  if (!colour || colour.alpha !== 1) throw new Error(`--${name} is not an opaque colour: ${theme[`--${name}`]}`);
  return colour.rgb;
}

const TEXT = 4.5;
// Non-text contrast (WCAG 1.4.11) for the focus ring and the drop outline.
const UI = 3;

// [foreground, background, minimum, where the page draws it]
const pairs = [
  ['ink', 'page', TEXT, 'body text, Files bar'],
  ['ink-2', 'page', TEXT, 'notes under cards, server label'],
  ['ink', 'surface', TEXT, 'cards, sidebar, inputs, file rows'],
  ['ink-2', 'surface', TEXT, 'muted text, fact labels, sizes and times'],
  ['ink', 'note-bg', TEXT, 'plain banners, endpoint and command boxes, hovered rows'],
  ['ink-2', 'note-bg', TEXT, 'key panel labels, hovered profile subtitle'],
  ['ink-2', 'idle-bg', TEXT, 'inactive section switch button'],
  ['ink', 'selected-bg', TEXT, 'selected profile name'],
  ['ink-2', 'selected-bg', TEXT, 'selected profile subtitle'],
  ['ink', 'row-selected', TEXT, 'selected row of an unfocused pane'],
  ['ink-2', 'row-selected', TEXT, 'size and time of that row'],
  ['ink-2', 'drop-bg', TEXT, 'pane heading while a drag hovers'],
  ['on-primary', 'primary', TEXT, 'primary buttons, selected row of the focused pane'],
  ['on-primary', 'primary-hover', TEXT, 'hovered primary button'],
  ['primary', 'surface', TEXT, 'heading of the focused pane'],
  ['danger', 'surface', TEXT, 'danger button'],
  ['danger', 'bad-bg', TEXT, 'hovered danger button'],
  ['good', 'good-bg', TEXT, 'connected and completed pills'],
  ['busy', 'busy-bg', TEXT, 'busy pills, warning banners'],
  ['bad', 'bad-bg', TEXT, 'error pills and banners'],
  ['idle', 'idle-bg', TEXT, 'idle pills'],
  ['busy', 'surface', TEXT, 'warning dialog heading, import reasons'],
  ['bad', 'surface', TEXT, 'warning lines'],
  ['primary', 'surface', UI, 'focus ring in cards and the sidebar'],
  ['primary', 'page', UI, 'focus ring on the page'],
  ['primary', 'drop-bg', UI, 'drop target outline'],
];

describe.each([
  ['light', light],
  ['dark', dark],
])('the %s theme', (_, theme) => {
  it.each(pairs)('%s on %s reaches %s:1 (%s)', (fg, bg, minimum) => {
    expect(contrast(opaque(theme, fg), opaque(theme, bg))).toBeGreaterThanOrEqual(minimum);
  });

  it('tells form controls and scroll bars which scheme to draw', () => {
    expect(theme['color-scheme']).toBe(theme === light ? 'light' : 'dark');
  });

  it('defines every variable the rules use', () => {
    const used = new Set([...css.matchAll(/var\((--[\w-]+)/g)].map((m) => m[1]));
    // Layout variables set by the rule that uses them (the file list's
    // columns) are no colours and need no theme value.
    const local = new Set([...css.matchAll(/^\s+(--[\w-]+)\s*:\s*[^;#]*px/gm)].map((m) => m[1]));
    expect([...used].filter((name) => !(name in theme) && !local.has(name))).toEqual([]);
  });
});

describe('style.css', () => {
  it('gives the dark theme its own value for every colour of the light one', () => {
    const colours = Object.keys(light).filter((name) => name.startsWith('--') && parseColour(light[name]));
    const darkOwn = declarations(darkRoot.body);
    expect(colours.filter((name) => !(name in darkOwn))).toEqual([]);
    expect(Object.keys(darkOwn).filter((name) => !(name in light))).toEqual([]);
  });

  it('names colours only in the variable blocks', () => {
    // Any literal colour in a rule would stay the same in both themes.
    const literal = new RegExp(
      String.raw`#[0-9a-f]{3,8}\b|\b(?:rgba?|hsla?|hwb|lab|lch|oklab|oklch|color)\(|(?<![\w-])(?:` +
        'white|black|red|green|blue|gray|grey|silver|orange|yellow|navy|maroon|purple|teal|olive|lime|aqua|' +
        'fuchsia|pink|brown|gold|beige|ivory|whitesmoke|gainsboro|lightgray|lightgrey|darkgray|darkgrey|' +
        String.raw`dimgray|dimgrey|snow|linen|crimson|tomato|coral|salmon|indigo|violet|cyan|magenta)(?![\w-])`,
      'i',
    );
    const values = [...rules.matchAll(/([\w-]+)\s*:\s*([^;{}]+)(?=[;}])/g)].map((m) => `${m[1]}: ${m[2].trim()}`);
    expect(values.filter((value) => literal.test(value))).toEqual([]);
  });

  it('reads both blocks and the rules in full', () => {
    // Guards the parser itself: a block it cut short would pass everything.
    for (const block of [light, declarations(darkRoot.body)]) {
      expect(block).toHaveProperty('--page');
      expect(block).toHaveProperty('--backdrop');
    }
    expect(rules).toContain('.file-row');
    expect(rules).toContain('#import-ssh');
  });
});
