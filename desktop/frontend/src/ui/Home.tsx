// The home screen: the banners, the notice, the connect button, the server
// row, the subscription's figures and the settings that the root drives.
import type { Controller } from '../controller/controller';
import { pageText } from '../core/language';
import { languageName, type LanguageChoice } from '../core/languages';
import { formatDataPair, formatRemaining } from '../core/formats';
import { updatePhaseText } from '../core/update_text';
import { ConnectButton } from './ConnectButton';
import { Icon } from './icons';
import { Spinner } from './ScreenHeader';

const helperHints = ['notInstalled', 'notRunning', 'restarting', 'permissionDenied', 'unreachable'];

function HelperBanner({ c }: { c: Controller }) {
  const problem = c.helperProblem!;
  const waiting = problem.state === 'restarting' || problem.state === 'unreachable';
  return (
    <div class="banner banner-problem" data-part="helper-banner" data-state={problem.state}>
      <span class="banner-tile">
        {waiting ? <Spinner size={18} /> : <Icon name="warning" class="flip-rtl" />}
      </span>
      <div class="banner-body">
        <div class="banner-title">{problem.message}</div>
        {helperHints.includes(problem.state) && (
          <div class="banner-hint">{pageText(`desktop.helper_hint.${problem.state}`)}</div>
        )}
      </div>
      <button type="button" class="pill" onClick={() => c.pollNow()}>
        {pageText('common.retry')}
      </button>
    </div>
  );
}

function Banners({ c }: { c: Controller }) {
  if (c.helperProblem) return <HelperBanner c={c} />;
  const refusal = c.gateways.refusal;
  return (
    <>
      {refusal !== null && (
        <button type="button" class="banner banner-problem" data-part="refusal-banner" onClick={() => c.openScreen('purchase')}>
          <span class="banner-tile">
            <Icon name="warning" class="flip-rtl" />
          </span>
          <span class="banner-body">
            <span class="banner-title">
              {c.refusalDropped ? pageText('home.refusal_dropped', { reason: refusal }) : refusal}
            </span>
            <span class="banner-hint">{pageText('home.refusal_hint')}</span>
          </span>
          <Icon name="chevronRight" class="flip-rtl" />
        </button>
      )}
      {c.update.phase === 'available' && (
        <button type="button" class="banner" data-part="update-banner" onClick={() => c.checkForUpdates()}>
          <span class="banner-body">
            <span class="banner-title accent">
              {c.update.version
                ? pageText('home.update_available', { version: c.update.version })
                : pageText('desktop.update.available_plain')}
            </span>
            <span class="banner-hint">{pageText('home.update_tap')}</span>
          </span>
          <Icon name="chevronRight" class="flip-rtl" />
        </button>
      )}
    </>
  );
}

// While disabled the label says why: the helper, the service's refusal, a
// list that could not be fetched, a subscription without time left, or
// else a region whose list came back empty.
function connectLabel(c: Controller, disabled: boolean): string {
  if (disabled) {
    if (c.helperProblem) return pageText('home.connect.unavailable');
    if (c.gateways.refusal !== null) return c.gateways.refusal;
    if (c.gateways.error !== null) return pageText('desktop.err.gateways');
    const { received, subscription } = c.subscription;
    if (received && !subscription.active && subscription.expiresIn <= 0) return pageText('home.connect.no_subscription');
    return pageText('home.connect.no_servers');
  }
  if (c.transitional) return pageText('home.connect.connecting');
  return pageText(c.connection === 'connected' ? 'home.connect.tap_disconnect' : 'home.connect.tap_connect');
}

function Switch(props: { on: boolean; disabled?: boolean; onToggle: () => void; part: string }) {
  return (
    <button
      type="button"
      role="switch"
      aria-checked={props.on}
      class={`switch ${props.on ? 'switch-on' : ''}`}
      data-part={props.part}
      disabled={props.disabled}
      onClick={props.onToggle}
    >
      <span class="switch-knob" />
    </button>
  );
}

