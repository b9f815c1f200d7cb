// Listing, creating, renaming, reading again and pulling the change feed,
// against an in-process service.
#include <gtest/gtest.h>

#include "fake_remote.h"
#include "test_items.h"

using namespace korvane_sync_core;
using namespace korvane_test;

namespace {

// Renders the store as "id|parent|name" rows joined by "; ", so one string comparison catches
// missing, extra and moved rows at once. The parent column holds the place an item is shown under,
// which can differ from the parent the service gives it. An empty store gives "".
std::string dump(store::Store& s) {
    std::string out;
    auto rows = db::Statement::prepare(s.connection(), "select id||'|'||parent||'|'||name from items order by id");
    while (rows->step().value()) {
        if (!out.empty()) out += "; ";
        out += rows->text_at(0).value();
    }
    return out;
}

// Gives a new engine over its own in-memory store and its own fake, so neither recorded calls nor
// stored items carry over from one use to the next. EXPECT_TRUE does not stop the function, so a
// failed make() is reported here and the next line still runs.
sync::Sync<FakeRemote> engine() {
    auto e = sync::Sync<FakeRemote>::make(store::Store::in_memory().value(), FakeRemote{}, false, "Studio", "me");
    EXPECT_TRUE(e);
    return std::move(*e);
}

// Keeps the order it is given, which lets a test check the order of an answer; dump() cannot do
// that, as it sorts by id.
std::vector<std::string> ids_of(const std::vector<store::Known>& known) {
    std::vector<std::string> out;
    for (const auto& k : known) out.push_back(k.item.id.text() + "@" + k.shown.text());
    return out;
}

// Makes the store fail whenever an item with this id is written.
void poison(store::Store& s, const std::string& id) {
    // The trigger aborts the insert with the text "poisoned", which comes back as the message of
    // the store error. It stays in force until it is dropped by name. The id is pasted into the
    // SQL as it is, so it must not contain a quote. A failed ASSERT leaves only this helper, not
    // the test that called it.
    ASSERT_TRUE(s.connection().exec("create trigger poison before insert on items when new.id = '" + id +
                                    "' begin select raise(abort, 'poisoned'); end;"));
}

TEST(Make, StoresMe) {
    auto e = engine();
    EXPECT_EQ(e.store().me().value(), "me");
}

// A listing replaces what the store held under that container: new items are added, unlisted ones
// go with everything below them, and other containers are left alone.
TEST(List, StoresInServiceOrderAndDropsWhatIsNoLongerListed) {
    auto e = engine();
    auto& service = e.remote();
    // Names run against the order of the nodes ("b" before "a", "Zeta" before "Alpha"), so an
    // answer sorted by name would fail the checks below.
    service.nodes = {folder("d1", std::nullopt, "Zeta"), item("f1", "d1", "b"), item("f2", "d1", "a"),
                     item("top", std::nullopt, "Alpha")};
    // "old" is no longer listed in d1 and has a child of its own, so dropping it has to take
    // "deep" along; otherwise "deep" would stay behind under a parent that is not stored.
    ASSERT_TRUE(e.store().put(folder("old", "d1", "Old"), ItemId("d1")));
    ASSERT_TRUE(e.store().put(item("deep", "old", "inside"), ItemId("old")));
    ASSERT_TRUE(e.store().put(item("elsewhere", std::nullopt, "kept"), ItemId("root:company")));
    // An item the service has under another parent shows where it was listed.
    ASSERT_TRUE(e.store().put(item("f2", "zz", "a"), ItemId("root:shared")));

    auto listed = e.list(ItemId("d1"));
    ASSERT_TRUE(listed) << listed.error().to_string();
    EXPECT_EQ(ids_of(*listed), (std::vector<std::string>{"f1@d1", "f2@d1"}));
    // "old" and "deep" are gone, "elsewhere" is untouched, and f2 has a single row that moved from
    // root:shared to d1, because an id is stored in one place only.
    EXPECT_EQ(dump(e.store()), "elsewhere|root:company|kept; f1|d1|b; f2|d1|a");

    // The fake lists the nodes without a parent for root:mine, and they are shown under that root
    // although they name no parent themselves.
    auto roots = e.list(ItemId("root:mine"));
    ASSERT_TRUE(roots);
    EXPECT_EQ(ids_of(*roots), (std::vector<std::string>{"d1@root:mine", "top@root:mine"}));
}

// A listing that names the container itself, or a folder it shows under,
// stores it under "root:shared" rather than inside the container.
TEST(List, NeverStoresTheContainerUnderItself) {
    auto e = engine();
    // The stored chain is root:mine, then top, then d1, so "top" is a folder that d1 shows under.
    ASSERT_TRUE(e.store().put(folder("top", std::nullopt, "Top"), ItemId("root:mine")));
    ASSERT_TRUE(e.store().put(folder("d1", "top", "D1"), ItemId("top")));
    // The service now claims that d1 lies in itself and that top lies in d1. Stored as told,
    // either would close a circle in which following parents never reaches a root. f1 is the
    // ordinary child that must still land in d1.
    e.remote().nodes = {folder("d1", "d1", "D1"), folder("top", "d1", "Top"), item("f1", "d1", "f")};
    auto listed = e.list(ItemId("d1"));
    ASSERT_TRUE(listed) << listed.error().to_string();
    EXPECT_EQ(ids_of(*listed), (std::vector<std::string>{"d1@root:shared", "top@root:shared", "f1@d1"}));
    // The rows of d1 and top were moved, not doubled: both had another place before the listing
    // and now sit under root:shared.
    EXPECT_EQ(dump(e.store()), "d1|root:shared|D1; f1|d1|f; top|root:shared|Top");
}

// Covers two points of failure: the fetch, before anything is written, and a write in the middle
// of storing the answer.
TEST(List, FailuresKeepWhatWasStored) {
    auto e = engine();
    // "b" stands between "a" and "c" so that the poisoned write comes after one item is stored and
    // before another is reached.
    e.remote().nodes = {item("a", "d1", "a"), item("b", "d1", "b"), item("c", "d1", "c")};
    ASSERT_TRUE(e.store().put(item("stale", "d1", "stale"), ItemId("d1")));

    e.remote().fail("list", Error::offline("down"));
    auto offline = e.list(ItemId("d1"));
    ASSERT_FALSE(offline);
    EXPECT_EQ(offline.error().to_string(), "offline: down");
    // Without an answer from the service nothing may count as unlisted, so the stale item stays.
    EXPECT_EQ(dump(e.store()), "stale|d1|stale");

    // The fault set above was used up by one call, so this second listing gets its answer and
    // fails in the store instead.
    poison(e.store(), "b");
    auto failed = e.list(ItemId("d1"));
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().kind(), Error::Kind::Store);
    // A transaction left open after the failure would swallow the writes that follow or make the
    // next begin fail.
    EXPECT_FALSE(e.store().connection().in_transaction());
    // "a" was written before the failure and stays, "c" was not reached, and "stale" is still
    // there: unlisted items are dropped only once the listed ones are stored.
    EXPECT_EQ(dump(e.store()), "a|d1|a; stale|d1|stale");
}

