// A private home for the whole test process, made before any test runs:
// GLib reads HOME and the XDG folders once, at their first use, and keeps
// them. WebKit's helper processes inherit them.
#include <stdlib.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <system_error>

#include <gtest/gtest.h>

namespace {

class PrivateHome {
 public:
  PrivateHome() {
    std::string pattern = (std::filesystem::temp_directory_path() / "korvane-test-home-XXXXXX").string();
    if (!::mkdtemp(pattern.data())) {
      std::perror("korvane tests: couldn't make a private home");
      std::exit(1);
    }
    root_ = pattern;
    const std::filesystem::path home = root_ / "home";
    const std::filesystem::path config = home / ".config";
    std::filesystem::create_directories(config);
    std::filesystem::create_directories(home / "Downloads");
    // Where GLib (and WebKit through it) looks for the download folder.
    std::ofstream(config / "user-dirs.dirs") << "XDG_DOWNLOAD_DIR=\"" << (home / "Downloads").string() << "\"\n";
    ::setenv("HOME", home.c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", config.c_str(), 1);
    ::setenv("XDG_DATA_HOME", (home / ".local" / "share").c_str(), 1);
    ::setenv("XDG_STATE_HOME", (home / ".local" / "state").c_str(), 1);
    ::setenv("XDG_CACHE_HOME", (home / ".cache").c_str(), 1);
  }
  ~PrivateHome() {
    std::error_code ec;
    std::filesystem::remove_all(root_, ec);
  }
  PrivateHome(const PrivateHome&) = delete;
  PrivateHome& operator=(const PrivateHome&) = delete;

 private:
  std::filesystem::path root_;
};

}  // namespace

int main(int argc, char** argv) {
  PrivateHome home;
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
