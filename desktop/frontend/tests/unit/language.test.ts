import { describe, expect, it } from 'vitest';
import { resolveSystemLanguage } from '../../src/core/languages';
import { lookupText } from '../../src/core/text';

describe('resolveSystemLanguage', () => {
  it.each([
    [['zh-TW'], 'zh-Hant'],
    [['zh-Hant-CN'], 'zh-Hant'],
    [['zh-Hans-HK'], 'zh-Hans'],
    [['zh_HK'], 'zh-Hant'],
    [['zh'], 'zh-Hans'],
    [['fr-FR', 'ko-KR'], 'ko'],
    [['de', 'zh-MO', 'ja'], 'zh-Hant'],
    [['FA_ir'], 'fa'],
    [['pt_BR'], 'en'],
    [['vi-VN', 'en-US'], 'vi'],
    [[], 'en'],
  ])('%j gives %s', (tags, want) => {
    expect(resolveSystemLanguage(tags)).toBe(want);
  });
});

describe('lookupText', () => {
  it('fills every occurrence of each placeholder', () => {
    expect(lookupText('en', 'purchase.save', { pct: 20 })).toBe('Save 20%');
    expect(lookupText('en', 'home.refusal_dropped', { reason: 'Expired' })).toBe('Expired. Disconnected.');
    expect(lookupText('en', 'x.{a}.{a}', { a: 1 })).toBe('x.1.1');
  });

  it('leaves texts without the placeholder unchanged', () => {
    expect(lookupText('en', 'common.retry', { pct: 20 })).toBe('Retry');
  });

  it('falls back to the key when no dictionary has it', () => {
    expect(lookupText('fa', 'no.such.key')).toBe('no.such.key');
  });

  it('draws the effective language, Persian included', () => {
    expect(lookupText('fa', 'home.language')).toBe('زبان');
    expect(lookupText('zh-Hant', 'home.current_version', { version: '1.2.0' })).toBe('版本 1.2.0');
  });
});
