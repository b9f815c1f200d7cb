// Desktop notifications through org.freedesktop.Notifications on the
// session bus.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include <tl/expected.hpp>

#include "korvane_platform/shell/shell.h"

namespace korvane_platform::shell::notification {

struct Notice {
  std::string title;
  std::string body;
  std::string icon;
};

struct Options {
  // The bus to use; empty: the session bus.
  std::string bus_address;
};

class Notifications : public Plugin {
 public:
  explicit Notifications(Options options);
  std::string name() const override { return "notification"; }
  tl::expected<void, Error> initialize(AppHandle& app, const nlohmann::json& config) override;
  bool invoke(Invocation& call) override;

  // Shows one notification; the service's id for it. Blocks on the bus (up
  // to 5 s): the page command runs it off the main thread.
  tl::expected<std::uint32_t, Error> notify(const Notice& notice) const;

 private:
  Options options_;
  std::string app_name_;
};

std::unique_ptr<Notifications> init(Options options = {});

}  // namespace korvane_platform::shell::notification
