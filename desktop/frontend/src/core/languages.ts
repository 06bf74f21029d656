// The seven interface languages and how the system's locale list picks one.
export const LANGUAGES = [
  { code: 'en', name: 'English' },
  { code: 'zh-Hant', name: '繁體中文' },
  { code: 'zh-Hans', name: '简体中文' },
  { code: 'ko', name: '한국어' },
  { code: 'ja', name: '日本語' },
  { code: 'vi', name: 'Tiếng Việt' },
  { code: 'fa', name: 'فارسی' },
] as const;

export type Lang = (typeof LANGUAGES)[number]['code'];
export type LanguageChoice = Lang | 'system';

const codes: readonly string[] = LANGUAGES.map((l) => l.code);

export function isLang(value: unknown): value is Lang {
  return typeof value === 'string' && codes.includes(value);
}

export function isChoice(value: unknown): value is LanguageChoice {
  return value === 'system' || isLang(value);
}

export function languageName(code: Lang): string {
  return LANGUAGES.find((l) => l.code === code)!.name;
}

// The first tag that names one of our languages decides; Chinese is
// traditional only when a later part says so and none says simplified.
export function resolveSystemLanguage(tags: readonly string[]): Lang {
  for (const tag of tags) {
    const [first, ...rest] = String(tag).toLowerCase().replace(/_/g, '-').split('-');
    if (first === 'zh') {
      const traditional = rest.some((p) => ['hant', 'tw', 'hk', 'mo'].includes(p));
      return traditional && !rest.includes('hans') ? 'zh-Hant' : 'zh-Hans';
    }
    if (isLang(first)) return first;
  }
  return 'en';
}

export function directionOf(lang: Lang): 'rtl' | 'ltr' {
  return lang === 'fa' ? 'rtl' : 'ltr';
}
