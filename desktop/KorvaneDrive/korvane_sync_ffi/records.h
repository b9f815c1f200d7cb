#pragma once

// The values the extension gets from the engine: plain values with equality
// and hashing that follow the declared field and case order.

#include <cstddef>
#include <cstdint>
#include <exception>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace korvane_drive {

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

// What changed since the last time, for change enumeration.
struct Changes {
    std::vector<Item> updated;
    std::vector<std::string> deleted;
    std::vector<std::string> relist;
    bool resync = false;
    std::string anchor;

    bool operator==(const Changes&) const = default;
};

// The refresh token rotates on every refresh: store the new one first.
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

// What became of something deleted in the Finder; the variant's index is the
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

// What became of a file saved in the Finder.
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

// What went wrong in an engine call. Thrown by the engine proxy as the very
// value the engine side sent; what() is its error description.
class SyncError : public std::exception {
public:
    struct SignedOut {
        bool operator==(const SignedOut&) const = default;
    };
    struct StartOver {
        bool operator==(const StartOver&) const = default;
    };
    struct NotFound {
        bool operator==(const NotFound&) const = default;
    };
    struct ReadOnly {
        bool operator==(const ReadOnly&) const = default;
    };
    struct ChangedElsewhere {
        bool operator==(const ChangedElsewhere&) const = default;
    };
    struct Refused {
        std::string message;
        bool operator==(const Refused&) const = default;
    };
    struct Offline {
        std::string message;
        bool operator==(const Offline&) const = default;
    };
    struct Local {
        std::string message;
        bool operator==(const Local&) const = default;
    };
    using Value = std::variant<SignedOut, StartOver, NotFound, ReadOnly, ChangedElsewhere, Refused, Offline, Local>;

    SyncError(Value value);  // NOLINT: a case converts to its error

    static SyncError signed_out() { return SyncError(SignedOut{}); }
    static SyncError start_over() { return SyncError(StartOver{}); }
    static SyncError not_found() { return SyncError(NotFound{}); }
    static SyncError read_only() { return SyncError(ReadOnly{}); }
    static SyncError changed_elsewhere() { return SyncError(ChangedElsewhere{}); }
    static SyncError refused(std::string message) { return SyncError(Refused{std::move(message)}); }
    static SyncError offline(std::string message) { return SyncError(Offline{std::move(message)}); }
    static SyncError local(std::string message) { return SyncError(Local{std::move(message)}); }

    const Value& value() const { return value_; }
    template <typename Case>
    bool is() const {
        return std::holds_alternative<Case>(value_);
    }
    // The message of Refused, Offline and Local; none for the other cases.
    std::optional<std::string> message() const;

    // "KorvaneDrive.SyncError.NotFound", "KorvaneDrive.SyncError.Local(message: \"...\")"
    const std::string& error_description() const { return description_; }
    const char* what() const noexcept override { return description_.c_str(); }

    bool operator==(const SyncError& other) const { return value_ == other.value_; }

private:
    Value value_;
    std::string description_;
};

// What went wrong in a sign-in call.
class AuthError : public std::exception {
public:
    struct SignedOut {
        std::string message;
        bool operator==(const SignedOut&) const = default;
    };
    struct Unavailable {
        std::string message;
        bool operator==(const Unavailable&) const = default;
    };
    using Value = std::variant<SignedOut, Unavailable>;

    AuthError(Value value);  // NOLINT: a case converts to its error

    static AuthError signed_out(std::string message) { return AuthError(SignedOut{std::move(message)}); }
    static AuthError unavailable(std::string message) { return AuthError(Unavailable{std::move(message)}); }

    const Value& value() const { return value_; }
    template <typename Case>
    bool is() const {
        return std::holds_alternative<Case>(value_);
    }
    const std::string& message() const;

    const std::string& error_description() const { return description_; }
    const char* what() const noexcept override { return description_.c_str(); }

    bool operator==(const AuthError& other) const { return value_ == other.value_; }

private:
    Value value_;
    std::string description_;
};

// Hashing that agrees with equality: a case feeds its position from 0, then
// every field in declared order; an optional feeds 0, or 1 and its value; a
// sequence feeds its length, then its elements.
class Hasher {
public:
    void feed(std::uint64_t value);
    void feed(std::string_view text);
    std::size_t finish() const { return static_cast<std::size_t>(state_); }

private:
    std::uint64_t state_ = 0xcbf29ce484222325ull;
};

void hash_into(Hasher& hasher, const Item& value);
void hash_into(Hasher& hasher, const Changes& value);
void hash_into(Hasher& hasher, const Tokens& value);
void hash_into(Hasher& hasher, const EngineSession& value);
void hash_into(Hasher& hasher, const Deleted& value);
void hash_into(Hasher& hasher, const Saved& value);
void hash_into(Hasher& hasher, const SyncError& value);
void hash_into(Hasher& hasher, const AuthError& value);

template <typename T>
std::size_t hash_value(const T& value) {
    Hasher hasher;
    hash_into(hasher, value);
    return hasher.finish();
}

// A text as a debug description shows it: in double quotes, with quotes,
// backslashes and control characters escaped.
std::string debug_quoted(std::string_view text);

}  // namespace korvane_drive

#define KORVANE_DRIVE_HASH(T)                                                                      \
    template <>                                                                                   \
    struct std::hash<korvane_drive::T> {                                                          \
        std::size_t operator()(const korvane_drive::T& value) const { return korvane_drive::hash_value(value); } \
    };
KORVANE_DRIVE_HASH(Item)
KORVANE_DRIVE_HASH(Changes)
KORVANE_DRIVE_HASH(Tokens)
KORVANE_DRIVE_HASH(EngineSession)
KORVANE_DRIVE_HASH(Deleted)
KORVANE_DRIVE_HASH(Saved)
KORVANE_DRIVE_HASH(SyncError)
KORVANE_DRIVE_HASH(AuthError)
#undef KORVANE_DRIVE_HASH
