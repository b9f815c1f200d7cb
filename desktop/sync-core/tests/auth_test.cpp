// The sign-in records and the reading of token answers, without a network.
#include <gtest/gtest.h>

#include <string>

#include "auth.h"

namespace korvane_sync_core::auth {
namespace {

// text() is the bare reason; to_string() puts the kind in front of it.
TEST(AuthError, TextForms) {
    auto ended = AuthError::signed_out("the sign-in ended");
    EXPECT_EQ(ended.kind(), AuthError::Kind::SignedOut);
    EXPECT_EQ(ended.text(), "the sign-in ended");
    EXPECT_EQ(ended.to_string(), "signed out: the sign-in ended");
    auto busy = AuthError::unavailable("the workspace answered 503");
    EXPECT_EQ(busy.kind(), AuthError::Kind::Unavailable);
    EXPECT_EQ(busy.to_string(), "unavailable: the workspace answered 503");
}

TEST(AuthTokens, ReadsTheTwoKeysAndSkipsOthers) {
    // token_type appears twice and is still accepted, because repeats matter only for the keys the
    // record reads. The blanks around the object are allowed too.
    auto read = Tokens::read(R"( {"token_type":"Bearer","access_token":"a1","expires_in":3600,
                                  "refresh_token":"r1","token_type":"again"} )");
    ASSERT_TRUE(read) << read.error().message;
    EXPECT_EQ(read->access_token, "a1");
    EXPECT_EQ(read->refresh_token, "r1");
}

// Every record is strict in the same way; one table covers the three.
TEST(AuthRecords, RefuseWhatIsNotTheRecord) {
    // The three flags say which of the records must accept the body.
    struct Case {
        const char* body;
        bool tokens, engine_token, exchanged;
    };
    // A needed key must be present once, spelled in the exact case, and hold a string; null and
    // numbers are refused. The body must be a single object, so a trailing "{}" is refused even
    // after a complete record. Unknown keys do no harm, whatever they hold.
    const Case cases[] = {
        {R"({"access_token":"a","refresh_token":"r"})", true, false, false},
        {R"({"access_token":"a"})", false, false, false},
        {R"({"access_token":"a","refresh_token":null})", false, false, false},
        {R"({"access_token":"a","refresh_token":"r","refresh_token":"s"})", false, false, false},
        {R"({"Access_token":"a","refresh_token":"r"})", false, false, false},
        {R"({"access_token":1,"refresh_token":"r"})", false, false, false},
        {R"({"access_token":"a","refresh_token":"r"} {})", false, false, false},
        {R"(["a","r"])", false, false, false},
        {"<html>Sign in</html>", false, false, false},
        {"", false, false, false},
        {R"({"token":"e"})", false, true, false},
        {R"({"token":"e","token":"f"})", false, false, false},
        {R"({"token":null})", false, false, false},
        {R"({"session":"s","user_id":"u","extra":[1,{}]})", false, false, true},
        {R"({"session":"s"})", false, false, false},
        {R"({"session":"s","user_id":7})", false, false, false},
    };
    // Each body goes through all three readers, so a record that is valid for one is also shown to
    // be refused by the others.
    for (const auto& c : cases) {
        EXPECT_EQ(static_cast<bool>(Tokens::read(c.body)), c.tokens) << c.body;
        EXPECT_EQ(static_cast<bool>(EngineToken::read(c.body)), c.engine_token) << c.body;
        EXPECT_EQ(static_cast<bool>(Exchanged::read(c.body)), c.exchanged) << c.body;
    }
    // The keys may come in any order.
    auto exchanged = Exchanged::read(R"({"user_id":"u_1","session":"s_1"})");
    ASSERT_TRUE(exchanged);
    EXPECT_EQ(exchanged->session, "s_1");
    EXPECT_EQ(exchanged->user_id, "u_1");
}

// A 2xx status means the body is read. 400 and 401 mean the sign-in is over, and the other
// statuses tested mean unavailable, which says nothing about the sign-in itself.
TEST(AuthTokenAnswer, StatusDecides) {
    // Also sent with 302, 400 and 403, to show that a readable record doesn't outweigh the status.
    const std::string record = R"({"access_token":"a","refresh_token":"r"})";
    struct Case {
        int status;
        std::string body;
        const char* error;  // nullptr: tokens
    };
    const Case cases[] = {
        {200, record, nullptr},
        {201, record, nullptr},
        {299, record, nullptr},
        {400, record, "signed out: the sign-in ended"},
        {401, "", "signed out: the sign-in ended"},
        {403, record, "unavailable: the workspace answered 403"},
        {404, "", "unavailable: the workspace answered 404"},
        {302, record, "unavailable: the workspace answered 302"},
        {503, R"({"message":"down"})", "unavailable: the workspace answered 503"},
        {500, "", "unavailable: the workspace answered 500"},
    };
    for (const auto& c : cases) {
        // Called with a ready-made Answer, so no server is needed.
        auto result = tokens(Answer{c.status, c.body});
        if (c.error == nullptr) {
            ASSERT_TRUE(result) << c.status;
            EXPECT_EQ(result->access_token, "a");
            EXPECT_EQ(result->refresh_token, "r");
        } else {
            ASSERT_FALSE(result) << c.status;
            EXPECT_EQ(result.error().to_string(), c.error);
        }
    }
}

TEST(AuthTokenAnswer, UnreadableBodyIsUnavailableAndQuotesNoneOfIt) {
    // A truncated answer: the reader's description must not repeat the token.
    auto result = tokens(Answer{200, R"({"access_token":"secret-access-token-xyz)"});
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().kind(), AuthError::Kind::Unavailable);
    // The fixed opening shows that the body was at fault and not the status, which is 200 here.
    EXPECT_TRUE(result.error().text().starts_with("the answer isn't readable: ")) << result.error().text();
    EXPECT_EQ(result.error().text().find("secret"), std::string::npos) << result.error().text();

    // A web page sent with status 200 must not count as the end of the sign-in.
    auto html = tokens(Answer{200, "<html><body>Hello</body></html>"});
    ASSERT_FALSE(html);
    EXPECT_EQ(html.error().kind(), AuthError::Kind::Unavailable);

    auto missing = tokens(Answer{200, R"({"access_token":"a"})"});
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().kind(), AuthError::Kind::Unavailable);
    // The missing key may be named, since the name of a key reveals no token.
    EXPECT_NE(missing.error().text().find("refresh_token"), std::string::npos) << missing.error().text();
}

}  // namespace
}  // namespace korvane_sync_core::auth
