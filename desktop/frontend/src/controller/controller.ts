// The page's root controller: start-up, the status poll, connecting and
// disconnecting, the reactions to the health signals of the status, the
// self-update state and the tray link. Screens draw its state and call its
// operations; it notifies after every change.
import { appVersion, failureText, focusWindow, invoke, listen, showWindow } from '../bridge';
import { ClientConfigWatch } from '../core/client_config';
import { GatewayList, lineKey, toGatewayInput } from '../core/gateways';
import { currentLanguage, pageText, subscribeLanguage } from '../core/language';
import { FocusRefresh } from '../core/focus_refresh';
import { NoticeText } from '../core/notice';
import { RegionState } from '../core/regions';
import { SubscriptionState, subscriptionKey } from '../core/subscription';
import { siteLink, downloadLink } from '../core/site_link';
import { readStored, writeStored } from '../core/storage';
import { Observable } from '../core/store';
import { idleUpdate, updateBusy, type UpdateState } from '../core/update_text';
import { versionBelow } from '../core/version';

export type Connection = 'disconnected' | 'connecting' | 'connected' | 'disconnecting';
export type Routing = 'rules' | 'global';
export type Screen = 'home' | 'purchase' | 'traffic' | 'invite';

export interface HelperProblem {
  state: string;
  message: string;
}

// A connect or disconnect the user asked for that failed, shown beside the
// connect button: what failed (drawn in the current language) and the
// detail the shell or the gateway list gave.
export interface ConnectFailure {
  action: 'connect' | 'disconnect';
  detail: string;
}

interface StatusReply {
  connected?: boolean;
  version?: string | null;
  mode?: string;
  tunAvailable?: boolean;
  autoConnect?: boolean;
  gatewayRefused?: boolean;
  gatewayUnreachable?: string | null;
  helperState?: string;
  helperError?: string | null;
}

export const statusIntervalMs = 2000;
export const problemStatusIntervalMs = 5000;
export const quietUpdateCheckMs = 360 * 60 * 1000;
export const refusalRecheckGapMs = 60000;

const proxyModeKey = 'proxyMode';

function textOf(e: unknown): string {
  return failureText(e) ?? String(e);
}

// What the reactions compare against: the state as of the last change.
interface Seen {
  connection: Connection;
  routing: Routing;
  gatewayRefused: boolean;
}

export class Controller extends Observable {
  screen: Screen = 'home';
  connection: Connection = 'disconnected';
  appVersion = '';
  helperProblem: HelperProblem | null = null;
  autoConnect = false;
  routing: Routing = readStored(proxyModeKey) === 'global' ? 'global' : 'rules';
  gatewayRefused = false;
  gatewayUnreachable = '';
  refusalDropped = false;
  errorText: string | null = null;
  connectFailure: ConnectFailure | null = null;
  update: UpdateState = idleUpdate;
  platform = '';
  statusVersion: string | null = null;
  languageSheetOpen = false;
  regionSheetOpen = false;
  noticeExpanded = false;

  readonly gateways = new GatewayList();
  readonly clientConfig = new ClientConfigWatch(() => void this.gateways.recheck());
  readonly notice = new NoticeText();
  readonly regions = new RegionState();
  readonly subscription = new SubscriptionState();

  private tunSent = false;
  private lastRefusalRecheck = 0;
  private lastUnreachableReport = 0;
  private refusalDisconnecting = false;
  private updateDisconnecting = false;
  private seen: Seen;
  private pollTimer: ReturnType<typeof setInterval> | undefined;
  private pollInterval = 0;
  private updateTimer: ReturnType<typeof setInterval> | undefined;
  private stops: Array<() => void> = [];
  private stopped = false;
  private subscriptionSeen = { key: '', regionId: 0, justPaid: false, received: false };

  constructor() {
    super();
    this.seen = this.snapshot();
  }

  get updateRequired(): boolean {
    const minimum = this.clientConfig.minVersion;
    return this.appVersion !== '' && minimum !== '' && versionBelow(this.appVersion, minimum);
  }

  get updateBusy(): boolean {
    return updateBusy(this.update);
  }

  get transitional(): boolean {
    return this.connection === 'connecting' || this.connection === 'disconnecting';
  }

