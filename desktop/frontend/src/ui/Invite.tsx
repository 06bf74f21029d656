// The invitation screen (the user's own link, code and results) and the
// card on the purchase screen where a friend's code is entered.
import { useEffect, useState } from 'preact/hooks';
import { invoke } from '../bridge';
import { formatInviteCode } from '../core/formats';
import { pageText } from '../core/language';
import { dataOf } from '../core/subscription';
import { useCopy } from './clipboard';
import { CodeEntry } from './CodeEntry';
import { Icon } from './icons';
import { ScreenHeader, Spinner } from './ScreenHeader';

interface InviteInfo {
  code: string;
  link: string;
  rewardDays: number;
  invited: number;
  earnedDays: number;
  canRedeem: boolean;
  redeemed: boolean;
}

function inviteOf(reply: unknown): InviteInfo {
  const d = dataOf(reply) ?? {};
  const num = (v: unknown, fallback = 0) => (typeof v === 'number' && Number.isFinite(v) ? v : fallback);
  return {
    code: typeof d.code === 'string' ? d.code : '',
    link: typeof d.link === 'string' ? d.link : '',
    rewardDays: num(d.reward_days, 7),
    invited: num(d.invited),
    earnedDays: num(d.earned_days),
    canRedeem: d.can_redeem === true,
    redeemed: d.redeemed === true,
  };
}

export function InviteScreen({ onBack, onBuy }: { onBack: () => void; onBuy: () => void }) {
  const [info, setInfo] = useState<InviteInfo | null>(null);
  const [failed, setFailed] = useState(false);
  const [copied, copy] = useCopy<'link' | 'code'>();
  const load = () =>
    invoke('get_invite').then(
      (r) => {
        setInfo(inviteOf(r));
        setFailed(false);
      },
      () => setFailed(true),
    );
  useEffect(() => void load(), []);
  const days = info?.rewardDays ?? 7;
  let body;
  if (failed && !info) {
    body = (
      <div class="card center-card" data-part="invite-error">
        <div>{pageText('err.invite_load')}</div>
        <button type="button" class="pill" onClick={() => void load()}>
          {pageText('common.retry')}
        </button>
      </div>
    );
  } else if (!info) {
    body = (
      <div class="card center-card" data-part="invite-loading">
        <Spinner size={20} />
      </div>
    );
  } else if (info.code) {
    body = (
      <div class="card" data-part="invite-card">
        <div class="hint">{pageText('invite.link')}</div>
        <div class="mono link-text" dir="ltr" data-part="invite-link">
          {info.link}
        </div>
        <button type="button" class="primary small" data-part="copy-link" onClick={() => copy('link', info.link)}>
          {copied === 'link' ? (
            <>
              <Icon name="check" size={14} /> {pageText('common.copied')}
            </>
          ) : (
            pageText('invite.copy_link')
          )}
        </button>
        <div class="divider" />
        <div class="hint">{pageText('invite.code')}</div>
        <div class="code-line">
          <bdi class="mono big-code wide" data-part="invite-code">
            {info.code}
          </bdi>
          <button
            type="button"
            class={`pill ${copied === 'code' ? 'copied' : ''}`}
            data-part="copy-code"
            onClick={() => copy('code', info.code)}
          >
            {copied === 'code' ? (
              <>
                <Icon name="check" size={12} /> {pageText('common.copied')}
              </>
            ) : (
              pageText('common.copy')
            )}
          </button>
        </div>
        <p class="hint">{pageText('invite.code_hint')}</p>
        <div class="divider" />
        <div class="pair">
          <div class="stat">
            <div class="hint">{pageText('invite.invited')}</div>
            <div class="total" data-part="invited">
              {info.invited} <small>{pageText('invite.unit_friends')}</small>
            </div>
          </div>
          <div class="stat">
            <div class="hint">{pageText('invite.earned')}</div>
            <div class="total" data-part="earned">
              {info.earnedDays} <small>{pageText('common.unit_days')}</small>
            </div>
          </div>
        </div>
      </div>
    );
  } else {
    body = (
      <div class="card center-card" data-part="invite-locked">
        <div class="card-title">{pageText('invite.locked')}</div>
        <p class="hint">{pageText('invite.locked_body')}</p>
        <button type="button" class="primary" onClick={onBuy}>
          {pageText('home.buy')}
        </button>
      </div>
    );
  }
  return (
    <main class="screen" data-part="invite">
      <ScreenHeader title="home.invite" onBack={onBack} />
      <div class="card headline" data-part="invite-headline">
        <Icon name="gift" size={28} />
        <div class="headline-title">{pageText('invite.headline', { days })}</div>
        <p>{pageText('invite.headline_body', { days })}</p>
      </div>
      {body}
    </main>
  );
}

export function InviteCodeEntry() {
  const [info, setInfo] = useState<InviteInfo | null>(null);
  const load = () => invoke('get_invite').then((r) => setInfo(inviteOf(r)), () => {});
  useEffect(() => void load(), []);
  if (!info) return null;
  if (info.redeemed && !info.code) {
    return (
      <div class="card done-card" data-part="invite-entry-done">
        <Icon name="check" size={16} /> {pageText('invite.entry_done', { days: info.rewardDays })}
      </div>
    );
  }
  if (!info.canRedeem) return null;
  const redeem = async (code: string) => {
    await invoke('redeem_invite', { code });
    await load();
  };
  return (
    <div class="card" data-part="invite-entry">
      <div class="card-title">
        <Icon name="ticket" size={16} class="accent" /> {pageText('invite.entry_title')}
      </div>
      <CodeEntry
        part="friend-code"
        placeholder={pageText('invite.entry_placeholder')}
        format={formatInviteCode}
        length={6}
        label={pageText('common.ok')}
        fallback="err.invite_redeem"
        wide
        onSubmit={redeem}
        hint={pageText('invite.entry_hint', { days: info.rewardDays })}
      />
    </div>
  );
}
