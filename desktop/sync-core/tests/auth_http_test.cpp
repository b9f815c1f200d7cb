// The sign-in calls' requests on the wire and their redirect rule, against a
// server inside the test.
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <optional>
#include <string>

#include "auth.h"
#include "http_test_server.h"
#include "script_server.h"

namespace korvane_sync_core::auth {
namespace {

using korvane_test::HttpServer;

// The body a successful token call gets, with token_type beside the two keys the tests read.
const std::string TOKENS = R"({"access_token":"a2","refresh_token":"r2","token_type":"Bearer"})";
const std::string FORM = "application/x-www-form-urlencoded";

TEST(SignInWire, RedeemAndRefreshSendTheirFormsAndNothingElse) {
    HttpServer server([](const HttpServer::Seen&) { return HttpServer::Reply{200, TOKENS, {}}; });
    // The code holds characters that have a meaning in a form. Sent raw, "&" would start a new
    // field and "+" would be read as a space.
    auto redeemed = redeem(server.origin(), "c/1 +&", "verifier_-.~");
    ASSERT_TRUE(redeemed) << redeemed.error().to_string();
    EXPECT_EQ(redeemed->access_token, "a2");
    EXPECT_EQ(redeemed->refresh_token, "r2");
    auto refreshed = refresh(server.origin(), "r=1");
    ASSERT_TRUE(refreshed) << refreshed.error().to_string();

    auto seen = server.seen();
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[0].method, "POST");
    EXPECT_EQ(seen[0].target, "/oauth/token");
    // "c/1 +&" becomes "c%2F1+%2B%26": the slash, plus and ampersand are escaped and the space
    // turns into "+". In the verifier only "~" is escaped, to "%7E".
    EXPECT_EQ(seen[0].body,
              "grant_type=authorization_code&code=c%2F1+%2B%26&redirect_uri=korvane%3A%2F%2Foauth"
              "&code_verifier=verifier_-.%7E&client_id=korvane-desktop");
    EXPECT_EQ(seen[1].body, "grant_type=refresh_token&refresh_token=r%3D1&client_id=korvane-desktop");
    for (const auto& request : seen) {
        EXPECT_EQ(request.headers.at("content-type"), FORM);
        // HTTP clients may add user-agent or expect by themselves. There is no authorization
        // header because the code or refresh token travels in the form.
        EXPECT_FALSE(request.has("user-agent"));
        EXPECT_FALSE(request.has("expect"));
        EXPECT_FALSE(request.has("authorization"));
    }
}

TEST(SignInWire, EngineSessionPresentsEachTokenToItsEndpoint) {
    // Only the engine-token path hands out "e1"; any other target gets the session record, so the
    // order of the two calls is checked from the seen requests.
    HttpServer server([](const HttpServer::Seen& request) {
        if (request.target == "/api/v1/desktop/engine-token") return HttpServer::Reply{200, R"({"token":"e1"})", {}};
        return HttpServer::Reply{200, R"({"session":"s1","user_id":"u1"})", {}};
    });
    auto session = engine_session(server.origin(), "a1");
    ASSERT_TRUE(session) << session.error().to_string();
    // No answer contains this address: it is the workspace's origin with "/files" added.
    EXPECT_EQ(session->files_url, server.origin() + "/files");
    EXPECT_EQ(session->session, "s1");
    EXPECT_EQ(session->user_id, "u1");

    auto seen = server.seen();
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[0].method, "POST");
    EXPECT_EQ(seen[0].target, "/api/v1/desktop/engine-token");
    EXPECT_EQ(seen[0].headers.at("authorization"), "Bearer a1");
    EXPECT_EQ(seen[1].method, "POST");
    EXPECT_EQ(seen[1].target, "/files/api/v1/auth/exchange?as=bearer");
    // The second call must carry e1 from the first answer, not the access token a1 the caller
    // passed in.
    EXPECT_EQ(seen[1].headers.at("authorization"), "Bearer e1");
    for (const auto& request : seen) {
        EXPECT_EQ(request.body, "");
        EXPECT_FALSE(request.has("user-agent"));
    }
}

// Redirects within the workspace's origin are followed as a browser-style
// client would; 307 and 308 keep the form, the others become a GET.
TEST(SignInRedirects, SameOriginIsFollowed) {
    for (int status : {301, 302, 303, 307, 308}) {
        HttpServer server([status](const HttpServer::Seen& request) {
            // The location is a bare path, so it has to be resolved against the server's own
            // origin.
            if (request.target == "/oauth/token") return HttpServer::Reply{status, "", {{"location", "/moved/token"}}};
            return HttpServer::Reply{200, TOKENS, {}};
        });
        auto tokens = refresh(server.origin(), "r1");
        ASSERT_TRUE(tokens) << status << ": " << tokens.error().to_string();
        auto seen = server.seen();
        ASSERT_EQ(seen.size(), 2u) << status;
        EXPECT_EQ(seen[1].target, "/moved/token");
        // For 301, 302 and 303 the second request is a GET with an empty body, so the refresh
        // token isn't sent again.
        bool keeps = status == 307 || status == 308;
        EXPECT_EQ(seen[1].method, keeps ? "POST" : "GET") << status;
        EXPECT_EQ(seen[1].body, keeps ? seen[0].body : "") << status;
    }
}

