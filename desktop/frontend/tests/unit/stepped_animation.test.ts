// The one ticker that steps the page's CSS animations: an animation the
// browser cancelled (its element lost the class that ran it) before the
// component let go of it is never set going again.
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { stepAnimations, steppedFps } from '../../src/ui/stepped_animation';

class FakeAnimation {
  animationName = 'rvSpin';
  playState = 'paused';
  currentTime: number | null = null;
}

const frame = 1000 / steppedFps;

describe('stepAnimations', () => {
  beforeEach(() => {
    vi.useFakeTimers();
    vi.stubGlobal('document', { visibilityState: 'visible', addEventListener: () => {} });
  });
  afterEach(() => {
    vi.useRealTimers();
    vi.unstubAllGlobals();
  });

  it('keeps stepping the live animations and leaves a cancelled one idle', () => {
    const spin = new FakeAnimation();
    const glow = new FakeAnimation();
    const element = { getAnimations: () => [spin, glow] } as unknown as Element;
    const stop = stepAnimations(element);
    vi.advanceTimersByTime(frame);
    expect(spin.currentTime).not.toBeNull();

    // Connected: the turning octagon's rule no longer applies and the
    // browser cancels it, while the glow goes on.
    spin.playState = 'idle';
    spin.currentTime = null;
    glow.currentTime = null;
    vi.advanceTimersByTime(3 * frame);
    expect(spin.currentTime).toBeNull();
    expect(glow.currentTime).not.toBeNull();
    stop();
  });
});
