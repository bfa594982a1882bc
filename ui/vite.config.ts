import { readFileSync } from 'node:fs';
import { availableParallelism } from 'node:os';
import { fileURLToPath } from 'node:url';
import { configDefaults, defineConfig, type Plugin } from 'vitest/config';
import { parseDeployment } from './src/deployment.ts';
import { indexHtmlProblems } from './tools/indexHtmlPolicy.ts';
import { brandAndFonts } from './tools/brandAndFonts.ts';
import { worldMap } from './tools/worldMap.ts';
import { readAcknowledgements } from './tools/acknowledgements.ts';

// Test files that never touch a document. They run without jsdom, whose start
// (several seconds of CPU per file) is most of the suite's cost on a loaded
// machine and counts against Vitest's fixed worker start time.
const withoutDom = [
  'src/api/errors.test.ts',
  'src/api/password.test.ts',
  'src/api/transport.test.ts',
  'src/commands.test.ts',
  'src/connection/heroSchedule.test.ts',
  'src/connection/texts.test.ts',
  'src/deployment.test.ts',
  'src/frames.test.ts',
  'src/http.test.ts',
  'src/notifications.test.ts',
  'tools/cssContrast.test.ts',
  'tools/cssWrapping.test.ts',
  'tools/importCircles.test.ts',
  'tools/indexHtmlPolicy.test.ts',
];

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
    __ACKNOWLEDGEMENTS__: JSON.stringify(readAcknowledgements()),
  },
  oxc: {
    jsx: { runtime: 'automatic' },
  },
  plugins: [brandAndFonts(), worldMap(), checkIndexHtml()],
  build: {
    outDir: 'dist',
    emptyOutDir: true,
    modulePreload: { polyfill: false },
  },
  test: {
    projects: [
      {
        extends: true,
        test: {
          name: 'dom',
          environment: 'jsdom',
          include: ['src/**/*.test.{ts,tsx}', 'tools/**/*.test.ts'],
          exclude: [...configDefaults.exclude, ...withoutDom],
        },
      },
      { extends: true, test: { name: 'node', environment: 'node', include: withoutDom } },
    ],
    restoreMocks: true,
    setupFiles: ['src/testing/setup.ts'],
    testTimeout: 20_000,
    // CTest runs this beside the window and script tests, often on a machine
    // other runs load too. Vitest gives a worker a fixed minute to start (jsdom
    // included) and that cannot be configured, so few workers start at once:
    // one on a small machine, two from eight cores. `availableParallelism`
    // follows the CPU affinity, as `nproc` does.
    maxWorkers: Math.min(2, Math.max(1, Math.floor(availableParallelism() / 4))),
    // A worker that is slow to finish on a loaded machine is not a failure.
    teardownTimeout: 120_000,
    hookTimeout: 60_000,
  },
});