  // The first requests go out in a fixed order, none waiting for another.
  start(): void {
    void this.notice.load();
    this.gateways.start();
    this.clientConfig.start();
    void this.subscription.refresh();
    void this.regions.refresh();
    for (const store of [this.gateways, this.clientConfig, this.notice, this.regions]) {
      this.stops.push(store.subscribe(() => this.changed()));
    }
    this.stops.push(this.subscription.subscribe(() => this.onSubscription()));
    for (const refresh of [this.notice.load, this.subscription.refresh, this.regions.refresh]) {
      const focus = new FocusRefresh(() => void refresh());
      this.stops.push(() => focus.dispose());
    }
    let lang = currentLanguage();
    this.stops.push(
      subscribeLanguage((view) => {
        if (view.lang === lang) return;
        lang = view.lang;
        void this.notice.load();
        void this.regions.refresh();
      }),
    );
    this.listenForUpdates();
    this.schedulePoll();
    invoke<string>('platform').then(
      (platform) => this.onPlatform(String(platform)),
      () => {},
    );
    invoke('install_location').catch(() => {});
    appVersion().then(
      (version) => {
        this.appVersion = String(version);
        this.changed();
      },
      () => {},
    );
    this.updateTimer = setInterval(() => {
      if (!this.updateBusy) invoke('check_updates_quietly').catch(() => {});
    }, quietUpdateCheckMs);
  }

  stop(): void {
    this.stopped = true;
    clearInterval(this.pollTimer);
    clearInterval(this.updateTimer);
    this.subscription.stop();
    this.gateways.stop();
    this.clientConfig.stop();
    for (const stop of this.stops) stop();
  }

  // Operations of the screens.

  toggle = async (): Promise<void> => {
    if (this.transitional || this.updateRequired || this.helperProblem) return;
    if (this.connection === 'connected') {
      this.connection = 'disconnecting';
      this.errorText = null;
      this.connectFailure = null;
      this.changed();
      try {
        await invoke('vpn_disconnect');
        this.connection = 'disconnected';
      } catch (e) {
        this.connectFailure = { action: 'disconnect', detail: textOf(e) };
        this.connection = 'connected';
      }
      this.changed();
      return;
    }
    const lines = this.gateways.lines;
    this.errorText = null;
    if (lines.length === 0) {
      this.connectFailure = { action: 'connect', detail: this.gateways.error ?? pageText('home.no_gateways') };
      this.changed();
      return;
    }
    this.connection = 'connecting';
    this.connectFailure = null;
    this.changed();
    try {
      await invoke('vpn_set_gateways', {
        gateways: lines.map(toGatewayInput),
        selected: lineKey(lines[0]),
        connect: true,
      });
      this.connection = 'connected';
    } catch (e) {
      this.connectFailure = { action: 'connect', detail: textOf(e) };
      this.connection = 'disconnected';
    }
    this.changed();
  };

  setRouting(routing: Routing): void {
    this.routing = routing;
    writeStored(proxyModeKey, routing);
    this.changed();
  }

  toggleAutoConnect(): void {
    const old = this.autoConnect;
    this.autoConnect = !old;
    this.changed();
    invoke('vpn_set_auto_connect', { enabled: !old }).catch((e) => {
      this.errorText = textOf(e);
      this.autoConnect = old;
      this.changed();
    });
  }

  checkForUpdates(): void {
    this.update = { phase: 'checking', version: null, publishedAt: null, message: null };
    this.changed();
    invoke('check_for_updates').catch((e) => {
      this.update = { phase: 'error', version: null, publishedAt: null, message: textOf(e) };
      this.changed();
    });
  }

  // The update-required screen's button: no phase of its own.
  requestUpdate(): void {
    invoke('check_for_updates').catch(() => {});
  }

  pollNow(): void {
    void this.poll();
  }

  openScreen(screen: Screen): void {
    this.screen = screen;
    this.changed();
  }

  // The purchase screen's back button.
  leavePurchase(): void {
    this.subscription.dismissPaid();
    this.openScreen('home');
  }

  toggleNotice(): void {
    this.noticeExpanded = !this.noticeExpanded;
    this.changed();
  }

  async openSupport(): Promise<void> {
    try {
      await invoke('open_support');
    } catch (e) {
      this.errorText = failureText(e) ?? pageText('err.support');
      this.changed();
    }
  }

