// What the Finder extension finds of a connected Drive: the shared keychain
// item holding the workspace's refresh token, and the workspace's domain.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <string_view>

#include <tl/expected.hpp>

#include <korvane_platform/keychain/keychain.h>

namespace korvane_desktop_lib {

namespace drive_mac {

inline constexpr std::string_view SERVICE = "korvane.desktop.drive";
inline constexpr std::string_view ACCESS_GROUP = "KQ7RZ4M2XV.korvane.desktop";
inline constexpr std::string_view KEEP_FAILED = "Couldn't keep the sign-in for Finder: ";
inline constexpr std::string_view ADD_FAILED = "Finder didn't take the Korvane entry: ";
inline constexpr std::string_view REMOVE_FAILED = "Finder didn't remove the Korvane entry: ";
inline constexpr std::string_view DISPLAY_PREFIX = "Korvane \u2013 ";
inline constexpr std::chrono::seconds REFRESH_EVERY{30};

tl::expected<void, std::string> keep_refresh_token(
    std::string_view origin, std::string_view token,
    korvane_platform::keychain::Keychain& keychain = korvane_platform::keychain::system());
void delete_refresh_token(std::string_view origin,
                          korvane_platform::keychain::Keychain& keychain = korvane_platform::keychain::system());

// The host (with ":" and a non-default port); the text itself when it is
// no URL with a host.
std::string domain_id(std::string_view origin);
// "Korvane – " and the host's first label.
std::string display_name(std::string_view origin);

// Hand the request to the domain manager and return; refusals show on
// standard error only.
// Domain requests run one at a time, in the order made. `when_removed` runs
// after the removal, on the manager's thread.
tl::expected<void, std::string> add_domain(std::string_view origin, std::string_view display_name);
void remove_domain(std::string_view origin, std::function<void()> when_removed = {});

// Starts the thread that asks every domain's extension to enumerate its
// working set again, then pauses (30 seconds unless tests say otherwise).
using Pause = std::function<void()>;
void keep_finder_current(Pause pause = {});

}  // namespace drive_mac

namespace drive::safe_store {
// Deletes the login-keychain credential of the origin, if any.
void delete_(std::string_view origin,
             korvane_platform::keychain::Keychain& keychain = korvane_platform::keychain::system());
}  // namespace drive::safe_store

}  // namespace korvane_desktop_lib
