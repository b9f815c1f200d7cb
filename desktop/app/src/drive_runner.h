// The mirror-folder side of a Drive: where a workspace's mirror folder lies,
// the table of running folder runners and how one is stopped, and the status
// line a runner shares with the page. Nothing starts a runner yet.
#pragma once

#include <atomic>
#include <functional>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include <korvane_platform/shell/shell.h>

namespace korvane_desktop_lib {

namespace drive_runner {

struct Line {
  std::string text;
  bool attention = false;
};

// One running runner: its stop flag and the sending end of its wake-up
// channel, when it has one.
struct ActiveThread {
  std::shared_ptr<std::atomic<bool>> stop = std::make_shared<std::atomic<bool>>(false);
  struct Wake {
    std::mutex mutex;
    std::optional<std::function<void()>> send;
  };
  std::shared_ptr<Wake> wake = std::make_shared<Wake>();
};

struct Active {
  std::mutex mutex;
  std::map<std::string, ActiveThread> table;
};
Active& active();

// HOME (even when empty), else USERPROFILE, else "."; then "Korvane" and a
// name made from the origin. Touches nothing on disk.
std::filesystem::path folder_for(std::string_view origin);
std::filesystem::path folder_for(std::string_view origin, std::string_view base_domain);

void stop(std::string_view origin);

}  // namespace drive_runner

// The status line the shell manages for the application.
struct DriveStatus {
  std::mutex mutex;
  drive_runner::Line line;
};

namespace drive_runner {

void start(korvane_platform::shell::AppHandle app, std::filesystem::path folder, std::string origin,
           std::shared_ptr<DriveStatus> status);

}  // namespace drive_runner
}  // namespace korvane_desktop_lib
