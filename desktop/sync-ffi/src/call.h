#pragma once

// The call wrapper every operation export runs through: argument buffers are
// taken over at once, the operation's declared error becomes status 1, and
// anything else that goes wrong becomes status 2 with its text, so nothing
// but a status ever leaves an export.

#include <cstdint>
#include <exception>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>

#include "korvane_sync_ffi.h"
#include "wire.h"

namespace korvane_sync_ffi::call {

// The operation's declared error, already in its byte form.
struct Declared {
    wire::Bytes bytes;
};

// A failed argument conversion, named after the argument.
struct ArgFailure {
    const char* name;
    std::string reason;
};

// One argument buffer, owned by the engine side from the moment of the call.
// One that is never converted (an earlier argument failed) is released here.
class Arg {
public:
    explicit Arg(WireBuffer buffer) noexcept : buffer_(buffer) {}
    Arg(const Arg&) = delete;
    Arg& operator=(const Arg&) = delete;
    ~Arg() {
        if (owned_ && wire::well_formed(buffer_)) {
            try {
                wire::release(buffer_);
            } catch (...) {
            }
        }
    }

    // A text: its bytes as they are.
    std::string text(const char* name) {
        owned_ = false;
        checked(name);
        std::string value(reinterpret_cast<const char*>(buffer_.data), static_cast<std::size_t>(buffer_.len));
        wire::release(buffer_);
        return value;
    }

    // An optional text, read in full; the buffer is released either way.
    std::optional<std::string> optional_text(const char* name) {
        owned_ = false;
        checked(name);
        struct Releaser {
            WireBuffer buffer;
            ~Releaser() {
                try {
                    wire::release(buffer);
                } catch (...) {
                }
            }
        } releaser{buffer_};
        try {
            return wire::read_optional_text(buffer_.data, static_cast<std::size_t>(buffer_.len));
        } catch (const wire::ConvertError& e) {
            throw ArgFailure{name, e.what()};
        }
    }

private:
    void checked(const char* name) const {
        try {
            wire::check(buffer_);
        } catch (const wire::Malformed& e) {
            throw wire::Malformed(std::string("Failed to convert arg '") + name + "': " + e.what());
        }
    }

    WireBuffer buffer_;
    bool owned_ = true;
};

inline bool flag(const char* name, std::int8_t byte) {
    try {
        return wire::read_flag(byte);
    } catch (const wire::ConvertError& e) {
        throw ArgFailure{name, e.what()};
    }
}

inline void fail(EngineCallStatus* status, const char* message) noexcept {
    status->code = KORVANE_SYNC_FFI_CALL_UNEXPECTED_ERROR;
    try {
        status->errorBuffer = wire::lower_text(message);
    } catch (...) {
        // The message cannot be made: the status says what it can.
    }
}

// Runs `body`; its value is the export's result on success. On any failure
// the result is the empty buffer, the handle 0 or nothing.
template <typename F>
auto engine_call(EngineCallStatus* status, F&& body) noexcept -> decltype(body()) {
    using R = decltype(body());
    try {
        return body();
    } catch (Declared& declared) {
        status->code = KORVANE_SYNC_FFI_CALL_ERROR;
        status->errorBuffer = declared.bytes.release();
    } catch (const ArgFailure& failure) {
        try {
            std::string message = std::string("Failed to convert arg '") + failure.name + "': " + failure.reason;
            fail(status, message.c_str());
        } catch (...) {
            status->code = KORVANE_SYNC_FFI_CALL_UNEXPECTED_ERROR;
        }
    } catch (const std::exception& e) {
        fail(status, e.what());
    } catch (...) {
        fail(status, "Unknown panic!");
    }
    if constexpr (std::is_void_v<R>) {
        return;
    } else {
        return R{};
    }
}

// The value of an operation's result, or its declared error thrown in byte form.
template <typename Result>
auto value_or_declared(Result&& result) {
    if (!result) {
        throw Declared{wire::form(result.error())};
    }
    return std::move(*result);
}

}  // namespace korvane_sync_ffi::call
