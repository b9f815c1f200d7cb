// Connecting a workspace's Drive: the browser-style sign-in with a proof key,
// the settings file "drive.json" that lists connected workspaces, and the
// page commands that start, end and show a connection.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <tl/expected.hpp>

#include <korvane_platform/shell/shell.h>

#include "url.h"

namespace korvane_desktop_lib {

namespace drive {

// -- the settings file --

inline constexpr std::string_view SETTINGS_FILE = "drive.json";
inline constexpr std::string_view SAVE_FAILED = "Couldn't save the settings";

struct Connected {
  std::string origin;
  std::optional<std::string> user_id;
  friend bool operator==(const Connected&, const Connected&) = default;
};

struct Config {
  std::vector<Connected> workspaces;
  friend bool operator==(const Config&, const Config&) = default;
};

struct Problem {
  std::string text;
  const std::string& to_string() const { return text; }
};

// Every failure reads as an empty list.
Config load(const std::filesystem::path& folder);
// Written whole to a temporary file beside it, then renamed over it.
tl::expected<void, Problem> save(const std::filesystem::path& folder, const Config& config);
Problem problem(const std::error_code& error);
// The file's bytes for a configuration.
std::string to_text(const Config& config);
// Deletes the keychain item, removes the domain, deletes the login-keychain
// credential and rewrites "drive.json" without the origin.
tl::expected<void, Problem> forget(const std::filesystem::path& folder, std::string_view origin);

// -- the sign-in --

inline constexpr std::string_view CLIENT_ID = "korvane-desktop";
inline constexpr std::string_view REDIRECT_URI = "korvane://oauth";
inline constexpr std::string_view NOTHING_PENDING = "No sign-in was under way.";
inline constexpr std::string_view WRONG_STATE = "That answer wasn't for this sign-in. Try again.";
inline constexpr std::string_view CANCELLED = "Not connected: you chose Cancel.";
inline constexpr std::string_view NO_CODE = "The sign-in didn't finish. Try again.";
inline constexpr std::string_view REDEEM_FAILED = "Couldn't finish signing in";

struct Pending {
  std::string origin;
  std::string state;
  std::string verifier;
};

struct PendingSlot {
  std::mutex mutex;
  std::optional<Pending> pending;
};
PendingSlot& PENDING();

// Fills the bytes; false when the source fails. OpenSSL's by default.
using RandomSource = std::function<bool(std::span<std::uint8_t>)>;
void set_random_source(RandomSource source);  // none: OpenSSL's again

// Unpadded URL-safe Base64 (RFC 4648).
std::string base64url(std::span<const std::uint8_t> bytes);
// The S256 challenge of a verifier.
std::string challenge_of(std::string_view verifier);

// The sign-in address for the origin (trailing "/" removed); keeps the
// pending sign-in.
std::string begin(std::string_view origin);
// Whether an address is a sign-in answer: scheme "korvane" (any case), host
// exactly "oauth".
bool is_answer(const Url& url);
tl::expected<Connected, std::string> finish(const Url& answer, const std::filesystem::path& folder);

// The computer's pretty name when it is valid UTF-8, else the host name,
// else "LocalHost".
std::string device_name();
std::string device_name_from(std::optional<std::string> computer_name, std::optional<std::string> host_name);

}  // namespace drive

// The page path of the latest drive_connect, or "/drive" when there is none
// or it would lead off the origin.
std::string drive_from();
void set_drive_from(std::optional<std::string> path);
std::optional<std::string> drive_problem();
void set_drive_problem(std::optional<std::string> problem);

// The application's configuration folder.
std::filesystem::path data_dir(const korvane_platform::shell::AppHandle& app);

// Finishes a sign-in answer on a detached thread of its own.
void drive_answer(korvane_platform::shell::AppHandle& app, const Url& url);
// What that thread runs.
void drive_answer_steps(korvane_platform::shell::AppHandle app, const Url& url);

// The origin of an address: scheme "://" host [":" port]; "null" when it
// has no network origin.
std::string origin_of(const Url& url);

// The page commands: drive_connect, drive_forget, drive_status,
// close_window and show_download; false for any other name.
bool drive_commands(korvane_platform::shell::Invocation& call);

}  // namespace korvane_desktop_lib
