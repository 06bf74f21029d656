// The region sheet: the choice the service asks for, a change that is
// free or paid, and the rows that allow no action.
import { afterAll, afterEach, beforeAll, describe, expect, it } from 'vitest';
import { pageSuite, type PageUnderTest, type Replies } from './harness';

const open = pageSuite({ beforeAll, afterAll, afterEach, expect });
const part = (t: PageUnderTest, name: string) => t.page.locator(`[data-part="${name}"]`);
const region = (id: number, status = 'open', city = 'Tokyo') => ({ id, name: `R${id}`, city, country: 'jp', status });
const regions = (data: Record<string, unknown>) => ({
  get_regions: { value: { code: 0, data: { regions: [region(1), region(2, 'open', ''), region(3, 'soon')], current: 1, ...data } } },
});
const member = { value: { code: 0, data: { active: true, is_trial: false, expires_in: 864000, activation_code: 'A-B-C', region_id: 1 } } };
const trial = { value: { code: 0, data: { active: true, is_trial: true, expires_in: 864000, activation_code: 'A-B-C' } } };

async function openSheet(replies: Replies): Promise<PageUnderTest> {
  const t = await open(replies);
  await t.step(100);
  if ((await part(t, 'region-sheet').count()) === 0) await part(t, 'line').click();
  await part(t, 'region-sheet').waitFor();
  await t.step(100);
  return t;
}

const actions = (t: PageUnderTest) =>
  part(t, 'region').evaluateAll((rows) =>
    rows.map((r) => [r.getAttribute('data-region'), r.querySelector('[data-part="region-action"]')?.textContent ?? '']),
  );

describe('which rows can be picked', () => {
  interface Case {
    name: string;
    replies: Replies;
    mode: string;
    intro: string;
    actions: string[][];
  }
  const cases: Case[] = [
    {
      name: 'choose: every open region but the current one',
      replies: regions({ needs_choice: true, switch_price: { display: '$5' } }),
      mode: 'choose',
      intro: "All devices on your account use this region's servers. Once chosen, changing region costs $5.",
      actions: [['1', ''], ['2', 'Confirm'], ['3', '']],
    },
    {
      name: 'change with a trial: none',
      replies: { ...regions({ switch_price: { display: '$5' } }), get_subscription: trial },
      mode: 'change',
      intro: "All devices on your account use this region's servers. Once chosen, changing region costs $5.",
      actions: [['1', ''], ['2', ''], ['3', '']],
    },
    {
      name: 'change with a price',
      replies: { ...regions({ switch_price: { display: '$5' } }), get_subscription: member },
      mode: 'change',
      intro: "All devices on your account use this region's servers. Once chosen, changing region costs $5.",
      actions: [['1', ''], ['2', 'Change region'], ['3', '']],
    },
    {
      name: 'change, switch_free given as a text, no price: none',
      replies: { ...regions({ switch_free: 'true' }), get_subscription: member },
      mode: 'change',
      intro: "All devices on your account use this region's servers. It can't be changed once chosen.",
      actions: [['1', ''], ['2', ''], ['3', '']],
    },
  ];
  for (const c of cases) {
    it(c.name, async () => {
      const t = await openSheet(c.replies);
      expect(await part(t, 'region-sheet').getAttribute('data-mode')).toBe(c.mode);
      expect(await t.text('[data-part="region-intro"]')).toBe(c.intro);
      expect(await actions(t)).toEqual(c.actions);
      // The current region has its mark; one not open is faded and coming.
      expect(await part(t, 'region-current').count()).toBe(1);
      const soon = t.page.locator('[data-region="3"]');
      expect(await soon.innerText()).toContain('Coming soon');
      expect(await soon.evaluate((e) => getComputedStyle(e).opacity)).toBe('0.6');
      expect(await t.text('[data-region="1"] bdi')).toBe('R1 · Tokyo');
      expect(await t.text('[data-region="2"] bdi')).toBe('R2');
    });
  }
});

describe('choosing and changing', () => {
  it('choose: confirms, loads the subscription, and closing hides the sheet until a load still asks', async () => {
    const t = await openSheet({ ...regions({ needs_choice: true }), choose_region: { error: 'region: taken' } });
    await t.page.locator('[data-region="2"] [data-part="region-action"]').click();
    expect(await t.text('[data-part="region-confirm"] h3')).toBe('Choose R2?');
    await part(t, 'region-confirm-button').click();
    await t.step(10);
    expect(await t.text('[data-part="region-failure"]')).toBe('region: taken');
    await t.setReply('choose_region', { value: { code: 0 } });
    const loads = (await t.calls('get_subscription')).length;
    await part(t, 'region-confirm-button').click();
    await t.step(10);
    expect((await t.calls('choose_region')).map((c) => c.args)).toEqual([{ regionId: 2 }, { regionId: 2 }]);
    expect((await t.calls('get_subscription')).length).toBe(loads + 1);
    expect(await part(t, 'region-confirm').count()).toBe(0);

    // The service still asks: the backdrop closes the sheet for now only.
    await t.page.mouse.click(10, 10);
    expect(await part(t, 'region-sheet').count()).toBe(0);
    await part(t, 'line').click();
    await part(t, 'region-sheet').waitFor();
    expect(await part(t, 'region-sheet').getAttribute('data-mode')).toBe('choose');
  });

  it('a paid change opens the checkout for the region and returns home', async () => {
    const t = await openSheet({
      ...regions({ switch_price: { display: '$5' } }),
      get_subscription: member,
      start_checkout: { value: { code: 0, data: { url: 'https://pay.example/r' } } },
    });
    await part(t, 'buy').evaluate(() => null);
    await t.page.locator('[data-region="2"] [data-part="region-action"]').click();
    expect(await t.text('[data-part="region-confirm-button"]')).toBe('Pay $5');
    await part(t, 'region-confirm-button').click();
    await t.step(10);
    expect((await t.calls('start_checkout')).map((c) => c.args)).toEqual([{ plan: 'region_2' }]);
    expect(await t.calls('choose_region')).toEqual([]);
    expect(await part(t, 'region-sheet').count()).toBe(0);
    await part(t, 'home').waitFor();
  });

  it('a free change chooses, loads the subscription and the lines, and closes', async () => {
    const t = await openSheet({ ...regions({ switch_free: true }), get_subscription: member });
    expect(await t.text('[data-part="region-intro"]')).toBe(
      'Each device can choose its own region without affecting other devices on the same account.',
    );
    await t.page.locator('[data-region="2"] [data-part="region-action"]').click();
    const before = await t.calls();
    await part(t, 'region-confirm-button').click();
    await t.step(10);
    const after = (await t.calls()).slice(before.length).map((c) => c.cmd);
    expect(after.filter((c) => ['choose_region', 'get_subscription', 'fetch_gateways', 'start_checkout'].includes(c))).toEqual([
      'choose_region',
      'get_subscription',
      'fetch_gateways',
    ]);
    expect(await part(t, 'region-sheet').count()).toBe(0);
  });

  it('a failed load keeps the regions and shows its text beside the refresh button', async () => {
    const t = await openSheet({ ...regions({}), get_subscription: member });
    await t.setReply('get_regions', { error: 'regions: offline' });
    await part(t, 'region-refresh').click();
    await t.step(10);
    expect(await t.text('[data-part="region-load-error"]')).toBe('regions: offline');
    expect(await part(t, 'region').count()).toBe(3);
  });
});
