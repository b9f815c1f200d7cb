#include "drive_hooks.h"

#include <memory>
#include <mutex>

namespace korvane_desktop_lib::drive_hooks {
namespace {

std::mutex LOCK;
std::shared_ptr<const Hooks> CURRENT;

}  // namespace

bool is_oauth_answer(const Url& url) { return url.protocol == "korvane" && url.hostname == "oauth"; }

// The Drive connection wires its real functions here.
Hooks defaults() {
  Hooks hooks;
  hooks.is_answer = is_oauth_answer;
  hooks.answer = [](korvane_platform::shell::AppHandle&, const Url&) {};
  hooks.manage_status = [](korvane_platform::shell::Builder&) {};
  hooks.commands = [](korvane_platform::shell::Invocation&) { return false; };
  hooks.keep_finder_current = [](korvane_platform::shell::AppHandle&) {};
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
