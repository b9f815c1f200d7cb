// JSON read strictly: a duplicate key or nesting deeper than a capability
// ever needs is an error instead of a silent choice.
#pragma once

#include <string>
#include <string_view>

#include <nlohmann/json.hpp>
#include <tl/expected.hpp>

namespace korvane_manifest::strict_json {

tl::expected<nlohmann::json, std::string> parse(std::string_view text);

}  // namespace korvane_manifest::strict_json
