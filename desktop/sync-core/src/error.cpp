/*
 * Turns an error into readable text, either by asking the system to describe an errno or by
 * putting a prefix for the kind before the stored text.
 */
#include "error.h"

#include <system_error>

namespace korvane_sync_core {

Error Error::file_from_errno(int code) {
    return file(code, std::error_code(code, std::system_category()).message());
}

std::string Error::to_string() const {
    switch (kind_) {
    case Kind::SignedOut: return "signed out";
    case Kind::StartOver: return "start over";
    case Kind::NotFound: return "not found";
    case Kind::ReadOnly: return "read only";
    case Kind::ChangedElsewhere: return "changed elsewhere";
    case Kind::Refused: return "refused: " + text_;
    case Kind::Offline: return "offline: " + text_;
    case Kind::Store: return "local store: " + text_;
    case Kind::File: return "local file: " + text_;
    }
    // Reached only if kind_ holds no named value.
    return {};
}

}  // namespace korvane_sync_core
