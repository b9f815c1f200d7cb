// The sign-in calls against the local workspace service on 127.0.0.1.
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include <curl/curl.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/sha.h>

#include "auth.h"
#include "workspace.h"

namespace korvane_sync_core::auth {
namespace {

using korvane_workspace::Fault;
using korvane_workspace::Workspace;

// Encodes bytes as base64 and then makes the text URL-safe: padding goes, '+' becomes '-' and '/'
// becomes '_'. For 32 bytes the encoder writes 44 characters, the last a '=', so 43 are returned.
std::string base64url(const unsigned char* data, std::size_t size) {
    // Every started group of 3 bytes takes 4 characters. The extra one is for the NUL that
    // EVP_EncodeBlock writes after the text; without it the call would write past the buffer.
    std::string out(4 * ((size + 2) / 3) + 1, '\0');
    int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), data, static_cast<int>(size));
    // The returned count leaves out the NUL, so this cuts it off. Otherwise back() would be '\0'
    // and the padding loop would stop at once.
    out.resize(static_cast<std::size_t>(n));
    while (!out.empty() && out.back() == '=') out.pop_back();
    for (char& c : out) {
        if (c == '+') c = '-';
        if (c == '/') c = '_';
    }
    return out;
}

// A proof-key pair as the desktop app makes one.
struct ProofKey {
    std::string verifier, challenge;

    // Each call gives an unrelated pair, which is how a test gets a verifier that doesn't fit a
    // code.
    static ProofKey make() {
        unsigned char random[32];
        EXPECT_EQ(RAND_bytes(random, sizeof random), 1);
        ProofKey key;
        key.verifier = base64url(random, sizeof random);
        unsigned char digest[SHA256_DIGEST_LENGTH];
        // The digest is taken over the verifier's text, not over the 32 random bytes. The S256
        // method hashes the string that is later sent, so hashing the raw bytes would never match.
        SHA256(reinterpret_cast<const unsigned char*>(key.verifier.data()), key.verifier.size(), digest);
        key.challenge = base64url(digest, sizeof digest);
        return key;
    }
};

// libcurl calls this once per header line, with data that has no closing NUL, hence the explicit
// length. Lines other than the two spellings of Location leave `out` as it was.
size_t keep_header(char* data, size_t size, size_t count, void* out) {
    std::string line(data, size * count);
    if (line.size() > 9 && (line.compare(0, 9, "location:") == 0 || line.compare(0, 9, "Location:") == 0)) {
        auto value = line.substr(9);
        auto begin = value.find_first_not_of(' ');
        // The line still carries its CRLF, which would otherwise end up in the last query value.
        auto end = value.find_last_not_of("\r\n ");
        *static_cast<std::string*>(out) = value.substr(begin, end - begin + 1);
    }
    // Any other count tells libcurl that the callback failed, and it would abort the transfer.
    return size * count;
}

// What the browser would do: ask "/oauth/authorize" and take the code from
// the address it is sent to.
std::optional<std::string> authorization_code(const Workspace& ws, const ProofKey& key) {
    // The challenge can be appended without escaping because base64url leaves only letters,
    // digits, '-' and '_'.
    std::string url = ws.origin() +
                      "/oauth/authorize?response_type=code&client_id=korvane-desktop"
                      "&redirect_uri=korvane%3A%2F%2Foauth&state=st1&code_challenge_method=S256&code_challenge=" +
                      key.challenge;
    std::string location;
    CURL* curl = curl_easy_init();
    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    // Redirects aren't followed by default, so the transfer ends at the redirect itself and its
    // Location header can be read.
    curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, keep_header);
    curl_easy_setopt(curl, CURLOPT_HEADERDATA, &location);
    // The plus turns the lambda into a plain function pointer, which the variadic curl_easy_setopt
    // needs. Returning the full size swallows the body instead of printing it to stdout.
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, +[](char*, size_t s, size_t n, void*) { return s * n; });
    CURLcode done = curl_easy_perform(curl);
    curl_easy_cleanup(curl);
    if (done != CURLE_OK || !location.starts_with("korvane://oauth?")) return std::nullopt;
    auto at = location.find("code=");
    if (at == std::string::npos) return std::nullopt;
    auto end = location.find('&', at);
    return location.substr(at + 5, end == std::string::npos ? std::string::npos : end - at - 5);
}

