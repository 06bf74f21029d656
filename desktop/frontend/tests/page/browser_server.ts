// One chromium for a whole page run: started before the first test file and
// stopped after the last, each file connecting to it instead of launching a
// browser of its own (a launch costs about seven CPU-seconds, as much as a
// short file's tests). It is chromium's headless shell: the full browser's
// headless mode also runs its own window's web UI, whose renderer keeps a
// third of a core busy for as long as the browser is up, and each new page
// costs it twice the CPU.
import { chromium } from 'playwright-core';
import type { TestProject } from 'vitest/node';
import { flags } from './flags';

declare module 'vitest' {
  export interface ProvidedContext {
    chromiumEndpoint: string;
  }
}

export default async function setup(project: TestProject): Promise<() => Promise<void>> {
  const server = await chromium.launchServer({
    executablePath: process.env.TAMRIK_CHROMIUM ?? '/usr/lib/chromium/chromium-headless-shell',
    headless: true,
    args: flags,
  });
  project.provide('chromiumEndpoint', server.wsEndpoint());
  return () => server.close();
}
