// The service's notice, subscription and regions as the root needs them:
// the raw replies, kept for the screens that draw them.
import { invoke } from '../bridge';
import { Observable } from './store';

type Data = Record<string, unknown>;

async function readData(command: string): Promise<Data | null> {
  try {
    const reply = await invoke<{ data?: unknown } | null>(command);
    const data = reply?.data;
    return data && typeof data === 'object' && !Array.isArray(data) ? (data as Data) : null;
  } catch {
    return null;
  }
}

export class NoticeStore extends Observable {
  text = '';

  async load(): Promise<void> {
    const data = await readData('get_notice');
    if (!data) return;
    this.text = typeof data.text === 'string' ? data.text : '';
    this.notify();
  }
}

export class RegionStore extends Observable {
  data: Data | null = null;

  async load(): Promise<void> {
    const data = await readData('get_regions');
    if (!data) return;
    this.data = data;
    this.notify();
  }
}

// `onFirstData` runs when the first subscription record arrives,
// `onRegionChange` whenever its region id changes to another non-zero one.
export class SubscriptionStore extends Observable {
  data: Data | null = null;
  regionId = 0;

  constructor(
    private readonly onFirstData: () => void,
    private readonly onRegionChange: () => void,
  ) {
    super();
  }

  async load(): Promise<void> {
    const data = await readData('get_subscription');
    if (!data) return;
    const first = this.data === null;
    this.data = data;
    const region = typeof data.region_id === 'number' ? data.region_id : 0;
    const regionChanged = region !== this.regionId && region !== 0;
    this.regionId = region;
    this.notify();
    if (first) this.onFirstData();
    if (regionChanged) this.onRegionChange();
  }
}