// A files-API call with the session, to show that the session works.
long files_status(const std::string& files_url, const std::string& session) {
    CURL* curl = curl_easy_init();
    std::string url = files_url + "/api/v1/shared-with-me";
    curl_slist* headers = curl_slist_append(nullptr, ("Authorization: Bearer " + session).c_str());
    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, +[](char*, size_t s, size_t n, void*) { return s * n; });
    // Stays 0 when the transfer fails, which is no HTTP status, so a comparison with 200 fails
    // too.
    long status = 0;
    if (curl_easy_perform(curl) == CURLE_OK) curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
    // libcurl uses the caller's header list without copying it, so it may be freed only after the
    // transfer.
    curl_slist_free_all(headers);
    curl_easy_cleanup(curl);
    return status;
}

// Builds an answer for POST calls to one path. The tests pass tails such as "/auth/exchange" where
// the request log shows a longer target.
Fault fault(std::string path, int status, std::string message = "injected") {
    Fault f;
    f.method = "POST";
    f.path = std::move(path);
    f.status = status;
    f.message = std::move(message);
    return f;
}

class SignInWorkspace : public ::testing::Test {
protected:
    // Must stay above `alice`: members are initialized in order of declaration, and her
    // initializer calls into the workspace. GoogleTest builds a new fixture for each test, so no
    // test sees another's users or faults.
    Workspace ws;
    korvane_workspace::SeededUser alice = ws.add_user("Alice");

    // Fresh tokens for Alice, through the real refresh call.
    Tokens fresh_tokens() {
        auto token = ws.new_refresh_token(alice.id);
        // EXPECT rather than ASSERT, since ASSERT returns without a value and can't be used in a
        // function that returns Tokens.
        EXPECT_TRUE(token);
        auto tokens = refresh(ws.origin(), *token);
        EXPECT_TRUE(tokens) << tokens.error().to_string();
        return *tokens;
    }
};

// Walks the whole sign-in: a code is redeemed, the refresh token is exchanged twice, and the last
// access token buys an engine session. Each step uses what the one before returned, so ASSERT
// stops the test where the chain breaks.
TEST_F(SignInWorkspace, RedeemRefreshRotateAndGetAnEngineSession) {
    auto key = ProofKey::make();
    auto code = authorization_code(ws, key);
    ASSERT_TRUE(code);
    auto redeemed = redeem(ws.origin(), *code, key.verifier);
    ASSERT_TRUE(redeemed) << redeemed.error().to_string();

    auto first = refresh(ws.origin(), redeemed->refresh_token);
    ASSERT_TRUE(first) << first.error().to_string();
    EXPECT_NE(first->refresh_token, redeemed->refresh_token);
    auto second = refresh(ws.origin(), first->refresh_token);
    ASSERT_TRUE(second) << second.error().to_string();
    EXPECT_NE(second->refresh_token, first->refresh_token);

    // Drops the sign-in's own requests, so the log checked below holds just what engine_session
    // sent.
    ws.clear_request_log();
    auto session = engine_session(ws.origin(), second->access_token);
    ASSERT_TRUE(session) << session.error().to_string();
    EXPECT_EQ(session->files_url, ws.files_url());
    EXPECT_EQ(session->user_id, alice.id);
    auto log = ws.request_log();
    // ASSERT because the next lines index the log. The order matters too: the workspace is asked
    // for an engine token first, and then the files API exchanges it.
    ASSERT_EQ(log.size(), 2u);
    EXPECT_EQ(log[0].method, "POST");
    EXPECT_EQ(log[0].target, "/api/v1/desktop/engine-token");
    EXPECT_EQ(log[1].method, "POST");
    EXPECT_EQ(log[1].target, "/files/api/v1/auth/exchange?as=bearer");
    EXPECT_EQ(files_status(session->files_url, session->session), 200) << "the session opens the files API";

    // A refresh token that was already used is refused.
    auto reused = refresh(ws.origin(), first->refresh_token);
    ASSERT_FALSE(reused);
    EXPECT_EQ(reused.error().to_string(), "signed out: the sign-in ended");
}

TEST_F(SignInWorkspace, WrongProofOrSpentCodeEndsTheSignIn) {
    auto key = ProofKey::make();
    auto code = authorization_code(ws, key);
    ASSERT_TRUE(code);
    // The verifier comes from a second pair, so it is well formed but doesn't hash to the
    // challenge the code was issued for.
    auto wrong = redeem(ws.origin(), *code, ProofKey::make().verifier);
    ASSERT_FALSE(wrong);
    EXPECT_EQ(wrong.error(), AuthError::signed_out("the sign-in ended"));
    // One attempt per code: the right verifier now comes too late.
    auto late = redeem(ws.origin(), *code, key.verifier);
    ASSERT_FALSE(late);
    EXPECT_EQ(late.error().to_string(), "signed out: the sign-in ended");
    auto unknown = refresh(ws.origin(), "not-a-token");
    ASSERT_FALSE(unknown);
    EXPECT_EQ(unknown.error().to_string(), "signed out: the sign-in ended");
}

