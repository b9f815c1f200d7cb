#include "drive_hooks.h"

#include <memory>
#include <mutex>

#include "drive.h"
#include "drive_mac.h"
#include "drive_runner.h"

namespace korvane_desktop_lib::drive_hooks {
namespace {

std::mutex LOCK;
std::shared_ptr<const Hooks> CURRENT;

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
  std::lock_guard lock(LOCK);
  if (!CURRENT) CURRENT = std::make_shared<const Hooks>(defaults());
  return CURRENT;
}

void install(Hooks hooks) {
  std::lock_guard lock(LOCK);
  CURRENT = std::make_shared<const Hooks>(std::move(hooks));
}

}  // namespace korvane_desktop_lib::drive_hooks
