/*
 * Turns address text into a parsed Url and reads its query and file path back as decoded strings.
 * Parsing is left to the manifest library, whose error becomes an empty optional. Decoding goes
 * through percent_decode, where a flag decides whether a plus means a space.
 */
#include "url.h"

namespace korvane_desktop_lib {
namespace {

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::string percent_decode(std::string_view s, bool plus_is_space) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    // An escape needs two hex digits after it, else the percent sign is copied as it is: "%41"
    // gives 4 * 16 + 1 = 65, "A", while "%4" and "%zz" stay unchanged.
    if (s[i] == '%' && i + 2 < s.size() && hex_digit(s[i + 1]) >= 0 &&
        hex_digit(s[i + 2]) >= 0) {
      out += static_cast<char>(hex_digit(s[i + 1]) * 16 + hex_digit(s[i + 2]));
      i += 2;
    } else if (plus_is_space && s[i] == '+') {
      out += ' ';
    } else {
      out += s[i];
    }
  }
  return out;
}

}  // namespace

std::optional<Url> parse_url(std::string_view text) {
  auto url = korvane_manifest::url::parse(text);
  if (!url) return std::nullopt;
  return std::move(*url);
}

std::string form_decode(std::string_view text) { return percent_decode(text, true); }

std::vector<std::pair<std::string, std::string>> query_pairs(const Url& url) {
  std::vector<std::pair<std::string, std::string>> pairs;
  if (!url.has_query) return pairs;
  std::string_view rest = url.search;
  while (!rest.empty()) {
    // Pieces are cut before decoding, so an escaped separator stays in its value: "a=b%26c&&d"
    // gives (a, "b&c") and (d, "").
    auto amp = rest.find('&');
    std::string_view piece = rest.substr(0, amp);
    rest = amp == std::string_view::npos ? std::string_view() : rest.substr(amp + 1);
    if (piece.empty()) continue;
    auto eq = piece.find('=');
    if (eq == std::string_view::npos) {
      pairs.emplace_back(form_decode(piece), std::string());
    } else {
      pairs.emplace_back(form_decode(piece.substr(0, eq)), form_decode(piece.substr(eq + 1)));
    }
  }
  return pairs;
}

std::optional<std::filesystem::path> file_path_of(const Url& url) {
  if (url.protocol != "file") return std::nullopt;
  if (!url.hostname.empty() && url.hostname != "localhost") return std::nullopt;
  if (url.pathname.empty() || url.pathname.front() != '/') return std::nullopt;
  // A plus stays a plus in a path. The NUL test has to follow decoding, as "%00" becomes a NUL
  // only here.
  std::string path = percent_decode(url.pathname, false);
  if (path.find('\0') != std::string::npos) return std::nullopt;
  return std::filesystem::path(path);
}

}  // namespace korvane_desktop_lib
