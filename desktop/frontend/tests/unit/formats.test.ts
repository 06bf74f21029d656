import { describe, expect, it } from 'vitest';
import {
  formatActivationCode,
  formatBytes,
  formatDataPair,
  formatInviteCode,
  formatPrice,
  formatRemaining,
  formatSpeed,
  monthlyCents,
} from '../../src/core/formats';
import { tiersOf, type Plan } from '../../src/core/subscription';

const MiB = 1048576;
const GiB = 1073741824;

describe('time left', () => {
  it.each([
    [5400, '2', 'hours'],
    [3600, '1', 'hours'],
    [59, '<1', 'hours'],
    [86401, '2', 'days'],
    [86400, '1', 'days'],
    [0, '0', 'days'],
    [-5, '0', 'days'],
  ])('%d s', (seconds, value, unit) => {
    expect(formatRemaining(seconds)).toEqual({ value, unit });
  });
});

describe('data used of a limit', () => {
  it.each([
    [500 * MiB, GiB, { used: '0.49', limit: '1.00', unit: 'GB' }],
    [100 * MiB, 512 * MiB, { used: '100', limit: '512', unit: 'MB' }],
    [0, 0, { used: '0', limit: '0', unit: 'GB' }],
    [15.25 * GiB, 200 * GiB, { used: '15.3', limit: '200', unit: 'GB' }],
  ])('%d of %d', (used, limit, want) => {
    expect(formatDataPair(used, limit)).toEqual(want);
  });
});

describe('prices', () => {
  it.each([
    [1999, 'usd', '$19.99'],
    [2000, 'cny', '¥20'],
    [1500, 'eur', '15 EUR'],
    [Math.round(monthlyCents(5400, 90)), 'usd', '$18'],
  ])('%d %s', (cents, currency, want) => {
    expect(formatPrice(cents, currency)).toBe(want);
  });
});

describe('typed codes', () => {
  it.each([
    ['ab12-cd34 ef56gh', 'AB12-CD34-EF56'],
    ['ab12', 'AB12'],
    ['ab12c', 'AB12-C'],
    ['ü-é!', ''],
  ])('activation %s', (input, want) => {
    expect(formatActivationCode(input)).toBe(want);
  });
  it.each([
    ['ab-c1 d2e3f', 'ABC1D2'],
    ['abc', 'ABC'],
  ])('invite %s', (input, want) => {
    expect(formatInviteCode(input)).toBe(want);
  });
});

describe('speeds and byte counts', () => {
  it.each([
    [1023, '1023 B/s'],
    [1024, '1.0 KB/s'],
    [MiB, '1.00 MB/s'],
  ])('speed %d', (n, want) => expect(formatSpeed(n)).toBe(want));
  it.each([
    [1536, '1.5 KB'],
    [GiB, '1.00 GB'],
    [1023, '1023 B'],
    [5 * MiB, '5.00 MB'],
  ])('bytes %d', (n, want) => expect(formatBytes(n)).toBe(want));
});

describe('tiers of the plans', () => {
  const plan = (id: string, tier: string, extra: Partial<Plan> = {}): Plan => ({
    id,
    name: id,
    tier,
    devices: 3,
    bytes: 100 * GiB,
    amount_cents: 1000,
    currency: 'usd',
    days: 30,
    ...extra,
  });
  it('takes one per tier from its first plan, names and ranks falling back', () => {
    expect(
      tiersOf([
        plan('a', 'standard'),
        plan('b', 'standard', { devices: 9 }),
        plan('c', 'gold', { tier_name: 'Gold', tier_rank: 7 }),
        plan('d', 'team'),
        plan('e', 'other'),
      ]).map((t) => [t.id, t.name, t.rank, t.devices]),
    ).toEqual([
      ['standard', 'Personal', 1, 3],
      ['gold', 'Gold', 7, 3],
      ['team', 'Team', 3, 3],
      ['other', 'other', 4, 3],
    ]);
  });
});
