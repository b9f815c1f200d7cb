/*
 * Builds the readable text of errors and feeds values into a running hash. Each error makes its
 * text once, in its constructor, from its case position and message. Each hash_into overload walks
 * one type in declared order and hands nested values to the overload for their type, so everything
 * ends in the one Hasher state that hash_value reads out. Cases and their names are tied by order
 * alone: reordering a variant's cases changes both texts and hashes.
 */
#include "records.h"

#include <cstdio>
#include <type_traits>

namespace korvane_drive {

namespace {

// Looked up by variant index, so the order must match SyncError::Value: index 2 gives NotFound. A
// case added at the end there without a name here would read past the array.
constexpr std::string_view SYNC_ERROR_CASES[] = {"SignedOut", "StartOver", "NotFound", "ReadOnly",
                                                  "ChangedElsewhere", "Refused", "Offline", "Local"};
constexpr std::string_view AUTH_ERROR_CASES[] = {"SignedOut", "Unavailable"};

std::string describe(std::string_view type, std::string_view case_name, const std::string* message) {
    std::string out = "KorvaneDrive.";
    out += type;
    out += '.';
    out += case_name;
    if (message != nullptr) {
        out += "(message: ";
        out += debug_quoted(*message);
        out += ')';
    }
    return out;
}

// Gives null for a case without a message field, decided per case at compile time. The pointer
// leads into the variant itself, so it holds only while that value lives unchanged.
template <typename Variant>
const std::string* message_of(const Variant& value) {
    return std::visit(
        [](const auto& c) -> const std::string* {
            if constexpr (requires { c.message; }) {
                return &c.message;
            } else {
                return nullptr;
            }
        },
        value);
}

void hash_text(Hasher& hasher, const std::string& text) { hasher.feed(text); }

// The leading 0 or 1 keeps no value apart from an empty one: the first feeds 0 alone, the second
// feeds 1 and then a length of 0.
void hash_optional(Hasher& hasher, const std::optional<std::string>& value) {
    if (!value) {
        hasher.feed(0);
        return;
    }
    hasher.feed(1);
    hasher.feed(*value);
}

void hash_texts(Hasher& hasher, const std::vector<std::string>& values) {
    hasher.feed(values.size());
    for (const auto& v : values) {
        hasher.feed(v);
    }
}

}  // namespace

std::string debug_quoted(std::string_view text) {
    std::string out = "\"";
    for (char ch : text) {
        // Unsigned, because where char is signed a UTF-8 byte such as 0xc3 would be negative, pass
        // the test for being below 0x20 and be escaped; this way it is copied as it stands.
        auto c = static_cast<unsigned char>(ch);
        switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        case '\0': out += "\\0"; break;
        default:
            if (c < 0x20 || c == 0x7f) {
                char buf[12];
                std::snprintf(buf, sizeof buf, "\\u{%x}", c);
                out += buf;
            } else {
                out += ch;
            }
        }
    }
    out += '"';
    return out;
}

// value_ must stay declared before description_: members are built in that order, and the text is
// read from value_ because the parameter has been moved from.
SyncError::SyncError(Value value)
    : value_(std::move(value)),
      description_(describe("SyncError", SYNC_ERROR_CASES[value_.index()], message_of(value_))) {}

std::optional<std::string> SyncError::message() const {
    if (const auto* m = message_of(value_)) {
        return *m;
    }
    return std::nullopt;
}

AuthError::AuthError(Value value)
    : value_(std::move(value)),
      description_(describe("AuthError", AUTH_ERROR_CASES[value_.index()], message_of(value_))) {}

const std::string& AuthError::message() const { return *message_of(value_); }

void Hasher::feed(std::uint64_t value) {
    for (int i = 0; i < 8; ++i) {
        // Shifting takes the low byte first, so the result does not depend on the machine's byte
        // order. The multiplication wraps at 64 bits, which unsigned arithmetic allows.
        state_ ^= (value >> (8 * i)) & 0xff;
        state_ *= 0x100000001b3ull;
    }
}

void Hasher::feed(std::string_view text) {
    // The length goes first so that neighbouring texts cannot run together: "ab", "c" and "a",
    // "bc" feed different bytes.
    feed(static_cast<std::uint64_t>(text.size()));
    for (char c : text) {
        state_ ^= static_cast<unsigned char>(c);
        state_ *= 0x100000001b3ull;
    }
}

void hash_into(Hasher& hasher, const Item& value) {
    hash_text(hasher, value.id);
    hash_text(hasher, value.parent);
    hash_text(hasher, value.filename);
    hasher.feed(value.is_folder ? 1 : 0);
    hash_text(hasher, value.kind);
    hasher.feed(static_cast<std::uint64_t>(value.size));
    hash_optional(hasher, value.content_version);
    hash_text(hasher, value.metadata_version);
    hasher.feed(value.writable ? 1 : 0);
}

void hash_into(Hasher& hasher, const Changes& value) {
    hasher.feed(value.updated.size());
    for (const auto& item : value.updated) {
        hash_into(hasher, item);
    }
    hash_texts(hasher, value.deleted);
    hash_texts(hasher, value.relist);
    hasher.feed(value.resync ? 1 : 0);
    hash_text(hasher, value.anchor);
}

void hash_into(Hasher& hasher, const Tokens& value) {
    hash_text(hasher, value.access_token);
    hash_text(hasher, value.refresh_token);
}

void hash_into(Hasher& hasher, const EngineSession& value) {
    hash_text(hasher, value.files_url);
    hash_text(hasher, value.session);
    hash_text(hasher, value.user_id);
}

void hash_into(Hasher& hasher, const Deleted& value) {
    hasher.feed(value.value.index());
    if (const auto* kept = std::get_if<Deleted::Kept>(&value.value)) {
        hash_into(hasher, kept->item);
    }
}

void hash_into(Hasher& hasher, const Saved& value) {
    hasher.feed(value.value.index());
    std::visit(
        [&hasher](const auto& c) {
            using Case = std::decay_t<decltype(c)>;
            if constexpr (std::is_same_v<Case, Saved::Updated>) {
                hash_into(hasher, c.item);
            } else if constexpr (std::is_same_v<Case, Saved::AsCopy>) {
                hash_into(hasher, c.theirs);
                hash_into(hasher, c.copy);
            } else {
                hash_text(hasher, c.old);
                hash_into(hasher, c.item);
            }
        },
        value.value);
}

void hash_into(Hasher& hasher, const SyncError& value) {
    hasher.feed(value.value().index());
    // The description is not fed: it is derived from the value, and equality ignores it too.
    if (const auto* m = message_of(value.value())) {
        hash_text(hasher, *m);
    }
}

void hash_into(Hasher& hasher, const AuthError& value) {
    hasher.feed(value.value().index());
    hash_text(hasher, value.message());
}

}  // namespace korvane_drive
