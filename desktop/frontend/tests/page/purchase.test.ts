// The purchase screen: a paid, an unpaid and a trial subscription, the
// activation entry, the checkout and the payment watch.
import { afterAll, afterEach, beforeAll, describe, expect, it } from 'vitest';
import { pageSuite, type PageUnderTest, type Replies } from './harness';

const open = pageSuite({ beforeAll, afterAll, afterEach, expect });
const GiB = 1073741824;
const day = 86400;

const plan = (id: string, tier: string, rank: number, days: number, cents: number) => ({
  id,
  name: `${tier} ${days}`,
  tier,
  tier_rank: rank,
  devices: rank * 3,
  bytes: rank * 100 * GiB,
  amount_cents: cents,
  currency: 'usd',
  days,
});
const plans = {
  get_plans: {
    value: {
      code: 0,
      data: [
        plan('s30', 'standard', 1, 30, 1999),
        plan('s90', 'standard', 1, 90, 5400),
        plan('s180', 'standard', 1, 180, 11700),
        plan('p30', 'premium', 2, 30, 2999),
        plan('t30', 'team', 3, 30, 4999),
      ],
    },
  },
};
const subscription = (data: Record<string, unknown>) => ({ value: { code: 0, data } });
const paidStandard = {
  active: true,
  is_trial: false,
  plan_tier: 'standard',
  expires_in: 20 * day,
  traffic_limit: 100 * GiB,
  traffic_used: 10 * GiB,
  device_limit: 3,
  devices_used: 1,
  activation_code: 'ABCD-EFGH-JKLM',
  traffic_resets_in: 5 * day,
};
const part = (t: PageUnderTest, name: string) => t.page.locator(`[data-part="${name}"]`);

async function openPurchase(replies: Replies): Promise<PageUnderTest> {
  const t = await open({ ...plans, ...replies });
  await t.step(10);
  await part(t, 'buy').click();
  await part(t, 'purchase').waitFor();
  // Effects run after a frame: the page clock has to pass one.
  await t.step(100);
  return t;
}

describe('purchase states', () => {
  interface Case {
    name: string;
    data: Record<string, unknown>;
    title: string;
    activation: boolean;
    upgrades: string[];
    disabledTiers: string[];
    checkout: string;
  }
  const cases: Case[] = [
    {
      name: 'unpaid',
      data: {},
      title: 'Current subscription',
      activation: true,
      upgrades: [],
      disabledTiers: [],
      checkout: 'Subscribe to standard 30 · $19.99',
    },
    {
      name: 'trial counts as unpaid',
      data: { ...paidStandard, is_trial: true, plan_tier: 'premium' },
      title: 'Current subscription',
      activation: true,
      upgrades: [],
      disabledTiers: [],
      checkout: 'Subscribe to standard 30 · $19.99',
    },
    {
      name: 'paid standard',
      data: paidStandard,
      title: 'Current subscription · Personal · Data resets in 5 days',
      activation: false,
      upgrades: ['premium', 'team'],
      disabledTiers: [],
      checkout: 'Renew standard 30 · $19.99',
    },
    {
      name: 'paid premium',
      data: { ...paidStandard, plan_tier: 'premium' },
      title: 'Current subscription · Family · Data resets in 5 days',
      activation: false,
      upgrades: ['team'],
      disabledTiers: ['standard'],
      checkout: 'Renew premium 30 · $29.99',
    },
  ];
  for (const c of cases) {
    it(c.name, async () => {
      const t = await openPurchase({ get_subscription: subscription(c.data) });
      expect(await t.text('[data-part="subscription-title"]')).toBe(c.title);
      expect(await part(t, 'activation').count()).toBe(c.activation ? 1 : 0);
      expect(await part(t, 'upgrade').evaluateAll((es) => es.map((e) => e.getAttribute('data-tier')))).toEqual(
        c.upgrades,
      );
      const disabled = await part(t, 'tier').evaluateAll((es) =>
        es.filter((e) => (e as HTMLButtonElement).disabled).map((e) => e.getAttribute('data-tier')),
      );
      expect(disabled).toEqual(c.disabledTiers);
      expect(await t.text('[data-part="checkout"]')).toBe(c.checkout);
      expect(await part(t, 'sign-out').count()).toBe(c.data.activation_code ? 1 : 0);
    });
  }

  it('shows the figures, prices per month and savings of the shown tier', async () => {
    const t = await openPurchase({ get_subscription: subscription(paidStandard) });
    expect((await t.text('[data-part="data-pair"]')).replace(/\s+/g, ' ')).toBe('10.0/100 GB');
    expect((await t.text('[data-part="devices"]')).replace(/\s+/g, ' ')).toBe('1/3 devices');
    const rows = await part(t, 'plan').evaluateAll((es) =>
      es.map((e) => [
        e.getAttribute('data-plan'),
        e.querySelector('[data-part="saving"]')?.textContent ?? '',
        e.querySelector('[data-part="per-month"]')?.textContent ?? '',
      ]),
    );
    // 90 days at $54 is $18 a month (10 % off), 180 days at $117 is $19.50 (2 %: no badge).
    expect(rows).toEqual([
      ['s30', '', ''],
      ['s90', 'Save 10%', 'about $18/mo'],
      ['s180', '', 'about $19.50/mo'],
    ]);
    await t.page.locator('[data-part="tier"][data-tier="team"]').click();
    expect(await t.text('[data-part="checkout"]')).toBe('Upgrade and buy team 30 · from $49.99');
  });

  it('fails to load plans with its card', async () => {
    const t = await openPurchase({ get_plans: { error: 'plans: down' } });
    expect(await t.text('[data-part="plans-error"]')).toContain("Can't load plans right now");
    expect(await part(t, 'checkout').count()).toBe(0);
  });
});

