#include <gio/gio.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <future>

#include "fixture.h"
#include "korvane_platform/shell/plugins/notification.h"

extern char** environ;

namespace korvane_platform::shell {
namespace {

using testing::RunningShell;
using testing::test_context;

// A private session bus for one test.
class PrivateBus {
 public:
  PrivateBus() {
    int out[2];
    if (::pipe(out) != 0) return;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_addclose(&actions, out[0]);
    const char* argv[] = {"dbus-daemon", "--session", "--nofork", "--print-address=1", nullptr};
    if (::posix_spawnp(&pid_, argv[0], &actions, nullptr, const_cast<char**>(argv), environ) != 0) pid_ = 0;
    posix_spawn_file_actions_destroy(&actions);
    ::close(out[1]);
    char c;
    while (::read(out[0], &c, 1) == 1 && c != '\n') address_.push_back(c);
    ::close(out[0]);
  }
  ~PrivateBus() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      int status;
      ::waitpid(pid_, &status, 0);
    }
  }
  const std::string& address() const { return address_; }

 private:
  pid_t pid_ = 0;
  std::string address_;
};

// Owns org.freedesktop.Notifications on a bus and records what it is asked.
class FakeNotificationService {
 public:
  struct Shown {
    std::string app, summary, body;
  };

  explicit FakeNotificationService(const std::string& address) {
    std::promise<bool> ready;
    auto started = ready.get_future();
    thread_ = std::thread([this, address, &ready] { serve(address, ready); });
    ok_ = started.get();
  }
  ~FakeNotificationService() {
    if (loop_) g_main_loop_quit(loop_);
    thread_.join();
  }
  bool ok() const { return ok_; }
  std::vector<Shown> shown() {
    std::lock_guard lock(mutex_);
    return shown_;
  }

 private:
  static void on_call(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method,
                      GVariant* parameters, GDBusMethodInvocation* invocation, gpointer self) {
    auto* service = static_cast<FakeNotificationService*>(self);
    if (std::string_view(method) != "Notify") {
      g_dbus_method_invocation_return_dbus_error(invocation, "org.freedesktop.DBus.Error.UnknownMethod", "no");
      return;
    }
    const gchar *app, *icon, *summary, *body;
    guint32 replaces;
    g_variant_get(parameters, "(&su&s&s&sasa{sv}i)", &app, &replaces, &icon, &summary, &body, nullptr, nullptr,
                  nullptr);
    {
      std::lock_guard lock(service->mutex_);
      service->shown_.push_back({app, summary, body});
    }
    g_dbus_method_invocation_return_value(invocation, g_variant_new("(u)", 42u));
  }

  void serve(const std::string& address, std::promise<bool>& ready) {
    GMainContext* context = g_main_context_new();
    g_main_context_push_thread_default(context);
    loop_ = g_main_loop_new(context, FALSE);
    GError* error = nullptr;
    GDBusConnection* bus = g_dbus_connection_new_for_address_sync(
        address.c_str(),
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, &error);
    GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(
        "<node><interface name='org.freedesktop.Notifications'><method name='Notify'>"
        "<arg type='s' direction='in'/><arg type='u' direction='in'/><arg type='s' direction='in'/>"
        "<arg type='s' direction='in'/><arg type='s' direction='in'/><arg type='as' direction='in'/>"
        "<arg type='a{sv}' direction='in'/><arg type='i' direction='in'/><arg type='u' direction='out'/>"
        "</method></interface></node>",
        nullptr);
    static const GDBusInterfaceVTable VTABLE = {on_call, nullptr, nullptr, {}};
    bool ok = bus && g_dbus_connection_register_object(bus, "/org/freedesktop/Notifications", node->interfaces[0],
                                                       &VTABLE, this, nullptr, &error) != 0;
    if (ok) {
      GVariant* owned = g_dbus_connection_call_sync(
          bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "RequestName",
          g_variant_new("(su)", "org.freedesktop.Notifications", 4u), G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE,
          -1, nullptr, &error);
      ok = owned != nullptr;
      if (owned) g_variant_unref(owned);
    }
    g_clear_error(&error);
    ready.set_value(ok);
    if (ok) g_main_loop_run(loop_);
    if (bus) {
      g_dbus_connection_close_sync(bus, nullptr, nullptr);
      g_object_unref(bus);
    }
    g_dbus_node_info_unref(node);
    g_main_loop_unref(loop_);
    g_main_context_pop_thread_default(context);
    g_main_context_unref(context);
  }

  std::thread thread_;
  GMainLoop* loop_ = nullptr;
  bool ok_ = false;
  std::mutex mutex_;
  std::vector<Shown> shown_;
};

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
  EXPECT_EQ(unanswered.value.get<std::string>().rfind("the notification wasn't shown: ", 0), 0u);

  FakeNotificationService service(bus.address());
  ASSERT_TRUE(service.ok());
  auto shown = h->simulate_page_call("main", "plugin:notification|notify",
                                     {{"options", {{"title", "New mail"}, {"body", "From Ada"}}}});
  EXPECT_TRUE(shown.ok) << shown.value;
  auto no_title = h->simulate_page_call("main", "plugin:notification|notify", {{"options", {{"body", "x"}}}});
  EXPECT_EQ(no_title.value, "a notification needs a title text");
  EXPECT_EQ(h->simulate_page_call("main", "plugin:notification|is_permission_granted", {}).value, true);

  auto calls = service.shown();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].app, "Korvane");
  EXPECT_EQ(calls[0].summary, "New mail");
  EXPECT_EQ(calls[0].body, "From Ada");
}

TEST(Notification, NoBus) {
  notification::Notifications plugin({"unix:path=/nonexistent/bus"});
  auto shown = plugin.notify({"t", "b", ""});
  ASSERT_FALSE(shown);
  EXPECT_EQ(shown.error().text().rfind("no notification service: ", 0), 0u);
}

}  // namespace
}  // namespace korvane_platform::shell
