// Where the window, link and start-up code meets the Drive connection:
// sign-in answers, the managed Drive status, the page commands and the
// Finder refresh thread. The start-up code takes one set of hooks; tests
// pass their own.
#pragma once

#include <functional>
#include <memory>

#include <korvane_platform/shell/shell.h>

#include "url.h"

namespace korvane_desktop_lib::drive_hooks {

struct Hooks {
  // Whether an address is a sign-in answer ("korvane://oauth...").
  std::function<bool(const Url& url)> is_answer;
  // Finishes a sign-in on a thread of its own; returns at once.
  std::function<void(korvane_platform::shell::AppHandle& app, const Url& url)> answer;
  // Registers the managed Drive status with the shell (before it is built).
  std::function<void(korvane_platform::shell::Builder& builder)> manage_status;
  // The application's page commands; none: every bare command is unknown.
  korvane_platform::shell::CommandHandler commands;
  // Starts the Finder refresh thread.
  std::function<void(korvane_platform::shell::AppHandle& app)> keep_finder_current;
};

// What the program runs with.
Hooks defaults();

// The hooks in use (set by the start-up code before the shell is built);
// defaults() until then.
std::shared_ptr<const Hooks> current();
void install(Hooks hooks);

}  // namespace korvane_desktop_lib::drive_hooks
