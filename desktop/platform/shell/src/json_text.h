// Compact JSON text that never throws: bytes that are not UTF-8 become
// U+FFFD, and everything outside ASCII is escaped, so the text is safe to
// embed in a script.
#pragma once

#include <string>

#include <nlohmann/json.hpp>

namespace korvane_platform::shell {

inline std::string json_text(const nlohmann::json& value, bool ascii = true) {
  return value.dump(-1, ' ', ascii, nlohmann::json::error_handler_t::replace);
}

}  // namespace korvane_platform::shell
