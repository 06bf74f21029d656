// Chromium's switches for the page tests: no sandbox or GPU in the test
// machine's containers, and nothing that reaches beyond it.
export const flags = [
  '--no-sandbox',
  '--disable-gpu',
  '--disable-quic',
  '--no-first-run',
  '--disable-background-networking',
  '--disable-component-update',
  '--disable-sync',
];
