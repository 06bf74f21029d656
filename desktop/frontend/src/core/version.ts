// Whether the application's version is below the service's minimum. Both
// must be dotted numbers; anything else never asks for an update.
const dotted = /^\d+(\.\d+)*$/;

export function versionBelow(app: string, minimum: string): boolean {
  if (!dotted.test(app) || !dotted.test(minimum)) return false;
  const a = app.split('.').map(BigInt);
  const b = minimum.split('.').map(BigInt);
  for (let i = 0; i < Math.max(a.length, b.length); i++) {
    const x = a[i] ?? 0n;
    const y = b[i] ?? 0n;
    if (x !== y) return x < y;
  }
  return false;
}
