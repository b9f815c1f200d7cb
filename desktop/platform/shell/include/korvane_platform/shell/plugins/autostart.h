// The login item: an XDG autostart entry that starts the program with
// "--hidden" when the user logs in. Nothing switches it on by itself.
#pragma once

#include <memory>
#include <string>

#include <tl/expected.hpp>

#include "korvane_platform/shell/shell.h"

namespace korvane_platform::shell::autostart {

inline constexpr const char* HIDDEN_ARGUMENT = "--hidden";

struct Options {
  // The program started at login; empty: /proc/self/exe.
  std::string program;
};

class Autostart : public Plugin {
 public:
  explicit Autostart(Options options);
  std::string name() const override { return "autostart"; }
  tl::expected<void, Error> initialize(AppHandle& app, const nlohmann::json& config) override;
  bool invoke(Invocation& call) override;

  tl::expected<void, Error> enable() const;
  tl::expected<void, Error> disable() const;
  bool is_enabled() const;
  // ${XDG_CONFIG_HOME:-~/.config}/autostart/<identifier>.desktop
  std::string entry_path() const;

 private:
  Options options_;
  std::string identifier_;
  std::string product_;
};

std::unique_ptr<Autostart> init(Options options = {});

}  // namespace korvane_platform::shell::autostart
