// Opens an address in the desktop's default browser. Loaded on first use.
import { invoke } from './bridge';

export function openInBrowser(url: string): Promise<unknown> {
  return invoke('plugin:opener|open_url', { url });
}
