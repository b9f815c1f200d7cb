/*
 * Turns URL text into a Url with one fixed spelling, and tests such a Url against patterns with
 * '*' and ":name" wildcards. The parser lower-cases the scheme and special hosts, rewrites IPv4
 * numbers, resolves dot segments and percent-encodes the rest. The pattern parser cuts its text
 * into the same eight components and puts its literals through the same encoding sets, so matching
 * is a plain comparison, component by component. A change to a set or a default port therefore
 * affects both sides. Refused input comes back as an error text.
 */
#include "korvane_manifest/url_pattern.h"

#include <algorithm>
#include <cstdint>
#include <optional>

namespace korvane_manifest::url {
namespace {

bool is_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_digit(char c) { return c >= '0' && c <= '9'; }
char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }
std::string lowered(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(), lower);
  return out;
}
bool is_scheme_char(char c) { return is_alpha(c) || is_digit(c) || c == '+' || c == '-' || c == '.'; }

// Special schemes treat '\' like '/', get at least "/" as their path and have their host decoded
// and checked more strictly. The text must already be in lower case.
bool is_special(std::string_view scheme) {
  return scheme == "http" || scheme == "https" || scheme == "ws" || scheme == "wss" ||
         scheme == "ftp" || scheme == "file";
}

// Empty means the scheme has no default, which cannot equal a port that was given.
std::string_view default_port(std::string_view scheme) {
  if (scheme == "http" || scheme == "ws") return "80";
  if (scheme == "https" || scheme == "wss") return "443";
  if (scheme == "ftp") return "21";
  return {};
}

// Percent-encodes what the given set names, plus controls and non-ASCII.
std::string encode(std::string_view s, std::string_view set) {
  static constexpr char HEX[] = "0123456789ABCDEF";
  std::string out;
  for (char ch : s) {
    // The unsigned cast keeps bytes from 0x80 up from being negative, which would break the HEX
    // index. The UTF-8 bytes C3 A9 become "%C3%A9".
    auto c = static_cast<unsigned char>(ch);
    if (c < 0x20 || c >= 0x7f || set.find(ch) != std::string_view::npos) {
      out += '%';
      out += HEX[c >> 4];
      out += HEX[c & 15];
    } else {
      out += ch;
    }
  }
  return out;
}
// '%' is in none of these sets, so escapes already in the text stay as they are and encoding a
// second time changes nothing.
constexpr std::string_view PATH_SET = " \"#<>?`{}";
constexpr std::string_view USERINFO_SET = " \"#<>?`{}/:;=@[\\]^|";
constexpr std::string_view QUERY_SET = " \"#<>";
constexpr std::string_view SPECIAL_QUERY_SET = " \"#<>'";
constexpr std::string_view FRAGMENT_SET = " \"<>`";

