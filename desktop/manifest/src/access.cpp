/*
 * Turns the generated tables of built.h into manifests, a capability and a resolved command table,
 * and answers access questions from a compiled form of such a table. Checker::make compiles every
 * window, URL and scope pattern up front, so a check only matches and never meets a bad pattern.
 * The checker keeps the plain table beside the compiled one, because adding a capability resolves
 * onto the plain table and compiles the result again. Both must describe the same grants, so they
 * are replaced together under the exclusive lock while checks read under the shared one.
 */
#include "korvane_manifest/access.h"

#include <algorithm>
#include <cctype>
#include <mutex>

#include "built.h"

namespace korvane_manifest::access {
namespace {

using korvane_platform::shell::CallSite;
using nlohmann::json;

std::vector<std::string> texts(std::span<const std::string_view> views) {
  return {views.begin(), views.end()};
}

// Empty text stands for no values. Anything else must be valid JSON, as json::parse throws on
// malformed text and nothing here catches it.
std::vector<json> json_list(std::string_view text) {
  if (text.empty()) return {};
  auto parsed = json::parse(text);
  return {parsed.begin(), parsed.end()};
}

// Rows with the same key add up in row order, so one command can hold a local grant and several
// remote ones.
void add_rows(std::map<std::string, std::vector<acl::Grant>>& into, std::span<const built::GrantRow> rows) {
  for (const auto& r : rows) into[std::string(r.key)].push_back({r.local, std::string(r.url), texts(r.windows)});
}

// The shell marks its own asset pages as local; an address of these schemes
// is never one of them, whatever the flag says.
bool local_page(const CallSite& site) {
  if (!site.local_page) return false;
  std::string scheme;
  // Without a colon, find gives npos and substr takes the whole address; has_scheme below then
  // keeps a bare "data" from counting as a scheme. "About:blank" is lowercased to "about" and so
  // is not local.
  for (char c : site.page_url.substr(0, site.page_url.find(':')))
    scheme += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  bool has_scheme = site.page_url.find(':') != std::string::npos;
  return !(has_scheme && (scheme == "about" || scheme == "data" || scheme == "blob" || scheme == "file"));
}

}  // namespace

acl::Manifests manifests() {
  acl::Manifests out;
  // Indexing creates an empty manifest for each key, so one without permission rows still exists.
  // resolve_into sets has_app_manifest by the mere presence of the key.
  for (auto key : built::MANIFEST_KEYS) out[std::string(key)];
  for (const auto& row : built::PERMISSIONS) {
    acl::Permission p{std::string(row.identifier), {}, {}, {}};
    if (!row.allow.empty()) p.commands_allowed.emplace_back(row.allow);
    if (!row.deny.empty()) p.commands_denied.emplace_back(row.deny);
    if (!row.scope_allow.empty() || !row.scope_deny.empty())
      p.scope = acl::Scope{json_list(row.scope_allow), json_list(row.scope_deny)};
    // emplace keeps the first row if an identifier occurs twice in one manifest.
    out[std::string(row.manifest)].permissions.emplace(p.identifier, std::move(p));
  }
  // The sets must exist before the next loop, which reaches through the optional without testing
  // it.
  for (auto key : built::DEFAULT_SET_MANIFESTS) out[std::string(key)].default_set = acl::PermissionSet{"default", "", {}};
  for (const auto& row : built::DEFAULT_SET_MEMBERS)
    out[std::string(row.manifest)].default_set->members.emplace_back(row.member);
  return out;
}

acl::Capability production(std::string_view base_domain) {
  acl::Capability cap;
  cap.identifier = built::PRODUCTION_IDENTIFIER;
  cap.local = built::PRODUCTION_LOCAL;
  cap.windows = texts(built::PRODUCTION_WINDOWS);
  cap.remote_urls = texts(built::PRODUCTION_URLS);
  cap.permissions = texts(built::PRODUCTION_PERMISSIONS);
  // The stored URLs still hold the domain placeholder, so the capability is only usable after this
  // step.
  return acl::for_base_domain(cap, base_domain);
}

acl::ResolvedTable built_table() {
  acl::ResolvedTable table;
  add_rows(table.allowed, built::ALLOWED);
  add_rows(table.denied, built::DENIED);
  for (const auto& row : built::GLOBAL_SCOPE) {
    // Indexing creates the plugin's entry on its first row, whether that row allows or denies.
    auto& scope = table.global_scope[std::string(row.plugin)];
    (row.allow ? scope.allow : scope.deny).push_back(json::parse(row.value));
  }
  table.has_app_manifest = built::HAS_APP_MANIFEST;
  return table;
}

std::string_view built_base_domain() { return built::BASE_DOMAIN; }

// The result is text because it is meant for the same strict parsing as any added capability. It
// has no "local" key, so parse_capability leaves that at true and local pages are granted as well.
std::string staging_capability(std::string_view staging_domain) {
  nlohmann::ordered_json cap;
  cap["$schema"] = "./gen/schemas/remote-schema.json";
  cap["identifier"] = "staging";
  cap["description"] =
      "Staging builds, whose app URL (set through KORVANE_URL) is the staging web app's address, grant the "
      "same command permissions to the staging domain, so that production builds never expose the desktop "
      "commands to staging origins.";
  cap["windows"] = texts(built::PRODUCTION_WINDOWS);
  std::string domain(staging_domain);
  // Two URLs are needed, since the wildcard one covers hosts below the domain and not the domain
  // itself. Two plain texts in braces become a JSON list, not a key with its value.
  cap["remote"]["urls"] = {"https://*." + domain, "https://" + domain};
  cap["permissions"] = texts(built::PRODUCTION_PERMISSIONS);
  return cap.dump(2);
}

// Stops at the first pattern that does not parse, so a table is compiled whole or refused.
tl::expected<Checker::Compiled, std::string> Checker::compile(const acl::ResolvedTable& table) {
  Compiled out;
  for (auto [from, into] : {std::pair{&table.allowed, &out.allowed}, std::pair{&table.denied, &out.denied}}) {
    for (const auto& [key, grants] : *from) {
      auto& list = (*into)[key];
      for (const auto& g : grants) {
        CompiledGrant c;
        c.local = g.local;
        for (const auto& w : g.windows) {
          auto glob = acl::Glob::parse(w);
          if (!glob) return tl::make_unexpected(glob.error());
          c.windows.push_back(std::move(*glob));
        }
        // Every remote grant leaves here with a URL pattern; allows() relies on that when it
        // dereferences url for a grant that is not local.
        if (!g.local) {
          auto pattern = url::UrlPattern::parse(g.url);
          if (!pattern) return tl::make_unexpected(pattern.error());
          c.url = std::move(*pattern);
        }
        list.push_back(std::move(c));
      }
    }
  }
  for (const auto& [plugin, scope] : table.global_scope) {
    auto& compiled = out.scopes[plugin];
    for (auto [values, into] : {std::pair{&scope.allow, &compiled.allow}, std::pair{&scope.deny, &compiled.deny}})
      for (const auto& v : *values) {
        // Only {"url": pattern} values say anything about addresses.
        if (!v.is_object() || !v.contains("url") || !v["url"].is_string()) continue;
        // Scope addresses are wildcards over the whole address, not URL patterns, so '*' runs
        // across '/' too. Values skipped above stay in the plain table and are still returned by
        // global_scope.
        auto glob = acl::Glob::parse(v["url"].get<std::string>());
        if (!glob) return tl::make_unexpected(glob.error());
        into->push_back(std::move(*glob));
      }
  }
  return out;
}

tl::expected<std::unique_ptr<Checker>, std::string> Checker::make(acl::Manifests manifests,
                                                                  acl::ResolvedTable table) {
  // Compiling reads the table, so it has to come before the table is moved into the checker.
  auto compiled = compile(table);
  if (!compiled) return tl::make_unexpected(compiled.error());
  return std::unique_ptr<Checker>(new Checker(std::move(manifests), std::move(table), std::move(*compiled)));
}

Checker::Checker(acl::Manifests manifests, acl::ResolvedTable table, Compiled compiled)
    : manifests_(std::move(manifests)), table_(std::move(table)), compiled_(std::move(compiled)) {}

bool Checker::allows(std::string_view command_key, const CallSite& site) const {
  std::shared_lock lock(mutex_);
  const bool local = local_page(site);
  // Parsed once for all grants. A page address that does not parse matches no remote grant, while
  // local grants depend only on the result of local_page.
  auto page = url::parse(site.page_url);
  auto matches = [&](const CompiledGrant& g) {
    // The window must match for local and remote grants alike; a grant with an empty window list
    // matches nothing.
    if (!std::any_of(g.windows.begin(), g.windows.end(), [&](const acl::Glob& w) { return w.matches(site.window_label); }))
      return false;
    if (g.local) return local;
    return page && g.url->matches(*page);
  };
  auto any = [&](const std::map<std::string, std::vector<CompiledGrant>, std::less<>>& grants) {
    auto it = grants.find(command_key);
    return it != grants.end() && std::any_of(it->second.begin(), it->second.end(), matches);
  };
  // One matching denial outweighs any number of allowing grants. A command found in neither map is
  // refused.
  if (any(compiled_.denied)) return false;
  return any(compiled_.allowed);
}

std::vector<json> Checker::global_scope(std::string_view plugin) const {
  std::shared_lock lock(mutex_);
  // The plain table's maps have no transparent comparison, so the lookup needs a std::string,
  // unlike those in the compiled maps.
  auto it = table_.global_scope.find(std::string(plugin));
  return it == table_.global_scope.end() ? std::vector<json>{} : it->second.allow;
}

bool Checker::in_global_scope(std::string_view plugin, std::string_view address) const {
  return scoped_address(plugin, address).has_value();
}

std::optional<std::string> Checker::scoped_address(std::string_view plugin, std::string_view address) const {
  std::shared_lock lock(mutex_);
  auto it = compiled_.scopes.find(plugin);
  if (it == compiled_.scopes.end()) return std::nullopt;
  // Match the parsed form, so "HTTPS://X" and "https://x" are one address.
  auto parsed = url::parse(address);
  if (!parsed) return std::nullopt;
  std::string href = parsed->href();
  auto hit = [&](const acl::Glob& g) { return g.matches(href); };
  const auto& scope = it->second;
  // Denials are tested first and win. An address that neither list matches is outside the scope.
  if (std::any_of(scope.deny.begin(), scope.deny.end(), hit)) return std::nullopt;
  if (!std::any_of(scope.allow.begin(), scope.allow.end(), hit)) return std::nullopt;
  // Returns the form that was matched, so a caller can go on with exactly the address that passed.
  return href;
}

tl::expected<void, std::string> Checker::add_capability(std::string_view json_text) {
  auto cap = acl::parse_capability(json_text);
  if (!cap) return tl::make_unexpected("invalid capability: " + cap.error());
  // Parsing needs no shared state and runs before the lock. The copy is taken under the exclusive
  // lock, or two additions at once could start from the same table and one would be lost.
  std::unique_lock lock(mutex_);
  acl::ResolvedTable next = table_;
  if (auto ok = acl::resolve_into(next, manifests_, *cap); !ok)
    return tl::make_unexpected("invalid capability: " + ok.error());
  auto compiled = compile(next);
  if (!compiled) return tl::make_unexpected("invalid capability: " + compiled.error());
  // Nothing is replaced until resolving and compiling have both succeeded, so a refused capability
  // leaves the checker as it was.
  table_ = std::move(next);
  compiled_ = std::move(*compiled);
  return {};
}

acl::ResolvedTable Checker::table() const {
  std::shared_lock lock(mutex_);
  return table_;
}

}  // namespace korvane_manifest::access
