// Live speeds, the totals of the core's run and the open connections,
// read from the desktop every 2 s while the screen is open.
import { useEffect, useState } from 'preact/hooks';
import { invoke } from '../bridge';
import { formatBytes, formatSpeed } from '../core/formats';
import { pageText } from '../core/language';
import { Icon } from './icons';
import { ScreenHeader } from './ScreenHeader';

export const trafficPollMs = 2000;
export const listedConnections = 20;

interface Connection {
  id: string;
  host?: string;
  proxied?: boolean;
  network?: string;
  download?: number;
  upload?: number;
}

interface Traffic {
  up: number;
  down: number;
  upTotal: number;
  downTotal: number;
  // All open connections are counted; only the listed ones are kept.
  count: number;
  listed: Connection[];
  failed: boolean;
}

const initial: Traffic = { up: 0, down: 0, upTotal: 0, downTotal: 0, count: 0, listed: [], failed: false };
const num = (v: unknown) => (typeof v === 'number' && Number.isFinite(v) ? v : 0);

const sameRow = (a: Connection, b: Connection) =>
  a.id === b.id &&
  a.host === b.host &&
  a.proxied === b.proxied &&
  a.network === b.network &&
  a.download === b.download &&
  a.upload === b.upload;

// A reply that changes nothing on the screen keeps the state as it is, so
// the screen is not drawn again.
function same(a: Traffic, b: Traffic): boolean {
  return (
    a.up === b.up &&
    a.down === b.down &&
    a.upTotal === b.upTotal &&
    a.downTotal === b.downTotal &&
    a.count === b.count &&
    a.failed === b.failed &&
    a.listed.length === b.listed.length &&
    a.listed.every((row, i) => sameRow(row, b.listed[i]))
  );
}

function fromReply(r: Record<string, unknown> | null): Traffic {
  const connections = Array.isArray(r?.connections) ? (r.connections as Connection[]) : [];
  return {
    up: num(r?.up),
    down: num(r?.down),
    upTotal: num(r?.upTotal),
    downTotal: num(r?.downTotal),
    count: connections.length,
    listed: connections.slice(0, listedConnections),
    failed: false,
  };
}

function useTraffic(): Traffic {
  const [traffic, setTraffic] = useState(initial);
  useEffect(() => {
    let open = true;
    const keep = (next: (t: Traffic) => Traffic) =>
      setTraffic((t) => {
        const n = next(t);
        return same(t, n) ? t : n;
      });
    const poll = () =>
      invoke<Record<string, unknown> | null>('vpn_get_traffic').then(
        (r) => {
          if (open) keep(() => fromReply(r));
        },
        () => {
          if (open) keep((t) => ({ ...t, failed: true }));
        },
      );
    void poll();
    const timer = setInterval(poll, trafficPollMs);
    return () => {
      open = false;
      clearInterval(timer);
    };
  }, []);
  return traffic;
}

function ConnectionRow({ c }: { c: Connection }) {
  return (
    <div class="conn-row" data-part="connection">
      <div class="conn-main">
        <bdi class="conn-host">{c.host || '—'}</bdi>
        <div class="conn-route">
          <span class={c.proxied ? 'accent' : 'direct'}>
            {pageText(c.proxied ? 'desktop.traffic.proxy' : 'desktop.traffic.direct')}
          </span>
          {c.network ? ` · ${c.network.toUpperCase()}` : ''}
        </div>
      </div>
      <div class="conn-bytes">
        <bdi class="down-figure">↓ {formatBytes(num(c.download))}</bdi>
        <bdi class="accent">↑ {formatBytes(num(c.upload))}</bdi>
      </div>
    </div>
  );
}

export function TrafficScreen({ onBack }: { onBack: () => void }) {
  const t = useTraffic();
  const empty = t.failed || (t.up === 0 && t.down === 0 && t.count === 0);
  return (
    <main class="screen" data-part="traffic">
      <ScreenHeader title="desktop.traffic_stats" onBack={onBack} />
      <div class="pair">
        <div class="card stat">
          <div class="stat-label">
            <Icon name="arrowUp" size={14} class="accent" /> {pageText('desktop.traffic.up')}
          </div>
          <bdi class="speed" data-part="up">
            {formatSpeed(t.up)}
          </bdi>
        </div>
        <div class="card stat">
          <div class="stat-label">
            <Icon name="arrowDown" size={14} class="down-figure" /> {pageText('desktop.traffic.down')}
          </div>
          <bdi class="speed" data-part="down">
            {formatSpeed(t.down)}
          </bdi>
        </div>
      </div>
      <div class="pair">
        <div class="card stat">
          <div class="stat-label">{pageText('desktop.traffic.session_up')}</div>
          <bdi class="total" data-part="up-total">
            {formatBytes(t.upTotal)}
          </bdi>
        </div>
        <div class="card stat">
          <div class="stat-label">{pageText('desktop.traffic.session_down')}</div>
          <bdi class="total" data-part="down-total">
            {formatBytes(t.downTotal)}
          </bdi>
        </div>
      </div>
      <div class="card" data-part="connections">
        <div class="card-title" data-part="connections-title">
          <Icon name="activity" size={16} class="accent" />
          {pageText('desktop.traffic.active')}
          {empty ? '' : ` · ${t.count}`}
        </div>
        {empty ? (
          <div class="empty" data-part="traffic-empty">
            <Icon name="activity" size={32} />
            <div>{pageText(t.failed ? 'desktop.traffic.no_data' : 'desktop.traffic.none')}</div>
          </div>
        ) : (
          t.listed.map((c) => <ConnectionRow key={c.id} c={c} />)
        )}
      </div>
    </main>
  );
}
