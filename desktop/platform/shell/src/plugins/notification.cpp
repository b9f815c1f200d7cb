/*
 * Shows desktop notifications by calling the Notify method of the D-Bus notification service. The
 * blocking work sits in the free function notify_on, which needs no plugin object: notify calls it
 * directly and waits, while invoke runs it on a detached thread with its own copies. initialize
 * supplies the application name sent with each notice. Permission queries from pages are answered
 * at once as granted.
 */
#include "korvane_platform/shell/plugins/notification.h"

#include <gio/gio.h>

#include <system_error>
#include <thread>

namespace korvane_platform::shell::notification {

Notifications::Notifications(Options options) : options_(std::move(options)) {}

tl::expected<void, Error> Notifications::initialize(AppHandle& app, const nlohmann::json&) {
  app_name_ = app.config().product_name.empty() ? "Korvane" : app.config().product_name;
  return {};
}

namespace {

tl::expected<std::uint32_t, Error> notify_on(const Options& options, const std::string& app_name, const Notice& notice) {
  GError* error = nullptr;
  GDBusConnection* bus = nullptr;
  // An empty address means the user's session bus; otherwise a connection of our own is opened.
  // Both ways yield a reference that has to be dropped after the call.
  if (options.bus_address.empty()) {
    bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  } else {
    // The address form doesn't assume a message bus at the other end. The second flag makes GIO
    // introduce itself to the bus, which is needed before calls can be routed to a named service.
    bus = g_dbus_connection_new_for_address_sync(
        options.bus_address.c_str(),
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, &error);
  }
  if (!bus) {
    std::string text = error ? error->message : "no session bus";
    g_clear_error(&error);
    return tl::unexpected(Error(Error::Kind::Plugin, "no notification service: " + text));
  }
  // D-Bus strings must be UTF-8; anything else is replaced.
  auto valid = [](const std::string& s) {
    gchar* v = g_utf8_make_valid(s.c_str(), static_cast<gssize>(s.size()));
    std::string out = v;
    g_free(v);
    return out;
  };
  // Both containers stay empty, but the signature requires them. g_variant_new consumes the
  // builders, so they need no clearing afterwards.
  GVariantBuilder actions;
  g_variant_builder_init(&actions, G_VARIANT_TYPE("as"));
  GVariantBuilder hints;
  g_variant_builder_init(&hints, G_VARIANT_TYPE("a{sv}"));
  // The temporary strings from valid live until this whole statement ends, and g_variant_new
  // copies them. The 0 asks for a new notification instead of replacing one, and -1 leaves the
  // display time to the service. The call gives up after 5000 ms. A reply of another type than
  // "(u)" becomes an error, so the unpacking below can rely on it.
  GVariant* result = g_dbus_connection_call_sync(
      bus, "org.freedesktop.Notifications", "/org/freedesktop/Notifications", "org.freedesktop.Notifications",
      "Notify",
      g_variant_new("(susssasa{sv}i)", valid(app_name).c_str(), 0u, valid(notice.icon).c_str(),
                    valid(notice.title).c_str(), valid(notice.body).c_str(), &actions, &hints, -1),
      G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &error);
  g_object_unref(bus);
  if (!result) {
    std::string text = error ? error->message : "no answer";
    g_clear_error(&error);
    return tl::unexpected(Error(Error::Kind::Plugin, "the notification wasn't shown: " + text));
  }
  guint32 id = 0;
  g_variant_get(result, "(u)", &id);
  g_variant_unref(result);
  return id;
}

}  // namespace

// Blocks until the service answers or the call fails, so it doesn't belong on a thread that has to
// stay responsive.
tl::expected<std::uint32_t, Error> Notifications::notify(const Notice& notice) const {
  return notify_on(options_, app_name_, notice);
}

bool Notifications::invoke(Invocation& call) {
  auto& r = call.responder;
  const std::string& c = call.command;
  if (c == "plugin:notification|notify" || c == "plugin:notification|show") {
    // Accepts the fields either inside an "options" object or directly as the arguments.
    nlohmann::json options = call.args.contains("options") ? call.args["options"] : call.args;
    if (!options.is_object() || !options.contains("title") || !options["title"].is_string()) {
      r.reject("a notification needs a title text");
      return true;
    }
    Notice notice;
    notice.title = options["title"].get<std::string>();
    // A body or icon that isn't text is passed over, and the notice is sent without it; just the
    // title is required.
    if (options.contains("body") && options["body"].is_string()) notice.body = options["body"].get<std::string>();
    if (options.contains("icon") && options["icon"].is_string()) notice.icon = options["icon"].get<std::string>();
    // The bus may take seconds to answer: not on the main thread. The
    // thread holds copies, never the plugin, which ends with the program.
    try {
      std::thread([options = options_, app_name = app_name_, notice = std::move(notice),
                   r = std::move(call.responder)]() mutable {
        auto id = notify_on(options, app_name, notice);
        if (id)
          r.resolve(nullptr);
        else
          r.reject(id.error().text());
      }).detach();
    } catch (const std::system_error&) {
      r.reject("the notification wasn't shown: no thread for it");
    }
    // True means the command was taken, not that the notice was shown: the thread answers the page
    // later.
    return true;
  }
  // The desktop asks nobody for permission to notify.
  if (c == "plugin:notification|is_permission_granted") return r.resolve(true), true;
  if (c == "plugin:notification|request_permission" || c == "plugin:notification|permission_state")
    return r.resolve("granted"), true;
  if (c == "plugin:notification|check_permissions") return r.resolve({{"display", "granted"}}), true;
  return false;
}

std::unique_ptr<Notifications> init(Options options) { return std::make_unique<Notifications>(std::move(options)); }

}  // namespace korvane_platform::shell::notification
