// korvane-desktop's start-up and main loop: the shell assembled with its
// plugins and handlers, the setup step, and the handlers that keep the
// program alive (closing main hides it, reopening shows it, a second launch
// is folded into the first).
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <tl/expected.hpp>

#include <korvane_platform/shell/plugins/deep_link.h>
#include <korvane_platform/shell/plugins/opener.h>
#include <korvane_platform/shell/plugins/single_instance.h>
#include <korvane_platform/shell/plugins/window_state.h>
#include <korvane_platform/shell/shell.h>

#include "drive_hooks.h"
#include "updates.h"

namespace korvane_desktop_lib {

inline constexpr std::string_view HIDDEN_ARGUMENT = "--hidden";
inline constexpr std::string_view PASTE_PLAIN_ID = "paste-plain";
inline constexpr std::string_view PASTE_PLAIN_TEXT = "Paste and Match Style";
inline constexpr std::string_view PASTE_PLAIN_KEYS = "Alt+Shift+CmdOrCtrl+V";
inline constexpr std::size_t PASTE_PLAIN_POSITION = 6;

// What start-up is made of. The defaults are the program's; tests replace
// the parts they drive.
struct Options {
  // None: the WebKitGTK backend.
  std::function<tl::expected<std::unique_ptr<korvane_platform::shell::Backend>, std::string>()> backend;
  // None: the process's command line.
  std::optional<std::vector<std::string>> args;
  // None: the build settings.
  std::optional<std::string> app_url;
  std::optional<std::string> staging_domain;
  // None: the built-in application context.
  std::function<tl::expected<korvane_platform::shell::Context, std::string>()> context;
  std::shared_ptr<korvane_platform::shell::opener::Launcher> launcher;  // none: the system's
  korvane_platform::shell::single_instance::Options single_instance;
  korvane_platform::shell::deep_link::Options deep_link;
  korvane_platform::shell::window_state::Options window_state;
  std::optional<drive_hooks::Hooks> drive;
  // None: the shell's updater plugin, and real sleeps between checks.
  std::function<updates::ObtainUpdater(korvane_platform::shell::AppHandle)> updater;
  updates::Sleep sleep;
};

// Builds the shell and runs its loop on this thread until the program ends;
// the exit code.
int run_with(Options options);
// The program: run_with the defaults.
int run();

// The default menu with "Paste and Match Style" at position 6 of every
// top-level submenu titled "Edit".
tl::expected<korvane_platform::shell::Menu, korvane_platform::shell::Error> menu_with_paste_plain(
    korvane_platform::shell::Menu menu);
void paste_plain_menu(korvane_platform::shell::AppHandle& app);

// The single-instance callback: a second launch brings main forward; the
// link files it names come as the Opened event.
void second_launch(korvane_platform::shell::AppHandle& app, const std::vector<std::string>& args,
                   const std::string& cwd);

// Where the web view keeps the web app's cookies and storage, so that its
// log-in outlasts a start: <data folder>/desktop/web.
std::filesystem::path web_storage_folder();

// Whether a host is the staging domain or lies below it.
bool on_staging_domain(std::string_view host, std::string_view staging_domain);

}  // namespace korvane_desktop_lib