// Runs create() once per row and compares the answer, the exact list of calls and how often the
// contents were opened. Junk names are answered with success and no item, which is different from
// an error, and nothing is sent for them.
TEST(Create, Table) {
    struct Row {
        std::string label, parent, name;
        bool folder;
        std::vector<std::string> stored;  // names already under the parent
        std::string result;               // "none", "<id>@<shown> <name>" or an error
        // The whole list in order, so an additional or repeated call fails the row as well as a
        // wrong one.
        std::vector<std::string> calls;
        // A file that is sent opens its contents once; folders, junk and refused names must not
        // open them at all.
        int opens;
    };
    // Literals are split after \x8F because a hex escape runs on over hex digits, and "b" is one.
    // In made_free, "Report.pdf" meets the stored "report.pdf": names are compared without case
    // and the number goes before the extension, giving "Report 2.pdf". Under d404, which is not
    // stored, a file goes to root:mine while a folder keeps the parent it was given. "e" followed
    // by U+0301 is sent as the single character U+00E9. \xED\xA0\x80 would encode a surrogate,
    // which UTF-8 does not allow.
    const std::vector<Row> rows = {
        {"junk", "root:mine", ".DS_Store", false, {}, "none", {}, 0},
        {"office_lock_junk", "root:mine", "~$report.docx", false, {}, "none", {}, 0},
        {"fullwidth_solidus_stays", "root:mine", "a\xEF\xBC\x8F" "b", true, {}, "n1@root:mine a\xEF\xBC\x8F" "b",
         {"create_folder personal a\xEF\xBC\x8F" "b"}, 0},
        {"made_free", "d1", "Report.pdf", false, {"report.pdf"}, "n1@d1 Report 2.pdf",
         {"upload_new folder:d1 Report 2.pdf"}, 1},
        {"file_under_unstored_folder_goes_to_mine", "d404", "a.txt", false, {}, "n1@root:mine a.txt",
         {"upload_new personal a.txt"}, 1},
        {"folder_under_unstored_folder_keeps_it", "d404", "New", true, {}, "n1@d404 New",
         {"create_folder folder:d404 New"}, 0},
        {"company_root", "root:company", "Plan.txt", false, {}, "n1@root:company Plan.txt",
         {"upload_new company Plan.txt"}, 1},
        {"file_under_shared_read_only", "root:shared", "a.txt", false, {}, "read only", {}, 0},
        {"folder_under_shared_read_only", "root:shared", "New", true, {}, "read only", {}, 0},
        {"decomposed_name_composed", "root:mine", "e\xCC\x81.txt", false, {}, "n1@root:mine \xC3\xA9.txt",
         {"upload_new personal \xC3\xA9.txt"}, 1},
        {"file_name_not_utf8_refused", "d1", "a\xFF.txt", false, {}, "refused: the name is not valid UTF-8", {}, 0},
        {"folder_name_not_utf8_refused", "d1", "surrogate \xED\xA0\x80", true, {},
         "refused: the name is not valid UTF-8", {}, 0},
    };
    for (const Row& row : rows) {
        // A new engine for each row makes the first id given out "n1" again and starts the call
        // list empty.
        auto e = engine();
        ASSERT_TRUE(e.store().put(folder("d1", std::nullopt, "Plans"), ItemId("root:mine")));
        // The taken names go into the store only and not to the fake, so made_free shows that a
        // free name is found from the store, without asking the service.
        for (const auto& name : row.stored) ASSERT_TRUE(e.store().put(item("s-" + name, "d1", name), ItemId(row.parent)));
        CountingOpener contents{"hello"};
        auto r = e.create(ItemId(row.parent), row.name, row.folder, contents.opener());
        // Three cases in this order: an error, success without an item, and an item. The inner
        // optional may be looked at only after the result is known to hold a value.
        std::string got = !r ? r.error().to_string()
                          : !*r ? "none"
                                : (*r)->item.id.text() + "@" + (*r)->shown.text() + " " + (*r)->item.name;
        EXPECT_EQ(got, row.result) << row.label;
        EXPECT_EQ(e.remote().calls, row.calls) << row.label;
        EXPECT_EQ(*contents.calls, row.opens) << row.label;
        if (r && *r) {
            auto stored = e.store().get((*r)->item.id).value();
            ASSERT_TRUE(stored) << row.label;
            // What create() answers must be the same as what it stored, including the place shown,
            // so a caller need not read the store again.
            EXPECT_EQ(*stored, **r) << row.label;
            if (!row.folder) {
                EXPECT_EQ(e.remote().bytes[(*r)->item.id.text()], "hello") << row.label;
            }
        }
    }
}

