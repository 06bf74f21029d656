import { execFileSync, spawnSync } from 'node:child_process';
import { mkdtempSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { describe, expect, it } from 'vitest';

const lint = (dir: string) => spawnSync(process.execPath, ['tools/lint.mjs', dir], { encoding: 'utf8' });

// Each case runs the lint as a program of its own, which loads the
// TypeScript compiler: on a busy two-core machine that alone took over the
// unit tests' 30 s.
const lintTimeout = 120000;

describe('the HTML-sink lint', () => {
  it('passes the page sources', () => {
    expect(() => execFileSync(process.execPath, ['tools/lint.mjs', 'src'])).not.toThrow();
  }, lintTimeout);

  it('fails every way of reaching an HTML sink', () => {
    const dir = mkdtempSync(join(tmpdir(), 'lint-'));
    const cases = {
      'a.ts': 'export const f = (e: HTMLElement) => { e.innerHTML = "x"; };',
      'b.tsx': 'export const B = () => <div dangerouslySetInnerHTML={{ __html: "x" }} />;',
      'c.ts': 'export const f = (e: any) => { e["outerHTML"] = 1; };',
      'd.ts': 'export const f = (e: Element) => e.insertAdjacentHTML("beforeend", "x");',
      'e.ts': 'export const f = () => document.write("x");',
    };
    for (const [name, text] of Object.entries(cases)) writeFileSync(join(dir, name), text);
    const out = lint(dir);
    expect(out.status).toBe(1);
    for (const name of Object.keys(cases)) expect(out.stderr).toContain(name);
  }, lintTimeout);
});
