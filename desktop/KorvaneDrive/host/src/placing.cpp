// Fetched files and their way into the folder. The person's files win: a
// fetched file never lands over bytes the host has not seen.

#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <set>
#include <vector>

#include "domain_host.h"
#include "internal.h"

namespace korvane_drive_host {

using namespace detail;

namespace {

// The mode a file the person made would get.
mode_t file_mode() {
    static const mode_t mode = [] {
        // umask can only be read by setting it; /proc tells it without that.
        mode_t mask = 022;
        if (FILE* status = std::fopen("/proc/self/status", "r")) {
            char line[256];
            while (std::fgets(line, sizeof line, status))
                if (std::strncmp(line, "Umask:", 6) == 0) mask = static_cast<mode_t>(std::strtoul(line + 6, nullptr, 8));
            std::fclose(status);
        }
        return static_cast<mode_t>(0666 & ~mask);
    }();
    return mode;
}

bool copy_fd(int from, int to) {
    char buffer[128 * 1024];
    while (true) {
        const ssize_t n = ::read(from, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return false;
        if (n == 0) return true;
        for (ssize_t done = 0; done < n;) {
            const ssize_t put = ::write(to, buffer + done, static_cast<std::size_t>(n - done));
            if (put < 0 && errno == EINTR) continue;
            if (put <= 0) return false;
            done += put;
        }
    }
}

PathError path_error(int error) {
    const bool link = error == ELOOP || error == ENOTDIR;
    return PathError(link ? "a link or a file is where a folder should be" : std::strerror(error), error, link);
}

bool equal_fds(int a, int b) {
    char x[64 * 1024], y[64 * 1024];
    while (true) {
        const ssize_t n = ::read(a, x, sizeof x);
        if (n < 0) return false;
        ssize_t got = 0;
        while (got < n) {
            const ssize_t m = ::read(b, y + got, static_cast<std::size_t>(n - got));
            if (m <= 0) return false;
            got += m;
        }
        if (n == 0) return ::read(b, y, 1) == 0;
        if (std::memcmp(x, y, static_cast<std::size_t>(n)) != 0) return false;
    }
}

// A file's name with room for a note: cut short at a character's start,
// its extension kept when it is short.
std::string shortened(const std::string& name) {
    const std::filesystem::path p(name);
    const std::string stem = p.stem().string();
    std::string ext = p.extension().string();
    if (ext.size() > 16) ext.clear();
    std::size_t cut = std::min<std::size_t>(stem.size(), 128);
    while (cut > 0 && cut < stem.size() && (static_cast<unsigned char>(stem[cut]) & 0xC0) == 0x80) --cut;
    return stem.substr(0, cut) + ext;
}

}  // namespace

std::optional<std::string> prepare_staging(const std::filesystem::path& folder) {
    std::error_code ec;
    std::filesystem::create_directories(folder.parent_path(), ec);
    if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) return std::string(std::strerror(errno));
    struct stat st {};
    if (::lstat(folder.c_str(), &st) != 0) return std::string(std::strerror(errno));
    if (!S_ISDIR(st.st_mode) || st.st_uid != ::geteuid()) return folder.string() + " is not a folder of ours";
    ::chmod(folder.c_str(), 0700);
    // Only what we left there: a crash's fetched files and upload copies.
    for (const auto& entry : std::filesystem::directory_iterator(folder, ec))
        std::filesystem::remove_all(entry.path(), ec);
    return std::nullopt;
}

std::optional<std::filesystem::path> DomainHost::fetch(const std::string& id,
                                                       std::optional<fileprovider::ItemVersion> version,
                                                       ItemPointer* item) {
    struct Answer {
        std::optional<std::filesystem::path> file;
        ItemPointer item;
        std::optional<foundation::Error> error;
    };
    Waiter<Answer> waiter;
    extension_->fetch_contents(id, std::move(version), {}, [&](auto file, auto i, auto error) {
        waiter.set({std::move(file), std::move(i), std::move(error)});
    });
    auto answer = waiter.get();
    if (answer.error) {
        discard(answer.file);
        // Gone from the Drive meanwhile: the change feed tells the rest. A
        // 404 of an item its lookup still holds is that item's failure.
        if (fileprovider::is_error(*answer.error, ErrorCode::no_such_item)) {
            if (gone(id)) return std::nullopt;
            throw ItemError{*answer.error};
        }
        std::string folder;
        if (const Entry* known = record_.find(id)) {
            folder = known->parent;
        } else if (fileprovider::is_error(*answer.error, ErrorCode::server_unreachable)) {
            if (const auto found = item_of(id); found.item) folder = found.item->parent_item_identifier();
        }
        check_item(answer.error, folder);
    }
    if (!answer.file) return std::nullopt;
    heard_back();
    ++files_fetched_;
    if (item) *item = answer.item;
    return staged(*answer.file);
}

// The extension writes into the process's temporary folder, which the
// program points at our staging folder; anywhere else (another file
// system), the file is copied there first so placing it is one rename.
std::filesystem::path DomainHost::staged(const std::filesystem::path& file) {
    std::error_code ec;
    std::filesystem::create_directories(staging_, ec);
    ::chmod(staging_.c_str(), 0700);
    const auto target = staging_ / ("fetched-" + random_suffix());
    if (::rename(file.c_str(), target.c_str()) != 0) {
        Fd from(::open(file.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
        Fd to(::open(target.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
        const bool copied = from && to && copy_fd(from.get(), to.get());
        ::unlink(file.c_str());
        if (!copied) {
            const std::string reason = std::strerror(errno);
            ::unlink(target.c_str());
            throw std::runtime_error("can't keep a fetched file in " + staging_.string() + ": " + reason);
        }
    }
    ::chmod(target.c_str(), file_mode());
    return target;
}

// A copy the engine reads while the person may go on writing the file;
// nothing is sent when the file changed during the copy.
std::filesystem::path DomainHost::snapshot(const std::string& relative, const FileStat& expected) {
    std::error_code ec;
    std::filesystem::create_directories(staging_, ec);
    ::chmod(staging_.c_str(), 0700);
    const auto target = staging_ / ("upload-" + random_suffix());
    Fd from = folder_.open_file(relative);
    Fd to(::open(target.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!to) throw std::runtime_error("can't copy " + relative + ": " + std::strerror(errno));
    const bool copied = copy_fd(from.get(), to.get());
    if (!copied || folder_.file_stat(relative) != expected) {
        ::unlink(target.c_str());
        if (!copied) throw std::runtime_error("can't copy " + relative + ": " + std::strerror(errno));
        return {};
    }
    return target;
}

// A fetch that fails leaves what the engine wrote of it; nothing still being
// written sits untouched for an hour.
void DomainHost::sweep_staging() {
    const auto old = std::chrono::system_clock::now() - std::chrono::hours(1);
    std::set<std::string> kept;
    for (const auto& [id, unplaced] : unplaced_) kept.insert(unplaced.file.filename().string());
    DIR* dir = ::opendir(staging_.c_str());
    if (!dir) return;
    while (const dirent* e = ::readdir(dir)) {
        struct stat st {};
        if (::fstatat(::dirfd(dir), e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode)) continue;
        if (kept.count(e->d_name)) continue;
        const auto modified = std::chrono::system_clock::time_point(
            std::chrono::duration_cast<std::chrono::system_clock::duration>(std::chrono::seconds(st.st_mtim.tv_sec)));
        if (modified < old) ::unlinkat(::dirfd(dir), e->d_name, 0);
    }
    ::closedir(dir);
}

void DomainHost::discard(const std::optional<std::filesystem::path>& file) {
    if (file && !file->empty()) ::unlink(file->c_str());
}

std::optional<std::filesystem::path> DomainHost::fetch_to_place(const std::string& id, const Bytes& content_version) {
    if (const auto kept = unplaced_.find(id); kept != unplaced_.end()) {
        const Unplaced unplaced = kept->second;
        unplaced_.erase(kept);
        struct stat st {};
        if (unplaced.content_version == content_version && ::lstat(unplaced.file.c_str(), &st) == 0 &&
            S_ISREG(st.st_mode))
            return unplaced.file;
        discard(unplaced.file);
    }
    return fetch(id, std::nullopt, nullptr);
}

void DomainHost::keep_unplaced(const std::string& id, const Bytes& content_version, const std::filesystem::path& file) {
    struct stat st {};
    if (::lstat(file.c_str(), &st) != 0) return;
    if (const auto kept = unplaced_.find(id); kept != unplaced_.end() && kept->second.file != file)
        discard(kept->second.file);
    unplaced_[id] = Unplaced{content_version, file};
}

bool DomainHost::same_bytes(const std::filesystem::path& fetched, const std::string& relative) const {
    Fd a(::open(fetched.c_str(), O_RDONLY | O_CLOEXEC));
    if (!a) return false;
    try {
        const Fd b = folder_.open_file(relative);
        return equal_fds(a.get(), b.get());
    } catch (const PathError&) {
        return false;
    }
}

std::string DomainHost::free_name(const std::string& relative, const std::string& note) const {
    const std::filesystem::path p(name_of(relative));
    const std::string stem = p.stem().string(), ext = p.extension().string();
    for (int n = 1;; ++n) {
        const std::string name = stem + " (" + note + (n > 1 ? " " + std::to_string(n) : "") + ")" + ext;
        const auto candidate = join(parent_of(relative), name);
        if (!folder_.status(candidate)) return candidate;
    }
}

std::optional<FileStat> DomainHost::place_new(const std::filesystem::path& fetched, const std::string& relative) {
    // Taken before it goes in: a rename keeps it, and the person may move
    // the file the moment it is there.
    const auto placed = stat_file(fetched);
    for (int attempt = 0; attempt < 5; ++attempt) {
        const int error = folder_.place(fetched, relative, RENAME_NOREPLACE);
        if (error == 0) return placed;
        if (error != EEXIST) throw path_error(error);
        // The person saved a file there meanwhile: it stays, beside ours,
        // and the next scan sends it as new.
        const auto st = folder_.status(relative);
        if (st && S_ISREG(st->st_mode) && same_bytes(fetched, relative)) {
            discard(fetched);
            return folder_.file_stat(relative);
        }
        const std::string aside = free_name(relative, "this computer");
        if (folder_.rename(relative, aside, RENAME_NOREPLACE) == 0) log_("kept your " + relative + " as " + aside);
    }
    throw PathError("the place stays taken", EEXIST, false);
}

// The person's bytes that `fetched` names, which can't go back to
// `relative`: into the folder under a free name, beside it, else at the top
// when its folder is gone; a shorter name when the note makes theirs too long.
void DomainHost::keep_aside(const std::filesystem::path& fetched, const std::string& relative) {
    const std::string name = name_of(relative), short_name = shortened(name);
    std::vector<std::string> places;
    for (const auto& place : {relative, join(parent_of(relative), short_name), name, short_name})
        if (std::find(places.begin(), places.end(), place) == places.end()) places.push_back(place);
    int error = 0;
    for (const auto& place : places) {
        // A free name taken meanwhile: the next one.
        for (int attempt = 0; attempt < 5; ++attempt) {
            const std::string aside = free_name(place, "this computer");
            error = folder_.place(fetched, aside, RENAME_NOREPLACE);
            if (error == 0) {
                log_("kept your " + relative + " as " + aside);
                return;
            }
            if (error != EEXIST) break;
        }
    }
    log_("can't put your " + relative + " back in the folder (" + std::strerror(error) + "); copy it from " +
         fetched.string() + " before korvane-drive clears that folder");
}

bool DomainHost::place_update(const std::filesystem::path& fetched, const Entry& entry) {
    const int error = folder_.place(fetched, entry.path, RENAME_EXCHANGE);
    if (error == ENOENT) {
        // Deleted by the person meanwhile: that is theirs to send.
        discard(fetched);
        return false;
    }
    if (error != 0) throw path_error(error);
    // `fetched` now names what was at the path. When it isn't the file we
    // knew, the person changed it: swap back and keep their bytes.
    struct stat st {};
    const bool ours = ::lstat(fetched.c_str(), &st) == 0 && S_ISREG(st.st_mode) && entry.stat &&
                      FileStat{static_cast<std::uint64_t>(st.st_size),
                               static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec,
                               static_cast<std::uint64_t>(st.st_ino)} == *entry.stat;
    if (!ours) {
        if (folder_.place(fetched, entry.path, RENAME_EXCHANGE) != 0) {
            // Can't swap back: the person's bytes go beside, never away.
            keep_aside(fetched, entry.path);
            return true;
        }
        discard(fetched);
        return false;
    }
    discard(fetched);
    return true;
}

bool DomainHost::place_update_or_discard(const std::filesystem::path& fetched, const Entry& entry) {
    try {
        return place_update(fetched, entry);
    } catch (...) {
        discard(fetched);
        throw;
    }
}

}  // namespace korvane_drive_host
