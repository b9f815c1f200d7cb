#pragma once

// The extension side's error for a broken boundary contract: an unexpected
// failure or status from the engine side, or bytes that do not read.

#include <cstdint>
#include <exception>
#include <string>

namespace korvane_drive {

class BoundaryInternalError : public std::exception {
public:
    enum class Case : std::uint8_t {
        UnexpectedEngineFailure,
        UnexpectedEngineCallStatusCode,
        UnexpectedEngineCallError,
        BufferOverflow,
        IncompleteData,
        UnexpectedOptionalTag,
        UnexpectedEnumCase,
        UnexpectedNullPointer,
        // A text argument too long for the boundary's signed 32-bit lengths;
        // refused before any export is called.
        TextTooLong,
    };

    static BoundaryInternalError unexpected_engine_failure(std::string message) {
        return BoundaryInternalError(Case::UnexpectedEngineFailure, std::move(message));
    }
    static BoundaryInternalError unexpected_engine_call_status_code() {
        return BoundaryInternalError(Case::UnexpectedEngineCallStatusCode);
    }
    static BoundaryInternalError unexpected_engine_call_error() {
        return BoundaryInternalError(Case::UnexpectedEngineCallError);
    }
    static BoundaryInternalError buffer_overflow() { return BoundaryInternalError(Case::BufferOverflow); }
    static BoundaryInternalError incomplete_data() { return BoundaryInternalError(Case::IncompleteData); }
    static BoundaryInternalError unexpected_optional_tag() {
        return BoundaryInternalError(Case::UnexpectedOptionalTag);
    }
    static BoundaryInternalError unexpected_enum_case() { return BoundaryInternalError(Case::UnexpectedEnumCase); }
    static BoundaryInternalError unexpected_null_pointer() {
        return BoundaryInternalError(Case::UnexpectedNullPointer);
    }
    static BoundaryInternalError text_too_long() { return BoundaryInternalError(Case::TextTooLong); }

    Case error_case() const { return case_; }
    // The engine side's message of UnexpectedEngineFailure; empty otherwise.
    const std::string& message() const { return message_; }
    // The localized description.
    const std::string& description() const { return description_; }
    const char* what() const noexcept override { return description_.c_str(); }

    bool operator==(const BoundaryInternalError& other) const {
        return case_ == other.case_ && message_ == other.message_;
    }

private:
    explicit BoundaryInternalError(Case error_case, std::string message = {});

    Case case_;
    std::string message_;
    std::string description_;
};

}  // namespace korvane_drive