const badgeColours: Record<string, [string, string]> = {
  SG: ['#f5783a', '#a02010'],
  HK: ['#c62828', '#7b0000'],
  JP: ['#bdbdbd', '#c62828'],
  TW: ['#1565c0', '#c62828'],
  US: ['#1565c0', '#c62828'],
  DE: ['#2a2a2a', '#c62828'],
  GB: ['#012169', '#c62828'],
};

function ServerRow({ c }: { c: Controller }) {
  const line = c.gateways.lines[0];
  const country = String(line?.country ?? '').toUpperCase();
  const [top, bottom] = badgeColours[country] ?? ['#555', '#333'];
  return (
    <button type="button" class="card server-row" data-part="line" onClick={() => c.openRegionSheet()}>
      {line ? (
        <span class="country-badge" data-part="country" style={{ background: `linear-gradient(${top} 50%, ${bottom} 50%)` }}>
          {country.slice(0, 2)}
        </span>
      ) : (
        <span class="country-badge empty-badge" />
      )}
      <span class="row-text">
        {line ? (
          <>
            <bdi class="line-name">{line.name}</bdi>
            <bdi class="hint">{line.city || line.country}</bdi>
          </>
        ) : (
          <>
            <span class="line-name">{pageText('home.choose_line')}</span>
            <span class="hint">{pageText('home.selected_line')}</span>
          </>
        )}
      </span>
      <Icon name="chevronRight" class="flip-rtl chevron" />
    </button>
  );
}

function Figures({ c }: { c: Controller }) {
  const s = c.subscription.subscription;
  const data = formatDataPair(s.trafficUsed, s.trafficLimit);
  const left = formatRemaining(s.expiresIn);
  return (
    <div class="pair">
      <div class="card stat">
        <div class="stat-label">
          <Icon name="cloud" size={14} /> {pageText('home.traffic_used')}
        </div>
        <bdi class="big-figure" data-part="traffic-used">
          {data.used}
          <small>
            {' / '}
            {data.limit} {data.unit}
          </small>
        </bdi>
      </div>
      <div class="card stat">
        <div class="stat-label">
          <Icon name="timer" size={14} /> {pageText('home.remaining')}
        </div>
        <bdi class="big-figure" data-part="remaining">
          {left.value}
          <small> {left.unit}</small>
        </bdi>
      </div>
    </div>
  );
}

function Notice({ c }: { c: Controller }) {
  if (!c.notice.text) return null;
  return (
    <button
      type="button"
      class={`card notice ${c.noticeExpanded ? '' : 'notice-cut'}`}
      data-part="notice"
      onClick={() => c.toggleNotice()}
    >
      <Icon name="bell" size={16} class="accent" />
      <span class="notice-text" dir="auto">
        {c.notice.text}
      </span>
    </button>
  );
}

