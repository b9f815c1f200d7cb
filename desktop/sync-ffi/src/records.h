#pragma once

// The values that cross the engine boundary, as the engine side builds them.
// Field and case order is the order of the byte form: don't reorder.

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <tl/expected.hpp>

#include "error.h"
#include "store.h"

namespace korvane_sync_ffi {

// An item as the Finder shows it.
struct Item {
    std::string id;
    std::string parent;
    std::string filename;
    bool is_folder = false;
    std::string kind;
    std::int64_t size = 0;
    std::optional<std::string> content_version;
    std::string metadata_version;
    bool writable = false;

    bool operator==(const Item&) const = default;
};

// What changed since the last call, for change enumeration.
struct Changes {
    std::vector<Item> updated;
    std::vector<std::string> deleted;
    std::vector<std::string> relist;
    bool resync = false;
    std::string anchor;

    bool operator==(const Changes&) const = default;
};

struct Tokens {
    std::string access_token;
    std::string refresh_token;

    bool operator==(const Tokens&) const = default;
};

struct EngineSession {
    std::string files_url;
    std::string session;
    std::string user_id;

    bool operator==(const EngineSession&) const = default;
};

// What became of something deleted in the Finder. The variant's index is the
// case's position.
struct Deleted {
    struct Trashed {
        bool operator==(const Trashed&) const = default;
    };
    struct Kept {
        Item item;
        bool operator==(const Kept&) const = default;
    };

    std::variant<Trashed, Kept> value;

    static Deleted trashed() { return Deleted{Trashed{}}; }
    static Deleted kept(Item item) { return Deleted{Kept{std::move(item)}}; }

    bool operator==(const Deleted&) const = default;
};

// What became of a file saved in the Finder. The variant's index is the
// case's position.
struct Saved {
    struct Updated {
        Item item;
        bool operator==(const Updated&) const = default;
    };
    struct AsCopy {
        Item theirs;
        Item copy;
        bool operator==(const AsCopy&) const = default;
    };
    struct Recreated {
        std::string old;
        Item item;
        bool operator==(const Recreated&) const = default;
    };

    std::variant<Updated, AsCopy, Recreated> value;

    static Saved updated(Item item) { return Saved{Updated{std::move(item)}}; }
    static Saved as_copy(Item theirs, Item copy) { return Saved{AsCopy{std::move(theirs), std::move(copy)}}; }
    static Saved recreated(std::string old, Item item) { return Saved{Recreated{std::move(old), std::move(item)}}; }

    bool operator==(const Saved&) const = default;
};

// What went wrong in an engine call.
class SyncError {
public:
    enum class Kind : std::uint8_t {
        SignedOut,
        StartOver,
        NotFound,
        ReadOnly,
        ChangedElsewhere,
        Refused,
        Offline,
        Local,
    };

    static SyncError signed_out() { return SyncError(Kind::SignedOut); }
    static SyncError start_over() { return SyncError(Kind::StartOver); }
    static SyncError not_found() { return SyncError(Kind::NotFound); }
    static SyncError read_only() { return SyncError(Kind::ReadOnly); }
    static SyncError changed_elsewhere() { return SyncError(Kind::ChangedElsewhere); }
    static SyncError refused(std::string message) { return SyncError(Kind::Refused, std::move(message)); }
    static SyncError offline(std::string message) { return SyncError(Kind::Offline, std::move(message)); }
    static SyncError local(std::string message) { return SyncError(Kind::Local, std::move(message)); }

    Kind kind() const { return kind_; }
    // True for Refused, Offline and Local, the cases that carry a message.
    bool has_message() const;
    // The payload; empty for the cases without one.
    const std::string& message() const { return message_; }
    // "signed out", "refused: <message>", "local: <message>", ...
    std::string to_string() const;

    bool operator==(const SyncError&) const = default;

private:
    explicit SyncError(Kind kind, std::string message = {}) : kind_(kind), message_(std::move(message)) {}

    Kind kind_;
    std::string message_;
};

// What went wrong in a sign-in call.
class AuthError {
public:
    enum class Kind : std::uint8_t {
        SignedOut,
        Unavailable,
    };

    static AuthError signed_out(std::string message) { return AuthError(Kind::SignedOut, std::move(message)); }
    static AuthError unavailable(std::string message) { return AuthError(Kind::Unavailable, std::move(message)); }

    Kind kind() const { return kind_; }
    const std::string& message() const { return message_; }
    // "signed out: <message>" or "unavailable: <message>"
    std::string to_string() const;

    bool operator==(const AuthError&) const = default;

private:
    AuthError(Kind kind, std::string message) : kind_(kind), message_(std::move(message)) {}

    Kind kind_;
    std::string message_;
};

template <typename T>
using SyncResult = tl::expected<T, SyncError>;
template <typename T>
using AuthResult = tl::expected<T, AuthError>;

// The engine's error as the extension sees it. Store and file failures
// become Local with the inner text only, without the engine's prefix.
SyncError sync_error(const korvane_sync_core::Error& error);
// A failed file call of the bridge itself (errno), as Local.
SyncError local_file_error(int errnum);

// The Finder's view of a stored item. `windows_names` is the engine's flag
// (always false in the extension).
Item item(const korvane_sync_core::store::Known& known, bool windows_names = false);

}  // namespace korvane_sync_ffi