// A change of place and a change of name are two separate calls at the service, the move first,
// and each is made only when that part differs from what is stored.
TEST(RenameOrMove, Table) {
    struct Row {
        std::string label, id, parent, name;
        std::string result;
        std::vector<std::string> calls;
    };
    // A document's name is sent without its link extension, so "Budget.korvanedoc" becomes
    // "Budget". In the UTF-8 row the target folder also differs, and the empty call list proves
    // that the name is checked before the move; a later check would leave the item moved but not
    // renamed.
    const std::vector<Row> rows = {
        {"unchanged_makes_no_call", "f1", "d1", "Budget.xlsx", "f1@d1 Budget.xlsx", {}},
        {"move_then_rename", "f1", "d2", "Plan.xlsx", "f1@d2 Plan.xlsx", {"move f1 folder:d2", "rename f1 Plan.xlsx"}},
        {"move_only", "f1", "root:company", "Budget.xlsx", "f1@root:company Budget.xlsx", {"move f1 company"}},
        {"doc_drops_link_extension", "doc1", "d1", "Budget.korvanedoc", "doc1@d1 Budget", {"rename doc1 Budget"}},
        {"into_shared_read_only", "f1", "root:shared", "Budget.xlsx", "read only", {}},
        {"not_stored", "f9", "d1", "x", "not found", {}},
        // Refused before the move, not between the move and the rename.
        {"name_not_utf8_refused_before_moving", "f1", "d2", "b\xC0\xAF", "refused: the name is not valid UTF-8", {}},
        // Names are not made free and junk is not refused here.
        {"junk_name_sent", "f1", "d1", ".DS_Store", "f1@d1 .DS_Store", {"rename f1 .DS_Store"}},
    };
    for (const Row& row : rows) {
        auto e = engine();
        auto& service = e.remote();
        service.nodes = {folder("d1", std::nullopt, "A"), folder("d2", std::nullopt, "B"),
                         item("f1", "d1", "Budget.xlsx"), item("doc1", "d1", "Plan", Kind::Doc)};
        // Store and service start out equal. Items without a parent go under root:mine, the rest
        // under the parent they name.
        for (const auto& n : service.nodes) ASSERT_TRUE(e.store().put(n, ItemId(n.parent_id.value_or("root:mine"))));
        auto r = e.rename_or_move(ItemId(row.id), ItemId(row.parent), row.name);
        std::string got = r ? r->item.id.text() + "@" + r->shown.text() + " " + r->item.name : r.error().to_string();
        EXPECT_EQ(got, row.result) << row.label;
        EXPECT_EQ(service.calls, row.calls) << row.label;
        if (r) {
            // The stored row must match the answer after success, also in the row that made no
            // call.
            EXPECT_EQ(e.store().get(ItemId(row.id)).value(), *r) << row.label;
        }
    }
}

