// The program on the headless backend: start-up, windows, navigation, link
// files, deep links, the menu, and the exit step.
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>

#include <gtest/gtest.h>

#include <korvane_platform/shell/plugins/deep_link.h>

#include "fixture.h"
#include "page_scripts.h"
#include "windows.h"

namespace korvane_desktop_lib {
namespace {

using testing::Desktop;
using testing::write_file;
namespace shell = korvane_platform::shell;

// Runs the whole program against a headless backend and checks what a person or the system would
// notice. Each test builds a Desktop, optionally from a Setup with arguments, app address or
// updater, then raises events through headless or handle. Results are read back from window
// records, the launcher's list of opened addresses, the recorded sign-in answers and the fake
// updater's counters. Setup values must be in place before the Desktop is built, because start-up
// already acts on them. Where work arrives by an event or the instance socket, an empty run_sync
// comes before the checks.
std::string link_json(std::string_view url) {
  return R"({"app":"example.com","kind":"doc","id":"d1","url":")" + std::string(url) + "\"}\n";
}

TEST(Startup, MainWindowAsCreated) {
  Desktop desktop;
  auto main = desktop.main();
  EXPECT_EQ(main.plan.url, "https://app.example.com");
  EXPECT_EQ(main.plan.title, "Korvane");
  EXPECT_EQ(main.plan.inner_size, (shell::LogicalSize{1280, 820}));
  EXPECT_EQ(main.plan.min_inner_size, (shell::LogicalSize{720, 520}));
  EXPECT_TRUE(main.plan.transparent_title_bar);
  EXPECT_FALSE(main.plan.drag_drop_enabled);
  EXPECT_TRUE(main.visible);
  // Our three scripts come last, in order, after the shell's and plugins'.
  const auto& scripts = main.plan.scripts;
  // The indexes below count back from an unsigned size, which would wrap with fewer than three
  // scripts.
  ASSERT_GE(scripts.size(), 3u);
  EXPECT_EQ(scripts[scripts.size() - 3], page_scripts::LINK_SCRIPT);
  EXPECT_EQ(scripts[scripts.size() - 2], page_scripts::TITLE_BAR_SCRIPT);
  EXPECT_EQ(scripts[scripts.size() - 1], page_scripts::PASSKEY_SCRIPT);
  // The menu carries "Paste and Match Style" after Paste.
  auto menu = desktop.headless->menu();
  ASSERT_TRUE(menu);
  ASSERT_GE(menu->items.size(), 2u);
  // Index 1 is the Edit menu and index 6 the place right after Paste, so a change to the default
  // menu's order shows up here.
  EXPECT_EQ(menu->items[1].items[6].id, "paste-plain");
}

TEST(Startup, HiddenAnywhereStartsHiddenAndReopenShows) {
  Desktop::Setup setup;
  // The option stands last, after a file argument, so a check of only the first argument would
  // miss it.
  setup.args = {"/usr/bin/korvane-desktop", "x.korvanedoc", "--hidden"};
  Desktop desktop(setup);
  EXPECT_FALSE(desktop.main().visible);
  desktop.headless->simulate_reopen();
  EXPECT_TRUE(desktop.main().visible);
  EXPECT_TRUE(desktop.main().focused);
}

// Reopening shows main but doesn't restore it from minimized. A second launch does both, as the
// LinkFiles tests below check.
TEST(Startup, ReopenLeavesAMinimizedMainMinimizedButShowsIt) {
  Desktop desktop;
  ASSERT_TRUE(desktop.handle->get_window("main")->minimize());
  ASSERT_TRUE(desktop.handle->get_window("main")->hide());
  desktop.headless->simulate_reopen();
  EXPECT_TRUE(desktop.main().minimized);
  EXPECT_TRUE(desktop.main().visible);
}

TEST(Startup, StagingCapabilityOnlyForTheStagingDomain) {
  // The call site stays the same throughout; only the app address given at start-up varies, so
  // that alone decides the answer.
  shell::CallSite site{"main", "https://app.example-staging.net/drive", false};
  for (const char* app : {"https://example-staging.net", "https://app.example-staging.net"}) {
    Desktop::Setup setup;
    setup.app_url = app;
    setup.staging_domain = "example-staging.net";
    // Built inside the loop, so each program is gone before the next one starts.
    Desktop desktop(setup);
    EXPECT_TRUE(desktop.handle->allows("drive_status", site)) << app;
  }
  {
    Desktop::Setup setup;
    // Ends with the staging domain's text but isn't below it, so the capability must not be
    // granted.
    setup.app_url = "https://xexample-staging.net";
    setup.staging_domain = "example-staging.net";
    Desktop desktop(setup);
    EXPECT_FALSE(desktop.handle->allows("drive_status", site));
  }
}

// The result of simulate_close_request tells whether the window really closed: false for main,
// which is only hidden and can come back, true for a popup.
TEST(Windows, ClosingMainHidesItClosingAPopupClosesIt) {
  Desktop desktop;
  EXPECT_FALSE(desktop.headless->simulate_close_request("main"));
  EXPECT_FALSE(desktop.main().visible);
  EXPECT_FALSE(desktop.main().destroyed);

  desktop.headless->simulate_new_window("main", "https://app.example.com/docs/d1");
  // A popup has no other handle: its label is computed again from the exact address it was opened
  // with.
  std::string popup = popup_label("https://app.example.com/docs/d1");
  EXPECT_TRUE(desktop.headless->simulate_close_request(popup));
  // The backend keeps the record of a destroyed window, so it can still be read here.
  EXPECT_TRUE(desktop.headless->window(popup)->destroyed);
}

TEST(Windows, OwnAddressGetsOnePopupFocusedAgainOnTheSecondRequest) {
  Desktop desktop;
  const std::string doc = "https://docs.example.com/docs/d1";
  desktop.headless->simulate_new_window("main", doc);
  const std::string label = popup_label(doc);
  auto popup = desktop.headless->window(label);
  ASSERT_TRUE(popup);
  EXPECT_EQ(popup->plan.url, doc);
  EXPECT_EQ(popup->plan.inner_size, (shell::LogicalSize{820, 900}));
  EXPECT_EQ(popup->plan.min_inner_size, (shell::LogicalSize{420, 360}));
  EXPECT_FALSE(popup->plan.transparent_title_bar);
  // In main the title bar and passkey scripts follow the link script; in a popup the link script
  // is the last one.
  EXPECT_EQ(popup->plan.scripts.back(), page_scripts::LINK_SCRIPT);

  // Minimized and without focus, so that the second request has something visible to undo.
  ASSERT_TRUE(desktop.handle->get_window(label)->minimize());
  desktop.headless->simulate_focus(label, false);
  desktop.headless->simulate_new_window(label, doc);  // a popup asks too
  // Same text, same label: the request reuses the popup, and the list still holds just two
  // windows.
  EXPECT_EQ(desktop.headless->labels(), (std::vector<std::string>{"main", label}));
  EXPECT_FALSE(desktop.headless->window(label)->minimized);
  EXPECT_TRUE(desktop.headless->window(label)->focused);

  desktop.headless->simulate_new_window("main", doc + "#x");
  // The fragment changes the label, so this is a third window beside main and the first popup.
  EXPECT_EQ(desktop.headless->labels().size(), 3u);

  desktop.headless->simulate_title_change(label, "Plans");
  EXPECT_EQ(desktop.headless->window(label)->title, "Plans");
}

// Nine addresses are asked for and four reach the system's opener, in the order of asking. The
// http address of the app's own host is among them, because without https it isn't an own address
// and gets no popup. These requests count as made with a gesture, or the opener would have
// received none of them.
TEST(Windows, OtherAddressesGoToTheSystemOpenerOrNowhere) {
  Desktop desktop;
  for (const char* url : {"https://example.org/a", "http://app.example.com/docs/1", "mailto:a@example.org",
                          "tel:+15551234", "blob:https://app.example.com/1", "data:text/plain,hi",
                          "file:///etc/passwd", "korvane://open?url=x", "about:blank"})
    desktop.headless->simulate_new_window("main", url);
  EXPECT_EQ(desktop.launcher->opened(),
            (std::vector<std::string>{"https://example.org/a", "http://app.example.com/docs/1",
                                      "mailto:a@example.org", "tel:+15551234"}));
  EXPECT_EQ(desktop.headless->labels(), std::vector<std::string>{"main"});
}

// What a page asks the opener to open reaches the system's handler as the
// address the scope check read, never as the page's own text.
// Any frame, a foreign one too, can ask for a window without the person
// doing anything: the system's handler opens only on a gesture, while own
// pages keep their popups.
TEST(Windows, OutsideAddressesNeedTheirGesture) {
  // Each row names one request and where it may end up: with the system's handler, in a popup, or
  // nowhere. No row has both.
  struct Case {
    std::string url;
    bool gesture;
    bool opened;  // by the system's handler
    bool popup;
  } cases[] = {
      {"https://example.org/ad", false, false, false},
      {"https://example.org/ad", true, true, false},
      {"mailto:a@example.org", false, false, false},
      {"tel:+15551234", true, true, false},
      {"https://app.example.com/docs/1", false, false, true},
      {"https://app.example.com/docs/2", true, false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url + (c.gesture ? " with a gesture" : " without"));
    // A fresh program for each row, so the counts below start at no opened addresses and one
    // window.
    Desktop desktop;
    desktop.headless->simulate_new_window("main", c.url, c.gesture);
    EXPECT_EQ(desktop.launcher->opened().size(), c.opened ? 1u : 0u);
    // Main is in the list too, so a popup makes two.
    EXPECT_EQ(desktop.headless->labels().size(), c.popup ? 2u : 1u);
  }
}

TEST(Windows, TheOpenerHandsOnTheCheckedAddress) {
  Desktop desktop;
  // Puts main on a page of the service first, since the calls below are made as that page.
  ASSERT_TRUE(desktop.headless->simulate_navigation("main", "https://app.example.com/drive"));
  // The text is parsed and written out again before it is handed on. In the first row the spaces
  // become %20, so "--new-window" stays part of one address and can't arrive as an argument of its
  // own. In the second the leading space goes and the scheme and host are lowered, while the path
  // keeps its text apart from the encoded space.
  const std::pair<std::string, std::string> cases[] = {
      {"https://example.com/ --new-window file:///etc/passwd", "https://example.com/%20--new-window%20file:///etc/passwd"},
      {" HTTPS://Example.COM/a b?q=1 2", "https://example.com/a%20b?q=1%202"},
      {"mailto:a@example.org", "mailto:a@example.org"},
  };
  std::vector<std::string> expected;
  for (const auto& [given, opened] : cases) {
    SCOPED_TRACE(given);
    auto reply = desktop.headless->simulate_page_call("main", "plugin:opener|open_url", {{"url", given}});
    EXPECT_TRUE(reply.ok) << reply.value;
    expected.push_back(opened);
  }
  // Compared as a whole list, so an extra or reordered opening fails as well.
  EXPECT_EQ(desktop.launcher->opened(), expected);
}

// In main the navigation is refused and the address goes to the sign-in code instead, leaving the
// page where it was. A popup loads the same address like any other, and no answer is recorded.
TEST(Windows, SignInAnswerNeverLoadsInMainButDoesInAPopup) {
  Desktop desktop;
  const std::string answer = "korvane://oauth?state=s&code=c";
  EXPECT_FALSE(desktop.headless->simulate_navigation("main", answer));
  EXPECT_EQ(desktop.answers(), std::vector<std::string>{answer});
  EXPECT_NE(desktop.main().url, answer);
  // The refusal applies to that one address; main can still navigate afterwards.
  EXPECT_TRUE(desktop.headless->simulate_navigation("main", "https://app.example.com/drive"));

  desktop.headless->simulate_new_window("main", "https://app.example.com/x");
  EXPECT_TRUE(desktop.headless->simulate_navigation(popup_label("https://app.example.com/x"), answer));
  // Still one: the answer from main, with nothing added by the popup.
  EXPECT_EQ(desktop.answers().size(), 1u);
}

TEST(DeepLinks, BatchWhileRunningSplitsAnswersFromHandOvers) {
  Desktop desktop;
  // Hidden first, so the visibility check below shows that the hand-over brought main back.
  desktop.handle->get_window("main")->hide();
  const std::string log_in = "https://app.example.com/users/log-in/sso";
  // Two strings in braces make a JSON array here; the event carries it as text, hence the dump.
  nlohmann::json batch = {"korvane://oauth?state=s&code=c", "korvane://open?url=" + log_in};
  desktop.handle->emit(shell::deep_link::OPENED_EVENT, batch.dump());
  // Runs nothing itself; it is here for the order, so that the batch has been handled before the
  // results are read.
  desktop.headless->run_sync([] {});
  EXPECT_EQ(desktop.answers(), std::vector<std::string>{"korvane://oauth?state=s&code=c"});
  EXPECT_EQ(desktop.main().url, log_in);
  EXPECT_TRUE(desktop.main().visible);
  EXPECT_TRUE(desktop.main().focused);

  // One address that does not parse spoils the whole batch.
  nlohmann::json spoiled = {"korvane://oauth?state=t", "no address"};
  desktop.handle->emit(shell::deep_link::OPENED_EVENT, spoiled.dump());
  desktop.headless->run_sync([] {});
  // The first address of the spoiled batch is a proper answer, yet the count stays at one: the
  // batch is taken whole or not at all.
  EXPECT_EQ(desktop.answers().size(), 1u);
}

// A page can't raise the system's batch, and a system batch reaches the
// pages without its sign-in answers.
TEST(DeepLinks, PagesCannotForgeBatchesAndNeverSeeAnswers) {
  Desktop desktop;
  ASSERT_TRUE(desktop.headless->simulate_navigation("main", "https://app.example.com/drive"));
  const std::string log_in = "https://app.example.com/users/log-in/sso";
  // Holds both an answer and a hand-over link, so a forged batch that got through would show in
  // the answers or in main's address.
  const std::string forged = nlohmann::json({"korvane://oauth?state=forged&code=x", "korvane://open?url=" + log_in}).dump();
  // Both ways a page can raise an event have to refuse this name.
  for (const char* command : {"plugin:event|emit", "plugin:event|emit_to"}) {
    SCOPED_TRACE(command);
    auto reply = desktop.headless->simulate_page_call(
        "main", command, {{"event", shell::deep_link::OPENED_EVENT}, {"payload", forged}, {"target", "main"}});
    EXPECT_FALSE(reply.ok);
  }
  desktop.headless->run_sync([] {});
  EXPECT_TRUE(desktop.answers().empty());
  EXPECT_EQ(desktop.main().url, "https://app.example.com/drive");

  // The page must be listening before the system's batch comes, or the check of what it received
  // would have nothing to look at.
  ASSERT_TRUE(desktop.headless
                  ->simulate_page_call("main", "plugin:event|listen", {{"event", shell::deep_link::OPENED_EVENT}})
                  .ok);
  // (A hand-over link the program doesn't follow, so that the page stays.)
  const std::string other = "korvane://open?url=https://example.org/users/log-in/";
  desktop.headless->simulate_opened({"korvane://oauth?state=s&code=c", other});
  desktop.headless->run_sync([] {});
  // The program itself still gets the answer; it is only taken out of what the page sees.
  EXPECT_EQ(desktop.answers(), std::vector<std::string>{"korvane://oauth?state=s&code=c"});
  auto events = desktop.main().events;
  ASSERT_EQ(events.size(), 1u);
  // The payload is a string that holds JSON, so it is parsed once more before comparing. What is
  // left is an array with just the hand-over link.
  EXPECT_EQ(nlohmann::json::parse(events[0].payload.get<std::string>()), nlohmann::json({other}));
}

TEST(DeepLinks, AtLaunchOnlyHandOversCountAndLinkFilesOpen) {
  testing::TempFolder files;
  write_file(files.path() / "Plan.korvanedoc", link_json("https://app.example.com/docs/d1"));
  Desktop::Setup setup;
  // The same kind of answer that counts in a running program is ignored among the arguments of a
  // first launch.
  setup.args = {"/usr/bin/korvane-desktop", "korvane://oauth?state=s&code=c",
                "korvane://open?url=https://app.example.com/users/log-in/", (files.path() / "Plan.korvanedoc").string()};
  Desktop desktop(setup);
  EXPECT_TRUE(desktop.answers().empty());
  // The hand-over loads first and the link file after it, so the log-in page is found only in the
  // history, while the current address is the document's.
  auto history = desktop.main().history;
  EXPECT_NE(std::find(history.begin(), history.end(), "https://app.example.com/users/log-in/"), history.end());
  EXPECT_EQ(desktop.main().url, "https://app.example.com/docs/d1");
}

TEST(LinkFiles, OpenedEventSkipsNonFileAddresses) {
  testing::TempFolder files;
  write_file(files.path() / "A B.korvanesheet", link_json("https://app.example.com/sheets/s1"));
  Desktop desktop;
  desktop.headless->simulate_opened(
      {"https://example.org/", "file://" + (files.path() / "A%20B.korvanesheet").string()});
  EXPECT_EQ(desktop.main().url, "https://app.example.com/sheets/s1");
}

// A later launch of the program, as it reaches the first over the
// instance socket; returns once the first has taken it whole.
void launch_again(Desktop& desktop, const std::vector<std::string>& args, const std::string& cwd) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // A failed assertion only leaves this function, so callers wrap the call in
  // ASSERT_NO_FATAL_FAILURE to stop as well.
  ASSERT_GE(fd, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // Has to match the path the program listens on, which lies inside this fixture's own home
  // folder.
  std::string path = (desktop.home.path() / "instance" / "korvane.desktop.sock").string();
  // Copies the closing zero too; the path with it must fit into sun_path, 108 bytes on Linux.
  std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
  ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  std::string message = nlohmann::json({{"args", args}, {"cwd", cwd}}).dump();
  // The message has no length or end mark of its own. Shutting down the writing side afterwards is
  // what tells the reader that it is complete.
  ASSERT_EQ(::write(fd, message.data(), message.size()), static_cast<ssize_t>(message.size()));
  ::shutdown(fd, SHUT_WR);
  // The first closes the connection once the launch is handled.
  char buffer[256];
  while (::read(fd, buffer, sizeof buffer) > 0) {
  }
  ::close(fd);
  // The loop gets its turn after the connection has closed, so the effects on windows are there
  // when the caller looks.
  desktop.headless->run_sync([] {});
}

TEST(LinkFiles, SecondLaunchRestoresMainAndOpensFilesBelowItsFolder) {
  testing::TempFolder files;
  write_file(files.path() / "sub" / "Deck.korvaneslides", link_json("https://app.example.com/slides/p1"));
  Desktop desktop;
  auto main = desktop.handle->get_window("main");
  // Both states are set, because a second launch has to undo each of them.
  ASSERT_TRUE(main->minimize());
  ASSERT_TRUE(main->hide());
  // The relative names are resolved against the folder sent with the launch, not the first
  // program's own. The missing file comes last and must neither fail the launch nor replace the
  // page opened before it.
  ASSERT_NO_FATAL_FAILURE(launch_again(
      desktop, {"/usr/bin/korvane-desktop", "sub/Deck.korvaneslides", "missing.korvanedoc"}, files.path().string()));
  EXPECT_EQ(desktop.main().url, "https://app.example.com/slides/p1");
  EXPECT_FALSE(desktop.main().minimized);
  EXPECT_TRUE(desktop.main().visible);
  EXPECT_TRUE(desktop.main().focused);
}

// On this desktop the second launch is what the system's open and activate
// requests are: its link files, hand-over links and sign-in answers take
// the program's own paths, and a bare launch brings main back.
TEST(LinkFiles, SecondLaunchTakesTheOpenedAndReopenPaths) {
  testing::TempFolder files;
  write_file(files.path() / "Plan.korvanedoc", link_json("https://app.example.com/docs/d1"));
  Desktop desktop;
  // The file is given as an absolute address, so the folder "/" plays no part in finding it.
  ASSERT_NO_FATAL_FAILURE(launch_again(desktop,
                                       {"/usr/bin/korvane-desktop", "file://" + (files.path() / "Plan.korvanedoc").string(),
                                        "korvane://oauth?state=s&code=c"},
                                       "/"));
  EXPECT_EQ(desktop.main().url, "https://app.example.com/docs/d1");
  // Unlike at a first launch, an answer passed to a program already running is taken.
  EXPECT_EQ(desktop.answers(), std::vector<std::string>{"korvane://oauth?state=s&code=c"});

  const std::string log_in = "https://app.example.com/users/log-in/sso";
  ASSERT_NO_FATAL_FAILURE(launch_again(desktop, {"/usr/bin/korvane-desktop", "korvane://open?url=" + log_in}, "/"));
  EXPECT_EQ(desktop.main().url, log_in);

  ASSERT_TRUE(desktop.handle->get_window("main")->hide());
  // Only the program's own name is sent, with nothing to open, so showing main is the whole
  // effect.
  ASSERT_NO_FATAL_FAILURE(launch_again(desktop, {"/usr/bin/korvane-desktop"}, "/"));
  EXPECT_TRUE(desktop.main().visible);
  EXPECT_TRUE(desktop.main().focused);
}

// Outside a desktop environment xdg-open asks xdg-mime for the file's type:
// the registration must make it a link file by its name, although its
// content reads as JSON, so that the program (here a stand-in that records
// what it was given) opens it.
TEST(LinkFiles, PlainXdgOpenHandsALinkFileToTheRegisteredProgram) {
  const char* display = std::getenv("DISPLAY");
  if (!display || !*display) GTEST_SKIP() << "xdg-open looks for a program only with a display: run under xvfb-run";
  testing::TempFolder files;
  const auto opened = files.path() / "opened";
  const auto program = files.path() / "korvane-desktop";
  write_file(program, "#!/bin/sh\nprintf '%s\\n' \"$@\" >'" + opened.string() + "'\n");
  ::chmod(program.c_str(), 0700);
  // The space in the name is deliberate: it tests the quoting on the way through xdg-open.
  const auto link = files.path() / "Meeting notes.korvanedoc";
  write_file(link, link_json("https://app.example.com/docs/d1"));

  Desktop::Setup setup;
  // Set before the Desktop is built, because start-up writes the registration that xdg-open will
  // read.
  setup.registered_program = program.string();
  Desktop desktop(setup);

  // The session: the program's home and folders, no desktop environment.
  const auto& home = desktop.home.path();
  // Built from nothing and not copied from this process, so no variable naming a desktop
  // environment gets through. The home and XDG folders point at the fixture, where the
  // registration is.
  std::vector<std::string> environment = {
      "HOME=" + home.string(), "XDG_CONFIG_HOME=" + (home / "config").string(),
      "XDG_DATA_HOME=" + (home / "data").string(), "XDG_CACHE_HOME=" + (home / "cache").string(),
      "PATH=" + std::string(std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin"),
      "DISPLAY=" + std::string(display)};
  // Kept so that asking the bus starts no bus of its own.
  if (const char* bus = std::getenv("DBUS_SESSION_BUS_ADDRESS")) environment.push_back("DBUS_SESSION_BUS_ADDRESS=" + std::string(bus));
  std::vector<char*> envp;
  // These pointers lead into the strings of environment, so that vector must not change from here
  // until the spawn.
  for (auto& e : environment) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::string target = link.string();
  char* argv[] = {const_cast<char*>("xdg-open"), target.data(), nullptr};
  pid_t pid = 0;
  // Returns the error number itself and doesn't set errno, so zero is the only success.
  ASSERT_EQ(::posix_spawnp(&pid, "xdg-open", nullptr, nullptr, argv, envp.data()), 0);
  int status = 0;
  // A signal can interrupt the wait; only that case is retried.
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "xdg-open's status " << status;
  std::ifstream in(opened);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()), target + "\n");
}

