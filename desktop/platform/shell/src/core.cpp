/*
 * Carries the application shell from build to exit. The builder moves its collected parts into one
 * shared core, attaches the backend and initializes the plugins; the run step then marks the loop
 * as running, raises the Ready event and calls setup. Windows, page calls, menus and run events
 * come in from the backend and go on to the program's handlers and the plugins. Handles hold weak
 * references, so a call first locks the core, and window work runs at once on the main thread or
 * is posted to it. A page message is parsed, passes the access check and is then routed to a
 * built-in command, a plugin or the program's handler, and its answer goes back through a channel
 * that sends once.
 */
#include <algorithm>
#include <atomic>
#include <cstdio>
#include <fstream>
#include <future>
#include <iterator>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include <brotli/decode.h>

#include "korvane_platform/shell/page_api.h"
#include "korvane_platform/shell/shell.h"

namespace korvane_platform::shell {

namespace {

Error window_not_found(std::string_view label) {
  return Error(Error::Kind::WindowNotFound, "no window labelled \"" + std::string(label) + "\"");
}

// Given when the core is gone and when another thread asks for something that only a running loop
// could answer.
Error loop_not_running() { return Error(Error::Kind::Backend, "the event loop is not running"); }

// A bare prefix test would also accept a longer host name: LOCAL_ORIGIN followed by "x" starts the
// same way but is another origin. So the address must end right after the origin or go on with
// "/".
bool is_local_page(const std::string& url) {
  return url.size() >= LOCAL_ORIGIN.size() && url.compare(0, LOCAL_ORIGIN.size(), LOCAL_ORIGIN) == 0 &&
         (url.size() == LOCAL_ORIGIN.size() || url[LOCAL_ORIGIN.size()] == '/');
}

// Takes what follows the last dot, so "/app.min.js" gives "js" and "text/javascript". The lookup
// is case-sensitive: "PNG", an unlisted ending or a path without a dot gives
// "application/octet-stream".
std::string content_type_of(std::string_view path) {
  auto dot = path.rfind('.');
  std::string ext = dot == std::string_view::npos ? "" : std::string(path.substr(dot + 1));
  static const std::map<std::string, std::string> TYPES = {
      {"html", "text/html"},        {"js", "text/javascript"}, {"mjs", "text/javascript"},
      {"css", "text/css"},          {"json", "application/json"}, {"svg", "image/svg+xml"},
      {"png", "image/png"},         {"ico", "image/x-icon"},   {"txt", "text/plain"},
      {"woff2", "font/woff2"},      {"wasm", "application/wasm"},
  };
  auto it = TYPES.find(ext);
  return it == TYPES.end() ? "application/octet-stream" : it->second;
}

// Unpacks a whole brotli stream held in memory; none when the decoder can't be made or the data is
// damaged or cut short.
std::optional<std::string> brotli_decompress(const std::uint8_t* data, std::size_t size) {
  BrotliDecoderState* state = BrotliDecoderCreateInstance(nullptr, nullptr, nullptr);
  if (!state) return std::nullopt;
  std::string out;
  std::size_t available_in = size;
  const std::uint8_t* next_in = data;
  // Starts as "needs more output" so that the loop is entered. The whole input is offered on the
  // first turn, so a later request for more input means a truncated stream; it ends the loop and
  // counts as failure below.
  BrotliDecoderResult result = BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT;
  std::uint8_t buffer[16384];
  while (result == BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT) {
    std::size_t available_out = sizeof buffer;
    std::uint8_t* next_out = buffer;
    result = BrotliDecoderDecompressStream(state, &available_in, &next_in, &available_out, &next_out, nullptr);
    // The decoder lowers available_out by what it wrote, so the difference is the filled part of
    // the buffer. 40000 unpacked bytes arrive as 16384, 16384 and 7232.
    out.append(reinterpret_cast<const char*>(buffer), sizeof buffer - available_out);
  }
  // Freed before the result is looked at, so the failure path releases the decoder too.
  BrotliDecoderDestroyInstance(state);
  if (result != BROTLI_DECODER_RESULT_SUCCESS) return std::nullopt;
  return out;
}

}  // namespace

// Waits for a task posted to the main thread; a loop that ended before
// running it gives an error instead.
template <class T>
T wait_for(std::future<T>& future, T when_dropped) {
  try {
    return future.get();
  } catch (const std::future_error&) {
    return when_dropped;
  }
}

namespace detail {

class Core;

// The core's record of one window and, as WindowHost, the object on which the backend reports that
// window's events. It owns the native window, so the two are freed together.
struct WindowEntry final : WindowHost {
  // Not owning: the core owns its entries and destroys them in its destructor, so the pointer
  // holds as long as the entry does.
  Core* core = nullptr;
  std::string label;
  WindowAttributes attributes;
  std::unique_ptr<BackendWindow> native;
  // Filled and emptied by the page's "listen" and "unlisten" commands; emit_to_pages passes over a
  // window whose set lacks the event's name.
  std::set<std::string> listened;  // events the current page listens to
  // Set once the native window is gone or the core is being taken apart. The entry may stay
  // allocated for a while after that, but find() and exists() already treat it as missing.
  bool dead = false;

  bool navigation_requested(const std::string& url) override;
  void new_window_requested(const std::string& url, bool user_gesture) override;
  bool download_requested(const std::string& url, std::string& destination) override;
  void download_finished(const std::string& url, const std::optional<std::string>& final_path, bool success,
                         const std::string& error) override;
  void title_changed(const std::string& title) override;
  void load_committed(const std::string& url) override;
  bool close_requested() override;
  void focus_changed(bool focused) override;
  void geometry_changed() override;
  void destroyed() override;
  void page_message(const std::string& text) override;
};

// The state behind App and the handles. Window entries are worked on from the main thread; other
// threads go through query(), message() or run_on_main(). The mutexes cover what other threads
// reach directly: the access checker, the window table, and the listeners and menu handlers.
class Core final : public BackendHost, public std::enable_shared_from_this<Core> {
 public:
  Context context;
  std::unique_ptr<Backend> backend;
  std::vector<std::unique_ptr<Plugin>> plugins;
  std::map<std::type_index, std::shared_ptr<void>> states;
  CommandHandler command_handler;
  SetupHandler setup;
  WindowEventHandler window_event_handler;
  RunEventHandler run_event_handler;
  std::vector<std::string> args;

