/*
 * Converts values to and from the bytes exchanged with the engine side. Lowering appends a value's
 * nested form to a byte vector and passes that to detail::buffer_from_bytes; lifting reads the
 * received buffer in place, refuses leftover bytes and frees it. Composite converters call those
 * of their fields, with a single Reader offset or output vector running through the whole value.
 * Nothing in the bytes names a field, so each read must take exactly what its write appends, in
 * the same order. A text at the top level is the exception: it travels without a length.
 */
#include "wire.h"

#include <limits>
#include <type_traits>

#include "engine_call.h"

namespace korvane_drive::wire {

const std::uint8_t* Reader::take(std::size_t count) {
    // off_ never exceeds len_, so the subtraction cannot wrap, while off_ + count could. With 10
    // bytes and off_ at 8, a count of 3 is more than the 2 left and throws, leaving the offset
    // where it was.
    if (count > len_ - off_) {
        throw BoundaryInternalError::buffer_overflow();
    }
    const std::uint8_t* at = data_ + off_;
    off_ += count;
    return at;
}

std::int32_t Reader::i32() {
    const auto* b = take(4);
    // Most significant byte first: 00 00 01 02 gives 258. Each byte is widened to unsigned before
    // the shift, since a promoted int could not hold 0x80 << 24.
    std::uint32_t v = (std::uint32_t{b[0]} << 24) | (std::uint32_t{b[1]} << 16) | (std::uint32_t{b[2]} << 8) |
                      std::uint32_t{b[3]};
    return static_cast<std::int32_t>(v);
}

std::uint64_t Reader::u64() {
    const auto* b = take(8);
    std::uint64_t v = 0;
    for (int i = 0; i < 8; ++i) {
        v = (v << 8) | b[i];
    }
    return v;
}

std::int64_t Reader::i64() { return static_cast<std::int64_t>(u64()); }

std::size_t Reader::count() {
    std::int32_t n = i32();
    if (n < 0) {
        // Neither side writes one; reading it would mean reading backwards.
        throw BoundaryInternalError::buffer_overflow();
    }
    return static_cast<std::size_t>(n);
}

void write_i32(Bytes& out, std::int32_t value) {
    // Shifting the unsigned form keeps the bit pattern of negative values: -1 becomes four ff
    // bytes, and i32 turns them back into -1.
    auto v = static_cast<std::uint32_t>(value);
    out.push_back(static_cast<std::uint8_t>(v >> 24));
    out.push_back(static_cast<std::uint8_t>(v >> 16));
    out.push_back(static_cast<std::uint8_t>(v >> 8));
    out.push_back(static_cast<std::uint8_t>(v));
}

void write_i64(Bytes& out, std::int64_t value) {
    auto v = static_cast<std::uint64_t>(value);
    for (int i = 0; i < 8; ++i) {
        out.push_back(static_cast<std::uint8_t>(v >> (56 - 8 * i)));
    }
}

void write_count(Bytes& out, std::size_t count) {
    // Tested before the cast, which would turn 2147483648 into a negative count that Reader::count
    // refuses. Sequences come through here too, so a list that is too long throws the same error
    // as a text.
    if (count > static_cast<std::size_t>(std::numeric_limits<std::int32_t>::max())) {
        throw BoundaryInternalError::text_too_long();
    }
    write_i32(out, static_cast<std::int32_t>(count));
}

namespace {

// Lift: read the top-level form in place, refuse leftovers, and free the
// buffer whatever the outcome.
template <typename T>
T lift_buffer(WireBuffer buffer) {
    struct Free {
        WireBuffer buffer;
        // Runs after the value has been built or while an exception leaves, so the bytes outlive
        // the reader that points into them. The caller must not free the buffer again.
        ~Free() { detail::free_buffer(buffer); }
    } free_on_exit{buffer};
    // A null pointer with length 0 goes on and fails at the first byte a converter asks for; with
    // a length it must stop here, before the reader follows the pointer.
    if (buffer.data == nullptr && buffer.len != 0) {
        throw BoundaryInternalError::buffer_overflow();
    }
    return read_all<T>(buffer.data, static_cast<std::size_t>(buffer.len));
}

template <typename T>
WireBuffer lower_value(const T& value) {
    // Writing comes first, so a count that is too large throws before an engine-side buffer is
    // asked for.
    Bytes bytes = write_all(value);
    return detail::buffer_from_bytes(bytes.data(), bytes.size());
}

// Case numbers start at 1 on the wire, one above the variant index. With two cases, 0 and 3 both
// throw, which lets callers treat their last branch as the one number left.
template <typename T>
std::int32_t case_number(Reader& reader, std::int32_t cases) {
    std::int32_t n = reader.i32();
    if (n < 1 || n > cases) {
        throw BoundaryInternalError::unexpected_enum_case();
    }
    return n;
}

}  // namespace

// std::string does not use this, because its top-level form differs from its nested one.
#define KORVANE_DRIVE_LIFT_LOWER(T)                                              \
    T Converter<T>::lift(WireBuffer buffer) { return lift_buffer<T>(buffer); }   \
    WireBuffer Converter<T>::lower(const T& value) { return lower_value(value); }

// Flag: any non-zero byte is true.
bool Converter<bool>::read(Reader& reader) { return reader.u8() != 0; }
void Converter<bool>::write(Bytes& out, const bool& value) { out.push_back(value ? 1 : 0); }
KORVANE_DRIVE_LIFT_LOWER(bool)

std::int64_t Converter<std::int64_t>::read(Reader& reader) { return reader.i64(); }
void Converter<std::int64_t>::write(Bytes& out, const std::int64_t& value) { write_i64(out, value); }
KORVANE_DRIVE_LIFT_LOWER(std::int64_t)

// Texts are kept as the bytes that came: the engine side sends UTF-8 only,
// and nothing is lost or changed on the way.
std::string Converter<std::string>::read(Reader& reader) {
    std::size_t n = reader.count();
    const auto* bytes = reader.take(n);
    // Copies out of the buffer, which lift_buffer frees once reading ends. The explicit length
    // keeps zero bytes inside the text.
    return std::string(reinterpret_cast<const char*>(bytes), n);
}
void Converter<std::string>::write(Bytes& out, const std::string& value) {
    // Counts bytes, not characters: "é" is two bytes in its composed UTF-8 form and gets 00 00 00
    // 02 in front.
    write_count(out, value.size());
    out.insert(out.end(), value.begin(), value.end());
}
// The top-level form of a text is its bytes alone.
std::string Converter<std::string>::lift(WireBuffer buffer) { return lift_text(buffer); }
WireBuffer Converter<std::string>::lower(const std::string& value) { return lower_text(value); }

// Stricter than a flag: a tag other than 0 or 1 is refused, since it would leave unclear whether a
// text follows.
OptionalText Converter<OptionalText>::read(Reader& reader) {
    switch (reader.u8()) {
    case 0: return std::nullopt;
    case 1: return Converter<std::string>::read(reader);
    default: throw BoundaryInternalError::unexpected_optional_tag();
    }
}
void Converter<OptionalText>::write(Bytes& out, const OptionalText& value) {
    if (!value) {
        out.push_back(0);
        return;
    }
    // An empty text is still present: it takes five bytes, the tag and a zero count, against one
    // byte for no value.
    out.push_back(1);
    Converter<std::string>::write(out, *value);
}
KORVANE_DRIVE_LIFT_LOWER(OptionalText)

OptionalItem Converter<OptionalItem>::read(Reader& reader) {
    switch (reader.u8()) {
    case 0: return std::nullopt;
    case 1: return Converter<Item>::read(reader);
    default: throw BoundaryInternalError::unexpected_optional_tag();
    }
}
void Converter<OptionalItem>::write(Bytes& out, const OptionalItem& value) {
    if (!value) {
        out.push_back(0);
        return;
    }
    out.push_back(1);
    Converter<Item>::write(out, *value);
}
KORVANE_DRIVE_LIFT_LOWER(OptionalItem)

// Sequences never reserve from the count: it is checked only element by
// element against the bytes that are really there.
Items Converter<Items>::read(Reader& reader) {
    std::size_t n = reader.count();
    Items out;
    for (std::size_t i = 0; i < n; ++i) {
        out.push_back(Converter<Item>::read(reader));
    }
    return out;
}
void Converter<Items>::write(Bytes& out, const Items& value) {
    write_count(out, value.size());
    for (const auto& item : value) {
        Converter<Item>::write(out, item);
    }
}
KORVANE_DRIVE_LIFT_LOWER(Items)

Texts Converter<Texts>::read(Reader& reader) {
    std::size_t n = reader.count();
    Texts out;
    for (std::size_t i = 0; i < n; ++i) {
        out.push_back(Converter<std::string>::read(reader));
    }
    return out;
}
void Converter<Texts>::write(Bytes& out, const Texts& value) {
    write_count(out, value.size());
    for (const auto& text : value) {
        Converter<std::string>::write(out, text);
    }
}
KORVANE_DRIVE_LIFT_LOWER(Texts)

Item Converter<Item>::read(Reader& reader) {
    Item item;
    // The order here is the format. Swapping two texts would go unnoticed by the reader and put
    // values in the wrong fields, so a change has to be made in write and on the engine side as
    // well.
    item.id = Converter<std::string>::read(reader);
    item.parent = Converter<std::string>::read(reader);
    item.filename = Converter<std::string>::read(reader);
    item.is_folder = Converter<bool>::read(reader);
    item.kind = Converter<std::string>::read(reader);
    item.size = Converter<std::int64_t>::read(reader);
    item.content_version = Converter<OptionalText>::read(reader);
    item.metadata_version = Converter<std::string>::read(reader);
    item.writable = Converter<bool>::read(reader);
    return item;
}
void Converter<Item>::write(Bytes& out, const Item& value) {
    Converter<std::string>::write(out, value.id);
    Converter<std::string>::write(out, value.parent);
    Converter<std::string>::write(out, value.filename);
    Converter<bool>::write(out, value.is_folder);
    Converter<std::string>::write(out, value.kind);
    Converter<std::int64_t>::write(out, value.size);
    Converter<OptionalText>::write(out, value.content_version);
    Converter<std::string>::write(out, value.metadata_version);
    Converter<bool>::write(out, value.writable);
}
KORVANE_DRIVE_LIFT_LOWER(Item)

Changes Converter<Changes>::read(Reader& reader) {
    Changes changes;
    changes.updated = Converter<Items>::read(reader);
    changes.deleted = Converter<Texts>::read(reader);
    changes.relist = Converter<Texts>::read(reader);
    changes.resync = Converter<bool>::read(reader);
    changes.anchor = Converter<std::string>::read(reader);
    return changes;
}
void Converter<Changes>::write(Bytes& out, const Changes& value) {
    Converter<Items>::write(out, value.updated);
    Converter<Texts>::write(out, value.deleted);
    Converter<Texts>::write(out, value.relist);
    Converter<bool>::write(out, value.resync);
    Converter<std::string>::write(out, value.anchor);
}
KORVANE_DRIVE_LIFT_LOWER(Changes)

Tokens Converter<Tokens>::read(Reader& reader) {
    Tokens tokens;
    tokens.access_token = Converter<std::string>::read(reader);
    tokens.refresh_token = Converter<std::string>::read(reader);
    return tokens;
}
void Converter<Tokens>::write(Bytes& out, const Tokens& value) {
    Converter<std::string>::write(out, value.access_token);
    Converter<std::string>::write(out, value.refresh_token);
}
KORVANE_DRIVE_LIFT_LOWER(Tokens)

EngineSession Converter<EngineSession>::read(Reader& reader) {
    EngineSession session;
    session.files_url = Converter<std::string>::read(reader);
    session.session = Converter<std::string>::read(reader);
    session.user_id = Converter<std::string>::read(reader);
    return session;
}
void Converter<EngineSession>::write(Bytes& out, const EngineSession& value) {
    Converter<std::string>::write(out, value.files_url);
    Converter<std::string>::write(out, value.session);
    Converter<std::string>::write(out, value.user_id);
}
KORVANE_DRIVE_LIFT_LOWER(EngineSession)

Deleted Converter<Deleted>::read(Reader& reader) {
    if (case_number<Deleted>(reader, 2) == 1) {
        return Deleted::trashed();
    }
    return Deleted::kept(Converter<Item>::read(reader));
}
void Converter<Deleted>::write(Bytes& out, const Deleted& value) {
    write_i32(out, static_cast<std::int32_t>(value.value.index()) + 1);
    // A trashed result is complete after its four-byte number; only Kept adds an item.
    if (const auto* kept = std::get_if<Deleted::Kept>(&value.value)) {
        Converter<Item>::write(out, kept->item);
    }
}
KORVANE_DRIVE_LIFT_LOWER(Deleted)

Saved Converter<Saved>::read(Reader& reader) {
    switch (case_number<Saved>(reader, 3)) {
    case 1: return Saved::updated(Converter<Item>::read(reader));
    case 2: {
        // Read into locals because the order in which function arguments are evaluated is not
        // fixed; both reads move the same offset, so theirs and copy could trade places.
        Item theirs = Converter<Item>::read(reader);
        Item copy = Converter<Item>::read(reader);
        return Saved::as_copy(std::move(theirs), std::move(copy));
    }
    default: {
        std::string old = Converter<std::string>::read(reader);
        Item item = Converter<Item>::read(reader);
        return Saved::recreated(std::move(old), std::move(item));
    }
    }
}
void Converter<Saved>::write(Bytes& out, const Saved& value) {
    write_i32(out, static_cast<std::int32_t>(value.value.index()) + 1);
    std::visit(
        [&out](const auto& c) {
            using Case = std::decay_t<decltype(c)>;
            if constexpr (std::is_same_v<Case, Saved::Updated>) {
                Converter<Item>::write(out, c.item);
            } else if constexpr (std::is_same_v<Case, Saved::AsCopy>) {
                Converter<Item>::write(out, c.theirs);
                Converter<Item>::write(out, c.copy);
            } else {
                Converter<std::string>::write(out, c.old);
                Converter<Item>::write(out, c.item);
            }
        },
        value.value);
}
KORVANE_DRIVE_LIFT_LOWER(Saved)

SyncError Converter<SyncError>::read(Reader& reader) {
    // The numbers follow the order of SyncError::Value, as write derives them from the index:
    // Refused, at index 5, travels as 6. Cases 6 to 8 have a message after the number.
    switch (case_number<SyncError>(reader, 8)) {
    case 1: return SyncError::signed_out();
    case 2: return SyncError::start_over();
    case 3: return SyncError::not_found();
    case 4: return SyncError::read_only();
    case 5: return SyncError::changed_elsewhere();
    case 6: return SyncError::refused(Converter<std::string>::read(reader));
    case 7: return SyncError::offline(Converter<std::string>::read(reader));
    default: return SyncError::local(Converter<std::string>::read(reader));
    }
}
void Converter<SyncError>::write(Bytes& out, const SyncError& value) {
    write_i32(out, static_cast<std::int32_t>(value.value().index()) + 1);
    // Tests whether the case has a message, not whether it holds text: an empty one is still
    // written as a zero count, which the reader expects.
    if (auto message = value.message()) {
        Converter<std::string>::write(out, *message);
    }
}
KORVANE_DRIVE_LIFT_LOWER(SyncError)

AuthError Converter<AuthError>::read(Reader& reader) {
    if (case_number<AuthError>(reader, 2) == 1) {
        return AuthError::signed_out(Converter<std::string>::read(reader));
    }
    return AuthError::unavailable(Converter<std::string>::read(reader));
}
void Converter<AuthError>::write(Bytes& out, const AuthError& value) {
    write_i32(out, static_cast<std::int32_t>(value.value().index()) + 1);
    Converter<std::string>::write(out, value.message());
}
KORVANE_DRIVE_LIFT_LOWER(AuthError)

std::string lift_text(WireBuffer buffer) {
    std::string text;
    // Unlike in lift_buffer, null data is accepted whatever the length and gives an empty text.
    // The bytes are copied before the buffer is freed, as text must not point into it.
    if (buffer.data != nullptr) {
        text.assign(reinterpret_cast<const char*>(buffer.data), static_cast<std::size_t>(buffer.len));
    }
    detail::free_buffer(buffer);
    return text;
}

// No count is written: "ab" travels as two bytes here but as six when nested in a record.
WireBuffer lower_text(std::string_view text) {
    return detail::buffer_from_bytes(reinterpret_cast<const std::uint8_t*>(text.data()), text.size());
}

}  // namespace korvane_drive::wire