  // The subscription's operations as the screens start them.

  purchase = (plan: string): Promise<void> => this.subscription.purchase(plan);

  activate = async (code: string): Promise<void> => {
    await this.subscription.activate(code);
    await this.gateways.refresh();
  };

  signOut = async (): Promise<void> => {
    await this.subscription.signOut();
    await this.gateways.refresh();
  };

  // The region sheet: open while the service asks for a choice or the
  // user opened it.

  get regionSheetShown(): boolean {
    return this.regions.needsChoice || this.regionSheetOpen;
  }

  openRegionSheet(): void {
    this.regionSheetOpen = true;
    this.changed();
    void this.regions.refresh();
  }

  closeRegionSheet = (): void => {
    this.regionSheetOpen = false;
    this.regions.dismissChoice();
    this.changed();
  };

  chooseRegion = async (id: number): Promise<void> => {
    await this.regions.choose(id);
    await this.subscription.refresh();
  };

  changeRegion = async (id: number): Promise<void> => {
    if (this.regions.switchFree) {
      await this.regions.choose(id);
      await this.subscription.refresh();
      await this.gateways.refresh();
    } else {
      await this.subscription.purchase(`region_${id}`);
    }
    this.regionSheetOpen = false;
    this.screen = 'home';
    this.changed();
  };

  setLanguageSheet(open: boolean): void {
    this.languageSheetOpen = open;
    this.changed();
  }

  openUrl(url: string): void {
    import('../opener').then((m) => m.openInBrowser(url)).catch(() => {});
  }

  siteLink(name: 'website' | 'recover'): string {
    return siteLink(this.clientConfig.config, name, currentLanguage());
  }

  downloadLink(): string {
    return downloadLink(this.clientConfig.config, currentLanguage());
  }

  // The status poll.

  private schedulePoll(): void {
    const interval = this.helperProblem ? problemStatusIntervalMs : statusIntervalMs;
    if (this.stopped || (this.pollTimer !== undefined && interval === this.pollInterval)) return;
    clearInterval(this.pollTimer);
    this.pollInterval = interval;
    this.pollTimer = setInterval(() => void this.poll(), interval);
    void this.poll();
  }

  private async poll(): Promise<void> {
    let status: StatusReply | null;
    try {
      status = await invoke<StatusReply | null>('vpn_get_status');
    } catch {
      return;
    }
    if (!status || typeof status !== 'object') return;
    this.helperProblem =
      status.helperState === 'ready' || !status.helperError
        ? null
        : { state: String(status.helperState), message: String(status.helperError) };
    if (status.connected === true) {
      this.connection = 'connected';
    } else if (!this.transitional) {
      this.connection = 'disconnected';
    }
    this.statusVersion = status.connected === true && typeof status.version === 'string' ? status.version : null;
    if (status.mode === 'proxy' && status.tunAvailable === true && !this.tunSent) {
      this.tunSent = true;
      invoke('vpn_set_mode', { mode: 'tun' }).catch(() => {
        this.tunSent = false;
      });
    }
    this.autoConnect = status.autoConnect === true;
    this.gatewayRefused = status.gatewayRefused === true;
    this.gatewayUnreachable = typeof status.gatewayUnreachable === 'string' ? status.gatewayUnreachable : '';
    this.changed();
    this.schedulePoll();
  }

  // Updates and the tray.

  private listenForUpdates(): void {
    listen<UpdateState>('update-state-changed', (payload) => {
      if (payload && typeof payload === 'object') this.update = { ...idleUpdate, ...payload };
      this.changed();
    }).then(
      (stop) => {
        this.stops.push(stop);
        invoke('check_updates_quietly').catch(() => {});
      },
      (e) => {
        this.update = { phase: 'error', version: null, publishedAt: null, message: textOf(e) };
        this.changed();
      },
    );
  }

  private onPlatform(platform: string): void {
    this.platform = platform;
    this.changed();
    if (platform !== 'windows') return;
    this.sendTrayState();
    listen('tray-toggle-connection', () => void this.onTrayToggle()).then(
      (stop) => this.stops.push(stop),
      () => {},
    );
  }

