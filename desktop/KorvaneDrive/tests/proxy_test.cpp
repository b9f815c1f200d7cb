// The engine proxy: what each call status becomes, the start check, the
// handle discipline against a real engine object (no service needed).

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <functional>
#include <latch>
#include <new>
#include <mutex>
#include <thread>
#include <vector>

#include "../../sync-ffi/src/bridge.h"
#include "../../sync-ffi/src/handle.h"
#include "boundary_samples.h"
#include "drive_sync.h"
#include "engine_call.h"
#include "korvane_sync_ffi_interface.h"
#include "test_items.h"
#include "wire.h"

// Memory that runs out on demand: when set, the next allocation of at least
// that many bytes fails (once).
std::atomic<std::size_t> FAIL_NEW_OF_AT_LEAST{0};

// Replaces the allocator of the whole test program. With the limit at 1048576, smaller requests
// pass, and the first one of that size or more resets the limit to 0 and throws. The
// compare-exchange lets one thread alone take that failure; a thread that loses the race allocates
// normally.
void* operator new(std::size_t size) {
    std::size_t limit = FAIL_NEW_OF_AT_LEAST.load();
    if (limit != 0 && size >= limit && FAIL_NEW_OF_AT_LEAST.compare_exchange_strong(limit, 0)) {
        throw std::bad_alloc();
    }
    // malloc(0) may return null, but operator new must return a real pointer, so a request for
    // nothing asks for one byte.
    if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
    throw std::bad_alloc();
}
// Replaced together with operator new: what it gave is malloc's.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void operator delete(void* p) noexcept { std::free(p); }
// The sized form needs replacing as well, since the language may pick it for a delete and the
// memory has to go back through free().
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
#pragma GCC diagnostic pop

