// Connecting a Drive in a real window under Xvfb: the local web app's
// Connect button, the service's approval page, and back to the Drive page,
// which keeps its listing current and shows one state after Disconnect.
#include <korvane_platform/fileprovider/manager.h>
#include <korvane_platform/keychain/keychain.h>

#include "drive.h"
#include "gui_harness.h"

namespace korvane_desktop_lib::testing {
namespace {

// As run_desktop, but with the real sign-in answer, the keychain in a file
// and an updater that finds nothing.
void run_with_drive(korvane_workspace::Workspace& workspace, const TempFolder& home,
                    const std::function<void(Gui&)>& driver) {
  ::setenv("KORVANE_KEYCHAIN", "file", 1);
  GuiSetup setup;
  setup.path = "/drive";
  auto updater = std::make_shared<FakeUpdater>();
  updater->offline = true;
  setup.updater = [updater](shell::AppHandle) -> updates::ObtainUpdater {
    return [updater]() -> tl::expected<std::shared_ptr<updates::Updater>, std::string> { return updater; };
  };
  auto gate = std::make_shared<Desktop::Gate>();
  setup.sleep = [gate](std::chrono::seconds) {
    std::unique_lock lock(gate->mutex);
    gate->changed.wait(lock, [&] { return gate->open; });
  };
  setup.real_sign_in_answer = true;
  setup.own_instance_folder = true;
  run_desktop(workspace, home, std::move(setup), driver);
}

TEST(DriveGui, ConnectAllowBackConnectedAndDisconnect) {
  korvane_workspace::Workspace workspace;
  auto dana = korvane_workspace::seed_demo(workspace);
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

    gui.expect_not_blank("main", "desktop-drive-connected.png");

    // A file added elsewhere shows up without a reload, in reading order.
    ASSERT_TRUE(workspace.add_file(dana.id, korvane_workspace::Place::personal(), "apple.txt", "a\n"));
    const std::string names =
        "Array.from(document.querySelectorAll('#items li')).map(function (li) { return li.textContent; }).join('|')";
    ASSERT_TRUE(gui.page_until("main", names + ".indexOf('apple.txt') >= 0")) << gui.eval("main", names);
    EXPECT_EQ(gui.eval("main", names), json("Photos/|Projects/|apple.txt|Pitch|Welcome.txt"));

    // Disconnect: the page shows only the state it is in now.
    gui.eval("main", "document.getElementById('forget').click(), true");
    ASSERT_TRUE(gui.page_until("main", "document.getElementById('drive-state').dataset.connected === 'false'"));
    EXPECT_EQ(gui.eval("main", "document.getElementById('drive-notice').hidden"), json(true));

    // The log-out link ends the web session.
    EXPECT_EQ(gui.eval("main", "document.getElementById('log-out-form').hidden"), json(false));
    gui.eval("main", "document.getElementById('log-out').click(), true");
    ASSERT_TRUE(gui.page_until("main", "location.pathname === '/users/log-in/' && document.readyState === 'complete'"));
    EXPECT_EQ(gui.eval("main", "document.getElementById('signed-in-as').textContent"), json(""));
  });
  korvane_platform::fileprovider::Manager::wait_for_pending_requests();
}

}  // namespace
}  // namespace korvane_desktop_lib::testing
