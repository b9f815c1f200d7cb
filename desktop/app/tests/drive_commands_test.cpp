// The page commands on the headless shell: names, drive_status's answer,
// where drive_connect sends the window, and the two window commands.
#include <gtest/gtest.h>

#include "drive.h"
#include "fixture.h"
#include "windows.h"

namespace korvane_desktop_lib {
namespace {

using testing::Desktop;
using testing::expected_status;
using testing::write_file;

// Returns the reply as dumped JSON text, so that a test compares the complete answer with one
// string.
std::string status_of(Desktop& desktop) {
  auto reply = desktop.headless->simulate_page_call("main", "drive_status", nlohmann::json::object());
  EXPECT_TRUE(reply.ok);
  return reply.value.dump();
}

// The names differ from real commands by case, by extra letters or by missing ones. The last call
// shows that the properly spelled command does work in this setup, so the refusals come from the
// names.
TEST(DriveCommands, OnlyTheExactNamesAreTaken) {
  Desktop desktop;
  for (const char* name : {"Drive_status", "DRIVE_STATUS", "drive_statuses", "close_Window", "drive"}) {
    SCOPED_TRACE(name);
    auto reply = desktop.headless->simulate_page_call("main", name, nlohmann::json::object());
    EXPECT_FALSE(reply.ok);
  }
  EXPECT_TRUE(desktop.headless->simulate_page_call("main", "drive_status", nlohmann::json::object()).ok);
}

TEST(DriveCommands, StatusListsTheFileAndTheProblem) {
  Desktop desktop;
  // The problem is set through a free function and not through the Desktop object, so the test
  // clears it first to start from a known state.
  set_drive_problem(std::nullopt);
  EXPECT_EQ(status_of(desktop), expected_status("[]", "null"));
  // The file is written while the program is already running, so the command has to read it
  // afresh. Its origins come back in file order, and a repeated one is listed twice.
  write_file(desktop.home.path() / "config" / "korvane.desktop" / "drive.json",
             R"({"workspaces":[{"origin":"https://a.example.com"},{"origin":"https://b.example.com","user_id":"u"},
                               {"origin":"https://a.example.com"}]})");
  EXPECT_EQ(status_of(desktop),
            expected_status(R"(["https://a.example.com","https://b.example.com","https://a.example.com"])", "null"));
  // An entry without an origin adds nothing to the list, and doesn't make the command fail.
  write_file(desktop.home.path() / "config" / "korvane.desktop" / "drive.json", R"({"workspaces":[{"user_id":null}]})");
  set_drive_problem("That answer wasn't for this sign-in. Try again.");
  EXPECT_EQ(status_of(desktop), expected_status("[]", "\"That answer wasn't for this sign-in. Try again.\""));
  // A new connect clears it.
  ASSERT_TRUE(desktop.headless->simulate_page_call("main", "drive_connect", nlohmann::json::object()).ok);
  EXPECT_EQ(status_of(desktop), expected_status("[]", "null"));
}

// The origin and the path both come from the page the window shows at the time of the call. Query
// and fragment are dropped: "/drive?tab=files#top" is remembered as "/drive". In the last case the
// host is lower-cased and 443, the default port of https, disappears from the origin.
TEST(DriveCommands, ConnectTakesTheOriginAndRemembersThePath) {
  struct Case {
    const char* page;
    const char* origin;
    const char* path;
  } cases[] = {
      {"https://app.example.com/drive?tab=files#top", "https://app.example.com", "/drive"},
      {"https://mail.example.com/docs/a?x", "https://mail.example.com", "/docs/a"},
      {"https://Mail.Example.com:443/", "https://mail.example.com", "/"},
  };
  Desktop desktop;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.page);
    ASSERT_TRUE(desktop.headless->simulate_navigation("main", c.page));
    auto reply = desktop.headless->simulate_page_call("main", "drive_connect", nlohmann::json::object());
    ASSERT_TRUE(reply.ok) << reply.value;
    EXPECT_TRUE(reply.value.is_null());
    EXPECT_EQ(drive_from(), c.path);
    // The guard lives for one pass of the loop, so the mutex is free again before the next
    // drive_connect.
    std::lock_guard lock(drive::PENDING().mutex);
    ASSERT_TRUE(drive::PENDING().pending);
    EXPECT_EQ(drive::PENDING().pending->origin, c.origin);
    // Searching backwards from position 0 can match only at the start, which makes this a prefix
    // test. The parameters after client_id are left out of the comparison.
    EXPECT_EQ(desktop.main().url.rfind(std::string(c.origin) + "/oauth/authorize?client_id=korvane-desktop&", 0), 0u);
  }
}

