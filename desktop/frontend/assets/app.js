// The placeholder page: shows that the shell serves it and answers it, and
// connects and disconnects through the helper from its button and the
// tray's toggle, keeping the tray in step with what the helper reports.
(function () {
  const shell = window.__TAMRIK__;
  const button = document.getElementById('toggle');
  const state = document.getElementById('state');
  let connected = false;
  let busy = false;

  function show(text) {
    button.textContent = connected ? 'Disconnect' : 'Connect';
    state.textContent = text || (connected ? 'Connected' : 'Not connected');
  }

  async function toggle() {
    if (busy) return;
    busy = true;
    let failure = '';
    try {
      await shell.invoke(connected ? 'vpn_disconnect' : 'vpn_connect');
    } catch (e) {
      failure = String(e);
    }
    const status = await shell.invoke('vpn_get_status').catch(() => null);
    if (status) {
      connected = status.connected;
      if (status.helperError) failure = status.helperError;
    }
    show(failure);
    await shell.invoke('tray_set_state', { connected }).catch(() => {});
    busy = false;
  }

  button.addEventListener('click', toggle);
  shell.listen('tray-toggle-connection', toggle);
  shell.invoke('plugin:app|version').then((version) => {
    document.getElementById('version').textContent = 'Version ' + version;
    document.body.dataset.state = 'ready';
  });
})();
