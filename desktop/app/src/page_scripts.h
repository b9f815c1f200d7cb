// The three scripts injected into the service's pages: the link script
// (main window and popups), the title-bar script and the passkey script
// (main window only).
#pragma once

#include <string_view>

namespace korvane_desktop_lib::page_scripts {

extern const std::string_view LINK_SCRIPT;
extern const std::string_view TITLE_BAR_SCRIPT;
extern const std::string_view PASSKEY_SCRIPT;

// The style the title-bar script adds, byte for byte.
inline constexpr std::string_view TITLE_BAR_STYLE = R"(html[data-desktop="mac"] .h-dvh { padding-top: 28px })";

}  // namespace korvane_desktop_lib::page_scripts
