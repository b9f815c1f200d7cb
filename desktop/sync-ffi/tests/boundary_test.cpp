// The engine side of the boundary: the bytes it writes, the arguments it
// reads, and what the exports do with buffers, statuses and references.

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <functional>
#include <future>
#include <latch>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "bridge.h"
#include "call.h"
#include "handle.h"
#include "korvane_sync_ffi.h"
#include "korvane_sync_ffi_interface.h"
#include "records.h"
#include "test_items.h"
#include "wire.h"

namespace {

namespace ffi = korvane_sync_ffi;
namespace wire = korvane_sync_ffi::wire;
using Bytes = std::vector<std::uint8_t>;

// Reads two digits at a time and skips the spaces that group them, so "00000002 6e6f" gives the
// six bytes 00 00 00 02 6e 6f. Spaces belong between bytes, not inside a pair. A pair that doesn't
// start with a hex digit makes std::stoul throw, which fails the test that holds it.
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

// Copies the written form into a std::vector, which gtest can compare and print byte by byte. The
// engine's own byte vector can't be copied and frees its storage when this returns, so nothing
// here may keep a pointer into it.
template <typename T>
Bytes encode(const T& value) {
    auto bytes = wire::form(value);
    return Bytes(bytes.data(), bytes.data() + bytes.size());
}


// The values stand in the order in which SAMPLE_ITEM_HEX spells their bytes; a change to one has
// to be made in the other too.
ffi::Item sample_item() {
    return ffi::Item{"abc", "root:mine", "a.txt", false, "file", 5, "r2", "m1", true};
}

// A text is a big-endian 32-bit byte count and then its bytes, a flag is one byte, the size is
// eight bytes, and an optional text is a tag byte 01 before the text. The fields add up to 7 + 13
// + 9 + 1 + 8 + 8 + 7 + 6 + 1 = 60 bytes.
const char* SAMPLE_ITEM_HEX =
    "00000003 616263 00000009 726f6f743a6d696e65 00000005 612e747874 00 00000004 66696c65 "
    "0000000000000005 01 00000002 7232 00000002 6d31 01";

// ---------------------------------------------------------------------------
// Bytes written.

TEST(Writer, GoldenBytes) {
    Bytes item = hex(SAMPLE_ITEM_HEX);
    // Stops here if the expected bytes themselves are mistyped, since most of the comparisons
    // below are built from them.
    ASSERT_EQ(item.size(), 60u);
    EXPECT_EQ(encode(sample_item()), item);

    // A value with several forms starts with a 32-bit number counted from 1, then the fields of
    // that form. Kept is 2 followed by the item, so 64 bytes; trashed is 1 with nothing after it.
    Bytes kept = hex("00000002");
    kept.insert(kept.end(), item.begin(), item.end());
    EXPECT_EQ(encode(ffi::Deleted::kept(sample_item())), kept);
    EXPECT_EQ(encode(ffi::Deleted::trashed()), hex("00000001"));
    // Error kinds are numbered the same way. Refused is 6 with its text, "no" being a count of 2
    // and then 6e 6f, while signed_out and changed_elsewhere carry no text and end after the
    // number.
    EXPECT_EQ(encode(ffi::SyncError::refused("no")), hex("00000006 00000002 6e6f"));
    EXPECT_EQ(encode(ffi::SyncError::signed_out()), hex("00000001"));
    EXPECT_EQ(encode(ffi::SyncError::changed_elsewhere()), hex("00000005"));
    // An empty text still writes its count, so the form is eight bytes and not four.
    EXPECT_EQ(encode(ffi::SyncError::local("")), hex("00000008 00000000"));
    EXPECT_EQ(encode(ffi::AuthError::unavailable("x")), hex("00000002 00000001 78"));
    EXPECT_EQ(encode(ffi::AuthError::signed_out("")), hex("00000001 00000000"));

    // An absent version is the single byte 00 with no count after it, whereas the empty text in
    // the next field is four zero bytes. The two must not be mixed up, or the bytes that follow
    // shift.
    ffi::Item folder{"f", "root:company", "F", true, "folder", 0, std::nullopt, "", true};
    EXPECT_EQ(encode(folder),
              hex("00000001 66 0000000c 726f6f743a636f6d70616e79 00000001 46 01 00000006 666f6c646572 "
                  "0000000000000000 00 00000000 01"));
    ffi::Item negative = sample_item();
    negative.size = -2;
    negative.filename = "é";
    Bytes neg = encode(negative);
    // The count before a text is in bytes, not characters: "é" is one character but c3 a9 in
    // UTF-8, so the count is 2. The field starts at 20, after 7 bytes for the id and 13 for the
    // parent.
    EXPECT_EQ(Bytes(neg.begin() + 20, neg.begin() + 26), hex("00000002 c3a9"));
    // The size starts at 35: the filename ends at 26, the flag takes one byte and "file" takes
    // eight. -2 is written in two's complement, hence the leading ff bytes.
    EXPECT_EQ(Bytes(neg.begin() + 35, neg.begin() + 43), hex("fffffffffffffffe"));

    // Three empty lists, the flag and an empty text: 4 + 4 + 4 + 1 + 4 = 17 bytes. No part is left
    // out when it is empty.
    EXPECT_EQ(encode(ffi::Changes{}), hex("00000000 00000000 00000000 00 00000000"));
    // The one entry "d" is in the deleted list and "r" and "" are in the relist. The empty entry
    // still counts, so that list begins with 2 and ends with a zero count.
    EXPECT_EQ(encode(ffi::Changes{{}, {"d"}, {"r", ""}, true, "a1"}),
              hex("00000000 00000001 00000001 64 00000002 00000001 72 00000000 01 00000002 6131"));
    // An empty list is a 32-bit count of 0, while an absent optional is one tag byte.
    EXPECT_EQ(encode(std::vector<ffi::Item>{}), hex("00000000"));
    EXPECT_EQ(encode(std::optional<ffi::Item>{}), hex("00"));
    EXPECT_EQ(encode(ffi::Tokens{"at", "rt"}), hex("00000002 6174 00000002 7274"));
    EXPECT_EQ(encode(ffi::EngineSession{"u", "s", ""}), hex("00000001 75 00000001 73 00000000"));

    // The three outcomes of a save are told apart by their number: 1 has one item, 2 has two items
    // one after the other, and 3 has the old id as a text and then the item.
    Bytes updated = hex("00000001");
    updated.insert(updated.end(), item.begin(), item.end());
    EXPECT_EQ(encode(ffi::Saved::updated(sample_item())), updated);
    Bytes as_copy = hex("00000002");
    as_copy.insert(as_copy.end(), item.begin(), item.end());
    as_copy.insert(as_copy.end(), item.begin(), item.end());
    EXPECT_EQ(encode(ffi::Saved::as_copy(sample_item(), sample_item())), as_copy);
    Bytes recreated = hex("00000003 00000002 6f6c");
    recreated.insert(recreated.end(), item.begin(), item.end());
    EXPECT_EQ(encode(ffi::Saved::recreated("ol", sample_item())), recreated);
}

// A top-level text has no count in front, because the buffer's len already gives it: "a1" is two
// bytes. Even an empty text has a data pointer, which tells it from the buffer with null data that
// a failed call returns.
TEST(Writer, FilledBufferAlwaysHasData) {
    WireBuffer empty = wire::lower_text("");
    EXPECT_EQ(empty.len, 0u);
    EXPECT_NE(empty.data, nullptr);
    wire::release(empty);
    WireBuffer anchor = wire::lower_text("a1");
    EXPECT_EQ(std::string(reinterpret_cast<char*>(anchor.data), anchor.len), "a1");
    wire::release(anchor);
}

// ---------------------------------------------------------------------------
// Arguments read.

TEST(Arguments, OptionalTextReasons) {
    struct Case {
        std::string bytes;
        std::string reason;  // empty: reads
    };
    // The lengths are given to std::string because the bytes hold zeros, at which a plain literal
    // would end. Where a literal is split, as in "\x05" "ab", a hex escape would otherwise swallow
    // the letters after it. In that case the tag and the count use five of the seven bytes, so 2
    // remain where 5 are asked for. A count is signed, so 80000000 is out of range. In the UTF-8
    // cases the number of bytes is the run that was still valid before the break: f0 90 80 41
    // breaks after 3.
    const Case cases[] = {
        {"", "not enough bytes remaining in buffer (0 < 1)"},
        {std::string("\x02", 1), "unexpected tag byte for Option"},
        {std::string("\x01\x00\x00", 3), "not enough bytes remaining in buffer (2 < 4)"},
        {std::string("\x01\x00\x00\x00\x05" "ab", 7), "not enough bytes remaining in buffer (2 < 5)"},
        {std::string("\x01\xff\xff\xff\xff", 5), "out of range integral type conversion attempted"},
        {std::string("\x01\x80\x00\x00\x00", 5), "out of range integral type conversion attempted"},
        {std::string("\x01\x00\x00\x00\x01" "ab", 7), "junk data left in buffer after lifting (count: 1)"},
        {std::string("\x00\x00", 2), "junk data left in buffer after lifting (count: 1)"},
        {std::string("\x01\x00\x00\x00\x01\xff", 6), "invalid utf-8 sequence of 1 bytes from index 0"},
        {std::string("\x01\x00\x00\x00\x03" "a\xe2\x82", 8), "incomplete utf-8 byte sequence from index 1"},
        {std::string("\x01\x00\x00\x00\x02\xe0\x80", 7), "invalid utf-8 sequence of 1 bytes from index 0"},
        {std::string("\x01\x00\x00\x00\x03\xed\xa0\x80", 8), "invalid utf-8 sequence of 1 bytes from index 0"},
        {std::string("\x01\x00\x00\x00\x04\xf0\x90\x80\x41", 9), "invalid utf-8 sequence of 3 bytes from index 0"},
        {std::string("\x01\x00\x00\x00\x04" "ab\xe2\x41", 9), "invalid utf-8 sequence of 1 bytes from index 2"},
        {std::string("\x01\x00\x00\x00\x03" "\xe2\x82\x41", 8), "invalid utf-8 sequence of 2 bytes from index 0"},
        {std::string("\x01\x00\x00\x00\x01\xc0", 6), "invalid utf-8 sequence of 1 bytes from index 0"},
        {std::string("\x01\x00\x00\x00\x01\x80", 6), "invalid utf-8 sequence of 1 bytes from index 0"},
        {std::string("\x01\x00\x00\x00\x01\xf5", 6), "invalid utf-8 sequence of 1 bytes from index 0"},
        {std::string("\x01\x00\x00\x00\x02\xf4\x90", 7), "invalid utf-8 sequence of 1 bytes from index 0"},
        {std::string("\x01\x00\x00\x00\x02\xf0\x90", 7), "incomplete utf-8 byte sequence from index 0"},
    };
    for (const auto& c : cases) {
        // Prints the bytes with escapes, since several cases share the same reason and could not
        // be told apart by it.
        SCOPED_TRACE(testing::PrintToString(c.bytes));
        try {
            wire::read_optional_text(reinterpret_cast<const std::uint8_t*>(c.bytes.data()), c.bytes.size());
            // Reached when the read did not throw. The check goes on with the next case either
            // way.
            ADD_FAILURE() << "read";
        } catch (const wire::ConvertError& e) {
            EXPECT_EQ(e.what(), c.reason);
        }
    }

    // The bytes are held by the lambda's own parameter, which lives until the read has returned
    // its result as a std::string of its own.
    auto read = [](std::string bytes) {
        return wire::read_optional_text(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size());
    };
    // Tag 00 is an absent text, and tag 01 with a count of 0 is a text that is there but empty.
    // Callers depend on the difference, so the two results must not compare equal.
    EXPECT_EQ(read(std::string("\x00", 1)), std::nullopt);
    EXPECT_EQ(read(std::string("\x01\x00\x00\x00\x00", 5)), std::string());
    // Two characters but six bytes, two for the first and four for the second, so the count is 6.
    EXPECT_EQ(read(std::string("\x01\x00\x00\x00\x06\xc3\xa9\xf0\x9f\x98\x80", 11)), "é😀");
}

TEST(Arguments, Flag) {
    EXPECT_FALSE(wire::read_flag(0));
    EXPECT_TRUE(wire::read_flag(1));
    // The argument arrives as a signed byte, so -1 stands for a byte with all its bits set.
    // Treating nonzero as true would accept these three.
    for (std::int8_t bad : {2, -1, 127}) {
        try {
            wire::read_flag(bad);
            ADD_FAILURE() << int{bad};
        } catch (const wire::ConvertError& e) {
            EXPECT_STREQ(e.what(), "unexpected byte for Boolean");
        }
    }
}

// ---------------------------------------------------------------------------
// Buffer exports.

EngineCallStatus fresh() { return EngineCallStatus{0, WireBuffer{0, 0, nullptr}}; }

// Copies the text first, then frees the buffer with a status of its own, so that the caller's code
// stays as it was. The caller's errorBuffer still points at the freed memory afterwards: call this
// once per failed status, and set the status to fresh() before using it again.
std::string message_of(EngineCallStatus& status) {
    std::string text(reinterpret_cast<const char*>(status.errorBuffer.data), status.errorBuffer.len);
    EngineCallStatus s = fresh();
    ffi_korvane_sync_ffi_buffer_free(status.errorBuffer, &s);
    EXPECT_EQ(s.code, 0);
    return text;
}

// Makes an argument the way a foreign caller does, through the export that copies lent bytes. The
// tests pass the result straight into an export and don't free it themselves, so ownership goes
// with the call.
WireBuffer from(std::string_view text) {
    EngineCallStatus s = fresh();
    WireBuffer b = ffi_korvane_sync_ffi_buffer_from_bytes(
        BorrowedBytes{static_cast<std::int32_t>(text.size()), reinterpret_cast<const std::uint8_t*>(text.data())}, &s);
    EXPECT_EQ(s.code, 0);
    return b;
}

// For arguments in the tagged form, which hold bytes and not text. Bytes{0} is a vector with one
// zero byte, an absent optional, and not an empty vector.
WireBuffer from(const Bytes& bytes) {
    return from(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

void give_back(WireBuffer buffer) {
    EngineCallStatus s = fresh();
    ffi_korvane_sync_ffi_buffer_free(buffer, &s);
    EXPECT_EQ(s.code, 0);
}

// Each case runs with a fresh status. Code 2 must come with a message that starts as given, and
// the message is then freed; code 0 must leave the error buffer without data. A case that gets a
// buffer back frees it itself.
TEST(BufferExports, Table) {
    std::uint8_t byte = 7;
    struct Case {
        const char* what;
        std::function<void(EngineCallStatus&)> call;
        int code;
        std::string message_prefix;
    };
    const Case cases[] = {
        {"from_bytes empty", [](EngineCallStatus& s) {
             // Null data is allowed when the length is 0, and the result can be freed like another
             // buffer.
             WireBuffer b = ffi_korvane_sync_ffi_buffer_from_bytes(BorrowedBytes{0, nullptr}, &s);
             EXPECT_EQ(b.capacity, 0u);
             EXPECT_EQ(b.len, 0u);
             give_back(b);
         }, 0, ""},
        {"from_bytes negative", [](EngineCallStatus& s) {
             // The length is signed in the foreign form, so it has to be refused before it is
             // turned into an unsigned size, where -1 would become enormous.
             WireBuffer b = ffi_korvane_sync_ffi_buffer_from_bytes(BorrowedBytes{-1, nullptr}, &s);
             EXPECT_EQ(b.data, nullptr);
         }, 2, "bytes length negative or overflowed"},
        {"from_bytes null data", [](EngineCallStatus& s) {
             ffi_korvane_sync_ffi_buffer_from_bytes(BorrowedBytes{3, nullptr}, &s);
         }, 2, "lent bytes have no data"},
        {"from_bytes copies", [&byte](EngineCallStatus& s) {
             WireBuffer b = ffi_korvane_sync_ffi_buffer_from_bytes(BorrowedBytes{1, &byte}, &s);
             EXPECT_EQ(b.capacity, 1u);
             EXPECT_EQ(b.len, 1u);
             // The bytes are only lent, so the buffer needs memory of its own; sharing the address
             // would later free a stack variable.
             EXPECT_NE(b.data, &byte);
             EXPECT_EQ(b.data[0], 7);
             give_back(b);
         }, 0, ""},
        {"free len above capacity", [&byte](EngineCallStatus& s) {
             // Capacity 1 with len 2. The data is a stack byte, so the check has to come before
             // the memory is given back.
             ffi_korvane_sync_ffi_buffer_free(WireBuffer{1, 2, &byte}, &s);
         }, 2, "malformed buffer"},
        {"free null data", [](EngineCallStatus& s) {
             // No bytes are in use, but a capacity of 4 without data still breaks the rules.
             ffi_korvane_sync_ffi_buffer_free(WireBuffer{4, 0, nullptr}, &s);
         }, 2, "malformed buffer"},
        {"free empty", [](EngineCallStatus& s) { ffi_korvane_sync_ffi_buffer_free(WireBuffer{0, 0, nullptr}, &s); },
         0, ""},
        {"alloc", [](EngineCallStatus& s) {
             WireBuffer b = ffi_korvane_sync_ffi_buffer_alloc(5, &s);
             EXPECT_EQ(b.len, 5u);
             EXPECT_EQ(b.capacity, 5u);
             // A new buffer counts its whole size as used, so the bytes have to be set to zero and
             // not left as they were found.
             EXPECT_EQ(Bytes(b.data, b.data + 5), Bytes(5, 0));
             give_back(b);
         }, 0, ""},
        {"alloc too large", [](EngineCallStatus& s) {
             // 2^63 is one more than the largest signed 64-bit value, so the size is refused with
             // a message.
             ffi_korvane_sync_ffi_buffer_alloc(std::uint64_t{1} << 63, &s);
         }, 2, "buffer size"},
        {"reserve", [](EngineCallStatus& s) {
             // The old buffer goes in and the new one takes its place, so only the new one is
             // freed. The 10 is room beyond the bytes in use: with "abc" the capacity must be at
             // least 13.
             WireBuffer b = ffi_korvane_sync_ffi_buffer_reserve(from("abc"), 10, &s);
             EXPECT_EQ(b.len, 3u);
             EXPECT_GE(b.capacity - b.len, 10u);
             EXPECT_EQ(std::string(reinterpret_cast<char*>(b.data), 3), "abc");
             give_back(b);
         }, 0, ""},
        {"reserve empty", [](EngineCallStatus& s) {
             // Starts from a buffer that has a data pointer but no bytes, so the capacity alone
             // has to cover the 2 asked for.
             WireBuffer b = ffi_korvane_sync_ffi_buffer_reserve(wire::lower_text(""), 2, &s);
             EXPECT_GE(b.capacity, 2u);
             give_back(b);
         }, 0, ""},
        {"reserve malformed", [&byte](EngineCallStatus& s) {
             ffi_korvane_sync_ffi_buffer_reserve(WireBuffer{0, 1, &byte}, 2, &s);
         }, 2, "malformed buffer"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EngineCallStatus status = fresh();
        c.call(status);
        EXPECT_EQ(status.code, c.code);
        if (c.code == 2) {
            // rfind with position 0 tests for a prefix: it looks at the start and nowhere else. An
            // empty message would fail it.
            EXPECT_EQ(message_of(status).rfind(c.message_prefix, 0), 0u);
        } else {
            EXPECT_EQ(status.errorBuffer.data, nullptr);
        }
    }
}

TEST(VersionExports, ContractAndChecksums) {
    namespace interface = korvane_sync_ffi_interface;
    EXPECT_EQ(ffi_korvane_sync_ffi_contract_version(), 29u);
    // The order must be that of interface::OPERATIONS, since the loop pairs the two by index. A
    // new operation needs its entry at the same place here, and the count of 13 raised in both
    // spots below.
    std::uint16_t (*const in_order[])() = {
        korvane_sync_ffi_checksum_func_engine_session,        korvane_sync_ffi_checksum_func_refresh_tokens,
        korvane_sync_ffi_checksum_method_drivesync_anchor,    korvane_sync_ffi_checksum_method_drivesync_changes,
        korvane_sync_ffi_checksum_method_drivesync_create,    korvane_sync_ffi_checksum_method_drivesync_delete,
        korvane_sync_ffi_checksum_method_drivesync_fetch,     korvane_sync_ffi_checksum_method_drivesync_item,
        korvane_sync_ffi_checksum_method_drivesync_list,      korvane_sync_ffi_checksum_method_drivesync_rename_or_move,
        korvane_sync_ffi_checksum_method_drivesync_save,      korvane_sync_ffi_checksum_method_drivesync_set_session,
        korvane_sync_ffi_checksum_constructor_drivesync_new,
    };
    std::set<std::uint16_t> seen;
    for (std::size_t i = 0; i < 13; ++i) {
        EXPECT_EQ(in_order[i](), interface::checksum(interface::OPERATIONS[i].signature)) << i;
        seen.insert(in_order[i]());
    }
    // One per operation: a signature change shows in its own checksum.
    EXPECT_EQ(seen.size(), 13u);
}

// ---------------------------------------------------------------------------
// The call wrapper and the engine object's references.

TEST(EngineCall, FailuresBecomeStatusTwo) {
    EngineCallStatus status = fresh();
    // What is thrown here is an int with no text to pass on, so the wrapper uses a fixed message.
    // An exception must not leave the wrapper, since its caller is foreign code.
    ffi::call::engine_call(&status, [] { throw 42; });
    EXPECT_EQ(status.code, 2);
    EXPECT_EQ(message_of(status), "Unknown panic!");

    // Starts over, because the last message has been freed and the old status still points at it.
    status = fresh();
    WireBuffer out = ffi::call::engine_call(&status, []() -> WireBuffer { throw std::runtime_error("boom"); });
    EXPECT_EQ(status.code, 2);
    EXPECT_EQ(message_of(status), "boom");
    EXPECT_EQ(out.data, nullptr);
    EXPECT_EQ(out.capacity, 0u);
}

// A counted object whose destruction the test can see.
struct Watched {
    std::atomic<bool>* destroyed;
    explicit Watched(std::atomic<bool>* flag) : destroyed(flag) {}
    // Takes the flag away from the source, so that the temporary given to handle::make is
    // destroyed without setting it. With a plain copy of the pointer the test would see the object
    // destroyed at once.
    Watched(Watched&& other) noexcept : destroyed(std::exchange(other.destroyed, nullptr)) {}
    ~Watched() {
        if (destroyed) *destroyed = true;
    }
};

// The count goes from 1 to 2 with the clone, and the thread's Ref takes over that second reference
// without adding one. Dropping the first leaves 1, and the end of the thread leaves 0, which
// destroys the object.
TEST(Handle, LastReferenceGoesAfterARunningCall) {
    namespace handle = ffi::handle;
    std::atomic<bool> destroyed{false};
    void* h = handle::make(Watched(&destroyed));
    EXPECT_EQ(handle::strong_count<Watched>(h), 1u);
    EXPECT_EQ(handle::clone<Watched>(h), h);
    EXPECT_EQ(handle::strong_count<Watched>(h), 2u);

    std::latch running(1);
    std::promise<void> finish;
    std::thread call([&, reference = h] {
        handle::Ref<Watched> self(reference);
        running.count_down();
        finish.get_future().wait();
    });
    // Waits until the Ref exists, so that the drop below really happens in the middle of a call.
    running.wait();
    handle::drop<Watched>(h);  // the proxy's own reference
    EXPECT_FALSE(destroyed);
    finish.set_value();
    call.join();
    // Read after join, when the thread's Ref has gone out of scope.
    EXPECT_TRUE(destroyed);
}

// Holds one engine object through its exported handle. Each method call uses up one reference, so
// the tests pass call_reference() and then expect the count to be back at 1.
class Exports : public testing::Test {
protected:
    void SetUp() override {
        EngineCallStatus status = fresh();
        handle_ = korvane_sync_ffi_fn_constructor_drivesync_new(from((dir_.path() / "sync.db").string()),
                                                                from("http://127.0.0.1:9/files"), from("s1"),
                                                                from("Mac"), from("u1"), &status);
        // A failed ASSERT here skips the test body but not TearDown, which is why TearDown looks
        // for a null handle.
        ASSERT_EQ(status.code, 0);
        ASSERT_NE(handle_, nullptr);
    }
    void TearDown() override {
        if (handle_ != nullptr) {
            // A call that kept its reference shows here as a higher count, even in a test that
            // doesn't look itself.
            EXPECT_EQ(count(), 1u);
            EngineCallStatus status = fresh();
            korvane_sync_ffi_fn_free_drivesync(handle_, &status);
            EXPECT_EQ(status.code, 0);
        }
    }

    std::uint64_t count() const { return ffi::handle::strong_count<ffi::DriveSync>(handle_); }
    void* call_reference() {
        // Clone accepts a null status. The call that receives this reference must give it up
        // whether it succeeds or fails.
        return korvane_sync_ffi_fn_clone_drivesync(handle_, nullptr);
    }

    korvane_test::TempDir dir_;
    void* handle_ = nullptr;
};

// The handle and the other arguments are fine, so a failure on one argument must still give up the
// reference the call was handed. The message names the argument that failed.
TEST_F(Exports, ConversionFailuresReleaseEverything) {
    struct Case {
        const char* what;
        std::function<void(void*, EngineCallStatus*)> call;
        std::string message;
    };
    const Case cases[] = {
        {"folder 2", [](void* h, EngineCallStatus* s) {
             korvane_sync_ffi_fn_method_drivesync_create(h, from("root:mine"), from("x"), 2, from(Bytes{0}), s);
         }, "Failed to convert arg 'folder': unexpected byte for Boolean"},
        {"src tag", [](void* h, EngineCallStatus* s) {
             korvane_sync_ffi_fn_method_drivesync_create(h, from("root:mine"), from("x"), 0, from(Bytes{2}), s);
         }, "Failed to convert arg 'src': unexpected tag byte for Option"},
        {"base_version junk", [](void* h, EngineCallStatus* s) {
             // The bytes are a complete optional "a" with one more byte after it; the extra byte
             // is refused and not ignored.
             korvane_sync_ffi_fn_method_drivesync_delete(h, from("id"), from(hex("01 00000001 61 00")), s);
         }, "Failed to convert arg 'base_version': junk data left in buffer after lifting (count: 1)"},
        {"version empty", [](void* h, EngineCallStatus* s) {
             // A buffer with no bytes is not an absent version: even that needs its tag byte.
             korvane_sync_ffi_fn_method_drivesync_fetch(h, from("id"), from(""), from("/tmp/x"), from("http://w"), s);
         }, "Failed to convert arg 'version': not enough bytes remaining in buffer (0 < 1)"},
        {"base_version utf-8", [](void* h, EngineCallStatus* s) {
             korvane_sync_ffi_fn_method_drivesync_save(h, from("id"), from(hex("01 00000001 ff")), from("/tmp/x"),
                                                       from("now"), s);
         }, "Failed to convert arg 'base_version': invalid utf-8 sequence of 1 bytes from index 0"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EngineCallStatus status = fresh();
        c.call(call_reference(), &status);
        EXPECT_EQ(status.code, 2);
        EXPECT_EQ(message_of(status), c.message);
        EXPECT_EQ(count(), 1u);
    }
}

// A null handle is refused with a status and no crash, and the message is the same for free and
// for the methods. Clone has no status here, so it answers null with null.
TEST_F(Exports, NullHandleTouchesNothing) {
    std::vector<std::function<void(EngineCallStatus*)>> calls = {
        [](EngineCallStatus* s) { korvane_sync_ffi_fn_free_drivesync(nullptr, s); },
        [](EngineCallStatus* s) { korvane_sync_ffi_fn_method_drivesync_anchor(nullptr, s); },
        [](EngineCallStatus* s) { korvane_sync_ffi_fn_method_drivesync_item(nullptr, from("id"), s); },
        [](EngineCallStatus* s) {
            korvane_sync_ffi_fn_method_drivesync_save(nullptr, from("id"), from(Bytes{0}), from("src"), from("w"), s);
        },
        [](EngineCallStatus* s) { korvane_sync_ffi_fn_method_drivesync_set_session(nullptr, from("s"), s); },
    };
    for (const auto& call : calls) {
        EngineCallStatus status = fresh();
        call(&status);
        EXPECT_EQ(status.code, 2);
        EXPECT_EQ(message_of(status), "assertion failed: !ptr.is_null()");
    }
    EXPECT_EQ(korvane_sync_ffi_fn_clone_drivesync(nullptr, nullptr), nullptr);
    EXPECT_EQ(count(), 1u);
}

TEST_F(Exports, SuccessLeavesStatusUntouched) {
    std::uint8_t sentinel = 0;
    // The error buffer is filled with values that no call may use: it points at a stack byte, so
    // freeing it would be an error, and a write to it would change the fields compared below.
    EngineCallStatus status{0, WireBuffer{7, 3, &sentinel}};
    korvane_sync_ffi_fn_method_drivesync_set_session(call_reference(), from("s2"), &status);
    WireBuffer made = ffi_korvane_sync_ffi_buffer_from_bytes(BorrowedBytes{0, nullptr}, &status);
    give_back(made);
    EXPECT_EQ(status.code, 0);
    EXPECT_EQ(status.errorBuffer.capacity, 7u);
    EXPECT_EQ(status.errorBuffer.len, 3u);
    EXPECT_EQ(status.errorBuffer.data, &sentinel);
    EXPECT_EQ(count(), 1u);
}

TEST_F(Exports, DeclaredErrorIsStatusOne) {
    // Nothing listens at the files URL, and the id is not stored.
    EngineCallStatus status = fresh();
    WireBuffer out = korvane_sync_ffi_fn_method_drivesync_item(call_reference(), from("nowhere"), &status);
    EXPECT_EQ(out.data, nullptr);
    ASSERT_EQ(status.code, 1);
    // Copied before the buffer is given back, as the checks below still need the bytes.
    Bytes error(status.errorBuffer.data, status.errorBuffer.data + status.errorBuffer.len);
    give_back(status.errorBuffer);
    // Four bytes for the kind and four for the count of its text are the least that an error with
    // a text can have.
    ASSERT_GE(error.size(), 8u);
    EXPECT_EQ(Bytes(error.begin(), error.begin() + 4), hex("00000007"));  // Offline
    EXPECT_EQ(count(), 1u);
}

TEST_F(Exports, CloneAndFreeCount) {
    void* again = korvane_sync_ffi_fn_clone_drivesync(handle_, nullptr);
    EXPECT_EQ(again, handle_);
    EXPECT_EQ(count(), 2u);
    EngineCallStatus status = fresh();
    korvane_sync_ffi_fn_free_drivesync(again, &status);
    EXPECT_EQ(status.code, 0);
    EXPECT_EQ(count(), 1u);
}

TEST_F(Exports, MalformedArgumentIsUnexpected) {
    std::uint8_t byte = 0;
    EngineCallStatus status = fresh();
    // Len 5 is above capacity 0 and the data is on the stack, so the call must refuse the buffer
    // without reading or freeing it, and still give up its reference.
    korvane_sync_ffi_fn_method_drivesync_item(call_reference(), WireBuffer{0, 5, &byte}, &status);
    EXPECT_EQ(status.code, 2);
    EXPECT_EQ(message_of(status).rfind("Failed to convert arg 'id': malformed buffer", 0), 0u);
    EXPECT_EQ(count(), 1u);
}

TEST(ConstructorExport, FailureIsStatusOneAndHandleZero) {
    korvane_test::TempDir dir;
    EngineCallStatus status = fresh();
    // The folder "missing" is never made, so the store can't be opened. There is no handle to free
    // after this, only the error buffer.
    void* handle = korvane_sync_ffi_fn_constructor_drivesync_new(
        from((dir.path() / "missing" / "sync.db").string()), from("http://127.0.0.1:9/files"), from("s"), from("Mac"),
        from("u1"), &status);
    EXPECT_EQ(handle, nullptr);
    ASSERT_EQ(status.code, 1);
    Bytes error(status.errorBuffer.data, status.errorBuffer.data + status.errorBuffer.len);
    give_back(status.errorBuffer);
    EXPECT_EQ(Bytes(error.begin(), error.begin() + 4), hex("00000008"));  // Local
}

}  // namespace
