import preact from '@preact/preset-vite';
import type { Plugin } from 'vite';
import { defineConfig } from 'vitest/config';

// The connect button's display face comes from a public web-font service.
// Builds for tests leave the import out, so no page under test reaches
// beyond the machine.
const webFont = process.env.TAMRIK_WEB_FONT === 'on';
const fontImport =
  "@import url('https://fonts.googleapis.com/css2?family=Space+Grotesk:wght@700&display=swap');\n";

function webFontImport(): Plugin {
  return {
    name: 'tamrik-web-font',
    transform(code, id) {
      if (!webFont || !id.endsWith('/src/ui/base.css')) return null;
      return { code: fontImport + code, map: null };
    },
  };
}

export default defineConfig({
  plugins: [preact(), webFontImport()],
  base: '/',
  build: {
    target: 'es2022',
    modulePreload: false,
    reportCompressedSize: false,
  },
  test: {
    projects: [
      {
        test: {
          name: 'unit',
          include: ['tests/unit/**/*.test.ts'],
          environment: 'node',
          testTimeout: 30000,
          // The modules under test keep no state between calls, so the
          // files share one worker: a worker per file cost more CPU than
          // all the tests (10 CPU-s against 6).
          fileParallelism: false,
          isolate: false,
        },
      },
      {
        test: {
          name: 'page',
          include: ['tests/page/**/*.test.ts'],
          environment: 'node',
          // Generous: the machines that run them are often busy.
          testTimeout: 90000,
          hookTimeout: 120000,
          // The files of a run go one after another through one worker and
          // one browser: a worker and a browser each cost seconds of CPU to
          // start, more than many a file's tests.
          fileParallelism: false,
          isolate: false,
          globalSetup: ['tests/page/browser_server.ts'],
        },
      },
    ],
  },
});
