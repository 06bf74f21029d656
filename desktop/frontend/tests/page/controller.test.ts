// The root controller's flows with the page clock stepped: connecting and
// disconnecting, the helper problem, the TUN switch, routing and
// auto-connect, the health signals of the status and the update state.
import { afterAll, afterEach, beforeAll, describe, expect, it } from 'vitest';
import { gateway, pageSuite, readyStatus, type PageUnderTest } from './harness';

const open = pageSuite({ beforeAll, afterAll, afterEach, expect });

const gw = gateway;
const gateways = { fetch_gateways: { value: { code: 0, data: [gw(1, 5), gw(2, 5), gw(3, 0)] } } };
const status = (fields: Record<string, unknown>) => ({ value: { ...readyStatus, ...fields } });
const connectButton = (t: PageUnderTest) => t.page.locator('[data-part="connect"]');
const connection = (t: PageUnderTest) => connectButton(t).getAttribute('data-connection');
// The failure beside the button: what failed, then the detail as it came.
const connectFailure = async (t: PageUnderTest) => (await t.text('[data-part="connect-error"]')).split('\n');

describe('connect and disconnect', () => {
  it('connects with the lines and the first line selected, then follows with tray and routing', async () => {
    const t = await open({ ...gateways, vpn_set_gateways: { each: [{ value: null }, { value: null }, { pending: true }] } });
    await t.setReply('vpn_set_gateways', { pending: true });
    await connectButton(t).click();
    expect(await connection(t)).toBe('connecting');
    expect(await t.text('[data-part="connect"]')).toBe('Connecting');
    // A second press while connecting does nothing.
    await connectButton(t).click();
    const connects = (await t.calls('vpn_set_gateways')).filter((c) => c.args.connect === true);
    expect(connects).toHaveLength(1);
    expect(connects[0].args.selected).toBe('line-5');
    expect((connects[0].args.gateways as Array<{ tag: string }>).map((g) => g.tag)).toEqual(['gw-1', 'gw-3']);

    // A status reply saying connected settles it; the tray and the routing follow once.
    await t.setReply('vpn_get_status', status({ connected: true }));
    await t.step(2000);
    expect(await connection(t)).toBe('connected');
    expect((await t.calls('tray_set_state')).map((c) => c.args.connected)).toEqual([false, true]);
    expect((await t.calls('vpn_set_proxy_mode')).map((c) => c.args.mode)).toEqual(['rule']);
    await t.step(4000);
    expect(await t.calls('vpn_set_proxy_mode')).toHaveLength(1);

    // Disconnect: a failure keeps it connected and shows the text as it came.
    await t.setReply('vpn_disconnect', { error: 'helper said no' });
    await connectButton(t).click();
    expect(await connection(t)).toBe('connected');
    expect(await connectFailure(t)).toEqual(["Couldn't disconnect", 'helper said no']);
    await t.setReply('vpn_disconnect', { value: null });
    await t.setReply('vpn_get_status', status({ connected: false }));
    await connectButton(t).click();
    expect(await connection(t)).toBe('disconnected');
    expect(await t.page.locator('[data-part="connect-error"], [data-part="error"]').count()).toBe(0);
    // Every settling is told, the return to connected after the failure too.
    expect((await t.calls('tray_set_state')).map((c) => c.args.connected)).toEqual([false, true, true, false]);
  });

  it('a failed connect shows its text beside the button, in the page language, and stays disconnected', async () => {
    const t = await open({ ...gateways });
    await t.setReply('vpn_set_gateways', { error: 'set gateways: no route' });
    await connectButton(t).click();
    expect(await connection(t)).toBe('disconnected');
    expect(await connectFailure(t)).toEqual(["Couldn't connect", 'set gateways: no route']);
    expect(await t.page.locator('[data-part="error"]').count()).toBe(0);
    // A later connect that the status reports clears it.
    await t.setReply('vpn_get_status', status({ connected: true }));
    await t.step(2000);
    expect(await connection(t)).toBe('connected');
    expect(await t.page.locator('[data-part="connect-error"]').count()).toBe(0);
  });

  it('without gateways the tray toggle tells why and brings the window forward', async () => {
    const t = await open();
    await t.emit('tray-toggle-connection');
    await t.step(10);
    expect(await connectFailure(t)).toEqual(["Couldn't connect", 'No servers available']);
    expect((await t.calls()).map((c) => c.cmd)).toEqual(
      expect.arrayContaining(['plugin:window|show', 'plugin:window|set_focus']),
    );

    // After a failed fetch its text is shown instead.
    await t.setReply('fetch_gateways', { error: '/api/gateways: server said 502 Bad Gateway' });
    await t.step(30_000);
    await t.page.evaluate(() => window.dispatchEvent(new Event('focus')));
    await t.page.locator('[data-part="home"]').evaluate(() => null);
    await t.emit('tray-toggle-connection');
    await t.step(10);
    // A quiet recheck keeps the old state: no fetch error yet.
    expect(await connectFailure(t)).toEqual(["Couldn't connect", 'No servers available']);
  });

  it('routing chosen while disconnected is stored and sent once connected', async () => {
    const t = await open({ ...gateways });
    await t.page.locator('[data-routing="global"]').click();
    expect(await t.calls('vpn_set_proxy_mode')).toEqual([]);
    expect(await t.page.evaluate(() => localStorage.getItem('proxyMode'))).toBe('global');
    await connectButton(t).click();
    expect((await t.calls('vpn_set_proxy_mode')).map((c) => c.args.mode)).toEqual(['global']);
    await t.page.locator('[data-routing="rules"]').click();
    expect((await t.calls('vpn_set_proxy_mode')).map((c) => c.args.mode)).toEqual(['global', 'rule']);
  });

  it('auto-connect shows the new value at once and puts the old one back on failure', async () => {
    const t = await open({ vpn_set_auto_connect: { error: 'denied' } });
    const knob = t.page.locator('[data-part="auto-connect"]');
    await knob.click();
    expect((await t.calls('vpn_set_auto_connect')).map((c) => c.args.enabled)).toEqual([true]);
    expect(await knob.getAttribute('aria-checked')).toBe('false');
    expect(await t.text('[data-part="error"]')).toBe('denied');
  });
});

