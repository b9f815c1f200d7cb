// korvane-desktop's start-up on the WebKitGTK backend, its loop on the test's
// main thread and a driver on a thread of its own, against the local
// workspace service.
#pragma once

#include <stdlib.h>
#include <sys/stat.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <korvane_platform/shell/gtk.h>
#include <nlohmann/json.hpp>

#include "fixture.h"
#include "lib.h"
#include "workspace.h"

namespace korvane_desktop_lib::testing {

namespace shell = korvane_platform::shell;
using nlohmann::json;

inline constexpr auto WAIT = std::chrono::seconds(60);

// The GTK backend, with the core's side kept so that the driver can send
// what the desktop would (the program activated again, Quit).
class TappedBackend : public shell::Backend {
 public:
  explicit TappedBackend(std::unique_ptr<shell::GtkBackend> inner) : inner_(std::move(inner)) {}
  void attach(shell::BackendHost& host) override {
    host_ = &host;
    inner_->attach(host);
  }
  tl::expected<std::unique_ptr<shell::BackendWindow>, std::string> create_window(const shell::WindowPlan& plan,
                                                                                  shell::WindowHost& host) override {
    return inner_->create_window(plan, host);
  }
  tl::expected<void, std::string> set_menu(const shell::Menu& menu) override { return inner_->set_menu(menu); }
  void run(std::function<void()> ready) override { inner_->run(std::move(ready)); }
  void quit() override { inner_->quit(); }
  void post(std::function<void()> task) override { inner_->post(std::move(task)); }
  bool on_main_thread() const override { return inner_->on_main_thread(); }

  shell::GtkBackend* gtk() const { return inner_.get(); }
  shell::BackendHost* host() const { return host_; }

 private:
  std::unique_ptr<shell::GtkBackend> inner_;
  shell::BackendHost* host_ = nullptr;
};

struct Gui {
  TappedBackend* backend = nullptr;
  std::optional<shell::AppHandle> app;  // set once the program runs
  std::string origin;  // the web app's origin, "http://localhost:PORT"
  std::shared_ptr<Recorded> recorded;
  std::shared_ptr<shell::opener::RecordingLauncher> launcher;

  template <class F>
  auto on_main(F f) -> decltype(f()) {
    using R = decltype(f());
    auto promise = std::make_shared<std::promise<R>>();
    auto future = promise->get_future();
    if constexpr (std::is_void_v<R>) {
      app->run_on_main_thread([promise, f]() mutable {
        f();
        promise->set_value();
      });
    } else {
      app->run_on_main_thread([promise, f]() mutable { promise->set_value(f()); });
    }
    if (future.wait_for(WAIT) != std::future_status::ready) throw std::runtime_error("the main thread didn't answer");
    return future.get();
  }

  // The value of `script` in a window's page; null when it failed.
  json eval(const std::string& label, const std::string& script) {
    auto promise = std::make_shared<std::promise<shell::ScriptResult>>();
    auto future = promise->get_future();
    auto* gtk = backend->gtk();
    app->run_on_main_thread([gtk, label, script, promise] {
      gtk->evaluate_script(label, script, [promise](shell::ScriptResult r) { promise->set_value(std::move(r)); });
    });
    if (future.wait_for(WAIT) != std::future_status::ready) throw std::runtime_error("the script didn't finish");
    auto result = future.get();
    if (!result) return nullptr;
    return json::parse(*result, nullptr, false);
  }

  // Asks again after each answer until `condition` holds; every round is a
  // trip through the main loop, so this waits for the page, not a clock.
  bool until(const std::function<bool()>& condition) {
    auto deadline = std::chrono::steady_clock::now() + WAIT;
    while (std::chrono::steady_clock::now() < deadline) {
      if (condition()) return true;
      on_main([] {});
    }
    return false;
  }
  bool page_until(const std::string& label, const std::string& script) {
    return until([&] { return eval(label, script) == json(true); });
  }
  // The page at `url` has finished loading (a new web view starts on a
  // finished blank page, so the address counts too).
  bool loaded(const std::string& label, const std::string& url) {
    return page_until(label, "location.href === " + json(url).dump() + " && document.readyState === 'complete'");
  }

  std::vector<std::string> answers() {
    std::lock_guard lock(recorded->mutex);
    return recorded->answers;
  }

