// The header of a screen that opens from home: a round back button, the
// title and a divider.
import { pageText } from '../core/language';
import type { TextKey } from '../i18n';
import { Icon } from './icons';
import { useSteppedAnimation } from './stepped_animation';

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

// Turns in steps (see stepped_animation).
export function Spinner({ size = 16 }: { size?: number }) {
  const ref = useSteppedAnimation<SVGSVGElement>();
  return <Icon name="spinner" size={size} class="spin" svgRef={ref} />;
}