export function Home({ c, choice }: { c: Controller; choice: LanguageChoice }) {
  const problem = c.helperProblem !== null;
  const disabled =
    problem || (c.connection !== 'connected' && !c.gateways.loading && c.gateways.lines.length === 0);
  const phaseText = updatePhaseText(c.update, pageText);
  return (
    <main class="screen home" data-part="home">
      <Banners c={c} />
      <Notice c={c} />
      <section class="connect-area">
        <ConnectArea c={c} disabled={disabled} />
      </section>
      <ServerRow c={c} />
      <Figures c={c} />
      <div class="pair">
        <button type="button" class="card action accent-action" data-part="buy" onClick={() => c.openScreen('purchase')}>
          <Icon name="bag" size={16} /> {pageText('home.buy')}
        </button>
        <button type="button" class="card action" data-part="invite-button" onClick={() => c.openScreen('invite')}>
          <Icon name="gift" size={16} /> {pageText('home.invite')}
        </button>
      </div>
      <h2 class="section-title">{pageText('home.settings')}</h2>
      <div class="card settings">
        <div class={`row ${problem ? 'row-disabled' : ''}`} data-part="routing-row">
          <div class="row-text">
            <div class="row-title">{pageText('home.routing')}</div>
            <div class="hint">
              {pageText(c.routing === 'rules' ? 'home.routing_smart_hint' : 'home.routing_global_hint')}
            </div>
          </div>
          <div class="segmented" data-part="routing">
            {(['rules', 'global'] as const).map((r) => (
              <button
                type="button"
                class={c.routing === r ? 'chosen' : ''}
                data-routing={r}
                disabled={problem}
                onClick={() => c.setRouting(r)}
              >
                {pageText(r === 'rules' ? 'home.routing_smart' : 'home.routing_global')}
              </button>
            ))}
          </div>
        </div>
        <div class={`row ${problem ? 'row-disabled' : ''}`}>
          <div class="row-text">
            <div class="row-title">{pageText('home.auto_connect')}</div>
            <div class="hint">{pageText('desktop.auto_connect_hint')}</div>
          </div>
          <Switch part="auto-connect" on={c.autoConnect} disabled={problem} onToggle={() => c.toggleAutoConnect()} />
        </div>
        <button type="button" class="row row-button" data-part="traffic-row" onClick={() => c.openScreen('traffic')}>
          <span class="row-text">
            <span class="row-title">{pageText('desktop.traffic_stats')}</span>
            <span class="hint">
              {pageText(c.connection === 'connected' ? 'desktop.traffic_live' : 'desktop.traffic_idle')}
            </span>
          </span>
          <Icon name="chevronRight" class="flip-rtl chevron" />
        </button>
        <button
          type="button"
          class="row row-button"
          data-part="updates-row"
          disabled={c.updateBusy}
          onClick={() => c.checkForUpdates()}
        >
          <span class="row-text">
            <span class="row-title">{pageText('home.check_updates')}</span>
            <span class="hint" data-part="update-phase">
              {pageText('home.current_version', { version: c.appVersion || '—' })}
              {phaseText ? ` · ${phaseText}` : ''}
            </span>
          </span>
          <Icon name="chevronRight" class="flip-rtl chevron" />
        </button>
        <button type="button" class="row row-button" data-part="language-row" onClick={() => c.setLanguageSheet(true)}>
          <span class="row-text">
            <span class="row-title">{pageText('home.language')}</span>
            <bdi class="hint">{choice === 'system' ? pageText('home.language_system') : languageName(choice)}</bdi>
          </span>
          <Icon name="chevronRight" class="flip-rtl chevron" />
        </button>
        <button type="button" class="row row-button" data-part="support-row" onClick={() => void c.openSupport()}>
          <span class="row-text">
            <span class="row-title">{pageText('home.support')}</span>
            <span class="hint">{pageText('home.support_hint')}</span>
          </span>
          <Icon name="chevronRight" class="flip-rtl chevron" />
        </button>
      </div>
      {c.errorText && (
        <p class="error-text" data-part="error">
          {c.errorText}
        </p>
      )}
      <footer class="footer" data-part="footer">
        Corvane{c.appVersion ? ` · v${c.appVersion}` : ''}
      </footer>
    </main>
  );
}

function ConnectArea({ c, disabled }: { c: Controller; disabled: boolean }) {
  return (
    <>
      <ConnectButton
        connection={c.connection}
        label={connectLabel(c, disabled)}
        disabled={disabled}
        onToggle={() => void c.toggle()}
      />
      <p class="status-version">{c.statusVersion ?? ''}</p>
      {c.connectFailure && (
        <div class="connect-error" data-part="connect-error" role="alert">
          <span class="connect-error-title">
            {pageText(c.connectFailure.action === 'connect' ? 'home.connect_failed' : 'home.disconnect_failed')}
          </span>
          <bdi class="connect-error-detail">{c.connectFailure.detail}</bdi>
        </div>
      )}
    </>
  );
}
