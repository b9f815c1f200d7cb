/*
 * Holds the scripts that give a page its API and builds the scripts that answer it. invoke() keeps
 * a promise under a new id and raises a DOM event with the call as JSON text; the relay hands that
 * text to the WebKit message handler. The answer comes back as a script from reply_script, which
 * settles the promise with that id, while event_script reaches the page's listeners by name. The
 * plugin scripts only add wrappers around invoke() and listen(), so the core script has to run
 * before them.
 */
#include "korvane_platform/shell/page_api.h"

#include "json_text.h"

namespace korvane_platform::shell {

namespace {

// The shell's own page API. Only the top frame has a relay; in a frame every
// call is refused here, and nothing would carry it anyway.
constexpr std::string_view CORE_API = R"JS(
(function () {
  if (window.__KORVANE__) return;
  var topFrame = window === window.top;
  var pending = new Map();
  var nextCall = 1;
  var listeners = new Map();
  var nextListener = 1;

  function invoke(cmd, args) {
    return new Promise(function (resolve, reject) {
      if (!topFrame) {
        reject("page commands are taken only from the top frame");
        return;
      }
      var id = nextCall++;
      var text;
      try {
        text = JSON.stringify({ id: id, cmd: String(cmd), args: args === undefined ? {} : args });
      } catch (e) {
        reject(String(e));
        return;
      }
      pending.set(id, { resolve: resolve, reject: reject });
      document.dispatchEvent(new CustomEvent("korvane:call", { detail: text }));
    });
  }

  function answer(id, ok, value) {
    var call = pending.get(id);
    if (!call) return;
    pending.delete(id);
    if (ok) call.resolve(value);
    else call.reject(value);
  }

  function dispatch(name, payload) {
    var handlers = listeners.get(name);
    if (!handlers) return;
    Array.from(handlers.values()).forEach(function (handler) {
      try {
        handler({ event: name, payload: payload });
      } catch (e) {
        setTimeout(function () { throw e; });
      }
    });
  }

  function listen(name, handler) {
    name = String(name);
    if (typeof handler !== "function") return Promise.reject("a listener must be a function");
    var handlers = listeners.get(name);
    if (!handlers) {
      handlers = new Map();
      listeners.set(name, handlers);
    }
    var id = nextListener++;
    handlers.set(id, handler);
    function unlisten() {
      var now = listeners.get(name);
      if (!now || !now.delete(id)) return;
      if (now.size === 0) {
        listeners.delete(name);
        invoke("plugin:event|unlisten", { event: name }).catch(function () {});
      }
    }
    return invoke("plugin:event|listen", { event: name }).then(
      function () { return unlisten; },
      function (error) { unlisten(); throw error; });
  }

  function emit(name, payload) {
    return invoke("plugin:event|emit", { event: String(name), payload: payload === undefined ? null : payload });
  }

  // Pressing the main button on an element that carries the drag-region
  // attribute moves the window.
  document.addEventListener("mousedown", function (e) {
    if (e.button !== 0 || !(e.target instanceof Element)) return;
    if (!e.target.hasAttribute("data-korvane-drag-region")) return;
    e.preventDefault();
    invoke("plugin:window|start_dragging").catch(function () {});
  }, true);

  Object.defineProperty(window, "__KORVANE_IPC__", {
    value: Object.freeze({ answer: answer, dispatch: dispatch }),
    writable: false, enumerable: false, configurable: false
  });
  Object.defineProperty(window, "__KORVANE__", {
    value: {
      core: Object.freeze({ invoke: invoke }),
      event: Object.freeze({ listen: listen, emit: emit })
    },
    writable: false, enumerable: false, configurable: false
  });
})();
)JS";

// The guard on the first lines is the same in each plugin script: without the core object it does
// nothing, and on a second run it keeps what is there. Adding a member works because the core
// script locks the `__KORVANE__` property but does not freeze the object behind it. A call such as
// enable() goes out as the command "plugin:autostart|enable".
constexpr std::string_view AUTOSTART_API = R"JS(
(function () {
  var k = window.__KORVANE__;
  if (!k || k.autostart) return;
  function call(name) { return k.core.invoke("plugin:autostart|" + name, {}); }
  k.autostart = Object.freeze({
    enable: function () { return call("enable"); },
    disable: function () { return call("disable"); },
    isEnabled: function () { return call("is_enabled"); }
  });
})();
)JS";

// The scheme travels under the name "protocol", so the commands must read that key. onOpenUrl
// passes the handler the bare payload, not the event object, and returns a promise for the
// function that stops listening.
constexpr std::string_view DEEP_LINK_API = R"JS(
(function () {
  var k = window.__KORVANE__;
  if (!k || k.deepLink) return;
  function call(name, args) { return k.core.invoke("plugin:deep-link|" + name, args || {}); }
  k.deepLink = Object.freeze({
    getCurrent: function () { return call("get_current"); },
    isRegistered: function (scheme) { return call("is_registered", { protocol: scheme }); },
    register: function (scheme) { return call("register", { protocol: scheme }); },
    unregister: function (scheme) { return call("unregister", { protocol: scheme }); },
    onOpenUrl: function (handler) {
      return k.event.listen("deep-link:opened", function (e) { handler(e.payload); });
    }
  });
})();
)JS";

