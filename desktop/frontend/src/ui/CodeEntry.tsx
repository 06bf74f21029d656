// An input for a typed code with its button: the text is put in the code's
// form on every change, the button (and Enter) works only with a whole code
// and no run going, and a failure shows under it in place of the hint.
import type { ComponentChildren } from 'preact';
import { useState } from 'preact/hooks';
import { failureText } from '../bridge';
import { pageText } from '../core/language';
import type { TextKey } from '../i18n';
import { reformat } from './clipboard';
import { Spinner } from './ScreenHeader';

interface Props {
  part: string;  // names the input, button and failure for tests
  placeholder: string;
  format: (text: string) => string;
  length: number;
  label: string;
  fallback: TextKey;
  wide?: boolean;
  hint: ComponentChildren;
  onSubmit: (code: string) => Promise<void>;
}

export function CodeEntry(p: Props) {
  const [code, setCode] = useState('');
  const [running, setRunning] = useState(false);
  const [failure, setFailure] = useState<string | null>(null);
  const ready = code.length === p.length && !running;
  const submit = async () => {
    if (!ready) return;
    setRunning(true);
    setFailure(null);
    try {
      await p.onSubmit(code);
      setCode('');
    } catch (e) {
      setFailure(failureText(e) ?? pageText(p.fallback));
    }
    setRunning(false);
  };
  return (
    <>
      <div class="entry-line">
        <input
          class={`mono code-input ${p.wide ? 'wide' : ''}`}
          data-part={`${p.part}-input`}
          placeholder={p.placeholder}
          spellcheck={false}
          autocapitalize="characters"
          value={code}
          onInput={(e) => setCode(reformat(e.target as HTMLInputElement, p.format))}
          onKeyDown={(e) => e.key === 'Enter' && void submit()}
        />
        <button type="button" class="primary small" data-part={`${p.part}-button`} disabled={!ready} onClick={() => void submit()}>
          {running ? <Spinner /> : p.label}
        </button>
      </div>
      {failure ? (
        <p class="fail-text" data-part={`${p.part}-failure`}>
          {failure}
        </p>
      ) : (
        <p class="hint">{p.hint}</p>
      )}
    </>
  );
}
