// Keeps every window's size, position, maximized, decorated and full-screen
// state in a file of its own, keyed by label, and restores it when a window
// of that label is created. Visibility is neither saved nor restored.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <string>

#include <tl/expected.hpp>

#include "korvane_platform/shell/shell.h"

namespace korvane_platform::shell::window_state {

inline constexpr const char* FILE_NAME = ".window-state.json";

struct Options {
  // The state file; empty: FILE_NAME in the application's config folder.
  std::string path;
};

class WindowState : public Plugin {
 public:
  explicit WindowState(Options options);
  std::string name() const override { return "window-state"; }
  tl::expected<void, Error> initialize(AppHandle& app, const nlohmann::json& config) override;
  bool invoke(Invocation& call) override;
  void window_created(Window& window) override;
  void window_event(Window& window, const WindowEvent& event) override;
  void run_event(AppHandle& app, const RunEvent& event) override;

  // Records every open window's state and writes the file.
  tl::expected<void, Error> save(AppHandle& app);
  const std::string& path() const { return path_; }
  std::map<std::string, WindowGeometry> saved() const;

 private:
  void remember(Window& window);
  tl::expected<void, Error> write_locked();
  Options options_;
  std::string path_;
  mutable std::mutex mutex_;
  std::map<std::string, WindowGeometry> states_;
};

std::unique_ptr<WindowState> init(Options options = {});

// The file's form: {"<label>": {"x":..,"y":..,"width":..,"height":..,
// "maximized":..,"fullscreen":..,"decorated":..}}. Unreadable entries are skipped.
std::map<std::string, WindowGeometry> parse_states(std::string_view text);
std::string write_states(const std::map<std::string, WindowGeometry>& states);

}  // namespace korvane_platform::shell::window_state
