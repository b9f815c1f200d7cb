/*
 * Turns a relative path into a descriptor for its parent folder, then works on the last name with
 * an *at call against that descriptor. The shared entry is open_folder, which descends from root_
 * and throws PathError at the first component it can't open. Lookups turn that exception into an
 * empty result, renames and removals turn it into an errno value, and open_file and make_folder
 * let it through. Nothing is remembered between calls except root_, so a path is reached afresh
 * each time.
 */
#include "folder.h"

#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

namespace korvane_drive_host {
// An empty parent adds no slash: join("", "a") is "a", since "/a" would start with an empty
// component, which open_folder refuses.
std::string join(const std::string& parent, const std::string& name) {
    return parent.empty() ? name : parent + "/" + name;
}

// "a/b/c" gives "a/b", and a bare "c" gives "", which open_folder takes as the root.
std::string parent_of(const std::string& path) {
    const auto slash = path.rfind('/');
    return slash == std::string::npos ? std::string() : path.substr(0, slash);
}

std::string name_of(const std::string& path) {
    const auto slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

namespace {

// ELOOP and ENOTDIR are what the O_NOFOLLOW and O_DIRECTORY opens report for a link or a file in
// the way, so these two set the link flag.
[[noreturn]] void fail(const std::string& relative, int error) {
    const bool link = error == ELOOP || error == ENOTDIR;
    throw PathError("can't reach " + relative + ": " +
                        (link ? std::string("a link or a file is where a folder should be") : std::strerror(error)),
                    error, link);
}

}  // namespace

Fd& Fd::operator=(Fd&& other) noexcept {
    // Without this check a self-move would close the descriptor and then keep its stale number.
    if (this != &other) {
        if (fd_ >= 0) ::close(fd_);
        fd_ = other.release();
    }
    return *this;
}

Fd::~Fd() {
    if (fd_ >= 0) ::close(fd_);
}

// For "a/b" the loop opens "a" (start 0, end 1), then "b" (start 2, end 3), and stops at start 4.
// An empty path skips the loop and returns the root.
Fd Folder::open_folder(const std::string& relative) const {
    constexpr int FLAGS = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
    Fd fd(::open(root_.c_str(), FLAGS));
    if (!fd) fail(relative.empty() ? root_.string() : relative, errno);
    std::size_t start = 0;
    while (start < relative.size()) {
        auto end = relative.find('/', start);
        if (end == std::string::npos) end = relative.size();
        const std::string part = relative.substr(start, end - start);
        // ".." would climb out of the root, and O_NOFOLLOW doesn't stop it because it is no link.
        // An empty part, as in "a//b", is refused too.
        if (part.empty() || part == "." || part == "..") fail(relative, EINVAL);
        Fd next(::openat(fd.get(), part.c_str(), FLAGS));
        if (!next) fail(relative, errno);
        // The assignment closes the level above, so at most two descriptors are open however deep
        // the path is.
        fd = std::move(next);
        start = end + 1;
    }
    return fd;
}

std::optional<struct stat> Folder::status(const std::string& relative) const {
    try {
        struct stat st {};
        // The root has no parent to look it up from, and fstatat would fail on an empty name, so
        // it is read by its own path.
        if (relative.empty()) {
            if (::lstat(root_.c_str(), &st) != 0) return std::nullopt;
            return st;
        }
        const Fd parent = open_folder(parent_of(relative));
        if (::fstatat(parent.get(), name_of(relative).c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return std::nullopt;
        return st;
    } catch (const PathError&) {
        return std::nullopt;
    }
}

std::optional<FileStat> Folder::identity(const std::string& relative, bool* folder) const {
    try {
        if (relative.empty()) return identity_at(AT_FDCWD, root_.c_str(), folder);
        const Fd parent = open_folder(parent_of(relative));
        return identity_at(parent.get(), name_of(relative).c_str(), folder);
    } catch (const PathError&) {
        return std::nullopt;
    }
}

std::optional<FileStat> Folder::file_stat(const std::string& relative) const {
    bool folder = false;
    auto found = identity(relative, &folder);
    // When the path can't be reached the flag stays false and the empty result is passed on.
    if (folder) return std::nullopt;
    return found;
}

// Tests each prefix from the top: "a/b" checks "a", then "a/b". The order matters because status
// gives nothing for a path beyond a link, so the link must be met as the last name of its own
// prefix. An empty path gives false without a look at the root.
bool Folder::behind_link(const std::string& relative) const {
    std::string path;
    std::size_t start = 0;
    while (start <= relative.size() && !relative.empty()) {
        auto end = relative.find('/', start);
        if (end == std::string::npos) end = relative.size();
        path = relative.substr(0, end);
        const auto st = status(path);
        if (!st) return false;
        if (S_ISLNK(st->st_mode)) return true;
        start = end + 1;
    }
    return false;
}

Fd Folder::open_file(const std::string& relative) const {
    const Fd parent = open_folder(parent_of(relative));
    Fd fd(::openat(parent.get(), name_of(relative).c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    if (!fd) fail(relative, errno);
    return fd;
}

void Folder::make_folder(const std::string& relative) const {
    const Fd parent = open_folder(parent_of(relative));
    // Creating first and looking only on failure leaves no gap in which another process could make
    // the folder between a check and the call. The umask narrows 0777.
    if (::mkdirat(parent.get(), name_of(relative).c_str(), 0777) == 0) return;
    // Saved at once because the fstatat below may overwrite errno.
    const int error = errno;
    struct stat st {};
    if (error == EEXIST && ::fstatat(parent.get(), name_of(relative).c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
        S_ISDIR(st.st_mode))
        return;
    // EEXIST here means something other than a folder holds the name; as ENOTDIR it makes fail set
    // the link flag.
    fail(relative, error == EEXIST ? ENOTDIR : error);
}

int Folder::rename(const std::string& from, const std::string& to, unsigned flags) const {
    try {
        const Fd a = open_folder(parent_of(from));
        const Fd b = open_folder(parent_of(to));
        // errno is read into the return value before the two descriptors close, so their close
        // calls can't change the result.
        return ::renameat2(a.get(), name_of(from).c_str(), b.get(), name_of(to).c_str(), flags) == 0 ? 0 : errno;
    } catch (const PathError& error) {
        return error.error;
    }
}

int Folder::place(const std::filesystem::path& staged, const std::string& to, unsigned flags) const {
    try {
        const Fd b = open_folder(parent_of(to));
        // Only the target is reached component by component; staged is resolved as an ordinary
        // path. A rename can't cross file systems, so a staging folder on another one gives EXDEV.
        return ::renameat2(AT_FDCWD, staged.c_str(), b.get(), name_of(to).c_str(), flags) == 0 ? 0 : errno;
    } catch (const PathError& error) {
        return error.error;
    }
}

int Folder::remove_file(const std::string& relative) const {
    try {
        const Fd parent = open_folder(parent_of(relative));
        // With flags 0 a folder is refused, and a link is removed itself, not what it points to.
        return ::unlinkat(parent.get(), name_of(relative).c_str(), 0) == 0 ? 0 : errno;
    } catch (const PathError& error) {
        return error.error;
    }
}

int Folder::remove_empty_folder(const std::string& relative) const {
    try {
        const Fd parent = open_folder(parent_of(relative));
        return ::unlinkat(parent.get(), name_of(relative).c_str(), AT_REMOVEDIR) == 0 ? 0 : errno;
    } catch (const PathError& error) {
        return error.error;
    }
}

namespace {

// Lists one folder, then enters its folders one at a time: open descriptors
// stay bounded by the depth, not the width, of the tree.
void walk_folder(const Fd& folder, const std::string& prefix,
                 const std::function<void(const std::string&, const Found&)>& each) {
    struct Child {
        std::string name;
        Found found;
    };
    std::vector<Child> children;
    // closedir closes the descriptor given to fdopendir, so it gets a duplicate; folder itself is
    // still needed for statx and for opening the children.
    const int copy = ::dup(folder.get());
    if (copy < 0) return;
    DIR* dir = ::fdopendir(copy);
    if (!dir) {
        ::close(copy);
        return;
    }
    while (const dirent* e = ::readdir(dir)) {
        const std::string name = e->d_name;
        if (name == "." || name == "..") continue;
        struct statx st {};
        // An entry that vanished since readdir returned it is left out, and the rest of the
        // listing goes on.
        if (::statx(folder.get(), e->d_name, AT_SYMLINK_NOFOLLOW | AT_NO_AUTOMOUNT, STATX_BASIC_STATS | STATX_BTIME,
                    &st) != 0)
            continue;
        Found found{Found::other, identity_of(st)};
        if (S_ISREG(st.stx_mode)) found.kind = Found::file;
        else if (S_ISDIR(st.stx_mode)) found.kind = Found::folder;
        else if (S_ISLNK(st.stx_mode)) found.kind = Found::link;
        children.push_back({name, found});
    }
    ::closedir(dir);
    // The listing is finished and closed by now, so changes the callback makes in this folder
    // can't disturb readdir.
    for (const auto& child : children) {
        const std::string path = prefix.empty() ? child.name : prefix + "/" + child.name;
        each(path, child.found);
        if (child.found.kind != Found::folder) continue;
        // Opened only after the callback has run: a folder that was removed or replaced by a link
        // since the listing fails to open here and is not entered.
        const Fd sub(::openat(folder.get(), child.name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (sub) walk_folder(sub, path, each);
    }
}

}  // namespace

// A root that can't be opened gives no calls at all, just as an empty one does.
void Folder::walk(const std::function<void(const std::string&, const Found&)>& each) const {
    Fd top;
    try {
        top = open_folder("");
    } catch (const PathError&) {
        return;
    }
    walk_folder(top, "", each);
}

}  // namespace korvane_drive_host
