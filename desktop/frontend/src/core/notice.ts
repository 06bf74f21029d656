// The service's notice for the home screen.
import { invoke } from '../bridge';
import { Observable } from './store';
import { dataOf } from './subscription';

export class NoticeText extends Observable {
  text = '';

  load = async (): Promise<void> => {
    try {
      const data = dataOf(await invoke('get_notice'));
      this.text = typeof data?.text === 'string' ? data.text.trim() : '';
      this.notify();
    } catch {
      // the previous notice stays
    }
  };
}
