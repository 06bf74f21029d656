import { describe, expect, it } from 'vitest';
import { lineKey, linesOf, toGatewayInput, type ApiGateway } from '../../src/core/gateways';

const gw = (id: number, location_id?: ApiGateway['location_id'], extra: Partial<ApiGateway> = {}): ApiGateway => ({
  id,
  location_id,
  address: `10.0.0.${id}`,
  port: 443,
  password: `pw-${id}`,
  tls_sni: `s${id}.example`,
  ...extra,
});

describe('gateway lines', () => {
  it.each([
    [gw(7, 3), 'line-3'],
    [gw(7, 0), 'gw-7'],
    [gw(7, null), 'gw-7'],
    [gw(7, ''), 'gw-7'],
    [gw(7), 'gw-7'],
  ])('line key of %j is %s', (g, want) => {
    expect(lineKey(g)).toBe(want);
  });

  it('keeps the first gateway of each line, in list order', () => {
    const list = [gw(1, 5), gw(2, 0), gw(3, 5), gw(4, 9), gw(5, 0)];
    expect(linesOf(list).map((g) => g.id)).toEqual([1, 2, 4, 5]);
  });

  it('builds the helper record with the outbound as compact text in the service order', () => {
    const outbound = { zeta: 1, alpha: { b: [1, 2], a: 'x' } };
    expect(toGatewayInput(gw(4, 9, { outbound }))).toEqual({
      tag: 'gw-4',
      address: '10.0.0.4',
      port: 443,
      password: 'pw-4',
      sni: 's4.example',
      line: 'line-9',
      outbound_patch: '{"zeta":1,"alpha":{"b":[1,2],"a":"x"}}',
    });
    expect(toGatewayInput(gw(2, 0))).toMatchObject({ line: '', outbound_patch: '' });
  });
});
