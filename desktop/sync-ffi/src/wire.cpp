/*
 * Encodes values into byte buffers and decodes flags and optional text. Bytes is the growing,
 * owning builder: the write overloads append to it, and its release hands the block over as a
 * WireBuffer, leaving the Bytes empty. The holder of a WireBuffer owns it until the free function
 * release takes it back. Integers are big-endian, texts and lists start with a signed 32-bit
 * count, and fields follow one another without names, so both sides must agree on the order.
 * Blocks must come from malloc or realloc, since they end in free.
 */
#include "wire.h"

#include <cstdlib>
#include <cstring>
#include <limits>
#include <new>
#include <type_traits>
#include <variant>

namespace korvane_sync_ffi::wire {

namespace {

// The data pointer of a filled buffer that holds no bytes; never read or freed.
std::uint8_t EMPTY_PLACEHOLDER = 0;

// Counts travel as signed 32-bit numbers, so 2147483647 is the largest that fits.
constexpr std::size_t MAX_COUNT = static_cast<std::size_t>(std::numeric_limits<std::int32_t>::max());

}  // namespace

// The source is emptied so that its destructor frees nothing; otherwise both objects would free
// the same block.
Bytes::Bytes(Bytes&& other) noexcept : data_(other.data_), len_(other.len_), capacity_(other.capacity_) {
    other.data_ = nullptr;
    other.len_ = other.capacity_ = 0;
}

Bytes& Bytes::operator=(Bytes&& other) noexcept {
    // Without this test a self-move would free the block and then keep pointing at it.
    if (this != &other) {
        std::free(data_);
        data_ = other.data_;
        len_ = other.len_;
        capacity_ = other.capacity_;
        other.data_ = nullptr;
        other.len_ = other.capacity_ = 0;
    }
    return *this;
}

Bytes::~Bytes() { std::free(data_); }

// Sets the capacity to exactly the size asked for and never shrinks. If realloc fails, data_ still
// points at the old block and the object stays usable.
void Bytes::reserve(std::size_t capacity) {
    if (capacity <= capacity_) {
        return;
    }
    auto* grown = static_cast<std::uint8_t*>(std::realloc(data_, capacity));
    if (grown == nullptr) {
        throw std::bad_alloc();
    }
    data_ = grown;
    capacity_ = capacity;
}

void Bytes::append(const void* bytes, std::size_t count) {
    // Returning early allows a null pointer with a count of 0, which memcpy doesn't.
    if (count == 0) {
        return;
    }
    // len_ never exceeds capacity_, so the subtraction can't wrap. bytes must not point into this
    // same object, because growing may move the block.
    if (count > capacity_ - len_) {
        if (count > std::numeric_limits<std::size_t>::max() / 2 - len_) {
            throw std::length_error("buffer too large");
        }
        std::size_t want = len_ + count;
        // Grows to at least 64 bytes and otherwise at least doubles. With capacity 64 and len 60,
        // adding 10 needs 70 and gets 128; adding 140 needs 200 and gets 200.
        reserve(want < 64 ? 64 : (want > capacity_ * 2 ? want : capacity_ * 2));
    }
    std::memcpy(data_ + len_, bytes, count);
    len_ += count;
}

WireBuffer Bytes::release() noexcept {
    // data is never null here: an object that allocated nothing gives the placeholder with
    // capacity 0, which the free function release leaves alone.
    WireBuffer out{capacity_, len_, data_ != nullptr ? data_ : &EMPTY_PLACEHOLDER};
    data_ = nullptr;
    len_ = capacity_ = 0;
    return out;
}

// Applies the same rule as check but answers without throwing, so the two must change together.
// Null data is allowed only when capacity and len are both 0.
bool well_formed(const WireBuffer& buffer) noexcept {
    if (buffer.len > buffer.capacity) {
        return false;
    }
    return buffer.data != nullptr || (buffer.capacity == 0 && buffer.len == 0);
}

void check(const WireBuffer& buffer) {
    if (buffer.len > buffer.capacity) {
        throw Malformed("malformed buffer: len " + std::to_string(buffer.len) + " is above capacity " +
                        std::to_string(buffer.capacity));
    }
    if (buffer.data == nullptr && (buffer.capacity != 0 || buffer.len != 0)) {
        throw Malformed("malformed buffer: no data with capacity " + std::to_string(buffer.capacity) + " and len " +
                        std::to_string(buffer.len));
    }
}

void release(const WireBuffer& buffer) {
    check(buffer);
    if (buffer.capacity != 0) {
        std::free(buffer.data);
    }
}

// Reserving first makes the capacity equal to count, without the 64-byte minimum of append. An
// empty copy has null data instead of the placeholder; both forms pass check.
WireBuffer copy(const std::uint8_t* bytes, std::size_t count) {
    if (count == 0) {
        return WireBuffer{0, 0, nullptr};
    }
    Bytes out;
    out.reserve(count);
    out.append(bytes, count);
    return out.release();
}

void write_flag(Bytes& out, bool value) { out.push(value ? 1 : 0); }

void write_i32(Bytes& out, std::int32_t value) {
    // Shifting the unsigned value writes negatives in two's complement. 258 becomes the bytes 00
    // 00 01 02.
    auto v = static_cast<std::uint32_t>(value);
    std::uint8_t bytes[4] = {static_cast<std::uint8_t>(v >> 24), static_cast<std::uint8_t>(v >> 16),
                             static_cast<std::uint8_t>(v >> 8), static_cast<std::uint8_t>(v)};
    out.append(bytes, sizeof bytes);
}

void write_i64(Bytes& out, std::int64_t value) {
    auto v = static_cast<std::uint64_t>(value);
    std::uint8_t bytes[8];
    for (int i = 0; i < 8; ++i) {
        // The shift runs from 56 down to 0, so the highest byte comes first.
        bytes[i] = static_cast<std::uint8_t>(v >> (56 - 8 * i));
    }
    out.append(bytes, sizeof bytes);
}

void write_count(Bytes& out, std::size_t count) {
    if (count > MAX_COUNT) {
        throw std::length_error("a count of " + std::to_string(count) + " does not fit the signed 32-bit prefix");
    }
    write_i32(out, static_cast<std::int32_t>(count));
}

// The count is in bytes, not characters: "abc" becomes 00 00 00 03 61 62 63.
void write_text(Bytes& out, std::string_view text) {
    write_count(out, text.size());
    out.append(text.data(), text.size());
}

// A tag byte comes first: absent is the single byte 0, while an empty text is 1 followed by a zero
// count.
void write(Bytes& out, const std::optional<std::string>& value) {
    if (!value) {
        out.push(0);
        return;
    }
    out.push(1);
    write_text(out, *value);
}

// The order is that of the struct's fields. Moving one line would make a reader misplace the
// fields that follow.
void write(Bytes& out, const Item& value) {
    write_text(out, value.id);
    write_text(out, value.parent);
    write_text(out, value.filename);
    write_flag(out, value.is_folder);
    write_text(out, value.kind);
    write_i64(out, value.size);
    write(out, value.content_version);
    write_text(out, value.metadata_version);
    write_flag(out, value.writable);
}

void write(Bytes& out, const std::optional<Item>& value) {
    if (!value) {
        out.push(0);
        return;
    }
    out.push(1);
    write(out, *value);
}

void write(Bytes& out, const std::vector<Item>& value) {
    write_count(out, value.size());
    for (const auto& item : value) {
        write(out, item);
    }
}

void write(Bytes& out, const std::vector<std::string>& value) {
    write_count(out, value.size());
    for (const auto& text : value) {
        write_text(out, text);
    }
}

void write(Bytes& out, const Changes& value) {
    write(out, value.updated);
    write(out, value.deleted);
    write(out, value.relist);
    write_flag(out, value.resync);
    write_text(out, value.anchor);
}

void write(Bytes& out, const Tokens& value) {
    write_text(out, value.access_token);
    write_text(out, value.refresh_token);
}

void write(Bytes& out, const EngineSession& value) {
    write_text(out, value.files_url);
    write_text(out, value.session);
    write_text(out, value.user_id);
}

void write(Bytes& out, const Deleted& value) {
    // Cases are numbered from 1: Trashed is 1 with nothing after it, Kept is 2 followed by its
    // item.
    write_i32(out, static_cast<std::int32_t>(value.value.index()) + 1);
    if (const auto* kept = std::get_if<Deleted::Kept>(&value.value)) {
        write(out, kept->item);
    }
}

void write(Bytes& out, const Saved& value) {
    // Updated is 1, AsCopy 2 and Recreated 3. The number comes from the position in the variant,
    // so reordering the alternatives changes the byte form.
    write_i32(out, static_cast<std::int32_t>(value.value.index()) + 1);
    std::visit(
        [&out](const auto& c) {
            using Case = std::decay_t<decltype(c)>;
            if constexpr (std::is_same_v<Case, Saved::Updated>) {
                write(out, c.item);
            } else if constexpr (std::is_same_v<Case, Saved::AsCopy>) {
                write(out, c.theirs);
                write(out, c.copy);
            } else {
                write_text(out, c.old);
                write(out, c.item);
            }
        },
        value.value);
}

// SignedOut is the number 1 alone; Refused is 6 followed by its message. The reader has to know
// from the number whether a text follows.
void write(Bytes& out, const SyncError& value) {
    write_i32(out, static_cast<std::int32_t>(value.kind()) + 1);
    if (value.has_message()) {
        write_text(out, value.message());
    }
}

// Both cases carry a message, so it is written even when empty.
void write(Bytes& out, const AuthError& value) {
    write_i32(out, static_cast<std::int32_t>(value.kind()) + 1);
    write_text(out, value.message());
}

WireBuffer lower_text(std::string_view text) {
    Bytes out;
    out.append(text.data(), text.size());
    return out.release();
}

// Returns an empty string for valid UTF-8, otherwise a description of the first fault. i moves on
// only after a complete sequence, so the reported index is that of the sequence's first byte.
std::string utf8_error(std::string_view text) {
    const auto* s = reinterpret_cast<const std::uint8_t*>(text.data());
    const std::size_t n = text.size();
    std::size_t i = 0;
    auto invalid = [&](std::size_t len) {
        return "invalid utf-8 sequence of " + std::to_string(len) + " bytes from index " + std::to_string(i);
    };
    auto incomplete = [&] { return "incomplete utf-8 byte sequence from index " + std::to_string(i); };
    auto cont = [](std::uint8_t b) { return b >= 0x80 && b <= 0xbf; };
    while (i < n) {
        std::uint8_t b = s[i];
        if (b < 0x80) {
            ++i;
            continue;
        }
        // The narrowed second-byte ranges refuse overlong forms after e0 and f0, surrogates after
        // ed, and code points above U+10FFFF after f4.
        std::size_t width = 0;
        std::uint8_t lo = 0x80;
        std::uint8_t hi = 0xbf;
        if (b >= 0xc2 && b <= 0xdf) {
            width = 2;
        } else if (b >= 0xe0 && b <= 0xef) {
            width = 3;
            if (b == 0xe0) {
                lo = 0xa0;
            } else if (b == 0xed) {
                hi = 0x9f;
            }
        } else if (b >= 0xf0 && b <= 0xf4) {
            width = 4;
            if (b == 0xf0) {
                lo = 0x90;
            } else if (b == 0xf4) {
                hi = 0x8f;
            }
        } else {
            return invalid(1);
        }
        // The second byte has a range of its own; the rest are plain continuations.
        if (i + 1 >= n) {
            return incomplete();
        }
        if (s[i + 1] < lo || s[i + 1] > hi) {
            return invalid(1);
        }
        // k is the number of good bytes so far. For e2 82 41 the third byte fails and the message
        // says 2 bytes; if the text ends after e2 82, it is incomplete instead.
        for (std::size_t k = 2; k < width; ++k) {
            if (i + k >= n) {
                return incomplete();
            }
            if (!cont(s[i + k])) {
                return invalid(k);
            }
        }
        i += width;
    }
    return {};
}

// Accepts exactly 0 and 1; other nonzero bytes, such as 2 or -1, are refused, not read as true.
bool read_flag(std::int8_t byte) {
    if (byte == 0) {
        return false;
    }
    if (byte == 1) {
        return true;
    }
    throw ConvertError("unexpected byte for Boolean");
}

namespace {

// Comparing with what is left avoids adding to an offset, which could overflow.
void need(std::size_t left, std::size_t count) {
    if (count > left) {
        throw ConvertError("not enough bytes remaining in buffer (" + std::to_string(left) + " < " +
                           std::to_string(count) + ")");
    }
}

}  // namespace

// Reads the tagged form that write makes for an optional text and must use up the whole buffer. 01
// 00 00 00 02 68 69 gives "hi" and 00 alone gives no value. A buffer of length 0 is an error, not
// an absent value.
std::optional<std::string> read_optional_text(const std::uint8_t* data, std::size_t len) {
    std::size_t off = 0;
    need(len - off, 1);
    std::uint8_t tag = data[off++];
    std::optional<std::string> value;
    if (tag == 1) {
        need(len - off, 4);
        // Each byte is widened to unsigned before the shift, as shifting a promoted int by 24
        // could reach the sign bit.
        std::uint32_t raw = (std::uint32_t{data[off]} << 24) | (std::uint32_t{data[off + 1]} << 16) |
                            (std::uint32_t{data[off + 2]} << 8) | std::uint32_t{data[off + 3]};
        off += 4;
        auto count = static_cast<std::int32_t>(raw);
        // A first count byte of 80 or above makes the number negative. It has to be refused before
        // the cast to size_t turns it into a huge length.
        if (count < 0) {
            throw ConvertError("out of range integral type conversion attempted");
        }
        need(len - off, static_cast<std::size_t>(count));
        std::string_view bytes(reinterpret_cast<const char*>(data + off), static_cast<std::size_t>(count));
        off += static_cast<std::size_t>(count);
        if (auto error = utf8_error(bytes); !error.empty()) {
            throw ConvertError(error);
        }
        // Copies the text, so the result doesn't depend on the buffer staying alive.
        value.emplace(bytes);
    } else if (tag != 0) {
        throw ConvertError("unexpected tag byte for Option");
    }
    // Catches bytes after a complete value: 00 00 reads as absent with one byte left over, and is
    // refused.
    if (off < len) {
        throw ConvertError("junk data left in buffer after lifting (count: " + std::to_string(len - off) + ")");
    }
    return value;
}

}  // namespace korvane_sync_ffi::wire
