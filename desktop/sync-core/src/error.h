#pragma once

#include <cstdint>
#include <string>

#include <tl/expected.hpp>

namespace korvane_sync_core {

// The engine's one error type. Store and File keep their inner text apart
// from the prefix, because the extension carries the inner text alone.
class Error {
public:
    enum class Kind : std::uint8_t {
        SignedOut,
        StartOver,
        NotFound,
        ReadOnly,
        ChangedElsewhere,
        Refused,
        Offline,
        Store,
        File,
    };

    static Error signed_out() { return Error(Kind::SignedOut); }
    static Error start_over() { return Error(Kind::StartOver); }
    static Error not_found() { return Error(Kind::NotFound); }
    static Error read_only() { return Error(Kind::ReadOnly); }
    static Error changed_elsewhere() { return Error(Kind::ChangedElsewhere); }
    static Error refused(std::string text) { return Error(Kind::Refused, std::move(text)); }
    static Error offline(std::string text) { return Error(Kind::Offline, std::move(text)); }
    // code: the database library's result code.
    static Error store(int code, std::string message) { return Error(Kind::Store, std::move(message), code); }
    // code: the operating system's errno.
    static Error file(int code, std::string message) { return Error(Kind::File, std::move(message), code); }
    // A file error from errno, with the system's own description.
    static Error file_from_errno(int code);

    Kind kind() const { return kind_; }
    // What the variant carries: the refusal or offline text, or the inner
    // error's own text for Store and File; empty for the others.
    const std::string& text() const { return text_; }
    int code() const { return code_; }

    // "signed out", "refused: <text>", "local store: <text>", ...
    std::string to_string() const;

    bool operator==(const Error&) const = default;

private:
    explicit Error(Kind kind, std::string text = {}, int code = 0)
        : kind_(kind), text_(std::move(text)), code_(code) {}

    Kind kind_;
    std::string text_;
    int code_;
};

template <typename T>
using Result = tl::expected<T, Error>;

using Unexpected = tl::unexpected<Error>;

}  // namespace korvane_sync_core

#define KORVANE_CONCAT_INNER(a, b) a##b
#define KORVANE_CONCAT(a, b) KORVANE_CONCAT_INNER(a, b)

// Propagates the error of an expression yielding a Result; evaluates to nothing.
#define KORVANE_TRY(expr) KORVANE_TRY_IMPL(expr, KORVANE_CONCAT(korvane_try_result_, __COUNTER__))
#define KORVANE_TRY_IMPL(expr, name)                          \
    do {                                                      \
        auto name = (expr);                                   \
        if (!name) {                                          \
            return ::tl::unexpected(std::move(name).error()); \
        }                                                     \
    } while (false)

// Declares `var` from the value of a Result, or propagates its error.
#define KORVANE_TRY_ASSIGN(var, expr)                                   \
    auto var##_result_ = (expr);                                        \
    if (!var##_result_) {                                               \
        return ::tl::unexpected(std::move(var##_result_).error());      \
    }                                                                   \
    auto var = std::move(var##_result_).value()
