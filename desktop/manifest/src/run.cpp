/*
 * Puts together the Context the shell starts with, from built-in tables and a few settings. The
 * inner function fills the config, parses the version, then takes or resolves the access table and
 * wraps it in a checker. A step that fails returns its error text, so no half-filled Context gets
 * out.
 */
#include "korvane_manifest/run.h"

#include "built.h"
#include "korvane_manifest/access.h"

namespace korvane_manifest {

using korvane_platform::shell::Asset;
using korvane_platform::shell::Context;
using nlohmann::json;

std::map<std::string, Asset> assets() {
  return {{"/index.html", Asset{built::INDEX_HTML_BROTLI.data(), built::INDEX_HTML_BROTLI.size()}}};
}

std::string_view update_pubkey() { return built::UPDATE_PUBKEY; }

namespace run {

tl::expected<Context, std::string> inner(std::map<std::string, Asset> assets, const Settings& settings) {
  Context context;
  auto& config = context.config;
  config.product_name = "Korvane";
  config.version = "0.1.8";
  config.identifier = "korvane.desktop";
  config.frontend_dist = "../blank";
  config.bundle_icons = {"icons/32x32.png", "icons/128x128.png", "icons/128x128@2x.png", "icons/icon.icns",
                         "icons/icon.ico"};
  config.global_page_api = true;

  json deep_link;
  deep_link["desktop"]["schemes"] = json::array({"korvane"});
  config.plugins["deep-link"] = std::move(deep_link);
  json updater;
  updater["endpoints"] = json::array({"https://" + std::string(settings.base_domain) + "/desktop/latest.json"});
  updater["pubkey"] = std::string(settings.update_pubkey);
  updater["windows"]["installMode"] = "passive";
  config.plugins["updater"] = std::move(updater);

  context.assets = std::make_unique<std::map<std::string, Asset>>(std::move(assets));

  // This repeats the text in config.version, so both must change together.
  auto version = parse_semver("0.1.8");
  if (!version) return tl::make_unexpected(version.error());
  context.package_info = {"Korvane", *version, "", "Korvane for Mac, Windows and Linux: the web app in its own window",
                          "korvane-desktop"};

  // The table built for this base domain is used as is; another base domain
  // (tests) resolves the same capability now.
  acl::ResolvedTable table;
  if (settings.base_domain == access::built_base_domain()) {
    table = access::built_table();
  } else if (auto ok = acl::resolve_into(table, access::manifests(), access::production(settings.base_domain)); !ok) {
    return tl::make_unexpected(ok.error());
  }
  // The table is moved into the checker here and must not be read afterwards.
  auto checker = access::Checker::make(access::manifests(), std::move(table));
  if (!checker) return tl::make_unexpected(checker.error());
  context.access = std::move(*checker);

  // At four bytes a pixel, a 32 by 32 RGBA icon takes 4096 bytes, so a new size must be changed
  // here too.
  context.default_window_icon = {32, 32, built::WINDOW_ICON_RGBA.data(), built::WINDOW_ICON_RGBA.size()};
  context.page_api_scripts = page_api_scripts();
  return context;
}

}  // namespace run
}  // namespace korvane_manifest
