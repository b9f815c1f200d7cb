// The web-view application shell: a builder with plugins, managed state and
// handlers; windows by label; page commands behind the access checker;
// events to pages and to the program; menus; the main loop.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <typeindex>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>
#include <tl/expected.hpp>

#include "korvane_platform/shell/backend.h"
#include "korvane_platform/shell/context.h"
#include "korvane_platform/shell/error.h"
#include "korvane_platform/shell/menu.h"

namespace korvane_platform::shell {

namespace detail {
class Core;
}

class AppHandle;
class Window;

struct DownloadEvent {
  enum class Kind { Requested, Finished };
  Kind kind = Kind::Requested;
  std::string url;
  // Requested: the proposed destination; the handler may change it.
  std::string destination;
  // Finished: the final path when it succeeded, why when it failed.
  std::optional<std::string> final_path;
  bool success = false;
  std::string error;
};

// Window hooks run on the main thread.
// Always refused. `user_gesture`: the request came from the person's own
// click or key press, not from a script on its own.
using NewWindowHandler = std::function<void(AppHandle& app, const std::string& url, bool user_gesture)>;
using NavigationHandler = std::function<bool(const std::string& url)>;                // false blocks
using DownloadHandler = std::function<bool(Window& window, DownloadEvent& event)>;     // false cancels
using TitleHandler = std::function<void(Window& window, const std::string& title)>;

struct WindowAttributes {
  std::string label;
  std::string url;
  std::string title;
  LogicalSize inner_size{800, 600};
  std::optional<LogicalSize> min_inner_size;
  bool visible = true;
  bool focused = true;
  bool resizable = true;
  bool transparent_title_bar = false;
  bool drag_drop_enabled = false;
  NewWindowHandler on_new_window;
  NavigationHandler on_navigation;
  DownloadHandler on_download;
  TitleHandler on_title_change;
  // At document start of every page load, top frame only, after the page APIs.
  std::vector<std::string> page_scripts;
};

struct WindowEvent {
  enum class Kind { CloseRequested, Focused, GeometryChanged, Destroyed };
  Kind kind = Kind::CloseRequested;
  bool focused = false;  // Focused

  // CloseRequested only: keeps the window open.
  void prevent_close() { close_prevented_ = true; }
  bool close_prevented() const { return close_prevented_; }

 private:
  bool close_prevented_ = false;
};

struct RunEvent {
  enum class Kind { Ready, Exit, Opened, Reopen };
  Kind kind = Kind::Ready;
  std::vector<std::string> urls;  // Opened
  int exit_code = 0;              // Exit
};

// A window by label. A cheap handle: copying it copies the label. Every
// method may be called from any thread; from another thread the work is
// posted to the main thread (messages return at once, queries wait).
class Window {
 public:
  const std::string& label() const { return label_; }

  tl::expected<void, Error> show() const;
  tl::expected<void, Error> hide() const;
  tl::expected<void, Error> set_focus() const;
  tl::expected<void, Error> minimize() const;
  tl::expected<void, Error> unminimize() const;
  tl::expected<void, Error> set_title(std::string title) const;
  // Waits for the web view to take the address; its refusal is the error.
  tl::expected<void, Error> navigate(std::string url) const;
  tl::expected<void, Error> eval(std::string script) const;
  // Asks to close the window, as its close button does: the window-event
  // handler and plugins see a close request, handled after the current task.
  tl::expected<void, Error> close() const;
  // Closes without a close request.
  tl::expected<void, Error> destroy() const;
  tl::expected<void, Error> paste_plain_text() const;
  tl::expected<void, Error> start_dragging() const;
  tl::expected<void, Error> request_user_attention() const;
  tl::expected<void, Error> set_geometry(WindowGeometry geometry) const;

  tl::expected<bool, Error> is_focused() const;
  tl::expected<bool, Error> is_visible() const;
  tl::expected<bool, Error> is_minimized() const;
  tl::expected<std::string, Error> title() const;
  // The address the web view has committed.
  tl::expected<std::string, Error> url() const;
  tl::expected<WindowGeometry, Error> geometry() const;

  // Sends an event to this window's page (its listeners of `name`).
  tl::expected<void, Error> emit(std::string name, nlohmann::json payload) const;

  AppHandle app() const;

 private:
  friend class detail::Core;
  Window(std::weak_ptr<detail::Core> core, std::string label) : core_(std::move(core)), label_(std::move(label)) {}
  std::weak_ptr<detail::Core> core_;
  std::string label_;
};

// The answer channel of one page call. Answers at most once; may be moved to
// another thread. Dropped unanswered, the page gets an error.
class Responder {
 public:
  Responder(Responder&&) noexcept;
  Responder& operator=(Responder&&) noexcept;
  ~Responder();
  void resolve(nlohmann::json value);
  void reject(std::string error);
  void answer(tl::expected<nlohmann::json, std::string> result);

 private:
  friend class detail::Core;
  struct Channel;
  explicit Responder(std::shared_ptr<Channel> channel);
  std::shared_ptr<Channel> channel_;
};

// One page call, after the access checker allowed it.
struct Invocation {
  std::string command;  // the key: bare name or "plugin:<name>|<command>"
  nlohmann::json args;  // always an object
  Window window;
  Responder responder;

