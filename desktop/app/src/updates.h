// Silent background updates: a thread checks at start and then every six
// hours until an update is downloaded, verified and parked in memory; the
// exit step installs the parked update.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <tl/expected.hpp>

#include <korvane_platform/shell/plugins/updater.h>
#include <korvane_platform/shell/shell.h>

namespace korvane_desktop_lib::updates {

inline constexpr std::chrono::seconds CHECK_PERIOD{21600};

// What the updater offers.
struct Update {
  std::string version;
  std::string url;
  std::string signature;
};

// The updater operations the flow uses, in the order of use.
class Updater {
 public:
  virtual ~Updater() = default;
  // None when nothing newer is published.
  virtual tl::expected<std::optional<Update>, std::string> check() = 0;
  // The file's bytes, its signature already checked.
  virtual tl::expected<std::string, std::string> download(const Update& update,
                                                          std::function<void(std::size_t, std::uint64_t)> progress,
                                                          std::function<void()> done) = 0;
  virtual tl::expected<void, std::string> verify(const Update& update, std::string_view bytes) = 0;
  virtual tl::expected<void, std::string> install(const Update& update, std::string_view bytes) = 0;
};

using ObtainUpdater = std::function<tl::expected<std::shared_ptr<Updater>, std::string>()>;
using Sleep = std::function<void(std::chrono::seconds)>;

// One attempt: true when an update is now parked.
tl::expected<bool, std::string> update_once(const ObtainUpdater& obtain);

// Attempts until one parks an update, sleeping CHECK_PERIOD after each
// other outcome.
void update_loop(const ObtainUpdater& obtain, const Sleep& sleep);

// Starts update_loop on a detached thread; false when no thread could start.
bool keep_up_to_date(ObtainUpdater obtain, Sleep sleep);

// The exit step: verifies and installs the parked update, if any; with
// nothing parked the updater is not touched.
void install_parked();

// Whether an update is parked (tests), and a way to drop it.
bool parked();
void forget_parked();

// The updater from the shell's updater plugin and the configuration.
ObtainUpdater from_shell(korvane_platform::shell::AppHandle app);
std::unique_ptr<korvane_platform::shell::Plugin> updater_plugin();
// The flow's view of one shell updater (tests give it their own settings).
std::shared_ptr<Updater> over_shell_updater(korvane_platform::shell::updater::Updater updater);

}  // namespace korvane_desktop_lib::updates
