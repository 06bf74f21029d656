// The home view: the banners, the connect button and the settings that the
// root controller drives.
import type { Controller } from '../controller/controller';
import { pageText } from '../core/language';
import { languageName, type LanguageChoice } from '../core/languages';
import { updatePhaseText } from '../core/update_text';
import { ConnectButton } from './ConnectButton';
import { Icon } from './icons';

const helperHints = ['notInstalled', 'notRunning', 'restarting', 'permissionDenied', 'unreachable'];

function HelperBanner({ c }: { c: Controller }) {
  const problem = c.helperProblem!;
  const waiting = problem.state === 'restarting' || problem.state === 'unreachable';
  return (
    <div class="banner banner-problem" data-part="helper-banner" data-state={problem.state}>
      <span class="banner-tile">
        <Icon name={waiting ? 'spinner' : 'warning'} class={waiting ? 'spin' : 'flip-rtl'} />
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

function connectLabel(c: Controller, disabled: boolean): string {
  if (disabled) {
    if (c.helperProblem) return pageText('home.connect.unavailable');
    return c.gateways.refusal ?? pageText('home.connect.no_subscription');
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

export function Home({ c, choice }: { c: Controller; choice: LanguageChoice }) {
  const problem = c.helperProblem !== null;
  const disabled =
    problem || (c.connection !== 'connected' && !c.gateways.loading && c.gateways.lines.length === 0);
  const line = c.gateways.lines[0];
  const phaseText = updatePhaseText(c.update, pageText);
  return (
    <main class="screen home" data-part="home">
      <Banners c={c} />
      <section class="connect-area">
        <ConnectArea c={c} disabled={disabled} />
        {c.errorText && (
          <p class="error-text" data-part="error">
            {c.errorText}
          </p>
        )}
      </section>
      <div class="card line-card" data-part="line">
        <div class="hint">{pageText(line ? 'home.selected_line' : 'home.choose_line')}</div>
        <bdi class="line-name">{line ? [line.name, line.city].filter(Boolean).join(' · ') : '—'}</bdi>
      </div>
      <div class="card settings">
        <div class="row">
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
        <button type="button" class="row row-button" data-part="language-row" onClick={() => c.setLanguageSheet(true)}>
          <span class="row-text">
            <span class="row-title">{pageText('home.language')}</span>
            <bdi class="hint">{choice === 'system' ? pageText('home.language_system') : languageName(choice)}</bdi>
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
      </div>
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
    </>
  );
}