  // Held for each use of context.access, because add_capability may change the grants while
  // another thread checks a command.
  mutable std::mutex access_mutex;

  // Written on the main thread under windows_mutex; read there freely.
  mutable std::mutex windows_mutex;
  // Owns the entries by label. A destroyed window moves from here to the graveyard, which frees
  // its label for a new window.
  std::map<std::string, std::unique_ptr<WindowEntry>> windows;
  // Labels in the order of creation, which the map, sorted by label, can't tell. Changed together
  // with `windows` under the same lock.
  std::vector<std::string> order;
  // Destroyed entries that wait to be freed on a later turn of the loop; see bury().
  std::vector<std::unique_ptr<WindowEntry>> graveyard;

  // Guards the menu handlers, the listeners and next_listener. It is released before a handler is
  // called, so a handler may itself listen, unlisten or emit without locking up.
  std::mutex handlers_mutex;
  std::vector<MenuEventHandler> menu_handlers;
  struct Listener {
    std::string name;
    EventHandler handler;
  };
  std::map<std::uint64_t, Listener> listeners;
  // Ids start at 1 because AppHandle::listen returns 0 when the core is gone; unlisten(0)
  // therefore removes nothing.
  std::uint64_t next_listener = 1;

  // True while the backend's loop runs, from just before the Ready event. Atomic because other
  // threads read it before they post something and wait for the answer.
  std::atomic<bool> running{false};
  // Set by the first exit request or by a failed setup; from then on further exit requests are
  // ignored.
  bool exiting = false;
  int exit_code = 0;

  ~Core() override {
    // Native windows go before the backend that made them, and without
    // events: nothing may reach handlers while the core is taken apart.
    std::map<std::string, std::unique_ptr<WindowEntry>> closing;
    std::vector<std::unique_ptr<WindowEntry>> buried;
    {
      std::lock_guard lock(windows_mutex);
      closing.swap(windows);
      buried.swap(graveyard);
      order.clear();
    }
    // With `dead` set, a destroyed() report that comes while the native window is torn down
    // returns at once and raises no event.
    for (auto& [label, entry] : closing) entry->dead = true;
    // The entries were swapped into local containers so that they are freed here with
    // windows_mutex released; a native window's teardown may call back into this code.
    closing.clear();
    buried.clear();
    // Plugins go after the windows, whose hooks lead to them, and before the backend. The context
    // and the managed states are plain members and are freed after this body, so an icon pointer
    // given to a window stays valid until that window is gone.
    plugins.clear();
    backend.reset();
  }

  std::weak_ptr<Core> weak() { return weak_from_this(); }
  AppHandle handle() { return AppHandle(weak()); }
  Window window(const std::string& label) { return Window(weak(), label); }

  bool on_main() const { return backend->on_main_thread(); }

  // Main thread only, as it takes no lock. The pointer stays usable for the rest of the current
  // task, since a destroyed entry is freed on a later turn. Other threads ask exists() instead.
  WindowEntry* find(std::string_view label) {
    auto it = windows.find(std::string(label));
    return it == windows.end() || it->second->dead ? nullptr : it->second.get();
  }

  bool exists(std::string_view label) const {
    std::lock_guard lock(windows_mutex);
    auto it = windows.find(std::string(label));
    return it != windows.end() && !it->second->dead;
  }

  // Runs `fn(entry)` on the main thread. Messages return at once from other
  // threads; queries wait for the answer.
  template <class R>
  tl::expected<R, Error> query(const std::string& label, std::function<R(WindowEntry&)> fn) {
    // On the main thread the work must run directly: posting it and waiting would block the very
    // thread that has to run it.
    if (on_main()) {
      WindowEntry* entry = find(label);
      if (!entry) return tl::unexpected(window_not_found(label));
      return fn(*entry);
    }
    // Without a running loop nothing would take the posted task, so the caller gets an error
    // instead of a wait.
    if (!running) return tl::unexpected(loop_not_running());
    // A std::promise can't be copied; behind a shared_ptr the task that carries it can be. The
    // task also holds the core, so the core outlives the wait.
    auto promise = std::make_shared<std::promise<tl::expected<R, Error>>>();
    auto future = promise->get_future();
    backend->post([self = shared_from_this(), label, fn = std::move(fn), promise] {
      // Looked up again by label, because the window may have gone between the post and this turn.
      WindowEntry* entry = self->find(label);
      if (!entry)
        promise->set_value(tl::unexpected(window_not_found(label)));
      else
        promise->set_value(fn(*entry));
    });
    return wait_for(future, tl::expected<R, Error>(tl::unexpected(loop_not_running())));
  }

  tl::expected<void, Error> message(const std::string& label, std::function<void(WindowEntry&)> fn) {
    if (on_main()) {
      WindowEntry* entry = find(label);
      if (!entry) return tl::unexpected(window_not_found(label));
      fn(*entry);
      return {};
    }
    // Gives the caller an early error for an unknown label. The window may still vanish before the
    // task runs, and then the task does nothing, so success here means "posted", not "done".
    if (!exists(label)) return tl::unexpected(window_not_found(label));
    backend->post([self = shared_from_this(), label, fn = std::move(fn)] {
      if (WindowEntry* entry = self->find(label)) fn(*entry);
    });
    return {};
  }

  // Called on the main thread, the task runs before this returns and so ahead of tasks already
  // posted. From another thread it is only queued.
  void run_on_main(std::function<void()> task) {
    if (on_main())
      task();
    else
      backend->post(std::move(task));
  }

  // -- windows --