TEST(Menu, PastePlainGoesToTheFocusedWindowOnly) {
  Desktop desktop;
  desktop.headless->simulate_new_window("main", "https://app.example.com/x");
  const std::string popup = popup_label("https://app.example.com/x");
  // Focus is moved by hand in two steps, so that exactly one window, the popup, has it when the
  // menu entry is chosen.
  desktop.headless->simulate_focus("main", false);
  desktop.headless->simulate_focus(popup, true);
  desktop.headless->simulate_menu("paste-plain");
  // An id the program doesn't know must leave the count at one.
  desktop.headless->simulate_menu("something-else");
  EXPECT_EQ(desktop.headless->window(popup)->plain_pastes, 1);
  EXPECT_EQ(desktop.main().plain_pastes, 0);

  desktop.headless->simulate_focus(popup, false);
  desktop.headless->simulate_menu("paste-plain");
  // With no window in focus the paste goes nowhere; it doesn't fall back to main or to the last
  // focused window.
  EXPECT_EQ(desktop.headless->window(popup)->plain_pastes, 1);
}

TEST(Exit, QuitInstallsAParkedUpdateAndNothingOtherwise) {
  {
    // The inner block ends this program before the second one starts with its own updater.
    Desktop desktop;  // nothing published
    desktop.quit();
    EXPECT_EQ(desktop.exit_code, 0);
    EXPECT_EQ(desktop.updater->installs, 0);
    EXPECT_EQ(desktop.updater->verifies, 0);
  }
  Desktop::Setup setup;
  // The test keeps its own share of the updater, so it can set the offer before start-up and read
  // the counters after quitting.
  setup.updater = std::make_shared<testing::FakeUpdater>();
  setup.updater->offer = updates::Update{"0.2.0", "https://example.com/u", "sig"};
  Desktop desktop(setup);
  {
    // downloads changes on another thread, so it is read under the updater's mutex; the condition
    // is checked again at each wake-up.
    std::unique_lock lock(setup.updater->mutex);
    setup.updater->changed.wait(lock, [&] { return setup.updater->downloads == 1; });
  }
  // The update thread parks right after the download returns.
  while (!updates::parked()) std::this_thread::yield();
  // Quitting earlier could find nothing parked, and then nothing would be installed.
  desktop.quit();
  EXPECT_EQ(setup.updater->installs, 1);
  // Names the version offered above, which shows that the downloaded program is the one that was
  // installed.
  EXPECT_EQ(setup.updater->installed, "program 0.2.0");
}

}  // namespace
}  // namespace korvane_desktop_lib
