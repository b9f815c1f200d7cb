// The desktop app on the headless backend, its loop on a thread of its own,
// with recording stand-ins for the opener, the Drive hooks and the updater.
#pragma once

#include <stdlib.h>
#include <sys/stat.h>

#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <korvane_manifest/run.h>
#include <korvane_platform/shell/headless.h>
#include <nlohmann/json.hpp>

#include "downloads.h"
#include "drive.h"
#include "lib.h"
#include "updates.h"

namespace korvane_desktop_lib::testing {

namespace shell = korvane_platform::shell;

// Owns a freshly made folder and removes it with everything inside when destroyed, so whatever
// uses the folder has to end first.
class TempFolder {
 public:
  TempFolder() {
    // mkdtemp overwrites the six X's in place, so it needs this writable string and not a literal.
    std::string pattern = (std::filesystem::temp_directory_path() / "korvane-desktop-XXXXXX").string();
    path_ = ::mkdtemp(pattern.data());
  }
  ~TempFolder() {
    // With an error code, a failed removal is not thrown; an exception leaving a destructor would
    // end the whole test process.
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// Makes the parent folders first, since ofstream doesn't create them, and replaces a file that
// already exists.
inline void write_file(const std::filesystem::path& path, std::string_view bytes) {
  std::filesystem::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary);
  out << bytes;
}

// The drive_status answer the page reads, as compact JSON, for this
// computer with the Finder entry on and nothing being synced.
inline std::string expected_status(const std::string& connected, const std::string& problem) {
  // `connected` and `problem` go in as they are, so they must already be JSON: true, null, or a
  // string with its quotes. The device name is dumped through nlohmann::json for its quoting and
  // escaping. The keys are in alphabetical order, as that library sorts them by default.
  return R"({"attention":false,"connected":)" + connected + R"(,"device":)" +
         nlohmann::json(drive::device_name()).dump() + R"(,"finder":true,"folder_sync":false,"problem":)" + problem +
         R"(,"status":""})";
}

// Counts every call; offers `offer` once set; a bad signature fails the
// download as the real updater's check does.
class FakeUpdater : public updates::Updater {
 public:
  tl::expected<std::optional<updates::Update>, std::string> check() override {
    std::lock_guard lock(mutex);
    // Counted before the offline test, so a failed check adds to the number too.
    ++checks;
    if (offline) return tl::make_unexpected(std::string("offline"));
    return offer;
  }
  tl::expected<std::string, std::string> download(const updates::Update& update,
                                                  std::function<void(std::size_t, std::uint64_t)>,
                                                  std::function<void()>) override {
    std::lock_guard lock(mutex);
    // A download that fails on its signature is counted and announced as well. This is the one
    // method that signals `changed`; a wait on another counter gets no wake-up of its own.
    ++downloads;
    changed.notify_all();
    if (bad_signature) return tl::make_unexpected(std::string("the signature doesn't match"));
    // Stands for the program's bytes: an offer of version 0.2.0 yields "program 0.2.0", which
    // install() then keeps in `installed`.
    return "program " + update.version;
  }
  tl::expected<void, std::string> verify(const updates::Update&, std::string_view) override {
    std::lock_guard lock(mutex);
    ++verifies;
    return {};
  }
  tl::expected<void, std::string> install(const updates::Update&, std::string_view bytes) override {
    std::lock_guard lock(mutex);
    ++installs;
    installed = std::string(bytes);
    return {};
  }

  // Guards the fields below. The updater's methods run on other threads than the test's, so a test
  // takes it to read a counter or change the offer while the program runs.
  std::mutex mutex;
  std::condition_variable changed;
  std::optional<updates::Update> offer;
  bool offline = false;
  bool bad_signature = false;
  int checks = 0, downloads = 0, verifies = 0, installs = 0;
  std::string installed;
};

struct Recorded {
  std::mutex mutex;
  std::vector<std::string> answers;   // sign-in answers handed on
  std::vector<std::string> notices;   // finished downloads announced
};

// The program on the headless backend.
class Desktop {
 public:
  struct Setup {
    std::vector<std::string> args{"/usr/bin/korvane-desktop"};
    std::string app_url = "https://app.example.com";
    std::string staging_domain = "staging.example.com";
    // Pass one prepared beforehand when the offer or a failure has to be in place before the
    // program starts.
    std::shared_ptr<FakeUpdater> updater = std::make_shared<FakeUpdater>();
    // Registers the links and link files at start, for this program.
    std::string registered_program;
  };

