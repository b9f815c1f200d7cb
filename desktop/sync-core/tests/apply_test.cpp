/*
 * Checks how a store applies feed pages: where each item ends up showing, which ids are reported
 * back, and what survives a failure. A test usually seeds rows with put(), builds a FeedPage with
 * page() and sends it through the fixture's apply(). It then compares the returned Applied lists,
 * flattened to strings, with the exact order expected, and reads rows or the anchor back from the
 * same store. The pages of one test build on each other, so their order matters.
 */
#include <gtest/gtest.h>

#include "test_items.h"

using namespace korvane_sync_core;
using namespace korvane_test;

namespace {

class Apply : public ::testing::Test {
protected:
    // The loop test also calls this by hand to start each case on a new store. A failed ASSERT
    // here only returns from SetUp; gtest skips the test body for that only when it made the call
    // itself.
    void SetUp() override {
        auto opened = store::Store::in_memory();
        ASSERT_TRUE(opened);
        s.emplace(std::move(*opened));
        // Placement of items without a parent depends on this id; TopLevelPlacementAndMissingMe
        // removes it to show the difference.
        ASSERT_TRUE(s->set_me("me"));
    }

    // A failure is recorded but doesn't stop the test: the caller gets an empty Applied, so its
    // list checks can run without reading a missing value. Tests that expect a failure call
    // s->apply directly instead.
    store::Applied apply(model::FeedPage page) {
        auto applied = s->apply(page);
        EXPECT_TRUE(applied) << applied.error().to_string();
        return applied ? std::move(*applied) : store::Applied{};
    }

    // Returns the id the item shows under, which can differ from the parent the feed named.
    // "(none)" means there is no row.
    std::string shown(const char* id) {
        auto k = s->get(ItemId(id)).value();
        return k ? k->shown.text() : "(none)";
    }

    // Gives one "id@shown" string per entry, such as "c1@f1". Order and repeats are kept, so
    // comparing the result checks both.
    static std::vector<std::string> updated(const store::Applied& a) {
        std::vector<std::string> out;
        for (const auto& k : a.updated) out.push_back(k.item.id.text() + "@" + k.shown.text());
        return out;
    }

    // Empty until SetUp; emplace there replaces any store already held.
    std::optional<store::Store> s;
};

// The resync flag has no parameter here, so a test that needs it sets it on the returned page.
model::FeedPage page(std::vector<RemoteItem> changed, std::vector<std::string> gone = {},
                     std::vector<std::string> look_again = {}, std::string anchor = "A") {
    model::FeedPage p;
    p.changed = std::move(changed);
    for (auto& g : gone) p.gone.emplace_back(g);
    for (auto& l : look_again) p.look_again.emplace_back(l);
    p.anchor = std::move(anchor);
    return p;
}

}  // namespace

TEST_F(Apply, PlacementWithinAndAcrossPages) {
    // The child comes before its folder in the page.
    auto a = apply(page({item("c1", "f1", "c1"), folder("f1", std::nullopt, "F1"),
                         item("c2", "f2", "c2")}, {}, {}, "A1"));
    // c1 shows under f1 although f1 follows it, because the whole page counts when a parent is
    // looked up. f2 is neither stored nor in the page, so c2 waits under "root:shared".
    EXPECT_EQ(updated(a), (std::vector<std::string>{"c1@f1", "f1@root:mine", "c2@root:shared"}));
    EXPECT_EQ(texts(a.look_again), std::vector<std::string>{"f1"});
    EXPECT_EQ(s->anchor().value(), "A1");

    // The folder arrives later: it takes back its child from "root:shared".
    ASSERT_TRUE(s->put(item("stranger", "elsewhere", "s"), ItemId("root:shared")));
    // "f2" is asked for by the page and is also a new folder, and "x" is asked for twice; the
    // result lists each id once.
    auto b = apply(page({folder("f2", std::nullopt, "F2")}, {}, {"f2", "x", "x"}, "A2"));
    // c2 isn't in this page: it is reported because f2's arrival moved its row. "stranger" names
    // another parent, so it stays where it was.
    EXPECT_EQ(updated(b), (std::vector<std::string>{"f2@root:mine", "c2@f2"}));
    EXPECT_EQ(texts(b.look_again), (std::vector<std::string>{"f2", "x"}));
    EXPECT_EQ(shown("c2"), "f2");
    EXPECT_EQ(shown("stranger"), "root:shared");

    // A folder already stored takes back rows but is not read again.
    ASSERT_TRUE(s->put(item("c3", "f2", "c3"), ItemId("root:shared")));
    auto c = apply(page({folder("f2", std::nullopt, "F2 renamed"), item("c3", "f2", "c3b")}));
    // c3 is listed twice: first when f2 takes back the stored row, then for its own entry in the
    // page.
    EXPECT_EQ(updated(c), (std::vector<std::string>{"f2@root:mine", "c3@f2", "c3@f2"}));
    EXPECT_TRUE(c.look_again.empty());
}

