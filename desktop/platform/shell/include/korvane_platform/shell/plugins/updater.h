// Updates: check an endpoint for a newer version, download its file (https
// only, size-limited, into memory), verify its minisign signature (Ed25519,
// prehashed "ED" with BLAKE2b-512 or legacy "Ed"), and install it by
// atomically replacing the program file.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <tl/expected.hpp>

#include "korvane_platform/shell/shell.h"

namespace korvane_platform::shell::updater {

struct Settings {
  std::vector<std::string> endpoints;
  std::string pubkey;  // base64 of a minisign public key (file or key line)
  std::string current_version;
  // The program file that install replaces; empty: /proc/self/exe.
  std::string target;
  std::size_t max_size = 512u * 1024 * 1024;
  // Test servers on 127.0.0.1 speak plain http; never on for real endpoints.
  bool allow_insecure_loopback = false;
  // Tests: the certificate authority to trust instead of the system's;
  // empty (always, for real endpoints): the system's.
  std::string ca_file;
};

struct Update {
  std::string version;
  std::string url;
  std::string signature;  // base64 of the minisign signature file
  std::string notes;
};

// Reads the manifest {"version", "notes"?, "platforms": {"linux-x86_64":
// {"url", "signature"}}} or the flat {"version", "url", "signature"}.
tl::expected<Update, Error> parse_manifest(std::string_view text, std::string_view platform);

// Verifies `data` against a minisign signature (the signature file's text,
// or its base64) and a public key (base64, key line or key file text).
tl::expected<void, Error> verify(std::string_view data, std::string_view signature, std::string_view pubkey);
// The same, giving the signed trusted comment.
tl::expected<std::string, Error> verified_comment(std::string_view data, std::string_view signature,
                                                  std::string_view pubkey);
// The version a trusted comment names: its one field "version:<v>" (fields
// are separated by tabs or spaces); none when it names none or two.
std::optional<std::string> signed_version(std::string_view comment);

// Semantic version comparison; an unparsable version is an error.
tl::expected<int, Error> compare_versions(std::string_view a, std::string_view b);

class Updater {
 public:
  explicit Updater(Settings settings);
  // None when the endpoint offers nothing newer.
  tl::expected<std::optional<Update>, Error> check() const;
  // Downloads and verifies; progress(chunk, total or 0), done() at the end.
  // An update verifies only when its signed trusted comment carries
  // "version:<its version>".
  tl::expected<std::string, Error> download(const Update& update,
                                            std::function<void(std::size_t, std::uint64_t)> progress = {},
                                            std::function<void()> done = {}) const;
  tl::expected<void, Error> verify(const Update& update, std::string_view bytes) const;
  tl::expected<void, Error> install(std::string_view bytes) const;
  const Settings& settings() const { return settings_; }

 private:
  Settings settings_;
};

class UpdaterPlugin : public Plugin {
 public:
  UpdaterPlugin() = default;
  std::string name() const override { return "updater"; }
  tl::expected<void, Error> initialize(AppHandle& app, const nlohmann::json& config) override;
  bool invoke(Invocation& call) override;
  // An updater from the configuration's "updater" entry.
  tl::expected<Updater, Error> updater() const;

 private:
  Settings settings_;
};

std::unique_ptr<UpdaterPlugin> init();

}  // namespace korvane_platform::shell::updater
