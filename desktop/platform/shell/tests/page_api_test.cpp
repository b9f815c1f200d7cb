/*
 * Runs the page scripts outside a browser. One test writes each script into a temporary folder and
 * lets a node program exercise them there, taking its exit status as the verdict. The other
 * searches the script texts for the names that the C++ constants carry.
 */
#include <sys/wait.h>

#include <cstdio>
#include <cstdlib>

#include "fixture.h"
#include "korvane_platform/shell/page_api.h"

namespace korvane_platform::shell {
namespace {

using testing::TempFolder;
using testing::write_text;

// The page scripts run under node in stand-in pages (page_api_check.js).
TEST(PageApi, BehavesInAPage) {
  if (std::system("node --version >/dev/null 2>&1") != 0) GTEST_SKIP() << "node is not installed";
  TempFolder folder;
  const auto& scripts = page_api_scripts();
  // The files are named api0.js to api6.js by position, so a script added or dropped changes this
  // count.
  ASSERT_EQ(scripts.size(), 7u);
  for (std::size_t i = 0; i < scripts.size(); ++i)
    write_text(folder.path() / ("api" + std::to_string(i) + ".js"), scripts[i]);
  write_text(folder.path() / "relay.js", relay_script());
  write_text(folder.path() / "reply_ok.js", reply_script(1, true, {{"x", "\xc3\xa9"}}));
  write_text(folder.path() / "reply_error.js", reply_script(2, false, "nope"));
  write_text(folder.path() / "event.js", event_script("ping", {1, "two"}));
  std::string command = "node " KORVANE_PAGE_API_CHECK " " + folder.path().string() + " 2>&1";
  FILE* out = ::popen(command.c_str(), "r");
  ASSERT_NE(out, nullptr);
  std::string text;
  char buffer[4096];
  while (std::size_t n = std::fread(buffer, 1, sizeof buffer, out)) text.append(buffer, n);
  // Closing the pipe waits for node and yields a wait status; the exit code in it means something
  // only after a normal exit.
  int status = ::pclose(out);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << text;
}

TEST(PageApi, ScriptsNameTheDragRegionAndCallEvent) {
  const std::string core(page_api_scripts()[0]);
  EXPECT_NE(core.find(DRAG_REGION_ATTRIBUTE), std::string::npos);
  EXPECT_NE(core.find(CALL_EVENT), std::string::npos);
  EXPECT_NE(std::string(relay_script()).find(CALL_EVENT), std::string::npos);
  EXPECT_NE(std::string(relay_script()).find("messageHandlers." + std::string(MESSAGE_HANDLER)), std::string::npos);
}

}  // namespace
}  // namespace korvane_platform::shell
