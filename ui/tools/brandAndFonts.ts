// Build-time assets: the brand images drawn as SVG in the repository and
// rendered to PNG with rsvg-convert, and the eight TrueType font files
// made from the npm font packages' WOFF2 files with woff2_decompress.
// Both tools are Debian packages (librsvg2-bin, woff2).

import { execFileSync } from 'node:child_process';
import { copyFileSync, mkdtempSync, readFileSync, rmSync } from 'node:fs';
import { createRequire } from 'node:module';
import { tmpdir } from 'node:os';
import { basename, dirname, join } from 'node:path';
import type { Plugin } from 'vite';

const PNG_QUERY = '?png';
/** Pixel width of each rendered brand image (twice its largest on-screen size). */
const PNG_WIDTH: Record<string, number> = { 'tesmora-mark': 256, 'tesmora-logo': 128 };

export const FONT_FILES: Array<{ out: string; pkg: string; file: string }> = [
  ...[400, 500, 600, 700, 800].map((w) => ({ out: `inter_${w}.ttf`, pkg: '@fontsource/inter', file: `inter-latin-${w}-normal.woff2` })),
  ...[500, 600, 700].map((w) => ({
    out: `space_grotesk_${w}.ttf`,
    pkg: '@fontsource/space-grotesk',
    file: `space-grotesk-latin-${w}-normal.woff2`,
  })),
];

function run(tool: string, args: string[]): void {
  try {
    execFileSync(tool, args, { stdio: ['ignore', 'ignore', 'pipe'] });
  } catch (err) {
    throw new Error(`${tool} failed (make deps installs it): ${err instanceof Error ? err.message : String(err)}`);
  }
}

function renderPng(svgPath: string): Buffer {
  const name = basename(svgPath, '.svg');
  const dir = mkdtempSync(join(tmpdir(), 'tesmora-png-'));
  try {
    const out = join(dir, `${name}.png`);
    const width = String(PNG_WIDTH[name] ?? 256);
    run('rsvg-convert', ['-w', width, '-h', width, '-o', out, svgPath]);
    return readFileSync(out);
  } finally {
    rmSync(dir, { recursive: true, force: true });
  }
}

function decompressFont(woff2Path: string): Buffer {
  const dir = mkdtempSync(join(tmpdir(), 'tesmora-font-'));
  try {
    const copy = join(dir, 'font.woff2');
    copyFileSync(woff2Path, copy);
    run('woff2_decompress', [copy]);
    return readFileSync(join(dir, 'font.ttf'));
  } finally {
    rmSync(dir, { recursive: true, force: true });
  }
}

/**
 * `import url from './x.svg?png'` answers the URL of the rendered PNG under
 * /assets/ (content-hashed) in a build, and the SVG as a data URL elsewhere.
 * The fonts are emitted under /fonts/ in a build.
 */
export function brandAndFonts(): Plugin {
  let building = false;
  const require = createRequire(import.meta.url);
  return {
    name: 'tesmora:brand-and-fonts',
    enforce: 'pre',
    configResolved(config) {
      building = config.command === 'build' && !process.env['VITEST'];
    },
    load(id) {
      if (!id.endsWith('.svg' + PNG_QUERY)) return null;
      const svgPath = id.slice(0, -PNG_QUERY.length);
      this.addWatchFile(svgPath);
      if (!building) {
        const data = `data:image/svg+xml;base64,${readFileSync(svgPath).toString('base64')}`;
        return `export default ${JSON.stringify(data)};`;
      }
      const ref = this.emitFile({ type: 'asset', name: `${basename(svgPath, '.svg')}.png`, source: renderPng(svgPath) });
      return `export default import.meta.ROLLUP_FILE_URL_${ref};`;
    },
    generateBundle() {
      if (!building) return;
      for (const f of FONT_FILES) {
        const pkgDir = dirname(require.resolve(`${f.pkg}/package.json`));
        this.emitFile({ type: 'asset', fileName: `fonts/${f.out}`, source: decompressFont(join(pkgDir, 'files', f.file)) });
      }
    },
  };
}
