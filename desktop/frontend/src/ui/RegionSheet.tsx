// The region sheet: choosing the subscription's region when the service
// asks for it, and changing it later, free or through a checkout.
import { useState } from 'preact/hooks';
import { failureText } from '../bridge';
import { pageText } from '../core/language';
import { regionLabel, type Region } from '../core/regions';
import { Icon } from './icons';
import { Spinner } from './ScreenHeader';
import { useSteppedAnimation } from './stepped_animation';

interface Props {
  regions: Region[];
  current: number;
  mode: 'choose' | 'change';
  switchPrice: string | null;
  switchFree: boolean;
  canChange: boolean;
  loading: boolean;
  loadError: string | null;
  onRefresh: () => void;
  onChoose: (id: number) => Promise<void>;
  onChange: (id: number) => Promise<void>;
  onClose: () => void;
}

function intro(p: Props): string {
  if (p.switchFree) return pageText('purchase.region_intro_available_free');
  if (p.switchPrice) return pageText('purchase.region_intro', { price: p.switchPrice });
  return pageText('purchase.region_intro_free');
}

function confirmBody(p: Props): string {
  if (p.switchFree) return pageText('purchase.region_change_free_body');
  if (p.mode === 'choose') {
    return p.switchPrice
      ? pageText('purchase.region_confirm_body', { price: p.switchPrice })
      : pageText('purchase.region_confirm_body_free');
  }
  return pageText('purchase.region_change_body', { price: p.switchPrice ?? '' });
}

function confirmLabel(p: Props): string {
  if (p.mode === 'choose') return pageText('purchase.region_confirm');
  if (p.switchFree) return pageText('purchase.region_change');
  return pageText('purchase.region_change_pay', { price: p.switchPrice ?? '' });
}

export function RegionSheet(p: Props) {
  const [confirming, setConfirming] = useState<Region | null>(null);
  const [running, setRunning] = useState(false);
  const [failure, setFailure] = useState<string | null>(null);
  const refreshIcon = useSteppedAnimation<SVGSVGElement>(p.loading);
  const actionable = p.mode === 'choose' || (p.canChange && (p.switchFree || p.switchPrice !== null));
  const confirm = async () => {
    if (!confirming) return;
    setRunning(true);
    setFailure(null);
    try {
      await (p.mode === 'choose' ? p.onChoose : p.onChange)(confirming.id);
      setConfirming(null);
    } catch (e) {
      setFailure(failureText(e) ?? pageText('err.region'));
    }
    setRunning(false);
  };
  return (
    <div class="sheet-backdrop" data-part="region-sheet" data-mode={p.mode} onClick={p.onClose}>
      <div class="sheet sheet-shown" role="dialog" onClick={(e) => e.stopPropagation()}>
        <div class="sheet-grab" />
        <div class="sheet-header">
          <h2>{pageText(p.mode === 'choose' ? 'purchase.region_title' : 'home.choose_line')}</h2>
        </div>
        <p class="hint sheet-intro" data-part="region-intro">
          {intro(p)}
        </p>
        <div class="sheet-tools">
          <button
            type="button"
            class="pill"
            data-part="region-refresh"
            disabled={p.loading || running}
            onClick={p.onRefresh}
          >
            <Icon name="refresh" size={12} class={p.loading ? 'spin' : ''} svgRef={refreshIcon} />{' '}
            {pageText(p.loading ? 'common.loading' : 'home.refresh_lines')}
          </button>
          {p.loadError && (
            <span class="accent small-text" data-part="region-load-error">
              {p.loadError}
            </span>
          )}
        </div>
        {!p.loading && !p.loadError && p.regions.length === 0 && (
          <p class="hint" data-part="region-none">
            {pageText('home.no_gateways')}
          </p>
        )}
        {p.regions.map((r) => {
          const open = r.status === 'open';
          return (
            <div class={`sheet-row region-row ${open ? '' : 'faded'}`} data-part="region" data-region={r.id} key={r.id}>
              <span class="badge-square">{(r.country ?? '').slice(0, 2).toUpperCase()}</span>
              <span class="row-text">
                <bdi class="row-title">{regionLabel(r)}</bdi>
                {!open && <span class="hint">{pageText('purchase.region_coming')}</span>}
              </span>
              {open && r.id === p.current && (
                <span class="sheet-check" data-part="region-current">
                  <Icon name="check" size={14} />
                </span>
              )}
              {open && r.id !== p.current && actionable && (
                <button
                  type="button"
                  class="pill accent-pill"
                  data-part="region-action"
                  onClick={() => {
                    setFailure(null);
                    setConfirming(r);
                  }}
                >
                  {pageText(p.mode === 'choose' ? 'purchase.region_confirm' : 'purchase.region_change')}
                </button>
              )}
            </div>
          );
        })}
        {failure && !confirming && <p class="fail-text">{failure}</p>}
        <button type="button" class="text-button sheet-cancel" data-part="region-cancel" onClick={p.onClose}>
          {pageText('common.cancel')}
        </button>
        <div style={{ height: '24px' }} />
      </div>
      {confirming && (
        <div class="dialog-backdrop" onClick={(e) => e.stopPropagation()}>
          <div class="dialog" role="dialog" data-part="region-confirm">
            <h3>
              {pageText(p.mode === 'choose' ? 'purchase.region_confirm_title' : 'purchase.region_change_title', {
                name: regionLabel(confirming),
              })}
            </h3>
            <p class="hint">{confirmBody(p)}</p>
            {failure && (
              <p class="fail-text" data-part="region-failure">
                {failure}
              </p>
            )}
            <div class="dialog-buttons">
              <button type="button" class="pill" disabled={running} onClick={() => setConfirming(null)}>
                {pageText('common.cancel')}
              </button>
              <button
                type="button"
                class="primary small"
                data-part="region-confirm-button"
                disabled={running}
                onClick={() => void confirm()}
              >
                {running && <Spinner />} {confirmLabel(p)}
              </button>
            </div>
          </div>
        </div>
      )}
    </div>
  );
}
