// The traffic screen: its poll, the list of connections and the empty
// states.
import { afterAll, afterEach, beforeAll, describe, expect, it } from 'vitest';
import { pageSuite, type PageUnderTest, type FakeReply } from './harness';

const open = pageSuite({ beforeAll, afterAll, afterEach, expect });
const part = (t: PageUnderTest, name: string) => t.page.locator(`[data-part="${name}"]`);
const conn = (i: number, extra: Record<string, unknown> = {}) => ({
  id: `c${i}`,
  host: `host${i}.example`,
  proxied: i % 2 === 0,
  network: 'tcp',
  download: 1536,
  upload: 1023,
  ...extra,
});

async function openTraffic(reply: FakeReply): Promise<PageUnderTest> {
  const t = await open({ vpn_get_traffic: reply });
  await part(t, 'traffic-row').click();
  await part(t, 'traffic').waitFor();
  await t.step(100);
  return t;
}

describe('traffic screen', () => {
  const cases: Array<{ name: string; reply: FakeReply; title: string; rows: number; empty: string | null }> = [
    {
      name: 'lists the first 20 of 35 and counts them all',
      reply: { value: { up: 1024, down: 1048576, upTotal: 1536, downTotal: 1073741824, connections: Array.from({ length: 35 }, (_, i) => conn(i)) } },
      title: 'Active connections · 35',
      rows: 20,
      empty: null,
    },
    {
      name: 'zero speeds with one connection are not empty',
      reply: { value: { connections: [conn(1, { network: '', host: '' })] } },
      title: 'Active connections · 1',
      rows: 1,
      empty: null,
    },
    { name: 'empty', reply: { value: { up: 0, down: 0 } }, title: 'Active connections', rows: 0, empty: 'No active connections' },
    { name: 'helper unreachable', reply: { error: 'helper: unreachable' }, title: 'Active connections', rows: 0, empty: 'Not connected · no data' },
  ];
  for (const c of cases) {
    it(c.name, async () => {
      const t = await openTraffic(c.reply);
      expect(await t.text('[data-part="connections-title"]')).toBe(c.title);
      expect(await part(t, 'connection').count()).toBe(c.rows);
      expect(await part(t, 'traffic-empty').count()).toBe(c.empty ? 1 : 0);
      if (c.empty) expect(await t.text('[data-part="traffic-empty"]')).toBe(c.empty);
    });
  }

  it('formats speeds, totals and rows', async () => {
    const t = await openTraffic(cases[0].reply);
    expect([
      await t.text('[data-part="up"]'),
      await t.text('[data-part="down"]'),
      await t.text('[data-part="up-total"]'),
      await t.text('[data-part="down-total"]'),
    ]).toEqual(['1.0 KB/s', '1.00 MB/s', '1.5 KB', '1.00 GB']);
    expect((await part(t, 'connection').first().innerText()).split('\n')).toEqual([
      'host0.example',
      'VPN · TCP',
      '↓ 1.5 KB',
      '↑ 1023 B',
    ]);
    expect((await part(t, 'connection').nth(1).innerText()).split('\n')[1]).toBe('Direct · TCP');
  });

  it('polls every 2 s while open, keeps the last values on a failure, and stops when closed', async () => {
    const t = await openTraffic({ value: { connections: [conn(1, { network: '', host: '' })] } });
    expect((await part(t, 'connection').innerText()).split('\n').slice(0, 2)).toEqual(['—', 'Direct']);
    const polls = (await t.calls('vpn_get_traffic')).length;
    await t.step(4000);
    expect((await t.calls('vpn_get_traffic')).length).toBe(polls + 2);
    await t.setReply('vpn_get_traffic', { error: 'helper: unreachable' });
    await t.step(2000);
    expect(await part(t, 'traffic-empty').innerText()).toBe('Not connected · no data');
    await part(t, 'back').click();
    await part(t, 'home').waitFor();
    const closed = (await t.calls('vpn_get_traffic')).length;
    await t.step(6000);
    expect((await t.calls('vpn_get_traffic')).length).toBe(closed);
  });

  it('a poll redraws only what changed', async () => {
    const many = Array.from({ length: 1000 }, (_, i) => conn(i));
    const t = await openTraffic({ value: { up: 10, upTotal: 1536, connections: many } });
    // Every change to the screen's nodes from here on.
    await t.page.evaluate(() => {
      const w = window as any;
      w.__mutated = [];
      new MutationObserver((records) => {
        for (const r of records) w.__mutated.push(r.type === 'characterData' ? r.target.textContent : r.type);
      }).observe(document.querySelector('[data-part="traffic"]')!, { subtree: true, childList: true, characterData: true, attributes: true });
    });
    const mutated = () => t.page.evaluate(() => (window as any).__mutated.splice(0));
    await t.step(4000);
    expect(await mutated()).toEqual([]);

    // One row's figure and the speed change; the 1,000th connection closes.
    const next = many.slice(0, 999);
    next[3] = conn(3, { download: 2048 });
    await t.setReply('vpn_get_traffic', { value: { up: 2048, upTotal: 1536, connections: next } });
    await t.step(2000);
    expect((await mutated()).sort()).toEqual([' · 999', '2.0 KB', '2.0 KB/s'].sort());
  });
});
