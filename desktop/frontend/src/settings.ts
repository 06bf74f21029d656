// Addresses the page falls back on when the client configuration names
// none.
export const defaultLinks: Record<'website' | 'recover', string> = {
  website: 'https://tamrik.app/',
  recover: 'https://tamrik.app/recover',
};