// The two calls cannot be undone together. When the second fails, its error is returned and the
// store keeps the old place and name, although the service has already moved the item.
TEST(RenameOrMove, FailedRenameLeavesMoveDoneAndStoreUnchanged) {
    auto e = engine();
    e.remote().nodes = {folder("d2", std::nullopt, "B"), item("f1", "d1", "a")};
    ASSERT_TRUE(e.store().put(item("f1", "d1", "a"), ItemId("d1")));
    // Only the rename is made to fail, so the move before it goes through at the fake.
    e.remote().fail("rename", Error::refused("name taken"));
    auto r = e.rename_or_move(ItemId("f1"), ItemId("d2"), "b");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().to_string(), "refused: name taken");
    EXPECT_EQ(e.remote().find("f1")->parent_id, "d2");
    EXPECT_EQ(dump(e.store()), "f1|d1|a");
}

// Reads single items again and checks where each is shown: under its parent if that is stored,
// otherwise under root:mine or root:shared. An item the service no longer has is removed together
// with what is stored below it.
TEST(LookAgain, FoundGoneAndNeverStored) {
    auto e = engine();
    // f1 has a stored parent. f2 names d404, which is not stored, and so falls back to
    // root:shared. "top" and "theirs" have no parent and differ in the last argument: the one with
    // the engine's own "me" goes to root:mine, the other to root:shared.
    e.remote().nodes = {item("f1", "d1", "a"), item("f2", "d404", "b"), item("top", std::nullopt, "c", Kind::File, "me"),
                        item("theirs", std::nullopt, "d", Kind::File, "other")};
    ASSERT_TRUE(e.store().put(folder("d1", std::nullopt, "A"), ItemId("root:mine")));
    // "gone" and its child exist in the store only, so reading "gone" again must remove both.
    ASSERT_TRUE(e.store().put(folder("gone", "d1", "G"), ItemId("d1")));
    ASSERT_TRUE(e.store().put(item("under", "gone", "u"), ItemId("gone")));
    // The service puts a folder under itself, or under its own child.
    e.remote().nodes.push_back(folder("self", "self", "s"));
    ASSERT_TRUE(e.store().put(folder("self", std::nullopt, "s"), ItemId("root:mine")));
    e.remote().nodes.push_back(folder("top2", "kid", "t"));
    ASSERT_TRUE(e.store().put(folder("top2", std::nullopt, "t"), ItemId("root:mine")));
    // "kid" lies under top2 in the store while the service puts top2 under "kid". Taking that over
    // would make the two each other's parent, so top2 is expected under root:shared.
    ASSERT_TRUE(e.store().put(folder("kid", "top2", "k"), ItemId("top2")));

    struct Row {
        std::string id, result;
    };
    // The rows share one engine, unlike the tables above, so they run against whatever the earlier
    // rows left in the store. "never" is known to neither side and still succeeds, with an empty
    // list of removed ids.
    for (const Row& row : std::vector<Row>{{"f1", "found f1@d1"},
                                           {"f2", "found f2@root:shared"},
                                           {"top", "found top@root:mine"},
                                           {"theirs", "found theirs@root:shared"},
                                           {"gone", "gone gone,under"},
                                           {"self", "found self@root:shared"},
                                           {"top2", "found top2@root:shared"},
                                           {"never", "gone "}}) {
        auto r = e.look_again(ItemId(row.id));
        ASSERT_TRUE(r) << row.id;
        std::string got;
        if (auto* found = std::get_if<sync::LookedAgain::Found>(&r->value)) {
            got = "found " + found->item.item.id.text() + "@" + found->item.shown.text();
            // A found item is also written to the store, even when it was not there before, as
            // with f1.
            EXPECT_EQ(e.store().get(found->item.item.id).value(), found->item);
        } else {
            got = "gone ";
            for (const auto& id : std::get<sync::LookedAgain::Gone>(r->value).removed) {
                // "gone " is five characters long, so a longer text means that an id is already in
                // it and a comma is due.
                got += (got.size() > 5 ? "," : "") + id.text();
            }
        }
        EXPECT_EQ(got, row.result);
    }
    // A read that fails must come back as an error. Taken for Gone, it would remove an item from
    // the store that the service still has.
    e.remote().fail("get", Error::signed_out());
    auto failed = e.look_again(ItemId("f1"));
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().kind(), Error::Kind::SignedOut);
}

