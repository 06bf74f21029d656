// The regions the service offers and the subscription's current one.
import { failureText, invoke } from '../bridge';
import { pageText } from './language';
import { Observable } from './store';
import { dataOf, type SubscriptionInfo } from './subscription';

export interface Region {
  id: number;
  name: string;
  city?: string;
  country: string;
  status: string;
}

export function regionLabel(r: Region): string {
  return r.city ? `${r.name} · ${r.city}` : r.name;
}

export const canChangeRegion = (s: SubscriptionInfo) => !s.isTrial && s.expiresIn > 0 && s.activationCode !== '';

export class RegionState extends Observable {
  regions: Region[] = [];
  current = 0;
  needsChoice = false;
  switchPrice: string | null = null;
  switchFree = false;
  loading = true;
  error: string | null = null;

  refresh = async (): Promise<void> => {
    this.loading = true;
    this.error = null;
    this.notify();
    try {
      const data = dataOf(await invoke('get_regions')) ?? {};
      this.regions = Array.isArray(data.regions) ? (data.regions as Region[]) : [];
      this.current = typeof data.current === 'number' ? data.current : 0;
      this.needsChoice = data.needs_choice === true;
      const price = (data.switch_price as { display?: unknown } | null | undefined)?.display;
      this.switchPrice = typeof price === 'string' ? price : null;
      this.switchFree = data.switch_free === true;
    } catch (e) {
      this.error = failureText(e) ?? pageText('err.region');
    }
    this.loading = false;
    this.notify();
  };

  async choose(regionId: number): Promise<void> {
    await invoke('choose_region', { regionId });
    await this.refresh();
  }

  dismissChoice(): void {
    this.needsChoice = false;
    this.notify();
  }
}
