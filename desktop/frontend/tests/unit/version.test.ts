import { describe, expect, it } from 'vitest';
import { versionBelow } from '../../src/core/version';

describe('versionBelow', () => {
  it.each([
    ['1.1.3', '1.2', true],
    ['1.10', '1.9', false],
    ['1.1', '1.1.0', false],
    ['1.1.0', '1.1.0.1', true],
    ['2.0', '1.99.99', false],
    ['1.1.3-beta', '2.0', false],
    ['1.1.3', '2.0-rc1', false],
    ['1.1.3', '', false],
    ['', '1.0', false],
    ['1..2', '3', false],
    ['99999999999999999998', '99999999999999999999', true],
  ])('%s below %s: %s', (app, min, want) => {
    expect(versionBelow(app, min)).toBe(want);
  });
});
