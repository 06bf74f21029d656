// Copying a text to the clipboard, with a mark that lasts 2 s on success,
// and the typed codes' inputs.
import { useEffect, useRef, useState } from 'preact/hooks';

export const copiedMarkMs = 2000;

export function useCopy<T extends string>(): [T | null, (which: T, text: string) => void] {
  const [copied, setCopied] = useState<T | null>(null);
  const timer = useRef<ReturnType<typeof setTimeout> | undefined>(undefined);
  useEffect(() => () => clearTimeout(timer.current), []);
  const copy = (which: T, text: string) => {
    navigator.clipboard.writeText(text).then(
      () => {
        setCopied(which);
        clearTimeout(timer.current);
        timer.current = setTimeout(() => setCopied(null), copiedMarkMs);
      },
      () => {},
    );
  };
  return [copied, copy];
}

// Rewrites a code input's text in its own form at once, so that a dropped
// character never shows even when the kept value stays the same.
export function reformat(input: HTMLInputElement, format: (text: string) => string): string {
  const text = format(input.value);
  if (input.value !== text) input.value = text;
  return text;
}
