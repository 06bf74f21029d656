// The script the shell places at the start of every page of the main
// window: the page's only way to native code.
//
//   __TAMRIK__.invoke(command, args) -> Promise of the reply
//   __TAMRIK__.listen(event, handler) -> Promise of an unlisten function
//
// It also turns clicks on links meant for a new window into open_url calls,
// so that they open in the desktop's default handler.
#pragma once

namespace tamrik {

inline constexpr const char* kBridgeScript = R"JS(
(function () {
  if (window.__TAMRIK__) return;
  const channel = window.webkit && window.webkit.messageHandlers &&
                  window.webkit.messageHandlers.tamrik;
  const handlers = new Map();
  let nextHandler = 1;

  function invoke(cmd, args) {
    if (!channel) return Promise.reject('the shell bridge is not available');
    let message;
    try {
      message = JSON.stringify({ cmd: String(cmd), args: args === undefined ? {} : args });
    } catch (e) {
      return Promise.reject(String(e));
    }
    return channel.postMessage(message).then((raw) => {
      const reply = JSON.parse(raw);
      if (reply.ok) return reply.value;
      throw reply.error;
    }, (e) => { throw String(e && e.message || e); });
  }

  function listen(event, handler) {
    const id = nextHandler++;
    handlers.set(id, handler);
    return invoke('plugin:event|listen', { event, handler: id }).then((eventId) => () => {
      handlers.delete(id);
      return invoke('plugin:event|unlisten', { event, eventId });
    }, (e) => { handlers.delete(id); throw e; });
  }

  function deliver(id, message) {
    const handler = handlers.get(id);
    if (handler) handler(message);
  }

  Object.defineProperty(window, '__TAMRIK__', {
    value: Object.freeze({ invoke, listen, deliver }),
    writable: false, configurable: false, enumerable: false,
  });

  document.addEventListener('click', (e) => {
    if (e.defaultPrevented || e.button !== 0 || e.metaKey || e.altKey) return;
    const link = e.target && e.target.closest && e.target.closest('a');
    if (!link || !link.href) return;
    if (link.target !== '_blank' && !e.ctrlKey && !e.shiftKey) return;
    let url;
    try { url = new URL(link.href, location.href); } catch (_) { return; }
    if (!['http:', 'https:', 'mailto:', 'tel:'].includes(url.protocol)) return;
    e.preventDefault();
    invoke('plugin:opener|open_url', { url: url.href }).catch(() => {});
  });
})();
)JS";

}  // namespace tamrik
