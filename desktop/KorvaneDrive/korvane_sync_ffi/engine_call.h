#pragma once

// The proxy's side of one engine call: the start check, and the wrapper that
// calls an export with a fresh status and turns the status into a value, a
// thrown error or a fatal stop.

#include <array>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "boundary_error.h"
#include "korvane_sync_ffi.h"
#include "records.h"

namespace korvane_drive::detail {

// Prints the message and ends the process: the build itself is broken.
[[noreturn]] void fatal(std::string_view message);

inline constexpr std::string_view CONTRACT_MISMATCH =
    "contract version mismatch: try cleaning and rebuilding your project";
inline constexpr std::string_view CHECKSUM_MISMATCH = "API checksum mismatch: try cleaning and rebuilding your project";
inline constexpr std::string_view NO_MESSAGE = "The engine side failed unexpectedly and gave no message";

// The exports the start check reads, in the order it reads them.
struct StartCheckExports {
    std::uint32_t (*contract_version)();
    std::array<std::uint16_t (*)(), 13> checksums;
};
const StartCheckExports& boundary_exports();

// 0: both sides agree; 1: the contract version differs; 2: a checksum
// differs. Stops asking at the first difference.
int run_start_check(const StartCheckExports& exports);

// The start check under a once-guard: computed by the first caller, every
// other caller waits for it; afterwards it is one read.
class StartCheck {
public:
    explicit StartCheck(const StartCheckExports& exports) : exports_(exports) {}
    int outcome();
    // Stops the process unless the outcome is 0.
    void ensure();

private:
    const StartCheckExports& exports_;
    std::once_flag once_;
    int outcome_ = -1;
};

// The process's own start check, over the linked exports.
void ensure_initialized();

// The buffer-creation and buffer-release calls; any failure stops the process.
WireBuffer buffer_from_bytes(const std::uint8_t* data, std::size_t len);
void free_buffer(WireBuffer buffer);

// Throws TextTooLong for a text argument that cannot be lent; with `optional`,
// room is kept for its tag and count.
void check_argument_length(std::size_t len, bool optional = false);

template <typename Error>
[[noreturn]] void throw_declared(WireBuffer buffer);

// One engine call. `call` gets the status record and calls the export with
// its lowered arguments. Error is SyncError or AuthError for the calls that
// declare one, void for those that don't.
template <typename Error, typename Call>
auto make_engine_call(Call&& call) {
    ensure_initialized();
    EngineCallStatus status{KORVANE_SYNC_FFI_CALL_SUCCESS, WireBuffer{0, 0, nullptr}};
    auto value = [&] {
        if constexpr (std::is_void_v<decltype(call(&status))>) {
            call(&status);
            return 0;
        } else {
            return call(&status);
        }
    }();
    switch (static_cast<std::uint8_t>(status.code)) {
    case KORVANE_SYNC_FFI_CALL_SUCCESS:
        return value;
    case KORVANE_SYNC_FFI_CALL_ERROR:
        if constexpr (std::is_void_v<Error>) {
            free_buffer(status.errorBuffer);
            throw BoundaryInternalError::unexpected_engine_call_error();
        } else {
            throw_declared<Error>(status.errorBuffer);
        }
    case KORVANE_SYNC_FFI_CALL_UNEXPECTED_ERROR: {
        const WireBuffer& message_buffer = status.errorBuffer;
        std::string message;
        if (message_buffer.len == 0) {
            message = NO_MESSAGE;
        } else if (message_buffer.data != nullptr) {
            message.assign(reinterpret_cast<const char*>(message_buffer.data),
                           static_cast<std::size_t>(message_buffer.len));
        }
        // A buffer with a length but no data holds nothing to give back.
        if (message_buffer.data != nullptr || message_buffer.len == 0) {
            free_buffer(message_buffer);
        }
        throw BoundaryInternalError::unexpected_engine_failure(std::move(message));
    }
    case KORVANE_SYNC_FFI_CALL_CANCELLED:
        fatal("Cancellation not supported yet");
    default:
        throw BoundaryInternalError::unexpected_engine_call_status_code();
    }
}

// For the calls that declare no error: any failure stops the process.
template <typename Call>
auto make_infallible_call(Call&& call) {
    try {
        return make_engine_call<void>(std::forward<Call>(call));
    } catch (const BoundaryInternalError& e) {
        fatal(e.description());
    }
}

}  // namespace korvane_drive::detail
