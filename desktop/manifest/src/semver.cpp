/*
 * Parses a semantic version by cutting from the right: build text after '+', then pre-release text
 * after '-', then three numbers. Each piece is checked as it is cut, and any failure gives the
 * same error naming the whole input.
 */
#include <algorithm>
#include <charconv>

#include "korvane_manifest/run.h"

namespace korvane_manifest {
namespace {

bool digits_only(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

bool identifier_chars(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
  });
}

// Numbers carry no leading zero, as the standard asks.
bool number(std::string_view s, std::uint64_t& out) {
  // "0" passes and "01" does not; from_chars reports a value too large for 64 bits, which also
  // fails.
  if (!digits_only(s) || (s.size() > 1 && s[0] == '0')) return false;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  return ec == std::errc() && end == s.data() + s.size();
}

bool identifiers(std::string_view s, bool pre_release) {
  std::size_t start = 0;
  // Running one step past the end checks the last piece too; "a..b" yields an empty piece and is
  // refused.
  for (std::size_t i = 0; i <= s.size(); ++i) {
    if (i < s.size() && s[i] != '.') continue;
    auto id = s.substr(start, i - start);
    if (!identifier_chars(id)) return false;
    // So "rc.01" fails as a pre-release but passes as build text.
    if (pre_release && digits_only(id) && id.size() > 1 && id[0] == '0') return false;
    start = i + 1;
  }
  return true;
}

}  // namespace

tl::expected<korvane_platform::shell::SemanticVersion, std::string> parse_semver(std::string_view text) {
  auto fail = [&] { return tl::make_unexpected("\"" + std::string(text) + "\" is not a semantic version"); };
  korvane_platform::shell::SemanticVersion v;
  std::string_view core = text;
  // The build text goes first because it may hold a '-', as in "1.0.0+a-b".
  if (auto plus = core.find('+'); plus != std::string_view::npos) {
    v.build = core.substr(plus + 1);
    if (!identifiers(v.build, false)) return fail();
    core = core.substr(0, plus);
  }
  if (auto dash = core.find('-'); dash != std::string_view::npos) {
    v.pre_release = core.substr(dash + 1);
    if (!identifiers(v.pre_release, true)) return fail();
    core = core.substr(0, dash);
  }
  auto d1 = core.find('.');
  auto d2 = d1 == std::string_view::npos ? d1 : core.find('.', d1 + 1);
  if (d2 == std::string_view::npos || !number(core.substr(0, d1), v.major) ||
      !number(core.substr(d1 + 1, d2 - d1 - 1), v.minor) || !number(core.substr(d2 + 1), v.patch))
    return fail();
  return v;
}

}  // namespace korvane_manifest