  // Takes a snapshot of a window, checks that it is not a blank page and
  // keeps it as `png_name` in the test output folder.
  void expect_not_blank(const std::string& label, const std::string& png_name) {
    auto promise = std::make_shared<std::promise<tl::expected<shell::Image, std::string>>>();
    auto future = promise->get_future();
    auto* gtk = backend->gtk();
    app->run_on_main_thread([gtk, label, promise] {
      gtk->snapshot(label, [promise](tl::expected<shell::Image, std::string> r) { promise->set_value(std::move(r)); });
    });
    ASSERT_EQ(future.wait_for(WAIT), std::future_status::ready);
    auto image = future.get();
    ASSERT_TRUE(image) << image.error();
    std::map<std::uint32_t, std::size_t> colours;
    for (std::size_t i = 0; i + 3 < image->rgba.size(); i += 4)
      ++colours[(image->rgba[i] << 16) | (image->rgba[i + 1] << 8) | image->rgba[i + 2]];
    EXPECT_GT(colours.size(), 8u) << "the window shows a blank page";
    auto png = shell::encode_png(*image);
    ASSERT_TRUE(png);
    std::ofstream(std::filesystem::path(KORVANE_TEST_OUTPUT) / png_name, std::ios::binary) << *png;
  }
};

struct GuiSetup {
  std::vector<std::string> extra_args;
  std::string path = "/drive";
  std::function<updates::ObtainUpdater(shell::AppHandle)> updater;
  updates::Sleep sleep;
  // The program's own sign-in answer instead of a recorded one.
  bool real_sign_in_answer = false;
  // A single-instance folder of its own under the home folder.
  bool own_instance_folder = false;
};

// Runs korvane-desktop's start-up here and `driver` on another thread; the
// program ends when the driver returns.
inline void run_desktop(korvane_workspace::Workspace& workspace, const TempFolder& home, GuiSetup setup,
                        const std::function<void(Gui&)>& driver) {
  ::setenv("HOME", home.path().c_str(), 1);
  ::setenv("XDG_CONFIG_HOME", (home.path() / "config").c_str(), 1);
  ::setenv("XDG_DATA_HOME", (home.path() / "data").c_str(), 1);
  ::setenv("XDG_DOWNLOAD_DIR", (home.path() / "Downloads").c_str(), 1);
  std::filesystem::create_directories(home.path() / "run");
  std::filesystem::create_directories(home.path() / "Downloads");
  ::chmod((home.path() / "run").c_str(), 0700);
  ::setenv("XDG_RUNTIME_DIR", (home.path() / "run").c_str(), 1);

  Gui gui;
  gui.origin = "http://localhost:" + std::to_string(workspace.port());
  gui.recorded = std::make_shared<Recorded>();
  gui.launcher = std::make_shared<shell::opener::RecordingLauncher>();

  Options o;
  o.backend = [&gui]() -> tl::expected<std::unique_ptr<shell::Backend>, std::string> {
    auto gtk = shell::GtkBackend::create(web_storage_folder());
    if (!gtk) return tl::make_unexpected(gtk.error());
    auto tapped = std::make_unique<TappedBackend>(std::move(*gtk));
    gui.backend = tapped.get();
    return tapped;
  };
  o.args = std::vector<std::string>{"/usr/bin/korvane-desktop"};
  for (auto& a : setup.extra_args) o.args->push_back(a);
  o.app_url = gui.origin + setup.path;
  o.launcher = gui.launcher;
  if (setup.own_instance_folder) {
    std::filesystem::create_directories(home.path() / "instance");
    o.single_instance.folder = (home.path() / "instance").string();
  }
  o.deep_link.register_at_start = false;
  o.window_state.path = (home.path() / "window-state.json").string();
  if (setup.updater) o.updater = setup.updater;
  if (setup.sleep) o.sleep = setup.sleep;

  std::thread driving;
  drive_hooks::Hooks hooks = drive_hooks::defaults();
  if (!setup.real_sign_in_answer) {
    hooks.answer = [rec = gui.recorded](shell::AppHandle&, const Url& url) {
      std::lock_guard lock(rec->mutex);
      rec->answers.push_back(url.href());
    };
  }
  // Called by the setup step with the running program: the driver starts.
  hooks.keep_finder_current = [&gui, &driving, &driver](shell::AppHandle& app) {
    gui.app = app;
    driving = std::thread([&gui, &driver] {
      try {
        // The setup step starts the driver before it makes the main window.
        if (!gui.until([&] { return gui.app->get_window("main").has_value(); }))
          throw std::runtime_error("no main window");
        driver(gui);
      } catch (const std::exception& e) {
        ADD_FAILURE() << e.what();
      }
      gui.app->exit(0);
    });
  };
  o.drive = hooks;
  int code = run_with(std::move(o));
  if (driving.joinable()) driving.join();
  EXPECT_EQ(code, 0);
}

}  // namespace korvane_desktop_lib::testing
