// Where addresses go: own pages that ask for a new window get popups, one
// per address; outside web, mail and phone addresses go to the system
// opener; the main window's navigation check catches sign-in answers.
#pragma once

#include <string>
#include <string_view>

#include <korvane_platform/shell/shell.h>

#include "url.h"

namespace korvane_desktop_lib {

inline constexpr std::string_view MAIN_LABEL = "main";
inline constexpr std::string_view WINDOW_TITLE = "Korvane";

// The web app's address in use: the build setting KORVANE_URL unless the
// start-up code was given another (tests point it at a local service).
std::string app_url();
void set_app_url(std::string url);

// The last two dot-separated labels of a host.
std::string base_domain_of(std::string_view host);

// Whether an address belongs to the service whose web app is at `app`.
bool is_ours(const Url& url, std::string_view app);
bool is_ours(const Url& url);

// "popup-" and the SipHash-1-3 of the address text, 16 lower-case hex digits.
std::string popup_label(std::string_view address_text);

// The new-window handler of every window (the web view's own window is
// always refused by the shell). Outside addresses open only on the
// person's gesture; own ones get their popup either way.
void new_window(korvane_platform::shell::AppHandle& app, const std::string& url, bool user_gesture);

// The main window's navigation check: false blocks (sign-in answers).
bool check_main_navigation(korvane_platform::shell::AppHandle& app, const std::string& url);

korvane_platform::shell::WindowAttributes main_window_attributes(korvane_platform::shell::AppHandle app,
                                                                  std::string url, bool visible);
korvane_platform::shell::WindowAttributes popup_attributes(korvane_platform::shell::AppHandle app,
                                                            std::string url);

}  // namespace korvane_desktop_lib
