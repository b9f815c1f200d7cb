#pragma once

// What the extension takes from its surroundings rather than from the
// engine: its bundle information, the app-group container, the workspace a
// domain stands for, where the domain's engine database lives, and the
// refresh token shared with the desktop app through the keychain. Nothing is
// cached: every call reads the bundle, the file system or the keychain anew.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace korvane_drive {

struct Shared {
    Shared() = delete;

    struct Workspace {
        // "https://" or "http://" followed by the whole domain identifier.
        std::string origin;
        // Always absent; the engine's user id comes from the engine session.
        std::optional<std::string> user_id;

        bool operator==(const Workspace&) const = default;
    };

    // The bundle values of "KorvaneAppGroup" and "KorvaneKeychainGroup", or "".
    static std::string app_group();
    static std::string keychain_group();
    static std::string_view keychain_service();

    // The container of app_group(), or none.
    static std::optional<std::filesystem::path> container();

    static std::optional<Workspace> workspace(std::string_view identifier);

    // <container>/drive/<identifier>/sync.db, its folder made on the way.
    // None, and nothing made, without a container or for an identifier that
    // can't name one folder (empty, "/", NUL, "." or "..").
    static std::optional<std::string> store_path(std::string_view identifier);

    // The refresh token kept for a workspace origin, or none.
    static std::optional<std::string> refresh_token(std::string_view account);
    // Stores a (rotated) refresh token; adds the item when there is none.
    // Failures are not reported.
    static void keep(std::string_view refresh_token, std::string_view account);
};

}  // namespace korvane_drive
