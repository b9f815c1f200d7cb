#pragma once

// The engine side of the byte form: writers for every value that crosses,
// result and error forming without a copy, and the argument readers.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "korvane_sync_ffi.h"
#include "records.h"

namespace korvane_sync_ffi::wire {

// A growable byte vector on the allocator that releases every WireBuffer, so
// a finished value becomes a buffer without being copied.
class Bytes {
public:
    Bytes() = default;
    Bytes(const Bytes&) = delete;
    Bytes& operator=(const Bytes&) = delete;
    Bytes(Bytes&& other) noexcept;
    Bytes& operator=(Bytes&& other) noexcept;
    ~Bytes();

    void append(const void* bytes, std::size_t count);
    void push(std::uint8_t byte) { append(&byte, 1); }
    void reserve(std::size_t capacity);

    std::size_t size() const { return len_; }
    std::size_t capacity() const { return capacity_; }
    const std::uint8_t* data() const { return data_; }

    // Hands the storage over. Always has a data pointer, even with no bytes.
    WireBuffer release() noexcept;

private:
    std::uint8_t* data_ = nullptr;
    std::size_t len_ = 0;
    std::size_t capacity_ = 0;
};

// A buffer that breaks the buffer rules, refused as an unexpected failure.
struct Malformed : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// Throws Malformed when len is above capacity or data is absent while
// capacity or len is not 0.
void check(const WireBuffer& buffer);
bool well_formed(const WireBuffer& buffer) noexcept;
// Checks, then gives the memory back (an empty buffer needs nothing).
void release(const WireBuffer& buffer);
// A new buffer holding a copy of `count` bytes; 0 bytes give the empty buffer.
WireBuffer copy(const std::uint8_t* bytes, std::size_t count);

// Writers of the nested form.
void write_flag(Bytes& out, bool value);
void write_i32(Bytes& out, std::int32_t value);
void write_i64(Bytes& out, std::int64_t value);
// Refuses a count that does not fit the signed 32-bit prefix.
void write_count(Bytes& out, std::size_t count);
void write_text(Bytes& out, std::string_view text);
void write(Bytes& out, const std::optional<std::string>& value);
void write(Bytes& out, const Item& value);
void write(Bytes& out, const std::optional<Item>& value);
void write(Bytes& out, const std::vector<Item>& value);
void write(Bytes& out, const std::vector<std::string>& value);
void write(Bytes& out, const Changes& value);
void write(Bytes& out, const Tokens& value);
void write(Bytes& out, const EngineSession& value);
void write(Bytes& out, const Deleted& value);
void write(Bytes& out, const Saved& value);
void write(Bytes& out, const SyncError& value);
void write(Bytes& out, const AuthError& value);

// The top-level form of a value: written into one vector whose storage
// becomes the buffer.
template <typename T>
Bytes form(const T& value) {
    Bytes out;
    write(out, value);
    return out;
}
template <typename T>
WireBuffer lower(const T& value) {
    return form(value).release();
}
// A top-level text: its UTF-8 bytes alone.
WireBuffer lower_text(std::string_view text);

// A failed argument conversion; `reason` is the text after the argument's name.
struct ConvertError : std::runtime_error {
    explicit ConvertError(const std::string& reason) : std::runtime_error(reason) {}
};

// "" when the bytes are UTF-8, else the standard error text
// ("invalid utf-8 sequence of N bytes from index I" or
// "incomplete utf-8 byte sequence from index I").
std::string utf8_error(std::string_view bytes);

// The flag argument: 0 or 1 only.
bool read_flag(std::int8_t byte);
// An optional text argument in top-level form; the whole of it must be used.
std::optional<std::string> read_optional_text(const std::uint8_t* data, std::size_t len);

}  // namespace korvane_sync_ffi::wire