// The feed as a list of pages by the anchor they are asked from. It answers
// a bounded number of fetches, so that a pull that never stops fails its
// test at once instead of hanging.
struct Feed {
    // A value may be an error as well as a page, so a row can make the fetch from one particular
    // anchor fail.
    std::map<std::string, Result<model::FeedPage>> pages;  // "" = no anchor
    int answers = 20;

    // The pages and the counter are copied into the returned function, so it can outlive the Feed,
    // and changes made to the Feed afterwards have no effect on it. It is mutable because it
    // counts down its own copy.
    std::function<Result<model::FeedPage>(const std::optional<std::string>&)> fn() {
        return [pages = pages, left = answers](const std::optional<std::string>& since) mutable -> Result<model::FeedPage> {
            if (left-- <= 0) return Unexpected(Error::offline("asked too often"));
            auto it = pages.find(since.value_or(""));
            // An anchor without a page gives an error, not an empty page. Some rows rely on this:
            // in apply_fails_first_page the fetch from A1 finds nothing, and that error is not the
            // one reported.
            if (it == pages.end()) return Unexpected(Error::refused("unexpected anchor"));
            // The page stays in the map, so the same anchor can be asked again and gives the same
            // answer.
            return it->second;
        };
    }
};

// "more" says that another page is waiting behind the anchor; the gone ids are given as plain
// strings and turned into ids here.
model::FeedPage page(std::string anchor, bool more, std::vector<RemoteItem> changed = {},
                     std::vector<std::string> gone = {}) {
    model::FeedPage p;
    p.anchor = std::move(anchor);
    p.more = more;
    p.changed = std::move(changed);
    for (auto& g : gone) p.gone.emplace_back(std::move(g));
    return p;
}

// Writes one pair of brackets per applied page: updated ids, then deleted ids with a minus, then
// "resync". A page that updates p2 and deletes p1 gives "[p2 -p1 ]". No pages at all gives "",
// while a page without changes gives "[]".
std::string summary(const Result<std::vector<store::Applied>>& r) {
    if (!r) return r.error().to_string();
    std::string out;
    for (const auto& a : *r) {
        out += "[";
        for (const auto& k : a.updated) out += k.item.id.text() + " ";
        for (const auto& d : a.deleted) out += "-" + d.text() + " ";
        if (a.resync) out += "resync";
        out += "]";
    }
    return out;
}

// Lists the anchors in the order they were asked from, with "none" for a fetch without an anchor,
// which Feed looks up under "".
std::string asked(const FakeRemote& r) {
    std::string out;
    for (const auto& a : r.feeds_asked) out += (out.empty() ? "" : ",") + a.value_or("none");
    return out;
}

