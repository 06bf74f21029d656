// The home screen's states, its figures and rows, and the update-required
// screen that replaces it.
import { afterAll, afterEach, beforeAll, describe, expect, it } from 'vitest';
import { gateway, pageSuite, readyStatus, type PageUnderTest, type Replies } from './harness';

const open = pageSuite({ beforeAll, afterAll, afterEach, expect });
const GiB = 1073741824;

const lines = { fetch_gateways: { value: { code: 0, data: [gateway(1, 5, { country: 'sg', city: '', name: 'Marina' })] } } };
const status = (fields: Record<string, unknown>) => ({ value: { ...readyStatus, ...fields } });
const part = (t: PageUnderTest, name: string) => t.page.locator(`[data-part="${name}"]`);

describe('home states', () => {
  interface Case {
    name: string;
    replies: Replies;
    act?: (t: PageUnderTest) => Promise<void>;
    connection: string;
    label: string;
    disabled: boolean;
    banner: string | null;
    trafficRow: string;
  }
  const cases: Case[] = [
    {
      name: 'disconnected',
      replies: lines,
      connection: 'disconnected',
      label: 'Tap to connect',
      disabled: false,
      banner: null,
      trafficRow: 'Not connected · no live data',
    },
    {
      name: 'connecting',
      replies: { ...lines, vpn_set_gateways: { each: [{ value: null }, { value: null }, { pending: true }] } },
      act: async (t) => {
        await t.setReply('vpn_set_gateways', { pending: true });
        await part(t, 'connect').click();
      },
      connection: 'connecting',
      label: 'Connecting',
      disabled: false,
      banner: null,
      trafficRow: 'Not connected · no live data',
    },
    {
      name: 'connected',
      replies: { ...lines, vpn_get_status: status({ connected: true }) },
      connection: 'connected',
      label: 'Tap to disconnect',
      disabled: false,
      banner: null,
      trafficRow: 'Connected · live',
    },
    {
      name: 'helper problem',
      replies: { ...lines, vpn_get_status: status({ helperState: 'notRunning', helperError: 'The helper is not running' }) },
      connection: 'disconnected',
      label: 'Service unavailable',
      disabled: true,
      banner: 'The helper is not runningStart it again with: sudo systemctl start CorvaneHelper',
      trafficRow: 'Not connected · no live data',
    },
    {
      name: 'no subscription',
      replies: {},
      connection: 'disconnected',
      label: 'Subscription inactive',
      disabled: true,
      banner: null,
      trafficRow: 'Not connected · no live data',
    },
    {
      name: 'an empty list while the plan has time left',
      replies: { get_subscription: { value: { code: 0, data: { active: true, expires_in: 24 * 86400, region_id: 1 } } } },
      connection: 'disconnected',
      label: 'No servers in this region',
      disabled: true,
      banner: null,
      trafficRow: 'Not connected · no live data',
    },
    {
      name: 'a list that could not be fetched',
      replies: { fetch_gateways: { error: '/api/gateways: server said 502 Bad Gateway' } },
      connection: 'disconnected',
      label: "Can't reach the server list",
      disabled: true,
      banner: null,
      trafficRow: 'Not connected · no live data',
    },
  ];
  for (const c of cases) {
    it(c.name, async () => {
      const t = await open(c.replies);
      await c.act?.(t);
      await t.step(10);
      expect(await part(t, 'connect').getAttribute('data-connection')).toBe(c.connection);
      expect(await t.text('[data-part="connect"]')).toBe(c.label);
      expect(await part(t, 'connect').isDisabled()).toBe(c.disabled);
      const banner = part(t, 'helper-banner');
      expect((await banner.count()) ? (await banner.innerText()).replace(/\n/g, '') : null).toBe(
        c.banner && c.banner + 'Retry',
      );
      expect(await part(t, 'traffic-row').innerText()).toContain(c.trafficRow);
    });
  }

  it('an update that is required replaces home and its button asks for the update', async () => {
    const t = await open({ get_client_config: { value: { min_version: '9.0' } } });
    await part(t, 'update-required').waitFor();
    expect(await part(t, 'home').count()).toBe(0);
    await t.page.getByText('Update now').click();
    expect(await t.calls('check_for_updates')).toHaveLength(1);
  });
});

