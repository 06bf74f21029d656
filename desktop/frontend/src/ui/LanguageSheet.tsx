// The sheet on which the user picks the interface language.
import { useEffect, useState } from 'preact/hooks';
import { pageText } from '../core/language';
import { LANGUAGES, type LanguageChoice } from '../core/languages';
import { Icon } from './icons';

interface Props {
  choice: LanguageChoice;
  onSelect: (choice: LanguageChoice) => void;
  onClose: () => void;
}

export function LanguageSheet({ choice, onSelect, onClose }: Props) {
  // Starts below its place and slides up from the next frame on.
  const [shown, setShown] = useState(false);
  useEffect(() => {
    const frame = requestAnimationFrame(() => setShown(true));
    return () => cancelAnimationFrame(frame);
  }, []);
  const options: Array<{ value: LanguageChoice; label: string; lang?: string }> = [
    { value: 'system', label: pageText('home.language_system') },
    ...LANGUAGES.map((l) => ({ value: l.code, label: l.name, lang: l.code })),
  ];
  return (
    <div class="sheet-backdrop" data-part="language-sheet" onClick={onClose}>
      <div
        class={`sheet ${shown ? 'sheet-shown' : ''}`}
        role="dialog"
        aria-label={pageText('home.language')}
        onClick={(e) => e.stopPropagation()}
      >
        <div class="sheet-grab" />
        <div class="sheet-header">
          <h2>{pageText('home.language')}</h2>
          <button type="button" class="sheet-close" aria-label={pageText('common.cancel')} onClick={onClose}>
            <Icon name="x" size={16} />
          </button>
        </div>
        {options.map((o) => (
          <button
            type="button"
            class="sheet-row"
            data-choice={o.value}
            onClick={() => {
              onSelect(o.value);
              onClose();
            }}
          >
            <bdi class="sheet-label" lang={o.lang}>
              {o.label}
            </bdi>
            {o.value === choice && (
              <span class="sheet-check" data-part="chosen">
                <Icon name="check" size={14} />
              </span>
            )}
          </button>
        ))}
        <div class="sheet-end" />
      </div>
    </div>
  );
}
