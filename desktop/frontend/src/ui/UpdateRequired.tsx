// Shown in place of every screen while this version is too old to connect.
import type { Controller } from '../controller/controller';
import { pageText } from '../core/language';
import { updatePhaseText } from '../core/update_text';
import { Icon } from './icons';

export function UpdateRequired({ c }: { c: Controller }) {
  const phase = c.update.phase !== 'idle' ? updatePhaseText(c.update, pageText) : null;
  return (
    <main class="screen update-required" data-part="update-required">
      <span class="tile-large">
        <Icon name="warning" size={26} />
      </span>
      <h1>{pageText('home.update_required_title')}</h1>
      <p>{pageText('home.update_required_body')}</p>
      {phase && <p class="hint">{phase}</p>}
      <button type="button" class="primary" disabled={c.updateBusy} onClick={() => c.requestUpdate()}>
        {pageText('home.update_required_update')}
      </button>
      <button type="button" class="text-button" onClick={() => c.openUrl(c.downloadLink())}>
        {pageText('home.update_required_download')}
      </button>
    </main>
  );
}
