/*
 * Stores the flags word as a four-byte extended attribute, by path or by descriptor. Reads go
 * through decode, writes through encode and written, and a zero word through removed. These
 * helpers take the system call's return value and look at errno, so nothing may come between the
 * call and them.
 */
#include "korvane_platform/fileflags.h"

#include <sys/xattr.h>

#include <array>
#include <cerrno>
#include <string>

namespace korvane_platform::fileflags {

namespace {

using Bytes = std::array<unsigned char, 4>;

std::error_code last_error() { return {errno, std::system_category()}; }

bool has_nul(const std::filesystem::path& path) {
    return path.native().find('\0') != std::string::npos;
}

// The low byte goes first whatever the machine's byte order: 0x00010002 becomes 02 00 01 00.
Bytes encode(Flags flags) {
    return {static_cast<unsigned char>(flags), static_cast<unsigned char>(flags >> 8),
            static_cast<unsigned char>(flags >> 16), static_cast<unsigned char>(flags >> 24)};
}

// `got` is what getxattr returned for a four-byte buffer.
Result<Flags> decode(ssize_t got, const Bytes& bytes) {
    if (got < 0) {
        if (errno == ENODATA) return Flags{0};
        // Longer than a flags word: somebody else's value, not ours to read.
        if (errno == ERANGE) return tl::unexpected(std::make_error_code(std::errc::bad_message));
        return tl::unexpected(last_error());
    }
    // A shorter value is no error to getxattr, which just returns its length, 0 for an empty one,
    // so it has to be caught here.
    if (got != static_cast<ssize_t>(bytes.size())) {
        return tl::unexpected(std::make_error_code(std::errc::bad_message));
    }
    // Each byte is widened to Flags before the shift; as a plain int, a top byte of 0x80 or more
    // would be shifted into the sign bit.
    return Flags{bytes[0]} | Flags{bytes[1]} << 8 | Flags{bytes[2]} << 16 | Flags{bytes[3]} << 24;
}

// No flags is no attribute, so a cleared file carries nothing of ours.
Result<void> removed(int rc) {
    // ENODATA means the attribute was already gone, which is the state asked for.
    if (rc != 0 && errno != ENODATA) return tl::unexpected(last_error());
    return {};
}

Result<void> written(int rc) {
    if (rc != 0) return tl::unexpected(last_error());
    return {};
}

}  // namespace

Result<Flags> XattrFlags::get(const std::filesystem::path& path) {
    if (has_nul(path)) return tl::unexpected(std::make_error_code(std::errc::invalid_argument));
    Bytes bytes{};
    // The buffer is passed on by reference, so decode sees the bytes getxattr wrote into it.
    return decode(::getxattr(path.c_str(), ATTRIBUTE, bytes.data(), bytes.size()), bytes);
}

Result<void> XattrFlags::set(const std::filesystem::path& path, Flags flags) {
    if (has_nul(path)) return tl::unexpected(std::make_error_code(std::errc::invalid_argument));
    if (flags == 0) return removed(::removexattr(path.c_str(), ATTRIBUTE));
    Bytes bytes = encode(flags);
    // The final 0 lets the call create the attribute or replace an existing one.
    return written(::setxattr(path.c_str(), ATTRIBUTE, bytes.data(), bytes.size(), 0));
}

Result<Flags> XattrFlags::get(int fd) {
    Bytes bytes{};
    return decode(::fgetxattr(fd, ATTRIBUTE, bytes.data(), bytes.size()), bytes);
}

Result<void> XattrFlags::set(int fd, Flags flags) {
    if (flags == 0) return removed(::fremovexattr(fd, ATTRIBUTE));
    Bytes bytes = encode(flags);
    return written(::fsetxattr(fd, ATTRIBUTE, bytes.data(), bytes.size(), 0));
}

// Built on the first call, which the language makes safe across threads.
FileFlags& system() {
    static XattrFlags flags;
    return flags;
}

}  // namespace korvane_platform::fileflags
