// The language sheet: choosing a language re-draws the page in it, right to
// left for Persian, remembers it and tells the desktop. Screenshots of the
// home view in English and Persian and of the sheet go to
// $TAMRIK_SCREENSHOT_DIR when it is set.
import { join } from 'node:path';
import { afterAll, afterEach, beforeAll, describe, expect, it } from 'vitest';
import { gateway, pageSuite, readyStatus, type PageUnderTest } from './harness';

const open = pageSuite({ beforeAll, afterAll, afterEach, expect });
const shots = process.env.TAMRIK_SCREENSHOT_DIR;

const gateways = {
  fetch_gateways: {
    value: {
      code: 0,
      data: [gateway(1, 2, { name: 'Tokyo 1' })],
    },
  },
};

// The sheet slides in from the frame after its first drawing.
async function frames(t: PageUnderTest) {
  for (let i = 0; i < 3; i++) await t.step(100);
}

async function shot(t: PageUnderTest, name: string) {
  if (shots) await t.page.screenshot({ path: join(shots, name), animations: 'disabled' });
}

// Clicks inside the sheet are dispatched to their element: its slide-in
// waits for animation frames, which the paused page clock gives only when
// the test steps it.
const sheet = (t: PageUnderTest) => t.page.locator('[data-part="language-sheet"]');
const chosen = (t: PageUnderTest) =>
  sheet(t).locator('.sheet-row:has([data-part="chosen"])').getAttribute('data-choice');

describe('language sheet', () => {
  it('lists system and the seven languages, marks the choice and switches the page', async () => {
    const t = await open(gateways, { storage: {} });
    await shot(t, 'home-en.png');
    await t.page.locator('[data-part="language-row"]').click();
    await frames(t);
    const rows = sheet(t).locator('.sheet-row');
    expect(await rows.allInnerTexts()).toEqual([
      'System default',
      'English',
      '繁體中文',
      '简体中文',
      '한국어',
      '日本語',
      'Tiếng Việt',
      'فارسی',
    ]);
    expect(await rows.nth(7).locator('bdi').getAttribute('lang')).toBe('fa');
    expect(await rows.nth(0).locator('bdi').getAttribute('lang')).toBeNull();
    // "system" is marked, whatever it resolves to.
    expect(await chosen(t)).toBe('system');
    await shot(t, 'language-sheet.png');

    // A click inside the panel keeps it open; choosing closes it.
    await sheet(t).locator('h2').dispatchEvent('click');
    expect(await sheet(t).count()).toBe(1);
    await sheet(t).locator('[data-choice="fa"]').dispatchEvent('click');
    expect(await sheet(t).count()).toBe(0);
    expect(await t.page.evaluate(() => [document.documentElement.lang, document.documentElement.dir])).toEqual([
      'fa',
      'rtl',
    ]);
    expect((await t.calls('set_language')).at(-1)?.args).toEqual({ lang: 'fa' });
    expect(await t.page.evaluate(() => localStorage.getItem('language'))).toBe('fa');
    expect(await t.text('[data-part="language-row"]')).toContain('فارسی');
    expect(await t.text('[data-part="connect"]')).toBe('برای اتصال بزنید');
    // The language change rechecks the gateway list quietly.
    expect((await t.calls('fetch_gateways')).length).toBe(3);

    // Mirrored for right to left: chevrons flip, the switch's knob runs to the left.
    const flipped = await t.page
      .locator('[data-part="language-row"] .chevron')
      .evaluate((e) => getComputedStyle(e).transform);
    expect(flipped).toBe('matrix(-1, 0, 0, 1, 0, 0)');
    await t.setReply('vpn_get_status', { value: { ...readyStatus, autoConnect: true } });
    await t.step(2000);
    const knobOffset = async () => {
      const knob = await t.page.locator('[data-part="auto-connect"] .switch-knob').boundingBox();
      const track = await t.page.locator('[data-part="auto-connect"]').boundingBox();
      return knob!.x - track!.x;
    };
    // The slide is a CSS transition, which runs on real time.
    await expect.poll(knobOffset, { timeout: 20000 }).toBeLessThan(4);
    await shot(t, 'home-fa.png');

    // Choosing the chosen one again still stores it and closes.
    await t.page.locator('[data-part="language-row"]').click();
    await frames(t);
    expect(await chosen(t)).toBe('fa');
    await t.page.evaluate(() => localStorage.removeItem('language'));
    await sheet(t).locator('[data-choice="fa"]').dispatchEvent('click');
    expect(await sheet(t).count()).toBe(0);
    expect(await t.page.evaluate(() => localStorage.getItem('language'))).toBe('fa');
  });

  it('closes from the backdrop and the close button, and draws Japanese with its own fonts', async () => {
    const t = await open({}, { storage: { language: 'ja' } });
    const row = t.page.locator('[data-part="language-row"]');
    await row.click();
    await frames(t);
    await sheet(t).dispatchEvent('click');
    expect(await sheet(t).count()).toBe(0);
    await row.click();
    await frames(t);
    await sheet(t).locator('.sheet-close').dispatchEvent('click');
    expect(await sheet(t).count()).toBe(0);
    const fonts = await t.page.evaluate(() => getComputedStyle(document.body).fontFamily);
    expect(fonts).toContain('Hiragino Sans');
    await row.click();
    await frames(t);
    await sheet(t).locator('[data-choice="vi"]').dispatchEvent('click');
    expect(await t.page.evaluate(() => getComputedStyle(document.body).fontFamily)).toContain('PingFang SC');
  });
});
