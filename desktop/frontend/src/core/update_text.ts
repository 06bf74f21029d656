// The line that tells the user where the self-update stands.
import type { TextKey } from '../i18n';
import type { TextValues } from './text';

export interface UpdateState {
  phase: string;
  version: string | null;
  publishedAt: string | null;
  message: string | null;
}

export const idleUpdate: UpdateState = { phase: 'idle', version: null, publishedAt: null, message: null };

const ownText = ['downloading', 'verifying', 'installing', 'deferred', 'skipped', 'cancelled'];

export function updatePhaseText(
  state: UpdateState,
  text: (key: TextKey, values?: TextValues) => string,
): string | null {
  switch (state.phase) {
    case 'idle':
      return text('desktop.update.idle');
    case 'checking':
      return text('desktop.update.checking');
    case 'upToDate':
      return text('home.up_to_date');
    case 'available':
      return state.version
        ? text('desktop.update.available', { version: state.version })
        : text('desktop.update.available_plain');
    case 'error':
      return state.message ? state.message : text('desktop.update.error');
  }
  return ownText.includes(state.phase) ? text(`desktop.update.${state.phase}` as TextKey) : null;
}

export function updateBusy(state: UpdateState): boolean {
  return ['checking', 'downloading', 'verifying', 'installing'].includes(state.phase);
}
