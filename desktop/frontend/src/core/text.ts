// Text lookup with placeholder filling, over any set of dictionaries.
import { dictionaries, type TextKey } from '../i18n';
import type { Lang } from './languages';

export type TextValues = Record<string, string | number>;

export function lookupText(lang: Lang, key: TextKey | string, values?: TextValues): string {
  const own = (dictionaries[lang] as Record<string, string>)[key];
  const fallback = (dictionaries.en as Record<string, string>)[key];
  let text = own ?? fallback ?? key;
  if (values) {
    for (const [name, value] of Object.entries(values)) {
      text = text.split(`{${name}}`).join(String(value));
    }
  }
  return text;
}
