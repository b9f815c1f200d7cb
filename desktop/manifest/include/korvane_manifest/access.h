// The access checker the shell consults on every page command call, and the
// built-in data it is made from.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include <korvane/settings.h>
#include <korvane_platform/shell/context.h>

#include "korvane_manifest/acl.h"
#include "korvane_manifest/url_pattern.h"

namespace korvane_manifest::access {

// The 17 permission manifests, from the built tables.
acl::Manifests manifests();

// The built-in capability `production` for a base domain.
acl::Capability production(std::string_view base_domain = korvane::settings::KORVANE_BASE_DOMAIN);

// The resolved command table as it was built (for the build's base domain).
acl::ResolvedTable built_table();

// The base domain the built table was made for.
std::string_view built_base_domain();

// The capability text that staging builds add at run time: the same
// permissions as `production`, for the staging domain and hosts below it.
std::string staging_capability(std::string_view staging_domain = korvane::settings::KORVANE_STAGING_DOMAIN);

class Checker final : public korvane_platform::shell::AccessChecker {
 public:
  // Every window and URL pattern of the table must parse.
  static tl::expected<std::unique_ptr<Checker>, std::string> make(acl::Manifests manifests,
                                                                   acl::ResolvedTable table);

  bool allows(std::string_view command_key, const korvane_platform::shell::CallSite& site) const override;
  std::vector<nlohmann::json> global_scope(std::string_view plugin) const override;
  bool in_global_scope(std::string_view plugin, std::string_view url) const override;
  std::optional<std::string> scoped_address(std::string_view plugin, std::string_view url) const override;
  tl::expected<void, std::string> add_capability(std::string_view json_text) override;

  // The table as resolved so far (the built one plus added capabilities).
  acl::ResolvedTable table() const;

 private:
  struct CompiledGrant {
    bool local = false;
    std::optional<url::UrlPattern> url;
    std::vector<acl::Glob> windows;
  };
  struct CompiledScope {
    std::vector<acl::Glob> allow, deny;
  };
  struct Compiled {
    std::map<std::string, std::vector<CompiledGrant>, std::less<>> allowed, denied;
    std::map<std::string, CompiledScope, std::less<>> scopes;
  };
  static tl::expected<Compiled, std::string> compile(const acl::ResolvedTable& table);

  Checker(acl::Manifests manifests, acl::ResolvedTable table, Compiled compiled);

  acl::Manifests manifests_;
  mutable std::shared_mutex mutex_;  // add_capability against concurrent checks
  acl::ResolvedTable table_;
  Compiled compiled_;
};

}  // namespace korvane_manifest::access
