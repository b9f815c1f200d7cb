/*
 * Parses JSON with a callback that watches nesting and keys and throws to stop early; parse turns
 * that, and the library's own errors, into a returned error text.
 */
#include "strict_json.h"

#include <set>
#include <vector>

namespace korvane_manifest::strict_json {
namespace {

constexpr int MAX_DEPTH = 16;

// Kept apart from the library's exceptions so its reason reaches the caller.
struct Refused {
  std::string why;
};

}  // namespace

tl::expected<nlohmann::json, std::string> parse(std::string_view text) {
  using nlohmann::json;
  // One set per open object, so nested objects may reuse an outer key.
  std::vector<std::set<std::string>> keys;
  auto check = [&](int depth, json::parse_event_t event, json& parsed) {
    if (depth > MAX_DEPTH) throw Refused{"nested too deeply"};
    if (event == json::parse_event_t::object_start) keys.emplace_back();
    else if (event == json::parse_event_t::object_end) keys.pop_back();
    else if (event == json::parse_event_t::key && !keys.back().insert(parsed.get<std::string>()).second)
      throw Refused{"duplicate key \"" + parsed.get<std::string>() + "\""};
    return true;
  };
  try {
    return json::parse(text.begin(), text.end(), check);
  } catch (const Refused& r) {
    return tl::make_unexpected("invalid JSON: " + r.why);
  } catch (const json::exception&) {
    return tl::make_unexpected("invalid JSON");
  }
}

}  // namespace korvane_manifest::strict_json
