// Links to the service's site, carrying the interface language.
import { defaultLinks } from '../settings';
import type { ClientConfig } from './client_config';

export function siteLink(config: ClientConfig, name: 'website' | 'recover', lang: string): string {
  const given = config.links?.[name];
  const base = typeof given === 'string' && given ? given : defaultLinks[name];
  let url: URL;
  try {
    url = new URL(base);
  } catch {
    return base;
  }
  url.searchParams.set('lang', lang);
  return url.href;
}

export function downloadLink(config: ClientConfig, lang: string): string {
  return typeof config.download_url === 'string' && config.download_url
    ? config.download_url
    : siteLink(config, 'website', lang);
}