  tl::expected<Window, Error> create_window(WindowAttributes attributes) {
    // From another thread the call posts itself and waits; the posted copy then finds itself on
    // the main thread and takes the path below.
    if (!on_main()) {
      if (!running) return tl::unexpected(loop_not_running());
      auto promise = std::make_shared<std::promise<tl::expected<Window, Error>>>();
      auto future = promise->get_future();
      backend->post([self = shared_from_this(), attributes = std::move(attributes), promise]() mutable {
        promise->set_value(self->create_window(std::move(attributes)));
      });
      return wait_for(future, tl::expected<Window, Error>(tl::unexpected(loop_not_running())));
    }
    // An empty label is refused, so no window can ever be addressed by "".
    if (attributes.label.empty()) return tl::unexpected(Error(Error::Kind::InvalidArgument, "a window needs a label"));
    if (find(attributes.label))
      return tl::unexpected(
          Error(Error::Kind::WindowExists, "a window labelled \"" + attributes.label + "\" already exists"));
    WindowPlan plan;
    plan.label = attributes.label;
    plan.url = attributes.url;
    plan.title = attributes.title;
    plan.inner_size = attributes.inner_size;
    plan.min_inner_size = attributes.min_inner_size;
    plan.visible = attributes.visible;
    plan.focused = attributes.focused;
    plan.resizable = attributes.resizable;
    plan.transparent_title_bar = attributes.transparent_title_bar;
    plan.drag_drop_enabled = attributes.drag_drop_enabled;
    // Scripts are gathered in the order they are meant to run: the page API first, so that the
    // plugins' scripts and then the window's own can build on it. Scripts given in the context
    // replace the built-in page API rather than add to it.
    if (context.config.global_page_api) {
      if (context.page_api_scripts.empty()) {
        for (auto s : page_api_scripts()) plan.scripts.emplace_back(s);
      } else {
        for (auto s : context.page_api_scripts) plan.scripts.emplace_back(s);
      }
    }
    for (auto& plugin : plugins)
      for (auto& s : plugin->page_scripts()) plan.scripts.push_back(std::move(s));
    for (auto& s : attributes.page_scripts) plan.scripts.push_back(s);
    // The plan only points at the icon, which belongs to the core's context and lives as long as
    // the core.
    if (context.default_window_icon.rgba) plan.icon = &context.default_window_icon;

    // The entry is given to the backend as its host before it stands in the table. A lookup by
    // label fails until creation has succeeded, and on failure the entry is simply dropped with
    // nothing to undo.
    auto entry = std::make_unique<WindowEntry>();
    entry->core = this;
    entry->label = attributes.label;
    entry->attributes = std::move(attributes);
    auto native = backend->create_window(plan, *entry);
    if (!native) return tl::unexpected(Error(Error::Kind::Backend, native.error()));
    entry->native = std::move(*native);
    // Copied out because `entry` is moved into the table next.
    std::string label = entry->label;
    {
      std::lock_guard lock(windows_mutex);
      windows[label] = std::move(entry);
      order.erase(std::remove(order.begin(), order.end(), label), order.end());
      order.push_back(label);
    }
    Window w = window(label);
    // Plugins hear of the window after the lock is released and the window can be found by label,
    // so they may already query or change it, as restoring a saved geometry needs.
    for (auto& plugin : plugins) plugin->window_created(w);
    return w;
  }

  // Takes a destroyed entry out of the table and keeps it in the graveyard. Its label is free at
  // once, while its memory stays until the task posted here runs.
  void bury(WindowEntry& entry) {
    std::lock_guard lock(windows_mutex);
    auto it = windows.find(entry.label);
    if (it == windows.end() || it->second.get() != &entry) return;
    graveyard.push_back(std::move(it->second));
    windows.erase(it);
    order.erase(std::remove(order.begin(), order.end(), entry.label), order.end());
    // The entry may still be on the stack; free it on a later turn.
    backend->post([self = weak()] {
      if (auto core = self.lock()) {
        // Swapped out under the lock and freed after it, so the destructors of native windows
        // don't run with windows_mutex held. The weak reference keeps a pending cleanup from
        // holding the core alive.
        std::vector<std::unique_ptr<WindowEntry>> buried;
        {
          std::lock_guard held(core->windows_mutex);
          buried.swap(core->graveyard);
        }
      }
    });
  }

  // The program's handler comes first and may change the event. Plugins get it as const: they can
  // see that a close was prevented but can't prevent one themselves.
  void window_event(WindowEntry& entry, WindowEvent& event) {
    Window w = window(entry.label);
    if (window_event_handler) window_event_handler(w, event);
    for (auto& plugin : plugins) plugin->window_event(w, event);
  }

  // A close request from the user or from Window::close. True when closed.
  bool request_close(WindowEntry& entry) {
    // Only asks; the caller closes the window on true. Window::close destroys the native window
    // itself, and close_requested() hands the answer to the backend.
    WindowEvent event;
    event.kind = WindowEvent::Kind::CloseRequested;
    window_event(entry, event);
    return !event.close_prevented();
  }

  // -- events --

  // To the program's listeners (unless only one window is meant) and to the
  // listening pages.
  void emit(const std::string& name, const nlohmann::json& payload, const std::string* only_label) {
    if (!only_label) emit_to_program(name, payload);
    emit_to_pages(name, payload, only_label);
  }

  void emit_to_program(const std::string& name, const nlohmann::json& payload) {
    // Handlers are copied under the lock and called after it, in the order of their ids and on the
    // caller's thread. One that is removed meanwhile may therefore still get this event.
    std::vector<EventHandler> handlers;
    {
      std::lock_guard lock(handlers_mutex);
      for (auto& [id, l] : listeners)
        if (l.name == name) handlers.push_back(l.handler);
    }
    for (auto& h : handlers) h(payload);
  }

  // Whether a page may raise an event: never one that a plugin raises
  // ("<plugin>:..."), nor one that the program listens to.
  bool page_may_emit(const std::string& name) {
    for (auto& plugin : plugins) {
      // For a plugin named "window-state" the family is "window-state:", so "window-state:saved"
      // is refused, while "window-state" without the colon doesn't match and goes on to the
      // listener check.
      std::string family = plugin->name() + ":";
      if (name.compare(0, family.size(), family) == 0) return false;
    }
    std::lock_guard lock(handlers_mutex);
    for (auto& [id, l] : listeners)
      if (l.name == name) return false;
    return true;
  }

  void emit_to_pages(const std::string& name, const nlohmann::json& payload, const std::string* only_label) {
    // Everything is captured by value, since the task may run after the caller has returned.
    // `only` is kept apart from the label so that an empty target means "no window" and not "every
    // window".
    run_on_main([self = shared_from_this(), name, payload, label = only_label ? *only_label : std::string(),
                 only = only_label != nullptr] {
      // The targets are collected first, so the walk over the table is over before the backend
      // runs and may change it. A window destroyed in between stays allocated in the graveyard,
      // and its pointer stays good.
      std::vector<WindowEntry*> targets;
      for (auto& [l, e] : self->windows)
        if (!e->dead && (!only || l == label) && e->listened.count(name)) targets.push_back(e.get());
      for (WindowEntry* e : targets) {
        PageEvent event{name, payload, event_script(name, payload)};
        e->native->emit_to_page(event);
      }
    });
  }

