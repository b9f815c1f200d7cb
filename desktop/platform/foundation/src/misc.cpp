/*
 * Provides random identifiers and the computer's display name. The identifier is made from kernel
 * random bytes with the version and variant bits set over them. The name comes from a line-by-line
 * scan of the machine-info file, whose value is unquoted, with the system's host name as fallback.
 */
#include "korvane_platform/foundation/misc.h"

#include <sys/random.h>
#include <unistd.h>

#include <array>
#include <cstdint>
#include <fstream>

namespace korvane_platform::foundation {

std::string new_uuid_string() {
  std::array<std::uint8_t, 16> bytes{};
  std::size_t filled = 0;
  while (filled < bytes.size()) {
    // getrandom may deliver fewer bytes than asked, so each round fills only the rest.
    ssize_t got = getrandom(bytes.data() + filled, bytes.size() - filled, 0);
    if (got > 0) filled += static_cast<std::size_t>(got);
  }
  bytes[6] = static_cast<std::uint8_t>((bytes[6] & 0x0F) | 0x40);  // version 4
  bytes[8] = static_cast<std::uint8_t>((bytes[8] & 0x3F) | 0x80);  // RFC 4122 variant
  static constexpr char HEX[] = "0123456789ABCDEF";
  std::string text;
  text.reserve(36);
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    // Hyphens before these bytes give groups of 8-4-4-4-12 digits, 36 characters in all.
    if (i == 4 || i == 6 || i == 8 || i == 10) text += '-';
    text += HEX[bytes[i] >> 4];
    text += HEX[bytes[i] & 0x0F];
  }
  return text;
}

namespace {

// The value of an environment-style assignment: quotes removed and, inside
// double quotes or bare, backslash escapes resolved.
std::string unquote(std::string_view value) {
  std::string out;
  char quote = 0;
  for (std::size_t i = 0; i < value.size(); ++i) {
    char c = value[i];
    if (quote == 0 && (c == '"' || c == '\'')) {
      quote = c;
    } else if (quote != 0 && c == quote) {
      quote = 0;
    } else if (c == '\\' && quote != '\'' && i + 1 < value.size()) {
      out += value[++i];
    } else {
      out += c;
    }
  }
  return out;
}

}  // namespace

std::optional<std::string> localized_host_name(const std::filesystem::path& machine_info) {
  std::ifstream in(machine_info);
  std::string line;
  std::string pretty;
  while (std::getline(in, line)) {
    static constexpr std::string_view KEY = "PRETTY_HOSTNAME=";
    // A later assignment replaces an earlier one. A file that can't be opened yields no lines.
    if (line.rfind(KEY, 0) == 0) pretty = unquote(std::string_view(line).substr(KEY.size()));
  }
  if (!pretty.empty()) return pretty;
  std::array<char, 256> host{};
  // The last byte is held back so that the name stays NUL-terminated.
  if (gethostname(host.data(), host.size() - 1) == 0 && host[0] != '\0') return std::string(host.data());
  return std::nullopt;
}

}  // namespace korvane_platform::foundation