describe('home rows and figures', () => {
  it('shows the first line, the subscription figures, the notice cut to three lines, and the footer', async () => {
    const notice = 'one\ntwo\nthree\nfour\nfive';
    const t = await open({
      ...lines,
      get_notice: { value: { code: 0, data: { text: `  ${notice}  ` } } },
      get_subscription: {
        value: { code: 0, data: { expires_in: 5400, traffic_used: 500 * 1048576, traffic_limit: GiB, active: true } },
      },
    });
    await t.step(10);
    expect(await part(t, 'country').innerText()).toBe('SG');
    expect(await part(t, 'country').evaluate((e) => getComputedStyle(e).backgroundImage)).toContain('rgb(245, 120, 58)');
    expect(await t.text('[data-part="line"]')).toBe('SG\nMarina\nsg');
    expect((await t.text('[data-part="traffic-used"]')).replace(/\s+/g, ' ')).toBe('0.49 / 1.00 GB');
    expect((await t.text('[data-part="remaining"]')).replace(/\s+/g, ' ')).toBe('2 hours');
    expect(await t.text('[data-part="footer"]')).toBe('CORVANE · V1.1.3');

    const text = t.page.locator('.notice-text');
    const lineHeight = await text.evaluate((e) => parseFloat(getComputedStyle(e).lineHeight));
    expect(Math.round((await text.boundingBox())!.height / lineHeight)).toBe(3);
    await part(t, 'notice').click();
    expect(Math.round((await text.boundingBox())!.height / lineHeight)).toBe(5);
    expect(await text.innerText()).toBe(notice);
  });

  it('the rows open their screens and sheets, and a support failure shows its text', async () => {
    const t = await open({ open_support: { error: 'support: unreachable' } });
    await part(t, 'support-row').click();
    await t.step(10);
    expect(await t.text('[data-part="error"]')).toBe('support: unreachable');
    await t.setReply('open_support', { error: { not: 'a text' } } as never);
    await part(t, 'support-row').click();
    await t.step(10);
    expect(await t.text('[data-part="error"]')).toBe("Can't open support right now. Please try again later.");

    const regionLoads = (await t.calls('get_regions')).length;
    await part(t, 'line').click();
    await part(t, 'region-sheet').waitFor();
    expect((await t.calls('get_regions')).length).toBe(regionLoads + 1);
    await part(t, 'region-cancel').click();
    for (const [button, screen] of [
      ['buy', 'purchase'],
      ['invite-button', 'invite'],
      ['traffic-row', 'traffic'],
    ]) {
      await part(t, button).click();
      await part(t, screen).waitFor();
      await part(t, 'back').click();
      await part(t, 'home').waitFor();
    }
  });
});

describe('stepped animations', () => {
  // What the animated element looks like as drawn, and the play state of
  // its animation.
  const look = (t: PageUnderTest, selector: string) =>
    t.page.evaluate((sel) => {
      const el = document.querySelector(sel)!;
      const style = getComputedStyle(el);
      return { opacity: Number(style.opacity), drawn: `${style.opacity} ${style.transform}`, state: el.getAnimations()[0]?.playState };
    }, selector);
  const setHidden = (t: PageUnderTest, hidden: boolean) =>
    t.page.evaluate((h) => {
      Object.defineProperty(document, 'visibilityState', { value: h ? 'hidden' : 'visible', configurable: true });
      document.dispatchEvent(new Event('visibilitychange'));
    }, hidden);
  const cases: Array<{ name: string; replies: Replies; act?: (t: PageUnderTest) => Promise<void>; selector: string; opacity?: [number, number] }> = [
    {
      name: 'the connected glow pulses',
      replies: { ...lines, vpn_get_status: status({ connected: true }) },
      selector: '.connect-glow',
      opacity: [0.55, 1],
    },
    {
      name: 'the outer octagon turns while connecting',
      replies: { ...lines, vpn_set_gateways: { each: [{ value: null }, { value: null }, { pending: true }] } },
      act: async (t) => {
        await t.setReply('vpn_set_gateways', { pending: true });
        await part(t, 'connect').click();
      },
      selector: '.connect-connecting .oct-outer',
    },
    {
      name: 'the helper banner spins while the helper is unreachable',
      replies: { ...lines, vpn_get_status: status({ helperState: 'unreachable', helperError: 'Cannot reach the helper' }) },
      selector: '[data-part="helper-banner"] .spin',
    },
    {
      name: 'the region sheet\'s refresh icon turns while the regions load',
      replies: { get_regions: { pending: true } },
      act: async (t) => {
        await part(t, 'line').click();
        await part(t, 'region-sheet').waitFor();
      },
      selector: '[data-part="region-refresh"] .spin',
    },
  ];
  for (const c of cases) {
    it(`${c.name} in steps while shown and stands still while the page is hidden`, async () => {
      const t = await open(c.replies);
      await c.act?.(t);
      await t.step(10);
      const seen = [];
      for (let i = 0; i < 6; i++) {
        seen.push(await look(t, c.selector));
        await t.step(433);
      }
      // Never left running at the display's rate, yet it moves.
      expect(seen.every((g) => g.state === 'paused')).toBe(true);
      expect(new Set(seen.map((g) => g.drawn)).size).toBeGreaterThan(2);
      if (c.opacity) {
        const opacities = seen.map((g) => g.opacity);
        expect(Math.min(...opacities)).toBeGreaterThanOrEqual(c.opacity[0]);
        expect(Math.max(...opacities)).toBeLessThanOrEqual(c.opacity[1]);
        expect(Math.max(...opacities) - Math.min(...opacities)).toBeGreaterThan(0.2);
      }

      await setHidden(t, true);
      const hidden = await look(t, c.selector);
      await t.step(700);
      expect((await look(t, c.selector)).drawn).toBe(hidden.drawn);

      await setHidden(t, false);
      await t.step(700);
      expect((await look(t, c.selector)).drawn).not.toBe(hidden.drawn);
    });
  }
});