TEST(Pull, FirstPullOnlyTakesTheAnchor) {
    auto e = engine();
    Feed feed;
    // The page carries an item and claims that more follows, yet neither may matter: with no
    // stored anchor the pull keeps the anchor and nothing else.
    feed.pages.emplace("", page("A0", true, {item("x", std::nullopt, "x")}));
    e.remote().feed_from = feed.fn();
    EXPECT_EQ(summary(e.pull()), "");
    EXPECT_EQ(asked(e.remote()), "none");
    EXPECT_EQ(e.store().anchor().value(), "A0");
    EXPECT_EQ(dump(e.store()), "");

    // When the very first fetch fails, no anchor may be stored, so that the next pull is again a
    // first one.
    auto again = engine();
    again.remote().fail("feed", Error::offline("down"));
    EXPECT_EQ(summary(again.pull()), "offline: down");
    EXPECT_EQ(again.store().anchor().value(), std::nullopt);
}

// One pull from the stored anchor A0: the pages by the anchor they are asked from, then the
// expected summary, the anchors asked, and the anchor and rows left in the store.
struct PullCase {
    std::string label;
    std::vector<std::pair<std::string, Result<model::FeedPage>>> pages;
    bool poison_p2 = false;  // writing item "p2" fails
    std::string result;
    std::string asked;
    std::string anchor_after;
    std::string store_after;
};

class PullTable : public testing::TestWithParam<PullCase> {};

TEST_P(PullTable, Pulls) {
    const PullCase& c = GetParam();
    auto e = engine();
    // With an anchor already stored this is not a first pull, so the changes on the pages are
    // applied.
    ASSERT_TRUE(e.store().set_anchor("A0"));
    Feed feed;
    for (const auto& [from, p] : c.pages) feed.pages.emplace(from, p);
    e.remote().feed_from = feed.fn();
    if (c.poison_p2) poison(e.store(), "p2");
    EXPECT_EQ(summary(e.pull()), c.result);
    EXPECT_EQ(asked(e.remote()), c.asked);
    // The anchor is compared along with the rows because the two must move together: an anchor
    // ahead of the rows would skip changes for good.
    EXPECT_EQ(e.store().anchor().value(), c.anchor_after);
    EXPECT_EQ(dump(e.store()), c.store_after);
}

// None of these has a parent, so a pull shows them under root:mine. FRESH appears only on pages
// fetched without an anchor after a start over, and in no expected store, because only the anchor
// of such a page is taken.
const RemoteItem P1 = item("p1", std::nullopt, "one");
const RemoteItem P2 = item("p2", std::nullopt, "two");
const RemoteItem P3 = item("p3", std::nullopt, "three");
const RemoteItem FRESH = item("fresh", std::nullopt, "fresh");

