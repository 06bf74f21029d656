import { useEffect, useState } from 'preact/hooks';
import { languageView, subscribeLanguage } from '../core/language';
import type { Observable } from '../core/store';

// Redraws the component after every change of `store`.
export function useObservable(store: Observable): void {
  const [, setTick] = useState(0);
  useEffect(() => store.subscribe(() => setTick((n) => n + 1)), [store]);
}

// Redraws the component after every change of the language.
export function useLanguage() {
  const [, setTick] = useState(0);
  useEffect(() => subscribeLanguage(() => setTick((n) => n + 1)), []);
  return languageView();
}
