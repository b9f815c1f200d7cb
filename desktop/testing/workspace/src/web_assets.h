// The files of the local web app (web/), built into the program.
#pragma once

#include <optional>
#include <string_view>

namespace korvane_workspace::web_assets {

// The bytes of web/<name>, or none.
std::optional<std::string_view> find(std::string_view name);

}  // namespace korvane_workspace::web_assets
