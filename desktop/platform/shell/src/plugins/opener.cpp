/*
 * Opens URLs with the desktop's default program and shows files in the file manager. Opener takes
 * page commands in invoke, puts URLs through the application's scope check and hands the result to
 * a Launcher. SystemLauncher starts xdg-open or calls the file manager over D-Bus;
 * RecordingLauncher just notes the requests. Slow work is left to detached threads, so success
 * means the request was started, not that anything appeared. A script added to pages sends
 * suitable link clicks along the same path.
 */
#include "korvane_platform/shell/plugins/opener.h"

#include <gio/gio.h>
#include <spawn.h>
#include <sys/wait.h>

#include <cctype>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <system_error>
#include <thread>

extern char** environ;

namespace korvane_platform::shell::opener {

namespace {

// A URL of the form scheme ":" rest, without control characters, so that it
// can never read as an option or carry a second line.
bool plausible_url(std::string_view url) {
  auto colon = url.find(':');
  // The first character has to be a letter, which rules out a leading "-" that xdg-open would take
  // as an option.
  if (colon == std::string_view::npos || colon == 0 || !std::isalpha(static_cast<unsigned char>(url[0])))
    return false;
  for (std::size_t i = 0; i < colon; ++i) {
    char c = url[i];
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '+' && c != '-' && c != '.') return false;
  }
  for (char c : url)
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) return false;
  return true;
}

// Starts a program by argument vector and reaps it in the background.
tl::expected<void, Error> spawn(const std::vector<std::string>& argv) {
  // The pointers borrow from argv, which outlives the call; posix_spawnp doesn't alter the
  // strings, so the const_cast changes nothing.
  std::vector<char*> args;
  for (auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = 0;
  int rc = ::posix_spawnp(&pid, args[0], nullptr, nullptr, args.data(), environ);
  if (rc != 0) return tl::unexpected(Error(Error::Kind::Io, "couldn't start " + argv[0] + ": " + std::strerror(rc)));
  // A child that has ended stays a zombie until it is waited for. The exit status is dropped, so a
  // failure after the start isn't reported.
  std::thread([pid] {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
  }).detach();
  return {};
}

}  // namespace

tl::expected<void, Error> SystemLauncher::open_url(const std::string& url) {
  if (!plausible_url(url)) return tl::unexpected(Error(Error::Kind::InvalidArgument, "not a URL: " + url));
  return spawn({"xdg-open", url});
}

tl::expected<void, Error> SystemLauncher::reveal(const std::string& path) {
  std::filesystem::path p(path);
  // A file URI can only be made from an absolute path, and a relative one would depend on the
  // current folder.
  if (!p.is_absolute()) return tl::unexpected(Error(Error::Kind::InvalidArgument, "not an absolute path: " + path));
  GError* error = nullptr;
  gchar* uri = g_filename_to_uri(path.c_str(), nullptr, &error);
  if (!uri) {
    std::string text = error ? error->message : "bad path";
    g_clear_error(&error);
    return tl::unexpected(Error(Error::Kind::InvalidArgument, text));
  }
  std::string file_uri = uri;
  g_free(uri);
  gchar* folder = g_filename_to_uri(p.parent_path().c_str(), nullptr, nullptr);
  if (!folder) return tl::unexpected(Error(Error::Kind::Io, "couldn't reveal " + path));
  std::string folder_uri = folder;
  g_free(folder);

  // The file manager may take seconds to answer (or never does): the caller,
  // often the main loop, doesn't wait for it.
  try {
    std::thread([file_uri, folder_uri] {
      GError* failed = nullptr;
      GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &failed);
      if (bus) {
        // The "^as" format reads a C array up to its null end and copies the strings. The last
        // argument, a startup id, is left empty.
        const gchar* uris[] = {file_uri.c_str(), nullptr};
        GVariant* result = g_dbus_connection_call_sync(
            bus, "org.freedesktop.FileManager1", "/org/freedesktop/FileManager1", "org.freedesktop.FileManager1",
            "ShowItems", g_variant_new("(^ass)", uris, ""), nullptr, G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &failed);
        g_object_unref(bus);
        // Any reply counts as success. Without a bus, or after an error or 5000 ms of silence,
        // control drops to the fallback below.
        if (result) {
          g_variant_unref(result);
          return;
        }
      }
      g_clear_error(&failed);
      // No file manager on the bus: open the folder instead.
      (void)spawn({"xdg-open", folder_uri});
    }).detach();
  } catch (const std::system_error&) {
    return tl::unexpected(Error(Error::Kind::Io, "couldn't reveal " + path + ": no thread for it"));
  }
  return {};
}

