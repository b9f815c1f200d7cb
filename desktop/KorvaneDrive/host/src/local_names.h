#pragma once

// Names of files that stay on this computer and never reach the Drive.

#include <string>
#include <string_view>

namespace korvane_drive_host {

// The engine's junk (system files, downloads in progress, `~` backups, ...)
// and editors' scratch files, which hold a person's unsaved text: vim's swap
// files (".NAME.swp" and the further names vim takes when that one exists,
// down to ".NAME.swa"), Emacs's auto-save "#NAME#" and Kate's ".NAME.kate-swp".
bool stays_local(std::string_view name);

// Whether a name at `path`, relative to the folder, stays local, for any
// component at or above it that `recorded` doesn't know as a Drive item.
template <typename Recorded>
bool local_only_path(const std::string& path, const Recorded& recorded) {
    for (std::size_t end = path.size(); end != std::string::npos && end > 0;) {
        const std::string prefix = path.substr(0, end);
        const auto slash = prefix.rfind('/');
        const std::string_view name = slash == std::string::npos ? std::string_view(prefix)
                                                                  : std::string_view(prefix).substr(slash + 1);
        if (!recorded(prefix) && stays_local(name)) return true;
        end = slash;
    }
    return false;
}

}  // namespace korvane_drive_host
