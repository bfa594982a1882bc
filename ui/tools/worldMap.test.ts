/// <reference lib="dom" />
/// <reference lib="dom.iterable" />
import { expect, test } from 'vitest';
import { readWorldAtlas, worldMapSvg } from './worldMap';

test('one path per country with ids, classes and fills; Paraguay highlighted; inside the 1,200 × 600 plane', () => {
  const svg = worldMapSvg(readWorldAtlas());
  const doc = new DOMParser().parseFromString(svg, 'image/svg+xml');
  const root = doc.documentElement;
  expect(root.getAttribute('viewBox')).toBe('0 0 1200 600');
  expect(root.getAttribute('role')).toBe('img');
  expect(doc.querySelector('title')?.textContent).toBe('World map');
  expect(doc.querySelector('desc')?.textContent).toBe('A lightweight world map with individually addressable countries.');
  const paths = [...doc.querySelectorAll('path.country')];
  expect(paths).toHaveLength(177);
  const ids = paths.map((p) => p.id);
  expect(new Set(ids).size).toBe(177);
  for (const p of paths) expect(p.id).toBe(`country-${p.getAttribute('data-country-id')}`);
  const paraguay = doc.getElementById('country-600')!;
  expect([paraguay.getAttribute('fill'), paraguay.getAttribute('fill-opacity')]).toEqual(['#2877EE', '0.72']);
  expect(doc.getElementById('country-032')?.getAttribute('fill')).toBe('#7189A5');
  const numbers = [...svg.matchAll(/ d="([^"]*)"/g)].flatMap((m) => m[1]!.split(/[MLZ,]/).filter(Boolean).map(Number));
  expect(Math.min(...numbers)).toBeGreaterThanOrEqual(0);
  expect(Math.max(...numbers)).toBeLessThanOrEqual(1200);
  // Paraguay's outline lies around the server point (408.9, 384.3).
  const d = paraguay.getAttribute('d')!;
  const [x, y] = d.slice(1).split(/[L,]/).map(Number);
  expect(Math.abs(x! - 408.9)).toBeLessThan(20);
  expect(Math.abs(y! - 384.3)).toBeLessThan(20);
});