describe('the status poll', () => {
  it('a helper problem shows its banner, slows the poll to 5 s and disables the controls', async () => {
    const t = await open({
      ...gateways,
      vpn_get_status: status({ helperState: 'notRunning', helperError: 'The background service is not running' }),
    });
    const banner = t.page.locator('[data-part="helper-banner"]');
    await banner.waitFor();
    expect(await banner.innerText()).toContain('The background service is not running');
    expect(await banner.innerText()).toContain('sudo systemctl start CorvaneHelper');
    expect(await connectButton(t).isDisabled()).toBe(true);
    expect(await t.text('[data-part="connect"]')).toBe('Service unavailable');
    // The routing switch is dimmed like the other controls and takes no choice.
    const routingRow = t.page.locator('[data-part="routing-row"]');
    expect(await routingRow.evaluate((e) => getComputedStyle(e).opacity)).toBe('0.45');
    expect(await t.page.locator('[data-routing="global"]').isDisabled()).toBe(true);
    // The tray's toggle does nothing then but bring the window forward.
    await t.emit('tray-toggle-connection');
    await t.step(10);
    expect((await t.calls()).map((c) => c.cmd)).toEqual(
      expect.arrayContaining(['plugin:window|show', 'plugin:window|set_focus']),
    );
    expect((await t.calls('vpn_set_gateways')).map((c) => c.args.connect)).toEqual([false, false]);
    const polls = async () => (await t.calls('vpn_get_status')).length;
    const before = await polls();
    await t.step(10_000);
    expect((await polls()) - before).toBe(2);

    // Cleared: back to every 2 s, with a poll at once.
    await t.setReply('vpn_get_status', status({}));
    await t.step(5_000);
    const cleared = await polls();
    await t.step(4_000);
    expect((await polls()) - cleared).toBe(2);
    expect(await banner.count()).toBe(0);
    expect(await connectButton(t).isDisabled()).toBe(false);
    expect(await routingRow.evaluate((e) => getComputedStyle(e).opacity)).toBe('1');
  });

  it('an empty helper error is no problem', async () => {
    const t = await open({ vpn_get_status: status({ helperState: 'notRunning', helperError: '' }) });
    await t.step(2000);
    expect(await t.page.locator('[data-part="helper-banner"]').count()).toBe(0);
  });

  it('switches to TUN once per run when it succeeds and at every poll while it fails', async () => {
    const proxy = status({ mode: 'proxy', tunAvailable: true });
    const t = await open({ vpn_get_status: proxy, vpn_set_mode: { error: 'busy' } });
    await t.step(6000);
    const failing = (await t.calls('vpn_set_mode')).length;
    expect(failing).toBeGreaterThanOrEqual(3);
    await t.setReply('vpn_set_mode', { value: null });
    await t.step(8000);
    expect(await t.calls('vpn_set_mode')).toHaveLength(failing + 1);
    expect((await t.calls('vpn_set_mode'))[0].args).toEqual({ mode: 'tun' });
  });
});

