#pragma once

// Building blocks of a mirror folder: a plain folder on disk that mirrors
// chosen roots and folders of the Drive. Inside it "Shared with me" stands for
// the shared root; nothing may be added straight to it, so it is kept locked
// while the workspace is connected and released when it is disconnected.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>

#include <sys/stat.h>

#include <korvane_platform/fileflags.h>

#include "db.h"
#include "error.h"
#include "model.h"

namespace korvane_sync_core::mirror {

namespace fileflags = korvane_platform::fileflags;

inline constexpr std::string_view SHARED_WITH_ME = "Shared with me";
inline constexpr std::string_view NOT_IN_DRIVE = "Not in Drive";
inline constexpr std::string_view MY_DRIVE = "My drive";

// One row of local_files: what a path was at the last sync. Paths in the
// index and in a scan are "/"-separated texts compared byte for byte.
struct Indexed {
    model::ItemId id;
    std::string path;
    bool folder = false;
    std::int64_t size = 0;
    std::int64_t mtime = 0;
    std::optional<std::string> version;

    bool operator==(const Indexed&) const = default;
};

// What a scan saw of one path. mtime is in whatever unit the index uses.
struct Stat {
    std::int64_t size = 0;
    std::int64_t mtime = 0;
    bool folder = false;
};

struct OnDisk {
    std::string path;
    Stat stat;
};

// The operating system's error, unchanged.
using FileResult = tl::expected<void, std::error_code>;

// Unlocks "Shared with me" inside the mirror folder: permission bits 0o755
// and the user-immutable flag clear. Only a real folder is touched, never
// what a symbolic link of that name points to. Every failure is ignored.
void release(const std::filesystem::path& mirror_folder, fileflags::FileFlags& flags = fileflags::system());

// Sets or clears the user-immutable flag of the path (following links) and
// keeps the other flags. No change is written when there is nothing to
// change. Every failure is ignored.
void set_flag(const std::filesystem::path& path, bool on, fileflags::FileFlags& flags = fileflags::system());

// Locked: permission bits 0o555, then the flag set. Unlocked: the flag
// cleared, then bits 0o755. Follows links. A failed status read or mode
// change is returned (when locking, the flag then stays clear); flag
// failures are not.
FileResult set_locked(const std::filesystem::path& path, bool locked,
                      fileflags::FileFlags& flags = fileflags::system());

// A file-system-safe token for a name: its first 64 characters with every one
// but ASCII letters, digits and "-" turned into "_", or "item_" and the
// name's hash when nothing of it was kept.
std::string work_token(std::string_view name);

// Removes a folder with everything in it, or anything else alone (a link,
// even one to a folder, is removed and its target kept). A path that does not
// exist is success.
FileResult remove_path(const std::filesystem::path& path);

// Moves the contents of folder `from` into folder `into`. An entry whose name
// is taken in `into` stays in `from`, except that a folder meeting a folder
// (never one reached through a link) is merged level by level. `from` is
// removed when it ends up empty. A failure part-way leaves what was moved so
// far in `into`.
FileResult merge_folder(const std::filesystem::path& from, const std::filesystem::path& into);

namespace detail {
// How merge_folder reads the status of a name in the folder it merges into,
// without following a final link: fstatat by default. A test seam, to make
// that check fail or an entry appear right after it.
using StatusAt = int (*)(int folder, const char* name, struct stat* out);
extern StatusAt status_at;
}  // namespace detail

// Which gone entry a newly appeared path was moved from or renamed from: its
// position in `gone`, or none. Files match by size and mtime; folders by name,
// or by having exactly the indexed entries' names now on disk (junk ignored),
// or, when both are empty, by sitting in the same parent.
std::optional<std::size_t> moved_from(std::span<const Indexed* const> gone, std::span<const Indexed> index,
                                      std::span<const OnDisk> scan, std::string_view path, const Stat& stat);

// One row of a query over local_files, read by column name.
Result<Indexed> row_to_indexed(const db::Statement& row);

// Parent and name of a "/"-separated path: the texts before and after its last
// "/", or empty and the whole path when it has none.
std::pair<std::string, std::string> split(std::string_view path);

// The user-facing texts for what stayed out of Drive. `reason` is an engine
// error's text form, such as "read only" or "refused: ..." .
std::string moved_message(std::string_view name);
std::string refused_message(std::string_view path, std::string_view reason);
std::string in_words(std::string_view reason);
std::string why(std::string_view reason);

}  // namespace korvane_sync_core::mirror
