// The page's only road to native code: the shell's bridge object. Commands
// answer a JSON value or fail with a text; events arrive at listeners.
interface ShellBridge {
  invoke(command: string, args?: Record<string, unknown>): Promise<unknown>;
  listen(event: string, handler: (message: { payload?: unknown }) => void): Promise<() => Promise<unknown>>;
}

declare global {
  interface Window {
    __TAMRIK__?: ShellBridge;
  }
}

function shell(): ShellBridge {
  const bridge = window.__TAMRIK__;
  if (!bridge) throw 'the shell bridge is not available';
  return bridge;
}

export function invoke<T = unknown>(command: string, args?: Record<string, unknown>): Promise<T> {
  try {
    return shell().invoke(command, args) as Promise<T>;
  } catch (e) {
    return Promise.reject(e);
  }
}

// Listens to a shell event; the promise gives the function that stops it.
export async function listen<T>(event: string, handler: (payload: T) => void): Promise<() => void> {
  const stop = await shell().listen(event, (message) => handler(message?.payload as T));
  return () => void stop().catch(() => {});
}

// A command failure as the user may see it: the shell's text, or none.
export function failureText(e: unknown): string | null {
  return typeof e === 'string' ? e : null;
}

export const appVersion = () => invoke<string>('plugin:app|version');
export const showWindow = () => invoke('plugin:window|show');
export const focusWindow = () => invoke('plugin:window|set_focus');
