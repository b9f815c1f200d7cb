// Constant tables made when the program is built (by korvane_manifest_gen from
// the readable sources in permissions/, capabilities/ and blank/).
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

namespace korvane_manifest::built {

struct PermissionRow {
  std::string_view manifest;
  std::string_view identifier;
  std::string_view allow;        // the one command allowed, or empty
  std::string_view deny;         // the one command denied, or empty
  std::string_view scope_allow;  // a JSON list, or empty for no scope
  std::string_view scope_deny;
};

struct SetMemberRow {
  std::string_view manifest;
  std::string_view member;
};

struct GrantRow {
  std::string_view key;
  bool local;
  std::string_view url;
  std::span<const std::string_view> windows;
};

struct ScopeRow {
  std::string_view plugin;
  bool allow;
  std::string_view value;  // JSON
};

extern const std::span<const std::string_view> MANIFEST_KEYS;
extern const std::span<const PermissionRow> PERMISSIONS;
// Manifests that have a default set, and the sets' members in order.
extern const std::span<const std::string_view> DEFAULT_SET_MANIFESTS;
extern const std::span<const SetMemberRow> DEFAULT_SET_MEMBERS;

// The built-in capability as its source gives it ("{base-domain}" unfilled).
extern const std::string_view PRODUCTION_IDENTIFIER;
extern const bool PRODUCTION_LOCAL;
extern const std::span<const std::string_view> PRODUCTION_WINDOWS;
extern const std::span<const std::string_view> PRODUCTION_URLS;
extern const std::span<const std::string_view> PRODUCTION_PERMISSIONS;

// The resolved command table of the built-in capability for BASE_DOMAIN.
extern const std::string_view BASE_DOMAIN;
extern const std::span<const GrantRow> ALLOWED;
extern const std::span<const GrantRow> DENIED;
extern const std::span<const ScopeRow> GLOBAL_SCOPE;
extern const bool HAS_APP_MANIFEST;

extern const std::string_view UPDATE_PUBKEY;
extern const std::span<const std::uint8_t> INDEX_HTML_BROTLI;
extern const std::span<const std::uint8_t> WINDOW_ICON_RGBA;

}  // namespace korvane_manifest::built
