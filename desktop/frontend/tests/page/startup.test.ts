// Start-up: the language before the first draw, the first requests in
// their order, the gateway push and the client configuration's timers.
import { afterAll, afterEach, beforeAll, describe, expect, it } from 'vitest';
import { gateway, pageSuite, type PageUnderTest } from './harness';

const open = pageSuite({ beforeAll, afterAll, afterEach, expect });
let t: PageUnderTest | undefined;

const gw = gateway;

describe('start-up', () => {
  it('sends its first requests in order and draws in the system language', async () => {
    t = await open({ system_locales: { value: ['fr-FR', 'ko-KR'] } });
    const names = (await t.calls()).map((c) => (c.cmd === 'plugin:event|listen' ? `listen:${c.args.event}` : c.cmd));
    expect(names.slice(0, 13)).toEqual([
      'system_locales',
      'set_language',
      'get_notice',
      'fetch_gateways',
      'get_client_config',
      'get_subscription',
      'get_regions',
      'listen:update-state-changed',
      'vpn_get_status',
      'platform',
      'install_location',
      'plugin:app|version',
      expect.any(String),
    ]);
    expect((await t.calls('set_language'))[0].args).toEqual({ lang: 'ko' });
    expect(await t.page.evaluate(() => [document.documentElement.lang, document.documentElement.dir])).toEqual([
      'ko',
      'ltr',
    ]);
    expect(await t.text('[data-part="language-row"]')).toContain('시스템 기본값');
    expect(await t.calls('check_updates_quietly')).toHaveLength(1);
    expect(await t.calls('tray_set_state')).toEqual([expect.objectContaining({ args: { connected: false } })]);
  });

  it('draws nothing until the system locales answer, and the body never scrolls', async () => {
    t = await open({ system_locales: { pending: true } }, { drawn: false });
    await t.step(5000);
    expect(await t.page.evaluate(() => document.getElementById('root')!.childElementCount)).toBe(0);
    expect(await t.calls('fetch_gateways')).toEqual([]);
    t = await open();
    expect(
      await t.page.evaluate(() => [getComputedStyle(document.body).overflow, document.body.scrollHeight <= innerHeight]),
    ).toEqual(['hidden', true]);
  });

  it('draws right to left for Persian, and in English when the locales fail', async () => {
    t = await open({ system_locales: { value: ['fa_IR'] } });
    expect(await t.page.evaluate(() => document.documentElement.dir)).toBe('rtl');
    expect(await t.text('[data-part="connect"]')).toContain('اشتراک فعال نیست');
    t = await open({ system_locales: { error: 'no locales' } }, { storage: { language: 'de' } });
    expect(await t.page.evaluate(() => document.documentElement.lang)).toBe('en');
    expect(await t.text('[data-part="language-row"]')).toContain('System default');
  });

  it('pushes the lines of every fetch that returns gateways, and keeps a refusal until a list comes back', async () => {
    const outbound = { type: 'trojan', tls: { enabled: true, alpn: ['h2'] } };
    t = await open({
      fetch_gateways: { value: { code: 0, data: [gw(1, 5, { outbound }), gw(2, 5), gw(3, 0)] } },
    });
    // The start's fetch and the recheck after the first configuration.
    const pushes = await t.calls('vpn_set_gateways');
    expect(pushes).toHaveLength(2);
    expect(pushes[1].args).toEqual(pushes[0].args);
    expect(pushes[0].args).toEqual({
      gateways: [
        {
          tag: 'gw-1',
          address: '10.0.0.1',
          port: 443,
          password: 'pw1',
          sni: 'sni.example',
          line: 'line-5',
          outbound_patch: '{"type":"trojan","tls":{"enabled":true,"alpn":["h2"]}}',
        },
        { tag: 'gw-3', address: '10.0.0.3', port: 443, password: 'pw3', sni: 'sni.example', line: '', outbound_patch: '' },
      ],
      selected: null,
      connect: false,
    });

    // A refusal with no message: the page's own text, nothing pushed.
    await t.setReply('fetch_gateways', { value: { code: 3, msg: '' } });
    await t.setReply('get_client_config', { value: { refresh_seconds: 600 } });
    await t.step(30_001);
    await t.page.evaluate(() => window.dispatchEvent(new Event('focus')));
    await t.step(10);
    expect(await t.text('[data-part="refusal-banner"]')).toContain("Your subscription can't be used right now");
    expect(await t.calls('vpn_set_gateways')).toHaveLength(2);

    // An empty list clears the refusal and pushes nothing.
    await t.setReply('fetch_gateways', { value: { code: 0, data: [] } });
    await t.step(30_001);
    await t.page.evaluate(() => window.dispatchEvent(new Event('focus')));
    await t.step(10);
    expect(await t.page.locator('[data-part="refusal-banner"]').count()).toBe(0);
    expect(await t.calls('vpn_set_gateways')).toHaveLength(2);
  });

  it('reloads the client configuration on its own timer and on focus, and rechecks only on a change', async () => {
    t = await open({ get_client_config: { value: { refresh_seconds: 600, a: 1, b: 2 } } });
    const count = async (cmd: string) => (await t!.calls(cmd)).length;
    // The first configuration is a change: one quiet recheck after the start's fetch.
    expect(await count('get_client_config')).toBe(1);
    expect(await count('fetch_gateways')).toBe(2);

    await t.step(600_000);
    expect(await count('get_client_config')).toBe(2);
    expect(await count('fetch_gateways')).toBe(2); // the same text: no change

    await t.setReply('get_client_config', { value: { refresh_seconds: 600, b: 2, a: 1 } });
    await t.step(600_000);
    expect(await count('get_client_config')).toBe(3);
    expect(await count('fetch_gateways')).toBe(3); // key order counts

    // refresh_seconds 0 polls hourly.
    await t.setReply('get_client_config', { value: { refresh_seconds: 0 } });
    await t.step(600_000);
    const before = await count('get_client_config');
    // (The timer started a moment before the test's steps line up.)
    await t.step(3_590_000);
    expect(await count('get_client_config')).toBe(before);
    await t.step(20_000);
    expect(await count('get_client_config')).toBe(before + 1);
  });

  it('refreshes each store on focus at most once per 30 s from its first showing', async () => {
    t = await open();
    const counts = async () => [(await t!.calls('get_client_config')).length, (await t!.calls('fetch_gateways')).length];
    const focus = () => t!.page.evaluate(() => window.dispatchEvent(new Event('focus')));
    const [config, gateways] = await counts();
    await t.step(10_000);
    await focus();
    expect(await counts()).toEqual([config, gateways]);
    await t.step(30_000);
    await focus();
    expect(await counts()).toEqual([config + 1, gateways + 1]);
    await t.step(5_000);
    await focus();
    expect(await counts()).toEqual([config + 1, gateways + 1]);
  });
});
