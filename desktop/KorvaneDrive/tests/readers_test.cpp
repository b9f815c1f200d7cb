// The extension side's readers: the bytes the engine side writes read back
// to the same values, and every malformed buffer fails with its own error.

#include <gtest/gtest.h>

#include "boundary_samples.h"
#include "engine_call.h"
#include "wire.h"

namespace {

using namespace korvane_drive;
using boundary_samples::doc_item;
using boundary_samples::engine_bytes;
using boundary_samples::file_item;
using boundary_samples::folder_item;
using wire::Bytes;
using Case = BoundaryInternalError::Case;

// Spaces may stand between pairs of digits but not inside one, so each group needs an even number
// of digits: "0000 61" gives the three bytes 00, 00 and 61.
Bytes hex(std::string_view text) {
    Bytes out;
    for (std::size_t i = 0; i < text.size();) {
        if (text[i] == ' ') {
            ++i;
            continue;
        }
        out.push_back(static_cast<std::uint8_t>(std::stoul(std::string(text.substr(i, 2)), nullptr, 16)));
        i += 2;
    }
    return out;
}

Bytes concat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

// Lifts bytes the way a result arrives: in an engine-side buffer, which the
// lift frees whatever happens.
template <typename T>
T lift_bytes(const Bytes& bytes) {
    // The engine-side buffer is a copy, so the caller's bytes survive the lift and the same sample
    // can be lifted again.
    return wire::Converter<T>::lift(detail::buffer_from_bytes(bytes.data(), bytes.size()));
}

// Returns the error case of a lift that must fail. If the lift succeeds, the test is marked failed
// and the returned case is one that no caller here expects, so the comparison fails as well.
template <typename T>
Case lift_failure(const Bytes& bytes) {
    try {
        lift_bytes<T>(bytes);
    } catch (const BoundaryInternalError& e) {
        return e.error_case();
    }
    ADD_FAILURE() << "lifted " << testing::PrintToString(bytes);
    return Case::UnexpectedEngineFailure;
}

const char* SAMPLE_ITEM_HEX =
    "00000003 616263 00000009 726f6f743a6d696e65 00000005 612e747874 00 00000004 66696c65 "
    "0000000000000005 01 00000002 7232 00000002 6d31 01";

// Fixed bytes pin the format itself. The round trips below compare two writers, which would still
// agree if both changed in the same way.
TEST(Readers, GoldenBytes) {
    Bytes item = hex(SAMPLE_ITEM_HEX);
    EXPECT_EQ(lift_bytes<Item>(item), file_item());
    EXPECT_EQ(wire::write_all(file_item()), item);
    // Case numbers are four bytes and count from 1, and the payload follows directly: Deleted 2 is
    // a kept item, Deleted 1 stands alone.
    EXPECT_EQ(lift_bytes<Deleted>(concat({hex("00000002"), item})), Deleted::kept(file_item()));
    EXPECT_EQ(lift_bytes<Deleted>(hex("00000001")), Deleted::trashed());
    EXPECT_EQ(lift_bytes<SyncError>(hex("00000006 00000002 6e6f")), SyncError::refused("no"));
    EXPECT_EQ(lift_bytes<SyncError>(hex("00000008 00000001 54")), SyncError::local("T"));
    EXPECT_EQ(lift_bytes<wire::Items>(hex("00000000")), wire::Items{});
    EXPECT_EQ(lift_bytes<wire::OptionalItem>(hex("00")), std::nullopt);
    EXPECT_EQ(lift_bytes<Changes>(hex("00000000 00000000 00000000 01 00000000")), (Changes{{}, {}, {}, true, ""}));

    // Any non-zero flag byte is true.
    Bytes loose = item;
    loose.back() = 2;
    // Offset 29 is the is_folder flag: three texts come before it, taking 4+3, 4+9 and 4+5 bytes
    // with their counts.
    loose[7 + 13 + 9] = 0xff;
    Item read = lift_bytes<Item>(loose);
    EXPECT_TRUE(read.writable);
    EXPECT_TRUE(read.is_folder);
}

TEST(Readers, TopLevelText) {
    // A text that is the whole result has no count in front; the buffer's length is the text's
    // length, and a null buffer of length 0 is the empty text.
    EXPECT_EQ(wire::lift_text(WireBuffer{0, 0, nullptr}), "");
    EXPECT_EQ(wire::lift_text(detail::buffer_from_bytes(nullptr, 0)), "");
    const std::string anchor = "a\0é";
    EXPECT_EQ(wire::lift_text(wire::lower_text(anchor)), anchor);
}

// Both directions: the extension side writes what the engine side writes,
// reads it back to the same value, and refuses every prefix of it and any
// byte after it.
template <typename T>
void round_trip(const T& value) {
    // Prints the bytes with any failure below, which tells which of the many values passed through
    // this template went wrong.
    SCOPED_TRACE(testing::PrintToString(wire::write_all(value)));
    Bytes engine = engine_bytes(value);
    EXPECT_EQ(wire::write_all(value), engine);
    EXPECT_EQ(lift_bytes<T>(engine), value);
    // Starts with the empty buffer and stops one byte short of the full value. Each cut must be
    // reported as BufferOverflow and not give a partly filled value, which asks for a bounds check
    // before every read.
    for (std::size_t n = 0; n < engine.size(); ++n) {
        EXPECT_EQ(lift_failure<T>(Bytes(engine.begin(), engine.begin() + static_cast<std::ptrdiff_t>(n))),
                  Case::BufferOverflow)
            << "prefix " << n;
    }
    // The value itself is complete here, so the reader must notice the leftover byte after it has
    // finished.
    Bytes longer = engine;
    longer.push_back(0);
    EXPECT_EQ(lift_failure<T>(longer), Case::IncompleteData);
}

TEST(Readers, RoundTripEveryType) {
    for (const auto& item : {file_item(), folder_item(), doc_item()}) {
        round_trip(item);
        round_trip(wire::OptionalItem(item));
        round_trip(Deleted::kept(item));
        round_trip(Saved::updated(item));
        round_trip(Saved::recreated("old-id", item));
    }
    // An absent optional is a lone tag byte 0, while a present empty text is tag 1 and a zero
    // count, five bytes in all. The two must not be mixed up.
    round_trip(wire::OptionalItem());
    round_trip(wire::OptionalText());
    round_trip(wire::OptionalText(""));
    round_trip(wire::OptionalText("é"));
    round_trip(wire::Items{});
    round_trip(wire::Items{file_item(), folder_item(), doc_item()});
    round_trip(wire::Texts{"", "a", "ü"});
    round_trip(Changes{});
    round_trip(Changes{{file_item(), doc_item()}, {"gone"}, {"f1", "f2"}, true, "anchor-9"});
    round_trip(Tokens{"access", "refresh"});
    round_trip(EngineSession{"http://127.0.0.1:1/files", "session", "u1"});
    round_trip(Deleted::trashed());
    round_trip(Saved::as_copy(file_item(), doc_item()));
    // The eight SyncError cases fill the numbers 1 to 8. A new case belongs in this list and moves
    // the upper bound tested in MalformedBytes.
    for (const auto& error :
         {SyncError::signed_out(), SyncError::start_over(), SyncError::not_found(), SyncError::read_only(),
          SyncError::changed_elsewhere(), SyncError::refused(""), SyncError::offline("no route"),
          SyncError::local("disk full")}) {
        round_trip(error);
    }
    round_trip(AuthError::signed_out("the sign-in ended"));
    round_trip(AuthError::unavailable("the workspace answered 503"));
}

TEST(Readers, MalformedBytes) {
    Bytes item = hex(SAMPLE_ITEM_HEX);
    Bytes bad_tag = item;
    // Offset 46: the flag at 29, then one byte for it, 4+4 for the kind and 8 for the size. A flag
    // takes any non-zero byte as true, but an optional's tag must be 0 or 1.
    bad_tag[7 + 13 + 9 + 1 + 8 + 8] = 2;  // the content version's tag
    // The lifts run while the table is being built, so got already holds each outcome when the
    // loop compares it; what names the row in a failure.
    struct Row {
        const char* what;
        Case expected;
        Case got;
    };
    // Enum rows try the numbers just outside the valid range, such as 0 and 4 for Saved. Count
    // rows must fail before memory is set aside: in Changes the second list claims 2147483632
    // entries with 9 bytes left. In the first text row, a count of 5 swallows three bytes of the
    // next field, which leaves one byte where a four-byte count is due.
    const Row rows[] = {
        {"optional tag 2 in Item", Case::UnexpectedOptionalTag, lift_failure<Item>(bad_tag)},
        {"optional Item tag 2", Case::UnexpectedOptionalTag, lift_failure<wire::OptionalItem>(hex("02"))},
        {"optional Item tag ff", Case::UnexpectedOptionalTag, lift_failure<wire::OptionalItem>(hex("ff"))},
        {"SyncError 0", Case::UnexpectedEnumCase, lift_failure<SyncError>(hex("00000000"))},
        {"SyncError 9", Case::UnexpectedEnumCase, lift_failure<SyncError>(hex("00000009"))},
        {"SyncError -1", Case::UnexpectedEnumCase, lift_failure<SyncError>(hex("ffffffff"))},
        {"Deleted 3", Case::UnexpectedEnumCase, lift_failure<Deleted>(hex("00000003"))},
        {"Saved 0", Case::UnexpectedEnumCase, lift_failure<Saved>(hex("00000000"))},
        {"Saved 4", Case::UnexpectedEnumCase, lift_failure<Saved>(hex("00000004"))},
        {"AuthError 3", Case::UnexpectedEnumCase, lift_failure<AuthError>(hex("00000003 00000000"))},
        {"text count past len", Case::BufferOverflow, lift_failure<Tokens>(hex("00000005 6162 00000000"))},
        {"negative text count", Case::BufferOverflow, lift_failure<Tokens>(hex("ffffffff 00000000"))},
        {"huge text count", Case::BufferOverflow, lift_failure<Tokens>(hex("7fffffff 61"))},
        {"huge sequence count", Case::BufferOverflow, lift_failure<wire::Items>(hex("7fffffff"))},
        {"negative sequence count", Case::BufferOverflow, lift_failure<wire::Texts>(hex("80000000"))},
        {"huge count in Changes", Case::BufferOverflow,
         lift_failure<Changes>(hex("00000000 7ffffff0 00000000 00 00000000"))},
        {"message missing", Case::BufferOverflow, lift_failure<SyncError>(hex("00000007"))},
        {"case number cut", Case::BufferOverflow, lift_failure<Deleted>(hex("000000"))},
        {"empty Item", Case::BufferOverflow, lift_failure<Item>(Bytes{})},
        {"Trashed with trailing item", Case::IncompleteData, lift_failure<Deleted>(concat({hex("00000001"), item}))},
    };
    for (const auto& row : rows) {
        EXPECT_EQ(row.got, row.expected) << row.what;
    }
}

// Each text is fixed by its case, except that of an engine failure, which passes on the message it
// was given.
TEST(Readers, Descriptions) {
    EXPECT_EQ(BoundaryInternalError::buffer_overflow().description(),
              "Reading the requested value would read past the end of the buffer");
    EXPECT_EQ(BoundaryInternalError::incomplete_data().description(),
              "The buffer still has data after lifting its containing value");
    EXPECT_EQ(BoundaryInternalError::unexpected_optional_tag().description(),
              "Unexpected optional tag; should be 0 or 1");
    EXPECT_EQ(BoundaryInternalError::unexpected_enum_case().description(), "Raw enum value doesn't match any cases");
    EXPECT_EQ(BoundaryInternalError::unexpected_null_pointer().description(), "Raw pointer value was null");
    EXPECT_EQ(BoundaryInternalError::unexpected_engine_call_error().description(),
              "CALL_ERROR but no errorClass specified");
    EXPECT_EQ(BoundaryInternalError::unexpected_engine_failure("it broke").description(), "it broke");
}

}  // namespace
