/*
 * Builds errors and turns them into text. The factories store a message under the localized
 * description key, where localized_description looks first; description then embeds that result in
 * its one-line report.
 */
#include "korvane_platform/foundation/error.h"

#include <cstring>

namespace korvane_platform::foundation {

std::string Error::localized_description() const {
  auto found = user_info.find(std::string(LOCALIZED_DESCRIPTION_KEY));
  // A stored message wins even when empty; the generic text needs the key to be absent.
  if (found != user_info.end()) return found->second;
  return "The operation couldn't be completed. (" + domain + " error " + std::to_string(code) + ".)";
}

std::string Error::description() const {
  std::string text = "Error Domain=" + domain + " Code=" + std::to_string(code) + " \"" +
                     localized_description() + "\" UserInfo={";
  bool first = true;
  // The map is ordered, so equal errors print their entries in the same order.
  for (const auto& [key, value] : user_info) {
    if (!first) text += ", ";
    first = false;
    text += key + "=" + value;
  }
  return text + "}";
}

Error cocoa_error(std::int64_t code) { return Error{std::string(COCOA_ERROR_DOMAIN), code, {}}; }

Error cocoa_error(std::int64_t code, std::string message) {
  Error error = cocoa_error(code);
  error.user_info.emplace(std::string(LOCALIZED_DESCRIPTION_KEY), std::move(message));
  return error;
}

Error posix_error(int errno_value) {
  char buffer[256] = {};
  // The GNU strerror_r may return a static text instead of filling buffer.
  const char* text = strerror_r(errno_value, buffer, sizeof buffer);
  // The text is copied into the error here, before the local buffer goes away.
  return Error{std::string(POSIX_ERROR_DOMAIN), errno_value,
               {{std::string(LOCALIZED_DESCRIPTION_KEY), text ? text : ""}}};
}

}  // namespace korvane_platform::foundation