// Notes the URL exactly as given and starts nothing. The mutex lets calls and the two readers run
// on different threads; the readers return copies for the same reason.
tl::expected<void, Error> RecordingLauncher::open_url(const std::string& url) {
  std::lock_guard lock(mutex_);
  opened_.push_back(url);
  return {};
}

tl::expected<void, Error> RecordingLauncher::reveal(const std::string& path) {
  std::lock_guard lock(mutex_);
  revealed_.push_back(path);
  return {};
}

std::vector<std::string> RecordingLauncher::opened() const {
  std::lock_guard lock(mutex_);
  return opened_;
}

std::vector<std::string> RecordingLauncher::revealed() const {
  std::lock_guard lock(mutex_);
  return revealed_;
}

// open_url and reveal_item_in_dir use the launcher without a null check, so it has to be set.
Opener::Opener(std::shared_ptr<Launcher> launcher) : launcher_(std::move(launcher)) {}

tl::expected<void, Error> Opener::initialize(AppHandle& app, const nlohmann::json&) {
  app_ = app;
  return {};
}

tl::expected<void, Error> Opener::open_url(const std::string& url) const {
  // The handler gets the address as the scope check read it: a page's text
  // with spaces would otherwise reach it as more than one address.
  std::optional<std::string> address;
  // Before initialize there is no application to ask, so address stays empty and the URL is
  // refused.
  if (app_) address = app_->scoped_address("opener", url);
  if (!address) return tl::unexpected(Error(Error::Kind::NotAllowed, "opening " + url + " is not allowed"));
  return launcher_->open_url(*address);
}

tl::expected<void, Error> Opener::reveal_item_in_dir(const std::string& path) const {
  return launcher_->reveal(path);
}

bool Opener::invoke(Invocation& call) {
  auto& r = call.responder;
  if (call.command == "plugin:opener|open_url") {
    auto url = call.text_arg("url");
    if (!url) {
      r.reject(url.error().text());
      return true;
    }
    // Pages may not pick the program that opens it.
    if (auto with = call.args.find("with"); with != call.args.end() && !with->is_null()) {
      r.reject("opening with a chosen program is not offered");
      return true;
    }
    auto done = open_url(*url);
    if (done)
      r.resolve(nullptr);
    else
      r.reject(done.error().text());
    return true;
  }
  if (call.command == "plugin:opener|reveal_item_in_dir") {
    auto path = call.text_arg("path");
    if (!path) {
      r.reject(path.error().text());
      return true;
    }
    auto done = reveal_item_in_dir(*path);
    if (done)
      r.resolve(nullptr);
    else
      r.reject(done.error().text());
    return true;
  }
  return false;
}

std::vector<std::string> Opener::page_scripts() const { return {std::string(link_click_script())}; }

// Listens on window, so handlers deeper in the page run first and can keep a click by preventing
// its default. It climbs from the clicked node to a link, so a span inside an anchor works too.
// Just left clicks meant for a new window are taken: target "_blank", Ctrl or Shift. The page's
// default is prevented only once the scheme is accepted and the opener is present, so in other
// cases the click goes on as usual.
std::string_view link_click_script() {
  return R"JS(
(function () {
  window.addEventListener("click", function (e) {
    if (e.defaultPrevented || e.button !== 0 || e.metaKey || e.altKey) return;
    var link = null;
    for (var node = e.target; node; node = node.parentNode) {
      if (node instanceof HTMLAnchorElement && node.href) { link = node; break; }
    }
    if (!link) return;
    if (!(link.target === "_blank" || e.ctrlKey || e.shiftKey)) return;
    var url;
    try { url = new URL(link.href); } catch (x) { return; }
    if (["http:", "https:", "mailto:", "tel:"].indexOf(url.protocol) < 0) return;
    var k = window.__KORVANE__;
    if (!k || !k.opener) return;
    e.preventDefault();
    k.opener.openUrl(url.href).catch(function () {});
  });
})();
)JS";
}

std::unique_ptr<Opener> init(std::shared_ptr<Launcher> launcher) { return std::make_unique<Opener>(std::move(launcher)); }

}  // namespace korvane_platform::shell::opener
