// @vitest-environment node
// The interface's modules import one way: the root component at the top,
// the operations below it, the store and the state below those. A circle
// would make the order of module start-up decide what a module sees, and
// the root turning into a module that others import is how the last two
// came about.
import { readdirSync, readFileSync, statSync } from 'node:fs';
import { dirname, join, relative, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';
import { describe, expect, test } from 'vitest';

const SRC = fileURLToPath(new URL('../src', import.meta.url));
// `import … from '…'`, `export … from '…'`, `import '…'` and `import('…')`, type-only ones included.
const SPECIFIER = /\b(?:import|export)\b[^'"`;]*?\bfrom\s*['"]([^'"]+)['"]|\bimport\s*\(?\s*['"]([^'"]+)['"]/g;

function sourceFiles(dir: string): string[] {
  return readdirSync(dir, { withFileTypes: true }).flatMap((e) => {
    const path = join(dir, e.name);
    if (e.isDirectory()) return sourceFiles(path);
    return /\.tsx?$/.test(e.name) ? [path] : [];
  });
}

/** The module a relative specifier names, or null for a package, an asset or a file outside the tree. */
function target(from: string, specifier: string): string | null {
  if (!specifier.startsWith('.')) return null;
  const base = resolve(dirname(from), specifier.replace(/\?.*$/, ''));
  if (!base.startsWith(SRC)) return null;
  return [base, `${base}.ts`, `${base}.tsx`].find((path) => /\.tsx?$/.test(path) && statSync(path, { throwIfNoEntry: false })?.isFile()) ?? null;
}

/** importGraph maps each module under src/ (relative path) to the modules it imports. */
function importGraph(): Map<string, string[]> {
  const graph = new Map<string, string[]>();
  for (const file of sourceFiles(SRC)) {
    const text = readFileSync(file, 'utf8');
    const deps = [...text.matchAll(SPECIFIER)]
      .map((m) => target(file, m[1] ?? m[2] ?? ''))
      .filter((t): t is string => t !== null)
      .map((t) => relative(SRC, t));
    graph.set(relative(SRC, file), [...new Set(deps)]);
  }
  return graph;
}

/** findCircles walks the graph depth first: empty exactly when it has no circle; each found closes on its first module. */
function findCircles(graph: Map<string, string[]>): string[][] {
  const circles: string[][] = [];
  const done = new Set<string>();
  const path: string[] = [];
  const visit = (node: string) => {
    const at = path.indexOf(node);
    if (at >= 0) {
      circles.push([...path.slice(at), node]);
      return;
    }
    if (done.has(node)) return;
    path.push(node);
    for (const next of graph.get(node) ?? []) visit(next);
    path.pop();
    done.add(node);
  };
  for (const node of [...graph.keys()].sort()) visit(node);
  return circles;
}

describe('the interface imports one way', () => {
  const graph = importGraph();

  test('the reader sees every kind of import', () => {
    expect(graph.get('main.tsx')).toContain('root/Root.tsx');
    // A type-only import makes a circle as much as any other.
    expect(graph.get('connection/blockedNetwork.ts')).toContain('state/rootState.ts');
    expect(graph.size).toBeGreaterThan(100);
  });

  test('the circle finder finds a circle and its way round', () => {
    const fixture = new Map([
      ['a', ['b']],
      ['b', ['c', 'd']],
      ['c', ['a']],
      ['d', []],
    ]);
    expect(findCircles(fixture)).toEqual([['a', 'b', 'c', 'a']]);
  });

  test('no module imports itself back', () => {
    expect(findCircles(graph).map((c) => c.join(' → '))).toEqual([]);
  });

  test('the root is the top: only the entry point imports it', () => {
    const intoRoot = [...graph]
      .filter(([from]) => !from.startsWith('root/') && from !== 'main.tsx' && !from.startsWith('testing/') && !/\.test\.tsx?$/.test(from))
      .flatMap(([from, deps]) => deps.filter((d) => d.startsWith('root/')).map((d) => `${from} → ${d}`));
    expect(intoRoot).toEqual([]);
  });
});