describe('activation', () => {
  it('formats the typed code, activates and refreshes, or shows the failure', async () => {
    const t = await openPurchase({ activate: { error: 'activate: code unknown' } });
    const input = part(t, 'activation-input');
    await input.pressSequentially('ab12-cd34 ef56gh');
    expect(await input.inputValue()).toBe('AB12-CD34-EF56');
    expect(await part(t, 'activation-button').isEnabled()).toBe(true);
    await input.press('Enter');
    await t.step(10);
    expect(await t.text('[data-part="activation-failure"]')).toBe('activate: code unknown');
    expect((await t.calls('activate')).map((c) => c.args)).toEqual([{ code: 'AB12-CD34-EF56' }]);

    await t.setReply('activate', { value: null });
    const fetches = (await t.calls('fetch_gateways')).length;
    const loads = (await t.calls('get_subscription')).length;
    await part(t, 'activation-button').click();
    await t.step(10);
    expect(await input.inputValue()).toBe('');
    expect((await t.calls('get_subscription')).length).toBe(loads + 1);
    expect((await t.calls('fetch_gateways')).length).toBe(fetches + 1);
  });
});

describe('checkout and the payment watch', () => {
  const checkoutReply = { start_checkout: { value: { code: 0, data: { url: 'https://pay.example/c/1' } } } };

  it('opens the checkout, polls every 3 s and tells the payment once the renewal shows', async () => {
    const t = await openPurchase({ ...checkoutReply, get_subscription: subscription(paidStandard) });
    await part(t, 'checkout').click();
    await part(t, 'awaiting').waitFor();
    expect((await t.calls('start_checkout')).map((c) => c.args)).toEqual([{ plan: 's30' }]);
    expect((await t.calls('plugin:opener|open_url')).map((c) => c.args)).toEqual([{ url: 'https://pay.example/c/1' }]);
    expect(await t.text('[data-part="checkout"]')).toBe('Reopen the payment page');

    // 30 more minutes are no payment; two more hours are.
    await t.setReply('get_subscription', subscription({ ...paidStandard, expires_in: 20 * day + 1800 }));
    const loads = (await t.calls('get_subscription')).length;
    await t.step(3000);
    expect((await t.calls('get_subscription')).length).toBe(loads + 1);
    expect(await part(t, 'paid').count()).toBe(0);
    const fetches = (await t.calls('fetch_gateways')).length;
    await t.setReply('get_subscription', subscription({ ...paidStandard, expires_in: 20 * day + 7200 }));
    await t.step(3000);
    await part(t, 'paid').waitFor();
    expect(await part(t, 'awaiting').count()).toBe(0);
    expect((await t.calls('fetch_gateways')).length).toBe(fetches + 1);
    // No more polls once paid; back clears the paid card.
    const after = (await t.calls('get_subscription')).length;
    await t.step(9000);
    expect((await t.calls('get_subscription')).length).toBe(after);
    await part(t, 'back').click();
    await part(t, 'buy').click();
    expect(await part(t, 'paid').count()).toBe(0);
  });

  it('a second checkout keeps the first baseline, and the wait ends quietly after 15 minutes', async () => {
    const t = await openPurchase({ ...checkoutReply, get_subscription: subscription(paidStandard) });
    await part(t, 'checkout').click();
    await part(t, 'awaiting').waitFor();
    // The renewal arrives between the checkouts: measured against the first.
    await t.setReply('get_subscription', subscription({ ...paidStandard, expires_in: 20 * day + 3000 }));
    await t.step(3000);
    await part(t, 'checkout').click();
    await t.setReply('get_subscription', subscription({ ...paidStandard, expires_in: 20 * day + 3700 }));
    await t.step(3000);
    await part(t, 'paid').waitFor();

    await t.setReply('get_subscription', subscription(paidStandard));
    await part(t, 'checkout').click();
    await part(t, 'awaiting').waitFor();
    await t.step(900_000);
    await t.step(3000);
    expect(await part(t, 'awaiting').count()).toBe(0);
    expect(await part(t, 'checkout-failure').count()).toBe(0);
  });

  it.each([
    ['a reply without an address', { value: { code: 0, data: {} } }, "Can't start the payment. Please try again later."],
    ['a failure text', { error: 'checkout: sold out' }, 'checkout: sold out'],
  ])('%s shows in the red box', async (_name, reply, text) => {
    const t = await openPurchase({ start_checkout: reply });
    await part(t, 'checkout').click();
    await t.step(10);
    expect(await t.text('[data-part="checkout-failure"]')).toBe(text);
    expect(await part(t, 'awaiting').count()).toBe(0);
  });

  it('the upgrade card checks out the tier, and sign-out clears the subscription', async () => {
    const t = await openPurchase({ ...checkoutReply, get_subscription: subscription(paidStandard) });
    await t.page.locator('[data-part="upgrade"][data-tier="team"] button').click();
    await t.step(10);
    expect((await t.calls('start_checkout')).map((c) => c.args)).toEqual([{ plan: 'upgrade_team' }]);
    await t.setReply('get_subscription', subscription({}));
    await part(t, 'sign-out').click();
    await t.step(10);
    expect(await t.calls('sign_out')).toHaveLength(1);
    await part(t, 'no-subscription').waitFor();
    expect(await part(t, 'activation').count()).toBe(1);
  });
});

