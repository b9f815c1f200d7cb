/*
 * Checks the local item store through its public methods, and goes to raw SQL on the same
 * connection where a test needs a schema listing, a row the methods would not write, or a delete
 * that fails halfway. Each test builds its own store, so nothing carries over between them. Most
 * run in memory; the reopen test needs a real file, because its point is what a second open finds.
 * Items are filed by the shown parent passed to put, which can differ from the item's own parent,
 * and listing, name checks and removal follow the shown one.
 */
#include <gtest/gtest.h>

#include "test_items.h"

using namespace korvane_sync_core;
using namespace korvane_test;

namespace {

// Uses EXPECT because ASSERT returns without a value and compiles only in void functions. The
// store is moved out of the result to the caller.
store::Store open_memory() {
    auto s = store::Store::in_memory();
    EXPECT_TRUE(s) << s.error().to_string();
    return std::move(*s);
}

// Keeps the order children answers in, so callers can check the sorting as well as the membership.
std::vector<std::string> child_ids(store::Store& s, const char* shown) {
    std::vector<std::string> out;
    auto children = s.children(ItemId(shown));
    for (const auto& k : children.value()) out.push_back(k.item.id.text());
    return out;
}

}  // namespace

TEST(Store, ReopenKeepsRowsAndCreatesSchema) {
    TempDir dir;
    const std::string path = (dir.path() / "sync.db").string();
    {
        // The inner scope closes the first store, so the second open can find the row and the
        // anchor only in the file.
        auto s = store::Store::open(path);
        ASSERT_TRUE(s) << s.error().to_string();
        ASSERT_TRUE(s->put(item("a", std::nullopt, "a.txt"), ItemId("root:mine")));
        ASSERT_TRUE(s->set_anchor("A1"));
    }
    auto s = store::Store::open(path);
    ASSERT_TRUE(s);
    EXPECT_TRUE(s->get(ItemId("a")).value().has_value());
    EXPECT_EQ(s->anchor().value(), "A1");

    // sqlite_master lists tables and indexes alike, so one query covers both. The loop below looks
    // for each expected name and lets additional objects pass.
    auto names = db::Statement::prepare(s->connection(), "select name from sqlite_master order by name");
    std::vector<std::string> objects;
    while (names->step().value()) objects.push_back(names->text_at(0).value());
    for (const char* expected : {"items", "items_parent", "items_drive_parent", "meta", "pending", "local_ids",
                                 "chosen", "local_files", "refused", "upload_tickets", "to_place"}) {
        EXPECT_NE(std::find(objects.begin(), objects.end(), expected), objects.end()) << expected;
    }
    // An in-memory database can't report wal, which is another reason this test uses a file.
    auto mode = db::Statement::prepare(s->connection(), "pragma journal_mode");
    ASSERT_TRUE(mode->step().value());
    EXPECT_EQ(mode->text_at(0).value(), "wal");
    // A commit that returned survives a power loss: every commit is synced
    // (SQLite's default, FULL), not only checkpoints.
    auto sync_mode = db::Statement::prepare(s->connection(), "pragma synchronous");
    ASSERT_TRUE(sync_mode->step().value());
    // SQLite reports FULL as 2; NORMAL would be 1.
    EXPECT_EQ(sync_mode->integer_at(0).value(), 2);
}

TEST(Store, OpenRefusesBadPaths) {
    // The length 11 counts the NUL: 6 bytes for "/tmp/a", 1 for the NUL, 4 for "b.db". Read as a C
    // string, the path would end early and name /tmp/a instead.
    auto nul = store::Store::open(std::string("/tmp/a\0b.db", 11));
    ASSERT_FALSE(nul);
    EXPECT_EQ(nul.error().kind(), Error::Kind::Store);
    auto missing_dir = store::Store::open("/nonexistent-dir/x/sync.db");
    ASSERT_FALSE(missing_dir);
    EXPECT_TRUE(missing_dir.error().to_string().starts_with("local store: ")) << missing_dir.error().to_string();
}

