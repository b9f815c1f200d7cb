// UTF-8 encoding and strict decoding of byte data.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace korvane_platform::foundation {

std::vector<std::uint8_t> utf8_bytes(std::string_view text);

// The text, or none when the bytes are not valid UTF-8: no stray
// continuation bytes, truncated or overlong sequences, surrogates or code
// points above U+10FFFF. U+0000 is valid.
std::optional<std::string> decode_utf8(std::span<const std::uint8_t> bytes);
bool is_valid_utf8(std::string_view bytes);

}  // namespace korvane_platform::foundation
