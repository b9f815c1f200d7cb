// Equality, hashing and error descriptions of the extension side's records.

#include <gtest/gtest.h>

#include <unordered_set>

#include "boundary_samples.h"
#include "records.h"

namespace {

using namespace korvane_drive;
using boundary_samples::doc_item;
using boundary_samples::file_item;
using boundary_samples::folder_item;

TEST(Records, EqualityAndHashingFollowEveryField) {
    Item a = file_item();
    Item b = file_item();
    EXPECT_EQ(a, b);
    EXPECT_EQ(std::hash<Item>{}(a), std::hash<Item>{}(b));

    // An absent content version is not an empty one.
    Item absent = a;
    absent.content_version = std::nullopt;
    Item empty = a;
    empty.content_version = "";
    EXPECT_NE(absent, empty);

    std::unordered_set<Item> set{a, absent, empty, folder_item(), doc_item(), b};
    EXPECT_EQ(set.size(), 5u);

    EXPECT_NE(Deleted::trashed(), Deleted::kept(a));
    EXPECT_EQ(Deleted::kept(a), Deleted::kept(b));
    EXPECT_NE(Saved::updated(a), Saved::recreated("", a));
    EXPECT_NE(Saved::as_copy(a, folder_item()), Saved::as_copy(folder_item(), a));
    EXPECT_EQ(std::hash<Saved>{}(Saved::as_copy(a, b)), std::hash<Saved>{}(Saved::as_copy(b, a)));

    Changes c1{{a}, {"x"}, {}, false, "a1"};
    Changes c2{{a}, {}, {"x"}, false, "a1"};
    EXPECT_NE(c1, c2);
    EXPECT_NE(std::hash<Changes>{}(c1), std::hash<Changes>{}(c2));

    EXPECT_EQ(SyncError::refused("x"), SyncError::refused("x"));
    EXPECT_NE(SyncError::refused("x"), SyncError::offline("x"));
    EXPECT_NE(AuthError::signed_out("x"), AuthError::unavailable("x"));
    EXPECT_EQ(std::hash<AuthError>{}(AuthError::signed_out("x")), std::hash<AuthError>{}(AuthError::signed_out("x")));
    EXPECT_EQ(Tokens({"a", "r"}), Tokens({"a", "r"}));
    EXPECT_NE(EngineSession({"u", "s", "1"}), EngineSession({"u", "s", "2"}));
}

TEST(Records, ErrorDescriptions) {
    struct Case {
        std::string description;
        std::string expected;
    };
    const Case cases[] = {
        {SyncError::not_found().error_description(), "KorvaneDrive.SyncError.NotFound"},
        {SyncError::signed_out().error_description(), "KorvaneDrive.SyncError.SignedOut"},
        {SyncError::changed_elsewhere().error_description(), "KorvaneDrive.SyncError.ChangedElsewhere"},
        {SyncError::local("disk I/O error").error_description(),
         "KorvaneDrive.SyncError.Local(message: \"disk I/O error\")"},
        {SyncError::refused("").error_description(), "KorvaneDrive.SyncError.Refused(message: \"\")"},
        {SyncError::offline("say \"hi\"\\\n\t\x01").error_description(),
         "KorvaneDrive.SyncError.Offline(message: \"say \\\"hi\\\"\\\\\\n\\t\\u{1}\")"},
        {AuthError::signed_out("the sign-in ended").error_description(),
         "KorvaneDrive.AuthError.SignedOut(message: \"the sign-in ended\")"},
        {AuthError::unavailable("é").error_description(), "KorvaneDrive.AuthError.Unavailable(message: \"é\")"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.description, c.expected);
    }
    SyncError thrown = SyncError::read_only();
    EXPECT_STREQ(static_cast<const std::exception&>(thrown).what(), "KorvaneDrive.SyncError.ReadOnly");
}

}  // namespace