  AppHandle app() const;
  // Reads a text argument; the shell's argument error when it is missing or
  // not a text.
  tl::expected<std::string, Error> text_arg(std::string_view key) const;
};

// The application's page-command handler: true when it took the call (and
// answers it, now or later), false for a command it does not know.
using CommandHandler = std::function<bool(Invocation& call)>;
using SetupHandler = std::function<tl::expected<void, std::string>(AppHandle& app)>;
using WindowEventHandler = std::function<void(Window& window, WindowEvent& event)>;
using RunEventHandler = std::function<void(AppHandle& app, const RunEvent& event)>;
using MenuEventHandler = std::function<void(AppHandle& app, const MenuEvent& event)>;
using EventHandler = std::function<void(const nlohmann::json& payload)>;

class Plugin {
 public:
  virtual ~Plugin() = default;
  // As in command keys: "opener" for "plugin:opener|open_url".
  virtual std::string name() const = 0;
  // At build, in registration order; `config` is the plugin's entry of the
  // configuration (null when none). An error stops the build.
  virtual tl::expected<void, Error> initialize(AppHandle& app, const nlohmann::json& config);
  // Its page commands, after the access checker allowed them; false for a
  // command it does not have.
  virtual bool invoke(Invocation& call);
  // Scripts for every window's pages (top frame, document start).
  virtual std::vector<std::string> page_scripts() const;
  virtual void window_created(Window& window);
  virtual void window_event(Window& window, const WindowEvent& event);
  virtual void run_event(AppHandle& app, const RunEvent& event);
};

// The running program. A cheap, copyable handle; usable from any thread.
// Once the App is gone its methods do nothing and report WindowNotFound.
class AppHandle {
 public:
  std::optional<Window> get_window(std::string_view label) const;
  std::vector<Window> windows() const;
  // Main thread: creates it now; another thread: posted and waited for.
  tl::expected<Window, Error> create_window(WindowAttributes attributes) const;

  tl::expected<void, Error> set_menu(Menu menu) const;
  void on_menu_event(MenuEventHandler handler) const;

  // To the program's listeners and to the listening pages of every window.
  void emit(std::string name, nlohmann::json payload) const;
  // To the program's listeners only; to the listening pages only.
  void emit_to_program(std::string name, nlohmann::json payload) const;
  void emit_to_pages(std::string name, nlohmann::json payload) const;
  // Program-side listener; the id unlistens.
  std::uint64_t listen(std::string name, EventHandler handler) const;
  void unlisten(std::uint64_t id) const;

  // Adds a capability's grants under the shell's lock on the access checker.
  tl::expected<void, std::string> add_capability(std::string_view json_text) const;
  // Reads the access checker under the same lock.
  bool allows(std::string_view command_key, const CallSite& site) const;
  bool in_global_scope(std::string_view plugin, std::string_view value) const;
  std::optional<std::string> scoped_address(std::string_view plugin, std::string_view value) const;

  const Config& config() const;
  const PackageInfo& package_info() const;
  // Command-line arguments, program path first.
  const std::vector<std::string>& args() const;

  template <class T>
  std::shared_ptr<T> state() const {
    return std::static_pointer_cast<T>(state_of(std::type_index(typeid(T))));
  }
  template <class T>
  T* plugin() const {
    for (Plugin* p : plugins())
      if (auto* t = dynamic_cast<T*>(p)) return t;
    return nullptr;
  }

  // Runs `task` on the main thread (now, when called there).
  void run_on_main_thread(std::function<void()> task) const;
  // What the desktop raises, on the main thread: the Opened event with files
  // (as file: addresses) and links to open, or the Reopen event.
  void open_urls(std::vector<std::string> urls) const;
  void reopen() const;
  // Ends the loop after the Exit event.
  void exit(int code = 0) const;

 private:
  friend class detail::Core;
  friend class Window;
  explicit AppHandle(std::weak_ptr<detail::Core> core) : core_(std::move(core)) {}
  std::shared_ptr<void> state_of(std::type_index type) const;
  std::vector<Plugin*> plugins() const;
  // The App owns the core; handles only refer to it, so plugins and threads
  // may keep them without keeping the program alive.
  std::weak_ptr<detail::Core> core_;
};

class App {
 public:
  App(App&&) noexcept;
  App& operator=(App&&) noexcept;
  ~App();
  AppHandle handle() const;
  // Runs the loop on this thread until exit; calls the setup step when the
  // loop is ready. Returns the exit code; a setup failure prints
  // "setup failed: <cause>" on standard error and returns 1.
  int run(RunEventHandler on_run_event = {});

 private:
  friend class Builder;
  explicit App(std::shared_ptr<detail::Core> core);
  std::shared_ptr<detail::Core> core_;
};

class Builder {
 public:
  Builder();
  Builder(Builder&&) noexcept;
  Builder& operator=(Builder&&) noexcept;
  ~Builder();

  Builder& plugin(std::unique_ptr<Plugin> plugin);
  template <class T>
  Builder& manage(std::shared_ptr<T> value) {
    return manage_any(std::type_index(typeid(T)), std::move(value));
  }
  Builder& invoke_handler(CommandHandler handler);
  Builder& setup(SetupHandler handler);
  Builder& on_window_event(WindowEventHandler handler);
  // The command line (program path first); by default the process's own.
  Builder& args(std::vector<std::string> args);

  // Takes the context and the backend; initializes the plugins in order.
  tl::expected<App, Error> build(Context context, std::unique_ptr<Backend> backend);

 private:
  Builder& manage_any(std::type_index type, std::shared_ptr<void> value);
  struct Parts;
  std::unique_ptr<Parts> parts_;
};

// The process's command line, from /proc/self/cmdline.
std::vector<std::string> process_args();

}  // namespace korvane_platform::shell
