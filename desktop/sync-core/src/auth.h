#pragma once

// The sign-in token calls: an authorization code or a refresh token becomes
// tokens, and an access token becomes a files session for the engine.
//
// Every call builds its own HTTP client, blocks until done and drops the
// client. Nothing here prints or keeps a token, code or verifier.

#include <cstdint>
#include <string>
#include <string_view>

#include <tl/expected.hpp>

#include "json.h"

namespace korvane_sync_core::auth {

// Why a sign-in call failed. Separate from the engine's Error: both programs
// show it, and the extension carries it across its binding as it is.
class AuthError {
public:
    enum class Kind : std::uint8_t { SignedOut, Unavailable };

    // The workspace rejected the credentials: the user must sign in again.
    static AuthError signed_out(std::string text) { return AuthError(Kind::SignedOut, std::move(text)); }
    // Anything else; trying later may work.
    static AuthError unavailable(std::string text) { return AuthError(Kind::Unavailable, std::move(text)); }

    Kind kind() const { return kind_; }
    // The carried text, without the prefix.
    const std::string& text() const { return text_; }
    // "signed out: <text>" or "unavailable: <text>".
    std::string to_string() const;

    bool operator==(const AuthError&) const = default;

private:
    AuthError(Kind kind, std::string text) : kind_(kind), text_(std::move(text)) {}

    Kind kind_;
    std::string text_;
};

template <typename T>
using AuthResult = tl::expected<T, AuthError>;

// The token endpoint's answer. The refresh token rotates on every refresh:
// the caller keeps the newest.
struct Tokens {
    std::string access_token;
    std::string refresh_token;

    // {"access_token": text, "refresh_token": text}, other keys skipped.
    static json::Read<Tokens> read(std::string_view body);
};

// The workspace's engine-token answer: {"token": text}.
struct EngineToken {
    std::string token;

    static json::Read<EngineToken> read(std::string_view body);
};

// The files service's exchange answer: {"session": text, "user_id": text}.
struct Exchanged {
    std::string session;
    std::string user_id;

    static json::Read<Exchanged> read(std::string_view body);
};

// What the engine is built with.
struct EngineSession {
    std::string files_url;  // the origin followed by "/files"
    std::string session;    // bearer credential of the files API
    std::string user_id;    // the signed-in user's Drive id
};

// One HTTP answer, as the token calls read it.
struct Answer {
    int status = 0;
    std::string body;
};

// Reads the token endpoint's answer: tokens from a 2xx token record;
// SignedOut for 400 and 401; Unavailable for anything else.
AuthResult<Tokens> tokens(const Answer& answer);

// `origin`: scheme, host and optional port of the workspace, no trailing "/".

// Redeems a sign-in's authorization code with its proof-key verifier.
AuthResult<Tokens> redeem(std::string_view origin, std::string_view code, std::string_view verifier);
// Exchanges a refresh token for new tokens.
AuthResult<Tokens> refresh(std::string_view origin, std::string_view refresh_token);
// An engine token from the workspace, then a files session for it.
AuthResult<EngineSession> engine_session(std::string_view origin, std::string_view access_token);

}  // namespace korvane_sync_core::auth
