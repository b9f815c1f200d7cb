/*
 * Converts between raw bytes and the text forms that HTTP requests carry, and makes random tokens
 * and ids. Both base64 forms share encode and decode and differ in alphabet and padding; paths and
 * forms share unescape, and upload metadata takes its values through unbase64. Input is split at
 * its separators before it is decoded, so an escaped separator stays data. Malformed input gives
 * nullopt, or a default result for ranges, while a failing random source throws. The functions
 * keep no state between calls.
 */
#include "codec.h"

#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/sha.h>

#include <charconv>
#include <stdexcept>

namespace korvane_workspace::codec {

namespace {

// A character's position is its 6-bit value, so the order must not change. The two alphabets
// differ only in the last two places.
constexpr char STD_ALPHABET[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr char URL_ALPHABET[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

std::string encode(std::string_view bytes, const char* alphabet, bool pad) {
  std::string out;
  // Rounds up to the padded length: 4 bytes reserve 8 characters.
  out.reserve((bytes.size() + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 2 < bytes.size(); i += 3) {
    // Each byte goes through uint8_t first; a negative char would otherwise spread its sign over
    // the higher bits.
    std::uint32_t v = (std::uint32_t(std::uint8_t(bytes[i])) << 16) |
                      (std::uint32_t(std::uint8_t(bytes[i + 1])) << 8) | std::uint8_t(bytes[i + 2]);
    out += alphabet[(v >> 18) & 63];
    out += alphabet[(v >> 12) & 63];
    out += alphabet[(v >> 6) & 63];
    out += alphabet[v & 63];
  }
  // One byte left gives two characters and two bytes give three: "M" becomes "TQ==" with padding
  // and "TQ" without.
  std::size_t rest = bytes.size() - i;
  if (rest == 1) {
    std::uint32_t v = std::uint32_t(std::uint8_t(bytes[i])) << 16;
    out += alphabet[(v >> 18) & 63];
    out += alphabet[(v >> 12) & 63];
    if (pad) out += "==";
  } else if (rest == 2) {
    std::uint32_t v = (std::uint32_t(std::uint8_t(bytes[i])) << 16) | (std::uint32_t(std::uint8_t(bytes[i + 1])) << 8);
    out += alphabet[(v >> 18) & 63];
    out += alphabet[(v >> 12) & 63];
    out += alphabet[(v >> 6) & 63];
    if (pad) out += '=';
  }
  return out;
}

std::optional<std::string> decode(std::string_view text, const char* alphabet, bool allow_pad) {
  int table[256];
  for (int& t : table) t = -1;
  for (int k = 0; k < 64; ++k) table[std::uint8_t(alphabet[k])] = k;
  std::size_t len = text.size();
  // Padding is dropped only when the whole length is a multiple of 4. "TQ==" and "TQ" both decode,
  // but "TQ=" keeps its sign and fails in the table lookup.
  if (allow_pad && len % 4 == 0) {
    if (len > 0 && text[len - 1] == '=') --len;
    if (len > 0 && text[len - 1] == '=') --len;
  }
  // A single leftover character holds 6 bits, too few for a byte.
  if (len % 4 == 1) return std::nullopt;
  std::string out;
  std::uint32_t acc = 0;
  int bits = 0;
  for (std::size_t k = 0; k < len; ++k) {
    int v = table[std::uint8_t(text[k])];
    if (v < 0) return std::nullopt;
    // Old bits are never cleared and simply shift out at the top. At most 12 bits are pending at
    // once, so 32 are plenty.
    acc = (acc << 6) | std::uint32_t(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out += char((acc >> bits) & 0xFF);
    }
  }
  // Leftover bits must be zero, so every text has one decoding.
  if (bits > 0 && (acc & ((1u << bits) - 1)) != 0) return std::nullopt;
  return out;
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::optional<std::string> unescape(std::string_view text, bool plus_is_space) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c == '%') {
      // Both hex digits must be there: "%41" gives "A", while a text ending in "%4" is refused.
      if (i + 2 >= text.size()) return std::nullopt;
      int hi = hex_value(text[i + 1]);
      int lo = hex_value(text[i + 2]);
      if (hi < 0 || lo < 0) return std::nullopt;
      out += char(hi * 16 + lo);
      i += 2;
    } else if (c == '+' && plus_is_space) {
      out += ' ';
    } else {
      out += c;
    }
  }
  return out;
}

}  // namespace

std::string base64(std::string_view bytes) { return encode(bytes, STD_ALPHABET, true); }
std::optional<std::string> unbase64(std::string_view text) { return decode(text, STD_ALPHABET, true); }
std::string base64url(std::string_view bytes) { return encode(bytes, URL_ALPHABET, false); }
std::optional<std::string> unbase64url(std::string_view text) { return decode(text, URL_ALPHABET, false); }

// Returns the 32 raw digest bytes; callers that need text pass them through hex.
std::string sha256(std::string_view bytes) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), digest);
  return std::string(reinterpret_cast<const char*>(digest), sizeof digest);
}

