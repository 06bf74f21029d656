// The service's gateway list, its lines (one per location) and the push of
// those lines to the helper after every fetch that returns some.
import { failureText, invoke } from '../bridge';
import { FocusRefresh } from './focus_refresh';
import { pageText, subscribeLanguage, currentLanguage } from './language';
import { Observable } from './store';

export interface ApiGateway {
  id: number;
  location_id?: number | string | null;
  address: string;
  port: number;
  password: string;
  tls_sni: string;
  outbound?: Record<string, unknown>;
  name?: string;
  city?: string;
  country?: string;
}

export interface GatewayInput {
  tag: string;
  address: string;
  port: number;
  password: string;
  sni: string;
  line: string;
  outbound_patch: string;
}

function hasLocation(g: ApiGateway): boolean {
  return g.location_id !== undefined && g.location_id !== null && g.location_id !== 0 && g.location_id !== '';
}

export function lineKey(g: ApiGateway): string {
  return hasLocation(g) ? `line-${g.location_id}` : `gw-${g.id}`;
}

// One gateway per line key, the first of each, in the service's order.
export function linesOf(gateways: readonly ApiGateway[]): ApiGateway[] {
  const seen = new Set<string>();
  return gateways.filter((g) => {
    const key = lineKey(g);
    if (seen.has(key)) return false;
    seen.add(key);
    return true;
  });
}

export function toGatewayInput(g: ApiGateway): GatewayInput {
  const outbound = g.outbound && typeof g.outbound === 'object' ? JSON.stringify(g.outbound) : '';
  return {
    tag: `gw-${g.id}`,
    address: g.address,
    port: g.port,
    password: g.password,
    sni: g.tls_sni,
    line: hasLocation(g) ? `line-${g.location_id}` : '',
    outbound_patch: outbound,
  };
}

// What a fetch gave: null when the list came back, the refusal message
// when the subscription can't be used, or the failure mark.
export const FetchFailed = Symbol('fetch failed');
export type FetchOutcome = null | string | typeof FetchFailed;

interface GatewayReply {
  code?: unknown;
  msg?: unknown;
  data?: unknown;
}

export class GatewayList extends Observable {
  gateways: ApiGateway[] = [];
  loading = true;
  error: string | null = null;
  refusal: string | null = null;
  private focus: FocusRefresh | undefined;
  private stopLanguage: (() => void) | undefined;

  get lines(): ApiGateway[] {
    return linesOf(this.gateways);
  }

  start(): void {
    this.focus = new FocusRefresh(() => void this.recheck());
    let lang = currentLanguage();
    this.stopLanguage = subscribeLanguage((view) => {
      if (view.lang === lang) return;
      lang = view.lang;
      void this.recheck();
    });
    void this.refresh();
  }

  stop(): void {
    this.focus?.dispose();
    this.stopLanguage?.();
  }

  refresh = (): Promise<FetchOutcome> => this.fetch(false);
  recheck = (): Promise<FetchOutcome> => this.fetch(true);

  private async fetch(quiet: boolean): Promise<FetchOutcome> {
    if (!quiet) {
      this.loading = true;
      this.error = null;
      this.notify();
    }
    try {
      const reply = (await invoke<GatewayReply>('fetch_gateways')) ?? {};
      if (reply.code === 3) {
        const message = typeof reply.msg === 'string' && reply.msg ? reply.msg : pageText('err.subscription_unusable');
        this.gateways = [];
        this.error = message;
        this.refusal = message;
        return message;
      }
      this.gateways = Array.isArray(reply.data) ? (reply.data as ApiGateway[]) : [];
      this.error = null;
      this.refusal = null;
      this.notify();
      const lines = this.lines;
      if (lines.length > 0) {
        await invoke('vpn_set_gateways', { gateways: lines.map(toGatewayInput), selected: null, connect: false });
      }
      return null;
    } catch (e) {
      if (!quiet) this.error = failureText(e) ?? pageText('desktop.err.gateways');
      return FetchFailed;
    } finally {
      if (!quiet) this.loading = false;
      this.notify();
    }
  }
}
