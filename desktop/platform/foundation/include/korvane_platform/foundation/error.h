// Errors as the platform hands them around: a domain, a code and user
// information. Only text values are ever stored in the user information.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>

namespace korvane_platform::foundation {

inline constexpr std::string_view COCOA_ERROR_DOMAIN = "NSCocoaErrorDomain";
inline constexpr std::string_view POSIX_ERROR_DOMAIN = "NSPOSIXErrorDomain";
inline constexpr std::string_view LOCALIZED_DESCRIPTION_KEY = "NSLocalizedDescription";

// Codes of the Cocoa domain.
inline constexpr std::int64_t FILE_WRITE_UNKNOWN_ERROR = 512;
inline constexpr std::int64_t FILE_WRITE_NO_PERMISSION_ERROR = 513;

struct Error {
  std::string domain;
  std::int64_t code = 0;
  std::map<std::string, std::string> user_info;

  // The text under LOCALIZED_DESCRIPTION_KEY, else a generic text made of
  // the domain and code.
  std::string localized_description() const;
  // One line with everything: code, localized description, domain and user
  // information, for standard-error reports.
  std::string description() const;

  friend bool operator==(const Error&, const Error&) = default;
};

// An error of the Cocoa domain; with a message, the message is its
// localized description.
Error cocoa_error(std::int64_t code);
Error cocoa_error(std::int64_t code, std::string message);
// An error of the POSIX domain for an errno value, described by strerror.
Error posix_error(int errno_value);

}  // namespace korvane_platform::foundation
