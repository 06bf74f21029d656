// The subscription, the activation code, the entry of another device's
// code, the tiers and plans with their prices, the checkout and the
// payment watch.
import { useEffect, useState } from 'preact/hooks';
import { failureText } from '../bridge';
import {
  daysLeft,
  formatActivationCode,
  formatDataPair,
  formatPrice,
  gigabytes,
  monthlyCents,
  resetDays,
} from '../core/formats';
import { pageText } from '../core/language';
import { isPaid, PlanList, tierName, tiersOf, type Plan, type SubscriptionInfo } from '../core/subscription';
import { useCopy } from './clipboard';
import { CodeEntry } from './CodeEntry';
import { useObservable } from './hooks';
import { Icon } from './icons';
import { InviteCodeEntry } from './Invite';
import { ScreenHeader, Spinner } from './ScreenHeader';

interface Props {
  onBack: () => void;
  subscription: SubscriptionInfo;
  onPurchase: (plan: string) => Promise<void>;
  awaitingPayment: boolean;
  justPaid: boolean;
  onRefresh: () => void;
  onCancelAwaiting: () => void;
  onActivate: (code: string) => Promise<void>;
  onSignOut: () => Promise<void>;
  regionSwitchFree: boolean;
  recoveryUrl: string;
  onOpenUrl: (url: string) => void;
}

const perMonth = (p: Plan) => monthlyCents(p.amount_cents, p.days);

function usePlans(): PlanList {
  const [list] = useState(() => new PlanList());
  useObservable(list);
  useEffect(() => {
    void list.load();
    return () => list.close();
  }, [list]);
  return list;
}

function SubscriptionCard({ s, tierLabel }: { s: SubscriptionInfo; tierLabel: string | null }) {
  const paid = isPaid(s);
  const resets = resetDays(s.trafficResetsIn);
  const data = formatDataPair(s.trafficUsed, s.trafficLimit);
  return (
    <div class="card" data-part="subscription">
      <div class="card-title" data-part="subscription-title">
        {pageText('purchase.current')}
        {paid && tierLabel ? ` · ${tierLabel}` : ''}
        {paid && resets > 0 ? ` · ${pageText('purchase.resets', { days: resets })}` : ''}
      </div>
      {s.active ? (
        <div class="figures">
          <div class="figure" style={{ flex: 1 }}>
            <div class="hint">{pageText('home.remaining')}</div>
            <div class="figure-value" data-part="days-left">
              {daysLeft(s.expiresIn)} <small>{pageText('common.unit_days')}</small>
            </div>
          </div>
          <div class="figure" style={{ flex: 1.8 }}>
            <div class="hint">{pageText('purchase.stat_traffic')}</div>
            <bdi class="figure-value" data-part="data-pair">
              {data.used}/{data.limit} <small>{data.unit}</small>
            </bdi>
          </div>
          <div class="figure" style={{ flex: 1 }}>
            <div class="hint">{pageText('purchase.stat_devices')}</div>
            <div class="figure-value" data-part="devices">
              {s.devicesUsed}/{s.deviceLimit} <small>{pageText('common.unit_devices')}</small>
            </div>
          </div>
        </div>
      ) : (
        <p class="hint" data-part="no-subscription">
          {pageText('purchase.none')}
        </p>
      )}
    </div>
  );
}

function ActivationEntry({ onActivate, recover }: { onActivate: (code: string) => Promise<void>; recover: () => void }) {
  return (
    <div class="card" data-part="activation">
      <div class="card-title">
        <Icon name="key" size={16} class="accent" /> {pageText('purchase.use_code')}
      </div>
      <CodeEntry
        part="activation"
        placeholder="XXXX-XXXX-XXXX"
        format={formatActivationCode}
        length={14}
        label={pageText('purchase.activate')}
        fallback="err.activate"
        onSubmit={onActivate}
        hint={
          <>
            {pageText('purchase.lost_code')}{' '}
            <button type="button" class="link-button" data-part="recover" onClick={recover}>
              {pageText('purchase.recover')}
            </button>
          </>
        }
      />
    </div>
  );
}

