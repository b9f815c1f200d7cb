/*
 * Starts the program at login by keeping one desktop entry in the autostart folder under the
 * user's config home. The entry on disk is the only record of being enabled; no copy of that state
 * is held in memory. initialize has to run first, since it sets the identifier that names the
 * entry and the product name written into it. Page commands arrive in invoke, which answers
 * through the responder and returns false for commands it doesn't handle.
 */
#include "korvane_platform/shell/plugins/autostart.h"

#include <filesystem>

#include "files.h"
#include "korvane_platform/shell/plugins/deep_link.h"

namespace korvane_platform::shell::autostart {

Autostart::Autostart(Options options) : options_(std::move(options)) {}

tl::expected<void, Error> Autostart::initialize(AppHandle& app, const nlohmann::json&) {
  identifier_ = app.config().identifier.empty() ? "korvane" : app.config().identifier;
  product_ = app.config().product_name.empty() ? "Korvane" : app.config().product_name;
  return {};
}

std::string Autostart::entry_path() const {
  return (files::config_home() / "autostart" / (identifier_ + ".desktop")).string();
}

tl::expected<void, Error> Autostart::enable() const {
  std::string program = options_.program.empty() ? files::program_path() : options_.program;
  // A desktop entry holds one key per line, so a newline in the path would break the Exec line and
  // begin another; an empty path would leave Exec without a program.
  if (program.empty() || program.find('\n') != std::string::npos)
    return tl::unexpected(Error(Error::Kind::Io, "the program's path can't go into a desktop entry"));
  std::string entry = "[Desktop Entry]\nType=Application\nName=" + product_ + "\nExec=" +
                      deep_link::quote_exec_argument(program) + " " + HIDDEN_ARGUMENT +
                      "\nTerminal=false\nX-GNOME-Autostart-enabled=true\n";
  if (auto done = files::write_atomic(entry_path(), entry); !done)
    return tl::unexpected(Error(Error::Kind::Io, done.error()));
  return {};
}

tl::expected<void, Error> Autostart::disable() const {
  // Removing a file that isn't there sets no error code, so disabling twice succeeds.
  std::error_code ec;
  std::filesystem::remove(entry_path(), ec);
  if (ec) return tl::unexpected(Error(Error::Kind::Io, "couldn't remove " + entry_path() + ": " + ec.message()));
  return {};
}

bool Autostart::is_enabled() const {
  std::error_code ec;
  return std::filesystem::is_regular_file(entry_path(), ec);
}

bool Autostart::invoke(Invocation& call) {
  auto& r = call.responder;
  if (call.command == "plugin:autostart|is_enabled") {
    r.resolve(is_enabled());
    return true;
  }
  // The next check lets only enable and disable through, so a false flag means disable from there
  // on.
  bool on = call.command == "plugin:autostart|enable";
  if (!on && call.command != "plugin:autostart|disable") return false;
  auto done = on ? enable() : disable();
  if (done)
    r.resolve(nullptr);
  else
    r.reject(done.error().text());
  return true;
}

std::unique_ptr<Autostart> init(Options options) { return std::make_unique<Autostart>(std::move(options)); }

}  // namespace korvane_platform::shell::autostart
