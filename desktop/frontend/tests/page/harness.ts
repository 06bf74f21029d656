// Drives the built page in Debian's chromium: the page served from a
// loopback server at the window's size, a fake shell bridge installed
// before the page loads (declarative replies per command, a log of calls,
// events pushed by the test), the page clock installed to step timers, and
// every request that would leave the machine aborted and remembered.
import { readFileSync, statSync } from 'node:fs';
import { createServer, type Server } from 'node:http';
import { extname, join, normalize } from 'node:path';
import { chromium, type Browser, type BrowserContext, type Page } from 'playwright-core';
import { inject } from 'vitest';

export const distDir = process.env.TAMRIK_FRONTEND_DIST ?? join(import.meta.dirname, '../../dist');

const types: Record<string, string> = {
  '.html': 'text/html',
  '.js': 'text/javascript',
  '.css': 'text/css',
  '.svg': 'image/svg+xml',
};

export function serve(root: string): Promise<{ server: Server; url: string }> {
  const server = createServer((req, res) => {
    const path = normalize(decodeURIComponent(new URL(req.url ?? '/', 'http://x').pathname));
    const file = join(root, path === '/' ? 'index.html' : path);
    if (!file.startsWith(root) || !statSync(file, { throwIfNoEntry: false })?.isFile()) {
      res.writeHead(404).end();
      return;
    }
    res.writeHead(200, { 'content-type': types[extname(file)] ?? 'application/octet-stream' });
    res.end(readFileSync(file));
  });
  return new Promise((resolve) =>
    server.listen(0, '127.0.0.1', () => {
      const address = server.address();
      resolve({ server, url: `http://127.0.0.1:${typeof address === 'object' && address ? address.port : 0}/` });
    }),
  );
}

// A reply of the fake bridge: a value, a failure text, a list of replies
// given one per call (the last one repeats), or none at all (the call
// stays pending).
export type FakeReply = { value: unknown } | { error: string } | { each: FakeReply[] } | { pending: true };
export type Replies = Record<string, FakeReply>;

export interface Call {
  cmd: string;
  args: Record<string, unknown>;
  at: number;
}

// The fake bridge, as it runs in the page. Commands without a reply answer
// null.
function installFakeBridge(initial: Replies): void {
  const w = window as unknown as Record<string, unknown>;
  const replies: Record<string, unknown> = { ...initial };
  const served: Record<string, number> = {};
  const calls: Call[] = [];
  const listeners = new Map<string, Map<number, (m: unknown) => void>>();
  let nextId = 1;
  const answer = (r: any, cmd: string): Promise<unknown> => {
    if (!r) return Promise.resolve(null);
    if ('each' in r) {
      const i = served[cmd] ?? 0;
      served[cmd] = i + 1;
      return answer(r.each[Math.min(i, r.each.length - 1)], cmd);
    }
    if ('pending' in r) return new Promise(() => {});
    if ('error' in r) return Promise.reject(r.error);
    return Promise.resolve(structuredClone(r.value));
  };
  const invoke = (cmd: string, args?: Record<string, unknown>) => {
    calls.push({ cmd, args: structuredClone(args ?? {}), at: Date.now() });
    return answer(replies[cmd], cmd);
  };
  const listen = (event: string, handler: (m: unknown) => void) => {
    calls.push({ cmd: 'plugin:event|listen', args: { event }, at: Date.now() });
    const r = replies[`listen:${event}`] as any;
    if (r && 'error' in r) return Promise.reject(r.error);
    const id = nextId++;
    if (!listeners.has(event)) listeners.set(event, new Map());
    listeners.get(event)!.set(id, handler);
    return Promise.resolve(() => {
      listeners.get(event)?.delete(id);
      return Promise.resolve(null);
    });
  };
  w.__TAMRIK__ = Object.freeze({ invoke, listen });
  // Focus and visibility changes come only from the test: the browser's
  // own (a busy machine may send some at any time) never reach the page.
  const ownOnly = (e: Event) => {
    if (e.isTrusted) e.stopImmediatePropagation();
  };
  window.addEventListener('focus', ownOnly, true);
  document.addEventListener('visibilitychange', ownOnly, true);
  w.__calls = calls;
  w.__setReply = (cmd: string, reply: unknown) => {
    replies[cmd] = reply;
    served[cmd] = 0;
  };
  w.__emit = (event: string, payload: unknown) => {
    for (const handler of listeners.get(event)?.values() ?? []) handler({ event, payload });
  };
}

export interface PageUnderTest {
  page: Page;
  context: BrowserContext;
  left: string[];
  calls(cmd?: string): Promise<Call[]>;
  setReply(cmd: string, reply: FakeReply): Promise<void>;
  emit(event: string, payload?: unknown): Promise<void>;
  step(ms: number): Promise<void>;
  text(selector: string): Promise<string>;
  reload(): Promise<void>;
  close(): Promise<void>;
}

// A gateway record as the service lists it.
export const gateway = (id: number, location_id: number, extra: Record<string, unknown> = {}) => ({
  id,
  location_id,
  address: `10.0.0.${id}`,
  port: 443,
  password: `pw${id}`,
  tls_sni: 'sni.example',
  name: `Line ${id}`,
  city: 'Tokyo',
  country: 'JP',
  ...extra,
});