// Once a page is applied, a later failure ends the pull but the applied pages are still answered;
// the error comes back only when there are none. A start over leads to one fetch without an anchor
// and a resync entry, and stored rows stay. A pull also stops at an anchor it has already asked
// from: in anchors_in_a_circle_stop it asks from A0, A1 and A2, the third page leads back to A1,
// and so that page is applied, A1 is stored and no fourth fetch is made.
INSTANTIATE_TEST_SUITE_P(
    Pulls, PullTable,
    testing::Values(
        PullCase{.label = "two_pages",
                 .pages = {{"A0", page("A1", true, {P1})}, {"A1", page("A2", false, {P2}, {"p1"})}},
                 .result = "[p1 ][p2 -p1 ]",
                 .asked = "A0,A1",
                 .anchor_after = "A2",
                 .store_after = "p2|root:mine|two"},
        PullCase{.label = "start_over_first",
                 .pages = {{"A0", Unexpected(Error::start_over())}, {"", page("F", true, {FRESH})}},
                 .result = "[resync]",
                 .asked = "A0,none",
                 .anchor_after = "F",
                 .store_after = ""},
        PullCase{.label = "start_over_after_two_pages",
                 .pages = {{"A0", page("A1", true, {P1})},
                           {"A1", page("A2", true, {P2})},
                           {"A2", Unexpected(Error::start_over())},
                           {"", page("F", false, {FRESH})}},
                 .result = "[p1 ][p2 ][resync]",
                 .asked = "A0,A1,A2,none",
                 .anchor_after = "F",
                 .store_after = "p1|root:mine|one; p2|root:mine|two"},
        PullCase{.label = "start_over_fetch_fails_after_pages_answers_pages",
                 .pages = {{"A0", page("A1", true, {P1})}, {"A1", Unexpected(Error::start_over())}},
                 .result = "[p1 ]",
                 .asked = "A0,A1,none",
                 .anchor_after = "A1",
                 .store_after = "p1|root:mine|one"},
        PullCase{.label = "start_over_fetch_fails_first",
                 .pages = {{"A0", Unexpected(Error::start_over())}, {"", Unexpected(Error::offline("down"))}},
                 .result = "offline: down",
                 .asked = "A0,none",
                 .anchor_after = "A0",
                 .store_after = ""},
        PullCase{.label = "offline_first_fetch",
                 .pages = {{"A0", Unexpected(Error::offline("down"))}},
                 .result = "offline: down",
                 .asked = "A0",
                 .anchor_after = "A0",
                 .store_after = ""},
        PullCase{.label = "signed_out_first_fetch",
                 .pages = {{"A0", Unexpected(Error::signed_out())}},
                 .result = "signed out",
                 .asked = "A0",
                 .anchor_after = "A0",
                 .store_after = ""},
        PullCase{.label = "offline_third_fetch_answers_two_pages",
                 .pages = {{"A0", page("A1", true, {P1})},
                           {"A1", page("A2", true, {P2})},
                           {"A2", Unexpected(Error::offline("reset"))}},
                 .result = "[p1 ][p2 ]",
                 .asked = "A0,A1,A2",
                 .anchor_after = "A2",
                 .store_after = "p1|root:mine|one; p2|root:mine|two"},
        // The next page is fetched while one is applied, and dropped when
        // that one fails.
        PullCase{.label = "apply_fails_first_page",
                 .pages = {{"A0", page("A1", true, {P2})}},
                 .poison_p2 = true,
                 .result = "local store: poisoned",
                 .asked = "A0,A1",
                 .anchor_after = "A0",
                 .store_after = ""},
        PullCase{.label = "apply_fails_second_page_answers_first",
                 .pages = {{"A0", page("A1", true, {P1})}, {"A1", page("A2", true, {P3, P2})}},
                 .poison_p2 = true,
                 .result = "[p1 ]",
                 .asked = "A0,A1,A2",
                 .anchor_after = "A1",
                 .store_after = "p1|root:mine|one"},
        PullCase{.label = "more_without_progress_stops",
                 .pages = {{"A0", page("A1", true, {P1})}, {"A1", page("A1", true, {P2})}},
                 .result = "[p1 ][p2 ]",
                 .asked = "A0,A1",
                 .anchor_after = "A1",
                 .store_after = "p1|root:mine|one; p2|root:mine|two"},
        PullCase{.label = "anchors_in_a_circle_stop",
                 .pages = {{"A0", page("A1", true, {P1})},
                           {"A1", page("A2", true, {P2})},
                           {"A2", page("A1", true, {P3})}},
                 .result = "[p1 ][p2 ][p3 ]",
                 .asked = "A0,A1,A2",
                 .anchor_after = "A1",
                 .store_after = "p1|root:mine|one; p2|root:mine|two; p3|root:mine|three"},
        PullCase{.label = "back_to_the_start_stops",
                 .pages = {{"A0", page("A1", true, {P1})}, {"A1", page("A0", true, {P2})}},
                 .result = "[p1 ][p2 ]",
                 .asked = "A0,A1",
                 .anchor_after = "A0",
                 .store_after = "p1|root:mine|one; p2|root:mine|two"}),
    [](const auto& param_info) { return param_info.param.label; });

// A feed that always has a new anchor and more to come: one pull applies a
// bounded number of pages, and the next goes on from the last of them.
TEST(Pull, StopsAfterABoundOfPages) {
    auto e = engine();
    // The anchors are numbers that grow by one per page, so starting from "0" the stored anchor
    // equals the number of pages applied.
    ASSERT_TRUE(e.store().set_anchor("0"));
    int fetches = 0;
    // Two full pulls need twice MAX_PULL_PAGES fetches. The limit of three times leaves room for
    // pages fetched ahead and still ends a pull without a bound. The counter is captured by
    // reference, so it runs on across both pulls.
    e.remote().feed_from = [&fetches](const std::optional<std::string>& since) -> Result<model::FeedPage> {
        // Fails the test fast when there is no bound.
        if (++fetches > 3 * static_cast<int>(sync::MAX_PULL_PAGES)) return Unexpected(Error::offline("no bound"));
        return page(std::to_string(std::stoi(since.value()) + 1), true);
    };
    auto first = e.pull();
    ASSERT_TRUE(first);
    EXPECT_EQ(first->size(), sync::MAX_PULL_PAGES);
    EXPECT_EQ(e.store().anchor().value(), std::to_string(sync::MAX_PULL_PAGES));
    auto second = e.pull();
    ASSERT_TRUE(second);
    EXPECT_EQ(second->size(), sync::MAX_PULL_PAGES);
    // Counting from zero, the first pull's fetches ask from 0 up to the bound minus one, so the
    // entry at the bound itself asks from the anchor the first pull stored.
    EXPECT_EQ(e.remote().feeds_asked.at(sync::MAX_PULL_PAGES), std::to_string(sync::MAX_PULL_PAGES));
}

