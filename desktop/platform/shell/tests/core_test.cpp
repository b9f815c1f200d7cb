#include <atomic>

#include "fixture.h"
#include "korvane_platform/shell/page_api.h"

namespace korvane_platform::shell {
namespace {

using testing::RunningShell;
using testing::test_context;

WindowAttributes main_window(std::string url = "https://example.test/app") {
  WindowAttributes a;
  a.label = "main";
  a.url = std::move(url);
  a.title = "Korvane";
  return a;
}

TEST(Core, PageCallReachesHandlerOnlyWhenAllowed) {
  std::atomic<int> calls{0};
  Builder b;
  b.invoke_handler([&](Invocation& call) {
    if (call.command != "drive_status") return false;
    ++calls;
    call.responder.resolve({{"window", call.window.label()}});
    return true;
  });
  b.setup([](AppHandle& app) -> tl::expected<void, std::string> {
    if (auto w = app.create_window(main_window()); !w) return tl::unexpected(w.error().text());
    return {};
  });
  RunningShell shell(std::move(b), test_context({"drive_status", "drive_forget"}));
  ASSERT_EQ(shell.build_error, "");

  auto ok = shell.headless->simulate_page_call("main", "drive_status", nlohmann::json::object());
  EXPECT_TRUE(ok.ok);
  EXPECT_EQ(ok.value, nlohmann::json({{"window", "main"}}));
  EXPECT_EQ(calls, 1);

  // Allowed but unknown to the handler.
  auto unknown = shell.headless->simulate_page_call("main", "drive_forget", nlohmann::json::object());
  EXPECT_FALSE(unknown.ok);
  EXPECT_EQ(unknown.value, "command drive_forget not found");

  // The committed address decides: another site is refused before the handler.
  ASSERT_TRUE(shell.headless->simulate_navigation("main", "https://elsewhere.test/"));
  auto refused = shell.headless->simulate_page_call("main", "drive_status", nlohmann::json::object());
  EXPECT_FALSE(refused.ok);
  EXPECT_EQ(refused.value, "command drive_status is not allowed here");
  EXPECT_EQ(calls, 1);
}

}  // namespace
}  // namespace korvane_platform::shell
