// Equality, hashing and error descriptions of the extension side's records.

#include <gtest/gtest.h>

#include <unordered_set>
#include <utility>
#include <vector>

#include "boundary_samples.h"
#include "records.h"

namespace {

using namespace korvane_drive;
using boundary_samples::doc_item;
using boundary_samples::file_item;
using boundary_samples::folder_item;

// Every field takes part: a value that differs in any one field alone is
// unequal and hashes differently.
template <typename T>
void expect_each_differs(const T& base, const std::vector<std::pair<const char*, T>>& changed) {
    // The copy is a separate object, so equality and hash have to come from the contents and not
    // from the address.
    EXPECT_EQ(base, T(base));
    EXPECT_EQ(std::hash<T>{}(base), std::hash<T>{}(T(base)));
    // Each changed value is compared with the base alone, not with the others; the name in front
    // of it appears in the failure message.
    for (const auto& [field, other] : changed) {
        EXPECT_NE(base, other) << field;
        // A hash may collide in general, so this asks more than std::hash promises. It holds for
        // these fixed samples, and a hash that left a field out would fail here even where
        // equality is right.
        EXPECT_NE(std::hash<T>{}(base), std::hash<T>{}(other)) << field;
    }
}

// Takes the value by copy, so each change starts from the untouched base and can't carry over into
// the next entry.
template <typename T, typename F>
std::pair<const char*, T> with(const char* field, T value, F change) {
    change(value);
    return {field, std::move(value)};
}

TEST(Records, EqualityAndHashingFollowEveryField) {
    // The values set below have to differ from those of this sample. If the sample's size became
    // 6, for instance, the "size" entry would equal the base and fail.
    const Item a = file_item();
    expect_each_differs<Item>(
        a, {
               with("id", a, [](Item& i) { i.id = "abd"; }),
               with("parent", a, [](Item& i) { i.parent = "root:company"; }),
               with("filename", a, [](Item& i) { i.filename = "b.txt"; }),
               with("is_folder", a, [](Item& i) { i.is_folder = true; }),
               with("kind", a, [](Item& i) { i.kind = "doc"; }),
               with("size", a, [](Item& i) { i.size = 6; }),
               with("content_version absent", a, [](Item& i) { i.content_version = std::nullopt; }),
               // An absent content version is not an empty one.
               with("content_version empty", a, [](Item& i) { i.content_version = ""; }),
               with("metadata_version", a, [](Item& i) { i.metadata_version = "m2"; }),
               with("writable", a, [](Item& i) { i.writable = false; }),
           });
    // The helper compares with the base only, so the two changed versions, empty and absent, are
    // also set against each other here. A hash that treated nullopt as "" would pass every entry
    // above and fail here.
    Item empty_version = a;
    empty_version.content_version = "";
    Item no_version = a;
    no_version.content_version = std::nullopt;
    EXPECT_NE(empty_version, no_version);
    EXPECT_NE(std::hash<Item>{}(empty_version), std::hash<Item>{}(no_version));

    const Item b = folder_item();
    // "deleted" and "relist" hold one text each, so swapping them gives the same texts in other
    // places: {"x"}, {"y"} becomes {"y"}, {"x"}. A hash that merely summed up its parts would not
    // notice.
    const Changes changes{{a}, {"x"}, {"y"}, false, "a1"};
    expect_each_differs<Changes>(
        changes, {
                     with("updated", changes, [&](Changes& c) { c.updated = {b}; }),
                     with("deleted", changes, [](Changes& c) { c.deleted = {}; }),
                     with("relist", changes, [](Changes& c) { c.relist = {"y", "z"}; }),
                     with("resync", changes, [](Changes& c) { c.resync = true; }),
                     with("anchor", changes, [](Changes& c) { c.anchor = "a2"; }),
                     // The same texts in the other list.
                     with("deleted and relist swapped", changes, [](Changes& c) { std::swap(c.deleted, c.relist); }),
                 });
    // One text changes at a time: "a" to "b" with "r" kept, then "r" to "s" with "a" kept.
    expect_each_differs<Tokens>({"a", "r"}, {{"access", {"b", "r"}}, {"refresh", {"a", "s"}}});
    expect_each_differs<EngineSession>({"u", "s", "1"}, {{"files_url", {"v", "s", "1"}},
                                                         {"session", {"u", "t", "1"}},
                                                         {"user_id", {"u", "s", "2"}}});
    // The first entry changes the case, the second keeps the case and changes the item it carries,
    // so both have to count.
    expect_each_differs<Deleted>(Deleted::kept(a), {{"case", Deleted::trashed()}, {"item", Deleted::kept(b)}});
    // "order" holds the same two items the other way round, which catches a comparison or hash
    // that ignores position. "theirs" and "copy" then replace one side each.
    expect_each_differs<Saved>(Saved::as_copy(a, b), {
                                                         {"order", Saved::as_copy(b, a)},
                                                         {"theirs", Saved::as_copy(doc_item(), b)},
                                                         {"copy", Saved::as_copy(a, doc_item())},
                                                         {"case", Saved::updated(a)},
                                                     });
    // This case carries a text beside the item, so each of the two is changed while the other
    // stays.
    expect_each_differs<Saved>(Saved::recreated("old", a),
                               {{"old", Saved::recreated("older", a)}, {"item", Saved::recreated("old", b)}});
    // "case" keeps the message "x" and changes only the kind of error, so comparing messages alone
    // would not be enough. The last entry has no message at all.
    expect_each_differs<SyncError>(SyncError::refused("x"), {
                                                                 {"message", SyncError::refused("y")},
                                                                 {"case", SyncError::offline("x")},
                                                                 {"case without message", SyncError::not_found()},
                                                             });
    expect_each_differs<AuthError>(AuthError::signed_out("x"), {{"message", AuthError::signed_out("y")},
                                                                {"case", AuthError::unavailable("x")}});
}

// A description is the type's qualified name, the case and, where the case carries one, the
// message as a quoted literal.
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
    // Read through the base class, as a handler catching std::exception would, so what() has to
    // give the full description there too. The named object keeps the returned text alive during
    // the check.
    SyncError thrown = SyncError::read_only();
    EXPECT_STREQ(static_cast<const std::exception&>(thrown).what(), "KorvaneDrive.SyncError.ReadOnly");
}

}  // namespace