int hex_value(char c) {
  if (is_digit(c)) return c - '0';
  c = lower(c);
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

std::string percent_decode(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    // A '%' without two hex digits after it is kept as text, so "%zz" comes through unchanged.
    if (s[i] == '%' && i + 2 < s.size() && hex_value(s[i + 1]) >= 0 && hex_value(s[i + 2]) >= 0) {
      out += static_cast<char>(hex_value(s[i + 1]) * 16 + hex_value(s[i + 2]));
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

// One IPv4 part: decimal, hex with "0x" or octal with a leading zero.
std::optional<std::uint64_t> ipv4_number(std::string_view s) {
  if (s.empty()) return std::nullopt;
  int radix = 10;
  if (s.size() >= 2 && s[0] == '0' && lower(s[1]) == 'x') {
    radix = 16;
    s.remove_prefix(2);
  } else if (s.size() >= 2 && s[0] == '0') {
    radix = 8;
    s.remove_prefix(1);
  }
  std::uint64_t v = 0;
  for (char c : s) {
    int d = hex_value(c);
    if (d < 0 || d >= radix) return std::nullopt;
    v = v * static_cast<std::uint64_t>(radix) + static_cast<std::uint64_t>(d);
    // Any value past 32 bits becomes 2^32, which is over every limit in parse_ipv4. Stopping here
    // also keeps v from overflowing on long input.
    if (v > 0xffffffffULL) return std::uint64_t{0x100000000ULL};
  }
  return v;
}

// The host's dot-separated pieces, empty ones included ("a." gives "a", "").
std::vector<std::string_view> split_dots(std::string_view host) {
  std::vector<std::string_view> pieces;
  std::size_t start = 0;
  for (std::size_t i = 0; i <= host.size(); ++i)
    if (i == host.size() || host[i] == '.') {
      pieces.push_back(host.substr(start, i - start));
      start = i + 1;
    }
  return pieces;
}

bool ends_in_number(std::string_view host) {
  std::vector<std::string_view> labels = split_dots(host);
  if (labels.back().empty()) {
    if (labels.size() == 1) return false;
    labels.pop_back();
  }
  std::string_view last = labels.back();
  // Tested before ipv4_number so that "a.08" still counts as numeric; parse_ipv4 then refuses it
  // instead of letting it pass as a name.
  if (!last.empty() && std::all_of(last.begin(), last.end(), is_digit)) return true;
  return ipv4_number(last).has_value();
}

tl::expected<std::string, std::string> parse_ipv4(std::string_view host) {
  std::vector<std::string_view> parts = split_dots(host);
  if (parts.back().empty() && parts.size() > 1) parts.pop_back();
  if (parts.size() > 4) return tl::make_unexpected("bad IPv4 address");
  std::vector<std::uint64_t> numbers;
  for (auto p : parts) {
    auto n = ipv4_number(p);
    if (!n) return tl::make_unexpected("bad IPv4 address");
    numbers.push_back(*n);
  }
  for (std::size_t i = 0; i + 1 < numbers.size(); ++i)
    if (numbers[i] > 255) return tl::make_unexpected("bad IPv4 address");
  std::uint64_t limit = 1ULL << (8 * (5 - numbers.size()));
  if (numbers.back() >= limit) return tl::make_unexpected("bad IPv4 address");
  std::uint64_t v = numbers.back();
  for (std::size_t i = 0; i + 1 < numbers.size(); ++i) v += numbers[i] << (8 * (3 - i));
  return std::to_string((v >> 24) & 255) + "." + std::to_string((v >> 16) & 255) + "." +
         std::to_string((v >> 8) & 255) + "." + std::to_string(v & 255);
}

tl::expected<std::string, std::string> parse_host(std::string_view input, bool special) {
  if (!input.empty() && input.front() == '[') {
    // A text that opens with '[' and ends with ']' has at least two characters, so the length
    // passed to substr below cannot wrap.
    if (input.back() != ']') return tl::make_unexpected("bad IPv6 address");
    auto inner = input.substr(1, input.size() - 2);
    if (inner.empty() || !std::all_of(inner.begin(), inner.end(), [](char c) {
          return hex_value(c) >= 0 || c == ':' || c == '.';
        }))
      return tl::make_unexpected("bad IPv6 address");
    return lowered(input);
  }
  // Hosts of other schemes keep their case and their escapes; only controls and non-ASCII bytes
  // are encoded. The zero byte has its own test because the literal's view does not contain it.
  if (!special) {
    for (char c : input)
      if (std::string_view(" #/:<>?@[\\]^|").find(c) != std::string_view::npos || c == 0)
        return tl::make_unexpected("forbidden host character");
    return encode(input, "");
  }
  // Decoding comes before the checks so that an escaped character is judged as what it stands for.
  // "a%2541" decodes once to "a%41", and the '%' left over is refused.
  std::string host = lowered(percent_decode(input));
  if (host.empty()) return tl::make_unexpected("empty host");
  for (char ch : host) {
    auto c = static_cast<unsigned char>(ch);
    // No IDNA here: a host that needs it is refused rather than guessed at.
    if (c <= 0x20 || c >= 0x7f || std::string_view("#%/:<>?@[\\]^|").find(ch) != std::string_view::npos)
      return tl::make_unexpected("forbidden host character");
  }
  if (ends_in_number(host)) return parse_ipv4(host);
  return host;
}

// The escaped spellings count as dots too; otherwise "%2e%2e" would stay in the path as an
// ordinary segment.
bool single_dot(std::string_view s) { return s == "." || lowered(s) == "%2e"; }
bool double_dot(std::string_view s) {
  auto l = lowered(s);
  return l == ".." || l == ".%2e" || l == "%2e." || l == "%2e%2e";
}

// Rebuilds the path from its segments: "/a/b/../c" gives "/a/c". An empty path yields one empty
// segment and so "/".
std::string normalize_path(std::string_view path, bool special) {
  std::vector<std::string> segments;
  std::size_t start = 0;
  if (!path.empty() && (path[0] == '/' || (special && path[0] == '\\'))) start = 1;
  std::size_t i = start;
  for (;; ++i) {
    bool end = i == path.size();
    if (end || path[i] == '/' || (special && path[i] == '\\')) {
      auto seg = path.substr(start, i - start);
      if (double_dot(seg)) {
        // A ".." with nothing left to remove is dropped, so "/../x" gives "/x".
        if (!segments.empty()) segments.pop_back();
        // A dot segment at the end leaves an empty segment, which keeps the trailing slash:
        // "/a/b/.." gives "/a/".
        if (end) segments.emplace_back();
      } else if (single_dot(seg)) {
        if (end) segments.emplace_back();
      } else {
        segments.push_back(encode(seg, PATH_SET));
      }
      if (end) break;
      start = i + 1;
    }
  }
  std::string out;
  for (auto& s : segments) out += "/" + s;
  return out.empty() ? "/" : out;
}

}  // namespace

// Joins the stored pieces without encoding them again. The has_ flags, not empty strings, decide
// on "//", '?' and '#', so a bare trailing '?' survives.
std::string Url::href() const {
  std::string out = protocol + ":";
  if (has_authority) {
    out += "//";
    if (!username.empty() || !password.empty()) {
      out += username;
      if (!password.empty()) out += ":" + password;
      out += "@";
    }
    out += hostname;
    if (!port.empty()) out += ":" + port;
  } else if (pathname.rfind("//", 0) == 0) {
    // With the path "//b" and scheme "a" this writes "a:/.//b", which parses back to the same
    // path.
    out += "/.";  // otherwise the path would read back as a host
  }
  out += pathname;
  if (has_query) out += "?" + search;
  if (has_fragment) out += "#" + hash;
  return out;
}

tl::expected<Url, std::string> parse(std::string_view text) {
  // Leading and trailing controls and spaces go, tabs and newlines anywhere.
  while (!text.empty() && static_cast<unsigned char>(text.front()) <= 0x20) text.remove_prefix(1);
  while (!text.empty() && static_cast<unsigned char>(text.back()) <= 0x20) text.remove_suffix(1);
  std::string input;
  for (char c : text)
    if (c != '\t' && c != '\n' && c != '\r') input += c;
  std::string_view s = input;

  Url url;
  std::size_t colon = s.find(':');
  // The test for colon == 0 also ensures that s[0] exists. Relative texts such as "/path" fail
  // here.
  if (colon == std::string_view::npos || colon == 0 || !is_alpha(s[0]) ||
      !std::all_of(s.begin(), s.begin() + static_cast<std::ptrdiff_t>(colon), is_scheme_char))
    return tl::make_unexpected("not an absolute URL");
  url.protocol = lowered(s.substr(0, colon));
  s.remove_prefix(colon + 1);
  const bool special = is_special(url.protocol);

  // Cuts s at the first mark and returns a copy of what follows. No value means the mark was
  // absent, unlike an empty string, which means nothing followed it.
  auto split_off = [&](char mark) -> std::optional<std::string> {
    auto at = s.find(mark);
    if (at == std::string_view::npos) return std::nullopt;
    std::string tail(s.substr(at + 1));
    s = s.substr(0, at);
    return tail;
  };
  // The fragment must be cut before the query, because a '?' after '#' belongs to the fragment:
  // "#b?c" holds no query.
  auto fragment = split_off('#');
  auto query = split_off('?');

  auto is_slash = [&](char c) { return c == '/' || (special && c == '\\'); };
  bool authority = false;
  // These schemes take a host after any number of slashes, even none, so "https:example.org" has
  // the host "example.org". A file URL needs two slashes before a host.
  if (special && url.protocol != "file") {
    while (!s.empty() && is_slash(s.front())) s.remove_prefix(1);
    authority = true;
  } else if (s.size() >= 2 && is_slash(s[0]) && is_slash(s[1])) {
    s.remove_prefix(2);
    authority = true;
  }
  if (authority) {
    url.has_authority = true;
    std::size_t end = 0;
    while (end < s.size() && !is_slash(s[end])) ++end;
    std::string_view auth = s.substr(0, end);
    s.remove_prefix(end);
    // The last '@' ends the user info, so "a@b@host" has the user name "a%40b" and the host
    // "host".
    auto at = auth.rfind('@');
    if (at != std::string_view::npos) {
      auto info = auth.substr(0, at);
      auth.remove_prefix(at + 1);
      auto c = info.find(':');
      url.username = encode(info.substr(0, c), USERINFO_SET);
      if (c != std::string_view::npos) url.password = encode(info.substr(c + 1), USERINFO_SET);
    }
    std::string_view host = auth, port;
    std::size_t bracket = auth.rfind(']');
    std::size_t pc = auth.rfind(':');
    // A colon counts as the port mark only after the closing bracket. In "[::1]" the last colon
    // lies inside, while "[::1]:8080" gives port "8080".
    if (pc != std::string_view::npos && (bracket == std::string_view::npos || pc > bracket)) {
      host = auth.substr(0, pc);
      port = auth.substr(pc + 1);
    }
    if (!port.empty()) {
      if (url.protocol == "file") return tl::make_unexpected("a file URL has no port");
      if (!std::all_of(port.begin(), port.end(), is_digit)) return tl::make_unexpected("bad port");
      // Leading zeros go before the comparison with the default port, so "0443" on https is stored
      // as no port at all.
      auto p = port.find_first_not_of('0');
      std::string digits = p == std::string_view::npos ? "0" : std::string(port.substr(p));
      // The length test comes first because stoul would throw on a number too long for its type.
      if (digits.size() > 5 || std::stoul(digits) > 65535) return tl::make_unexpected("bad port");
      if (digits != default_port(url.protocol)) url.port = digits;
    }
    if (host.empty() && special && url.protocol != "file") return tl::make_unexpected("empty host");
    if (!host.empty()) {
      auto h = parse_host(host, special);
      if (!h) return tl::make_unexpected(h.error());
      url.hostname = *h;
    }
    url.pathname = special ? normalize_path(s, true) : (s.empty() ? "" : normalize_path(s, false));
  } else if (special) {
    url.pathname = normalize_path(s, true);
  } else if (!s.empty() && s.front() == '/') {
    url.pathname = normalize_path(s, false);
  } else {
    url.pathname = encode(s, "");  // an opaque path: "mailto:" and the like
  }
  if (query) {
    url.has_query = true;
    // An apostrophe is encoded in the query of special schemes only.
    url.search = encode(*query, special ? SPECIAL_QUERY_SET : QUERY_SET);
  }
  if (fragment) {
    url.has_fragment = true;
    url.hash = encode(*fragment, FRAGMENT_SET);
  }
  return url;
}

namespace {

bool is_ident_start(char c) { return is_alpha(c) || c == '_' || c == '$'; }
bool is_ident(char c) { return is_ident_start(c) || is_digit(c); }

// Whether a pattern text ends in '*' or ":name", after which a '?' would be
// the standard's optional modifier rather than the start of the query.
bool ends_in_wildcard(std::string_view s) {
  // A '*' behind a backslash is a literal, so a '?' after it may start the query.
  if (!s.empty() && s.back() == '*') return s.size() < 2 || s[s.size() - 2] != '\\';
  std::size_t i = s.size();
  while (i > 0 && is_ident(s[i - 1])) --i;
  // The name must start with a letter, '_' or '$', so the digits of "localhost:8080" are not taken
  // for a segment name.
  return i < s.size() && i > 0 && s[i - 1] == ':' && is_ident_start(s[i]);
}

}  // namespace

// Moves a set of reachable positions through the parts instead of backtracking, so several
// wildcards cannot make the work explode. For "/a*" on "/ab", the literal reaches 2, the '*'
// reaches 2 and 3, and 3 is the end, so it matches. With no parts, only an empty text matches.
bool UrlPattern::Component::matches(std::string_view text) const {
  // reach[i]: the parts so far can end at text position i.
  std::vector<char> reach(text.size() + 1, 0), next;
  reach[0] = 1;
  for (const Part& part : parts) {
    next.assign(text.size() + 1, 0);
    for (std::size_t i = 0; i <= text.size(); ++i) {
      if (!reach[i]) continue;
      switch (part.kind) {
        case Part::Fixed:
          // Near the end substr returns a shorter text that cannot be equal, so the index into
          // next stays in range.
          if (text.substr(i, part.text.size()) == part.text) next[i + part.text.size()] = 1;
          break;
        case Part::Any:
          // Position i is included, so '*' also matches nothing.
          std::fill(next.begin() + static_cast<std::ptrdiff_t>(i), next.end(), 1);
          break;
        case Part::Segment:
          // Marks start at i + 1, so a segment needs at least one character, and it stops before
          // the delimiter. A delimiter of 0 lets it run to the end.
          for (std::size_t j = i; j < text.size() && (delimiter == 0 || text[j] != delimiter); ++j)
            next[j + 1] = 1;
          break;
      }
    }
    reach.swap(next);
  }
  return reach[text.size()] != 0;
}

tl::expected<UrlPattern, std::string> UrlPattern::parse(std::string_view pattern) {
  auto fail = [&](std::string why) {
    return tl::make_unexpected("URL pattern \"" + std::string(pattern) + "\": " + why);
  };
  // Finds the next unescaped character of a set at or after a position.
  auto find_unescaped = [&](std::string_view set, std::size_t from) {
    // The character after a backslash is skipped, and the pattern's size is returned when nothing
    // is found, so callers can use the result as an end position.
    for (std::size_t i = from; i < pattern.size(); ++i) {
      if (pattern[i] == '\\') {
        ++i;
        continue;
      }
      if (set.find(pattern[i]) != std::string_view::npos) return i;
    }
    return pattern.size();
  };

  // A component without a value was not written and becomes "*" below; an empty string demands an
  // empty component.
  std::array<std::optional<std::string>, Count> text;
  std::size_t colon = 0;
  while (colon < pattern.size() && (is_scheme_char(pattern[colon]) || pattern[colon] == '*')) ++colon;
  if (colon == 0 || colon >= pattern.size() || pattern[colon] != ':')
    return fail("needs a protocol");
  text[Protocol] = std::string(pattern.substr(0, colon));
  // Only a literal special scheme counts here; "http*" or "*" does not, which affects the default
  // path and the path's delimiter.
  const bool special = is_special(lowered(*text[Protocol]));
  std::size_t pos = colon + 1;

  bool authority = false;
  if (pattern.substr(pos, 2) == "//") {
    authority = true;
    pos += 2;
  } else if (special) {
    authority = true;
  }
  if (authority) {
    std::size_t end = find_unescaped("/?#", pos);
    std::string_view auth = pattern.substr(pos, end - pos);
    std::size_t at = std::string_view::npos;
    // As in the URL parser, the last '@' ends the user info, but escaped ones are passed over.
    for (std::size_t i = 0; i < auth.size(); ++i) {
      if (auth[i] == '\\') ++i;
      else if (auth[i] == '@') at = i;
    }
    if (at != std::string_view::npos) {
      auto info = auth.substr(0, at);
      auto c = info.find(':');
      text[Username] = std::string(info.substr(0, c));
      if (c != std::string_view::npos) text[Password] = std::string(info.substr(c + 1));
      auth.remove_prefix(at + 1);
    }
    std::size_t port_colon = std::string_view::npos;
    bool in_brackets = false;
    for (std::size_t i = 0; i < auth.size(); ++i) {
      if (auth[i] == '\\') ++i;
      else if (auth[i] == '[') in_brackets = true;
      else if (auth[i] == ']') in_brackets = false;
      // ':' starts the port unless it names a segment (":name").
      else if (auth[i] == ':' && !in_brackets && !(i + 1 < auth.size() && is_ident_start(auth[i + 1]))) {
        port_colon = i;
        break;
      }
    }
    text[Hostname] = std::string(auth.substr(0, port_colon));
    if (port_colon != std::string_view::npos) text[Port] = std::string(auth.substr(port_colon + 1));
    pos = end;
  }
  std::size_t path_end = find_unescaped("?#", pos);
  if (path_end > pos) {
    // Writing a later component fixes the earlier ones left out, so "mailto:*" matches only URLs
    // without a host.
    if (!text[Hostname]) text[Hostname] = "";
    text[Pathname] = std::string(pattern.substr(pos, path_end - pos));
  }
  pos = path_end;
  if (pos < pattern.size() && pattern[pos] == '?') {
    if (ends_in_wildcard(pattern.substr(0, pos))) return fail("modifiers are not supported");
    std::size_t end = find_unescaped("#", pos + 1);
    if (!text[Hostname]) text[Hostname] = "";
    if (!text[Pathname]) text[Pathname] = special ? "/" : "";
    text[Search] = std::string(pattern.substr(pos + 1, end - pos - 1));
    pos = end;
  }
  if (pos < pattern.size() && pattern[pos] == '#') {
    if (!text[Hostname]) text[Hostname] = "";
    if (!text[Pathname]) text[Pathname] = special ? "/" : "";
    if (!text[Search]) text[Search] = "";
    text[Hash] = std::string(pattern.substr(pos + 1));
  }
  // A pattern that names a host but no port matches only the default port.
  if (text[Hostname] && !text[Port]) text[Port] = "";

  UrlPattern result;
  for (int c = 0; c < Count; ++c) {
    Component& comp = result.components_[static_cast<std::size_t>(c)];
    // A ":name" covers one host label: ":sub.example.org" matches "a.example.org" but not
    // "a.b.example.org", which would need '*'.
    if (c == Hostname) comp.delimiter = '.';
    if (c == Pathname && special) comp.delimiter = '/';
    std::string source = text[static_cast<std::size_t>(c)].value_or("*");
    std::string fixed;
    // Ends the current run of literal text, checks it and puts it into the spelling a parsed URL
    // has. "/a b" becomes "/a%20b"; left raw, it could not equal a parsed path.
    auto flush = [&]() -> tl::expected<void, std::string> {
      if (fixed.empty()) return {};
      std::string canon = fixed;
      if (c == Protocol) {
        canon = lowered(fixed);
        if (!std::all_of(canon.begin(), canon.end(), is_scheme_char)) return tl::make_unexpected("bad protocol");
      } else if (c == Hostname) {
        canon = lowered(fixed);
        // Brackets pass, and so does a colon that was escaped, so an IPv6 host can be written as
        // "[\:\:1]".
        for (char ch : canon)
          if (static_cast<unsigned char>(ch) <= 0x20 || static_cast<unsigned char>(ch) >= 0x7f ||
              std::string_view("#%/<>?@\\^|").find(ch) != std::string_view::npos)
            return tl::make_unexpected("bad host");
      } else if (c == Port) {
        if (!std::all_of(canon.begin(), canon.end(), is_digit)) return tl::make_unexpected("bad port");
      } else if (c == Pathname) {
        canon = encode(fixed, PATH_SET);
      } else if (c == Search) {
        canon = encode(fixed, special ? SPECIAL_QUERY_SET : QUERY_SET);
      } else if (c == Hash) {
        canon = encode(fixed, FRAGMENT_SET);
      } else {
        canon = encode(fixed, USERINFO_SET);
      }
      if (!comp.parts.empty() && comp.parts.back().kind == Part::Fixed) comp.parts.back().text += canon;
      else comp.parts.push_back({Part::Fixed, canon});
      fixed.clear();
      return {};
    };
    for (std::size_t i = 0; i < source.size(); ++i) {
      char ch = source[i];
      tl::expected<void, std::string> ok;
      if (ch == '\\') {
        if (i + 1 == source.size()) return fail("ends in an escape");
        // The escaped character joins the literal without the wildcard and modifier tests below,
        // but flush still checks it for its component.
        fixed += source[++i];
        continue;
      }
      if (ch == '*' || (ch == ':' && i + 1 < source.size() && is_ident_start(source[i + 1]))) {
        // The literal before a wildcard must be stored first, since matching follows the order of
        // the parts.
        if (!(ok = flush())) return fail(ok.error());
        if (ch == ':') {
          while (i + 1 < source.size() && is_ident(source[i + 1])) ++i;
          // The name is dropped because matching answers only yes or no.
          comp.parts.push_back({Part::Segment, {}});
        } else {
          comp.parts.push_back({Part::Any, {}});
        }
        // Refusing these keeps "**" or ":id?" from quietly meaning something other than in the
        // standard.
        if (i + 1 < source.size() && std::string_view("?+*").find(source[i + 1]) != std::string_view::npos)
          return fail("modifiers are not supported");
        continue;
      }
      if (std::string_view("(){}?+").find(ch) != std::string_view::npos)
        return fail("groups, regular expressions and modifiers are not supported");
      if (ch == ':') return fail("a ':' must name a segment");
      fixed += ch;
    }
    if (auto ok = flush(); !ok) return fail(ok.error());
  }
  // "https://host:443" names the default port, which a parsed URL leaves out.
  auto& proto = result.components_[Protocol].parts;
  auto& port = result.components_[Port].parts;
  if (proto.size() == 1 && proto[0].kind == Part::Fixed && port.size() == 1 && port[0].kind == Part::Fixed &&
      port[0].text == default_port(proto[0].text))
    port.clear();
  return result;
}

// Expects a Url in the spelling that parse produces; one filled by hand with an upper-case host
// would not match.
bool UrlPattern::matches(const Url& u) const {
  return components_[Protocol].matches(u.protocol) && components_[Username].matches(u.username) &&
         components_[Password].matches(u.password) && components_[Hostname].matches(u.hostname) &&
         components_[Port].matches(u.port) && components_[Pathname].matches(u.pathname) &&
         components_[Search].matches(u.search) && components_[Hash].matches(u.hash);
}

// A text that does not parse matches no pattern, not even one made of wildcards.
bool UrlPattern::matches(std::string_view text) const {
  auto u = url::parse(text);
  return u && matches(*u);
}

}  // namespace korvane_manifest::url