// A plain string is short for a title: sendNotification("Done") sends
// {"options":{"title":"Done"}}. With no argument the options are an empty object, so the command
// still finds the key.
constexpr std::string_view NOTIFICATION_API = R"JS(
(function () {
  var k = window.__KORVANE__;
  if (!k || k.notification) return;
  function call(name, args) { return k.core.invoke("plugin:notification|" + name, args || {}); }
  k.notification = Object.freeze({
    isPermissionGranted: function () { return call("is_permission_granted"); },
    requestPermission: function () { return call("request_permission"); },
    sendNotification: function (options) {
      if (typeof options === "string") options = { title: options };
      return call("notify", { options: options || {} });
    }
  });
})();
)JS";

// "with" is left out when no program is named, so the command can tell a missing choice from a
// given one. String() lets a page pass a URL object, which would otherwise be wrapped in JSON as
// is.
constexpr std::string_view OPENER_API = R"JS(
(function () {
  var k = window.__KORVANE__;
  if (!k || k.opener) return;
  k.opener = Object.freeze({
    openUrl: function (url, openWith) {
      var args = { url: String(url) };
      if (openWith !== undefined) args["with"] = openWith;
      return k.core.invoke("plugin:opener|open_url", args);
    },
    revealItemInDir: function (path) {
      return k.core.invoke("plugin:opener|reveal_item_in_dir", { path: String(path) });
    }
  });
})();
)JS";

// downloadAndInstall() sends no arguments and takes nothing from check(), so the page does not say
// what is to be installed. Each call gives one promise and reports no progress in between.
constexpr std::string_view UPDATER_API = R"JS(
(function () {
  var k = window.__KORVANE__;
  if (!k || k.updater) return;
  function call(name, args) { return k.core.invoke("plugin:updater|" + name, args || {}); }
  k.updater = Object.freeze({
    check: function () { return call("check"); },
    downloadAndInstall: function () { return call("download_and_install"); }
  });
})();
)JS";

// The label is made a string before it is sent, so a number 5 arrives as "5".
constexpr std::string_view WINDOW_STATE_API = R"JS(
(function () {
  var k = window.__KORVANE__;
  if (!k || k.windowState) return;
  function call(name, args) { return k.core.invoke("plugin:window-state|" + name, args || {}); }
  k.windowState = Object.freeze({
    saveWindowState: function () { return call("save_window_state"); },
    restoreState: function (label) { return call("restore_state", { label: String(label) }); },
    filename: function () { return call("filename"); }
  });
})();
)JS";

// Lives in its own script world, top frame only: the page cannot reach the
// message handler, only raise the call event that this relay passes on.
constexpr std::string_view RELAY = R"JS(
(function () {
  if (window !== window.top) return;
  var handler = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.korvane;
  if (!handler) return;
  document.addEventListener("korvane:call", function (e) {
    if (typeof e.detail === "string") handler.postMessage(e.detail);
  }, true);
})();
)JS";

}  // namespace

// Run these in list order and in the page's own script world. If a plugin script ran before the
// core one, its guard would return and that part of the API would be missing. The views point at
// string literals and the list is static, so the result stays valid until the program ends.
const std::vector<std::string_view>& page_api_scripts() {
  static const std::vector<std::string_view> SCRIPTS = {CORE_API,   AUTOSTART_API, DEEP_LINK_API, NOTIFICATION_API,
                                                        OPENER_API, UPDATER_API,   WINDOW_STATE_API};
  return SCRIPTS;
}

// Kept out of the list above because it belongs in a separate script world, the one where the
// "korvane" message handler is registered. In a world without that handler it returns at once and
// calls go nowhere.
std::string_view relay_script() { return RELAY; }

// Id 7 with the value {"a":1} ends in answer(7,true,{"a":1}). The value stands in the script as an
// expression, which works because JSON with everything outside ASCII escaped is also valid
// JavaScript. Where the core script has not run, the && makes the whole text do nothing. A second
// answer for the same id is ignored, as the first removed the pending call.
std::string reply_script(std::uint64_t id, bool ok, const nlohmann::json& value) {
  return "window.__KORVANE_IPC__&&window.__KORVANE_IPC__.answer(" + std::to_string(id) + "," +
         (ok ? "true" : "false") + "," + json_text(value) + ")";
}

// The name goes through json_text too, which adds the quotes and escapes any quote inside it, so
// it cannot end the string early. An event nobody listens for is dropped in the page, and a
// handler that throws does not keep the others from running.
std::string event_script(std::string_view name, const nlohmann::json& payload) {
  return "window.__KORVANE_IPC__&&window.__KORVANE_IPC__.dispatch(" + json_text(std::string(name)) + "," +
         json_text(payload) + ")";
}

}  // namespace korvane_platform::shell