TEST_F(SignInWorkspace, TokenEndpointFailures) {
    // No clear_faults here: the test relies on each fault being used up by one request, as the
    // last refresh must get through.
    ws.add_fault(fault("/oauth/token", 503, "maintenance"));
    auto busy = refresh(ws.origin(), alice.refresh_token);
    ASSERT_FALSE(busy);
    EXPECT_EQ(busy.error().to_string(), "unavailable: the workspace answered 503");

    ws.add_fault(fault("/oauth/token", 200, "not tokens"));
    // The code and verifier are made up. The injected 200 is the answer under test: a success
    // status with a body that isn't tokens must count as unavailable, not as signed out.
    auto unreadable = redeem(ws.origin(), "code", "verifier");
    ASSERT_FALSE(unreadable);
    EXPECT_EQ(unreadable.error().kind(), AuthError::Kind::Unavailable);
    EXPECT_TRUE(unreadable.error().text().starts_with("the answer isn't readable: ")) << unreadable.error().text();

    // Filled in by hand because fault() always sets a status, while this one breaks the connection
    // without an answer.
    Fault drop;
    drop.path = "/oauth/token";
    drop.drop = true;
    ws.add_fault(drop);
    auto dropped = refresh(ws.origin(), alice.refresh_token);
    ASSERT_FALSE(dropped);
    EXPECT_EQ(dropped.error().kind(), AuthError::Kind::Unavailable);

    // None of it spent the refresh token.
    EXPECT_TRUE(refresh(ws.origin(), alice.refresh_token));
}

TEST_F(SignInWorkspace, EngineSessionFailures) {
    struct Case {
        std::optional<Fault> fault;
        bool expire_access;
        AuthError::Kind kind;
        const char* text;  // nullptr: only the kind is fixed
    };
    // The kind depends on who answers. A 401 or 403 from the workspace signs the user out, but
    // from the exchange only 403 does; a 401 there is just unavailable.
    const Case cases[] = {
        {std::nullopt, true, AuthError::Kind::SignedOut, "signed out: the workspace said no (401 Unauthorized)"},
        {fault("/desktop/engine-token", 403), false, AuthError::Kind::SignedOut,
         "signed out: the workspace said no (403 Forbidden)"},
        {fault("/desktop/engine-token", 404), false, AuthError::Kind::Unavailable, nullptr},
        {fault("/desktop/engine-token", 503), false, AuthError::Kind::Unavailable, nullptr},
        {fault("/desktop/engine-token", 200), false, AuthError::Kind::Unavailable, nullptr},
        {fault("/auth/exchange", 403), false, AuthError::Kind::SignedOut, "signed out: Drive said no (403 Forbidden)"},
        {fault("/auth/exchange", 401), false, AuthError::Kind::Unavailable, nullptr},
        {fault("/auth/exchange", 500), false, AuthError::Kind::Unavailable, nullptr},
        {fault("/auth/exchange", 200), false, AuthError::Kind::Unavailable, nullptr},
    };
    int n = 0;
    for (const auto& c : cases) {
        // The rows have no names, so a failure is reported with the row's index, counted from 0.
        SCOPED_TRACE(n++);
        // New tokens for each row, because the first row expires Alice's access tokens. Expiring
        // has to come after this call, or the token in use would not be affected.
        auto tokens = fresh_tokens();
        if (c.expire_access) ws.expire_access_tokens(alice.id);
        if (c.fault) ws.add_fault(*c.fault);
        auto session = engine_session(ws.origin(), tokens.access_token);
        // Cleared before the checks, so that a fault the call didn't reach can't spill into the
        // next row.
        ws.clear_faults();
        ASSERT_FALSE(session);
        EXPECT_EQ(session.error().kind(), c.kind) << session.error().to_string();
        if (c.text) {
            EXPECT_EQ(session.error().to_string(), c.text);
        }
        // Only the start of the text is fixed here; what follows is the reader's own message.
        if (c.fault && c.fault->status == 200) {
            EXPECT_TRUE(session.error().text().starts_with("the answer isn't readable: ")) << session.error().text();
        }
    }
}

}  // namespace
}  // namespace korvane_sync_core::auth
