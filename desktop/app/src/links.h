// Outside requests that bring a page of the service into the main window:
// link files (an online document of the Drive), hand-over links
// ("korvane://open?url=..."), and the deep links opened while running.
#pragma once

#include <filesystem>
#include <optional>
#include <string_view>

#include <vector>

#include <nlohmann/json.hpp>
#include <korvane_platform/shell/plugins/deep_link.h>
#include <korvane_platform/shell/shell.h>

#include "url.h"

namespace korvane_desktop_lib {

inline constexpr std::size_t LINK_FILE_LIMIT = 4096;

// The three link-file types, as the desktop registers them, so that a
// double-click in the file manager starts the program with the file.
std::vector<korvane_platform::shell::deep_link::FileType> link_file_types();

// The page a link file opens; none when the file is no acceptable link file.
// Opens the file once, without blocking and without following a link at the
// last component; only a regular file of at most 4,096 bytes is read.
std::optional<Url> link_file_address(const std::filesystem::path& path);
void open_link_file(korvane_platform::shell::AppHandle& app, const std::filesystem::path& path);

// The page a hand-over link opens; none when it is not one we accept.
std::optional<Url> handed_over_address(const Url& link);
void open_handed_over(korvane_platform::shell::AppHandle& app, const Url& link);

// The path a command-line argument names ("file:" addresses included).
std::filesystem::path path_of(std::string_view argument, const std::optional<std::filesystem::path>& cwd);

// The deep-link plugin's batch of addresses opened while the program runs.
void on_deep_links(korvane_platform::shell::AppHandle& app, const nlohmann::json& payload);

// Navigates the main window and brings it forward; nothing without one.
void bring_main_to(korvane_platform::shell::AppHandle& app, const Url& address);

}  // namespace korvane_desktop_lib
