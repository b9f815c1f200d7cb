/*
 * Holds the JavaScript that adapts the service's pages to the desktop windows. The link script
 * takes the last two labels of the page's host as its base: on "app.example.test" that is
 * "example.test", and hosts equal to it or below it count as own. It listens for clicks in the
 * capture phase, ahead of handlers on the link itself, and sends outside links and "_blank" links
 * to the opener. Own window.open calls go on to the saved original. The title-bar script waits for
 * the parsed document, because it needs head and body; the other two need just the root element.
 */
#include "page_scripts.h"

namespace korvane_desktop_lib::page_scripts {

// Marks the page, keeps outside links out of our windows and passes own
// window.open requests on to the new-window handler.
const std::string_view LINK_SCRIPT = R"JS(
(function () {
  function withRoot(fn) {
    if (document.documentElement) return fn(document.documentElement);
    var watch = new MutationObserver(function () {
      if (!document.documentElement) return;
      watch.disconnect();
      fn(document.documentElement);
    });
    watch.observe(document, { childList: true });
  }
  withRoot(function (root) { root.setAttribute('data-app', 'desktop'); });
  var base = location.hostname.split('.').slice(-2).join('.');
  function own(text) {
    var u;
    try { u = new URL(String(text), location.href); } catch (e) { return false; }
    return u.host === location.host || u.hostname === base || u.hostname.endsWith('.' + base);
  }
  function outside(text) {
    var href;
    try { href = new URL(String(text), location.href).href; } catch (e) { return; }
    var api = window.__KORVANE__;
    if (api && api.opener && typeof api.opener.openUrl === 'function') {
      Promise.resolve(api.opener.openUrl(href)).catch(function () {});
    }
  }
  document.addEventListener('click', function (event) {
    var link = event.target instanceof Element ? event.target.closest('a[href]') : null;
    if (!link || event.defaultPrevented) return;
    var href = link.getAttribute('href');
    if (!href || /^(#|javascript:|blob:|data:)/i.test(href)) return;
    if (link.target === '_blank' || !own(href)) {
      event.preventDefault();
      outside(href);
    }
  }, true);
  var kept = window.open;
  window.open = function (url, target, features) {
    if (url && !own(url)) {
      outside(url);
      return null;
    }
    return kept.call(window, url, target, features);
  };
})();
)JS";

// Room for the window buttons over a page that extends under the title bar,
// and a strip along the top that moves the window.
const std::string_view TITLE_BAR_SCRIPT = R"JS(
(function () {
  function apply() {
    document.documentElement.setAttribute('data-desktop', 'mac');
    var style = document.createElement('style');
    style.textContent = 'html[data-desktop="mac"] .h-dvh { padding-top: 28px }';
    document.head.appendChild(style);
    var strip = document.createElement('div');
    strip.setAttribute('data-korvane-drag-region', '');
    strip.setAttribute('style', 'position:fixed;top:0;left:0;right:0;height:28px;z-index:2147483647');
    document.body.appendChild(strip);
  }
  if (document.readyState !== 'loading') apply();
  else document.addEventListener('DOMContentLoaded', apply);
})();
)JS";

// Sets data-passkeys="app" on the root element, which page code can test. The script may run
// before that element exists; then an observer on the document's direct children waits for it.
// Disconnecting before mark ends the watch, so the attribute is set once.
const std::string_view PASSKEY_SCRIPT = R"JS(
(function () {
  function mark(root) { root.setAttribute('data-passkeys', 'app'); }
  if (document.documentElement) return mark(document.documentElement);
  var watch = new MutationObserver(function () {
    if (!document.documentElement) return;
    watch.disconnect();
    mark(document.documentElement);
  });
  watch.observe(document, { childList: true });
})();
)JS";

}  // namespace korvane_desktop_lib::page_scripts
