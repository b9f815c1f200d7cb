// The application context a shell is built from: configuration, assets,
// icon, package information, page API scripts and the access checker. The
// shell defines the layout; the application fills in the values.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>
#include <tl/expected.hpp>

namespace korvane_platform::shell {

// Where a page command comes from, as the shell saw it at dispatch: the
// calling window's label and the address its web view has committed.
struct CallSite {
  std::string window_label;
  std::string page_url;
  // A page the shell serves itself (its own asset origin); never about:,
  // data:, blob: or file:.
  bool local_page = false;
};

// Decides whether a page may call a command. Command keys are the bare name
// for the application's own commands and "plugin:<name>|<command>" for the
// shell's parts and plugins.
class AccessChecker {
 public:
  virtual ~AccessChecker() = default;
  virtual bool allows(std::string_view command_key, const CallSite& site) const = 0;
  // The global scope values a plugin was granted (for the opener: a list of
  // {"url": pattern} objects); an empty list when none.
  virtual std::vector<nlohmann::json> global_scope(std::string_view plugin) const = 0;
  // Whether a value lies inside a plugin's global scope (the opener asks
  // this of every address before opening it).
  virtual bool in_global_scope(std::string_view plugin, std::string_view url) const = 0;
  // The address in the form that was matched (parsed and serialized again)
  // when it lies inside the plugin's global scope; none otherwise. What is
  // opened is this form, never the text a page gave.
  virtual std::optional<std::string> scoped_address(std::string_view plugin, std::string_view url) const = 0;
  // Resolves a capability given as JSON text against the same manifests and
  // adds its grants; an error text when it does not parse or resolve.
  virtual tl::expected<void, std::string> add_capability(std::string_view json_text) = 0;
};

struct SemanticVersion {
  std::uint64_t major = 0, minor = 0, patch = 0;
  std::string pre_release;  // empty: none
  std::string build;        // empty: none
};

struct PackageInfo {
  std::string name;
  SemanticVersion version;
  std::string authors;
  std::string description;
  std::string package_name;
};

struct Icon {
  std::uint32_t width = 0, height = 0;
  const std::uint8_t* rgba = nullptr;  // width * height * 4 bytes, used in place
  std::size_t size = 0;
};

struct Config {
  std::string product_name;
  std::string version;
  std::string identifier;
  std::string frontend_dist;
  std::vector<std::string> bundle_icons;
  bool global_page_api = true;
  // Plugin name -> settings; objects keep their keys in sorted order.
  std::map<std::string, nlohmann::json> plugins;
};

// One embedded asset, stored compressed (Brotli).
struct Asset {
  const std::uint8_t* data = nullptr;
  std::size_t size = 0;
};

struct Context {
  Config config;
  std::unique_ptr<std::map<std::string, Asset>> assets;
  Icon default_window_icon;
  PackageInfo package_info;
  std::unique_ptr<AccessChecker> access;
  std::vector<std::string_view> page_api_scripts;
};

}  // namespace korvane_platform::shell