// A ready status: the helper runs, nothing is connected.
export const readyStatus = {
  connected: false,
  version: null,
  coreRunning: false,
  autoConnect: false,
  mode: 'tun',
  tunAvailable: true,
  systemProxy: false,
  selected: '',
  gatewayTags: [],
  gatewayRefused: false,
  gatewayUnreachable: '',
  helperState: 'ready',
  helperError: null,
};

export const defaultReplies: Replies = {
  system_locales: { value: ['en-US'] },
  platform: { value: 'windows' },
  'plugin:app|version': { value: '1.1.3' },
  install_location: { value: { inApplications: true, helperInstalled: true } },
  vpn_get_status: { value: readyStatus },
  get_client_config: { value: { refresh_seconds: 3600 } },
  fetch_gateways: { value: { code: 0, msg: '', data: [] } },
  get_notice: { value: { code: 0, data: { text: '' } } },
  get_subscription: { value: { code: 0, data: { region_id: 0 } } },
  get_regions: { value: { code: 0, data: { regions: [] } } },
};

// One browser for the whole run (browser_server.ts starts it on a fresh
// temporary profile and removes it after); each test file connects to it,
// and each page gets a fresh context with its own storage.
let browser: Browser | undefined;

export async function startBrowser(): Promise<void> {
  browser = await chromium.connect(inject('chromiumEndpoint'));
}

// Leaves the browser running for the next file: closes only this file's
// connection and the contexts it opened.
export async function stopBrowser(): Promise<void> {
  await browser?.close();
  browser = undefined;
}

export async function openPage(
  base: string,
  replies: Replies = {},
  options: { storage?: Record<string, string>; drawn?: boolean } = {},
): Promise<PageUnderTest> {
  if (!browser) throw new Error('startBrowser() first');
  const context = await browser.newContext({ viewport: { width: 390, height: 760 }, deviceScaleFactor: 1 });
  const left: string[] = [];
  const origin = new URL(base).origin;
  await context.route('**/*', (route) => {
    const url = route.request().url();
    if (url.startsWith(origin + '/')) return route.continue();
    left.push(url);
    return route.abort();
  });
  const page = await context.newPage();
  if (options.storage) {
    await page.addInitScript((entries) => {
      for (const [k, v] of Object.entries(entries)) window.localStorage.setItem(k, v);
    }, options.storage);
  }
  await page.addInitScript(installFakeBridge, { ...defaultReplies, ...replies });
  await page.clock.install({ time: new Date('2026-01-01T00:00:00Z') });
  await page.goto(base);
  const t: PageUnderTest = {
    page,
    context,
    left,
    async calls(cmd?: string) {
      const all = (await page.evaluate(() => (window as any).__calls)) as Call[];
      return cmd ? all.filter((c) => c.cmd === cmd) : all;
    },
    setReply: (cmd, reply) => page.evaluate(([c, r]) => (window as any).__setReply(c, r), [cmd, reply] as const),
    emit: (event, payload) => page.evaluate(([e, p]) => (window as any).__emit(e, p), [event, payload] as const),
    async step(ms) {
      await page.clock.runFor(ms);
      await page.evaluate(() => null);
    },
    text: (selector) => page.locator(selector).innerText(),
    async reload() {
      await page.reload();
    },
    async close() {
      await context.close();
    },
  };
  if (options.drawn !== false) {
    await page.locator('[data-part="home"], [data-part="update-required"]').waitFor();
    // Once the root has started its timers, page time moves only when the
    // test steps it, however slowly the machine runs the test.
    await page.waitForFunction(() => (window as any).__calls.some((c: Call) => c.cmd === 'vpn_get_status'));
    // The pause point lies a second ahead of the page's time as read; on a
    // starved machine that second can pass before the pause arrives, and
    // the clock refuses to go back, so it is read again and tried anew.
    for (let attempt = 1; ; attempt++) {
      const now = await page.evaluate(() => Date.now());
      try {
        await page.clock.pauseAt(new Date(now + 1000));
        break;
      } catch (e) {
        if (attempt === 5 || !String(e).includes('to the past')) throw e;
      }
    }
  }
  return t;
}

// Registers the file's hooks: one server and browser for the file, every
// page closed after its test, and no request left the machine.
export function pageSuite(hooks: {
  beforeAll: (fn: () => Promise<void>) => void;
  afterAll: (fn: () => Promise<void>) => void;
  afterEach: (fn: () => Promise<void>) => void;
  expect: (value: unknown) => { toEqual: (v: unknown) => void };
}): (replies?: Replies, options?: { storage?: Record<string, string>; drawn?: boolean }) => Promise<PageUnderTest> {
  let base = '';
  let server: Server | undefined;
  const open: PageUnderTest[] = [];
  hooks.beforeAll(async () => {
    const started = await serve(distDir);
    server = started.server;
    base = started.url;
    await startBrowser();
  });
  hooks.afterAll(async () => {
    await stopBrowser();
    server?.close();
  });
  hooks.afterEach(async () => {
    for (const t of open.splice(0)) {
      hooks.expect(t.left).toEqual([]);
      await t.close();
    }
  });
  return async (replies = {}, options = {}) => {
    const t = await openPage(base, replies, options);
    open.push(t);
    return t;
  };
}
