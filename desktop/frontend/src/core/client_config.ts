// The client configuration the service gives this device: loaded at start,
// every refresh_seconds and on focus; onChange runs whenever its text
// differs from the last one accepted.
import { invoke } from '../bridge';
import { FocusRefresh } from './focus_refresh';
import { Observable } from './store';

export interface ClientConfig {
  min_version?: string;
  download_url?: string;
  links?: { website?: string; recover?: string };
  refresh_seconds?: number;
  detection?: { report_interval_seconds?: number };
  [key: string]: unknown;
}

const defaultRefreshSeconds = 3600;

export class ClientConfigWatch extends Observable {
  config: ClientConfig = {};
  private lastText = '';
  private timer: ReturnType<typeof setInterval> | undefined;
  private timerSeconds = 0;
  private focus: FocusRefresh | undefined;

  constructor(private readonly onChange: () => void) {
    super();
  }

  start(): void {
    this.focus = new FocusRefresh(() => void this.load());
    this.schedule();
    void this.load();
  }

  stop(): void {
    clearInterval(this.timer);
    this.focus?.dispose();
  }

  async load(): Promise<void> {
    let reply: unknown;
    try {
      reply = await invoke('get_client_config');
    } catch {
      return;
    }
    const config = reply && typeof reply === 'object' && !Array.isArray(reply) ? (reply as ClientConfig) : {};
    const text = JSON.stringify(reply ?? {});
    if (text === this.lastText) return;
    this.lastText = text;
    this.config = config;
    this.schedule();
    this.notify();
    this.onChange();
  }

  get minVersion(): string {
    return typeof this.config.min_version === 'string' ? this.config.min_version : '';
  }

  get reportIntervalMs(): number {
    const seconds = this.config.detection?.report_interval_seconds;
    return typeof seconds === 'number' && seconds > 0 ? seconds * 1000 : 60000;
  }

  private schedule(): void {
    const given = this.config.refresh_seconds;
    const seconds = typeof given === 'number' && given > 0 ? given : defaultRefreshSeconds;
    if (this.timer !== undefined && seconds === this.timerSeconds) return;
    clearInterval(this.timer);
    this.timerSeconds = seconds;
    this.timer = setInterval(() => void this.load(), seconds * 1000);
  }
}
