#pragma once

// BSD file flags (the st_flags word that chflags sets) for a platform whose
// file systems have none. The flags are kept per file in the user extended
// attribute "user.korvane.flags"; nothing here touches the kernel's own
// immutable attribute, which only root may set and which would also bind
// root's tools.

#include <cstdint>
#include <filesystem>
#include <system_error>

#include <tl/expected.hpp>

namespace korvane_platform::fileflags {

using Flags = std::uint32_t;

// The user-immutable flag, as the BSDs number it.
inline constexpr Flags USER_IMMUTABLE = 0x2;

// Where the flags word lives: four bytes, least significant first. A file
// without the attribute has no flags.
inline constexpr const char* ATTRIBUTE = "user.korvane.flags";

template <typename T>
using Result = tl::expected<T, std::error_code>;

// Paths are followed through symbolic links, as chflags does. A path that
// contains a NUL byte is refused with invalid_argument rather than cut short.
class FileFlags {
public:
    virtual ~FileFlags() = default;

    virtual Result<Flags> get(const std::filesystem::path& path) = 0;
    virtual Result<void> set(const std::filesystem::path& path, Flags flags) = 0;
    // The same through an open descriptor, for callers that opened the file
    // themselves so that it can't be swapped between the check and the change.
    virtual Result<void> set(int fd, Flags flags) = 0;
    virtual Result<Flags> get(int fd) = 0;
};

// The implementation over extended attributes. Where the file system has no
// user attributes the calls fail with the system's error (ENOTSUP).
class XattrFlags final : public FileFlags {
public:
    Result<Flags> get(const std::filesystem::path& path) override;
    Result<void> set(const std::filesystem::path& path, Flags flags) override;
    Result<void> set(int fd, Flags flags) override;
    Result<Flags> get(int fd) override;
};

// The process's implementation: an XattrFlags. Stateless, so shared freely.
FileFlags& system();

}  // namespace korvane_platform::fileflags
