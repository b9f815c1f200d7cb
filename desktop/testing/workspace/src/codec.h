// Small encoders and parsers the service needs: Base64, SHA-256, random
// tokens, percent/form decoding, byte ranges and tus metadata.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace korvane_workspace::codec {

std::string base64(std::string_view bytes);                        // standard, padded
std::optional<std::string> unbase64(std::string_view text);        // standard, padded or not
std::string base64url(std::string_view bytes);                     // URL-safe, unpadded
std::optional<std::string> unbase64url(std::string_view text);

std::string sha256(std::string_view bytes);                        // raw digest
std::string hex(std::string_view bytes);
std::string random_bytes(std::size_t n);
// A fresh secret: 32 random bytes, URL-safe Base64.
std::string token();
// A short random id with a readable prefix ("n_", "v_", "u_").
std::string id(std::string_view prefix);
// What logs and maps keep instead of a secret.
std::string fingerprint(std::string_view secret);

// %XX decoding of one path segment; '+' stays. None on a malformed escape.
std::optional<std::string> percent_decode(std::string_view text);
// application/x-www-form-urlencoded; the last of repeated keys wins.
std::optional<std::map<std::string, std::string>> parse_form(std::string_view text);
std::string form_encode(std::string_view text);

// Splits "/a/b%2Fc" into decoded segments {"a", "b/c"}; none when malformed.
std::optional<std::vector<std::string>> split_path(std::string_view path);

// Decimal without sign, fitting 64 bits.
std::optional<std::uint64_t> parse_u64(std::string_view text);

// One byte range of a "range" header against a body of `size` bytes.
struct Range {
  std::uint64_t first = 0;
  std::uint64_t last = 0;  // inclusive
};
enum class RangeKind { none, ok, unsatisfiable };
struct RangeResult {
  RangeKind kind = RangeKind::none;
  Range range;
};
// Anything but a single well-formed "bytes=" range is ignored (none), as HTTP allows.
RangeResult parse_range(std::string_view header, std::uint64_t size);

// tus "upload-metadata": "key b64,key b64"; a key may stand without a value.
std::optional<std::map<std::string, std::string>> parse_upload_metadata(std::string_view header);

}  // namespace korvane_workspace::codec
