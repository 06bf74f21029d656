// A stand-in for the shell's page bridge, placed at the start of the page
// before the real one (which then leaves the page alone): declarative
// replies per command, a helper that connects and disconnects as asked, and
// a log of calls. The page is the embedded front end as the program serves
// it; only what answers its calls is made up.
#pragma once

#include <string>

namespace tamrik::window_test {

// `setup` (or, once a test stored one, the session's "fake-bridge-setup")
// is a JSON object: {"replies": {command: reply}, "storage": {key:
// value}}. A reply is {"value": v}, {"error": text}, either with
// "delay_ms"; a command without one answers null. "vpn_get_status" answers
// a ready helper, with "connected" as the last connect or disconnect left
// it and the reply's value over both.
inline std::string FakeBridgeScript(const std::string& setup) {
  return R"JS(
(function (setup) {
  // A test may give the next load of the page a setup of its own.
  const next = sessionStorage.getItem('fake-bridge-setup');
  if (next) setup = JSON.parse(next);
  for (const [key, value] of Object.entries(setup.storage || {})) localStorage.setItem(key, value);
  const replies = setup.replies || {};
  const ready = {
    connected: false, version: null, coreRunning: false, autoConnect: false, mode: 'tun',
    tunAvailable: true, systemProxy: false, selected: '', gatewayTags: [], gatewayRefused: false,
    gatewayUnreachable: '', helperState: 'ready', helperError: null,
  };
  let connected = false;
  const calls = [];
  const listeners = new Map();
  let nextId = 1;
  const wait = (ms) => new Promise((resolve) => setTimeout(resolve, ms));
  async function invoke(cmd, args) {
    args = args || {};
    calls.push({ cmd, args });
    const reply = replies[cmd];
    if (reply && reply.delay_ms) await wait(reply.delay_ms);
    if (reply && 'error' in reply) throw reply.error;
    if (cmd === 'vpn_set_gateways' && args.connect) connected = true;
    if (cmd === 'vpn_disconnect') connected = false;
    if (cmd === 'vpn_get_status') return Object.assign({}, ready, { connected }, reply && reply.value);
    return reply && 'value' in reply ? JSON.parse(JSON.stringify(reply.value)) : null;
  }
  function listen(event, handler) {
    const id = nextId++;
    if (!listeners.has(event)) listeners.set(event, new Map());
    listeners.get(event).set(id, handler);
    return Promise.resolve(() => {
      listeners.get(event).delete(id);
      return Promise.resolve(null);
    });
  }
  Object.defineProperty(window, '__TAMRIK__', {
    value: Object.freeze({ invoke, listen }), writable: false, configurable: false, enumerable: false,
  });
  window.__calls = calls;
  window.__setReply = (cmd, reply) => { replies[cmd] = reply; };
})()JS" + setup + ");\n";
}

}  // namespace tamrik::window_test