  Desktop() : Desktop(Setup{}) {}
  explicit Desktop(Setup setup) : updater(setup.updater) {
    ::setenv("XDG_CONFIG_HOME", (home.path() / "config").c_str(), 1);
    ::setenv("XDG_DATA_HOME", (home.path() / "data").c_str(), 1);
    // The runtime folder must belong to the user alone, hence mode 0700 on it before the variable
    // names it.
    std::filesystem::create_directories(home.path() / "run");
    ::chmod((home.path() / "run").c_str(), 0700);
    ::setenv("XDG_RUNTIME_DIR", (home.path() / "run").c_str(), 1);
    // Downloads and a parked update are kept outside this object, so what an earlier Desktop in
    // the same process left is cleared before the loop starts.
    forget_downloads();
    updates::forget_parked();
    // The hook holds `recorded` itself and not `this`, so it stays valid if it is called after
    // this Desktop is gone.
    set_finished_notice([rec = recorded](const std::string& path) {
      std::lock_guard lock(rec->mutex);
      rec->notices.push_back(path);
    });

    // std::function needs a copyable callable and a unique_ptr can't be copied, so the lambda
    // shares a pointer to it. The factory can hand the backend over once; a second call would
    // yield null.
    auto backend = std::make_shared<std::unique_ptr<shell::Backend>>(std::make_unique<shell::HeadlessBackend>());
    // Taken before ownership moves on; moving the unique_ptr leaves the backend at the same
    // address.
    headless = static_cast<shell::HeadlessBackend*>(backend->get());
    Options o;
    o.backend = [backend]() -> tl::expected<std::unique_ptr<shell::Backend>, std::string> {
      return std::move(*backend);
    };
    o.args = setup.args;
    o.app_url = setup.app_url;
    o.staging_domain = setup.staging_domain;
    o.context = [] {
      return korvane_manifest::run::inner(korvane_manifest::assets(), {"example.com", korvane_manifest::update_pubkey()});
    };
    o.launcher = launcher;
    std::filesystem::create_directories(home.path() / "instance");
    o.single_instance.folder = (home.path() / "instance").string();
    // An empty program name, the default, turns the registration off.
    o.deep_link.register_at_start = !setup.registered_program.empty();
    o.deep_link.program = setup.registered_program;
    o.window_state.path = (home.path() / "window-state.json").string();
    drive_hooks::Hooks hooks = drive_hooks::defaults();
    hooks.answer = [rec = recorded](shell::AppHandle&, const Url& url) {
      std::lock_guard lock(rec->mutex);
      rec->answers.push_back(url.href());
    };
    // Captures `this`, so the loop has to end before the members go; quit() in the destructor sees
    // to that.
    hooks.keep_finder_current = [this](shell::AppHandle& app) { handle = app; };
    o.drive = hooks;
    o.updater = [u = updater](shell::AppHandle) -> updates::ObtainUpdater {
      return [u]() -> tl::expected<std::shared_ptr<updates::Updater>, std::string> { return u; };
    };
    // The update thread waits here; it is detached and ends with the process.
    o.sleep = [gate = sleep_gate](std::chrono::seconds) {
      // The detached thread can outlive this Desktop, so it shares ownership of the gate. To let
      // it go on, set `open` under the mutex and notify `changed`; the gate then stays open and
      // later sleeps return at once.
      std::unique_lock lock(gate->mutex);
      gate->changed.wait(lock, [&] { return gate->open; });
    };
    // `mutable` lets the options be moved out of the lambda. exit_code is written on the loop's
    // thread, so read it after quit() has joined.
    loop = std::thread([this, o = std::move(o)]() mutable { exit_code = run_with(std::move(o)); });
    // Blocks until the backend reports ready, so that a test can start using the program as soon
    // as the constructor returns.
    headless->wait_ready();
  }
  ~Desktop() { quit(); }

  // May be called again: after the join the thread is no longer joinable and the call returns
  // early. The destructor relies on this when a test has already quit.
  void quit() {
    if (!loop.joinable()) return;
    headless->simulate_exit_request(0);
    loop.join();
  }

  // The window must exist, since the optional is dereferenced unchecked. The result is a copy, so
  // call again to see a later state.
  shell::HeadlessWindowState main() { return *headless->window("main"); }
  std::vector<std::string> answers() {
    std::lock_guard lock(recorded->mutex);
    return recorded->answers;
  }
  std::vector<std::string> notices() {
    std::lock_guard lock(recorded->mutex);
    return recorded->notices;
  }

  struct Gate {
    std::mutex mutex;
    std::condition_variable changed;
    bool open = false;
  };

  // Declared first and so destroyed last, after the other members that may still use files in it.
  TempFolder home;
  std::shared_ptr<FakeUpdater> updater;
  std::shared_ptr<Recorded> recorded = std::make_shared<Recorded>();
  std::shared_ptr<Gate> sleep_gate = std::make_shared<Gate>();
  std::shared_ptr<shell::opener::RecordingLauncher> launcher = std::make_shared<shell::opener::RecordingLauncher>();
  shell::HeadlessBackend* headless = nullptr;
  std::optional<shell::AppHandle> handle;
  std::thread loop;
  int exit_code = -1;
};

}  // namespace korvane_desktop_lib::testing
