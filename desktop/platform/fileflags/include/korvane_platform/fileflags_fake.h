#pragma once

// File flags kept in memory, for tests on file systems without user extended
// attributes and for tests that must see which calls were made or make a
// change fail.

#include <cstddef>
#include <map>
#include <optional>
#include <utility>

#include "korvane_platform/fileflags.h"

namespace korvane_platform::fileflags {

class FakeFlags final : public FileFlags {
public:
    // Flags belong to the file, not the name: entries are keyed by device and
    // inode, found by following links (paths) or by fstat (descriptors), so a
    // link and its target, or a path and a descriptor, share one word. A
    // missing file fails as the real calls do.
    Result<Flags> get(const std::filesystem::path& path) override;
    Result<void> set(const std::filesystem::path& path, Flags flags) override;
    Result<void> set(int fd, Flags flags) override;
    Result<Flags> get(int fd) override;

    // How many set calls reached the fake, failed ones included.
    std::size_t sets() const { return sets_; }
    // Makes every later set fail with this error (none: succeed again).
    void fail_sets(std::optional<std::error_code> error) { fail_ = error; }

private:
    using Key = std::pair<unsigned long long, unsigned long long>;
    Result<void> store(Result<Key> key, Flags flags);

    std::map<Key, Flags> flags_;
    std::size_t sets_ = 0;
    std::optional<std::error_code> fail_;
};

}  // namespace korvane_platform::fileflags
