// The built-in application context the shell is built from.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include <korvane/settings.h>
#include <korvane_platform/shell/context.h>
#include <tl/expected.hpp>

namespace korvane_manifest {

// The embedded frontend files: "/index.html", Brotli-compressed.
std::map<std::string, korvane_platform::shell::Asset> assets();

// The update public key the build carries (KORVANE_UPDATE_PUBKEY, or the
// local test key when that setting is empty).
std::string_view update_pubkey();

// The seven page API scripts, in the order the shell loads them.
std::vector<std::string_view> page_api_scripts();

// A semantic version (major.minor.patch[-pre][+build]) parsed strictly.
tl::expected<korvane_platform::shell::SemanticVersion, std::string> parse_semver(std::string_view text);

namespace run {

struct Settings {
  std::string_view base_domain = korvane::settings::KORVANE_BASE_DOMAIN;
  std::string_view update_pubkey = korvane_manifest::update_pubkey();
};

// Assembles the whole context in memory. An error means a built-in value did
// not parse, which only a broken build can cause; the caller ends the process.
tl::expected<korvane_platform::shell::Context, std::string> inner(
    std::map<std::string, korvane_platform::shell::Asset> assets, const Settings& settings = {});

}  // namespace run
}  // namespace korvane_manifest
