/*
 * Decides what happens to an address a page wants to open, and builds the attributes of the
 * windows that show pages. The test for own addresses compares base domains with the app address,
 * which sits behind a mutex and is copied out on reading. A new-window request either focuses or
 * creates a popup, or hands the address to the system opener. The attributes wire the same handler
 * into main window and popups alike, so a popup can open further popups.
 */
#include "windows.h"

#include <mutex>
#include <vector>

#include <korvane/settings.h>
#include <korvane_platform/shell/plugins/opener.h>

#include "downloads.h"
#include "drive_hooks.h"
#include "page_scripts.h"
#include "siphash.h"

namespace korvane_desktop_lib {

namespace shell = korvane_platform::shell;

namespace {

std::mutex APP_URL_LOCK;
std::string APP_URL = korvane::settings::KORVANE_URL;

// The dot check keeps the match on a label border: "mail.example.com" ends with the label
// "example.com", "notexample.com" doesn't. An equal host is false here, so is_ours compares that
// case itself.
bool ends_with_label(std::string_view host, std::string_view domain) {
  return host.size() > domain.size() && host.ends_with(domain) && host[host.size() - domain.size() - 1] == '.';
}

}  // namespace

std::string app_url() {
  std::lock_guard lock(APP_URL_LOCK);
  return APP_URL;
}

void set_app_url(std::string url) {
  std::lock_guard lock(APP_URL_LOCK);
  APP_URL = std::move(url);
}

std::string base_domain_of(std::string_view host) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  // The loop runs one step past the last character so that the final label, which has no dot after
  // it, is pushed too. "app.example.com" gives three parts and returns "example.com"; "localhost"
  // gives one and is returned whole.
  for (std::size_t i = 0; i <= host.size(); ++i)
    if (i == host.size() || host[i] == '.') {
      parts.push_back(host.substr(start, i - start));
      start = i + 1;
    }
  if (parts.size() <= 2) return std::string(host);
  return std::string(parts[parts.size() - 2]) + "." + std::string(parts.back());
}

bool is_ours(const Url& url, std::string_view app) {
  auto parsed = parse_url(app);
  if (!parsed || parsed->hostname.empty()) return false;
  std::string base = base_domain_of(parsed->hostname);
  if (url.protocol.empty()) return false;
  // Plain http counts as own only when the app itself runs on localhost; a port plays no part in
  // the comparison.
  if (url.protocol != "https" && !(url.protocol == "http" && base == "localhost")) return false;
  return url.hostname == base || ends_with_label(url.hostname, base);
}

bool is_ours(const Url& url) { return is_ours(url, app_url()); }

std::string popup_label(std::string_view address_text) {
  return "popup-" + korvane_sync_core::siphash::hex(korvane_sync_core::siphash::of_text(address_text));
}

void new_window(shell::AppHandle& app, const std::string& url, bool user_gesture) {
  auto parsed = parse_url(url);
  if (!parsed) return;
  if (is_ours(*parsed)) {
    // The label is made from the parser's spelling of the address, so two spellings that parse to
    // the same href share one popup. The second request then brings the existing window forward.
    std::string text = parsed->href();
    std::string label = popup_label(text);
    if (auto existing = app.get_window(label)) {
      (void)existing->unminimize();
      (void)existing->set_focus();
      return;
    }
    (void)app.create_window(popup_attributes(app, std::move(text)));
    return;
  }
  // Any frame, a foreign one too, can ask without the person doing
  // anything: the system's handler opens only what a click asked for.
  if (!user_gesture) return;
  const std::string& scheme = parsed->protocol;
  if (scheme == "http" || scheme == "https" || scheme == "mailto" || scheme == "tel") {
    if (auto* opener = app.plugin<shell::opener::Opener>()) (void)opener->open_url(parsed->href());
  }
}

bool check_main_navigation(shell::AppHandle& app, const std::string& url) {
  auto parsed = parse_url(url);
  if (!parsed) return true;
  auto hooks = drive_hooks::current();
  // Text that doesn't parse and addresses that aren't sign-in answers load as usual. An answer
  // goes to the hook, and false keeps the window on its present page.
  if (!hooks->is_answer(*parsed)) return true;
  hooks->answer(app, *parsed);
  return false;
}

shell::WindowAttributes main_window_attributes(shell::AppHandle app, std::string url, bool visible) {
  shell::WindowAttributes a;
  a.label = std::string(MAIN_LABEL);
  a.url = std::move(url);
  a.title = std::string(WINDOW_TITLE);
  a.inner_size = {1280, 820};
  a.min_inner_size = shell::LogicalSize{720, 520};
  a.visible = visible;
  a.focused = visible;
  a.transparent_title_bar = true;
  a.drag_drop_enabled = false;
  a.on_new_window = [](shell::AppHandle& handle, const std::string& u, bool gesture) { new_window(handle, u, gesture); };
  // The lambda is mutable because check_main_navigation takes the handle by non-const reference,
  // and a captured copy is const otherwise.
  a.on_navigation = [app](const std::string& u) mutable { return check_main_navigation(app, u); };
  a.on_download = [](shell::Window& w, shell::DownloadEvent& e) { return downloaded(w, e); };
  a.page_scripts = {std::string(page_scripts::LINK_SCRIPT), std::string(page_scripts::TITLE_BAR_SCRIPT),
                    std::string(page_scripts::PASSKEY_SCRIPT)};
  return a;
}

shell::WindowAttributes popup_attributes(shell::AppHandle, std::string url) {
  shell::WindowAttributes a;
  // The label has to be taken before the next line moves the address away. It matches the label
  // new_window looks up, as both hash the same text.
  a.label = popup_label(url);
  a.url = std::move(url);
  a.title = std::string(WINDOW_TITLE);
  a.inner_size = {820, 900};
  a.min_inner_size = shell::LogicalSize{420, 360};
  a.visible = true;
  a.drag_drop_enabled = false;
  a.on_new_window = [](shell::AppHandle& handle, const std::string& u, bool gesture) { new_window(handle, u, gesture); };
  a.on_download = [](shell::Window& w, shell::DownloadEvent& e) { return downloaded(w, e); };
  a.on_title_change = [](shell::Window& w, const std::string& title) { (void)w.set_title(title); };
  a.page_scripts = {std::string(page_scripts::LINK_SCRIPT)};
  return a;
}

}  // namespace korvane_desktop_lib
