// Page addresses as the access checker sees them, and URL patterns after the
// URL Pattern standard's constructor-string form. Supported pattern syntax:
// fixed text, '\' escapes, '*' (any text) and ":name" (one segment).
// Groups, regular expressions and modifiers are refused, so a pattern either
// means what the standard says or does not parse.
#pragma once

#include <array>
#include <string>
#include <string_view>
#include <vector>

#include <tl/expected.hpp>

namespace korvane_manifest::url {

// The parts of an absolute URL after WHATWG-style parsing: lowercase scheme
// and host, default port dropped, dot segments resolved.
struct Url {
  std::string protocol;  // without ':'
  std::string username;
  std::string password;
  std::string hostname;
  std::string port;      // empty for the scheme's default port
  std::string pathname;
  std::string search;    // without '?'
  std::string hash;      // without '#'
  bool has_authority = false;
  bool has_query = false;
  bool has_fragment = false;

  std::string href() const;
};

tl::expected<Url, std::string> parse(std::string_view text);

class UrlPattern {
 public:
  static tl::expected<UrlPattern, std::string> parse(std::string_view pattern);
  bool matches(std::string_view url) const;
  bool matches(const Url& url) const;

 private:
  struct Part {
    enum Kind { Fixed, Segment, Any } kind;
    std::string text;
  };
  struct Component {
    std::vector<Part> parts;
    char delimiter = 0;  // a segment never crosses it; 0: none
    bool matches(std::string_view text) const;
  };
  enum { Protocol, Username, Password, Hostname, Port, Pathname, Search, Hash, Count };
  std::array<Component, Count> components_;
};

}  // namespace korvane_manifest::url