TEST_F(Apply, TopLevelPlacementAndMissingMe) {
    RemoteItem company = item("co", std::nullopt, "co");
    company.company = true;
    auto a = apply(page({company, item("mine", std::nullopt, "m"), item("theirs", std::nullopt, "t", Kind::File, "u2")}));
    EXPECT_EQ(updated(a), (std::vector<std::string>{"co@root:company", "mine@root:mine", "theirs@root:shared"}));

    // With the stored id gone, an item that would have shown under "root:mine" goes to
    // "root:shared", and the page still applies.
    ASSERT_TRUE(s->connection().exec("delete from meta where key = 'me'"));
    auto b = apply(page({item("mine2", std::nullopt, "m"), item("blank", std::nullopt, "b", Kind::File, "")}));
    EXPECT_EQ(updated(b), (std::vector<std::string>{"mine2@root:shared", "blank@root:mine"}));
}

// The named parent is in the page, being the item itself, so a plain lookup would give
// "loop@loop".
TEST_F(Apply, SelfParentShowsUnderShared) {
    auto a = apply(page({folder("loop", "loop", "loop")}));
    EXPECT_EQ(updated(a), std::vector<std::string>{"loop@root:shared"});
    // Applied again it is stored, yet still not its own parent.
    auto b = apply(page({folder("loop", "loop", "loop")}));
    EXPECT_EQ(updated(b), std::vector<std::string>{"loop@root:shared"});
    EXPECT_EQ(shown("loop"), "root:shared");
}

// A placement or take-back that would make a folder its own ancestor leaves
// it under "root:shared", so every item still shows under some root.
TEST_F(Apply, LoopsInThePlacementsShowUnderShared) {
    // Rows in stored are put directly, each with the id it shows under. The pages are then applied
    // in order, and last_updated is compared with the result of the final page only.
    struct Case {
        const char* name;
        std::vector<std::pair<RemoteItem, const char*>> stored;
        std::vector<std::vector<RemoteItem>> pages;
        std::vector<std::string> last_updated;
    };
    // In "two in one page", a goes under b, so b under a would close the loop and b falls to
    // "root:shared". In "two across pages", a first waits under "root:shared"; b then goes under
    // a, and taking a back under b is refused, which leaves just "b@a". With three folders, c goes
    // under b, and a stays put because b already shows under a.
    const Case cases[] = {
        {"two in one page", {}, {{folder("a", "b", "a"), folder("b", "a", "b")}}, {"a@b", "b@root:shared"}},
        {"two across pages", {}, {{folder("a", "b", "a")}, {folder("b", "a", "b")}}, {"b@a"}},
        {"three across pages",
         {},
         {{folder("a", "c", "a")}, {folder("b", "a", "b")}, {folder("c", "b", "c")}},
         {"c@b"}},
        {"a file in the loop", {}, {{item("a", "b", "a"), folder("b", "a", "b")}}, {"a@b", "b@root:shared"}},
        {"moved under its own child",
         {{folder("a", std::nullopt, "a"), "root:mine"}, {folder("b", "a", "b"), "a"}},
         {{folder("a", "b", "a")}},
         {"a@root:shared"}},
        {"under a child through a folder of the same page",
         {{folder("a", std::nullopt, "a"), "root:mine"}, {folder("b", "a", "b"), "a"}},
         {{folder("c", "b", "c"), folder("a", "c", "a")}},
         {"c@b", "a@root:shared"}},
    };
    for (const Case& c : cases) {
        SetUp();
        for (const auto& [row, under] : c.stored) ASSERT_TRUE(s->put(row, ItemId(under)));
        store::Applied last;
        for (const auto& changed : c.pages) last = apply(page(changed));
        EXPECT_EQ(updated(last), c.last_updated) << c.name;
        // The lists cover only the last page, so every stored row is checked too: the chain from
        // its shown parent must end at a root.
        auto all = db::Statement::prepare(s->connection(), "select id, parent from items");
        while (all->step().value()) {
            const ItemId id(all->text_at(0).value());
            auto chain = store::shown_chain(s->connection(), ItemId(all->text_at(1).value())).value();
            EXPECT_TRUE(chain.back().is_root()) << c.name << ": " << id.text() << " shows under no root";
        }
    }
}

