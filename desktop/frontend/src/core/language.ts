// The page's language: the user's choice (kept in local storage), the
// system's locales, and the effective language every text is drawn in.
import { invoke } from '../bridge';
import type { TextKey } from '../i18n';
import { directionOf, isChoice, resolveSystemLanguage, type Lang, type LanguageChoice } from './languages';
import { readStored, writeStored } from './storage';
import { lookupText, type TextValues } from './text';

const storageKey = 'language';

export interface LanguageView {
  choice: LanguageChoice;
  lang: Lang;
}

class LanguageState {
  systemLocales: string[] = [];
  choice: LanguageChoice = 'system';
  lang: Lang = 'en';
  private subscribers = new Set<(view: LanguageView) => void>();

  async init(): Promise<void> {
    try {
      const tags = await invoke<unknown>('system_locales');
      this.systemLocales = Array.isArray(tags) ? tags.map(String) : [...navigator.languages];
    } catch {
      this.systemLocales = [...(navigator.languages ?? [])];
    }
    const stored = readStored(storageKey);
    this.choice = isChoice(stored) ? stored : 'system';
    this.apply();
  }

  setChoice(choice: LanguageChoice): void {
    writeStored(storageKey, choice);
    this.choice = choice;
    this.apply();
  }

  subscribe(fn: (view: LanguageView) => void): () => void {
    this.subscribers.add(fn);
    return () => this.subscribers.delete(fn);
  }

  private apply(): void {
    this.lang = this.choice === 'system' ? resolveSystemLanguage(this.systemLocales) : this.choice;
    const root = document.documentElement;
    root.lang = this.lang;
    root.dir = directionOf(this.lang);
    invoke('set_language', { lang: this.lang }).catch(() => {});
    const view = { choice: this.choice, lang: this.lang };
    for (const fn of [...this.subscribers]) fn(view);
  }
}

const state = new LanguageState();

export const initLanguage = () => state.init();
export const setLanguageChoice = (choice: LanguageChoice) => state.setChoice(choice);
export const currentLanguage = (): Lang => state.lang;
export const languageView = (): LanguageView => ({ choice: state.choice, lang: state.lang });
export const subscribeLanguage = (fn: (view: LanguageView) => void) => state.subscribe(fn);

// The text of `key` in the effective language, placeholders filled.
export function pageText(key: TextKey | string, values?: TextValues): string {
  return lookupText(state.lang, key, values);
}
