/*
 * Calls syncfs on a descriptor opened in the constructor and kept for later flushes; if that open
 * failed, the next flush tries it again.
 */
#include "folder_flush.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace korvane_drive_host {

FolderFlush::FolderFlush(std::filesystem::path folder) : folder_(std::move(folder)) { open(); }

FolderFlush::~FolderFlush() {
    if (fd_ >= 0) ::close(fd_);
}

void FolderFlush::open() {
    if (fd_ < 0) fd_ = ::open(folder_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
}

tl::expected<void, std::string> FolderFlush::flush() {
    open();
    // errno comes from whichever of the two calls failed.
    if (fd_ < 0 || ::syncfs(fd_) != 0) return tl::unexpected(std::string(std::strerror(errno)));
    return {};
}

}  // namespace korvane_drive_host
