// Every screen state at the window's size: no text runs past the window's
// edges (text cut on purpose with an ellipsis or a line clamp aside), in
// English, and home in Persian (right to left) and Japanese. Screenshots
// go to $TAMRIK_SCREENSHOT_DIR when it is set.
import { join } from 'node:path';
import { afterAll, afterEach, beforeAll, describe, expect, it } from 'vitest';
import { gateway, pageSuite, readyStatus, type PageUnderTest, type Replies } from './harness';

const open = pageSuite({ beforeAll, afterAll, afterEach, expect });
const shots = process.env.TAMRIK_SCREENSHOT_DIR;
const GiB = 1073741824;
const part = (t: PageUnderTest, name: string) => t.page.locator(`[data-part="${name}"]`);

const lines = {
  fetch_gateways: { value: { code: 0, data: [gateway(1, 5, { name: 'Singapore Marina Bay', city: 'Singapore', country: 'SG' })] } },
  get_notice: { value: { code: 0, data: { text: 'Maintenance on Sunday 02:00–03:00 UTC.\nSome servers restart once.' } } },
};
const paid = {
  get_subscription: {
    value: {
      code: 0,
      data: {
        active: true,
        plan_tier: 'standard',
        expires_in: 26 * 86400,
        traffic_limit: 200 * GiB,
        traffic_used: 37.5 * GiB,
        device_limit: 3,
        devices_used: 2,
        activation_code: 'K7QM-2XWP-9LRT',
        traffic_resets_in: 12 * 86400,
        region_id: 1,
      },
    },
  },
};
const planList = {
  get_plans: {
    value: {
      code: 0,
      data: [
        { id: 's30', name: 'Personal · 30 days', tier: 'standard', devices: 3, bytes: 200 * GiB, amount_cents: 1999, currency: 'usd', days: 30 },
        { id: 's365', name: 'Personal · 1 year', tier: 'standard', devices: 3, bytes: 200 * GiB, amount_cents: 17999, currency: 'usd', days: 365 },
        { id: 'p30', name: 'Family · 30 days', tier: 'premium', devices: 5, bytes: 500 * GiB, amount_cents: 2999, currency: 'usd', days: 30 },
        { id: 't30', name: 'Team · 30 days', tier: 'team', devices: 10, bytes: 1000 * GiB, amount_cents: 5999, currency: 'usd', days: 30 },
      ],
    },
  },
};
const regionReply = (data: Record<string, unknown>) => ({
  get_regions: {
    value: {
      code: 0,
      data: {
        regions: [
          { id: 1, name: 'Singapore', city: 'Marina Bay', country: 'SG', status: 'open' },
          { id: 2, name: 'Japan', city: 'Tokyo', country: 'JP', status: 'open' },
          { id: 3, name: 'Germany', city: 'Frankfurt', country: 'DE', status: 'soon' },
        ],
        current: 1,
        switch_price: { display: '$4.99' },
        ...data,
      },
    },
  },
});
const connections = Array.from({ length: 24 }, (_, i) => ({
  id: `c${i}`,
  host: i === 0 ? 'a-very-long-host-name-that-does-not-fit.cdn.example.com' : `api${i}.example.com`,
  proxied: i % 3 !== 0,
  network: i % 4 === 0 ? 'udp' : 'tcp',
  download: 1536 * (i + 1) * 997,
  upload: 1023 * (i + 1),
}));

interface Shot {
  name: string;
  replies?: Replies;
  storage?: Record<string, string>;
  go?: (t: PageUnderTest) => Promise<void>;
}

