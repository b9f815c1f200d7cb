// The Drive page: the Drive connection through the desktop app's page
// commands, the signed-in user's files, and the app's download events.
// The window has no reload: the page asks again when it gets the focus and
// every few seconds while it is visible.
(function () {
  'use strict';
  var byId = function (id) { return document.getElementById(id); };
  var say = function (id, text) { byId(id).textContent = text; };
  var app = window.__KORVANE__;
  var core = app && app.core && typeof app.core.invoke === 'function' ? app.core : null;
  var SECTIONS = { doc: 'docs', sheet: 'sheets', slides: 'slides' };
  var EVERY_MS = 5000;
  var justConnected = new URLSearchParams(location.search).get('drive') === 'connected';

  function problem(error) { say('drive-problem', String(error)); }

  // One state at a time: the banner only while the Drive is connected here.
  function showConnected(here) {
    byId('drive-notice').hidden = !(here && justConnected);
    if (here && justConnected) say('drive-notice', 'Your Drive is connected.');
    if (!here) justConnected = false;
  }

  function status() {
    if (!core) {
      say('drive-state', 'Open this page in the Korvane desktop app to connect your Drive.');
      byId('drive-state').dataset.connected = 'unavailable';
      byId('connect').disabled = true;
      byId('forget').disabled = true;
      showConnected(false);
      return;
    }
    core.invoke('drive_status', {}).then(function (answer) {
      var connected = (answer && answer.connected) || [];
      var here = connected.indexOf(location.origin) >= 0;
      say('drive-state', here ? 'Your Drive is connected.' : 'Your Drive is not connected.');
      byId('drive-state').dataset.connected = here ? 'true' : 'false';
      say('drive-device', answer && answer.device ? 'This computer: ' + answer.device : '');
      say('drive-problem', answer && answer.problem ? answer.problem : '');
      byId('connect').disabled = here;
      byId('forget').disabled = !here;
      showConnected(here);
    }, problem);
  }

  // As a person reads: folders first, then names without regard to case.
  function byName(a, b) {
    var fa = a.kind === 'folder', fb = b.kind === 'folder';
    if (fa !== fb) return fa ? -1 : 1;
    // Not localeCompare: under the C locale it orders as bytes do.
    var la = a.name.toLowerCase(), lb = b.name.toLowerCase();
    if (la !== lb) return la < lb ? -1 : 1;
    return a.name < b.name ? -1 : a.name > b.name ? 1 : 0;
  }

  function signedOut() {
    say('user', 'Not signed in');
    byId('log-in-link').hidden = false;
    byId('log-out-form').hidden = true;
    byId('items').textContent = '';
    shown = '';
  }

  var shown = '';
  var loading = false;
  function files() {
    if (loading) return;
    loading = true;
    fetch('/web/api/drive', { credentials: 'same-origin', cache: 'no-store' }).then(function (answer) {
      if (answer.status === 401) return null;
      if (!answer.ok) throw new Error('the Drive can\'t be read now');
      return answer.json();
    }).then(function (drive) {
      loading = false;
      if (!drive) return signedOut();
      say('user', drive.user.name);
      byId('log-in-link').hidden = true;
      byId('log-out-form').hidden = false;
      var items = drive.items.slice().sort(byName);
      var text = JSON.stringify(items);
      if (text !== shown) {
        shown = text;
        var list = byId('items');
        list.textContent = '';
        items.forEach(function (item) {
          var row = document.createElement('li');
          row.textContent = item.name + (item.kind === 'folder' ? '/' : '');
          row.dataset.id = item.id;
          list.appendChild(row);
        });
      }
      var link = byId('doc-link');
      if (drive.document) {
        link.href = '/' + (SECTIONS[drive.document.kind] || 'docs') + '/' + encodeURIComponent(drive.document.id);
        link.textContent = drive.document.name;
      }
    }).catch(function () { loading = false; });
  }

  function current() {
    files();
    status();
  }

  byId('connect').addEventListener('click', function () {
    if (core) core.invoke('drive_connect', {}).catch(problem);
  });
  byId('forget').addEventListener('click', function () {
    if (core) core.invoke('drive_forget', { origin: location.origin }).then(status, problem);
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
  window.addEventListener('focus', current);
  document.addEventListener('visibilitychange', function () {
    if (document.visibilityState === 'visible') current();
  });
  setInterval(function () {
    if (document.visibilityState === 'visible') current();
  }, EVERY_MS);

  current();
})();
