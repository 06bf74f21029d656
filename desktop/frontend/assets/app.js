// The placeholder page: shows that the shell serves it and answers it, and
// keeps the tray's connect item in step with its own toggle.
(function () {
  const shell = window.__TAMRIK__;
  const button = document.getElementById('toggle');
  const state = document.getElementById('state');
  let connected = false;

  function toggle() {
    connected = !connected;
    button.textContent = connected ? 'Disconnect' : 'Connect';
    state.textContent = connected ? 'Connected' : 'Not connected';
    return shell.invoke('tray_set_state', { connected }).catch(() => {});
  }

  button.addEventListener('click', toggle);
  shell.listen('tray-toggle-connection', toggle);
  shell.invoke('plugin:app|version').then((version) => {
    document.getElementById('version').textContent = 'Version ' + version;
    document.body.dataset.state = 'ready';
  });
})();
