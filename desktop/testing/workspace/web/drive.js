// The Drive page: the Drive connection through the desktop app's page
// commands, the signed-in user's files, and the app's download events.
(function () {
  'use strict';
  var byId = function (id) { return document.getElementById(id); };
  var say = function (id, text) { byId(id).textContent = text; };
  var app = window.__KORVANE__;
  var core = app && app.core && typeof app.core.invoke === 'function' ? app.core : null;
  var SECTIONS = { doc: 'docs', sheet: 'sheets', slides: 'slides' };

  if (new URLSearchParams(location.search).get('drive') === 'connected') {
    say('drive-notice', 'Your Drive is connected.');
    byId('drive-notice').hidden = false;
  }

  function problem(error) { say('drive-problem', String(error)); }

  function refresh() {
    if (!core) {
      say('drive-state', 'Open this page in the Korvane desktop app to connect your Drive.');
      byId('drive-state').dataset.connected = 'unavailable';
      byId('connect').disabled = true;
      byId('forget').disabled = true;
      return;
    }
    core.invoke('drive_status', {}).then(function (status) {
      var connected = (status && status.connected) || [];
      var here = connected.indexOf(location.origin) >= 0;
      say('drive-state', here ? 'Your Drive is connected.' : 'Your Drive is not connected.');
      byId('drive-state').dataset.connected = here ? 'true' : 'false';
      say('drive-device', status && status.device ? 'This computer: ' + status.device : '');
      say('drive-problem', status && status.problem ? status.problem : '');
      byId('connect').disabled = here;
      byId('forget').disabled = !here;
    }, problem);
  }

  byId('connect').addEventListener('click', function () {
    if (core) core.invoke('drive_connect', {}).catch(problem);
  });
  byId('forget').addEventListener('click', function () {
    if (core) core.invoke('drive_forget', { origin: location.origin }).then(refresh, problem);
  });
  byId('open-popup').addEventListener('click', function () {
    window.open('/drive/popup', '_blank');
  });
  window.addEventListener('korvane:download', function (event) {
    var detail = event.detail || {};
    var line = byId('download-state');
    line.dataset.name = detail.name || '';
    line.dataset.state = detail.state || '';
    line.textContent = (detail.name || '') + ': ' + (detail.state || '');
  });

  fetch('/web/api/drive', { credentials: 'same-origin' }).then(function (answer) {
    return answer.ok ? answer.json() : null;
  }).then(function (drive) {
    if (!drive) {
      say('user', 'Not signed in');
      byId('log-in-link').hidden = false;
      return;
    }
    say('user', drive.user.name);
    var list = byId('items');
    list.textContent = '';
    drive.items.forEach(function (item) {
      var row = document.createElement('li');
      row.textContent = item.name + (item.kind === 'folder' ? '/' : '');
      row.dataset.id = item.id;
      list.appendChild(row);
    });
    if (drive.document) {
      var link = byId('doc-link');
      link.href = '/' + (SECTIONS[drive.document.kind] || 'docs') + '/' + encodeURIComponent(drive.document.id);
      link.textContent = drive.document.name;
    }
  }).catch(function () { say('user', 'Not signed in'); });

  refresh();
})();
