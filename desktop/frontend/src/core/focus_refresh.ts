// Runs a store's refresh when the window regains focus or becomes visible,
// at most once per gap. Each store has its own.
export class FocusRefresh {
  private last = Date.now();
  private readonly onEvent = () => {
    if (document.visibilityState === 'hidden') return;
    const now = Date.now();
    if (now - this.last < this.gap) return;
    this.last = now;
    this.callback();
  };

  constructor(
    public callback: () => void,
    private readonly gap = 30000,
  ) {
    window.addEventListener('focus', this.onEvent);
    document.addEventListener('visibilitychange', this.onEvent);
  }

  dispose(): void {
    window.removeEventListener('focus', this.onEvent);
    document.removeEventListener('visibilitychange', this.onEvent);
  }
}
