/*
 * Keeps flags words in a map, though the files they belong to must really exist, since each call
 * first stats its path or descriptor to get the key. A get then looks the key up, and both set
 * overloads end in store.
 */
#include "korvane_platform/fileflags_fake.h"

#include <sys/stat.h>

#include <cerrno>
#include <string>

namespace korvane_platform::fileflags {

namespace {

using Key = std::pair<unsigned long long, unsigned long long>;

// Reads errno, so it has to run straight after the stat call that gave rc; st is read only when
// that call succeeded.
Result<Key> key_of(int rc, const struct stat& st) {
    if (rc != 0) return tl::unexpected(std::error_code(errno, std::system_category()));
    return Key{st.st_dev, st.st_ino};
}

Result<Key> key_of(const std::filesystem::path& path) {
    if (path.native().find('\0') != std::string::npos) {
        return tl::unexpected(std::make_error_code(std::errc::invalid_argument));
    }
    struct stat st {};
    int rc = ::stat(path.c_str(), &st);
    return key_of(rc, st);
}

Result<Key> key_of(int fd) {
    struct stat st {};
    int rc = ::fstat(fd, &st);
    return key_of(rc, st);
}

}  // namespace

Result<Flags> FakeFlags::get(const std::filesystem::path& path) {
    return key_of(path).map([&](Key key) {
        // Uses find rather than the index operator, so that a get adds no entry.
        auto found = flags_.find(key);
        return found == flags_.end() ? Flags{0} : found->second;
    });
}

Result<Flags> FakeFlags::get(int fd) {
    return key_of(fd).map([&](Key key) {
        auto found = flags_.find(key);
        return found == flags_.end() ? Flags{0} : found->second;
    });
}

Result<void> FakeFlags::set(const std::filesystem::path& path, Flags flags) {
    return store(key_of(path), flags);
}

Result<void> FakeFlags::set(int fd, Flags flags) { return store(key_of(fd), flags); }

Result<void> FakeFlags::store(Result<Key> key, Flags flags) {
    ++sets_;
    // Comes before the key check, so a requested error hides that of a missing file.
    if (fail_) return tl::unexpected(*fail_);
    if (!key) return tl::unexpected(key.error());
    flags_[*key] = flags;
    return {};
}

}  // namespace korvane_platform::fileflags
