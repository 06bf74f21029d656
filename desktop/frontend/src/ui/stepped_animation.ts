// Runs an element's CSS animations at a low frame rate. In a web view that
// draws in software every frame of a running animation repaints the
// window, so a pulse at the display's rate costs most of a core. The
// stylesheet stays the one source of the look (keyframes, duration,
// easing) and keeps the animation paused; this moves it to the current
// time a few times a second, and not at all while the page is hidden.
import { useEffect, useRef } from 'preact/hooks';

export const steppedFps = 10;

// Steps the animations of `element` until the returned stop is called.
export function stepAnimations(element: Element, fps = steppedFps): () => void {
  const animations = typeof element.getAnimations === 'function' ? element.getAnimations() : [];
  if (animations.length === 0) return () => {};
  let timer: ReturnType<typeof setInterval> | undefined;
  const tick = () => {
    const now = performance.now();
    for (const animation of animations) animation.currentTime = now;
  };
  const halt = () => {
    if (timer !== undefined) clearInterval(timer);
    timer = undefined;
  };
  const follow = () => {
    if (document.visibilityState === 'hidden') return halt();
    if (timer !== undefined) return;
    tick();
    timer = setInterval(tick, 1000 / fps);
  };
  follow();
  document.addEventListener('visibilitychange', follow);
  return () => {
    halt();
    document.removeEventListener('visibilitychange', follow);
  };
}

// A ref whose element's animations are stepped while it is mounted.
export function useSteppedAnimation<T extends Element>() {
  const ref = useRef<T>(null);
  useEffect(() => (ref.current ? stepAnimations(ref.current) : undefined), []);
  return ref;
}
