// korvane-workspace --port N [--seed demo] [--data DIR]
// Serves the local workspace on 127.0.0.1 until SIGINT or SIGTERM. The admin
// channel is open only when KORVANE_WORKSPACE_ADMIN_KEY is set (its key).
#include "workspace.h"

#include <csignal>
#include <cstdlib>
#include <iostream>
#include <string>

namespace {

int usage() {
  std::cerr << "usage: korvane-workspace [--port N] [--seed demo] [--data DIR]\n";
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  korvane_workspace::Options options;
  std::string seed;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    if (i + 1 >= argc) return usage();
    std::string value = argv[++i];
    if (arg == "--port") {
      try {
        unsigned long port = std::stoul(value);
        if (port > 65535) return usage();
        options.port = static_cast<std::uint16_t>(port);
      } catch (const std::exception&) {
        return usage();
      }
    } else if (arg == "--seed") {
      if (value != "demo") return usage();
      seed = value;
    } else if (arg == "--data") {
      options.data_dir = value;
    } else {
      return usage();
    }
  }
  if (const char* key = std::getenv("KORVANE_WORKSPACE_ADMIN_KEY"); key && *key) options.admin_key = key;

  // Signals are taken by sigwait below, not by whichever thread they hit.
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);
  std::signal(SIGPIPE, SIG_IGN);

  try {
    if (!options.data_dir.empty()) std::filesystem::create_directories(options.data_dir);
    korvane_workspace::Workspace workspace(options);
    std::cout << workspace.origin() << std::endl;
    if (seed == "demo") {
      auto user = korvane_workspace::seed_demo(workspace);
      std::cout << "demo user: " << user.id << "\n";
      // A local demo credential, printed so a desktop client can be pointed at it.
      std::cout << "refresh token: " << user.refresh_token << std::endl;
    }
    int received = 0;
    sigwait(&signals, &received);
  } catch (const std::exception& e) {
    std::cerr << "korvane-workspace: " << e.what() << "\n";
    return 1;
  }
  return 0;
}
