#pragma once

// Flushes the file system a folder lives on to the disk. The folder is held
// open from construction (or the first flush) on: the kernel reports a
// write-back error once to each file open when it happened, so an error met
// between two flushes is reported by the next one.

#include <filesystem>
#include <string>

#include <tl/expected.hpp>

namespace korvane_drive_host {

class FolderFlush {
public:
    explicit FolderFlush(std::filesystem::path folder);
    ~FolderFlush();
    FolderFlush(const FolderFlush&) = delete;
    FolderFlush& operator=(const FolderFlush&) = delete;

    // The reason when the folder's files may not all be on the disk.
    tl::expected<void, std::string> flush();

private:
    void open();

    std::filesystem::path folder_;
    int fd_ = -1;
};

}  // namespace korvane_drive_host
