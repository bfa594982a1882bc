import { readFileSync } from 'node:fs';
import { fileURLToPath } from 'node:url';
import { defineConfig, type Plugin } from 'vitest/config';
import { parseDeployment } from './src/deployment.ts';
import { indexHtmlProblems } from './tools/indexHtmlPolicy.ts';
import { brandAndFonts } from './tools/brandAndFonts.ts';

const deploymentFile = fileURLToPath(new URL('../config/deployment.json', import.meta.url));

function readDeployment() {
  try {
    return parseDeployment(JSON.parse(readFileSync(deploymentFile, 'utf8')));
  } catch (err) {
    throw new Error(`${deploymentFile}: ${err instanceof Error ? err.message : String(err)}`);
  }
}

/** Fails the build when the emitted index.html breaks the page's content rules. */
function checkIndexHtml(): Plugin {
  return {
    name: 'tesmora:check-index-html',
    apply: 'build',
    writeBundle(_options, bundle) {
      const asset = bundle['index.html'];
      if (!asset || asset.type !== 'asset') {
        this.error('index.html was not emitted');
      }
      const html = typeof asset.source === 'string' ? asset.source : new TextDecoder().decode(asset.source);
      const problems = indexHtmlProblems(html);
      if (problems.length > 0) this.error(`dist/index.html: ${problems.join('; ')}`);
    },
  };
}

export default defineConfig({
  base: '/',
  define: {
    __DEPLOYMENT__: JSON.stringify(readDeployment()),
  },
  oxc: {
    jsx: { runtime: 'automatic' },
  },
  plugins: [brandAndFonts(), checkIndexHtml()],
  build: {
    outDir: 'dist',
    emptyOutDir: true,
    modulePreload: { polyfill: false },
  },
  test: {
    environment: 'jsdom',
    include: ['src/**/*.test.{ts,tsx}', 'tools/**/*.test.ts'],
    restoreMocks: true,
    setupFiles: ['src/testing/setup.ts'],
    testTimeout: 20_000,
    // CTest runs this beside the window and script tests: two workers start
    // in time even on a saturated machine, where eight did not.
    maxWorkers: 2,
  },
});