  private async onTrayToggle(): Promise<void> {
    await this.toggle();
    setTimeout(() => {
      if (!this.errorText && !this.connectFailure && !this.helperProblem) return;
      showWindow()
        .catch(() => {})
        .then(() => focusWindow())
        .catch(() => {});
    }, 0);
  }

  private sendTrayState(): void {
    invoke('tray_set_state', { connected: this.connection === 'connected' }).catch(() => {});
  }

  // Reactions, run after every change of the root's state or its stores.

  private onSubscription(): void {
    const sub = this.subscription;
    const seen = this.subscriptionSeen;
    const key = subscriptionKey(sub.subscription);
    const regionId = sub.subscription.regionId;
    const keyChanged = sub.received && (!seen.received || key !== seen.key);
    const regionChanged = regionId !== seen.regionId && regionId !== 0;
    const paidNow = sub.justPaid && !seen.justPaid;
    this.subscriptionSeen = { key, regionId, justPaid: sub.justPaid, received: sub.received };
    this.changed();
    if (keyChanged) void this.regions.refresh();
    if (regionChanged) void this.gateways.recheck();
    if (paidNow) void this.gateways.refresh();
  }

  private snapshot(): Seen {
    return { connection: this.connection, routing: this.routing, gatewayRefused: this.gatewayRefused };
  }

  private changed(): void {
    const prev = this.seen;
    const connected = this.connection === 'connected';
    const settled = this.connection === 'connected' || this.connection === 'disconnected';
    if (this.platform === 'windows' && settled && prev.connection !== this.connection) this.sendTrayState();
    // Once connected (by a later try or the helper's own), a failed connect
    // is over.
    if (connected && prev.connection !== 'connected' && this.connectFailure?.action === 'connect') {
      this.connectFailure = null;
    }
    if (connected && (prev.connection !== 'connected' || prev.routing !== this.routing)) this.sendProxyMode();
    if (connected && this.gatewayRefused && (!prev.gatewayRefused || prev.connection !== 'connected')) {
      this.recheckAfterRefusal();
    }
    if (connected && this.gatewayUnreachable) this.reportUnreachable();
    if (this.gateways.refusal === null) this.refusalDropped = false;
    if (connected && this.gateways.refusal !== null) this.disconnectForRefusal();
    if (connected && this.updateRequired) this.disconnectForUpdate();
    this.seen = this.snapshot();
    this.notify();
  }

  private sendProxyMode(): void {
    invoke('vpn_set_proxy_mode', { mode: this.routing === 'rules' ? 'rule' : 'global' }).catch((e) => {
      this.errorText = textOf(e);
      this.changed();
    });
  }

  private recheckAfterRefusal(): void {
    const now = Date.now();
    if (now - this.lastRefusalRecheck < refusalRecheckGapMs) return;
    this.lastRefusalRecheck = now;
    void this.gateways.recheck().then((outcome) => {
      if (outcome !== null) return;
      this.errorText = pageText('home.gateway_refused');
      this.changed();
    });
  }

  private reportUnreachable(): void {
    const now = Date.now();
    if (now - this.lastUnreachableReport < this.clientConfig.reportIntervalMs) return;
    this.lastUnreachableReport = now;
    const line = this.gateways.lines.find((g) => lineKey(g) === this.gatewayUnreachable);
    if (line) invoke('report_gateway', { gatewayId: line.id, reason: 'unreachable' }).catch(() => {});
    void this.gateways.recheck();
  }

  private disconnectForRefusal(): void {
    if (this.refusalDisconnecting) return;
    this.refusalDisconnecting = true;
    this.connection = 'disconnecting';
    invoke('vpn_disconnect').then(
      () => {
        this.refusalDisconnecting = false;
        this.connection = 'disconnected';
        this.refusalDropped = true;
        this.changed();
      },
      (e) => {
        // Tried again at the next change rather than at once.
        this.refusalDisconnecting = false;
        this.errorText = textOf(e);
        this.connection = 'connected';
        this.seen = this.snapshot();
        this.notify();
      },
    );
  }

  private disconnectForUpdate(): void {
    if (this.updateDisconnecting) return;
    this.updateDisconnecting = true;
    invoke('vpn_disconnect').then(
      () => {
        this.updateDisconnecting = false;
        this.connection = 'disconnected';
        this.changed();
      },
      () => {
        this.updateDisconnecting = false;
      },
    );
  }
}
