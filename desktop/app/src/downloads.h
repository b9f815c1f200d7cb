// Downloads of every window's web view: "started", then "done" or "failed"
// told to the page that asked, finished files handed to the desktop's
// recent files, and the last 50 kept for show_download.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include <korvane_platform/shell/shell.h>

namespace korvane_desktop_lib {

inline constexpr std::size_t DONE_KEPT = 50;
inline constexpr std::string_view DOWNLOAD_EVENT = "korvane:download";

// The download handler of the main window and of every popup; always lets
// the download proceed and leaves its destination alone.
bool downloaded(korvane_platform::shell::Window& window, korvane_platform::shell::DownloadEvent& event);

// The script that dispatches "korvane:download" with {"name","state"}, and
// "reason" (why it failed) when there is one.
std::string download_event_script(const std::string& path, std::string_view state, std::string_view reason = {});
void tell_page(const korvane_platform::shell::Window& window, std::string_view state, const std::string& path,
               std::string_view reason = {});

// Finished downloads, newest first.
std::vector<std::string> finished_downloads();

// What a finished download is announced with: by default it becomes an
// entry of the desktop's recent files. Tests record it instead.
using FinishedNotice = std::function<void(const std::string& path)>;
void set_finished_notice(FinishedNotice notice);
void add_to_recent_files(const std::string& path);

// Empties both lists (tests).
void forget_downloads();

}  // namespace korvane_desktop_lib
