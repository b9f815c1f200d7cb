/*
 * Keeps one process-wide set of hooks behind a mutex, filled with the real Drive functions on
 * first use unless a set was installed before. Callers get a shared pointer to a constant set, so
 * one replaced by install() lives on while somebody still holds it.
 */
#include "drive_hooks.h"

#include <memory>
#include <mutex>

#include "drive.h"
#include "drive_mac.h"
#include "drive_runner.h"

namespace korvane_desktop_lib::drive_hooks {
namespace {

// Read from threads that may outlive static destruction: never destroyed.
struct Current {
  std::mutex lock;
  std::shared_ptr<const Hooks> hooks;
};
Current& CURRENT() {
  static Current* current = new Current;
  return *current;
}

}  // namespace

Hooks defaults() {
  Hooks hooks;
  hooks.is_answer = drive::is_answer;
  hooks.answer = drive_answer;
  hooks.manage_status = [](korvane_platform::shell::Builder& builder) {
    builder.manage(std::make_shared<DriveStatus>());
  };
  hooks.commands = drive_commands;
  hooks.keep_finder_current = [](korvane_platform::shell::AppHandle&) { drive_mac::keep_finder_current(); };
  return hooks;
}

std::shared_ptr<const Hooks> current() {
  std::lock_guard lock(CURRENT().lock);
  // Runs with the lock held, so defaults() must not call current() or install().
  if (!CURRENT().hooks) CURRENT().hooks = std::make_shared<const Hooks>(defaults());
  return CURRENT().hooks;
}

void install(Hooks hooks) {
  std::lock_guard lock(CURRENT().lock);
  CURRENT().hooks = std::make_shared<const Hooks>(std::move(hooks));
}

}  // namespace korvane_desktop_lib::drive_hooks