  // -- page calls --

  void reply(const std::string& label, std::uint64_t id, bool ok, const nlohmann::json& value) {
    // An answer may come from any thread and long after the call; when the window is gone by then
    // it is dropped.
    run_on_main([self = shared_from_this(), label, id, ok, value] {
      if (WindowEntry* e = self->find(label)) {
        PageReply r{id, ok, value, reply_script(id, ok, value)};
        e->native->reply_to_page(r);
      }
    });
  }

  bool allows(std::string_view key, const CallSite& site) const {
    std::lock_guard lock(access_mutex);
    // Without an access checker everything is refused.
    return context.access && context.access->allows(key, site);
  }

  void dispatch(WindowEntry& entry, const std::string& text);
  bool core_command(WindowEntry& entry, Invocation& call, std::string_view plugin, std::string_view command);

  // -- BackendHost --

  void menu_activated(const std::string& id) override {
    std::vector<MenuEventHandler> handlers;
    {
      std::lock_guard lock(handlers_mutex);
      // Copied for the same reason as the listeners: a menu handler may register another while it
      // runs.
      handlers = menu_handlers;
    }
    AppHandle app = handle();
    MenuEvent event{id};
    for (auto& h : handlers) h(app, event);
  }

  // The program's own handler sees each event before the plugins, which follow in registration
  // order.
  void run_event(const RunEvent& event) {
    AppHandle app = handle();
    if (run_event_handler) run_event_handler(app, event);
    for (auto& plugin : plugins) plugin->run_event(app, event);
  }

  void exit_requested(int code) override {
    // The first request wins: after exit(3), an exit(0) called from an Exit handler changes
    // nothing and the program ends with 3.
    if (exiting) return;
    exiting = true;
    exit_code = code;
    // The loop ends even when a handler of the event throws: a second
    // request would find the program already exiting.
    struct QuitAtEnd {
      Backend& backend;
      ~QuitAtEnd() { backend.quit(); }
    } quit_at_end{*backend};
    RunEvent event;
    event.kind = RunEvent::Kind::Exit;
    event.exit_code = code;
    run_event(event);
  }

  void opened(const std::vector<std::string>& urls) override {
    RunEvent event;
    event.kind = RunEvent::Kind::Opened;
    event.urls = urls;
    run_event(event);
  }

  void reopened() override {
    RunEvent event;
    event.kind = RunEvent::Kind::Reopen;
    run_event(event);
  }

  // Serves a bundled file from memory. An empty path and "/" both stand for "/index.html"; other
  // paths must match a key of the asset table exactly. The file is unpacked anew on each request,
  // and one that fails to unpack counts as missing.
  std::optional<LocalAsset> local_asset(std::string_view path) override {
    if (!context.assets) return std::nullopt;
    std::string key(path.empty() || path == "/" ? "/index.html" : path);
    auto it = context.assets->find(key);
    if (it == context.assets->end()) return std::nullopt;
    auto bytes = brotli_decompress(it->second.data, it->second.size);
    if (!bytes) return std::nullopt;
    return LocalAsset{std::move(*bytes), content_type_of(key)};
  }
};

// -- WindowEntry --

bool WindowEntry::navigation_requested(const std::string& url) {
  // Without a handler every navigation goes ahead; downloads below follow the same rule.
  if (!attributes.on_navigation) return true;
  return attributes.on_navigation(url);
}

void WindowEntry::new_window_requested(const std::string& url, bool user_gesture) {
  if (!attributes.on_new_window) return;
  AppHandle app = core->handle();
  attributes.on_new_window(app, url, user_gesture);
}

bool WindowEntry::download_requested(const std::string& url, std::string& destination) {
  if (!attributes.on_download) return true;
  DownloadEvent event;
  event.kind = DownloadEvent::Kind::Requested;
  event.url = url;
  event.destination = destination;
  Window w = core->window(label);
  // The handler works on the event's copy of the destination, so its choice has to be copied back
  // for the backend to see it.
  bool proceed = attributes.on_download(w, event);
  destination = event.destination;
  return proceed;
}

void WindowEntry::download_finished(const std::string& url, const std::optional<std::string>& final_path,
                                    bool success, const std::string& error) {
  if (!attributes.on_download) return;
  DownloadEvent event;
  event.kind = DownloadEvent::Kind::Finished;
  event.url = url;
  event.final_path = final_path;
  event.success = success;
  event.error = error;
  Window w = core->window(label);
  attributes.on_download(w, event);
}

void WindowEntry::title_changed(const std::string& title) {
  if (!attributes.on_title_change) return;
  Window w = core->window(label);
  attributes.on_title_change(w, title);
}

void WindowEntry::load_committed(const std::string&) {
  // A new document: the old page's listeners are gone with it.
  listened.clear();
}

bool WindowEntry::close_requested() { return core->request_close(*this); }

void WindowEntry::focus_changed(bool focused) {
  WindowEvent event;
  event.kind = WindowEvent::Kind::Focused;
  event.focused = focused;
  core->window_event(*this, event);
}

void WindowEntry::geometry_changed() {
  WindowEvent event;
  event.kind = WindowEvent::Kind::GeometryChanged;
  core->window_event(*this, event);
}

void WindowEntry::destroyed() {
  // Set before the event goes out, so a repeated report does nothing and handlers of Destroyed
  // already find the window gone when they query it. Burying comes last because the handlers still
  // use this entry.
  if (dead) return;
  dead = true;
  WindowEvent event;
  event.kind = WindowEvent::Kind::Destroyed;
  core->window_event(*this, event);
  core->bury(*this);
}

void WindowEntry::page_message(const std::string& text) { core->dispatch(*this, text); }

}  // namespace detail

// -- Responder --

struct Responder::Channel {
  std::weak_ptr<detail::Core> core;
  std::string label;
  std::uint64_t id = 0;
  std::atomic<bool> answered{false};