export function PurchaseScreen(p: Props) {
  const plans = usePlans();
  const [pickedTier, setPickedTier] = useState<string | null>(null);
  const [pickedPlan, setPickedPlan] = useState<string | null>(null);
  const [starting, setStarting] = useState(false);
  const [checkoutFailure, setCheckoutFailure] = useState<string | null>(null);
  const [signingOut, setSigningOut] = useState(false);
  const [copied, copy] = useCopy<'code'>();

  const s = p.subscription;
  const paid = isPaid(s);
  const tiers = tiersOf(plans.plans);
  const rankOf = (id: string) => tiers.find((t) => t.id === id)?.rank ?? 1;
  const currentRank = paid ? rankOf(s.planTier || 'standard') : 0;
  const upgrades = paid ? tiers.filter((t) => t.rank > currentRank) : [];
  const shownTier = pickedTier ?? (paid && s.planTier ? s.planTier : tiers[0]?.id);
  const shownPlans = plans.plans.filter((plan) => plan.tier === shownTier);
  const selected = shownPlans.find((plan) => plan.id === pickedPlan) ?? shownPlans[0];
  const upgrade = paid && selected !== undefined && rankOf(selected.tier) > currentRank;
  const reference = shownPlans[0] ? perMonth(shownPlans[0]) : 0;
  const saving = (plan: Plan) => (reference > 0 ? Math.round((1 - perMonth(plan) / reference) * 100) : 0);
  const tierLabel = s.planTier ? (tiers.find((t) => t.id === s.planTier)?.name ?? tierName(s.planTier)) : null;

  const checkout = async (plan: string) => {
    setStarting(true);
    setCheckoutFailure(null);
    try {
      await p.onPurchase(plan);
    } catch (e) {
      setCheckoutFailure(failureText(e) ?? pageText('err.checkout'));
    }
    setStarting(false);
  };
  const signOut = async () => {
    setSigningOut(true);
    await p.onSignOut().catch(() => {});
    setSigningOut(false);
  };

  let checkoutLabel = '';
  if (selected) {
    const values = { plan: selected.name, price: formatPrice(selected.amount_cents, selected.currency) };
    if (starting) checkoutLabel = pageText('purchase.btn_opening');
    else if (p.awaitingPayment) checkoutLabel = pageText('purchase.btn_reopen');
    else if (upgrade) checkoutLabel = pageText('purchase.btn_upgrade', values);
    else if (paid) checkoutLabel = pageText('purchase.btn_renew', values);
    else checkoutLabel = pageText('purchase.btn_subscribe', values);
  }

  return (
    <main class="screen" data-part="purchase">
      <ScreenHeader title="home.buy" onBack={p.onBack} />
      {p.justPaid && (
        <div class="card done-card" data-part="paid">
          <Icon name="check" size={18} />
          <div>
            <div class="card-title">{pageText('purchase.paid')}</div>
            <div>
              {Math.round(s.trafficLimit / 1073741824)} GB · {daysLeft(s.expiresIn)} {pageText('common.unit_days')}
            </div>
          </div>
        </div>
      )}
      <SubscriptionCard s={s} tierLabel={tierLabel} />
      {s.activationCode && (
        <div class="card" data-part="activation-code">
          <div class="hint">{pageText('purchase.code')}</div>
          <div class="code-line">
            <bdi class="mono big-code">{s.activationCode}</bdi>
            <button
              type="button"
              class={`pill ${copied ? 'copied' : ''}`}
              data-part="copy-activation"
              onClick={() => copy('code', s.activationCode)}
            >
              {copied ? (
                <>
                  <Icon name="check" size={12} /> {pageText('common.copied')}
                </>
              ) : (
                <Icon name="copy" size={14} />
              )}
            </button>
          </div>
          <p class="hint">{pageText('purchase.code_hint')}</p>
        </div>
      )}
      {!paid && <ActivationEntry onActivate={p.onActivate} recover={() => p.onOpenUrl(p.recoveryUrl)} />}
      <h2 class="section-title">{pageText(s.active ? 'purchase.renew_or_upgrade' : 'purchase.choose')}</h2>
      {upgrades.map((t) => (
        <div class="card upgrade-card" data-part="upgrade" data-tier={t.id} key={t.id}>
          <div class="card-title">{pageText('purchase.upgrade_to', { tier: t.name })}</div>
          <p class="hint">{pageText('purchase.upgrade_detail', { devices: t.devices, traffic: gigabytes(t.bytes) })}</p>
          <button type="button" class="primary small" disabled={starting} onClick={() => void checkout(`upgrade_${t.id}`)}>
            {pageText('purchase.upgrade')}
          </button>
        </div>
      ))}
      {plans.plans.length > 0 && (
        <div class="tier-grid" data-part="tiers" style={{ gridTemplateColumns: `repeat(${tiers.length}, 1fr)` }}>
          {tiers.map((t) => (
            <button
              type="button"
              class={`tier ${t.id === shownTier ? 'tier-shown' : ''}`}
              data-part="tier"
              data-tier={t.id}
              key={t.id}
              disabled={paid && t.rank < currentRank}
              onClick={() => {
                setPickedTier(t.id);
                setPickedPlan(null);
              }}
            >
              <span class="row-title">{t.name}</span>
              <span class="hint">{pageText('purchase.tier_detail', { devices: t.devices, traffic: gigabytes(t.bytes) })}</span>
            </button>
          ))}
        </div>
      )}
      {paid && currentRank > 1 && <p class="hint">{pageText('purchase.no_downgrade')}</p>}
      {plans.loading ? (
        <div class="card center-card" data-part="plans-loading">
          <Spinner size={20} />
        </div>
      ) : plans.error !== null || plans.plans.length === 0 ? (
        <div class="card center-card" data-part="plans-error">
          <div>{pageText('err.plans')}</div>
          <div class="hint">{pageText('purchase.try_later')}</div>
        </div>
      ) : (
        shownPlans.map((plan) => {
          const chosen = plan === selected;
          const pct = saving(plan);
          return (
            <button
              type="button"
              class={`card plan ${chosen ? 'plan-chosen' : ''}`}
              data-part="plan"
              data-plan={plan.id}
              key={plan.id}
              onClick={() => setPickedPlan(plan.id)}
            >
              <span class={`mark ${chosen ? 'mark-on' : ''}`}>{chosen && <Icon name="check" size={12} />}</span>
              <span class="row-text">
                <span class="row-title">
                  {plan.name}
                  {pct >= 5 && (
                    <span class="badge" data-part="saving">
                      {pageText('purchase.save', { pct })}
                    </span>
                  )}
                </span>
                <span class="hint">
                  {pageText('purchase.term_detail', { days: plan.days, traffic: gigabytes(plan.bytes) })}
                </span>
              </span>
              <span class="price">
                <bdi class="row-title" data-part="price">
                  {formatPrice(plan.amount_cents, plan.currency)}
                </bdi>
                {plan.days > 30 && (
                  <bdi class="hint" data-part="per-month">
                    {pageText('purchase.per_month', {
                      price: formatPrice(Math.round(perMonth(plan)), plan.currency),
                    })}
                  </bdi>
                )}
              </span>
            </button>
          );
        })
      )}
      <div class="card features">
        {(['purchase.feature_routing', 'purchase.feature_devices', 'purchase.feature_support'] as const).map((k) => (
          <div class="feature" key={k}>
            <Icon name="check" size={14} class="accent" /> {pageText(k)}
          </div>
        ))}
        <div class="feature" data-part="region-policy">
          <Icon name="route" size={14} class="accent" />{' '}
          {pageText(p.regionSwitchFree ? 'purchase.region_policy_free' : 'purchase.region_policy')}
        </div>
      </div>
      <InviteCodeEntry />
      {selected && (
        <button
          type="button"
          class="primary checkout"
          data-part="checkout"
          disabled={starting}
          onClick={() => void checkout(selected.id)}
        >
          {starting && <Spinner />} {checkoutLabel}
        </button>
      )}
      {upgrade && selected && (
        <p class="hint">
          {pageText('purchase.upgrade_note', {
            tier: tiers.find((t) => t.id === selected.tier)?.name ?? selected.tier,
          })}
        </p>
      )}
      <p class="hint">{pageText('purchase.terms_note')}</p>
      {p.awaitingPayment && (
        <div class="card" data-part="awaiting">
          <div class="card-title">
            <Spinner /> {pageText('purchase.awaiting')}
          </div>
          <div class="dialog-buttons">
            <button type="button" class="pill" data-part="awaiting-refresh" onClick={p.onRefresh}>
              {pageText('common.refresh')}
            </button>
            <button type="button" class="pill" data-part="awaiting-cancel" onClick={p.onCancelAwaiting}>
              {pageText('common.cancel')}
            </button>
          </div>
          <p class="hint">{pageText('purchase.awaiting_hint')}</p>
        </div>
      )}
      {checkoutFailure && (
        <p class="error-text" data-part="checkout-failure">
          {checkoutFailure}
        </p>
      )}
      {s.activationCode && (
        <button type="button" class="text-button small-text" data-part="sign-out" onClick={() => void signOut()}>
          {signingOut ? <Spinner size={12} /> : <Icon name="logOut" size={12} />} {pageText('purchase.sign_out')}
        </button>
      )}
      <p class="hint center">{pageText('purchase.stack_note')}</p>
    </main>
  );
}
