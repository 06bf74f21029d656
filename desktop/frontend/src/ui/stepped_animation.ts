// Runs the page's CSS animations (the glow's pulse, the spinners, the
// turning octagon) at a low frame rate. In a web view that draws in
// software every frame of a running animation repaints the window, so one
// spinner at the display's rate costs most of a core. The stylesheet stays
// the one source of the look (keyframes, duration, easing) and keeps the
// animations paused; one shared ticker moves every stepped animation to the
// current time a few times a second, all in the same frame, and stops while
// the page is hidden or nothing is stepped.
import { useEffect, useRef } from 'preact/hooks';

export const steppedFps = 10;

const stepped = new Set<Animation>();
let timer: ReturnType<typeof setInterval> | undefined;
let watchingVisibility = false;

// A CSS animation whose rule no longer applies (its element changed class)
// is cancelled and idle; setting its time would start it again, outside
// the rule's transform origin and with nobody left to stop it, so it is
// dropped instead.
function tick(): void {
  const now = performance.now();
  for (const animation of stepped) {
    if (animation.playState === 'idle') stepped.delete(animation);
    else animation.currentTime = now;
  }
  if (stepped.size === 0) follow();
}

function follow(): void {
  if (document.visibilityState === 'hidden' || stepped.size === 0) {
    if (timer !== undefined) clearInterval(timer);
    timer = undefined;
    return;
  }
  if (timer !== undefined) return;
  tick();
  timer = setInterval(tick, 1000 / steppedFps);
}

// Steps the CSS animations of `element` and of everything inside it until
// the returned stop is called. Transitions (a button's fade) run out on
// their own and are left alone.
export function stepAnimations(element: Element): () => void {
  const found = typeof element.getAnimations === 'function' ? element.getAnimations({ subtree: true }) : [];
  const animations = found.filter((a) => 'animationName' in a && a.playState !== 'idle');
  if (animations.length === 0) return () => {};
  if (!watchingVisibility) {
    document.addEventListener('visibilitychange', follow);
    watchingVisibility = true;
  }
  for (const animation of animations) stepped.add(animation);
  follow();
  return () => {
    for (const animation of animations) stepped.delete(animation);
    follow();
  };
}

// A ref whose element's animations are stepped while it is mounted; they
// are looked up again whenever `look` changes, since a change of class may
// start or end one.
export function useSteppedAnimation<T extends Element>(look?: unknown) {
  const ref = useRef<T>(null);
  useEffect(() => (ref.current ? stepAnimations(ref.current) : undefined), [look]);
  return ref;
}