  void send(bool ok, nlohmann::json value) {
    // The exchange claims the answer in one step, so of two threads that answer at once only the
    // first sends.
    if (answered.exchange(true)) return;
    if (auto c = core.lock()) c->reply(label, id, ok, value);
  }
  ~Channel() {
    // Reached when a handler took the call but let the Responder go without answering.
    if (!answered) send(false, "the command ended without an answer");
  }
};

Responder::Responder(std::shared_ptr<Channel> channel) : channel_(std::move(channel)) {}
// A moved-from Responder holds no channel, so answering through it does nothing.
Responder::Responder(Responder&&) noexcept = default;
// Assigning over a Responder that hasn't answered drops its channel, and its page call then gets
// the "ended without an answer" error.
Responder& Responder::operator=(Responder&&) noexcept = default;
Responder::~Responder() = default;
void Responder::resolve(nlohmann::json value) {
  if (channel_) channel_->send(true, std::move(value));
}
void Responder::reject(std::string error) {
  if (channel_) channel_->send(false, std::move(error));
}
void Responder::answer(tl::expected<nlohmann::json, std::string> result) {
  if (result)
    resolve(std::move(*result));
  else
    reject(std::move(result.error()));
}

AppHandle Invocation::app() const { return window.app(); }

tl::expected<std::string, Error> Invocation::text_arg(std::string_view key) const {
  auto it = args.find(key);
  if (it == args.end())
    return tl::unexpected(Error(Error::Kind::InvalidArgument,
                                "command " + command + " needs the argument \"" + std::string(key) + "\""));
  if (!it->is_string())
    return tl::unexpected(Error(Error::Kind::InvalidArgument, "command " + command + ": the argument \"" +
                                                                  std::string(key) + "\" must be a text"));
  return it->get<std::string>();
}

namespace detail {

void Core::dispatch(WindowEntry& entry, const std::string& text) {
  // The parser is told not to throw; bad JSON gives a value that is not an object and is dropped
  // on the next line.
  nlohmann::json message = nlohmann::json::parse(text, nullptr, false);
  if (!message.is_object()) return;
  auto id_it = message.find("id");
  // Without a usable id there is no call to answer, so the message is dropped silently. The id
  // must be a whole number of zero or more: 7 passes, while -1, 7.5 and "7" do not.
  if (id_it == message.end() || !id_it->is_number_unsigned()) return;
  std::uint64_t id = id_it->get<std::uint64_t>();
  auto cmd_it = message.find("cmd");
  if (cmd_it == message.end() || !cmd_it->is_string() || cmd_it->get_ref<const std::string&>().empty()) {
    reply(entry.label, id, false, "a page call needs a command name");
    return;
  }
  std::string command = cmd_it->get<std::string>();
  // Absent and null arguments both become an empty object, so handlers can rely on `args` being an
  // object.
  nlohmann::json args = nlohmann::json::object();
  if (auto a = message.find("args"); a != message.end() && !a->is_null()) {
    if (!a->is_object()) {
      reply(entry.label, id, false, "command " + command + ": its arguments must be an object");
      return;
    }
    args = *a;
  }

  // The address the web view committed, never one the page names.
  CallSite site;
  site.window_label = entry.label;
  site.page_url = entry.native->url();
  site.local_page = is_local_page(site.page_url);
  // Checked before anything is routed, so built-in commands, plugins and the program's handler all
  // stand behind the same test.
  if (!allows(command, site)) {
    reply(entry.label, id, false, "command " + command + " is not allowed here");
    return;
  }

  auto channel = std::make_shared<Responder::Channel>();
  channel->core = weak();
  channel->label = entry.label;
  channel->id = id;
  Invocation call{command, std::move(args), window(entry.label), Responder(channel)};
  // Leaves the Responder as the sole owner of the channel. Otherwise this reference would hold
  // back the error for a dropped Responder until dispatch() returns.
  channel.reset();

  bool handled = false;
  if (command.rfind("plugin:", 0) == 0) {
    // For "plugin:opener|open_url" the rest is "opener|open_url" and the bar stands at 6, which
    // gives the plugin "opener" and the command "open_url". A key without a bar is left unhandled
    // and rejected below.
    std::string_view rest = std::string_view(command).substr(7);
    auto bar = rest.find('|');
    if (bar != std::string_view::npos) {
      std::string_view plugin_name = rest.substr(0, bar);
      std::string_view name = rest.substr(bar + 1);
      // These three names are answered by the core itself, so a registered plugin of the same name
      // would never get its page calls.
      if (plugin_name == "event" || plugin_name == "window" || plugin_name == "app") {
        handled = core_command(entry, call, plugin_name, name);
      } else {
        for (auto& plugin : plugins)
          if (plugin->name() == plugin_name) {
            handled = plugin->invoke(call);
            break;
          }
      }
    }
  } else if (command_handler) {
    handled = command_handler(call);
  }
  // Does no harm when a handler answered or moved the Responder away and still returned false: the
  // channel sends once, and a moved-from Responder has none.
  if (!handled) call.responder.reject("command " + command + " not found");
}

// Answers the built-in "event", "app" and "window" commands. False means that the name is unknown
// and dispatch() rejects the call; a command known but badly called is rejected here and returns
// true.
bool Core::core_command(WindowEntry& entry, Invocation& call, std::string_view plugin, std::string_view name) {
  auto& r = call.responder;
  if (plugin == "event") {
    if (name == "listen" || name == "unlisten" || name == "emit" || name == "emit_to") {
      auto event = call.text_arg("event");
      if (!event) {
        r.reject(event.error().text());
        return true;
      }
      // A missing payload is sent as null.
      nlohmann::json payload = call.args.contains("payload") ? call.args["payload"] : nlohmann::json();
      if (name == "listen") {
        // Applies to the page now loaded only: load_committed() clears the set, so a new document
        // has to listen again.
        entry.listened.insert(*event);
      } else if (name == "unlisten") {
        entry.listened.erase(*event);
      } else {
        // A page's event reaches pages only, and never stands in for one of
        // the program's own.
        if (!page_may_emit(*event)) {
          r.reject("event " + *event + " is not the page's to emit");
          return true;
        }
        if (name == "emit") {
          emit_to_pages(*event, payload, nullptr);
        } else {
          auto target = call.text_arg("target");
          if (!target) {
            r.reject(target.error().text());
            return true;
          }
          emit_to_pages(*event, payload, &*target);
        }
      }
      r.resolve(nullptr);
      return true;
    }
    return false;
  }
  if (plugin == "app") {
    // The comma expression sends the answer first and then returns true; the lines below use the
    // same form.
    if (name == "name") return r.resolve(context.package_info.name), true;
    if (name == "version") return r.resolve(context.config.version), true;
    if (name == "identifier") return r.resolve(context.config.identifier), true;
    return false;
  }
  // Only "window" is left here, and its commands act on the window whose page made the call.
  BackendWindow& w = *entry.native;
  if (name == "start_dragging") return w.start_dragging(), r.resolve(nullptr), true;
  if (name == "request_user_attention") return w.request_user_attention(), r.resolve(nullptr), true;
  if (name == "set_badge_count") return r.resolve(nullptr), true;  // no badge on this desktop
  if (name == "is_focused") return r.resolve(w.is_focused()), true;
  if (name == "is_visible") return r.resolve(w.is_visible()), true;
  if (name == "is_minimized") return r.resolve(w.is_minimized()), true;
  if (name == "title") return r.resolve(w.title()), true;
  // Read once for the commands that follow, and after those that can do without it.
  auto g = w.geometry();
  if (name == "is_maximized") return r.resolve(g.maximized), true;
  if (name == "is_fullscreen") return r.resolve(g.fullscreen), true;
  if (name == "is_decorated") return r.resolve(g.decorated), true;
  // Sizes and positions in logical points; the backends keep a scale of 1.
  if (name == "inner_size" || name == "outer_size") return r.resolve({{"width", g.width}, {"height", g.height}}), true;
  if (name == "outer_position" || name == "inner_position") return r.resolve({{"x", g.x}, {"y", g.y}}), true;
  if (name == "scale_factor") return r.resolve(1.0), true;
  if (name == "is_resizable") return r.resolve(entry.attributes.resizable), true;
  if (name == "is_closable" || name == "is_maximizable" || name == "is_minimizable" || name == "is_enabled")
    return r.resolve(true), true;
  if (name == "get_all_windows") {
    nlohmann::json labels = nlohmann::json::array();
    for (auto& l : order) labels.push_back(l);
    return r.resolve(labels), true;
  }
  return false;
}

}  // namespace detail
// -- Window --

namespace {
// Locks the core for the whole of `f`, so it can't be destroyed in the middle of a call. When the
// App is gone, the window methods report that the window was not found.
template <class F>
auto with_core(const std::weak_ptr<detail::Core>& weak, std::string_view label, F f) -> decltype(f(nullptr)) {
  auto core = weak.lock();
  if (!core) return tl::unexpected(window_not_found(label));
  return f(core.get());
}
}  // namespace

// Defines a window method that sends a message. The inner lambda captures nothing because it may
// run after the method has returned, so `body` can use only the entry `e`.
#define KORVANE_WINDOW_MESSAGE(name, body)                                                         \
  tl::expected<void, Error> Window::name() const {                                                 \
    return with_core(core_, label_, [&](detail::Core* c) -> tl::expected<void, Error> {             \
      return c->message(label_, [](detail::WindowEntry& e) { body; });                              \
    });                                                                                             \
  }

KORVANE_WINDOW_MESSAGE(show, e.native->show())
KORVANE_WINDOW_MESSAGE(hide, e.native->hide())
KORVANE_WINDOW_MESSAGE(set_focus, e.native->focus())
KORVANE_WINDOW_MESSAGE(minimize, e.native->minimize())
KORVANE_WINDOW_MESSAGE(unminimize, e.native->unminimize())
KORVANE_WINDOW_MESSAGE(paste_plain_text, e.native->paste_plain_text())
KORVANE_WINDOW_MESSAGE(start_dragging, e.native->start_dragging())
KORVANE_WINDOW_MESSAGE(request_user_attention, e.native->request_user_attention())
KORVANE_WINDOW_MESSAGE(destroy, e.native->destroy())
#undef KORVANE_WINDOW_MESSAGE

tl::expected<void, Error> Window::set_title(std::string title) const {
  return with_core(core_, label_, [&](detail::Core* c) -> tl::expected<void, Error> {
    // The title is captured by value, as the task may run later on the main thread; the same holds
    // for the script and the geometry below.
    return c->message(label_, [title](detail::WindowEntry& e) { e.native->set_title(title); });
  });
}

tl::expected<void, Error> Window::navigate(std::string url) const {
  return with_core(core_, label_, [&](detail::Core* c) -> tl::expected<void, Error> {
    // Waits for the web view's answer, so a navigation it refuses is
    // reported, not taken for done.
    auto refused = c->query<std::optional<std::string>>(
        label_, [url](detail::WindowEntry& e) -> std::optional<std::string> {
          auto went = e.native->navigate(url);
          if (!went) return went.error();
          return std::nullopt;
        });
    // Two failures are told apart: the query itself failed, for instance because the window is
    // gone, or the web view gave a reason for refusing, which is passed on as a backend error.
    if (!refused) return tl::unexpected(refused.error());
    if (*refused) return tl::unexpected(Error(Error::Kind::Backend, **refused));
    return {};
  });
}

tl::expected<void, Error> Window::eval(std::string script) const {
  return with_core(core_, label_, [&](detail::Core* c) -> tl::expected<void, Error> {
    return c->message(label_, [script](detail::WindowEntry& e) { e.native->evaluate_script(script, {}); });
  });
}

tl::expected<void, Error> Window::set_geometry(WindowGeometry geometry) const {
  return with_core(core_, label_, [&](detail::Core* c) -> tl::expected<void, Error> {
    return c->message(label_, [geometry](detail::WindowEntry& e) { e.native->set_geometry(geometry); });
  });
}

tl::expected<void, Error> Window::close() const {
  return with_core(core_, label_, [&](detail::Core* c) -> tl::expected<void, Error> {
    if (!c->exists(label_)) return tl::unexpected(window_not_found(label_));
    // Always a later turn: a page command closing its own window answers first.
    c->backend->post([weak = core_, label = label_] {
      auto core = weak.lock();
      if (!core) return;
      detail::WindowEntry* e = core->find(label);
      if (e && core->request_close(*e)) e->native->destroy();
    });
    return {};
  });
}

// Defines a window method that waits for an answer. From another thread it blocks until the main
// thread has evaluated `expr`, so a lock that the main thread may need must not be held while
// calling it.
#define KORVANE_WINDOW_QUERY(type, name, expr)                                                \
  tl::expected<type, Error> Window::name() const {                                           \
    return with_core(core_, label_, [&](detail::Core* c) -> tl::expected<type, Error> {       \
      return c->query<type>(label_, [](detail::WindowEntry& e) -> type { return expr; });      \
    });                                                                                       \
  }

KORVANE_WINDOW_QUERY(bool, is_focused, e.native->is_focused())
KORVANE_WINDOW_QUERY(bool, is_visible, e.native->is_visible())
KORVANE_WINDOW_QUERY(bool, is_minimized, e.native->is_minimized())
KORVANE_WINDOW_QUERY(std::string, title, e.native->title())
KORVANE_WINDOW_QUERY(std::string, url, e.native->url())
KORVANE_WINDOW_QUERY(WindowGeometry, geometry, e.native->geometry())
#undef KORVANE_WINDOW_QUERY

tl::expected<void, Error> Window::emit(std::string name, nlohmann::json payload) const {
  return with_core(core_, label_, [&](detail::Core* c) -> tl::expected<void, Error> {
    if (!c->exists(label_)) return tl::unexpected(window_not_found(label_));
    // Passing a label leaves out the program's listeners: only this window's page gets the event,
    // and only if it listens.
    c->emit(name, payload, &label_);
    return {};
  });
}

AppHandle Window::app() const { return AppHandle(core_); }

// -- AppHandle --

std::optional<Window> AppHandle::get_window(std::string_view label) const {
  auto core = core_.lock();
  if (!core || !core->exists(label)) return std::nullopt;
  return core->window(std::string(label));
}

std::vector<Window> AppHandle::windows() const {
  std::vector<Window> out;
  auto core = core_.lock();
  if (!core) return out;
  // Needed because this may run on any thread while the main thread adds or removes windows.
  std::lock_guard lock(core->windows_mutex);
  for (auto& label : core->order) out.push_back(core->window(label));
  return out;
}

tl::expected<Window, Error> AppHandle::create_window(WindowAttributes attributes) const {
  auto core = core_.lock();
  if (!core) return tl::unexpected(loop_not_running());
  return core->create_window(std::move(attributes));
}

tl::expected<void, Error> AppHandle::set_menu(Menu menu) const {
  auto core = core_.lock();
  if (!core) return tl::unexpected(loop_not_running());
  // Posts itself and waits, as create_window does, so the menu is always set on the main thread
  // and its error reaches the caller.
  if (!core->on_main()) {
    if (!core->running) return tl::unexpected(loop_not_running());
    auto promise = std::make_shared<std::promise<tl::expected<void, Error>>>();
    auto future = promise->get_future();
    core->backend->post([self = *this, menu = std::move(menu), promise]() mutable {
      promise->set_value(self.set_menu(std::move(menu)));
    });
    return wait_for(future, tl::expected<void, Error>(tl::unexpected(loop_not_running())));
  }
  auto done = core->backend->set_menu(menu);
  if (!done) return tl::unexpected(Error(Error::Kind::Backend, done.error()));
  return {};
}

void AppHandle::on_menu_event(MenuEventHandler handler) const {
  if (auto core = core_.lock()) {
    std::lock_guard lock(core->handlers_mutex);
    core->menu_handlers.push_back(std::move(handler));
  }
}

void AppHandle::emit(std::string name, nlohmann::json payload) const {
  if (auto core = core_.lock()) core->emit(name, payload, nullptr);
}

void AppHandle::emit_to_program(std::string name, nlohmann::json payload) const {
  if (auto core = core_.lock()) core->emit_to_program(name, payload);
}

void AppHandle::emit_to_pages(std::string name, nlohmann::json payload) const {
  if (auto core = core_.lock()) core->emit_to_pages(name, payload, nullptr);
}

std::uint64_t AppHandle::listen(std::string name, EventHandler handler) const {
  auto core = core_.lock();
  if (!core) return 0;
  std::lock_guard lock(core->handlers_mutex);
  std::uint64_t id = core->next_listener++;
  core->listeners[id] = {std::move(name), std::move(handler)};
  return id;
}

void AppHandle::unlisten(std::uint64_t id) const {
  if (auto core = core_.lock()) {
    std::lock_guard lock(core->handlers_mutex);
    core->listeners.erase(id);
  }
}

tl::expected<void, std::string> AppHandle::add_capability(std::string_view json_text) const {
  auto core = core_.lock();
  if (!core) return tl::unexpected(std::string("the application has ended"));
  std::lock_guard lock(core->access_mutex);
  if (!core->context.access) return tl::unexpected(std::string("no access checker"));
  return core->context.access->add_capability(json_text);
}

bool AppHandle::allows(std::string_view command_key, const CallSite& site) const {
  auto core = core_.lock();
  return core && core->allows(command_key, site);
}

std::optional<std::string> AppHandle::scoped_address(std::string_view plugin, std::string_view value) const {
  auto core = core_.lock();
  if (!core) return std::nullopt;
  std::lock_guard lock(core->access_mutex);
  if (!core->context.access) return std::nullopt;
  return core->context.access->scoped_address(plugin, value);
}

bool AppHandle::in_global_scope(std::string_view plugin, std::string_view value) const {
  auto core = core_.lock();
  if (!core) return false;
  std::lock_guard lock(core->access_mutex);
  return core->context.access && core->context.access->in_global_scope(plugin, value);
}

namespace {
// Stand in for the core's own values once it is gone, so the getters below can return a reference
// in either case.
const Config EMPTY_CONFIG;
const PackageInfo EMPTY_PACKAGE;
const std::vector<std::string> NO_ARGS;
}  // namespace

// The context lives as long as the core and is never changed after build, so
// references to it stay valid while the App does.
const Config& AppHandle::config() const {
  auto core = core_.lock();
  return core ? core->context.config : EMPTY_CONFIG;
}

const PackageInfo& AppHandle::package_info() const {
  auto core = core_.lock();
  return core ? core->context.package_info : EMPTY_PACKAGE;
}

const std::vector<std::string>& AppHandle::args() const {
  auto core = core_.lock();
  return core ? core->args : NO_ARGS;
}

// Takes no lock: the states are filled in by build() before a handle to the core exists and are
// not changed afterwards.
std::shared_ptr<void> AppHandle::state_of(std::type_index type) const {
  auto core = core_.lock();
  if (!core) return nullptr;
  auto it = core->states.find(type);
  return it == core->states.end() ? nullptr : it->second;
}

// The pointers belong to the core and are valid only while it lives, so callers shouldn't keep
// them.
std::vector<Plugin*> AppHandle::plugins() const {
  std::vector<Plugin*> out;
  if (auto core = core_.lock())
    for (auto& p : core->plugins) out.push_back(p.get());
  return out;
}

void AppHandle::run_on_main_thread(std::function<void()> task) const {
  if (auto core = core_.lock()) core->run_on_main(std::move(task));
}

void AppHandle::open_urls(std::vector<std::string> urls) const {
  if (auto core = core_.lock())
    core->run_on_main([weak = core_, urls = std::move(urls)] {
      if (auto c = weak.lock()) c->opened(urls);
    });
}

void AppHandle::reopen() const {
  if (auto core = core_.lock())
    core->run_on_main([weak = core_] {
      if (auto c = weak.lock()) c->reopened();
    });
}

void AppHandle::exit(int code) const {
  // On the main thread the Exit event is raised before this returns; from another thread it is
  // raised on a later turn.
  if (auto core = core_.lock()) {
    core->run_on_main([weak = core_, code] {
      if (auto c = weak.lock()) c->exit_requested(code);
    });
  }
}

// -- Plugin defaults --

tl::expected<void, Error> Plugin::initialize(AppHandle&, const nlohmann::json&) { return {}; }
bool Plugin::invoke(Invocation&) { return false; }
std::vector<std::string> Plugin::page_scripts() const { return {}; }
void Plugin::window_created(Window&) {}
void Plugin::window_event(Window&, const WindowEvent&) {}
void Plugin::run_event(AppHandle&, const RunEvent&) {}

// -- App --

App::App(std::shared_ptr<detail::Core> core) : core_(std::move(core)) {}
App::App(App&&) noexcept = default;
App& App::operator=(App&&) noexcept = default;
App::~App() = default;

AppHandle App::handle() const { return core_->handle(); }

int App::run(RunEventHandler on_run_event) {
  // A reference of its own keeps the core alive for the whole loop, whatever happens to the App
  // object meanwhile.
  auto core = core_;
  core->run_event_handler = std::move(on_run_event);
  core->backend->run([core] {
    // Set before the Ready event, so that threads started by its handlers or by setup can already
    // wait for answers from the main thread.
    core->running = true;
    RunEvent ready;
    ready.kind = RunEvent::Kind::Ready;
    core->run_event(ready);
    if (core->setup) {
      AppHandle app = core->handle();
      auto done = core->setup(app);
      if (!done) {
        std::fprintf(stderr, "setup failed: %s\n", done.error().c_str());
        // `exiting` is set by hand and the loop ended directly, so a failed setup raises no Exit
        // event, and a later exit request can't replace the code 1.
        core->exit_code = 1;
        core->exiting = true;
        core->backend->quit();
      }
    }
  });
  core->running = false;
  return core->exit_code;
}

// -- Builder --

struct Builder::Parts {
  std::vector<std::unique_ptr<Plugin>> plugins;
  std::map<std::type_index, std::shared_ptr<void>> states;
  CommandHandler command_handler;
  SetupHandler setup;
  WindowEventHandler window_event_handler;
  std::optional<std::vector<std::string>> args;
};

Builder::Builder() : parts_(std::make_unique<Parts>()) {}
Builder::Builder(Builder&&) noexcept = default;
Builder& Builder::operator=(Builder&&) noexcept = default;
Builder::~Builder() = default;

Builder& Builder::plugin(std::unique_ptr<Plugin> plugin) {
  parts_->plugins.push_back(std::move(plugin));
  return *this;
}
Builder& Builder::manage_any(std::type_index type, std::shared_ptr<void> value) {
  // Keyed by the type named to manage(), so a value managed as a base type is found only under
  // that base. A second value of the same type replaces the first.
  parts_->states[type] = std::move(value);
  return *this;
}
Builder& Builder::invoke_handler(CommandHandler handler) {
  parts_->command_handler = std::move(handler);
  return *this;
}
Builder& Builder::setup(SetupHandler handler) {
  parts_->setup = std::move(handler);
  return *this;
}
Builder& Builder::on_window_event(WindowEventHandler handler) {
  parts_->window_event_handler = std::move(handler);
  return *this;
}
Builder& Builder::args(std::vector<std::string> args) {
  parts_->args = std::move(args);
  return *this;
}

tl::expected<App, Error> Builder::build(Context context, std::unique_ptr<Backend> backend) {
  // Refused before anything is taken from the builder, whose parts are then still in place.
  if (!backend) return tl::unexpected(Error(Error::Kind::Backend, "no backend"));
  auto core = std::make_shared<detail::Core>();
  core->context = std::move(context);
  core->backend = std::move(backend);
  // The parts are moved out, so a builder serves for one build.
  core->plugins = std::move(parts_->plugins);
  core->states = std::move(parts_->states);
  core->command_handler = std::move(parts_->command_handler);
  core->setup = std::move(parts_->setup);
  core->window_event_handler = std::move(parts_->window_event_handler);
  core->args = parts_->args ? std::move(*parts_->args) : process_args();
  // Attached before the plugins are initialized, so they start with a core that is already joined
  // to its backend.
  core->backend->attach(*core);
  AppHandle app = core->handle();
  for (auto& plugin : core->plugins) {
    // Stays null when the configuration has no entry under the plugin's name, so initialize() must
    // cope with null.
    nlohmann::json config;
    if (auto it = core->context.config.plugins.find(plugin->name()); it != core->context.config.plugins.end())
      config = it->second;
    auto done = plugin->initialize(app, config);
    // Later plugins are not initialized. No App is returned, and dropping the last reference takes
    // the core down together with the plugins already set up.
    if (!done) return tl::unexpected(done.error());
  }
  return App(core);
}

// Splits at the NUL that ends each argument. "app", NUL, "-v", NUL is 7 bytes: "app" ends at 3,
// the next starts at 4 and ends at 6, and 7 stops the loop. Empty arguments are kept; an
// unreadable file gives an empty list.
std::vector<std::string> process_args() {
  std::ifstream in("/proc/self/cmdline", std::ios::binary);
  std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::vector<std::string> out;
  std::size_t start = 0;
  while (start < all.size()) {
    auto end = all.find('\0', start);
    // Takes in a last argument that has no closing NUL.
    if (end == std::string::npos) end = all.size();
    out.push_back(all.substr(start, end - start));
    start = end + 1;
  }
  return out;
}

}  // namespace korvane_platform::shell
