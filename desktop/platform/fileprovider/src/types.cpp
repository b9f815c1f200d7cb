/*
 * Builds and tests errors by the pair of ERROR_DOMAIN and a numeric code, and leaves the rule for
 * domain identifiers to foundation's path-component check.
 */
#include "korvane_platform/fileprovider/types.h"

#include "korvane_platform/foundation/file_manager.h"

namespace korvane_platform::fileprovider {

bool is_valid_domain_identifier(std::string_view identifier) {
  return foundation::is_safe_path_component(identifier);
}

foundation::Error make_error(ErrorCode code) {
  return foundation::Error{std::string(ERROR_DOMAIN), static_cast<std::int64_t>(code), {}};
}

// Both parts must match: the same number under another error domain is a different error.
bool is_error(const foundation::Error& error, ErrorCode code) {
  return error.domain == ERROR_DOMAIN && error.code == static_cast<std::int64_t>(code);
}

}  // namespace korvane_platform::fileprovider
