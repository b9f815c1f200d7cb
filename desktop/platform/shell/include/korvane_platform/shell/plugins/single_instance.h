// One running instance per user: the first launch holds a lock file and
// listens on a unix socket in the runtime folder; a later launch hands its
// arguments and working folder to the first over that socket and ends.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <tl/expected.hpp>

#include "korvane_platform/shell/shell.h"

namespace korvane_platform::shell::single_instance {

// A later launch raises, in the first, the Opened event with the files and
// links it names (addresses_to_open), or the Reopen event when it names
// none; then the callback runs.
//
// Called on a thread of the plugin's own with the second launch's arguments
// (program path first) and its working folder.
using Callback = std::function<void(AppHandle& app, std::vector<std::string> args, std::string cwd)>;

struct Options {
  // Folder for the lock and the socket; empty: the runtime folder.
  std::string folder;
  // Ends this process after its launch was handed over; default std::exit(0).
  std::function<void()> end_process;
  // This launch's working folder; empty: the process's own.
  std::string cwd;
};

class SingleInstance : public Plugin {
 public:
  SingleInstance(Callback callback, Options options);
  ~SingleInstance() override;
  std::string name() const override { return "single-instance"; }
  tl::expected<void, Error> initialize(AppHandle& app, const nlohmann::json& config) override;
  void run_event(AppHandle& app, const RunEvent& event) override;
  // Whether this process is the first instance (after initialize).
  bool primary() const;

 private:
  struct State;
  std::unique_ptr<State> state_;
};

std::unique_ptr<SingleInstance> init(Callback callback, Options options = {});

// What a launch's arguments (program path first) ask to open: addresses as
// they are, files as file: addresses (relative ones below `cwd`); options
// ("-...") name nothing.
std::vector<std::string> addresses_to_open(const std::vector<std::string>& args, const std::string& cwd);

}  // namespace korvane_platform::shell::single_instance