// The web view refusing the sign-in page is the command's failure; the
// pending sign-in stays, as the next connect replaces it.
TEST(DriveCommands, ConnectAnswersAFailedNavigationWithItsError) {
  Desktop desktop;
  ASSERT_TRUE(desktop.headless->simulate_navigation("main", "https://app.example.com/drive"));
  desktop.headless->fail_navigations("the web view is gone");
  auto reply = desktop.headless->simulate_page_call("main", "drive_connect", nlohmann::json::object());
  ASSERT_FALSE(reply.ok);
  EXPECT_EQ(reply.value, "the web view is gone");
  EXPECT_EQ(desktop.main().url, "https://app.example.com/drive");
  {
    std::lock_guard lock(drive::PENDING().mutex);
    EXPECT_TRUE(drive::PENDING().pending);
  }
  // From another thread too, the caller learns of it.
  auto main = desktop.handle->get_window("main");
  auto went = main->navigate("https://app.example.com/docs/1");
  ASSERT_FALSE(went);
  EXPECT_EQ(went.error().text(), "the web view is gone");
  // An empty text ends the simulated failure, as the successful navigation below shows.
  desktop.headless->fail_navigations("");
  EXPECT_TRUE(main->navigate("https://app.example.com/docs/1"));
  EXPECT_EQ(desktop.main().url, "https://app.example.com/docs/1");
}

TEST(DriveCommands, ConnectRefusesPagesThatAreNotTheService) {
  Desktop desktop;
  {
    // The pending sign-in is shared by the whole process and an earlier test may have left one.
    // Without this reset the final check could fail over a sign-in that this call didn't start.
    std::lock_guard lock(drive::PENDING().mutex);
    drive::PENDING().pending.reset();
  }
  // The shell's own pages may call it, but their origin is "null".
  std::string local = "korvane-app://localhost/index.html";
  ASSERT_TRUE(desktop.headless->simulate_navigation("main", local));
  auto reply = desktop.headless->simulate_page_call("main", "drive_connect", nlohmann::json::object());
  ASSERT_FALSE(reply.ok);
  EXPECT_EQ(reply.value, "Only the service's own pages can connect a Drive.");
  EXPECT_EQ(desktop.main().url, local);
  std::lock_guard lock(drive::PENDING().mutex);
  EXPECT_FALSE(drive::PENDING().pending);
}

TEST(DriveCommands, CloseWindowClosesPopupsOnly) {
  Desktop desktop;
  auto popup = desktop.handle->create_window(popup_attributes(*desktop.handle, "https://app.example.com/mail/1"));
  ASSERT_TRUE(popup);
  std::string label = popup->label();
  // Both callers get the same successful null reply, so the main window's request is ignored
  // without an error. What tells them apart is the list of windows left at the end.
  for (const std::string& caller : {std::string("main"), label}) {
    auto reply = desktop.headless->simulate_page_call(caller, "close_window", nlohmann::json::object());
    ASSERT_TRUE(reply.ok);
    EXPECT_TRUE(reply.value.is_null());
  }
  // Closing may still be queued on the main thread; running an empty task there lets the earlier
  // work finish before the labels are read.
  desktop.headless->run_sync([] {});
  EXPECT_EQ(desktop.headless->labels(), std::vector<std::string>{"main"});
}

TEST(DriveCommands, ShowDownloadRevealsTheNewestOfThatName) {
  Desktop desktop;
  auto finish = [&](const std::string& path) {
    // The two report.pdf paths have equal lengths and so share an address. That does no harm,
    // because each download is finished before the next one starts.
    std::string url = "https://app.example.com/files/" + std::to_string(path.size());
    ASSERT_TRUE(desktop.headless->simulate_download_request("main", url, path));
    desktop.headless->simulate_download_finished("main", url, path, true);
  };
  auto folder = desktop.home.path().string();
  finish(folder + "/a/report.pdf");
  finish(folder + "/b/report.pdf");
  finish(folder + "/b/other.txt");
  // The page gets this name with U+FFFD in place of the bad byte, so it asks by that spelling. The
  // match must use the same replaced form, while the path revealed keeps the raw byte.
  finish(folder + "/c/r\xff.pdf");
  struct Case {
    const char* name;
    std::vector<std::string> revealed;
  } cases[] = {
      {"report.pdf", {folder + "/b/report.pdf"}},
      {"Report.pdf", {}},
      {"missing.pdf", {}},
      {"r\xEF\xBF\xBD.pdf", {folder + "/c/r\xff.pdf"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The launcher's record grows over all cases, so only what was added after this count belongs
    // to the present one.
    auto before = desktop.launcher->revealed().size();
    auto reply = desktop.headless->simulate_page_call("main", "show_download", {{"name", c.name}});
    ASSERT_TRUE(reply.ok);
    EXPECT_TRUE(reply.value.is_null());
    auto revealed = desktop.launcher->revealed();
    EXPECT_EQ(std::vector<std::string>(revealed.begin() + static_cast<long>(before), revealed.end()), c.revealed);
  }
}

}  // namespace
}  // namespace korvane_desktop_lib