TEST(SignInRedirects, AnotherOriginGetsNothing) {
    // This server would hand out valid tokens, so a redirect followed by mistake would show up as
    // a successful call.
    HttpServer elsewhere([](const HttpServer::Seen&) { return HttpServer::Reply{200, TOKENS, {}}; });
    const std::string away = elsewhere.origin() + "/oauth/token";
    // Both servers run on the same host; the port alone makes them different origins. A 307 would
    // have repeated the form, with its code and verifier, at the new place.
    HttpServer server([&](const HttpServer::Seen&) { return HttpServer::Reply{307, "", {{"location", away}}}; });

    auto redeemed = redeem(server.origin(), "code", "verifier");
    ASSERT_FALSE(redeemed);
    // A redirect that isn't followed is treated as the final answer, so its own status appears in
    // the error.
    EXPECT_EQ(redeemed.error().to_string(), "unavailable: the workspace answered 307");
    auto session = engine_session(server.origin(), "access");
    ASSERT_FALSE(session);
    EXPECT_EQ(session.error().kind(), AuthError::Kind::Unavailable);

    // "localhost" is another host than "127.0.0.1", even on the same port.
    std::string port;
    // The handler holds port by reference because the number is known only once the server exists.
    // It is filled in below, before the first request.
    HttpServer renamed([&](const HttpServer::Seen& request) {
        if (request.target == "/oauth/token") return HttpServer::Reply{308, "", {{"location", "http://localhost:" + port + "/x"}}};
        return HttpServer::Reply{200, TOKENS, {}};
    });
    port = renamed.origin().substr(std::string("http://127.0.0.1:").size());
    EXPECT_FALSE(refresh(renamed.origin(), "r1"));
    EXPECT_EQ(renamed.seen().size(), 1u);

    EXPECT_TRUE(elsewhere.seen().empty()) << "no code, verifier or token left the workspace";
    // One request for each of the two calls: neither went on after its 307.
    EXPECT_EQ(server.seen().size(), 2u);
}

TEST(SignInRedirects, AtMostTen) {
    for (int redirects : {10, 11}) {
        // /oauth/token -> /r/N-1 -> ... -> /r/0, which answers.
        HttpServer chain([redirects](const HttpServer::Seen& request) {
            // The number after "/r/" counts the redirects still to come: "/r/9" gives 9.
            int left = request.target == "/oauth/token" ? redirects : std::stoi(request.target.substr(3));
            if (left == 0) return HttpServer::Reply{200, TOKENS, {}};
            return HttpServer::Reply{307, "", {{"location", "/r/" + std::to_string(left - 1)}}};
        });
        auto tokens = refresh(chain.origin(), "r1");
        if (redirects == 10) {
            EXPECT_TRUE(tokens) << tokens.error().to_string();
            // The first request plus ten followed redirects.
            EXPECT_EQ(chain.seen().size(), 11u);
        } else {
            ASSERT_FALSE(tokens);
            EXPECT_EQ(tokens.error().to_string(), "unavailable: too many redirects (more than 10)");
            // Also 11: the chain runs from /oauth/token through /r/10 down to /r/1, whose answer
            // would be the eleventh redirect, so /r/0 is never asked for.
            EXPECT_EQ(chain.seen().size(), 11u);
        }
    }
}

// The workspace takes a request on a kept-alive connection and the
// connection closes before the answer. Sending it again could spend a
// one-use token twice (and then say the user is signed out).
TEST(SignInWire, ALostAnswerIsUnavailableAndNotSentAgain) {
    using korvane_test::ScriptServer;
    const std::string lost = "unavailable: the connection closed before the answer came; the request isn't sent again";
    struct Case {
        std::string what;
        std::string first;  // answered on the connection that stays alive
        // Gives the error, or nothing on success, so that calls with different result types fit
        // one table.
        std::function<std::optional<AuthError>(const std::string&)> call;
    } cases[] = {
        {"exchange after the engine token", ScriptServer::answer(200, R"({"token":"e1"})"),
         [](const std::string& origin) -> std::optional<AuthError> {
             auto r = engine_session(origin, "a1");
             if (r) return std::nullopt;
             return r.error();
         }},
        {"token call after a redirect", ScriptServer::answer(307, "", {{"location", "/moved/token"}}),
         [](const std::string& origin) -> std::optional<AuthError> {
             auto r = refresh(origin, "r1");
             if (r) return std::nullopt;
             return r.error();
         }},
    };
    for (const auto& c : cases) {
        // Holds the keys of both the session and the token record, so either call can read it;
        // keys a record doesn't know are skipped.
        const std::string second =
            ScriptServer::answer(200, R"({"session":"s1","user_id":"u1","access_token":"a","refresh_token":"r"})");
        ScriptServer server;
        server.push(c.first);
        // The first answer leaves the connection open, and the follow-up request is the one that
        // gets no answer.
        server.push(ScriptServer::DROP);
        server.push(second);  // what a second sending would get
        auto failed = c.call(server.origin());
        // A repeated request would have received the second answer and succeeded, leaving no error
        // here.
        ASSERT_TRUE(failed) << c.what;
        EXPECT_EQ(failed->to_string(), lost) << c.what;
        // The answered request and the lost one, with no third.
        EXPECT_EQ(server.seen().size(), 2u) << c.what;

        // The same exchange without the drop must succeed, which shows that the lost answer alone
        // caused the failure above.
        server.clear();
        server.push(c.first);
        server.push(second);
        failed = c.call(server.origin());
        EXPECT_FALSE(failed) << c.what << ": " << failed->to_string();
    }
}

TEST(SignInWire, OversizedAnswerIsUnavailable) {
    // 2 << 20 bytes is 2 MiB, twice the limit. Blanks wouldn't parse either, so the error text is
    // what shows that the size was the reason.
    HttpServer server([](const HttpServer::Seen&) { return HttpServer::Reply{200, std::string(2 << 20, ' '), {}}; });
    auto tokens = refresh(server.origin(), "r1");
    ASSERT_FALSE(tokens);
    EXPECT_EQ(tokens.error().to_string(), "unavailable: the answer is larger than 1 MiB");
}

}  // namespace
}  // namespace korvane_sync_core::auth