const shotsToTake: Shot[] = [
  { name: 'home-disconnected', replies: { ...lines, ...paid } },
  {
    name: 'home-connecting',
    replies: { ...lines, ...paid, vpn_set_gateways: { each: [{ value: null }, { value: null }, { pending: true }] } },
    go: async (t) => {
      await t.setReply('vpn_set_gateways', { pending: true });
      await part(t, 'connect').click();
    },
  },
  { name: 'home-connected', replies: { ...lines, ...paid, vpn_get_status: { value: { ...readyStatus, connected: true } } } },
  {
    name: 'home-helper-problem',
    replies: {
      ...lines,
      vpn_get_status: { value: { ...readyStatus, helperState: 'notRunning', helperError: 'The background service is not running' } },
    },
  },
  { name: 'home-update-required', replies: { get_client_config: { value: { min_version: '2.0' } } } },
  { name: 'home-fa', replies: { ...lines, ...paid }, storage: { language: 'fa' } },
  { name: 'home-ja', replies: { ...lines, ...paid }, storage: { language: 'ja' } },
  { name: 'purchase-paid', replies: { ...paid, ...planList }, go: (t) => openScreen(t, 'buy', 'purchase') },
  { name: 'purchase-unpaid', replies: planList, go: (t) => openScreen(t, 'buy', 'purchase') },
  {
    name: 'purchase-awaiting-payment',
    replies: { ...paid, ...planList, start_checkout: { value: { code: 0, data: { url: 'https://pay.example/c' } } } },
    go: async (t) => {
      await openScreen(t, 'buy', 'purchase');
      await part(t, 'checkout').click();
      await part(t, 'awaiting').scrollIntoViewIfNeeded();
    },
  },
  { name: 'regions-choose', replies: { ...lines, ...regionReply({ needs_choice: true, current: 0 }) } },
  { name: 'regions-change', replies: { ...lines, ...paid, ...regionReply({}) }, go: (t) => openScreen(t, 'line', 'region-sheet') },
  {
    name: 'regions-paid-switch',
    replies: { ...lines, ...paid, ...regionReply({}) },
    go: async (t) => {
      await openScreen(t, 'line', 'region-sheet');
      await t.page.locator('[data-region="2"] [data-part="region-action"]').click();
    },
  },
  {
    name: 'invite-code',
    replies: { get_invite: { value: { code: 0, data: { code: 'QW12ER', link: 'https://corvane.example/i/QW12ER', invited: 3, earned_days: 21 } } } },
    go: (t) => openScreen(t, 'invite-button', 'invite'),
  },
  { name: 'invite-locked', replies: { get_invite: { value: { code: 0, data: {} } } }, go: (t) => openScreen(t, 'invite-button', 'invite') },
  {
    name: 'invite-redeemed',
    replies: { ...planList, get_invite: { value: { code: 0, data: { redeemed: true } } } },
    go: async (t) => {
      await openScreen(t, 'buy', 'purchase');
      await part(t, 'invite-entry-done').scrollIntoViewIfNeeded();
    },
  },
  {
    name: 'traffic-list',
    replies: { vpn_get_traffic: { value: { up: 48_213, down: 2_811_004, upTotal: 9_812_331, downTotal: 1_822_019_110, connections } } },
    go: (t) => openScreen(t, 'traffic-row', 'traffic'),
  },
  { name: 'traffic-empty', replies: { vpn_get_traffic: { value: {} } }, go: (t) => openScreen(t, 'traffic-row', 'traffic') },
];

async function openScreen(t: PageUnderTest, button: string, screen: string): Promise<void> {
  await part(t, button).click();
  await part(t, screen).waitFor();
  await t.step(100);
}

// Text that runs past the window's left or right edge, outside elements
// that cut it on purpose.
function overflowingText(): string[] {
  const out: string[] = [];
  const walker = document.createTreeWalker(document.body, NodeFilter.SHOW_TEXT);
  for (let node = walker.nextNode(); node; node = walker.nextNode()) {
    if (!node.textContent?.trim()) continue;
    let cut = false;
    for (let e = node.parentElement; e && !cut; e = e.parentElement) {
      const style = getComputedStyle(e);
      cut = style.textOverflow === 'ellipsis' || style.webkitLineClamp !== 'none';
    }
    if (cut) continue;
    const range = document.createRange();
    range.selectNodeContents(node);
    for (const r of range.getClientRects()) {
      if (r.width > 0 && (r.left < -0.5 || r.right > innerWidth + 0.5)) out.push(node.textContent.trim());
    }
  }
  return out;
}

describe('layout of every state', () => {
  for (const s of shotsToTake) {
    it(s.name, async () => {
      const t = await open(s.replies ?? {}, { storage: s.storage });
      await t.context.grantPermissions(['clipboard-read', 'clipboard-write']);
      await t.step(100);
      await s.go?.(t);
      await t.step(400);
      expect(await t.page.evaluate(overflowingText)).toEqual([]);
      if (s.storage?.language === 'fa') {
        expect(await t.page.evaluate(() => document.documentElement.dir)).toBe('rtl');
      }
      if (shots) await t.page.screenshot({ path: join(shots, `${s.name}.png`), animations: 'disabled' });
    });
  }
});
