import { describe, expect, it } from 'vitest';
import fs from 'node:fs';
import path from 'node:path';

// The screens share state and drawing through their own modules; a module
// that imports one of its importers breaks load order in ways that only
// show at run time (a binding read before its module ran).
const SRC = path.resolve(__dirname, '../../src');

function localImports(file) {
  const text = fs.readFileSync(path.join(SRC, file), 'utf8');
  return [...text.matchAll(/^import[^'"]*['"]\.\/([\w.-]+\.js)['"]/gm)].map((m) => m[1]);
}

function findCycle() {
  const files = fs.readdirSync(SRC).filter((f) => f.endsWith('.js'));
  const graph = Object.fromEntries(files.map((f) => [f, localImports(f)]));
  const done = new Set();
  const visit = (file, trail) => {
    if (trail.includes(file)) return [...trail.slice(trail.indexOf(file)), file];
    if (done.has(file)) return null;
    for (const next of graph[file] ?? []) {
      const cycle = visit(next, [...trail, file]);
      if (cycle) return cycle;
    }
    done.add(file);
    return null;
  };
  for (const file of files) {
    const cycle = visit(file, []);
    if (cycle) return cycle;
  }
  return null;
}

describe('module graph', () => {
  it('has no import cycle', () => {
    expect(findCycle()).toBeNull();
  });
});
