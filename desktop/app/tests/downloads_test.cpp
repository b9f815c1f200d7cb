// Downloads as the page and the desktop see them.
#include <gtest/gtest.h>

#include "fixture.h"
#include "windows.h"

namespace korvane_desktop_lib {
namespace {

using testing::Desktop;

// Builds the whole script a window should have run. The tests compare it as text, so key order and
// spacing in the JSON count as well.
std::string event(std::string_view detail) {
  return "window.dispatchEvent(new CustomEvent('korvane:download', { detail: " + std::string(detail) + " }))";
}

TEST(Downloads, StartedThenDoneGoToTheAskingWindowOnly) {
  Desktop desktop;
  const std::string doc = "https://app.example.com/docs/d1";
  desktop.headless->simulate_new_window("main", doc);
  // popup_label is a pure function of the address, so the test can work out the popup's label
  // without asking the shell for it.
  const std::string popup = popup_label(doc);
  ASSERT_TRUE(desktop.headless->window(popup));

  auto dest = desktop.headless->simulate_download_request(popup, "https://app.example.com/f/1", "/tmp/dl/Plan.pdf");
  EXPECT_EQ(dest, "/tmp/dl/Plan.pdf");  // left as the shell proposed
  desktop.headless->simulate_download_finished(popup, "https://app.example.com/f/1", "/tmp/dl/Plan.pdf", true);

  EXPECT_EQ(desktop.headless->window(popup)->evaluated,
            (std::vector<std::string>{event(R"({"name":"Plan.pdf","state":"started"})"),
                                      event(R"({"name":"Plan.pdf","state":"done"})")}));
  // The main window opened the popup but didn't ask for the download, so it must not hear of it.
  EXPECT_TRUE(desktop.main().evaluated.empty());
  EXPECT_EQ(desktop.notices(), std::vector<std::string>{"/tmp/dl/Plan.pdf"});
  EXPECT_EQ(finished_downloads(), std::vector<std::string>{"/tmp/dl/Plan.pdf"});
}

// A failure reaches both stderr and the page, with the shell's reason where there is one and "the
// download failed" where there is none. The list of finished downloads and the notices stay empty.
TEST(Downloads, FailedIsToldWithItsReasonButNotKeptOrAnnounced) {
  Desktop desktop;
  ::testing::internal::CaptureStderr();
  desktop.headless->simulate_download_request("main", "https://app.example.com/f/1", "/tmp/dl/a.txt");
  desktop.headless->simulate_download_finished("main", "https://app.example.com/f/1", std::nullopt, false,
                                               "couldn't make /home/u/Downloads: Permission denied");
  desktop.headless->simulate_download_request("main", "https://app.example.com/f/2", "/tmp/dl/b.txt");
  desktop.headless->simulate_download_finished("main", "https://app.example.com/f/2", std::nullopt, false);
  // A finish whose request was never seen has no effect.
  desktop.headless->simulate_download_finished("main", "https://app.example.com/f/9", "/tmp/dl/z", true);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "a.txt: download failed: couldn't make /home/u/Downloads: Permission denied\n"
            "b.txt: download failed: the download failed\n");

  EXPECT_EQ(desktop.main().evaluated,
            (std::vector<std::string>{
                event(R"({"name":"a.txt","state":"started"})"),
                event(R"({"name":"a.txt","reason":"couldn't make /home/u/Downloads: Permission denied","state":"failed"})"),
                event(R"({"name":"b.txt","state":"started"})"),
                event(R"({"name":"b.txt","reason":"the download failed","state":"failed"})")}));
  EXPECT_TRUE(desktop.notices().empty());
  EXPECT_TRUE(finished_downloads().empty());
}

// Two downloads of one address can't be told apart by that address, so the oldest open request is
// taken first. The path given at the finish doesn't change this: the first finish names "a
// (1).txt", yet the event and the kept path are those of "a.txt", the first request.
TEST(Downloads, TwoOfOneAddressFinishInRequestOrder) {
  Desktop desktop;
  const std::string url = "https://app.example.com/f/1";
  desktop.headless->simulate_download_request("main", url, "/tmp/dl/a.txt");
  desktop.headless->simulate_download_request("main", url, "/tmp/dl/a (1).txt");
  desktop.headless->simulate_download_finished("main", url, "/tmp/dl/a (1).txt", true);
  desktop.headless->simulate_download_finished("main", url, "/tmp/dl/a.txt", false);

  auto evaluated = desktop.main().evaluated;
  // Two started events come first, so the finishes are at indexes 2 and 3.
  ASSERT_EQ(evaluated.size(), 4u);
  EXPECT_EQ(evaluated[2], event(R"({"name":"a.txt","state":"done"})"));
  EXPECT_EQ(evaluated[3], event(R"({"name":"a (1).txt","reason":"the download failed","state":"failed"})"));
  EXPECT_EQ(finished_downloads(), std::vector<std::string>{"/tmp/dl/a.txt"});
}

// With 51 downloads finished and room for 50, number 1 drops out. The front is then 51 and the
// back is 2.
TEST(Downloads, KeepsTheLastFiftyNewestFirst) {
  Desktop desktop;
  for (int i = 1; i <= 51; ++i) {
    std::string url = "https://app.example.com/f/" + std::to_string(i);
    std::string path = "/tmp/dl/" + std::to_string(i);
    desktop.headless->simulate_download_request("main", url, path);
    desktop.headless->simulate_download_finished("main", url, path, true);
  }
  auto done = finished_downloads();
  ASSERT_EQ(done.size(), 50u);
  EXPECT_EQ(done.front(), "/tmp/dl/51");
  EXPECT_EQ(done.back(), "/tmp/dl/2");
}

TEST(Downloads, NamesReachThePageAsJsonText) {
  EXPECT_EQ(download_event_script("/tmp/Résumé ✓.pdf", "done"),
            event("{\"name\":\"Résumé ✓.pdf\",\"state\":\"done\"}"));
  // The name is what follows the last slash. Its quotes and its backslash must arrive escaped, or
  // the script's string would end early.
  EXPECT_EQ(download_event_script("/tmp/say \"hi\"\\.txt", "started"),
            event(R"({"name":"say \"hi\"\\.txt","state":"started"})"));
  // The byte 0xff is not valid UTF-8, so JSON can't carry it; U+FFFD, the bytes ef bf bd, stands
  // in its place.
  EXPECT_EQ(download_event_script("/tmp/bad\xff.txt", "done"), event("{\"name\":\"bad\xef\xbf\xbd.txt\",\"state\":\"done\"}"));
}

}  // namespace
}  // namespace korvane_desktop_lib