namespace {

using namespace korvane_drive;
using Case = BoundaryInternalError::Case;
namespace interface = korvane_sync_ffi_interface;

WireBuffer engine_buffer(const wire::Bytes& bytes) { return detail::buffer_from_bytes(bytes.data(), bytes.size()); }

// An export that answers with the given status code and error buffer bytes.
auto answering(std::int8_t code, std::optional<wire::Bytes> error) {
    // The error buffer is built when the export is called, not when the lambda is made, so each
    // call hands over a buffer of its own. With no error given, the caller's errorBuffer stays as
    // it was.
    return [code, error](EngineCallStatus* status) {
        status->code = code;
        if (error) status->errorBuffer = engine_buffer(*error);
        return WireBuffer{0, 0, nullptr};
    };
}

// Returns the exception as a pointer, which keeps its real type for rethrown_as() to test, or null
// when the call succeeds. Passing void as Error stands for a call that declares no error.
template <typename Error, typename Call>
std::exception_ptr failure_of(Call call) {
    try {
        detail::make_engine_call<Error>(call);
    } catch (...) {
        return std::current_exception();
    }
    return nullptr;
}

// The pointer must hold an exception, because std::rethrow_exception requires one. An exception of
// another type is recorded as a failure, and the logic_error then ends the test, as there is no E
// to return.
template <typename E>
E rethrown_as(std::exception_ptr failure) {
    try {
        std::rethrow_exception(failure);
    } catch (const E& e) {
        return e;
    } catch (const std::exception& e) {
        ADD_FAILURE() << "other failure: " << e.what();
    }
    throw std::logic_error("unreachable");
}

TEST(EngineCall, StatusCodes) {
    // Declared errors cross as the very value, message included.
    for (const auto& error : {SyncError::signed_out(), SyncError::refused("quota"), SyncError::offline("no route"),
                              SyncError::local("disk I/O error")}) {
        EXPECT_EQ(rethrown_as<SyncError>(failure_of<SyncError>(answering(1, wire::write_all(error)))), error);
    }
    EXPECT_EQ(rethrown_as<AuthError>(failure_of<AuthError>(answering(1, wire::write_all(AuthError::signed_out("x"))))),
              AuthError::signed_out("x"));

    // An error buffer has to be read to its end like any result: one byte after a complete
    // SyncError makes it IncompleteData instead of the declared error.
    auto with_extra = wire::write_all(SyncError::signed_out());
    with_extra.push_back(0);
    EXPECT_EQ(rethrown_as<BoundaryInternalError>(failure_of<SyncError>(answering(1, with_extra))).error_case(),
              Case::IncompleteData);
    // The four bytes are a big-endian case number, here 9, one past the last SyncError case.
    EXPECT_EQ(rethrown_as<BoundaryInternalError>(failure_of<SyncError>(answering(1, wire::Bytes{0, 0, 0, 9})))
                  .error_case(),
              Case::UnexpectedEnumCase);
    // Status 1 promises a declared error, but with void there is no type to read it as, so the
    // content of the buffer does not matter.
    EXPECT_EQ(rethrown_as<BoundaryInternalError>(failure_of<void>(answering(1, wire::Bytes{1}))).error_case(),
              Case::UnexpectedEngineCallError);

    // Status 2 carries bare text with no count in front: the bytes 'o' and 'w' become the message
    // "ow". Without a buffer a fixed message takes its place.
    auto failure = rethrown_as<BoundaryInternalError>(failure_of<SyncError>(answering(2, wire::Bytes{'o', 'w'})));
    EXPECT_EQ(failure.error_case(), Case::UnexpectedEngineFailure);
    EXPECT_EQ(failure.message(), "ow");
    EXPECT_STREQ(failure.what(), "ow");
    failure = rethrown_as<BoundaryInternalError>(failure_of<SyncError>(answering(2, std::nullopt)));
    EXPECT_EQ(failure.message(), detail::NO_MESSAGE);

    // Unknown codes on both sides of zero give an ordinary exception. Code 3 is left out because
    // it ends the process, as the death test below shows.
    for (int code : {4, 127, -1}) {
        EXPECT_EQ(rethrown_as<BoundaryInternalError>(
                      failure_of<SyncError>(answering(static_cast<std::int8_t>(code), std::nullopt)))
                      .error_case(),
                  Case::UnexpectedEngineCallStatusCode)
            << code;
    }

    // Success hands the export's value back untouched.
    EXPECT_EQ(detail::make_engine_call<SyncError>([](EngineCallStatus*) { return 42; }), 42);
}

TEST(EngineCallDeathTest, FatalStatuses) {
    // The threadsafe style starts the test program afresh for the dying child instead of going on
    // from a bare fork, which matters in a program that also runs threads.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH(detail::make_engine_call<SyncError>(answering(3, std::nullopt)), "Cancellation not supported yet");
    // A call that declares no error treats any failure as fatal.
    EXPECT_DEATH(detail::make_infallible_call(answering(2, wire::Bytes{'x'})), "Fatal error: x");
}

// Fake version exports that record what the start check asked.
std::atomic<std::uint32_t> FAKE_VERSION{29};
// Index of the operation whose checksum is to be wrong; -1 matches no index, so all of them are
// right.
std::atomic<int> FAKE_BAD_CHECKSUM{-1};
std::atomic<int> VERSION_CALLS{0};
std::mutex CALLS_MUTEX;
std::vector<int> CHECKSUM_CALLS;

std::uint32_t fake_version() {
    ++VERSION_CALLS;
    return FAKE_VERSION;
}

// The exports take no arguments, so each index needs a function of its own to know which operation
// it answers for. The right value is computed from the interface's signature, and flipping its
// lowest bit gives a value sure to differ.
template <int I>
std::uint16_t fake_checksum() {
    {
        std::lock_guard lock(CALLS_MUTEX);
        CHECKSUM_CALLS.push_back(I);
    }
    auto right = interface::checksum(interface::OPERATIONS[I].signature);
    return FAKE_BAD_CHECKSUM == I ? static_cast<std::uint16_t>(right ^ 1) : right;
}

const detail::StartCheckExports FAKE_EXPORTS{
    fake_version,
    {fake_checksum<0>, fake_checksum<1>, fake_checksum<2>, fake_checksum<3>, fake_checksum<4>, fake_checksum<5>,
     fake_checksum<6>, fake_checksum<7>, fake_checksum<8>, fake_checksum<9>, fake_checksum<10>, fake_checksum<11>,
     fake_checksum<12>},
};

// Clears the list without taking CALLS_MUTEX, so call it while no other thread is running a check.
void reset_fakes(std::uint32_t version, int bad) {
    FAKE_VERSION = version;
    FAKE_BAD_CHECKSUM = bad;
    VERSION_CALLS = 0;
    CHECKSUM_CALLS.clear();
}

TEST(StartCheck, OutcomesAndWhatIsAsked) {
    // One below and one above the expected 29: the version must be equal, not just high enough. A
    // mismatch gives outcome 1 before a single checksum is asked for.
    for (std::uint32_t version : {28u, 30u}) {
        reset_fakes(version, -1);
        EXPECT_EQ(detail::run_start_check(FAKE_EXPORTS), 1);
        EXPECT_TRUE(CHECKSUM_CALLS.empty());
    }
    reset_fakes(29, 4);  // the fifth checksum differs
    EXPECT_EQ(detail::run_start_check(FAKE_EXPORTS), 2);
    // The check stops at the first difference, so operations 5 to 12 are not asked.
    EXPECT_EQ(CHECKSUM_CALLS, (std::vector<int>{0, 1, 2, 3, 4}));

    reset_fakes(29, -1);
    EXPECT_EQ(detail::run_start_check(FAKE_EXPORTS), 0);
    EXPECT_EQ(CHECKSUM_CALLS, (std::vector<int>{0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12}));

    // The order is the engine side's own: the real exports agree.
    EXPECT_EQ(detail::run_start_check(detail::boundary_exports()), 0);
    EXPECT_EQ(interface::OPERATIONS[4].checksum_export, "korvane_sync_ffi_checksum_method_drivesync_create");
}

TEST(StartCheck, RunsOnceForTwoFirstCallers) {
    reset_fakes(29, -1);
    detail::StartCheck check(FAKE_EXPORTS);
    // Holds both threads until the second has arrived, so that their first calls to outcome() come
    // as close together as possible.
    std::latch go(2);
    std::atomic<int> agreed{0};
    auto caller = [&] {
        go.arrive_and_wait();
        if (check.outcome() == 0) ++agreed;
        check.ensure();
    };
    std::thread a(caller), b(caller);
    a.join();
    b.join();
    EXPECT_EQ(agreed, 2);
    // Two threads and two calls each still ask the version once and the 13 checksums once; the
    // later ensure() reuses the stored outcome.
    EXPECT_EQ(VERSION_CALLS, 1);
    EXPECT_EQ(CHECKSUM_CALLS.size(), 13u);
    check.ensure();
    EXPECT_EQ(VERSION_CALLS, 1);
}

TEST(StartCheckDeathTest, MismatchStopsTheProcess) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The fakes are set inside the statement because it runs in the child process, and the change
    // stays there.
    EXPECT_DEATH(
        {
            reset_fakes(28, -1);
            detail::StartCheck check(FAKE_EXPORTS);
            check.ensure();
        },
        "contract version mismatch: try cleaning and rebuilding your project");
    EXPECT_DEATH(
        {
            reset_fakes(29, 4);
            detail::StartCheck check(FAKE_EXPORTS);
            check.ensure();
        },
        "API checksum mismatch: try cleaning and rebuilding your project");
}

