// @vitest-environment node
// How text breaks on a narrow window (the layout itself was looked at in
// Chromium at 420 and 380 px): long unbroken strings break, words that fit
// their line never do.
import { readFileSync } from 'node:fs';
import { fileURLToPath } from 'node:url';
import { describe, expect, test } from 'vitest';

const css = readFileSync(fileURLToPath(new URL('../src/style/app.css', import.meta.url)), 'utf8');

/** The declarations of every rule whose selector list holds SELECTOR. */
function declarationsOf(selector: string): string {
  const out: string[] = [];
  for (const m of css.matchAll(/([^{}]+)\{([^{}]*)\}/g)) {
    const selectors = m[1]!.replace(/\/\*[\s\S]*?\*\//g, '').split(';').pop()!.split(',').map((s) => s.replace(/\/\*[\s\S]*?\*\//g, '').trim());
    if (selectors.includes(selector)) out.push(m[2]!);
  }
  return out.join(';').replace(/\/\*[\s\S]*?\*\//g, '');
}

describe('text wrapping', () => {
  test('the page breaks only what would overflow: no page-wide break between any two letters', () => {
    expect(declarationsOf(':root')).toMatch(/overflow-wrap:\s*break-word/);
    for (const sel of [':root', 'html', 'body', '*']) expect(declarationsOf(sel)).not.toMatch(/overflow-wrap:\s*anywhere|word-break:\s*break-all/);
  });

  test.each(['.status-dismiss', '.blocked-network-actions button', '.settings-waiting-card button'])('%s keeps its word whole beside a long message', (sel) => {
    const d = declarationsOf(sel);
    expect(d).toMatch(/white-space:\s*nowrap/);
    expect(d).toMatch(/flex:\s*none/);
  });
});