std::string hex(std::string_view bytes) {
  static constexpr char DIGITS[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (char c : bytes) {
    out += DIGITS[std::uint8_t(c) >> 4];
    out += DIGITS[std::uint8_t(c) & 15];
  }
  return out;
}

std::string random_bytes(std::size_t n) {
  std::string out(n, '\0');
  // The length is cast to int, so n must fit in one. The buffer starts as zeros, and going on
  // after a failure would hand those out as random.
  if (RAND_bytes(reinterpret_cast<unsigned char*>(out.data()), int(n)) != 1) {
    throw std::runtime_error("the system's randomness failed");
  }
  return out;
}

// 32 bytes make 43 characters without padding.
std::string token() { return base64url(random_bytes(32)); }

std::string id(std::string_view prefix) { return std::string(prefix) + hex(random_bytes(8)); }

// Keeps 12 hex digits, the first 6 bytes of the digest.
std::string fingerprint(std::string_view secret) { return "sha256:" + hex(sha256(secret)).substr(0, 12); }

std::optional<std::string> percent_decode(std::string_view text) { return unescape(text, false); }

// Empty pairs are skipped, a key without "=" gets an empty value and the last of several equal
// keys wins: "a=1&&a=2&b" gives a=2 and an empty b.
std::optional<std::map<std::string, std::string>> parse_form(std::string_view text) {
  std::map<std::string, std::string> out;
  while (!text.empty()) {
    std::size_t amp = text.find('&');
    std::string_view pair = text.substr(0, amp);
    text = amp == std::string_view::npos ? std::string_view{} : text.substr(amp + 1);
    if (pair.empty()) continue;
    std::size_t eq = pair.find('=');
    auto key = unescape(pair.substr(0, eq), true);
    auto value = unescape(eq == std::string_view::npos ? std::string_view{} : pair.substr(eq + 1), true);
    if (!key || !value) return std::nullopt;
    out[*key] = *value;
  }
  return out;
}

// Works byte by byte, so é becomes "%C3%A9". A space turns into "+", which parse_form turns back.
std::string form_encode(std::string_view text) {
  static constexpr char DIGITS[] = "0123456789ABCDEF";
  std::string out;
  for (char c : text) {
    auto u = std::uint8_t(c);
    if ((u >= 'a' && u <= 'z') || (u >= 'A' && u <= 'Z') || (u >= '0' && u <= '9') || c == '*' || c == '-' ||
        c == '.' || c == '_') {
      out += c;
    } else if (c == ' ') {
      out += '+';
    } else {
      out += '%';
      out += DIGITS[u >> 4];
      out += DIGITS[u & 15];
    }
  }
  return out;
}

std::optional<std::vector<std::string>> split_path(std::string_view path) {
  std::vector<std::string> out;
  if (path.empty() || path[0] != '/') return std::nullopt;
  path.remove_prefix(1);
  while (true) {
    std::size_t slash = path.find('/');
    // Decoding after the split keeps an escaped slash inside its segment: "/a%2Fb/c" gives "a/b"
    // and "c".
    auto seg = percent_decode(path.substr(0, slash));
    if (!seg) return std::nullopt;
    out.push_back(std::move(*seg));
    if (slash == std::string_view::npos) break;
    path.remove_prefix(slash + 1);
  }
  // "/a/b/" and "/a/b" name the same resource.
  if (out.size() > 1 && out.back().empty()) out.pop_back();
  return out;
}

std::optional<std::uint64_t> parse_u64(std::string_view text) {
  if (text.empty()) return std::nullopt;
  std::uint64_t v = 0;
  auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  // Overflow sets ec, and the ptr check refuses trailing text such as "12x".
  if (ec != std::errc() || ptr != text.data() + text.size()) return std::nullopt;
  return v;
}

RangeResult parse_range(std::string_view header, std::uint64_t size) {
  constexpr std::string_view UNIT = "bytes=";
  if (header.substr(0, UNIT.size()) != UNIT) return {};
  std::string_view range = header.substr(UNIT.size());
  if (range.find(',') != std::string_view::npos) return {};
  std::size_t dash = range.find('-');
  if (dash == std::string_view::npos) return {};
  std::string_view a = range.substr(0, dash);
  std::string_view b = range.substr(dash + 1);
  if (a.empty()) {
    // Suffix form: the last b bytes.
    auto n = parse_u64(b);
    if (!n) return {};
    if (*n == 0 || size == 0) return {RangeKind::unsatisfiable, {}};
    // Asking for more than there is gives everything: the last 500 of 200 bytes are 0 to 199.
    std::uint64_t len = std::min(*n, size);
    return {RangeKind::ok, {size - len, size - 1}};
  }
  auto first = parse_u64(a);
  if (!first) return {};
  std::uint64_t last = 0;
  if (b.empty()) {
    last = size == 0 ? 0 : size - 1;
  } else {
    auto l = parse_u64(b);
    if (!l || *l < *first) return {};
    // The end is inclusive and cut to the last byte: 90-200 of 100 bytes becomes 90 to 99. For
    // size 0 the 0 only avoids wrapping below zero; the check on first then makes the range
    // unsatisfiable.
    last = std::min(*l, size == 0 ? 0 : size - 1);
  }
  if (*first >= size) return {RangeKind::unsatisfiable, {}};
  return {RangeKind::ok, {*first, last}};
}

std::optional<std::map<std::string, std::string>> parse_upload_metadata(std::string_view header) {
  std::map<std::string, std::string> out;
  if (header.empty()) return out;
  while (true) {
    std::size_t comma = header.find(',');
    std::string_view pair = header.substr(0, comma);
    while (!pair.empty() && pair.front() == ' ') pair.remove_prefix(1);
    std::size_t space = pair.find(' ');
    std::string_view key = pair.substr(0, space);
    // An empty key, as after a trailing comma, refuses the whole header. A key without a value is
    // allowed: "name SGk=, flag" gives name "Hi" and an empty flag.
    if (key.empty()) return std::nullopt;
    std::string value;
    if (space != std::string_view::npos) {
      auto decoded = unbase64(pair.substr(space + 1));
      if (!decoded) return std::nullopt;
      value = std::move(*decoded);
    }
    // A key given twice is ambiguous; refuse rather than guess.
    if (!out.emplace(std::string(key), std::move(value)).second) return std::nullopt;
    if (comma == std::string_view::npos) break;
    header.remove_prefix(comma + 1);
  }
  return out;
}

}  // namespace korvane_workspace::codec