// The limit is the largest signed 32-bit number. An optional text costs 5 more bytes, one for its
// tag and four for its count, so MAX - 5 just fits and MAX - 4 is one too many. Only lengths are
// passed, so no huge text has to be built.
TEST(Arguments, TooLongForTheBoundary) {
    constexpr std::size_t MAX = 2147483647;
    EXPECT_NO_THROW(detail::check_argument_length(MAX));
    EXPECT_NO_THROW(detail::check_argument_length(MAX - 5, true));
    for (auto [len, optional] : {std::pair{MAX + 1, false}, std::pair{MAX - 4, true}}) {
        try {
            detail::check_argument_length(len, optional);
            ADD_FAILURE() << len;
        } catch (const BoundaryInternalError& e) {
            EXPECT_EQ(e.error_case(), Case::TextTooLong);
        }
    }
}

// ---------------------------------------------------------------------------
// Against a real engine object; nothing listens at its files URL.

constexpr const char* NOWHERE = "http://127.0.0.1:9/files";

std::uint64_t references(const DriveSync& proxy) {
    return korvane_sync_ffi::handle::strong_count<korvane_sync_ffi::DriveSync>(proxy.pointer());
}

class Proxy : public testing::Test {
protected:
    // make() succeeds although nothing answers at the URL; the missing service shows up as Offline
    // when a call such as list() needs it.
    void SetUp() override { proxy_ = DriveSync::make((dir_.path() / "sync.db").string(), NOWHERE, "s1", "Mac", "u1"); }

    korvane_test::TempDir dir_;
    std::unique_ptr<DriveSync> proxy_;
};

