#include "mirror.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <set>
#include <unordered_map>
#include <variant>
#include <vector>

#include "names.h"
#include "siphash.h"

namespace korvane_sync_core::mirror {

namespace {

// The user-facing texts, with the typographic apostrophe (U+2019).
namespace text {
constexpr std::string_view ISNT_IN_DRIVE = " isn\u2019t in Drive: ";
constexpr std::string_view CANT_ADD_STRAIGHT = "you can\u2019t add anything straight to ";
constexpr std::string_view SO_ITS_NOW_IN_THE = ", so it\u2019s now in the ";
constexpr std::string_view FOLDER_MOVE_IT = " folder. Move it to My drive to keep it there.";
constexpr std::string_view YOU_CAN_ONLY_READ = "you can only read ";
constexpr std::string_view MOVE_IT = ". Move it to My drive to keep it there.";
constexpr std::string_view READ_ONLY_IN_WORDS = "You can only read this, so your change stayed on this computer.";
constexpr std::string_view READ_ONLY_WHY = "you can only read it.";
constexpr std::string_view REFUSED_PREFIX = "refused: ";
}  // namespace text

constexpr mode_t PERMISSIONS = 0777;
constexpr mode_t UNLOCKED = 0755;
constexpr mode_t LOCKED = 0555;
constexpr std::size_t TOKEN_CHARACTERS = 64;

std::error_code last_error() { return {errno, std::system_category()}; }
tl::unexpected<std::error_code> failed() { return tl::unexpected(last_error()); }

// The C calls would silently cut such a path short and act on another file.
bool has_nul(const std::filesystem::path& path) { return path.native().find('\0') != std::string::npos; }

tl::unexpected<std::error_code> invalid_path() {
    return tl::unexpected(std::make_error_code(std::errc::invalid_argument));
}

// Keeps setuid, setgid and sticky bits; only the permission bits change.
mode_t with_permissions(mode_t mode, mode_t permissions) { return (mode & 07000) | permissions; }

class Fd {
public:
    explicit Fd(int fd) : fd_(fd) {}
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    ~Fd() {
        if (fd_ >= 0) ::close(fd_);
    }
    int get() const { return fd_; }
    explicit operator bool() const { return fd_ >= 0; }

private:
    int fd_;
};

// The names in an open folder, read in full before anything is changed in it.
tl::expected<std::vector<std::string>, std::error_code> names_in(DIR* dir) {
    std::vector<std::string> names;
    for (;;) {
        errno = 0;
        const dirent* entry = ::readdir(dir);
        if (entry == nullptr) {
            if (errno != 0) return failed();
            return names;
        }
        std::string_view name(entry->d_name);
        if (name != "." && name != "..") names.emplace_back(name);
    }
}

tl::expected<std::vector<std::string>, std::error_code> names_in(int folder_fd) {
    int copy = ::dup(folder_fd);
    if (copy < 0) return failed();
    DIR* dir = ::fdopendir(copy);
    if (dir == nullptr) {
        auto error = last_error();
        ::close(copy);
        return tl::unexpected(error);
    }
    auto names = names_in(dir);
    ::closedir(dir);
    return names;
}

// Empties an open folder. Every step goes through the folder's descriptor and
// never through a link, so a link swapped in meanwhile can't lead the removal
// outside the folder.
FileResult empty_folder(int folder_fd) {
    auto names_result = names_in(folder_fd);
    if (!names_result) return tl::unexpected(names_result.error());
    for (const std::string& name : *names_result) {
        if (::unlinkat(folder_fd, name.c_str(), 0) == 0 || errno == ENOENT) continue;
        if (errno != EISDIR) return failed();
        Fd child(::openat(folder_fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (!child) return failed();
        if (auto emptied = empty_folder(child.get()); !emptied) return emptied;
        if (::unlinkat(folder_fd, name.c_str(), AT_REMOVEDIR) != 0 && errno != ENOENT) return failed();
    }
    return {};
}

// Moves the entries of the open folder `from_fd` into `into`, which is
// opened only once there is something to move. Below the top level every
// step goes through descriptors opened without following links, so a link
// swapped in meanwhile is never merged into or through.
FileResult merge_at(int from_fd, const std::variant<std::filesystem::path, int>& into) {
    auto names_result = names_in(from_fd);
    if (!names_result) return tl::unexpected(names_result.error());
    if (names_result->empty()) return {};

    std::optional<Fd> opened;
    int into_fd = -1;
    if (const auto* path = std::get_if<std::filesystem::path>(&into)) {
        opened.emplace(::open(path->c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        if (!*opened) return failed();
        into_fd = opened->get();
    } else {
        into_fd = std::get<int>(into);
    }

    for (const std::string& name : *names_result) {
        struct stat target {};
        if (detail::status_at(into_fd, name.c_str(), &target) != 0) {
            // Only a name that is really free is taken; any other failure
            // says nothing about what is there.
            if (errno != ENOENT) return failed();
            // Never over something that appeared since the check.
            if (::renameat2(from_fd, name.c_str(), into_fd, name.c_str(), RENAME_NOREPLACE) == 0) continue;
            if (errno == EEXIST) continue;
            return failed();
        }
        struct stat entry {};
        if (::fstatat(from_fd, name.c_str(), &entry, AT_SYMLINK_NOFOLLOW) != 0) return failed();
        // A link in into is not a folder to merge into, whatever it points to.
        if (S_ISDIR(entry.st_mode) && S_ISDIR(target.st_mode)) {
            Fd inner_from(::openat(from_fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
            if (!inner_from) return failed();
            Fd inner_into(::openat(into_fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
            if (!inner_into) return failed();
            if (auto merged = merge_at(inner_from.get(), inner_into.get()); !merged) return merged;
            (void)::unlinkat(from_fd, name.c_str(), AT_REMOVEDIR);
        }
        // Anything else that clashes stays where it is.
    }
    return {};
}

// Length of the UTF-8 sequence at `at`; a byte that starts no valid sequence
// counts as one character of its own.
std::size_t sequence_length(std::string_view s, std::size_t at) {
    auto byte = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
    const unsigned char lead = byte(at);
    std::size_t length = 0;
    unsigned char low = 0x80;
    unsigned char high = 0xBF;
    if (lead < 0x80) return 1;
    if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3;
        if (lead == 0xE0) low = 0xA0;
        if (lead == 0xED) high = 0x9F;  // no surrogates
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4;
        if (lead == 0xF0) low = 0x90;
        if (lead == 0xF4) high = 0x8F;
    } else {
        return 1;
    }
    if (at + length > s.size()) return 1;
    if (byte(at + 1) < low || byte(at + 1) > high) return 1;
    for (std::size_t i = 2; i < length; ++i) {
        if (byte(at + i) < 0x80 || byte(at + i) > 0xBF) return 1;
    }
    return length;
}

bool kept_in_token(unsigned char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-';
}

std::string_view name_of(std::string_view path) {
    auto slash = path.rfind('/');
    return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

std::string_view parent_of(std::string_view path) {
    auto slash = path.rfind('/');
    return slash == std::string_view::npos ? std::string_view{} : path.substr(0, slash);
}

bool is_read_only(std::string_view reason) { return reason == Error::read_only().to_string(); }

}  // namespace

void release(const std::filesystem::path& mirror_folder, fileflags::FileFlags& flags) {
    if (has_nul(mirror_folder)) return;
    // Opened without following a link and changed only through this
    // descriptor: a link named "Shared with me" must not open up whatever it
    // points to.
    const std::filesystem::path shared = mirror_folder / SHARED_WITH_ME;
    Fd folder(::open(shared.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!folder) return;

    if (auto current = flags.get(folder.get()); current && (*current & fileflags::USER_IMMUTABLE) != 0) {
        (void)flags.set(folder.get(), *current & ~fileflags::USER_IMMUTABLE);
    }
    struct stat st {};
    if (::fstat(folder.get(), &st) == 0 && (st.st_mode & PERMISSIONS) != UNLOCKED) {
        (void)::fchmod(folder.get(), with_permissions(st.st_mode, UNLOCKED));
    }
}

void set_flag(const std::filesystem::path& path, bool on, fileflags::FileFlags& flags) {
    if (has_nul(path)) return;
    auto current = flags.get(path);
    if (!current) return;
    fileflags::Flags wanted = *current & ~fileflags::USER_IMMUTABLE;
    if (on) wanted |= fileflags::USER_IMMUTABLE;
    if (wanted == *current) return;
    (void)flags.set(path, wanted);
}

FileResult set_locked(const std::filesystem::path& path, bool locked, fileflags::FileFlags& flags) {
    if (has_nul(path)) return invalid_path();
    const mode_t target = locked ? LOCKED : UNLOCKED;
    // A locked file refuses mode changes until its flag is gone.
    if (!locked) set_flag(path, false, flags);
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return failed();
    if ((st.st_mode & PERMISSIONS) != target && ::chmod(path.c_str(), with_permissions(st.st_mode, target)) != 0) {
        return failed();
    }
    if (locked) set_flag(path, true, flags);
    return {};
}

std::string work_token(std::string_view name) {
    std::string token;
    std::size_t characters = 0;
    for (std::size_t at = 0; at < name.size() && characters < TOKEN_CHARACTERS; ++characters) {
        const std::size_t length = sequence_length(name, at);
        const auto c = static_cast<unsigned char>(name[at]);
        token.push_back(length == 1 && kept_in_token(c) ? static_cast<char>(c) : '_');
        at += length;
    }
    if (token.find_first_not_of('_') != std::string::npos) return token;
    // Nothing readable is left: the hash of the whole name tells such names apart.
    return "item_" + siphash::hex(siphash::of_text(name));
}

FileResult remove_path(const std::filesystem::path& path) {
    if (has_nul(path)) return invalid_path();
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) {
        if (errno == ENOENT) return {};
        return failed();
    }
    if (!S_ISDIR(st.st_mode)) {
        if (::unlink(path.c_str()) != 0) return failed();
        return {};
    }
    Fd folder(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!folder) return failed();
    if (auto emptied = empty_folder(folder.get()); !emptied) return emptied;
    if (::rmdir(path.c_str()) != 0) return failed();
    return {};
}

namespace detail {
StatusAt status_at = [](int folder, const char* name, struct stat* out) {
    return ::fstatat(folder, name, out, AT_SYMLINK_NOFOLLOW);
};
}  // namespace detail

FileResult merge_folder(const std::filesystem::path& from, const std::filesystem::path& into) {
    if (has_nul(from) || has_nul(into)) return invalid_path();
    Fd from_fd(::open(from.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!from_fd) return failed();
    if (auto merged = merge_at(from_fd.get(), into); !merged) return merged;
    // Fails, as it should, when clashing entries stayed behind.
    (void)::rmdir(from.c_str());
    return {};
}

std::optional<std::size_t> moved_from(std::span<const Indexed* const> gone, std::span<const Indexed> index,
                                      std::span<const OnDisk> scan, std::string_view path, const Stat& stat) {
    if (!stat.folder) {
        for (std::size_t i = 0; i < gone.size(); ++i) {
            const Indexed& g = *gone[i];
            if (!g.folder && g.size == stat.size && g.mtime == stat.mtime) return i;
        }
        return std::nullopt;
    }

    // A folder moved elsewhere under its old name.
    const std::string_view new_name = name_of(path);
    for (std::size_t i = 0; i < gone.size(); ++i) {
        if (gone[i]->folder && name_of(gone[i]->path) == new_name) return i;
    }

    // A folder given a new name: the same entries on disk as in the index.
    std::set<std::string_view> on_disk;
    for (const OnDisk& entry : scan) {
        if (parent_of(entry.path) != path) continue;
        const std::string_view name = name_of(entry.path);
        if (!names::is_junk(name)) on_disk.insert(name);
    }
    std::unordered_map<std::string_view, std::set<std::string_view>> indexed_under;
    for (const Indexed& entry : index) indexed_under[parent_of(entry.path)].insert(name_of(entry.path));
    static const std::set<std::string_view> NONE;

    const std::string_view new_parent = parent_of(path);
    for (std::size_t i = 0; i < gone.size(); ++i) {
        const Indexed& g = *gone[i];
        if (!g.folder) continue;
        auto found = indexed_under.find(g.path);
        const std::set<std::string_view>& was = found == indexed_under.end() ? NONE : found->second;
        if (!on_disk.empty() && was == on_disk) return i;
        if (on_disk.empty() && was.empty() && parent_of(g.path) == new_parent) return i;
    }
    return std::nullopt;
}

Result<Indexed> row_to_indexed(const db::Statement& row) {
    KORVANE_TRY_ASSIGN(id, row.text("id"));
    KORVANE_TRY_ASSIGN(path, row.text("path"));
    KORVANE_TRY_ASSIGN(folder, row.integer("folder"));
    KORVANE_TRY_ASSIGN(size, row.integer("size"));
    KORVANE_TRY_ASSIGN(mtime, row.integer("mtime"));
    KORVANE_TRY_ASSIGN(version, row.optional_text("version"));
    return Indexed{model::ItemId(std::move(id)), std::move(path), folder != 0, size, mtime, std::move(version)};
}

std::pair<std::string, std::string> split(std::string_view path) {
    return {std::string(parent_of(path)), std::string(name_of(path))};
}

std::string moved_message(std::string_view name) {
    std::string out(name);
    out += text::ISNT_IN_DRIVE;
    out += text::CANT_ADD_STRAIGHT;
    out += SHARED_WITH_ME;
    out += text::SO_ITS_NOW_IN_THE;
    out += NOT_IN_DRIVE;
    out += text::FOLDER_MOVE_IT;
    return out;
}

std::string refused_message(std::string_view path, std::string_view reason) {
    std::string out(name_of(path));
    out += text::ISNT_IN_DRIVE;
    if (is_read_only(reason)) {
        out += text::YOU_CAN_ONLY_READ;
        out += name_of(parent_of(path));
        out += text::MOVE_IT;
    } else {
        out += in_words(reason);
    }
    return out;
}

std::string in_words(std::string_view reason) {
    if (is_read_only(reason)) return std::string(text::READ_ONLY_IN_WORDS);
    if (reason.starts_with(text::REFUSED_PREFIX)) reason.remove_prefix(text::REFUSED_PREFIX.size());
    return std::string(reason);
}

std::string why(std::string_view reason) {
    if (is_read_only(reason)) return std::string(text::READ_ONLY_WHY);
    if (reason.starts_with(text::REFUSED_PREFIX)) reason.remove_prefix(text::REFUSED_PREFIX.size());
    while (reason.ends_with('.')) reason.remove_suffix(1);
    return std::string(reason) + ".";
}

}  // namespace korvane_sync_core::mirror
