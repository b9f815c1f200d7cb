// Addresses as the desktop app reads them: the WHATWG-style parser the
// access checker uses, plus form-decoded query pairs and file addresses.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <korvane_manifest/url_pattern.h>

namespace korvane_desktop_lib {

using Url = korvane_manifest::url::Url;

std::optional<Url> parse_url(std::string_view text);

// application/x-www-form-urlencoded decoding: "+" is a space, "%XX" a byte.
std::string form_decode(std::string_view text);

// The query's pairs in order, names and values form-decoded.
std::vector<std::pair<std::string, std::string>> query_pairs(const Url& url);

// The local path of a "file:" address (no host, or "localhost"); none for
// any other address or a path holding NUL.
std::optional<std::filesystem::path> file_path_of(const Url& url);

}  // namespace korvane_desktop_lib