// After a failed page the next pull asks from the last committed anchor.
TEST(Pull, NextPullResumesAfterFailedPage) {
    auto e = engine();
    ASSERT_TRUE(e.store().set_anchor("A0"));
    Feed feed;
    feed.pages.emplace("A0", page("A1", true, {P1}));
    feed.pages.emplace("A1", page("A2", false, {P2}));
    e.remote().feed_from = feed.fn();
    poison(e.store(), "p2");
    // The page from A1 is fetched but cannot be written, so the pull answers the first page only
    // and the anchor stays at A1.
    EXPECT_EQ(summary(e.pull()), "[p1 ]");
    // Dropping the trigger lets the same page be applied on the next try.
    ASSERT_TRUE(e.store().connection().exec("drop trigger poison"));
    EXPECT_EQ(summary(e.pull()), "[p2 ]");
    // A1 is asked twice, once by the pull that failed to store its page and once by the next. Had
    // the anchor moved on with the failed page, p2 would have been lost.
    EXPECT_EQ(asked(e.remote()), "A0,A1,A1");
    EXPECT_EQ(e.store().anchor().value(), "A2");
}

// A parent written "local:<n>" stands for the folder that the queued creation with sequence number
// n will make. That creation has to run before the entries that go under it; entries without such
// a tie keep their order.
TEST(ParentsFirst, Table) {
    auto create = [](std::int64_t seq, std::string parent) {
        return queue::Pending{seq, queue::Create{ItemId(std::move(parent)), "n", true, "/p"}, 0, std::nullopt};
    };
    auto move = [](std::int64_t seq, std::string parent) {
        return queue::Pending{seq, queue::Move{ItemId("x"), ItemId(std::move(parent)), "n"}, 0, std::nullopt};
    };
    // The save is aimed at local:1, so its row shows that a save's target does not count as a
    // parent.
    auto save = [](std::int64_t seq) {
        return queue::Pending{seq, queue::Save{ItemId("local:1"), "/p", "w", std::nullopt}, 0, std::nullopt};
    };
    auto order = [](const std::vector<queue::Pending>& list) {
        std::vector<std::int64_t> out;
        for (const auto& p : list) out.push_back(p.seq);
        return out;
    };
    struct Row {
        std::string label;
        std::vector<queue::Pending> in;
        std::vector<std::int64_t> out;
    };
    // In "chain", 1 waits for 2 and 2 waits for 3, so the order turns round to 3, 2, 1. "local:+7"
    // is read as 7, "local:x" is no number and "local:9" has no creation in the list, so in the
    // last two nothing moves. In saves_never_move the save with number 2 stays ahead of creation
    // 1, which also shows that the list is not simply sorted by number.
    const std::vector<Row> rows = {
        {"move_before_its_parent_creation", {move(3, "local:7"), create(7, "root:mine")}, {7, 3}},
        {"chain", {create(1, "local:2"), create(2, "local:3"), create(3, "root:mine")}, {3, 2, 1}},
        {"not_a_local_number", {move(3, "local:x"), create(7, "root:mine")}, {3, 7}},
        {"signed_number", {move(3, "local:+7"), create(7, "root:mine")}, {7, 3}},
        {"match_before_stays", {create(7, "root:mine"), move(3, "local:7")}, {7, 3}},
        {"no_match", {move(3, "local:9"), create(7, "root:mine")}, {3, 7}},
        {"saves_never_move", {save(2), create(1, "root:mine")}, {2, 1}},
        // Two entries each under the other's creation: bounded, ends.
        {"loop_ends", {create(1, "local:2"), create(2, "local:1")}, {1, 2}},
    };
    for (const Row& row : rows) {
        EXPECT_EQ(order(sync::parents_first(row.in)), row.out) << row.label;
    }
}

}  // namespace