TEST_F(Proxy, ReferencesStayBalanced) {
    ASSERT_NE(proxy_->pointer(), nullptr);
    EXPECT_EQ(references(*proxy_), 1u);

    // A call that throws must give its reference back just like one that returns; the count below
    // covers both kinds.
    EXPECT_THROW(proxy_->item("nowhere"), SyncError);
    try {
        proxy_->list("root:mine");
        ADD_FAILURE();
    } catch (const SyncError& e) {
        EXPECT_TRUE(e.is<SyncError::Offline>()) << e.what();
    }
    proxy_->set_session("s2");
    EXPECT_EQ(references(*proxy_), 1u);

    // Calls from several threads at once, each on its own reference.
    std::vector<std::thread> threads;
    // Four threads of five rounds with two calls each make 40 calls on one proxy. The count is
    // read after the joins, as a call still running would hold a reference of its own.
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([this] {
            for (int i = 0; i < 5; ++i) {
                proxy_->set_session("s" + std::to_string(i));
                EXPECT_THROW(proxy_->item("x"), SyncError);
            }
        });
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(references(*proxy_), 1u);
}

TEST_F(Proxy, HandleInTheByteForm) {
    wire::Bytes out;
    // Writing the handle gives the eight bytes a reference of their own, so the count goes to 2.
    // Reading adopts that reference without adding another, and the end of the block drops it.
    // Written bytes must therefore be read exactly once.
    write_drive_sync(out, *proxy_);
    ASSERT_EQ(out.size(), 8u);
    EXPECT_EQ(references(*proxy_), 2u);
    {
        wire::Reader reader(out.data(), out.size());
        auto adopted = read_drive_sync(reader);
        EXPECT_EQ(adopted->pointer(), proxy_->pointer());
    }
    EXPECT_EQ(references(*proxy_), 1u);

    wire::Bytes zero(8, 0);
    wire::Reader zeros(zero.data(), zero.size());
    try {
        read_drive_sync(zeros);
        ADD_FAILURE();
    } catch (const BoundaryInternalError& e) {
        EXPECT_EQ(e.error_case(), Case::UnexpectedNullPointer);
    }
    // Seven of the eight bytes: the missing byte is reported before the value can be looked at as
    // a null handle.
    wire::Reader short_reader(zero.data(), 7);
    try {
        read_drive_sync(short_reader);
        ADD_FAILURE();
    } catch (const BoundaryInternalError& e) {
        EXPECT_EQ(e.error_case(), Case::BufferOverflow);
    }
}

// Building an argument after the call's reference was taken can fail (here,
// memory for an optional text): the reference and the buffers lent so far go
// back, and the next call works.
TEST_F(Proxy, AFailedArgumentGivesTheReferenceBack) {
    // A megabyte of text, so that the copy of this argument is what meets the limit and not some
    // small allocation on the way.
    const std::optional<std::string> big(std::string(1 << 20, 'v'));
    const std::function<void()> calls[] = {
        [&] { proxy_->delete_("x", big); },
        [&] { proxy_->fetch("x", big, "dest", ""); },
        [&] { proxy_->save("x", big, "src", "when"); },
        [&] { proxy_->create("root:mine", "n", false, big); },
    };
    for (const auto& call : calls) {
        // Set after the text and the calls are built, so their own allocations cannot use it up.
        // Finding it back at 0 shows that the planned failure did happen.
        FAIL_NEW_OF_AT_LEAST = big->size();
        EXPECT_THROW(call(), std::bad_alloc);
        EXPECT_EQ(FAIL_NEW_OF_AT_LEAST, 0u);
        EXPECT_EQ(references(*proxy_), 1u);
    }
    EXPECT_THROW(proxy_->item("nowhere"), SyncError);
    EXPECT_EQ(references(*proxy_), 1u);
}

TEST(ProxyMake, StoreThatCannotOpenThrowsLocal) {
    korvane_test::TempDir dir;
    try {
        // The directory "missing" does not exist, so the store cannot be opened. The failure
        // crosses as the declared error of make(), not as a boundary failure.
        DriveSync::make((dir.path() / "missing" / "sync.db").string(), NOWHERE, "s", "Mac", "u1");
        ADD_FAILURE();
    } catch (const SyncError& e) {
        EXPECT_TRUE(e.is<SyncError::Local>()) << e.what();
    }
}

TEST(ProxyPlaceholder, HasNothingToCall) {
    // A proxy without an engine object fails inside the extension, before any export is called,
    // and its destructor must cope with the null pointer too.
    DriveSync placeholder{DriveSync::NoPointer{}};
    EXPECT_EQ(placeholder.pointer(), nullptr);
    try {
        placeholder.item("x");
        ADD_FAILURE();
    } catch (const BoundaryInternalError& e) {
        EXPECT_EQ(e.error_case(), Case::UnexpectedNullPointer);
    }
}

}  // namespace
