// Connecting a Drive in a real window under Xvfb: the local web app's
// Connect button, the service's approval page, and back to the Drive page.
#include <fstream>
#include <map>

#include <korvane_platform/fileprovider/manager.h>
#include <korvane_platform/keychain/keychain.h>

#include "drive.h"
#include "gui_harness.h"

namespace korvane_desktop_lib::testing {
namespace {

namespace fs = std::filesystem;

// As run_desktop, but with the real sign-in answer.
void run_with_drive(korvane_workspace::Workspace& workspace, const TempFolder& home,
                    const std::function<void(Gui&)>& driver) {
  ::setenv("KORVANE_KEYCHAIN", "file", 1);
  ::setenv("HOME", home.path().c_str(), 1);
  ::setenv("XDG_CONFIG_HOME", (home.path() / "config").c_str(), 1);
  ::setenv("XDG_DATA_HOME", (home.path() / "data").c_str(), 1);
  std::filesystem::create_directories(home.path() / "run");
  ::chmod((home.path() / "run").c_str(), 0700);
  ::setenv("XDG_RUNTIME_DIR", (home.path() / "run").c_str(), 1);

  Gui gui;
  gui.origin = "http://localhost:" + std::to_string(workspace.port());
  gui.recorded = std::make_shared<Recorded>();
  gui.launcher = std::make_shared<shell::opener::RecordingLauncher>();

  Options o;
  o.backend = [&gui]() -> tl::expected<std::unique_ptr<shell::Backend>, std::string> {
    auto gtk = shell::GtkBackend::create();
    if (!gtk) return tl::make_unexpected(gtk.error());
    auto tapped = std::make_unique<TappedBackend>(std::move(*gtk));
    gui.backend = tapped.get();
    return tapped;
  };
  o.args = std::vector<std::string>{"/usr/bin/korvane-desktop"};
  o.app_url = gui.origin + "/drive";
  o.launcher = gui.launcher;
  std::filesystem::create_directories(home.path() / "instance");
  o.single_instance.folder = (home.path() / "instance").string();
  o.deep_link.register_at_start = false;
  o.window_state.path = (home.path() / "window-state.json").string();
  auto updater = std::make_shared<FakeUpdater>();
  updater->offline = true;
  o.updater = [updater](shell::AppHandle) -> updates::ObtainUpdater {
    return [updater]() -> tl::expected<std::shared_ptr<updates::Updater>, std::string> { return updater; };
  };
  auto gate = std::make_shared<Desktop::Gate>();
  o.sleep = [gate](std::chrono::seconds) {
    std::unique_lock lock(gate->mutex);
    gate->changed.wait(lock, [&] { return gate->open; });
  };

  std::thread driving;
  drive_hooks::Hooks hooks = drive_hooks::defaults();
  hooks.keep_finder_current = [&gui, &driving, &driver](shell::AppHandle& app) {
    gui.app = app;
    driving = std::thread([&gui, &driver] {
      try {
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

TEST(DriveGui, ConnectAllowAndBackConnected) {
  korvane_workspace::Workspace workspace;
  korvane_workspace::seed_demo(workspace);
  workspace.set_approve_sign_in(false);  // the user answers on the approval page
  TempFolder home;
  run_with_drive(workspace, home, [&](Gui& gui) {
    ASSERT_TRUE(gui.loaded("main", gui.origin + "/drive"));
    ASSERT_TRUE(gui.page_until("main", "document.getElementById('drive-state').dataset.connected === 'false'"));
    gui.eval("main", "document.getElementById('connect').click(), true");

    // The service's own pages: log in with one click when asked, then Allow.
    ASSERT_TRUE(gui.page_until("main", "document.readyState === 'complete' && "
                                       "(!!document.getElementById('allow') || !!document.querySelector('#one-click button'))"))
        << gui.eval("main", "location.href + ' | ' + document.title + ' | ' + document.body.innerText.slice(0, 300)");
    if (gui.eval("main", "!document.getElementById('allow')") == json(true)) {
      gui.eval("main", "document.querySelector('#one-click button').click(), true");
      ASSERT_TRUE(gui.page_until("main", "document.readyState === 'complete' && !!document.getElementById('allow')"));
    }
    EXPECT_EQ(gui.eval("main", "location.pathname"), json("/oauth/authorize"));
    gui.eval("main", "document.getElementById('allow').click(), true");

    // Back on the Drive page, which reads the connection through drive_status.
    ASSERT_TRUE(gui.loaded("main", gui.origin + "/drive?drive=connected"));
    ASSERT_TRUE(gui.page_until("main", "document.getElementById('drive-state').dataset.connected === 'true'"));
    EXPECT_EQ(gui.eval("main", "document.getElementById('drive-notice').textContent"), json("Your Drive is connected."));
    EXPECT_EQ(drive::load(home.path() / "config" / "korvane.desktop").workspaces,
              (std::vector<drive::Connected>{{gui.origin, std::nullopt}}));
    EXPECT_TRUE(korvane_platform::keychain::system().copy_matching(
        {"korvane.desktop.drive", gui.origin, "KQ7RZ4M2XV.korvane.desktop", true}));

    auto promise = std::make_shared<std::promise<tl::expected<shell::Image, std::string>>>();
    auto future = promise->get_future();
    auto* gtk = gui.backend->gtk();
    gui.app->run_on_main_thread([gtk, promise] {
      gtk->snapshot("main", [promise](tl::expected<shell::Image, std::string> r) { promise->set_value(std::move(r)); });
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
    std::ofstream(fs::path(KORVANE_TEST_OUTPUT) / "desktop-drive-connected.png", std::ios::binary) << *png;
  });
  korvane_platform::fileprovider::Manager::wait_for_pending_requests();
}

}  // namespace
}  // namespace korvane_desktop_lib::testing
