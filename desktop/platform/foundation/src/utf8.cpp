/*
 * Converts between text and bytes without changing a byte. Decoding copies the bytes and runs the
 * validator over the copy, which goes sequence by sequence: the lead byte sets the length,
 * continuation bytes add six bits each, and the finished code point is range-checked.
 */
#include "korvane_platform/foundation/utf8.h"

namespace korvane_platform::foundation {

std::vector<std::uint8_t> utf8_bytes(std::string_view text) {
  return std::vector<std::uint8_t>(text.begin(), text.end());
}

bool is_valid_utf8(std::string_view bytes) {
  std::size_t i = 0;
  const std::size_t n = bytes.size();
  while (i < n) {
    auto byte = static_cast<unsigned char>(bytes[i]);
    if (byte < 0x80) {
      ++i;
      continue;
    }
    std::size_t length;
    std::uint32_t point;
    // Starting at C2 rules out overlong two-byte forms, so only longer ones need a check
    // afterwards.
    if (byte >= 0xC2 && byte <= 0xDF) {
      length = 2;
      point = byte & 0x1F;
    } else if (byte >= 0xE0 && byte <= 0xEF) {
      length = 3;
      point = byte & 0x0F;
    } else if (byte >= 0xF0 && byte <= 0xF4) {
      length = 4;
      point = byte & 0x07;
    } else {
      return false;  // continuation byte, C0/C1 (always overlong) or F5..FF
    }
    // Comparing what is left, rather than i + length, keeps the reads below inside the text.
    if (n - i < length) return false;
    for (std::size_t k = 1; k < length; ++k) {
      auto next = static_cast<unsigned char>(bytes[i + k]);
      if ((next & 0xC0) != 0x80) return false;
      // For E2 82 AC the value goes 0x2, 0x82, 0x20AC.
      point = (point << 6) | (next & 0x3F);
    }
    if (length == 3 && (point < 0x800 || (point >= 0xD800 && point <= 0xDFFF))) return false;
    if (length == 4 && (point < 0x10000 || point > 0x10FFFF)) return false;
    i += length;
  }
  return true;
}

std::optional<std::string> decode_utf8(std::span<const std::uint8_t> bytes) {
  std::string text(bytes.begin(), bytes.end());
  if (!is_valid_utf8(text)) return std::nullopt;
  return text;
}

}  // namespace korvane_platform::foundation
