// The page's seven dictionaries by language code.
import type { Lang } from '../core/languages';
import type { Dictionary } from './en';
import { en } from './en';
import { fa } from './fa';
import { ja } from './ja';
import { ko } from './ko';
import { vi } from './vi';
import { zhHans } from './zh-Hans';
import { zhHant } from './zh-Hant';

export const dictionaries: Record<Lang, Dictionary> = {
  en,
  'zh-Hant': zhHant,
  'zh-Hans': zhHans,
  ko,
  ja,
  vi,
  fa,
};

export type { Dictionary, TextKey } from './en';
