/*
 * Checks the access-control data and the code that turns it into a lookup table. Manifests list
 * the permissions that exist, a capability names some of them for certain windows and origins, and
 * resolve_into combines the two into a table keyed by command. The tests pin that catalogue, the
 * table for several base domains, the table stored with the build, and the refusal of bad
 * references, capability texts and glob patterns. Many expectations are exact counts or ordered
 * lists, so adding a command or permission means updating several of them together.
 */
#include <gtest/gtest.h>

#include <algorithm>

#include "korvane_manifest/access.h"

namespace {

using namespace korvane_manifest;

// Returns the complete list of command keys that the production capability should open. The list
// is compared element by element with the keys of the resolved table in iteration order, so
// entries must stay in byte order: the drive commands, then the plugin keys by plugin and command,
// then show_download. A new command goes in at its sorted place, not at the end.
std::vector<std::string> expected_keys() {
  std::vector<std::string> keys = {"close_window", "drive_connect", "drive_forget", "drive_status"};
  // Builds keys in the form the table uses, so plugin "opener" with command "open_url" becomes
  // "plugin:opener|open_url". The application's own commands have no such prefix and are pushed
  // directly.
  auto add = [&](const std::string& plugin, std::initializer_list<const char*> commands) {
    for (const char* c : commands) keys.push_back("plugin:" + plugin + "|" + c);
  };
  add("app", {"bundle_type", "identifier", "name", "register_listener", "remove_listener",
              "supports_multiple_windows", "toolkit_version", "version"});
  add("event", {"emit", "emit_to", "listen", "unlisten"});
  add("image", {"from_bytes", "from_path", "new", "rgba", "size"});
  add("menu", {"append", "create_default", "get", "insert", "is_checked", "is_enabled", "items", "new", "popup",
               "prepend", "remove", "remove_at", "set_accelerator", "set_as_app_menu", "set_as_help_menu_for_nsapp",
               "set_as_window_menu", "set_as_windows_menu_for_nsapp", "set_checked", "set_enabled", "set_icon",
               "set_text", "text"});
  add("notification", {"batch", "cancel", "check_permissions", "create_channel", "delete_channel", "get_active",
                       "get_pending", "is_permission_granted", "list_channels", "notify", "permission_state",
                       "register_action_types", "register_listener", "remove_active", "remove_listener",
                       "request_permission", "show"});
  // Just one opener command is expected although the opener's default set has three members,
  // because the capability names single opener permissions instead of that set.
  add("opener", {"open_url"});
  add("path", {"basename", "dirname", "extname", "is_absolute", "join", "normalize", "resolve", "resolve_directory"});
  add("resources", {"close"});
  add("tray", {"get_by_id", "new", "remove_by_id", "set_icon", "set_icon_as_template", "set_icon_with_as_template",
               "set_menu", "set_show_menu_on_left_click", "set_temp_dir_path", "set_title", "set_tooltip",
               "set_visible"});
  add("webview", {"get_all_webviews", "internal_toggle_devtools", "webview_position", "webview_size"});
  // These 31 commands are the 28 from the default window set plus start_dragging,
  // request_user_attention and set_badge_count, which the capability grants one by one.
  add("window", {"activity_name", "available_monitors", "current_monitor", "cursor_position", "get_all_windows",
                 "inner_position", "inner_size", "internal_toggle_maximize", "is_always_on_top", "is_closable",
                 "is_decorated", "is_enabled", "is_focused", "is_fullscreen", "is_maximizable", "is_maximized",
                 "is_minimizable", "is_minimized", "is_resizable", "is_visible", "monitor_from_point",
                 "outer_position", "outer_size", "primary_monitor", "request_user_attention", "scale_factor",
                 "scene_identifier", "set_badge_count", "start_dragging", "theme", "title"});
  // Added last because "s" sorts after the "p" of the plugin keys.
  keys.push_back("show_download");
  return keys;
}

// Pins the size of each manifest, so a permission that is lost or added shows up here under its
// manifest's name before it changes the resolved tables.
TEST(Catalogue, HoldsTheManifestsWithTheirCounts) {
  struct Row {
    const char* key;
    std::size_t permissions;
    int default_members;  // -1: no default set
  };
  // Rows follow the key order of the manifest map, since both are walked side by side.
  // "__app-acl__" comes first because an underscore sorts before lowercase letters.
  const Row rows[] = {{"__app-acl__", 10, -1}, {"autostart", 6, 3},     {"core", 0, 9},         {"core:app", 32, 8},
                      {"core:event", 8, 4},    {"core:image", 10, 5},   {"core:menu", 44, 22},  {"core:path", 16, 8},
                      {"core:resources", 2, 1}, {"core:tray", 24, 12},  {"core:webview", 36, 4}, {"core:window", 158, 28},
                      {"deep-link", 8, 1},     {"notification", 34, 17}, {"opener", 7, 3},      {"updater", 8, 4},
                      {"window-state", 6, 3}};
  auto manifests = access::manifests();
  // Has to be fatal: the loop below advances the map iterator once per row, and with fewer
  // manifests than rows it would run past the end.
  ASSERT_EQ(manifests.size(), std::size(rows));
  std::size_t total = 0;
  auto it = manifests.begin();
  for (const auto& row : rows) {
    ASSERT_EQ(it->first, row.key);
    EXPECT_EQ(it->second.permissions.size(), row.permissions) << row.key;
    // A missing default set is a different state from an empty one, so -1 asks for absence while 0
    // would ask for a set without members.
    if (row.default_members < 0) {
      EXPECT_FALSE(it->second.default_set) << row.key;
    } else {
      ASSERT_TRUE(it->second.default_set) << row.key;
      EXPECT_EQ(it->second.default_set->members.size(), static_cast<std::size_t>(row.default_members)) << row.key;
    }
    total += it->second.permissions.size();
    ++it;
  }
  EXPECT_EQ(total, 409u);
  // This permission opens no command by itself. It contributes only a scope, the list of URL
  // patterns the opener accepts, so it has to be granted along with a permission that allows the
  // command.
  const auto& scoped = manifests.at("opener").permissions.at("allow-default-urls");
  EXPECT_TRUE(scoped.commands_allowed.empty());
  EXPECT_EQ(nlohmann::json(scoped.scope->allow).dump(),
            R"([{"url":"mailto:*"},{"url":"tel:*"},{"url":"http://*"},{"url":"https://*"}])");
}

// Guards against the stored table drifting from the manifests. It resolves the production
// capability again for the base domain of the build and expects the same grants, so a change to
// either the manifests or the capability requires the stored table to be updated too.
TEST(ResolvedTable, BuiltTableIsTheRunTimeResolution) {
  acl::ResolvedTable resolved;
  ASSERT_TRUE(acl::resolve_into(resolved, access::manifests(), access::production(access::built_base_domain())));
  auto built = access::built_table();
  EXPECT_EQ(built.allowed, resolved.allowed);
  EXPECT_EQ(built.denied, resolved.denied);
  ASSERT_EQ(built.global_scope.size(), resolved.global_scope.size());
  EXPECT_EQ(built.global_scope.at("opener").allow, resolved.global_scope.at("opener").allow);
  EXPECT_TRUE(built.has_app_manifest);
}

// Each key must carry the same three grants in this order: local pages, subdomains of the base
// domain, then the base domain itself. With 118 keys that makes 118 * 3 = 354 grants.
TEST(ResolvedTable, GrantsTheListedKeysThreeTimesEach) {
  acl::ResolvedTable table;
  ASSERT_TRUE(acl::resolve_into(table, access::manifests(), access::production("korvane.example")));
  std::vector<std::string> keys;
  std::size_t grants = 0;
  // The first member says whether the grant is for local pages. Such a grant has an empty URL,
  // while the remote ones carry the origin pattern. The window patterns are the same in all three.
  const std::vector<acl::Grant> expected = {{true, "", {"main", "popup-*"}},
                                            {false, "https://*.korvane.example", {"main", "popup-*"}},
                                            {false, "https://korvane.example", {"main", "popup-*"}}};
  for (const auto& [key, list] : table.allowed) {
    keys.push_back(key);
    EXPECT_EQ(list, expected) << key;
    grants += list.size();
  }
  EXPECT_EQ(keys, expected_keys());
  // Equality with expected_keys alone would also pass if both lists shared the same wrong order,
  // so the sorting is checked separately.
  EXPECT_TRUE(std::is_sorted(keys.begin(), keys.end()));
  EXPECT_EQ(keys.size(), 118u);
  EXPECT_EQ(grants, 354u);
  EXPECT_TRUE(table.denied.empty());
  // Of the granted permissions, only those of the opener leave a global scope, with four allowed
  // patterns and nothing denied.
  ASSERT_EQ(table.global_scope.size(), 1u);
  EXPECT_EQ(table.global_scope.at("opener").allow.size(), 4u);
  EXPECT_TRUE(table.global_scope.at("opener").deny.empty());
}

// For the base domain "localhost" the usual three grants are followed by two plain http ones with
// a wildcard port, giving five per key. One key is enough to look at here, while the key count of
// 118 shows that the set of commands does not depend on the domain.
TEST(ResolvedTable, LocalhostBuildsAlsoGrantPlainHttp) {
  acl::ResolvedTable table;
  ASSERT_TRUE(acl::resolve_into(table, access::manifests(), access::production("localhost")));
  ASSERT_EQ(table.allowed.size(), 118u);
  std::vector<std::string> urls;
  for (const auto& g : table.allowed.at("drive_status")) urls.push_back(g.url);
  EXPECT_EQ(urls, (std::vector<std::string>{"", "https://*.localhost", "https://localhost", "http://localhost:*",
                                            "http://*.localhost:*"}));
}

// Resolution is all or nothing. The capability lists a valid permission before the bad reference,
// so a resolver that wrote grants as it went would leave an extra drive_status entry behind, and
// the comparison with the earlier copy would fail.
TEST(Resolve, BadReferencesLeaveTheTableAlone) {
  auto manifests = access::manifests();
  // A set that contains itself. Resolving it has to end with an error instead of recursing
  // forever. The production capability still resolves with this manifest present because it never
  // refers to it.
  manifests["loop"].default_set = acl::PermissionSet{"default", "", {"loop:default"}};
  // The four references fail in different ways: an unknown permission without a manifest prefix,
  // an unknown manifest, an unknown permission in a known manifest, and a cycle.
  for (const char* reference : {"allow-nothing", "nowhere:default", "core:window:allow-teleport", "loop:default"}) {
    acl::ResolvedTable table;
    ASSERT_TRUE(acl::resolve_into(table, manifests, access::production("korvane.example")));
    auto before = table.allowed;
    acl::Capability cap{"extra", "", true, {"main"}, {"https://x.example"}, {"allow-drive-status", reference}};
    EXPECT_FALSE(acl::resolve_into(table, manifests, cap)) << reference;
    EXPECT_EQ(table.allowed, before) << reference;
  }
}

// The parser is strict about shape: it refuses unknown members, wrong types and missing required
// members instead of ignoring or defaulting them. The repeated identifier needs a check of its own
// because JSON syntax permits it, and the last text nests arrays many levels deep where a string
// belongs.
TEST(Capability, RefusesMalformedTexts) {
  const char* bad[] = {
      "not json",
      "[]",
      R"({"identifier": "x", "identifier": "y", "windows": ["main"]})",
      R"({"identifier": "x", "windows": ["main"], "surprise": 1})",
      R"({"identifier": 7, "windows": ["main"]})",
      R"({"windows": ["main"]})",
      R"({"identifier": "x"})",
      R"({"identifier": "x", "windows": "main"})",
      R"({"identifier": "x", "windows": ["main"], "local": "yes"})",
      R"({"identifier": "x", "windows": ["main"], "webviews": ["w"]})",
      R"({"identifier": "x", "windows": ["main"], "remote": {"urls": [1]}})",
      R"({"identifier": "x", "windows": ["main"], "permissions": [{"identifier": "allow-drive-status"}]})",
      R"({"identifier": "x", "windows": ["main"], "remote": {"urls": [[[[[[[[[[[[[[[[[[["x"]]]]]]]]]]]]]]]]]]]}})",
  };
  for (const char* text : bad) EXPECT_FALSE(acl::parse_capability(text)) << text;
}

// The generated text is compared character for character, including indentation and member order,
// so a change of formatting fails here as well as a change of permissions. The domain appears
// twice, once with a wildcard for its subdomains and once alone.
TEST(Capability, StagingTextIsTheProductionGrantForTheStagingDomain) {
  EXPECT_EQ(access::staging_capability("staging.korvane.example"), R"({
  "$schema": "./gen/schemas/remote-schema.json",
  "identifier": "staging",
  "description": "Staging builds, whose app URL (set through KORVANE_URL) is the staging web app's address, grant the same command permissions to the staging domain, so that production builds never expose the desktop commands to staging origins.",
  "windows": [
    "main",
    "popup-*"
  ],
  "remote": {
    "urls": [
      "https://*.staging.korvane.example",
      "https://staging.korvane.example"
    ]
  },
  "permissions": [
    "core:default",
    "core:window:allow-start-dragging",
    "core:window:allow-request-user-attention",
    "core:window:allow-set-badge-count",
    "notification:default",
    "opener:allow-open-url",
    "opener:allow-default-urls",
    "allow-drive-connect",
    "allow-drive-forget",
    "allow-drive-status",
    "allow-close-window",
    "allow-show-download"
  ]
})");
  auto cap = acl::parse_capability(access::staging_capability("staging.korvane.example"));
  ASSERT_TRUE(cap);
  // The text has no "local" member, so this also pins the parser's default: a capability covers
  // local pages unless it says otherwise.
  EXPECT_TRUE(cap->local);
}

// Patterns must cover the whole text and respect case, so "main" matches neither "main2" nor
// "Main". A star may match nothing, which is why "popup-*" accepts "popup-" but not "popup", and a
// question mark needs exactly one character. The access rules rely on this to tell window labels
// apart.
TEST(Glob, MatchesLikeTheShell) {
  struct Case {
    const char* pattern;
    const char* text;
    bool matches;
  };
  const Case cases[] = {{"main", "main", true},       {"main", "main2", false},     {"main", "Main", false},
                        {"popup-*", "popup-0123456789abcdef", true},            {"popup-*", "popup-", true},
                        {"popup-*", "popup", false},  {"popup-*", "xpopup-1", false}, {"a?c", "abc", true},
                        {"a?c", "ac", false},         {"[!a]x", "bx", true},        {"[!a]x", "ax", false},
                        {"[a-c]*", "cat", true},      {"\\*", "*", true},           {"\\*", "x", false}};
  for (const auto& c : cases) {
    auto g = acl::Glob::parse(c.pattern);
    ASSERT_TRUE(g) << c.pattern;
    EXPECT_EQ(g->matches(c.text), c.matches) << c.pattern << " vs " << c.text;
  }
  // An unclosed class, a trailing backslash and a reversed range are errors at parse time, not
  // patterns that quietly match nothing.
  for (const char* bad : {"[abc", "popup-\\", "[z-a]"}) EXPECT_FALSE(acl::Glob::parse(bad)) << bad;
}

}  // namespace