TEST(Store, PutGetRoundTripAndMetadataVersion) {
    auto s = open_memory();
    EXPECT_FALSE(s.get(ItemId("nope")).value().has_value());

    // NULs inside the id and the name must survive both writing and reading, which fails if either
    // side treats the text as NUL-terminated.
    RemoteItem full = item(std::string("x\0y", 3), "p", std::string("n\0ame", 5));
    full.content_hash = "h";
    full.company = true;
    full.access = Access::Owner;
    ASSERT_TRUE(s.put(full, ItemId("p")));
    auto back = s.get(full.id).value();
    ASSERT_TRUE(back);
    EXPECT_EQ(back->item, full);
    EXPECT_EQ(back->shown.text(), "p");

    // An empty metadata version means "not known" to put: the stored "m1" stays while the name and
    // size are overwritten.
    RemoteItem changed = full;
    changed.metadata_version = "";
    changed.name = "renamed";
    changed.size = 99;
    ASSERT_TRUE(s.put(changed, ItemId("root:mine")));
    back = s.get(full.id).value();
    EXPECT_EQ(back->item.metadata_version, "m1");
    EXPECT_EQ(back->item.name, "renamed");
    EXPECT_EQ(back->item.size, 99);
    // Putting a stored id under another shown parent moves its row, so the old parent lists
    // nothing.
    EXPECT_TRUE(child_ids(s, "p").empty());
    EXPECT_EQ(child_ids(s, "root:mine"), std::vector<std::string>{full.id.text()});

    // With no earlier row there is no version to keep, so the empty one is stored as it is.
    RemoteItem fresh = item("new", std::nullopt, "n");
    fresh.metadata_version = "";
    ASSERT_TRUE(s.put(fresh, ItemId("root:mine")));
    EXPECT_EQ(s.get(ItemId("new")).value()->item.metadata_version, "");
}

