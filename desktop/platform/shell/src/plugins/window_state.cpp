/*
 * Keeps the position, size and state flags of windows by label and puts them back when a window
 * with the same label is created. initialize loads the file into states_; geometry changes update
 * that map in memory, and a close request, the program's exit or a page's command write it out.
 * mutex_ guards states_: write_locked expects the caller to hold it, while remember takes it
 * itself and so must be called without it.
 */
#include "korvane_platform/shell/plugins/window_state.h"

#include "files.h"
#include "korvane_platform/foundation/file_manager.h"

namespace korvane_platform::shell::window_state {

namespace {
constexpr std::size_t MAX_FILE = 1 << 20;
}

// One bad entry costs just itself. {"main": {"x": 10, "y": 20, "width": 640, "height": 480}} is
// kept with the flags at their defaults; a missing or fractional number, or a size of 0, drops
// that label. Text that is no JSON object gives an empty map.
std::map<std::string, WindowGeometry> parse_states(std::string_view text) {
  std::map<std::string, WindowGeometry> out;
  auto root = nlohmann::json::parse(text, nullptr, false);
  if (!root.is_object()) return out;
  for (auto item = root.begin(); item != root.end(); ++item) {
    const nlohmann::json& entry = item.value();
    const std::string& label = item.key();
    if (!entry.is_object()) continue;
    WindowGeometry g;
    bool ok = true;
    auto number = [&](const char* key, int& into) {
      auto it = entry.find(key);
      if (it == entry.end() || !it->is_number_integer()) {
        ok = false;
        return;
      }
      auto v = it->get<std::int64_t>();
      // Checked as 64 bits before the cast to int. An out-of-range value is still stored, but ok
      // keeps the whole entry out of the map.
      if (v < -100000 || v > 100000) ok = false;
      into = static_cast<int>(v);
    };
    auto flag = [&](const char* key, bool& into) {
      auto it = entry.find(key);
      if (it != entry.end() && it->is_boolean()) into = it->get<bool>();
    };
    number("x", g.x);
    number("y", g.y);
    number("width", g.width);
    number("height", g.height);
    flag("maximized", g.maximized);
    flag("fullscreen", g.fullscreen);
    flag("decorated", g.decorated);
    if (ok && g.width > 0 && g.height > 0) out[label] = g;
  }
  return out;
}

std::string write_states(const std::map<std::string, WindowGeometry>& states) {
  nlohmann::json root = nlohmann::json::object();
  for (auto& [label, g] : states)
    root[label] = {{"x", g.x},
                   {"y", g.y},
                   {"width", g.width},
                   {"height", g.height},
                   {"maximized", g.maximized},
                   {"fullscreen", g.fullscreen},
                   {"decorated", g.decorated}};
  // replace puts a substitute character for invalid UTF-8 in a label, where dump would otherwise
  // throw.
  return root.dump(2, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
}

WindowState::WindowState(Options options) : options_(std::move(options)) {}

tl::expected<void, Error> WindowState::initialize(AppHandle& app, const nlohmann::json&) {
  path_ = options_.path;
  if (path_.empty()) {
    std::string id = app.config().identifier.empty() ? "korvane" : app.config().identifier;
    path_ = (foundation::config_folder(id) / FILE_NAME).string();
  }
  // A missing or unreadable file only means nothing is restored.
  auto text = files::read_small(path_, MAX_FILE);
  std::lock_guard lock(mutex_);
  if (text && *text) states_ = parse_states(**text);
  return {};
}

std::map<std::string, WindowGeometry> WindowState::saved() const {
  std::lock_guard lock(mutex_);
  return states_;
}

// geometry() is asked before the lock, so mutex_ isn't held while the window answers. A failed or
// empty geometry leaves the last good one in place.
void WindowState::remember(Window& window) {
  auto g = window.geometry();
  if (!g || g->width <= 0 || g->height <= 0) return;
  std::lock_guard lock(mutex_);
  states_[window.label()] = *g;
}

tl::expected<void, Error> WindowState::write_locked() {
  auto done = files::write_atomic(path_, write_states(states_));
  if (!done) return tl::unexpected(Error(Error::Kind::Io, done.error()));
  return {};
}

tl::expected<void, Error> WindowState::save(AppHandle& app) {
  for (auto& w : app.windows()) remember(w);
  std::lock_guard lock(mutex_);
  return write_locked();
}

// Also run by the restore_state command. The geometry is copied out first, because setting it may
// report a change that comes back through remember, which takes mutex_.
void WindowState::window_created(Window& window) {
  std::optional<WindowGeometry> g;
  {
    std::lock_guard lock(mutex_);
    if (auto it = states_.find(window.label()); it != states_.end()) g = it->second;
  }
  if (g) (void)window.set_geometry(*g);
}

void WindowState::window_event(Window& window, const WindowEvent& event) {
  switch (event.kind) {
    case WindowEvent::Kind::GeometryChanged:
      remember(window);
      break;
    case WindowEvent::Kind::CloseRequested: {
      remember(window);
      std::lock_guard lock(mutex_);
      (void)write_locked();
      break;
    }
    default:
      break;
  }
}

void WindowState::run_event(AppHandle& app, const RunEvent& event) {
  if (event.kind == RunEvent::Kind::Exit) (void)save(app);
}

bool WindowState::invoke(Invocation& call) {
  if (call.command == "plugin:window-state|save_window_state") {
    AppHandle app = call.app();
    auto done = save(app);
    if (done)
      call.responder.resolve(nullptr);
    else
      call.responder.reject(done.error().text());
    return true;
  }
  if (call.command == "plugin:window-state|restore_state") {
    auto label = call.text_arg("label");
    if (!label) {
      call.responder.reject(label.error().text());
      return true;
    }
    // A label with no open window or nothing saved still resolves: there is just nothing to
    // restore.
    if (auto w = call.app().get_window(*label)) window_created(*w);
    call.responder.resolve(nullptr);
    return true;
  }
  if (call.command == "plugin:window-state|filename") {
    call.responder.resolve(FILE_NAME);
    return true;
  }
  return false;
}

std::unique_ptr<WindowState> init(Options options) { return std::make_unique<WindowState>(std::move(options)); }

}  // namespace korvane_platform::shell::window_state
