/*
 * Checks how the notification plugin talks to the desktop's notification service, using a bus
 * private to each test rather than the user's own. In the first two tests a page call goes into a
 * headless shell, the plugin sends Notify over the private bus, and a fake service answers on its
 * own thread. What the service received, or when it answered, is then compared with the reply the
 * page got. The last test uses the plugin directly, with an address where no bus listens. The bus
 * is declared first in each test that has one, so it outlives the shell and service connected to
 * it.
 */
#include <future>
#include <mutex>

#include "dbus_fixture.h"
#include "fixture.h"
#include "korvane_platform/shell/plugins/notification.h"

namespace korvane_platform::shell {
namespace {

using testing::FakeBusService;
using testing::PrivateBus;
using testing::RunningShell;
using testing::test_context;

// Holds copies, because the strings read out of a call's parameters belong to that call.
struct Shown {
  std::string app, summary, body;
};

// The arguments add up to (susssasa{sv}i) and the reply to (u). The format string that unpacks
// them and the values the fake answers return must match this.
constexpr const char* NOTIFICATIONS_XML =
    "<node><interface name='org.freedesktop.Notifications'><method name='Notify'>"
    "<arg type='s' direction='in'/><arg type='u' direction='in'/><arg type='s' direction='in'/>"
    "<arg type='s' direction='in'/><arg type='s' direction='in'/><arg type='as' direction='in'/>"
    "<arg type='a{sv}' direction='in'/><arg type='i' direction='in'/><arg type='u' direction='out'/>"
    "</method></interface></node>";

// The label and address are ones TableChecker lets through, so a page call from "main" is decided
// by the keys a test passes in.
Builder with_window(Builder b) {
  b.setup([](AppHandle& app) -> tl::expected<void, std::string> {
    WindowAttributes a;
    a.label = "main";
    a.url = "https://example.test/app";
    if (!app.create_window(a)) return tl::unexpected(std::string("no window"));
    return {};
  });
  return b;
}

// The order matters: the first call is made while the name has no owner, and the service starts
// only after that failure has been seen.
TEST(Notification, ShownThroughTheDesktopService) {
  PrivateBus bus;
  ASSERT_FALSE(bus.address().empty()) << "dbus-daemon didn't start";
  Builder b;
  b.plugin(notification::init({bus.address()}));
  RunningShell shell(with_window(std::move(b)),
                     test_context({"plugin:notification|notify", "plugin:notification|is_permission_granted"}));
  auto* h = shell.headless;

  // Nobody owns the name yet: the page hears why.
  auto unanswered = h->simulate_page_call("main", "plugin:notification|notify", {{"options", {{"title", "Hi"}}}});
  EXPECT_FALSE(unanswered.ok);
  // Only the start is compared, since the rest is the reason for the failure.
  EXPECT_EQ(unanswered.value.get<std::string>().rfind("the notification wasn't shown: ", 0), 0u);

  // Declared before the service, so they are destroyed after it, once its thread has been joined
  // and can no longer touch them.
  std::mutex m;
  std::vector<Shown> calls;
  FakeBusService service(bus.address(), "org.freedesktop.Notifications", "/org/freedesktop/Notifications",
                         NOTIFICATIONS_XML, [&](const std::string&, GVariant* parameters) {
                           const gchar *app, *icon, *summary, *body;
                           guint32 replaces;
                           // "&s" borrows each string from the parameters without a copy, and the
                           // null pointers skip the actions, hints and timeout.
                           g_variant_get(parameters, "(&su&s&s&sasa{sv}i)", &app, &replaces, &icon, &summary, &body,
                                         nullptr, nullptr, nullptr);
                           std::lock_guard lock(m);
                           calls.push_back({app, summary, body});
                           return g_variant_new("(u)", 42u);
                         });
  ASSERT_TRUE(service.ok());
  auto shown = h->simulate_page_call("main", "plugin:notification|notify",
                                     {{"options", {{"title", "New mail"}, {"body", "From Ada"}}}});
  EXPECT_TRUE(shown.ok) << shown.value;
  auto no_title = h->simulate_page_call("main", "plugin:notification|notify", {{"options", {{"body", "x"}}}});
  EXPECT_EQ(no_title.value, "a notification needs a title text");
  EXPECT_EQ(h->simulate_page_call("main", "plugin:notification|is_permission_granted", {}).value, true);

  std::lock_guard lock(m);
  // Just one: the call without a title was turned down before it reached the service.
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].app, "Korvane");
  EXPECT_EQ(calls[0].summary, "New mail");
  EXPECT_EQ(calls[0].body, "From Ada");
}

// A service slow to answer never holds the main loop: the page's call is
// answered when the service answers, and the loop runs on meanwhile.
TEST(Notification, TheMainLoopDoesNotWaitForTheService) {
  PrivateBus bus;
  ASSERT_FALSE(bus.address().empty()) << "dbus-daemon didn't start";
  Builder b;
  b.plugin(notification::init({bus.address()}));
  RunningShell shell(with_window(std::move(b)), test_context({"plugin:notification|notify"}));
  auto* h = shell.headless;
  // These two fix the order without sleeps: `asked` tells the test that the service has the call,
  // and `release` lets it answer. A promise can be set only once, so this answer suits a single
  // Notify.
  std::promise<void> asked, release;
  auto released = release.get_future().share();
  FakeBusService service(bus.address(), "org.freedesktop.Notifications", "/org/freedesktop/Notifications",
                         NOTIFICATIONS_XML, [&](const std::string&, GVariant*) {
                           asked.set_value();
                           released.wait();
                           return g_variant_new("(u)", 7u);
                         });
  ASSERT_TRUE(service.ok());
  // The async policy matters: a deferred call would not start until call.get(), and the wait on
  // `asked` would never end.
  auto call = std::async(std::launch::async, [&] {
    return h->simulate_page_call("main", "plugin:notification|notify", {{"options", {{"title", "Slow"}}}});
  });
  asked.get_future().wait();
  h->run_sync([] {});  // the loop is free while the service thinks
  // The service is still held at this point, so any reply here would have been sent before it
  // answered.
  EXPECT_TRUE(h->window("main")->replies.empty());
  // Must come before call.get(), which waits for a reply that the service can't give until it is
  // released.
  release.set_value();
  auto reply = call.get();
  EXPECT_TRUE(reply.ok) << reply.value;
}

// No shell or loop is needed here. The error starts differently from the one in the first test,
// where the bus was there but nobody owned the name.
TEST(Notification, NoBus) {
  notification::Notifications plugin({"unix:path=/nonexistent/bus"});
  auto shown = plugin.notify({"t", "b", ""});
  ASSERT_FALSE(shown);
  EXPECT_EQ(shown.error().text().rfind("no notification service: ", 0), 0u);
}

}  // namespace
}  // namespace korvane_platform::shell
