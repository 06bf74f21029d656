// The device's subscription as the service reports it, the watch for a
// payment after a checkout page was opened, activation by code and
// sign-out; and the plans for sale with the tiers they make.
import { failureText, invoke } from '../bridge';
import { Observable } from './store';
import { pageText } from './language';

export interface SubscriptionInfo {
  expiresIn: number;
  trafficLimit: number;
  trafficUsed: number;
  deviceLimit: number;
  devicesUsed: number;
  activationCode: string;
  isTrial: boolean;
  active: boolean;
  planTier: string;
  trafficResetsIn: number;
  regionId: number;
}

type Data = Record<string, unknown>;

const num = (v: unknown) => (typeof v === 'number' && Number.isFinite(v) ? v : 0);
const str = (v: unknown) => (typeof v === 'string' ? v : '');

export const emptySubscription: SubscriptionInfo = Object.freeze({
  expiresIn: 0,
  trafficLimit: 0,
  trafficUsed: 0,
  deviceLimit: 0,
  devicesUsed: 0,
  activationCode: '',
  isTrial: false,
  active: false,
  planTier: '',
  trafficResetsIn: 0,
  regionId: 0,
});

export function subscriptionOf(d: Data): SubscriptionInfo {
  return {
    expiresIn: num(d.expires_in),
    trafficLimit: num(d.traffic_limit),
    trafficUsed: num(d.traffic_used),
    deviceLimit: num(d.device_limit),
    devicesUsed: num(d.devices_used),
    activationCode: str(d.activation_code),
    isTrial: d.is_trial === true,
    active: d.active === true,
    planTier: str(d.plan_tier),
    trafficResetsIn: num(d.traffic_resets_in),
    regionId: num(d.region_id),
  };
}

export const isPaid = (s: SubscriptionInfo) => s.active && !s.isTrial;

// What the region list depends on.
export const subscriptionKey = (s: SubscriptionInfo) =>
  [s.activationCode, s.planTier, String(s.isTrial), String(s.regionId)].join('|');

export function dataOf(reply: unknown): Data | null {
  const data = (reply as { data?: unknown } | null)?.data;
  return data && typeof data === 'object' && !Array.isArray(data) ? (data as Data) : null;
}

export const awaitTickMs = 3000;
export const awaitLimitMs = 900 * 1000;

// A failure that is not a text: the screen shows its own fallback.
export class NoCheckoutUrl extends Error {}

export class SubscriptionState extends Observable {
  subscription: SubscriptionInfo = emptySubscription;
  awaitingPayment = false;
  justPaid = false;
  received = false;

  private checkoutAt: number | null = null;
  private baseline: SubscriptionInfo = emptySubscription;
  private last: SubscriptionInfo = emptySubscription;
  private timer: ReturnType<typeof setInterval> | undefined;

  refresh = async (): Promise<void> => {
    let reply: unknown;
    try {
      reply = await invoke('get_subscription');
    } catch {
      return;
    }
    const data = dataOf(reply);
    if (!data) return;
    const next = subscriptionOf(data);
    this.last = next;
    this.subscription = next;
    this.received = true;
    this.checkPayment(next);
    this.notify();
  };

  async purchase(plan: string): Promise<void> {
    const reply = await invoke('start_checkout', { plan });
    const url = dataOf(reply)?.url;
    if (typeof url !== 'string' || url === '') throw new NoCheckoutUrl();
    const { openInBrowser } = await import('../opener');
    await openInBrowser(url);
    this.checkoutAt = Date.now();
    if (!this.awaitingPayment) this.baseline = this.last;
    this.awaitingPayment = true;
    this.startTicking();
    this.notify();
  }

  async activate(code: string): Promise<void> {
    await invoke('activate', { code });
    await this.refresh();
  }

  async signOut(): Promise<void> {
    await invoke('sign_out');
    this.subscription = emptySubscription;
    this.notify();
    await this.refresh();
  }

  dismissPaid(): void {
    this.justPaid = false;
    this.notify();
  }

  cancelAwaiting = (): void => {
    this.endWait();
    this.notify();
  };

  stop(): void {
    clearInterval(this.timer);
  }

  private checkPayment(next: SubscriptionInfo): void {
    if (!this.awaitingPayment) return;
    const base = this.baseline;
    const paid =
      isPaid(next) &&
      (!isPaid(base) ||
        next.expiresIn > base.expiresIn + 3600 ||
        next.planTier !== base.planTier ||
        next.regionId !== base.regionId);
    if (!paid) return;
    this.justPaid = true;
    this.endWait();
  }

  private startTicking(): void {
    if (this.timer !== undefined) return;
    this.timer = setInterval(() => {
      if (this.checkoutAt === null || Date.now() - this.checkoutAt > awaitLimitMs) {
        this.endWait();
        this.notify();
        return;
      }
      void this.refresh();
    }, awaitTickMs);
  }

  private endWait(): void {
    this.checkoutAt = null;
    this.awaitingPayment = false;
    clearInterval(this.timer);
    this.timer = undefined;
  }
}

export interface Plan {
  id: string;
  name: string;
  tier: string;
  tier_name?: string;
  tier_rank?: number;
  devices: number;
  bytes: number;
  amount_cents: number;
  currency: string;
  days: number;
}

export interface Tier {
  id: string;
  name: string;
  rank: number;
  devices: number;
  bytes: number;
}

export function tierName(id: string): string {
  return ['standard', 'premium', 'team'].includes(id) ? pageText(`common.tier.${id}`) : id;
}

export function tiersOf(plans: readonly Plan[]): Tier[] {
  const tiers: Tier[] = [];
  for (const p of plans) {
    if (tiers.some((t) => t.id === p.tier)) continue;
    tiers.push({
      id: p.tier,
      name: p.tier_name || tierName(p.tier),
      rank: typeof p.tier_rank === 'number' ? p.tier_rank : tiers.length + 1,
      devices: p.devices,
      bytes: p.bytes,
    });
  }
  return tiers;
}

// Loaded once when the purchase screen opens.
export class PlanList extends Observable {
  plans: Plan[] = [];
  loading = true;
  error: string | null = null;
  private closed = false;

  async load(): Promise<void> {
    try {
      const reply = await invoke<{ data?: unknown }>('get_plans');
      if (this.closed) return;
      this.plans = Array.isArray(reply?.data) ? (reply.data as Plan[]) : [];
    } catch (e) {
      if (this.closed) return;
      this.error = failureText(e) ?? pageText('err.plans');
    }
    this.loading = false;
    this.notify();
  }

  close(): void {
    this.closed = true;
  }
}
