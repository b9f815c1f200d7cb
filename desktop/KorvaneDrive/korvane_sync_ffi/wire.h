#pragma once

// The extension side of the byte form: a reader over a received buffer (read
// in place), and one converter per value type with read, write, lift and
// lower. Every reading failure is a BoundaryInternalError.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "boundary_error.h"
#include "korvane_sync_ffi.h"
#include "records.h"

namespace korvane_drive::wire {

class Reader {
public:
    Reader(const std::uint8_t* data, std::size_t len) : data_(data), len_(len) {}

    // Checks that `count` bytes remain, without overflow, and takes them.
    const std::uint8_t* take(std::size_t count);
    std::uint8_t u8() { return *take(1); }
    std::int32_t i32();
    std::int64_t i64();
    std::uint64_t u64();
    // A signed 32-bit count; a negative one cannot be read.
    std::size_t count();

    std::size_t offset() const { return off_; }
    std::size_t remaining() const { return len_ - off_; }

private:
    const std::uint8_t* data_;
    std::size_t len_;
    std::size_t off_ = 0;
};

using Bytes = std::vector<std::uint8_t>;

void write_i32(Bytes& out, std::int32_t value);
void write_i64(Bytes& out, std::int64_t value);
void write_count(Bytes& out, std::size_t count);

// Converter<T>: read (nested form at the reader's offset), write (appends the
// nested form), lift (takes a buffer over, reads the top-level form, frees
// it), lower (a new engine-side buffer holding the top-level form).
template <typename T>
struct Converter;

#define KORVANE_DRIVE_CONVERTER(T)               \
    template <>                                   \
    struct Converter<T> {                         \
        static T read(Reader& reader);            \
        static void write(Bytes& out, const T& value); \
        static T lift(WireBuffer buffer);         \
        static WireBuffer lower(const T& value);  \
    };

using OptionalText = std::optional<std::string>;
using OptionalItem = std::optional<Item>;
using Items = std::vector<Item>;
using Texts = std::vector<std::string>;

KORVANE_DRIVE_CONVERTER(bool)
KORVANE_DRIVE_CONVERTER(std::int64_t)
KORVANE_DRIVE_CONVERTER(std::string)
KORVANE_DRIVE_CONVERTER(OptionalText)
KORVANE_DRIVE_CONVERTER(OptionalItem)
KORVANE_DRIVE_CONVERTER(Items)
KORVANE_DRIVE_CONVERTER(Texts)
KORVANE_DRIVE_CONVERTER(Item)
KORVANE_DRIVE_CONVERTER(Changes)
KORVANE_DRIVE_CONVERTER(Tokens)
KORVANE_DRIVE_CONVERTER(EngineSession)
KORVANE_DRIVE_CONVERTER(Deleted)
KORVANE_DRIVE_CONVERTER(Saved)
KORVANE_DRIVE_CONVERTER(SyncError)
KORVANE_DRIVE_CONVERTER(AuthError)
#undef KORVANE_DRIVE_CONVERTER

// A whole buffer's bytes as one value: read, then refuse anything left over.
template <typename T>
T read_all(const std::uint8_t* data, std::size_t len) {
    Reader reader(data, len);
    T value = Converter<T>::read(reader);
    if (reader.remaining() != 0) {
        throw BoundaryInternalError::incomplete_data();
    }
    return value;
}

template <typename T>
Bytes write_all(const T& value) {
    Bytes out;
    Converter<T>::write(out, value);
    return out;
}

// A top-level text (the anchor): the buffer's bytes alone; no data is the
// empty text. The buffer is freed either way.
std::string lift_text(WireBuffer buffer);
// A top-level text argument: the text's bytes lent to the engine side.
WireBuffer lower_text(std::string_view text);

}  // namespace korvane_drive::wire

namespace korvane_drive {

// Free-standing lift and lower of the records and enums.
template <typename T>
T lift(WireBuffer buffer) {
    return wire::Converter<T>::lift(buffer);
}
template <typename T>
WireBuffer lower(const T& value) {
    return wire::Converter<T>::lower(value);
}

}  // namespace korvane_drive