TEST_F(Apply, GoneItems) {
    ASSERT_TRUE(s->put(folder("f", std::nullopt, "f"), ItemId("root:mine")));
    ASSERT_TRUE(s->put(folder("g", "f", "g"), ItemId("f")));
    ASSERT_TRUE(s->put(item("x", "g", "x"), ItemId("g")));
    ASSERT_TRUE(s->put(item("saved", std::nullopt, "s"), ItemId("root:mine")));
    ASSERT_TRUE(s->put(item("moved", std::nullopt, "m"), ItemId("root:mine")));
    // Queued local changes are written straight to the table. They decide how a removal from the
    // feed is treated below.
    ASSERT_TRUE(s->connection().exec("insert into pending (op, item) values ('save', 'saved'), ('move', 'moved')"));

    auto a = apply(page({item("both", std::nullopt, "b")}, {"f", "saved", "moved", "never", "both"}));
    // Removing f takes g and x with it, parents first. "saved" is kept for its pending save, while
    // a pending move doesn't hold "moved" back. "never" has no row, so it isn't reported, and
    // "both" is reported as updated and as deleted.
    EXPECT_EQ(texts(a.deleted), (std::vector<std::string>{"f", "g", "x", "moved", "both"}));
    EXPECT_EQ(updated(a), std::vector<std::string>{"both@root:mine"});
    EXPECT_EQ(shown("saved"), "root:mine");
    EXPECT_EQ(shown("x"), "(none)");
}

// A page without items must still move the anchor and pass the resync flag on to the caller.
TEST_F(Apply, EmptyPageStoresAnchorAndResync) {
    auto p = page({}, {}, {}, "A9");
    p.resync = true;
    auto a = apply(p);
    EXPECT_TRUE(a.resync);
    EXPECT_TRUE(a.updated.empty() && a.deleted.empty() && a.look_again.empty());
    EXPECT_EQ(s->anchor().value(), "A9");
}

// Any failure inside a page leaves every row and the anchor as they were.
TEST_F(Apply, FailingPageChangesNothing) {
    // This gives meta an anchor row to update, which the "anchor" trigger below needs in order to
    // fire.
    ASSERT_TRUE(s->set_anchor("before"));
    ASSERT_TRUE(s->put(folder("f", std::nullopt, "f"), ItemId("root:mine")));
    ASSERT_TRUE(s->put(item("child", "f", "c"), ItemId("f")));
    ASSERT_TRUE(s->put(item("waiting", "f2", "w"), ItemId("root:shared")));
    // Joins all rows, sorted by id so that equal contents give equal text, with the anchor, or "-"
    // if there is none.
    auto snapshot = [&] {
        std::string out;
        auto rows = db::Statement::prepare(s->connection(), "select id||'|'||parent||'|'||name from items order by id");
        while (rows->step().value()) out += rows->text_at(0).value() + ";";
        return out + s->anchor().value().value_or("-");
    };
    const std::string before = snapshot();
    // One page reaches every kind of write: inserts, f2 taking back "waiting", the removal of f
    // with its child, and the new anchor. "bad" comes after other items, so its failure has
    // earlier work to undo.
    const model::FeedPage full = page({item("new", std::nullopt, "n"), folder("f2", std::nullopt, "f2"),
                                       item("bad", std::nullopt, "b")},
                                      {"f"}, {}, "after");
    struct Case {
        const char* name;
        // The event and condition of a trigger, which picks the write that fails.
        const char* trigger;
    } cases[] = {
        {"insert", "before insert on items when new.id = 'bad'"},
        {"re-parent", "before update of parent on items when new.id = 'waiting'"},
        {"delete", "before delete on items when old.id = 'child'"},
        {"anchor", "before update on meta when new.key = 'anchor'"},
    };
    for (const auto& c : cases) {
        // In SQLite raise(abort) undoes only the failing statement and leaves the transaction
        // open, so the earlier writes of the page go away only if the store rolls back.
        ASSERT_TRUE(s->connection().exec(std::string("create temp trigger boom ") + c.trigger +
                                         " begin select raise(abort, 'injected'); end"));
        auto applied = s->apply(full);
        ASSERT_FALSE(applied) << c.name;
        EXPECT_EQ(applied.error().to_string(), "local store: injected") << c.name;
        EXPECT_FALSE(s->connection().in_transaction()) << c.name;
        EXPECT_EQ(snapshot(), before) << c.name;
        ASSERT_TRUE(s->connection().exec("drop trigger boom"));
    }
    // With no trigger left the same page succeeds and changes the rows, so the equal snapshots
    // above weren't due to a page that does nothing.
    ASSERT_TRUE(s->apply(full));
    EXPECT_NE(snapshot(), before);
}
