import { describe, expect, it } from 'vitest';
import { LANGUAGES } from '../../src/core/languages';
import { dictionaries } from '../../src/i18n';
import { en } from '../../src/i18n/en';

const placeholders = (text: string) => [...text.matchAll(/\{(\w+)\}/g)].map((m) => m[1]).sort();
const keys = Object.keys(en);

describe('dictionaries', () => {
  it.each(LANGUAGES.map((l) => l.code))('%s has exactly the English keys, each with its placeholders', (code) => {
    const dict = dictionaries[code] as Record<string, string>;
    expect(Object.keys(dict)).toEqual(keys);
    for (const key of keys) {
      expect(placeholders(dict[key]), `${code} ${key}`).toEqual(placeholders(en[key as keyof typeof en]));
      expect(dict[key].trim(), `${code} ${key}`).not.toBe('');
    }
  });

  it('keys are lower-case dotted names of the six groups', () => {
    for (const key of keys) {
      expect(key).toMatch(/^(common|home|purchase|invite|err|desktop)\.[a-z_.A-Z]+$/);
    }
  });

  it('names the brand in the update-required title of every language', () => {
    for (const { code } of LANGUAGES) {
      expect(dictionaries[code]['home.update_required_title']).toContain('Corvane');
    }
  });
});
