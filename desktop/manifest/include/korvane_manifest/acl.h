// Permissions, capabilities and the resolved command table. The same code
// resolves the built-in capability when the program is built and a capability
// handed to the access checker at run time, so both give the same table.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>
#include <tl/expected.hpp>

namespace korvane_manifest::acl {

// The key of the application's own manifest; its commands keep bare names.
inline constexpr std::string_view APP_MANIFEST = "__app-acl__";

struct Scope {
  std::vector<nlohmann::json> allow;
  std::vector<nlohmann::json> deny;
};

struct Permission {
  std::string identifier;
  std::vector<std::string> commands_allowed;
  std::vector<std::string> commands_denied;
  std::optional<Scope> scope;
};

struct PermissionSet {
  std::string identifier;
  std::string description;
  // A member with a ':' names another manifest's permission or set.
  std::vector<std::string> members;
};

struct Manifest {
  std::optional<PermissionSet> default_set;
  std::map<std::string, Permission> permissions;
};

// Keyed by manifest key; byte order is the order the manifests are listed in.
using Manifests = std::map<std::string, Manifest>;

struct Capability {
  std::string identifier;
  std::string description;
  bool local = true;
  std::vector<std::string> windows;
  std::vector<std::string> remote_urls;
  std::vector<std::string> permissions;
};

struct Grant {
  bool local = false;
  std::string url;  // the URL pattern of a remote grant; empty for local
  std::vector<std::string> windows;
  bool operator==(const Grant&) const = default;
};

struct ResolvedTable {
  std::map<std::string, std::vector<Grant>> allowed;
  std::map<std::string, std::vector<Grant>> denied;
  std::map<std::string, Scope> global_scope;
  bool has_app_manifest = false;
};

// "allow-" or "deny-" followed by the command with '_' written as '-'.
std::string permission_identifier(std::string_view prefix, std::string_view command);

// The bare name for the application's own commands, otherwise
// "plugin:<manifest key without core:>|<command>".
std::string command_key(std::string_view manifest, std::string_view command);

// One manifest from its readable source: {"manifest", "commands", "default",
// "permissions"}; each command gets its allow and deny permission.
tl::expected<std::pair<std::string, Manifest>, std::string> manifest_from_json(
    std::string_view json_text);

// A capability as JSON text. Unknown keys, duplicate keys and wrong types are
// refused; the shell's default for "local" is true.
tl::expected<Capability, std::string> parse_capability(std::string_view json_text);

// Adds a capability's grants (and the scopes of its command-less
// permissions) to a table. Every reference must name something that exists.
tl::expected<void, std::string> resolve_into(ResolvedTable& table, const Manifests& manifests,
                                             const Capability& capability);

// A capability whose remote URLs hold "{base-domain}" filled in for a base
// domain. For the local workspace service ("localhost") plain http on any
// port is granted too, so its local web app can call the commands.
Capability for_base_domain(const Capability& capability, std::string_view base_domain);

// Shell-style wildcard: '*' any text, '?' one character, '[...]' a class.
class Glob {
 public:
  static tl::expected<Glob, std::string> parse(std::string_view pattern);
  bool matches(std::string_view text) const;

 private:
  struct Token {
    enum Kind { Literal, AnyOne, AnyRun, Class };
    Kind kind = Literal;
    char literal = 0;
    bool negated = false;
    std::vector<std::pair<char, char>> ranges = {};
  };
  std::vector<Token> tokens_;
};

}  // namespace korvane_manifest::acl
