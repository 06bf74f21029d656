// The header of a screen that opens from home: a round back button, the
// title and a divider.
import { pageText } from '../core/language';
import type { TextKey } from '../i18n';
import { Icon } from './icons';

export function ScreenHeader({ title, onBack }: { title: TextKey; onBack: () => void }) {
  return (
    <header class="screen-header">
      <button type="button" class="round-button" data-part="back" aria-label="back" onClick={onBack}>
        <Icon name="arrowLeft" class="flip-rtl" />
      </button>
      <h1>{pageText(title)}</h1>
    </header>
  );
}

export function Spinner({ size = 16 }: { size?: number }) {
  return <Icon name="spinner" size={size} class="spin" />;
}
