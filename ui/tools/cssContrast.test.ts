// @vitest-environment node
// Contrast of text the stylesheet greys out: at least 4.5:1 against the
// darkest and the lightest end of the card it sits on.
import { readFileSync } from 'node:fs';
import { fileURLToPath } from 'node:url';
import { describe, expect, test } from 'vitest';

const css = readFileSync(fileURLToPath(new URL('../src/style/app.css', import.meta.url)), 'utf8').replace(/\/\*[\s\S]*?\*\//g, '');

function rule(selector: string): string {
  for (const m of css.matchAll(/([^{};]+)\{([^{}]*)\}/g)) {
    if (m[1]!.split(',').some((s) => s.trim() === selector)) return m[2]!;
  }
  throw new Error(`no rule for ${selector}`);
}

function value(decls: string, prop: string): string | null {
  const m = new RegExp(`(?:^|;)\\s*${prop}\\s*:\\s*([^;]+)`).exec(decls);
  return m ? m[1]!.trim() : null;
}

function colour(v: string): string {
  const named = /^var\((--[\w-]+)\)$/.exec(v);
  return named ? colour(value(rule(':root'), named[1]!)!) : v;
}

function luminance(hex: string): number {
  const [r, g, b] = [1, 3, 5].map((i) => parseInt(hex.slice(i, i + 2), 16) / 255).map((c) => (c <= 0.03928 ? c / 12.92 : ((c + 0.055) / 1.055) ** 2.4));
  return 0.2126 * r! + 0.7152 * g! + 0.0722 * b!;
}

function ratio(a: string, b: string): number {
  const [hi, lo] = [luminance(a), luminance(b)].sort((x, y) => y - x);
  return (hi! + 0.05) / (lo! + 0.05);
}

describe('greyed text', () => {
  const backgrounds = ['--card-elevated', '--ink2'].map((v) => colour(`var(${v})`));
  test.each([
    ['a disabled card\'s title', '.tunnel-toggle-card:disabled'],
    ['a disabled card\'s line ("Ads filter is off")', '.tunnel-toggle-card:disabled .tunnel-toggle-copy span'],
  ])('%s reads at 4.5:1 or more', (_name, selector) => {
    const decls = rule(selector);
    expect(value(decls, 'opacity')).toBeNull();
    for (const bg of backgrounds) expect(ratio(colour(value(decls, 'color')!), bg)).toBeGreaterThanOrEqual(4.5);
  });
});
