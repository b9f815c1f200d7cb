// The seam between the shell's core and what draws windows: a backend makes
// native windows with web views, runs the main loop and renders menus. The
// core keeps windows by label, checks and dispatches page calls, runs the
// handlers and plugins. Two backends exist: the headless one (tests) and the
// WebKitGTK one.
//
// Threads: every call into a backend and every call back into the core
// happens on the main thread (the one inside Backend::run), except
// Backend::post, which any thread may call.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>
#include <tl/expected.hpp>

#include "korvane_platform/shell/context.h"
#include "korvane_platform/shell/menu.h"

namespace korvane_platform::shell {

struct LogicalSize {
  double width = 0;
  double height = 0;
  bool operator==(const LogicalSize&) const = default;
};

// Where a window is and how it is shown; what the window-state plugin keeps.
struct WindowGeometry {
  int x = 0, y = 0;           // outer position, logical points
  int width = 0, height = 0;  // inner size, logical points
  bool maximized = false;
  bool fullscreen = false;
  bool decorated = true;
  bool operator==(const WindowGeometry&) const = default;
};

// What the backend needs to make one window. The core fills it from the
// application's window attributes.
struct WindowPlan {
  std::string label;
  std::string url;  // first address to load
  std::string title;
  LogicalSize inner_size{800, 600};
  std::optional<LogicalSize> min_inner_size;
  bool visible = true;
  bool focused = true;
  bool resizable = true;
  // Title bar drawn transparent over the page, its text hidden, the page
  // extended below it (window buttons stay).
  bool transparent_title_bar = false;
  // false: files dropped on the window go to the page, not to the shell.
  bool drag_drop_enabled = false;
  // Injected at document start of every page load, into the top frame only,
  // in this order, in the page's own script world: the shell's page API and
  // the plugins' page APIs first, then the plugins' and the window's scripts.
  std::vector<std::string> scripts;
  const Icon* icon = nullptr;
};

// Pixels of a window's page (tests check a page is really drawn).
struct Image {
  int width = 0, height = 0;
  std::vector<std::uint8_t> rgba;  // width * height * 4
};

using ScriptResult = tl::expected<std::string, std::string>;  // JSON text of the value, or the error

// An answer to one page call, or an event for a page. `script` is the text
// that delivers it in the page's own world; a backend may just evaluate it.
struct PageReply {
  std::uint64_t id = 0;
  bool ok = true;
  nlohmann::json value;  // result, or the error text
  std::string script;
};
struct PageEvent {
  std::string name;
  nlohmann::json payload;
  std::string script;
};

// The core's side of one window; the backend calls it on the main thread.
class WindowHost {
 public:
  virtual ~WindowHost() = default;
  // A navigation of the top frame is about to start; false blocks it.
  virtual bool navigation_requested(const std::string& url) = 0;
  // The page asked for a new window (window.open, target=_blank). The backend
  // always refuses it afterwards: web views never open windows of their own,
  // and the page's window.open gets null.
  // `user_gesture`: the person's click or key press started it.
  virtual void new_window_requested(const std::string& url, bool user_gesture) = 0;
  // A download starts. `destination` is the backend's proposal and may be
  // changed; false cancels the download.
  virtual bool download_requested(const std::string& url, std::string& destination) = 0;
  // A download ended: its final path when it succeeded, why when it failed.
  virtual void download_finished(const std::string& url, const std::optional<std::string>& final_path,
                                 bool success, const std::string& error) = 0;
  virtual void title_changed(const std::string& title) = 0;
  // A new page was committed in the top frame.
  virtual void load_committed(const std::string& url) = 0;
  // The user or the window manager asks to close; false keeps the window.
  // When it answers true the backend destroys the window.
  virtual bool close_requested() = 0;
  virtual void focus_changed(bool focused) = 0;
  // Moved, resized, maximized, fullscreen changed.
  virtual void geometry_changed() = 0;
  // The native window is gone; the backend window must not be used after this.
  virtual void destroyed() = 0;
  // One page call as the relay passed it on: a JSON text
  // {"id": number, "cmd": text, "args": object}. Only the top frame's relay
  // sends these. The core reads the committed address from BackendWindow::url.
  virtual void page_message(const std::string& text) = 0;
};

// A native window with its web view.
class BackendWindow {
 public:
  virtual ~BackendWindow() = default;
  virtual void show() = 0;
  virtual void hide() = 0;
  virtual void focus() = 0;
  virtual void minimize() = 0;
  virtual void unminimize() = 0;
  virtual bool is_focused() const = 0;
  virtual bool is_visible() const = 0;
  virtual bool is_minimized() const = 0;
  virtual void set_title(const std::string& title) = 0;
  virtual std::string title() const = 0;
  virtual tl::expected<void, std::string> navigate(const std::string& url) = 0;
  // The address the web view has committed (empty before the first commit).
  virtual std::string url() const = 0;
  // Runs a script in the top frame's page world; `done` (when given) gets
  // the value as JSON text.
  virtual void evaluate_script(const std::string& script, std::function<void(ScriptResult)> done) = 0;
  virtual void reply_to_page(const PageReply& reply) { evaluate_script(reply.script, {}); }
  virtual void emit_to_page(const PageEvent& event) { evaluate_script(event.script, {}); }
  // Destroys the window without asking (after an accepted close request, or
  // for the close of a page command). WindowHost::destroyed follows.
  virtual void destroy() = 0;
  virtual WindowGeometry geometry() const = 0;
  virtual void set_geometry(const WindowGeometry& geometry) = 0;
  // Moves the window with the pointer (the page's drag region was pressed).
  virtual void start_dragging() = 0;
  // Pastes the clipboard's text without its formatting into the web view.
  virtual void paste_plain_text() = 0;
  virtual void request_user_attention() = 0;
  virtual void snapshot(std::function<void(tl::expected<Image, std::string>)> done) = 0;
};

// The core's side of the whole program; the backend calls it on the main thread.
class BackendHost {
 public:
  virtual ~BackendHost() = default;
  // An item of the application menu was chosen (predefined items excepted).
  virtual void menu_activated(const std::string& id) = 0;
  // The program should end (SIGTERM, SIGINT, Quit): the core runs the Exit
  // event and then calls Backend::quit.
  virtual void exit_requested(int code) = 0;
  // The desktop asked to open files or URLs, or activated the running program.
  virtual void opened(const std::vector<std::string>& urls) = 0;
  virtual void reopened() = 0;
  // A page of the shell's own origin (LOCAL_ORIGIN): its bytes and content
  // type, decompressed; none when there is no such asset.
  struct LocalAsset {
    std::string bytes;
    std::string content_type;
  };
  virtual std::optional<LocalAsset> local_asset(std::string_view path) = 0;
};

class Backend {
 public:
  virtual ~Backend() = default;
  // Called once by the build step, before run.
  virtual void attach(BackendHost& host) = 0;
  virtual tl::expected<std::unique_ptr<BackendWindow>, std::string> create_window(const WindowPlan& plan,
                                                                                  WindowHost& host) = 0;
  // Installs the application menu (every window shows it).
  virtual tl::expected<void, std::string> set_menu(const Menu& menu) = 0;
  // Runs the main loop on the calling thread, which becomes the main thread;
  // calls `ready` once from inside the loop; returns after quit. SIGTERM and
  // SIGINT reach BackendHost::exit_requested.
  virtual void run(std::function<void()> ready) = 0;
  // Ends the loop (main thread).
  virtual void quit() = 0;
  // Queues a task for the main thread; any thread.
  virtual void post(std::function<void()> task) = 0;
  virtual bool on_main_thread() const = 0;
};

// The shell's own origin for pages it serves from the context's assets.
inline constexpr std::string_view LOCAL_SCHEME = "korvane-app";
inline constexpr std::string_view LOCAL_ORIGIN = "korvane-app://localhost";

}  // namespace korvane_platform::shell