TEST(Store, ChildrenOrderAndNameTaken) {
    auto s = open_memory();
    // The order is by bytes: "B" is 0x42, "a" is 0x61 and the first byte of the third name is
    // 0xC3, which gives 2, 1, 3.
    for (auto [id, name] : {std::pair{"1", "apple"}, {"2", "Banana"}, {"3", "\xC3\x84pfel"}}) {
        ASSERT_TRUE(s.put(item(id, std::nullopt, name), ItemId("root:mine")));
    }
    ASSERT_TRUE(s.put(item("4", std::nullopt, "other"), ItemId("f")));
    EXPECT_EQ(child_ids(s, "root:mine"), (std::vector<std::string>{"2", "1", "3"}));

    // A name is taken only if the whole name matches under the same shown parent: "other" sits
    // under f, so it is free in root:mine, and "appl" is no match for "apple".
    struct Case {
        const char* shown;
        const char* name;
        bool taken;
    } cases[] = {
        {"root:mine", "APPLE", true},  {"root:mine", "banana", true},
        {"root:mine", "\xC3\xA4pfel", false},  // only ASCII letters fold
        {"root:mine", "other", false}, {"f", "OTHER", true}, {"root:mine", "appl", false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(s.name_taken(ItemId(c.shown), c.name).value(), c.taken) << c.shown << " " << c.name;
    }
}

TEST(Store, StoredTextsReadLeniently) {
    auto s = open_memory();
    ASSERT_TRUE(s.connection().exec(
        "insert into items values ('a','root:mine',null,'n','link','1',null,'',null,'admin',7,'u')"));
    // A text where an integer belongs fails the read as a whole.
    ASSERT_TRUE(s.connection().exec(
        "insert into items values ('b','root:mine',null,'n','file','big',null,'',null,'owner',0,'u')"));
    // An unknown kind reads as File, an unknown access as Viewer, and a company flag of 7 as true.
    auto a = s.get(ItemId("a")).value();
    ASSERT_TRUE(a);
    EXPECT_EQ(a->item.kind, Kind::File);
    EXPECT_EQ(a->item.access, Access::Viewer);
    EXPECT_TRUE(a->item.company);
    auto b = s.get(ItemId("b"));
    ASSERT_FALSE(b);
    EXPECT_EQ(b.error().kind(), Error::Kind::Store);
}

TEST(Store, RemoveSubtree) {
    auto s = open_memory();
    ASSERT_TRUE(s.put(folder("top", std::nullopt, "top"), ItemId("root:mine")));
    ASSERT_TRUE(s.put(folder("mid", "top", "mid"), ItemId("top")));
    ASSERT_TRUE(s.put(item("leaf1", "mid", "l1"), ItemId("mid")));
    ASSERT_TRUE(s.put(item("leaf2", "top", "l2"), ItemId("top")));
    ASSERT_TRUE(s.put(item("keep", "top", "k"), ItemId("root:shared")));  // follows the shown parent only

    auto removed = s.remove(ItemId("top")).value();
    // The four are top, mid, leaf2 and leaf1. Going depth first would put leaf1 before leaf2, so
    // the last entry tells the two orders apart.
    ASSERT_EQ(removed.size(), 4u);
    EXPECT_EQ(removed.front().text(), "top");
    EXPECT_EQ(removed.back().text(), "leaf1");  // level by level
    EXPECT_TRUE(s.get(ItemId("keep")).value().has_value());
    EXPECT_FALSE(s.get(ItemId("leaf1")).value().has_value());

    // Not stored: nothing removed, even though rows name it as their parent.
    ASSERT_TRUE(s.put(item("orphan", "ghost", "o"), ItemId("ghost")));
    EXPECT_TRUE(s.remove(ItemId("ghost")).value().empty());
    EXPECT_TRUE(s.get(ItemId("orphan")).value().has_value());

    // A loop in the shown parents still ends, each id once.
    ASSERT_TRUE(s.put(folder("l1", "l2", "x"), ItemId("l2")));
    // From l1 the walk finds l2, whose child is l1 again; an id already seen must not be followed
    // twice.
    ASSERT_TRUE(s.put(folder("l2", "l1", "y"), ItemId("l1")));
    EXPECT_EQ(texts(s.remove(ItemId("l1")).value()), (std::vector<std::string>{"l1", "l2"}));
}

TEST(Store, RemoveIsAllOrNothing) {
    auto s = open_memory();
    ASSERT_TRUE(s.put(folder("top", std::nullopt, "top"), ItemId("root:mine")));
    ASSERT_TRUE(s.put(item("a", "top", "a"), ItemId("top")));
    ASSERT_TRUE(s.put(item("b", "top", "b"), ItemId("top")));
    // The trigger stops the delete only at b. SQLite's abort undoes just the statement it fires
    // in, so rows deleted by earlier statements return only if the whole removal is rolled back.
    ASSERT_TRUE(s.connection().exec(
        "create temp trigger fail_b before delete on items when old.id = 'b' "
        "begin select raise(abort, 'injected'); end"));
    auto removed = s.remove(ItemId("top"));
    ASSERT_FALSE(removed);
    EXPECT_EQ(removed.error().text(), "injected");
    for (const char* id : {"top", "a", "b"}) {
        EXPECT_TRUE(s.get(ItemId(id)).value().has_value()) << id;
    }
}

// A setting never written reads as empty rather than as an error, and a second write replaces the
// first.
TEST(Store, Settings) {
    auto s = open_memory();
    EXPECT_FALSE(s.anchor().value().has_value());
    EXPECT_FALSE(s.me().value().has_value());
    ASSERT_TRUE(s.set_anchor("one"));
    ASSERT_TRUE(s.set_anchor("two"));
    ASSERT_TRUE(s.set_me("u1"));
    EXPECT_EQ(s.anchor().value(), "two");
    EXPECT_EQ(s.me().value(), "u1");
}
