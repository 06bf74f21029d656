// The invitation screen (own code, locked, load failure) and the entry of
// a friend's code on the purchase screen.
import { afterAll, afterEach, beforeAll, describe, expect, it } from 'vitest';
import { pageSuite, type PageUnderTest, type Replies } from './harness';

const open = pageSuite({ beforeAll, afterAll, afterEach, expect });
const part = (t: PageUnderTest, name: string) => t.page.locator(`[data-part="${name}"]`);
const invite = (data: Record<string, unknown>) => ({ get_invite: { value: { code: 0, data } } });

async function openScreen(button: string, screen: string, replies: Replies): Promise<PageUnderTest> {
  const t = await open(replies);
  await t.context.grantPermissions(['clipboard-read', 'clipboard-write']);
  await t.step(100);
  await part(t, button).click();
  await part(t, screen).waitFor();
  await t.step(100);
  return t;
}

describe('invitation screen', () => {
  it('with an own code: link, code, figures, and copying marks the button for 2 s', async () => {
    const t = await openScreen('invite-button', 'invite', invite({ code: 'QW12ER', link: '', invited: 2, earned_days: 14 }));
    await part(t, 'invite-card').waitFor();
    expect(await t.text('[data-part="invite-headline"]')).toContain('you both get 7 days');
    expect(await t.text('[data-part="invite-code"]')).toBe('QW12ER');
    expect((await t.text('[data-part="invited"]')).replace(/\s+/g, ' ')).toBe('2 friends');
    expect((await t.text('[data-part="earned"]')).replace(/\s+/g, ' ')).toBe('14 days');
    expect(await part(t, 'invite-link').getAttribute('dir')).toBe('ltr');
    await part(t, 'copy-code').click();
    await t.step(10);
    expect(await t.page.evaluate(() => navigator.clipboard.readText())).toBe('QW12ER');
    expect((await t.text('[data-part="copy-code"]')).trim()).toBe('Copied');
    expect(await t.text('[data-part="copy-link"]')).toBe('Copy link');
    await t.step(2000);
    expect(await t.text('[data-part="copy-code"]')).toBe('Copy');
  });

  it('locked before a first purchase: its button opens the purchase screen', async () => {
    const t = await openScreen('invite-button', 'invite', invite({ reward_days: 10 }));
    await part(t, 'invite-locked').waitFor();
    expect(await t.text('[data-part="invite-headline"]')).toContain('you both get 10 days');
    await t.page.locator('[data-part="invite-locked"] button').click();
    await part(t, 'purchase').waitFor();
  });

  it('a failed load shows the fixed text, and a retry replaces it', async () => {
    const t = await openScreen('invite-button', 'invite', { get_invite: { error: 'invite: offline' } });
    expect(await t.text('[data-part="invite-error"]')).toContain("Can't load your invite details right now");
    await t.setReply('get_invite', invite({ code: 'QW12ER' }).get_invite);
    await t.page.locator('[data-part="invite-error"] button').click();
    await part(t, 'invite-card').waitFor();
    expect(await part(t, 'invite-error').count()).toBe(0);
  });
});

describe('friend code entry', () => {
  const cases: Array<{ name: string; data: Record<string, unknown> | null; shown: string | null }> = [
    { name: 'may redeem', data: { can_redeem: true }, shown: 'invite-entry' },
    { name: 'redeemed', data: { redeemed: true, reward_days: 5 }, shown: 'invite-entry-done' },
    { name: 'redeemed with an own code', data: { redeemed: true, code: 'QW12ER', can_redeem: false }, shown: null },
    { name: 'may not redeem', data: { can_redeem: false }, shown: null },
    { name: 'load failed', data: null, shown: null },
  ];
  for (const c of cases) {
    it(c.name, async () => {
      const replies = c.data ? invite(c.data) : { get_invite: { error: 'invite: offline' } };
      const t = await openScreen('buy', 'purchase', replies);
      for (const name of ['invite-entry', 'invite-entry-done']) {
        expect(await part(t, name).count()).toBe(name === c.shown ? 1 : 0);
      }
      if (c.shown === 'invite-entry-done') {
        expect(await t.text('[data-part="invite-entry-done"]')).toContain('5 extra days');
      }
    });
  }

  it('formats the code, redeems it and loads again, or shows the failure', async () => {
    const t = await openScreen('buy', 'purchase', {
      ...invite({ can_redeem: true }),
      redeem_invite: { error: 'This code is not valid' },
    });
    const input = part(t, 'friend-code-input');
    await input.pressSequentially('ab-c1 d2e3f');
    expect(await input.inputValue()).toBe('ABC1D2');
    await input.press('Enter');
    await t.step(10);
    expect(await t.text('[data-part="friend-code-failure"]')).toBe('This code is not valid');
    await t.setReply('redeem_invite', { value: { code: 0 } });
    await t.setReply('get_invite', invite({ redeemed: true }).get_invite);
    await part(t, 'friend-code-button').click();
    await part(t, 'invite-entry-done').waitFor();
    expect((await t.calls('redeem_invite')).map((c) => c.args)).toEqual([{ code: 'ABC1D2' }, { code: 'ABC1D2' }]);
  });
});
