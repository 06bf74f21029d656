import { describe, expect, it } from 'vitest';
import { siteLink, downloadLink } from '../../src/core/site_link';
import { lookupText } from '../../src/core/text';
import { updatePhaseText, type UpdateState } from '../../src/core/update_text';
import { defaultLinks } from '../../src/settings';

const text = (key: string, values?: Record<string, string | number>) => lookupText('en', key, values);
const state = (phase: string, extra: Partial<UpdateState> = {}): UpdateState => ({
  phase,
  version: null,
  publishedAt: null,
  message: null,
  ...extra,
});

describe('updatePhaseText', () => {
  it.each([
    [state('idle'), 'Downloads and installs only when you confirm'],
    [state('checking'), 'Checking for updates…'],
    [state('upToDate'), "You're up to date"],
    [state('available', { version: '1.4.0' }), '1.4.0 available'],
    [state('available'), 'New version available'],
    [state('installing'), 'Waiting for the install to finish…'],
    [state('skipped'), 'This version was skipped'],
    [state('error', { message: 'download failed' }), 'download failed'],
    [state('error', { message: '' }), 'Update failed. Please try again later.'],
    [state('somethingElse'), null],
  ])('%j', (s, want) => {
    expect(updatePhaseText(s, text)).toBe(want);
  });
});

describe('siteLink', () => {
  it('sets the language, replacing an earlier one', () => {
    expect(siteLink({ links: { website: 'https://a.example/x?lang=en&q=1' } }, 'website', 'fa')).toBe(
      'https://a.example/x?lang=fa&q=1',
    );
  });

  it('falls back on the built-in address and keeps a text that is no URL', () => {
    expect(siteLink({ links: { recover: '' } }, 'recover', 'ja')).toBe(`${defaultLinks.recover}?lang=ja`);
    expect(siteLink({ links: { website: 'not a url' } }, 'website', 'ja')).toBe('not a url');
  });

  it('downloads from download_url unchanged, else from the website', () => {
    expect(downloadLink({ download_url: 'https://d.example/get?x=1' }, 'ko')).toBe('https://d.example/get?x=1');
    expect(downloadLink({ links: { website: 'https://w.example/' } }, 'ko')).toBe('https://w.example/?lang=ko');
  });
});
