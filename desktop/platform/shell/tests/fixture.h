// A shell on the headless backend, its loop on a thread of its own.
#pragma once

#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <set>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "korvane_platform/shell/headless.h"
#include "korvane_platform/shell/plugins/deep_link.h"
#include "korvane_platform/shell/shell.h"

namespace korvane_platform::shell::testing {

// Allows the keys it is given from pages in "main" and "popup-*" on https
// pages of example.test; the opener's scope is http(s), mailto and tel.
class TableChecker : public AccessChecker {
 public:
  explicit TableChecker(std::set<std::string> keys) : keys_(std::move(keys)) {}
  bool allows(std::string_view key, const CallSite& site) const override {
    // Three conditions must hold: a known key, a known window and a known page. For example,
    // "popup-1" passes the window check and "popup" doesn't.
    if (!keys_.count(std::string(key))) return false;
    bool window = site.window_label == "main" || site.window_label.rfind("popup-", 0) == 0;
    bool page = site.local_page || site.page_url.rfind("https://example.test/", 0) == 0;
    return window && page;
  }
  std::vector<nlohmann::json> global_scope(std::string_view plugin) const override {
    if (plugin != "opener") return {};
    // These patterns and the prefixes in in_global_scope describe the same scope, so change them
    // together.
    return {{{"url", "mailto:*"}}, {{"url", "tel:*"}}, {{"url", "http://*"}}, {{"url", "https://*"}}};
  }
  bool in_global_scope(std::string_view plugin, std::string_view url) const override {
    if (plugin != "opener") return false;
    for (std::string_view prefix : {"mailto:", "tel:", "http://", "https://"})
      if (url.substr(0, prefix.size()) == prefix) return true;
    return false;
  }
  // An address in scope comes back unchanged; anything else gives nullopt.
  std::optional<std::string> scoped_address(std::string_view plugin, std::string_view url) const override {
    if (!in_global_scope(plugin, url)) return std::nullopt;
    return std::string(url);
  }
  tl::expected<void, std::string> add_capability(std::string_view text) override {
    if (text.empty() || text.front() != '{') return tl::unexpected(std::string("invalid capability"));
    keys_.insert(std::string(text.substr(1)));
    return {};
  }

 private:
  std::set<std::string> keys_;
};

// The deep-link plugin's settings; the rest stay at their defaults.
inline deep_link::Options link_options(std::vector<std::string> schemes, bool register_at_start, std::string program) {
  deep_link::Options o;
  o.schemes = std::move(schemes);
  o.register_at_start = register_at_start;
  o.program = std::move(program);
  return o;
}

// Both names are "Korvane", the app name the notification test expects the desktop service to
// receive.
inline Context test_context(std::set<std::string> keys) {
  Context c;
  c.config.product_name = "Korvane";
  c.config.version = "0.1.8";
  c.config.identifier = "korvane.desktop";
  c.package_info.name = "Korvane";
  c.access = std::make_unique<TableChecker>(std::move(keys));
  return c;
}

// Builds and runs a shell; the loop ends when the fixture goes.
class RunningShell {
 public:
  RunningShell(Builder builder, Context context, RunEventHandler on_run = {},
               std::vector<std::string> args = {"/usr/bin/korvane-desktop"}) {
    auto backend = std::make_unique<HeadlessBackend>();
    // Taken before the backend is moved into build(), because the unique_ptr is empty afterwards.
    // The fixture doesn't own what this points to.
    headless = backend.get();
    auto built = builder.args(std::move(args)).build(std::move(context), std::move(backend));
    // A failed build leaves app empty and the thread unstarted, so stop() has nothing to do. Tests
    // read the reason from build_error.
    if (!built) {
      build_error = built.error().text();
      return;
    }
    app.emplace(std::move(*built));
    // The app is in place before the thread that runs it starts. exit_code is written on that
    // thread, so read it only after stop() has joined.
    loop = std::thread([this, on_run = std::move(on_run)]() mutable { exit_code = app->run(std::move(on_run)); });
    headless->wait_ready();
  }
  ~RunningShell() { stop(); }
  void stop() {
    // Makes a second call harmless: a test may stop the shell itself, and the destructor then
    // finds no thread to join.
    if (!loop.joinable()) return;
    app->handle().exit(0);
    loop.join();
  }

  HeadlessBackend* headless = nullptr;
  std::optional<App> app;
  AppHandle handle() const { return app->handle(); }
  std::thread loop;
  int exit_code = -1;
  std::string build_error;
};

// A fresh folder under the build's temporary folder, removed at the end.
class TempFolder {
 public:
  TempFolder() {
    std::string pattern = (std::filesystem::temp_directory_path() / "korvane-shell-XXXXXX").string();
    // mkdtemp writes the chosen name over the X's in place, so it needs the string's own writable
    // buffer.
    path_ = ::mkdtemp(pattern.data());
  }
  ~TempFolder() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// Binary mode keeps the bytes as they are. A file that can't be opened reads as an empty string.
inline std::string read_text(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Creates missing parent folders and replaces a file that is already there. The stream closes on
// return, so the text can be read back straight away.
inline void write_text(const std::filesystem::path& path, std::string_view text) {
  std::filesystem::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary);
  out << text;
}

}  // namespace korvane_platform::shell::testing