describe('health signals', () => {
  it('a refusal while connected disconnects and the banner says so until a list comes back', async () => {
    const t = await open({ ...gateways, vpn_get_status: status({ connected: true }) });
    await t.step(100);
    expect(await connection(t)).toBe('connected');
    await t.setReply('fetch_gateways', { value: { code: 3, msg: 'Your plan has expired' } });
    await t.step(30_000);
    await t.page.evaluate(() => window.dispatchEvent(new Event('focus')));
    await t.setReply('vpn_get_status', status({ connected: false }));
    await t.step(10);
    expect(await t.calls('vpn_disconnect')).toHaveLength(1);
    expect(await connection(t)).toBe('disconnected');
    expect(await t.text('[data-part="refusal-banner"]')).toContain('Your plan has expired. Disconnected.');

    await t.setReply('fetch_gateways', gateways.fetch_gateways);
    await t.step(30_000);
    await t.page.evaluate(() => window.dispatchEvent(new Event('focus')));
    await t.step(10);
    expect(await t.page.locator('[data-part="refusal-banner"]').count()).toBe(0);
  });

  it('a gateway refusal rechecks the list at most once a minute and then tells the user', async () => {
    const t = await open({ ...gateways, vpn_get_status: status({ connected: true, gatewayRefused: true }) });
    await t.step(100);
    const fetches = async () => (await t.calls('fetch_gateways')).length;
    const first = await fetches();
    expect(await t.text('[data-part="error"]')).toContain('The server refused this device');
    // Becoming false and true again 30 s later sends nothing.
    await t.setReply('vpn_get_status', status({ connected: true, gatewayRefused: false }));
    await t.step(2000);
    await t.setReply('vpn_get_status', status({ connected: true, gatewayRefused: true }));
    await t.step(28_000);
    expect(await fetches()).toBe(first);
    await t.setReply('vpn_get_status', status({ connected: true, gatewayRefused: false }));
    await t.step(32_000);
    await t.setReply('vpn_get_status', status({ connected: true, gatewayRefused: true }));
    await t.step(2000);
    expect(await fetches()).toBe(first + 1);
  });

  it('an unreachable gateway is reported once per interval, and an unknown one only rechecks', async () => {
    const t = await open({
      ...gateways,
      get_client_config: { value: { detection: { report_interval_seconds: 0 } } },
      vpn_get_status: status({ connected: true, gatewayUnreachable: 'line-5' }),
    });
    await t.step(100);
    const reports = await t.calls('report_gateway');
    expect(reports.map((c) => c.args)).toEqual([{ gatewayId: 1, reason: 'unreachable' }]);
    // The first report may come before the harness pauses the clock, while
    // page time still runs with the machine's: the interval is counted from
    // the report's own time.
    const now = await t.page.evaluate(() => Date.now());
    await t.step(reports[0].at + 59_000 - now);
    expect(await t.calls('report_gateway')).toHaveLength(1);
    await t.step(4_000);
    expect(await t.calls('report_gateway')).toHaveLength(2);

    await t.setReply('vpn_get_status', status({ connected: true, gatewayUnreachable: 'line-404' }));
    const fetches = (await t.calls('fetch_gateways')).length;
    await t.step(60_000);
    expect(await t.calls('report_gateway')).toHaveLength(2);
    expect((await t.calls('fetch_gateways')).length).toBe(fetches + 1);
  });
});

describe('updates', () => {
  it('follows the update events, checks quietly every 6 h and checks on request', async () => {
    const t = await open({ check_for_updates: { error: 'no network' } });
    expect(await t.calls('check_updates_quietly')).toHaveLength(1);
    await t.emit('update-state-changed', { phase: 'available', version: '1.2.0', publishedAt: null, message: null });
    expect(await t.text('[data-part="update-banner"]')).toContain('New version 1.2.0 available');
    await t.page.locator('[data-part="update-banner"]').click();
    expect(await t.page.locator('[data-part="update-banner"]').count()).toBe(0);
    expect(await t.text('[data-part="update-phase"]')).toBe('Version 1.1.3 · no network');
    await t.step(360 * 60 * 1000);
    expect(await t.calls('check_updates_quietly')).toHaveLength(2);
  });

  it('a failed subscription to the update events shows its text', async () => {
    const t = await open({ 'listen:update-state-changed': { error: 'not allowed' } });
    expect(await t.text('[data-part="update-phase"]')).toBe('Version 1.1.3 · not allowed');
    expect(await t.calls('check_updates_quietly')).toHaveLength(0);
  });

  it('a version below the minimum disconnects and shows only the update-required screen', async () => {
    const t = await open({
      get_client_config: { value: { min_version: '1.2' } },
      vpn_get_status: status({ connected: true }),
    });
    await t.page.locator('[data-part="update-required"]').waitFor();
    expect(await t.page.locator('[data-part="home"]').count()).toBe(0);
    expect(await t.text('[data-part="update-required"]')).toContain('Corvane needs an update');
    expect((await t.calls('vpn_disconnect')).length).toBeGreaterThanOrEqual(1);
    await t.page.getByText('Update now').click();
    expect(await t.calls('check_for_updates')).toHaveLength(1);
  });
});
