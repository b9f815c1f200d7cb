/*
 * Reads manifests and capabilities from strict JSON and resolves a capability into a table from
 * command key to grants. resolve_into follows each permission reference through expand, which
 * opens default sets until only commands and scopes remain, and then writes one grant per command
 * for local pages and for each remote URL. Reading checks shape and types only; whether a
 * referenced permission exists is found out when resolving. Errors come back as values, and a
 * failed resolve leaves the caller's table untouched. Glob, the wildcard matcher, stands apart
 * from this and is used by the access checker for windows and scope addresses.
 */
#include "korvane_manifest/acl.h"

#include <algorithm>
#include <set>

#include "strict_json.h"

namespace korvane_manifest::acl {
namespace {

using nlohmann::json;

// One item of another type refuses the whole list; `what` opens the error message so the user can
// find the place.
tl::expected<std::vector<std::string>, std::string> string_list(const json& value, std::string_view what) {
  if (!value.is_array()) return tl::make_unexpected(std::string(what) + " must be a list of texts");
  std::vector<std::string> out;
  for (const auto& item : value) {
    if (!item.is_string()) return tl::make_unexpected(std::string(what) + " must be a list of texts");
    out.push_back(item.get<std::string>());
  }
  return out;
}

// Refusing unknown keys turns a slip such as "window" for "windows" into an error instead of a
// setting that silently has no effect.
tl::expected<void, std::string> only_keys(const json& object, std::initializer_list<std::string_view> keys,
                                          std::string_view what) {
  for (const auto& [key, value] : object.items()) {
    bool known = false;
    for (auto k : keys) known = known || key == k;
    if (!known) return tl::make_unexpected(std::string(what) + " has an unknown key \"" + key + "\"");
  }
  return {};
}

// "core:window" becomes "window"; a key without the prefix is returned unchanged. Command keys and
// global scopes both use this short name, so the two stay in step.
std::string plugin_name(std::string_view manifest) {
  if (manifest.substr(0, 5) == "core:") manifest.remove_prefix(5);
  return std::string(manifest);
}

// Collects what the references lead to, in the order reached and with repeats. The scope pointers
// point into the manifests given to expand, which must outlive this.
struct Expanded {
  std::vector<std::pair<std::string, std::string>> allowed;  // (manifest, command)
  std::vector<std::pair<std::string, std::string>> denied;
  std::vector<std::pair<std::string, const Scope*>> scopes;  // (manifest, scope)
};

// Follows one reference and appends to out. `visiting` holds the sets open on the current path,
// which is how a loop between sets is noticed.
tl::expected<void, std::string> expand(const Manifests& manifests, std::string_view manifest_key,
                                       std::string_view identifier, Expanded& out,
                                       std::set<std::string>& visiting) {
  std::string reference = std::string(manifest_key) + ":" + std::string(identifier);
  auto m = manifests.find(std::string(manifest_key));
  if (m == manifests.end()) return tl::make_unexpected("unknown permission \"" + reference + "\"");
  const Manifest& manifest = m->second;
  // Only "default" can name a set. In a manifest without a default set, the word is looked up as
  // an ordinary permission.
  if (identifier == "default" && manifest.default_set) {
    // A failed insert means this set is already open further up the path, and following it again
    // would never end.
    if (!visiting.insert(reference).second) return tl::make_unexpected("permission set \"" + reference + "\" contains itself");
    for (const auto& member : manifest.default_set->members) {
      // The last colon is the divider because manifest keys may contain one:
      // "core:window:allow-close" gives "core:window" and "allow-close". A member without a colon
      // belongs to this same manifest.
      auto colon = member.rfind(':');
      auto ok = colon == std::string::npos
                    ? expand(manifests, manifest_key, member, out, visiting)
                    : expand(manifests, std::string_view(member).substr(0, colon),
                             std::string_view(member).substr(colon + 1), out, visiting);
      if (!ok) return ok;
    }
    // Closing the set allows it to be reached again by another branch; only a set inside itself is
    // an error.
    visiting.erase(reference);
    return {};
  }
  auto p = manifest.permissions.find(std::string(identifier));
  if (p == manifest.permissions.end()) return tl::make_unexpected("unknown permission \"" + reference + "\"");
  const Permission& permission = p->second;
  for (const auto& c : permission.commands_allowed) out.allowed.emplace_back(manifest_key, c);
  for (const auto& c : permission.commands_denied) out.denied.emplace_back(manifest_key, c);
  // The pointer stays valid because the manifests are const and are not copied on the way.
  if (permission.scope && permission.commands_allowed.empty() && permission.commands_denied.empty())
    out.scopes.emplace_back(manifest_key, &*permission.scope);
  return {};
}

// A command gets one grant if the capability is local plus one per remote URL, so a local
// capability with two URLs adds three. Each grant carries the capability's full window list.
void add_grants(std::map<std::string, std::vector<Grant>>& into,
                const std::vector<std::pair<std::string, std::string>>& commands, const Capability& capability) {
  std::set<std::string> seen;
  for (const auto& [manifest, command] : commands) {
    std::string key = command_key(manifest, command);
    // A command named directly and again through a default set is granted once. The set lives for
    // one call only, so a later capability with the same command still appends its own grants.
    if (!seen.insert(key).second) continue;
    auto& grants = into[key];
    if (capability.local) grants.push_back({true, {}, capability.windows});
    for (const auto& url : capability.remote_urls) grants.push_back({false, url, capability.windows});
  }
}

// Compares whole JSON values and keeps the order of first appearance. Resolving the same
// capability twice therefore repeats grants but not scope values.
void add_unique(std::vector<json>& into, const std::vector<json>& values) {
  for (const auto& v : values)
    if (std::find(into.begin(), into.end(), v) == into.end()) into.push_back(v);
}

}  // namespace

std::string permission_identifier(std::string_view prefix, std::string_view command) {
  std::string out(prefix);
  out += '-';
  // "allow" with "drive_status" gives "allow-drive-status". The mapping is not reversible: "a_b"
  // and "a-b" share an identifier, and manifest_from_json refuses a manifest that lists both.
  for (char c : command) out += c == '_' ? '-' : c;
  return out;
}

// "core:window" with "set_title" gives "plugin:window|set_title". Underscores in the command stay,
// unlike in permission identifiers.
std::string command_key(std::string_view manifest, std::string_view command) {
  if (manifest == APP_MANIFEST) return std::string(command);
  return "plugin:" + plugin_name(manifest) + "|" + std::string(command);
}

tl::expected<std::pair<std::string, Manifest>, std::string> manifest_from_json(std::string_view json_text) {
  auto parsed = strict_json::parse(json_text);
  if (!parsed) return tl::make_unexpected(parsed.error());
  const json& doc = *parsed;
  if (!doc.is_object()) return tl::make_unexpected("a manifest must be an object");
  if (auto ok = only_keys(doc, {"manifest", "commands", "default", "permissions"}, "manifest"); !ok)
    return tl::make_unexpected(ok.error());
  // The presence test must come first, as operator[] on a const JSON object requires the key to
  // exist. The same order is kept throughout this parser.
  if (!doc.contains("manifest") || !doc["manifest"].is_string() || doc["manifest"].get<std::string>().empty())
    return tl::make_unexpected("a manifest needs its key in \"manifest\"");
  std::string key = doc["manifest"];
  Manifest manifest;
  auto add = [&](Permission p) -> tl::expected<void, std::string> {
    // The identifier is copied before the move because the error message still needs it
    // afterwards.
    std::string id = p.identifier;
    if (!manifest.permissions.emplace(id, std::move(p)).second)
      return tl::make_unexpected(key + ": permission \"" + id + "\" appears twice");
    return {};
  };
  if (doc.contains("commands")) {
    auto commands = string_list(doc["commands"], key + ": \"commands\"");
    if (!commands) return tl::make_unexpected(commands.error());
    for (const auto& c : *commands) {
      // The fields are identifier, allowed commands, denied commands and scope, so the two lines
      // differ in which list gets the command.
      if (auto ok = add({permission_identifier("allow", c), {c}, {}, {}}); !ok) return tl::make_unexpected(ok.error());
      if (auto ok = add({permission_identifier("deny", c), {}, {c}, {}}); !ok) return tl::make_unexpected(ok.error());
    }
  }
  if (doc.contains("permissions")) {
    if (!doc["permissions"].is_object()) return tl::make_unexpected(key + ": \"permissions\" must be an object");
    // These share one map with the permissions generated from "commands", so a written "allow-..."
    // that a listed command already produced is refused as a duplicate.
    for (const auto& [id, body] : doc["permissions"].items()) {
      std::string where = key + ": \"" + id + "\"";
      if (!body.is_object()) return tl::make_unexpected(where + " must be an object");
      if (auto ok = only_keys(body, {"commands", "scope"}, where); !ok) return tl::make_unexpected(ok.error());
      Permission p{id, {}, {}, {}};
      if (body.contains("commands")) {
        const json& c = body["commands"];
        if (!c.is_object()) return tl::make_unexpected(where + ": \"commands\" must be an object");
        if (auto ok = only_keys(c, {"allow", "deny"}, where); !ok) return tl::make_unexpected(ok.error());
        if (c.contains("allow")) {
          auto l = string_list(c["allow"], where);
          if (!l) return tl::make_unexpected(l.error());
          p.commands_allowed = *l;
        }
        if (c.contains("deny")) {
          auto l = string_list(c["deny"], where);
          if (!l) return tl::make_unexpected(l.error());
          p.commands_denied = *l;
        }
      }
      if (body.contains("scope")) {
        const json& s = body["scope"];
        if (!s.is_object()) return tl::make_unexpected(where + ": \"scope\" must be an object");
        if (auto ok = only_keys(s, {"allow", "deny"}, where); !ok) return tl::make_unexpected(ok.error());
        Scope scope;
        for (auto [name, into] : {std::pair{"allow", &scope.allow}, std::pair{"deny", &scope.deny}}) {
          // A missing side leaves its list empty; the scope itself still counts as present.
          if (!s.contains(name)) continue;
          if (!s[name].is_array()) return tl::make_unexpected(where + ": scope values must be a list");
          into->assign(s[name].begin(), s[name].end());
        }
        p.scope = std::move(scope);
      }
      if (auto ok = add(std::move(p)); !ok) return tl::make_unexpected(ok.error());
    }
  }
  if (doc.contains("default")) {
    auto members = string_list(doc["default"], key + ": \"default\"");
    if (!members) return tl::make_unexpected(members.error());
    // Members are stored as written. A name that does not exist is only reported once expand
    // reaches it.
    manifest.default_set = PermissionSet{"default", "", *members};
  }
  return std::pair{key, std::move(manifest)};
}

tl::expected<Capability, std::string> parse_capability(std::string_view json_text) {
  auto parsed = strict_json::parse(json_text);
  if (!parsed) return tl::make_unexpected(parsed.error());
  const json& doc = *parsed;
  if (!doc.is_object()) return tl::make_unexpected("a capability must be an object");
  if (auto ok = only_keys(doc, {"$schema", "identifier", "description", "local", "windows", "webviews", "remote",
                                "permissions"},
                          "capability");
      !ok)
    return tl::make_unexpected(ok.error());
  Capability cap;
  // Types are settled before any value is read, since get<std::string>() throws on a value that is
  // not a text.
  for (const char* text_key : {"$schema", "identifier", "description"})
    if (doc.contains(text_key) && !doc[text_key].is_string())
      return tl::make_unexpected(std::string("capability: \"") + text_key + "\" must be a text");
  if (!doc.contains("identifier") || doc["identifier"].get<std::string>().empty())
    return tl::make_unexpected("capability: needs an \"identifier\"");
  cap.identifier = doc["identifier"];
  if (doc.contains("description")) cap.description = doc["description"];
  if (doc.contains("local")) {
    if (!doc["local"].is_boolean()) return tl::make_unexpected("capability: \"local\" must be true or false");
    cap.local = doc["local"];
  }
  if (doc.contains("windows")) {
    auto w = string_list(doc["windows"], "capability: \"windows\"");
    if (!w) return tl::make_unexpected(w.error());
    cap.windows = *w;
  }
  if (doc.contains("webviews")) {
    auto w = string_list(doc["webviews"], "capability: \"webviews\"");
    if (!w) return tl::make_unexpected(w.error());
    // Every window here has one web view; patterns for them would be ignored silently.
    if (!w->empty()) return tl::make_unexpected("capability: webview patterns are not supported");
  }
  // Catches a missing list and an empty one alike; a grant without windows could never match a
  // call.
  if (cap.windows.empty()) return tl::make_unexpected("capability: needs at least one window");
  if (doc.contains("remote")) {
    const json& r = doc["remote"];
    if (!r.is_object()) return tl::make_unexpected("capability: \"remote\" must be an object");
    if (auto ok = only_keys(r, {"urls"}, "capability: \"remote\""); !ok) return tl::make_unexpected(ok.error());
    if (r.contains("urls")) {
      auto u = string_list(r["urls"], "capability: \"remote\" \"urls\"");
      if (!u) return tl::make_unexpected(u.error());
      cap.remote_urls = *u;
    }
  }
  if (doc.contains("permissions")) {
    auto p = string_list(doc["permissions"], "capability: \"permissions\"");
    if (!p) return tl::make_unexpected(p.error());
    cap.permissions = *p;
  }
  // Remote URLs and permissions may both be absent, and neither has been parsed or looked up yet.
  return cap;
}

tl::expected<void, std::string> resolve_into(ResolvedTable& table, const Manifests& manifests,
                                             const Capability& capability) {
  Expanded expanded;
  for (const auto& reference : capability.permissions) {
    std::set<std::string> visiting;
    // Divided at the last colon as in expand; a reference without one means the application's own
    // manifest.
    auto colon = reference.rfind(':');
    auto ok = colon == std::string::npos
                  ? expand(manifests, APP_MANIFEST, reference, expanded, visiting)
                  : expand(manifests, std::string_view(reference).substr(0, colon),
                           std::string_view(reference).substr(colon + 1), expanded, visiting);
    if (!ok) return ok;
  }
  // Work on a copy so a failure leaves the table as it was.
  ResolvedTable next = table;
  add_grants(next.allowed, expanded.allowed, capability);
  add_grants(next.denied, expanded.denied, capability);
  for (const auto& [manifest, scope] : expanded.scopes) {
    // Stored under the short plugin name, the form in which the checker looks scopes up.
    auto& global = next.global_scope[plugin_name(manifest)];
    add_unique(global.allow, scope->allow);
    add_unique(global.deny, scope->deny);
  }
  // Reflects the manifests that were passed in, not whether this capability grants an application
  // command.
  next.has_app_manifest = manifests.count(std::string(APP_MANIFEST)) > 0;
  table = std::move(next);
  return {};
}

Capability for_base_domain(const Capability& capability, std::string_view base_domain) {
  static constexpr std::string_view MARK = "{base-domain}";
  Capability out = capability;
  for (auto& url : out.remote_urls)
    for (auto at = url.find(MARK); at != std::string::npos; at = url.find(MARK, at + base_domain.size()))
      url.replace(at, MARK.size(), base_domain);
  // Only the exact text "localhost" counts. Two patterns are added because the wildcard one covers
  // just the hosts below it.
  if (base_domain == "localhost") {
    out.remote_urls.emplace_back("http://localhost:*");
    out.remote_urls.emplace_back("http://*.localhost:*");
  }
  return out;
}

tl::expected<Glob, std::string> Glob::parse(std::string_view pattern) {
  Glob glob;
  for (std::size_t i = 0; i < pattern.size(); ++i) {
    char c = pattern[i];
    if (c == '*') {
      glob.tokens_.push_back({Token::AnyRun});
    } else if (c == '?') {
      glob.tokens_.push_back({Token::AnyOne});
    } else if (c == '\\') {
      // The character after a backslash is taken literally, so "\*" matches a star; a backslash at
      // the very end has nothing to escape.
      if (i + 1 == pattern.size()) return tl::make_unexpected("pattern \"" + std::string(pattern) + "\" ends in an escape");
      glob.tokens_.push_back({Token::Literal, pattern[++i]});
    } else if (c == '[') {
      Token t{Token::Class};
      std::size_t j = i + 1;
      if (j < pattern.size() && (pattern[j] == '!' || pattern[j] == '^')) {
        t.negated = true;
        ++j;
      }
      // A ']' in first place is a member and not the end, so "[]a]" matches ']' or 'a'. The same
      // holds after '!' or '^'.
      bool first = true;
      for (; j < pattern.size() && (first || pattern[j] != ']'); ++j, first = false) {
        char lo = pattern[j], hi = lo;
        // "[a-f]" is read as one range and j skips to the 'f'. In "[a-]" the dash stands before
        // the closing bracket, so it is a plain member. A backslash has no special meaning inside
        // a class.
        if (j + 2 < pattern.size() && pattern[j + 1] == '-' && pattern[j + 2] != ']') {
          hi = pattern[j + 2];
          j += 2;
        }
        if (hi < lo) return tl::make_unexpected("pattern \"" + std::string(pattern) + "\" has a reversed range");
        t.ranges.emplace_back(lo, hi);
      }
      if (j >= pattern.size()) return tl::make_unexpected("pattern \"" + std::string(pattern) + "\" has an unclosed '['");
      glob.tokens_.push_back(std::move(t));
      // Leaves i on the closing bracket; the loop's own step then moves past it.
      i = j;
    } else {
      glob.tokens_.push_back({Token::Literal, c});
    }
  }
  return glob;
}

// reach[i] says whether the tokens handled so far can use up exactly the first i characters. For
// "a*c" on "abc" the reachable positions go from 0 to 1, then to 1, 2 and 3, then to 3, which is
// the full length, so it matches. The work is bounded by tokens times text length, with no
// backtracking.
bool Glob::matches(std::string_view text) const {
  std::vector<char> reach(text.size() + 1, 0), next;
  reach[0] = 1;
  for (const Token& t : tokens_) {
    next.assign(text.size() + 1, 0);
    for (std::size_t i = 0; i <= text.size(); ++i) {
      if (!reach[i]) continue;
      if (t.kind == Token::AnyRun) {
        // A star may take nothing or any amount, so every position from i on is reachable. The
        // first reachable i covers all later ones, hence the break.
        std::fill(next.begin() + static_cast<std::ptrdiff_t>(i), next.end(), 1);
        break;
      }
      // Every other token needs a character, so a path that has used up the text ends here.
      if (i == text.size()) continue;
      char c = text[i];
      // Matching goes byte by byte, so '?' takes one byte and a longer UTF-8 character needs
      // several.
      bool ok = t.kind == Token::AnyOne || (t.kind == Token::Literal && c == t.literal);
      if (t.kind == Token::Class) {
        bool in = false;
        for (auto [lo, hi] : t.ranges) in = in || (c >= lo && c <= hi);
        ok = in != t.negated;
      }
      if (ok) next[i + 1] = 1;
    }
    reach.swap(next);
  }
  // The whole text has to be used up; a pattern that fits only the beginning does not match. An
  // empty pattern matches only empty text.
  return reach[text.size()] != 0;
}

}  // namespace korvane_manifest::acl
