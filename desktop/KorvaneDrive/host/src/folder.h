#pragma once

// The Drive's folder as the host touches it: every path is reached from the
// folder one component at a time without following links, so a link put
// where a folder was can never lead the host outside (or a write of ours into
// someone else's folder). Paths are relative and '/'-separated; "" is the
// folder itself.

#include <sys/stat.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>

#include "record.h"

namespace korvane_drive_host {

// '/'-separated relative paths.
std::string join(const std::string& parent, const std::string& name);
std::string parent_of(const std::string& path);
std::string name_of(const std::string& path);

// A file descriptor closed on scope exit.
class Fd {
public:
    Fd() = default;
    explicit Fd(int fd) : fd_(fd) {}
    Fd(Fd&& other) noexcept : fd_(other.release()) {}
    Fd& operator=(Fd&& other) noexcept;
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    ~Fd();
    int get() const { return fd_; }
    int release() {
        const int fd = fd_;
        fd_ = -1;
        return fd;
    }
    explicit operator bool() const { return fd_ >= 0; }

private:
    int fd_ = -1;
};

// A failure to reach or change one path; `link` when a link (or a file)
// stands where a folder should be.
struct PathError : std::runtime_error {
    PathError(const std::string& what, int error, bool link)
        : std::runtime_error(what), error(error), link(link) {}
    int error;
    bool link;
};

// What a walk of the folder found at one path.
struct Found {
    enum Kind { file, folder, link, other } kind;
    // A file's or folder's identity (none for anything else).
    FileStat id;
};

class Folder {
public:
    explicit Folder(std::filesystem::path root) : root_(std::move(root)) {}
    const std::filesystem::path& root() const { return root_; }

    // The folder at `relative`, opened without following a link anywhere;
    // throws PathError.
    Fd open_folder(const std::string& relative) const;
    // lstat of `relative`; nothing when it (or a folder on the way) is missing,
    // and nothing when a link is on the way.
    std::optional<struct stat> status(const std::string& relative) const;
    std::optional<FileStat> file_stat(const std::string& relative) const;
    // A regular file's or folder's identity (see identity_at).
    std::optional<FileStat> identity(const std::string& relative, bool* folder = nullptr) const;
    // Whether a link stands at `relative` or at a folder on its way.
    bool behind_link(const std::string& relative) const;
    // Opens a regular file to read; throws PathError (a link is refused).
    Fd open_file(const std::string& relative) const;
    // Makes a folder; an existing folder is fine, anything else there fails.
    void make_folder(const std::string& relative) const;
    // renameat2 within the folder; returns errno (0 when done).
    int rename(const std::string& from, const std::string& to, unsigned flags) const;
    // renameat2 of a file from outside (our staging folder) to `to`.
    int place(const std::filesystem::path& staged, const std::string& to, unsigned flags) const;
    // Removes a file (never a folder); returns errno.
    int remove_file(const std::string& relative) const;
    // Removes a folder when it is empty; returns errno.
    int remove_empty_folder(const std::string& relative) const;
    // Every path below the folder with what it is, a folder before what it
    // holds; links are reported and never entered.
    void walk(const std::function<void(const std::string&, const Found&)>& each) const;

private:
    std::filesystem::path root_;
};

}  // namespace korvane_drive_host
