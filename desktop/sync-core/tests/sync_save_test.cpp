// Saves and deletions against an in-process service: every outcome and
// failure, how often the contents are opened, and which version is sent.
#include <gtest/gtest.h>

#include "conflict.h"
#include "fake_remote.h"
#include "test_items.h"

using namespace korvane_sync_core;
using namespace korvane_test;

namespace {

// Passed in as the time part of a copy's name, so the expected names do not depend on the clock.
constexpr std::string_view WHEN = "5 Mar 9.07";
// The two texts differ so that the bytes found at the fake tell whose version ended up under an
// id.
const std::string OURS = "our bytes";
const std::string THEIRS = "their bytes";

// The service's copy compared with the stored one: the same, at another version, or not there at
// all.
enum class Service { Same, Newer, Gone };

// The store as rows "id|shown|name|content version", ordered by id.
std::string dump(store::Store& s) {
    std::string out;
    // In SQL, joining text with a null gives null, so an item without a content version needs the
    // "-" or its whole row would be lost.
    auto rows = db::Statement::prepare(
        s.connection(), "select id||'|'||parent||'|'||name||'|'||coalesce(content_version,'-') from items order by id");
    while (rows->step().value()) {
        if (!out.empty()) out += "; ";
        out += rows->text_at(0).value();
    }
    return out;
}

// The engine owns both the store and the fake. The tests reach them through the two accessors, so
// they look at the very objects the engine works on.
struct Fixture {
    sync::Sync<FakeRemote> engine;

    // Each call gives an empty store and a fake of its own. "Studio" is the name that later turns
    // up in the names of conflict copies.
    static Fixture make() {
        auto s = store::Store::in_memory();
        EXPECT_TRUE(s);
        auto e = sync::Sync<FakeRemote>::make(std::move(*s), FakeRemote{}, false, "Studio", "me");
        EXPECT_TRUE(e);
        return Fixture{std::move(*e)};
    }
    FakeRemote& service() { return engine.remote(); }
    store::Store& local() { return engine.store(); }

    // Stores `it` under `shown` and, unless gone, puts the service's own copy
    // of it (possibly at another version) at the fake.
    void both(const RemoteItem& it, const std::string& shown, Service state, std::optional<std::string> their_version) {
        // The store gets the item exactly as given, whatever the service's state, since the save
        // starts from what is stored locally.
        ASSERT_TRUE(local().put(it, ItemId(shown)));
        if (state == Service::Gone) return;
        // Works on a copy, so that a newer version at the service does not change the item the
        // store was given.
        RemoteItem there = it;
        if (state == Service::Newer) {
            there.content_version = their_version;
            service().bytes[it.id.text()] = THEIRS;
        }
        service().nodes.push_back(there);
    }
};

// Turns an outcome into one line that holds the ids, versions, names and places that matter, so a
// table row can state it as text. An error is given by its own text, and a missing version as "-".
std::string outcome_text(const Result<sync::SaveOutcome>& r) {
    if (!r) return r.error().to_string();
    return std::visit(
        [](const auto& o) -> std::string {
            using T = std::decay_t<decltype(o)>;
            // The alternatives have different members, so the choice must be made at compile time:
            // with a plain if, each branch would have to compile for all of them.
            if constexpr (std::is_same_v<T, sync::SaveOutcome::Updated>) {
                return "updated " + o.item.item.id.text() + " " + o.item.item.content_version.value_or("-");
            } else if constexpr (std::is_same_v<T, sync::SaveOutcome::AsCopy>) {
                return "copy theirs=" + o.theirs.item.id.text() + "@" + o.theirs.item.content_version.value_or("-") +
                       " under " + o.theirs.shown.text() + " copy=" + o.copy.item.id.text() + " \"" +
                       o.copy.item.name + "\" under " + o.copy.shown.text();
            } else {
                // What is left is the recreation, the one outcome in which the item continues
                // under another id; the old one is named so that the caller can replace it.
                return "recreated " + o.old_id.text() + " as " + o.item.item.id.text() + " \"" + o.item.item.name +
                       "\" under " + o.item.shown.text();
            }
        },
        r->value);
}

// The defaults describe a save that simply succeeds: an editable file f1 in d1, stored at c1,
// edited from c1 and unchanged at the service. A row names only what differs, and it has to do so
// in the order of the fields here, as designated initializers require.
struct SaveCase {
    std::string label;
    std::string name = "Budget.xlsx";
    Kind kind = Kind::File;
    Access access = Access::Editor;
    // The version the store knows. It is sent as the expected one when the save comes without a
    // base.
    std::optional<std::string> stored_version = "c1";
    std::string shown = "d1";
    std::string target = "f1";
    // The version the edit started from. The service compares it with its own, and a difference
    // makes the save a conflict.
    std::optional<std::string> base = "c1";
    Service service = Service::Same;
    // Pairs of a fake operation and the error it answers with, for failing one particular step of
    // the save.
    std::vector<std::pair<std::string, Error>> faults = {};
    // Counts from one: 1 fails the opening for the upload over the item, 2 the opening for the
    // copy or recreation, and 0 fails none.
    int opener_fails_on = 0;
    std::vector<std::string> also_stored = {};  // names already under the shown parent
    // A string of its own and not the constant, so that a row can pass a time that is not valid
    // UTF-8.
    std::string when = std::string(WHEN);
    // Expectations.
    std::string outcome;
    // An upload uses up what was opened, so a second upload has to open the contents again: 1 for
    // a plain update, 2 once a copy or recreation is sent, and 0 when the save is turned down
    // beforehand.
    int opens;
    // An empty string is not the same as none: it means that an upload was made with an empty
    // expected version, as happens when neither base nor stored version is known.
    std::optional<std::string> expect_sent;  // none: no upload over the item
    std::string store_after;
};

class SaveTable : public testing::TestWithParam<SaveCase> {};

// Sets up store and service for one row, saves once and checks the outcome, the openings, the
// version sent, the stored rows and the bytes at the service.
TEST_P(SaveTable, Decides) {
    const SaveCase& c = GetParam();
    Fixture f = Fixture::make();
    RemoteItem plans = folder("d1", std::nullopt, "Plans");
    ASSERT_TRUE(f.local().put(plans, ItemId("root:mine")));
    f.service().nodes.push_back(plans);
    // Shown elsewhere than in d1, the item names d9 as its parent, which is not stored: the
    // position of an item shared out of a folder the user does not have.
    RemoteItem it = item("f1", c.shown == "d1" ? std::optional<std::string>("d1") : std::optional<std::string>("d9"),
                         c.name, c.kind);
    it.access = c.access;
    it.content_version = c.stored_version;
    f.both(it, c.shown, c.service, "c2");
    // Set for Same and Gone too. For a newer item it is the other person's text, which the check
    // at the end must find unchanged.
    f.service().bytes["f1"] = c.service == Service::Newer ? THEIRS : "old bytes";
    // These names go into the store only, since that is where a free copy name is looked for.
    // Their ids x0, x1 and so on sort after f1 and n1 in the dump.
    for (size_t i = 0; i < c.also_stored.size(); ++i) {
        ASSERT_TRUE(f.local().put(item("x" + std::to_string(i), "d1", c.also_stored[i]), ItemId(c.shown)));
    }
    for (const auto& [op, error] : c.faults) f.service().fail(op, error);

    CountingOpener contents{OURS, c.opener_fails_on};
    auto r = f.engine.save_from(ItemId(c.target), c.base, contents.opener(), c.when);

    EXPECT_EQ(outcome_text(r), c.outcome);
    EXPECT_EQ(*contents.calls, c.opens);
    std::optional<std::string> sent;
    for (const auto& call : f.service().calls) {
        // Takes what follows "expect=", which is seven characters long. Without an upload over the
        // item "sent" stays empty, and that is how the read-only rows show that nothing was tried.
        if (call.starts_with("upload_over ")) sent = call.substr(call.find("expect=") + 7);
    }
    EXPECT_EQ(sent, c.expect_sent);
    EXPECT_EQ(dump(f.local()), c.store_after);

    // Our bytes are at the service wherever the outcome says they went;
    // the other person's version stays untouched.
    if (r) {
        std::visit(
            [&](const auto& o) {
                using T = std::decay_t<decltype(o)>;
                if constexpr (std::is_same_v<T, sync::SaveOutcome::AsCopy>) {
                    // In a conflict both versions must survive: ours under the id of the copy,
                    // theirs still under f1.
                    EXPECT_EQ(f.service().bytes[o.copy.item.id.text()], OURS);
                    EXPECT_EQ(f.service().bytes["f1"], THEIRS);
                } else {
                    // An update and a recreation both carry the item our bytes went to, under f1
                    // for the one and under the new id for the other.
                    EXPECT_EQ(f.service().bytes[o.item.item.id.text()], OURS);
                }
            },
            r->value);
    }
}

// The row of the folder d1, which comes first in the expected stores because "d1" sorts before
// "f1", "n1" and "x0". Folders have no content version, hence the "-".
const std::string PLANS = "d1|root:mine|Plans|-";

// The upload over f1 comes first. If the service is newer, its item is read and stored before the
// copy is tried, so a failed copy leaves f1 at c2. If the item is gone, the store changes only
// after the new upload succeeds, so a failure leaves f1 at c1 for another try. A copy gets a free
// name: with "Notes (Studio, 5 Mar 9.07)" and the same with 2 taken, it gets 3. A recreation keeps
// its name even beside "budget.xlsx". Under root:shared neither can be made and the answer is read
// only.
INSTANTIATE_TEST_SUITE_P(
    Saves, SaveTable,
    testing::Values(
        SaveCase{.label = "update_from_base",
                 .outcome = "updated f1 v1",
                 .opens = 1,
                 .expect_sent = "c1",
                 .store_after = PLANS + "; f1|d1|Budget.xlsx|v1"},
        SaveCase{.label = "no_base_sends_stored_version",
                 .base = std::nullopt,
                 .outcome = "updated f1 v1",
                 .opens = 1,
                 .expect_sent = "c1",
                 .store_after = PLANS + "; f1|d1|Budget.xlsx|v1"},
        SaveCase{.label = "no_base_no_stored_version_sends_empty",
                 .stored_version = std::nullopt,
                 .base = std::nullopt,
                 .outcome = "updated f1 v1",
                 .opens = 1,
                 .expect_sent = "",
                 .store_after = PLANS + "; f1|d1|Budget.xlsx|v1"},
        SaveCase{.label = "viewer_is_read_only",
                 .access = Access::Viewer,
                 .outcome = "read only",
                 .opens = 0,
                 .expect_sent = std::nullopt,
                 .store_after = PLANS + "; f1|d1|Budget.xlsx|c1"},
        SaveCase{.label = "doc_is_read_only",
                 .kind = Kind::Doc,
                 .stored_version = std::nullopt,
                 .outcome = "read only",
                 .opens = 0,
                 .expect_sent = std::nullopt,
                 .store_after = PLANS + "; f1|d1|Budget.xlsx|-"},
        SaveCase{.label = "sheet_is_read_only",
                 .kind = Kind::Sheet,
                 .stored_version = std::nullopt,
                 .outcome = "read only",
                 .opens = 0,
                 .expect_sent = std::nullopt,
                 .store_after = PLANS + "; f1|d1|Budget.xlsx|-"},
        SaveCase{.label = "slides_are_read_only",
                 .kind = Kind::Slides,
                 .stored_version = std::nullopt,
                 .outcome = "read only",
                 .opens = 0,
                 .expect_sent = std::nullopt,
                 .store_after = PLANS + "; f1|d1|Budget.xlsx|-"},
        SaveCase{.label = "not_stored",
                 .target = "f7",
                 .outcome = "not found",
                 .opens = 0,
                 .expect_sent = std::nullopt,
                 .store_after = PLANS + "; f1|d1|Budget.xlsx|c1"},
        SaveCase{.label = "opener_fails",
                 .opener_fails_on = 1,
                 .outcome = "local file: No such file or directory",
                 .opens = 1,
                 .expect_sent = std::nullopt,
                 .store_after = PLANS + "; f1|d1|Budget.xlsx|c1"},
        SaveCase{.label = "upload_offline",
                 .faults = {{"upload_over", Error::offline("connection reset")}},
                 .outcome = "offline: connection reset",
                 .opens = 1,
                 .expect_sent = "c1",
                 .store_after = PLANS + "; f1|d1|Budget.xlsx|c1"},
        SaveCase{.label = "upload_signed_out",
                 .faults = {{"upload_over", Error::signed_out()}},
                 .outcome = "signed out",
                 .opens = 1,
                 .expect_sent = "c1",
                 .store_after = PLANS + "; f1|d1|Budget.xlsx|c1"},
        SaveCase{.label = "upload_refused",
                 .faults = {{"upload_over", Error::refused("too large")}},
                 .outcome = "refused: too large",
                 .opens = 1,
                 .expect_sent = "c1",
                 .store_after = PLANS + "; f1|d1|Budget.xlsx|c1"},
        SaveCase{.label = "upload_forbidden",
                 .faults = {{"upload_over", Error::read_only()}},
                 .outcome = "read only",
                 .opens = 1,
                 .expect_sent = "c1",
                 .store_after = PLANS + "; f1|d1|Budget.xlsx|c1"},
        SaveCase{.label = "conflict_makes_copy",
                 .service = Service::Newer,
                 .outcome = "copy theirs=f1@c2 under d1 copy=n1 \"Budget (Studio, 5 Mar 9.07).xlsx\" under d1",
                 .opens = 2,
                 .expect_sent = "c1",
                 .store_after = PLANS + "; f1|d1|Budget.xlsx|c2; n1|d1|Budget (Studio, 5 Mar 9.07).xlsx|v1"},
        SaveCase{.label = "conflict_without_base_sends_stored_version",
                 .base = std::nullopt,
                 .service = Service::Newer,
                 .outcome = "copy theirs=f1@c2 under d1 copy=n1 \"Budget (Studio, 5 Mar 9.07).xlsx\" under d1",
                 .opens = 2,
                 .expect_sent = "c1",
                 .store_after = PLANS + "; f1|d1|Budget.xlsx|c2; n1|d1|Budget (Studio, 5 Mar 9.07).xlsx|v1"},
        SaveCase{.label = "conflict_copy_name_taken_numbers_before_extension",
                 .service = Service::Newer,
                 .also_stored = {"budget (studio, 5 mar 9.07).XLSX"},
                 .outcome = "copy theirs=f1@c2 under d1 copy=n1 \"Budget (Studio, 5 Mar 9.07) 2.xlsx\" under d1",
                 .opens = 2,
                 .expect_sent = "c1",
                 .store_after = PLANS +
                                "; f1|d1|Budget.xlsx|c2; n1|d1|Budget (Studio, 5 Mar 9.07) 2.xlsx|v1; "
                                "x0|d1|budget (studio, 5 mar 9.07).XLSX|c1"},
        SaveCase{.label = "conflict_copy_without_extension_numbers_after_time",
                 .name = "Notes",
                 .service = Service::Newer,
                 .also_stored = {"Notes (Studio, 5 Mar 9.07)", "Notes (Studio, 5 Mar 9.07) 2"},
                 .outcome = "copy theirs=f1@c2 under d1 copy=n1 \"Notes (Studio, 5 Mar 9.07) 3\" under d1",
                 .opens = 2,
                 .expect_sent = "c1",
                 .store_after = PLANS +
                                "; f1|d1|Notes|c2; n1|d1|Notes (Studio, 5 Mar 9.07) 3|v1; "
                                "x0|d1|Notes (Studio, 5 Mar 9.07)|c1; x1|d1|Notes (Studio, 5 Mar 9.07) 2|c1"},
        SaveCase{.label = "conflict_reading_theirs_fails",
                 .service = Service::Newer,
                 .faults = {{"get", Error::offline("timed out")}},
                 .outcome = "offline: timed out",
                 .opens = 1,
                 .expect_sent = "c1",
                 .store_after = PLANS + "; f1|d1|Budget.xlsx|c1"},
        SaveCase{.label = "conflict_copy_upload_fails_keeps_theirs_stored",
                 .service = Service::Newer,
                 .faults = {{"upload_new", Error::offline("connection reset")}},
                 .outcome = "offline: connection reset",
                 .opens = 2,
                 .expect_sent = "c1",
                 .store_after = PLANS + "; f1|d1|Budget.xlsx|c2"},
        SaveCase{.label = "conflict_second_open_fails",
                 .service = Service::Newer,
                 .opener_fails_on = 2,
                 .outcome = "local file: No such file or directory",
                 .opens = 2,
                 .expect_sent = "c1",
                 .store_after = PLANS + "; f1|d1|Budget.xlsx|c2"},
        // A copy or recreation whose name is not valid UTF-8 is refused
        // before its source is opened again or anything is sent.
        SaveCase{.label = "conflict_copy_name_not_utf8_refused",
                 .service = Service::Newer,
                 .when = "5 Mar \xFF",
                 .outcome = "refused: the name is not valid UTF-8",
                 .opens = 1,
                 .expect_sent = "c1",
                 .store_after = PLANS + "; f1|d1|Budget.xlsx|c2"},
        SaveCase{.label = "recreation_name_not_utf8_refused",
                 .name = "Bud\xC0\xAFget.xlsx",
                 .service = Service::Gone,
                 .outcome = "refused: the name is not valid UTF-8",
                 .opens = 1,
                 .expect_sent = "c1",
                 .store_after = PLANS + "; f1|d1|Bud\xC0\xAFget.xlsx|c1"},
        SaveCase{.label = "conflict_under_shared_stores_theirs_then_read_only",
                 .shown = "root:shared",
                 .service = Service::Newer,
                 .outcome = "read only",
                 .opens = 1,
                 .expect_sent = "c1",
                 .store_after = PLANS + "; f1|root:shared|Budget.xlsx|c2"},
        SaveCase{.label = "gone_recreates",
                 .service = Service::Gone,
                 .outcome = "recreated f1 as n1 \"Budget.xlsx\" under d1",
                 .opens = 2,
                 .expect_sent = "c1",
                 .store_after = PLANS + "; n1|d1|Budget.xlsx|v1"},
        SaveCase{.label = "gone_recreation_not_made_free",
                 .service = Service::Gone,
                 .also_stored = {"budget.xlsx"},
                 .outcome = "recreated f1 as n1 \"Budget.xlsx\" under d1",
                 .opens = 2,
                 .expect_sent = "c1",
                 .store_after = PLANS + "; n1|d1|Budget.xlsx|v1; x0|d1|budget.xlsx|c1"},
        SaveCase{.label = "gone_recreation_upload_fails_keeps_item",
                 .service = Service::Gone,
                 .faults = {{"upload_new", Error::offline("connection reset")}},
                 .outcome = "offline: connection reset",
                 .opens = 2,
                 .expect_sent = "c1",
                 .store_after = PLANS + "; f1|d1|Budget.xlsx|c1"},
        SaveCase{.label = "gone_second_open_fails_keeps_item",
                 .service = Service::Gone,
                 .opener_fails_on = 2,
                 .outcome = "local file: No such file or directory",
                 .opens = 2,
                 .expect_sent = "c1",
                 .store_after = PLANS + "; f1|d1|Budget.xlsx|c1"},
        SaveCase{.label = "gone_under_shared_is_read_only_and_keeps_item",
                 .shown = "root:shared",
                 .service = Service::Gone,
                 .outcome = "read only",
                 .opens = 1,
                 .expect_sent = "c1",
                 .store_after = PLANS + "; f1|root:shared|Budget.xlsx|c1"}),
    [](const auto& param_info) { return param_info.param.label; });

// A recreation that failed leaves the item stored, so the save can be
// tried again and still carries the user's edit to the service.
TEST(Save, FailedRecreationCanBeRetried) {
    Fixture f = Fixture::make();
    // Stored locally but never given to the fake, so for the save the item is gone at the service.
    ASSERT_TRUE(f.local().put(item("f1", std::nullopt, "Budget.xlsx"), ItemId("root:mine")));
    // The fault counts for one call only, so it stops the first save and lets the second through.
    f.service().fail("upload_new", Error::offline("connection reset"));
    CountingOpener contents{OURS};
    auto first = f.engine.save_from(ItemId("f1"), std::string("c1"), contents.opener(), WHEN);
    ASSERT_FALSE(first);
    auto second = f.engine.save_from(ItemId("f1"), std::string("c1"), contents.opener(), WHEN);
    // The recreation gets n1, the first id the fake gives out, as the failed upload made no item.
    EXPECT_EQ(outcome_text(second), "recreated f1 as n1 \"Budget.xlsx\" under root:mine");
    EXPECT_EQ(f.service().bytes["n1"], OURS);
    // Each of the two saves opens the contents twice, once for the upload over f1 and once for the
    // new item, so the opener must be able to start from the beginning every time.
    EXPECT_EQ(*contents.calls, 4);
}

// Recreation removes the old id with everything stored under it.
TEST(Save, RecreationRemovesSubtreeOfOldId) {
    Fixture f = Fixture::make();
    ASSERT_TRUE(f.local().put(item("f1", std::nullopt, "Budget.xlsx"), ItemId("root:mine")));
    // A child below a file serves to show that the old id is removed with its subtree. Taking away
    // only the row of f1 would leave "stray" under a parent that no longer exists.
    ASSERT_TRUE(f.local().put(item("stray", "f1", "under it"), ItemId("f1")));
    CountingOpener contents{OURS};
    // No base is given, and the missing item still leads to a recreation, not to an error.
    auto r = f.engine.save_from(ItemId("f1"), std::nullopt, contents.opener(), WHEN);
    EXPECT_EQ(outcome_text(r), "recreated f1 as n1 \"Budget.xlsx\" under root:mine");
    EXPECT_EQ(dump(f.local()), "n1|root:mine|Budget.xlsx|v1");
}

// The defaults describe a deletion that goes through: stored, base and service version are all c1.
// As with the saves, a row gives only the differences.
struct DeleteCase {
    std::string label;
    std::string target = "f1";
    std::optional<std::string> base = "c1";
    std::optional<std::string> stored_version = "c1";
    Service service = Service::Same;
    // None stands for a service that gives no version for the item, which is a case of its own and
    // not a default.
    std::optional<std::string> their_version = "c2";  // for Newer
    std::vector<std::pair<std::string, Error>> faults = {};
    // Expectations.
    std::string result;
    // Whether the trash call was made, not whether it worked: in trash_fails_leaves_store it is
    // true and the item stays stored.
    bool trashed;
    std::string store_after;
};

class DeleteTable : public testing::TestWithParam<DeleteCase> {};

// Sets up the folder d1 with f1 in it, deletes the target and checks the answer, whether the trash
// was called and what is left in the store.
TEST_P(DeleteTable, Decides) {
    const DeleteCase& c = GetParam();
    Fixture f = Fixture::make();
    RemoteItem plans = folder("d1", std::nullopt, "Plans");
    RemoteItem budget = item("f1", "d1", "Budget.xlsx");
    budget.content_version = c.stored_version;
    // The state of the service applies to the target only.
    ASSERT_TRUE(f.local().put(plans, ItemId("root:mine")));
    ASSERT_TRUE(f.local().put(budget, ItemId("d1")));
    // Goes over pointers, so both items take the same path. The one that is not the target is at
    // the service unchanged; with the target f7 that holds for both.
    for (RemoteItem* it : {&plans, &budget}) {
        if (it->id.text() != c.target) {
            f.service().nodes.push_back(*it);
            continue;
        }
        // Left out of the fake's nodes, which is what makes it gone; the store still has it.
        if (c.service == Service::Gone) continue;
        RemoteItem there = *it;
        if (c.service == Service::Newer) {
            there.content_version = c.their_version;
            // The new name shows in the "kept" results that the service's item was answered and
            // stored, not the old local one.
            there.name = "Renamed there.xlsx";
        }
        f.service().nodes.push_back(there);
    }
    for (const auto& [op, error] : c.faults) f.service().fail(op, error);

    auto r = f.engine.delete_from(ItemId(c.target), c.base);

    std::string result;
    // Three cases: an error, success without an item when the deletion went through, and an item
    // when the service's version was kept.
    if (!r) {
        result = r.error().to_string();
    } else if (!*r) {
        result = "none";
    } else {
        result = "kept " + (*r)->item.id.text() + "@" + (*r)->item.content_version.value_or("-") + " \"" +
                 (*r)->item.name + "\" under " + (*r)->shown.text();
    }
    EXPECT_EQ(result, c.result);
    // Looks through the calls for the exact text with the target's id, so trashing another item
    // would not count.
    bool trashed = std::find(f.service().calls.begin(), f.service().calls.end(), "trash " + c.target) !=
                   f.service().calls.end();
    EXPECT_EQ(trashed, c.trashed);
    EXPECT_EQ(dump(f.local()), c.store_after);
}

// A deletion goes through only if the service still has the version the user saw: the base, or
// without one the stored version. With base c2, stored c1 and c2 at the service the item is
// trashed; with base c1 and c2 there it is kept and the store takes over the service's item. For
// an item stored without a version the base does not count: the service must have none either, so
// even c1 against base c1 is kept. A folder is trashed with its subtree whatever the base. The
// store changes only after the trash call succeeds.
INSTANTIATE_TEST_SUITE_P(
    Deletions, DeleteTable,
    testing::Values(
        DeleteCase{.label = "base_equals_service_trashes",
                   .result = "none",
                   .trashed = true,
                   .store_after = "d1|root:mine|Plans|-"},
        DeleteCase{.label = "no_base_stored_version_equals_service_trashes",
                   .base = std::nullopt,
                   .result = "none",
                   .trashed = true,
                   .store_after = "d1|root:mine|Plans|-"},
        DeleteCase{.label = "stale_base_keeps_service_item",
                   .service = Service::Newer,
                   .result = "kept f1@c2 \"Renamed there.xlsx\" under d1",
                   .trashed = false,
                   .store_after = "d1|root:mine|Plans|-; f1|d1|Renamed there.xlsx|c2"},
        DeleteCase{.label = "base_newer_than_stored_equals_service_trashes",
                   .base = "c2",
                   .service = Service::Newer,
                   .result = "none",
                   .trashed = true,
                   .store_after = "d1|root:mine|Plans|-"},
        DeleteCase{.label = "service_without_version_keeps",
                   .service = Service::Newer,
                   .their_version = std::nullopt,
                   .result = "kept f1@- \"Renamed there.xlsx\" under d1",
                   .trashed = false,
                   .store_after = "d1|root:mine|Plans|-; f1|d1|Renamed there.xlsx|-"},
        DeleteCase{.label = "already_gone_removes_locally",
                   .service = Service::Gone,
                   .result = "none",
                   .trashed = false,
                   .store_after = "d1|root:mine|Plans|-"},
        DeleteCase{.label = "folder_trashes_with_subtree",
                   .target = "d1",
                   .base = std::nullopt,
                   .result = "none",
                   .trashed = true,
                   .store_after = ""},
        DeleteCase{.label = "folder_ignores_base",
                   .target = "d1",
                   .base = "c9",
                   .result = "none",
                   .trashed = true,
                   .store_after = ""},
        DeleteCase{.label = "base_for_unversioned_item_trashes_when_service_unversioned",
                   .stored_version = std::nullopt,
                   .service = Service::Newer,
                   .their_version = std::nullopt,
                   .result = "none",
                   .trashed = true,
                   .store_after = "d1|root:mine|Plans|-"},
        DeleteCase{.label = "base_for_unversioned_item_keeps_when_service_versioned",
                   .stored_version = std::nullopt,
                   .service = Service::Newer,
                   .their_version = "c1",
                   .result = "kept f1@c1 \"Renamed there.xlsx\" under d1",
                   .trashed = false,
                   .store_after = "d1|root:mine|Plans|-; f1|d1|Renamed there.xlsx|c1"},
        DeleteCase{.label = "not_stored",
                   .target = "f7",
                   .result = "not found",
                   .trashed = false,
                   .store_after = "d1|root:mine|Plans|-; f1|d1|Budget.xlsx|c1"},
        DeleteCase{.label = "reading_service_fails",
                   .faults = {{"get", Error::offline("timed out")}},
                   .result = "offline: timed out",
                   .trashed = false,
                   .store_after = "d1|root:mine|Plans|-; f1|d1|Budget.xlsx|c1"},
        DeleteCase{.label = "trash_fails_leaves_store",
                   .faults = {{"trash", Error::read_only()}},
                   .result = "read only",
                   .trashed = true,
                   .store_after = "d1|root:mine|Plans|-; f1|d1|Budget.xlsx|c1"}),
    [](const auto& param_info) { return param_info.param.label; });

// Checks the decision alone, without engine or store. Equal content versions mean trash, also when
// both are missing; a version on one side only counts as a difference and keeps the item.
TEST(Conflict, OnDelete) {
    RemoteItem mine = item("f1", std::nullopt, "a");
    struct Row {
        std::optional<std::string> mine, theirs;
        bool gone;
        std::string decision;
    };
    // In the last row the versions are equal but "gone" is set, so no item is passed and the
    // version of theirs is not used.
    for (const Row& row : std::vector<Row>{{"c1", "c1", false, "trash"},
                                           {std::nullopt, std::nullopt, false, "trash"},
                                           {"c1", "c2", false, "keep"},
                                           {"c1", std::nullopt, false, "keep"},
                                           {std::nullopt, "c1", false, "keep"},
                                           {"c1", "c1", true, "gone"}}) {
        mine.content_version = row.mine;
        std::optional<RemoteItem> theirs;
        if (!row.gone) {
            // Starts from a copy of mine and changes version and name. As the name differs in each
            // row that has an item, the rows expecting "trash" show that a rename alone does not
            // stop a deletion.
            theirs = mine;
            theirs->content_version = row.theirs;
            theirs->name = "moved";
        }
        auto d = conflict::on_delete(mine, theirs);
        std::string got = std::holds_alternative<conflict::DeleteDecision::Trash>(d.value)  ? "trash"
                          : std::holds_alternative<conflict::DeleteDecision::Keep>(d.value) ? "keep"
                                                                                            : "gone";
        EXPECT_EQ(got, row.decision) << row.mine.value_or("-") << " vs " << row.theirs.value_or("-");
        if (auto* keep = std::get_if<conflict::DeleteDecision::Keep>(&d.value)) {
            // Keep carries the service's item whole, with its new name and version, so the caller
            // can store it without another read.
            EXPECT_EQ(keep->theirs, *theirs);
        }
    }
}

TEST(Conflict, WhenLabel) {
    struct Row {
        // The parts are single bytes, so 255 is the largest value a caller can pass and is tried
        // as the extreme case.
        std::uint8_t day, month, hour, minute;
        std::string text;
    };
    // Minutes always get two digits and hours do not, so 9 and 7 give "9.07". Values out of range
    // must still give a text: month 0 is shown as Jan, month 13 and above as "?", and the other
    // numbers are written as they are.
    for (const Row& row : std::vector<Row>{{5, 3, 9, 7, "5 Mar 9.07"},
                                           {31, 12, 23, 59, "31 Dec 23.59"},
                                           {1, 1, 0, 0, "1 Jan 0.00"},
                                           {1, 0, 10, 10, "1 Jan 10.10"},
                                           {1, 13, 0, 5, "1 ? 0.05"},
                                           {255, 255, 255, 255, "255 ? 255.255"}}) {
        EXPECT_EQ(conflict::when_label(row.day, row.month, row.hour, row.minute), row.text);
    }
}

TEST(Conflict, CopyNames) {
    auto s = store::Store::in_memory().value();
    const ItemId d1("d1");
    // The names double as ids, which keeps them apart in the store. Each is the unnumbered copy
    // name of one of the rows below, so that row has to go on to number 2.
    for (const char* taken : {"Budget (Studio, 5 Mar 9.07).xlsx", "Notes (Studio, 5 Mar 9.07)", ".env (Studio, 5 Mar 9.07)"}) {
        ASSERT_TRUE(s.put(item(taken, "d1", taken), d1));
    }
    struct Row {
        std::string name, copy;
    };
    // The label goes before the last extension only, so "a.tar.gz" becomes "a.tar (Studio, 5 Mar
    // 9.07).gz". The leading dot of ".env" does not start an extension, and the label goes at the
    // end. The last two rows have no taken name and get no number.
    for (const Row& row : std::vector<Row>{{"Budget.xlsx", "Budget (Studio, 5 Mar 9.07) 2.xlsx"},
                                           {"Notes", "Notes (Studio, 5 Mar 9.07) 2"},
                                           {".env", ".env (Studio, 5 Mar 9.07) 2"},
                                           {"a.tar.gz", "a.tar (Studio, 5 Mar 9.07).gz"},
                                           {"Report.pdf", "Report (Studio, 5 Mar 9.07).pdf"}}) {
        EXPECT_EQ(conflict::free_copy_name(s, d1, row.name, "Studio", WHEN), row.copy);
    }
    // Every number taken: the unnumbered copy name.
    auto full = store::Store::in_memory().value();
    // Fills the folder with one statement: i = 1 gives the plain "x (D, w)" and 2 to 10000 the
    // numbered names, so each number up to 10000 is taken.
    ASSERT_TRUE(full.connection().exec(
        "with recursive n(i) as (select 1 union all select i + 1 from n where i < 10000) "
        "insert into items (id, parent, name, kind, size, metadata_version, access, company, owner) "
        "select 'n'||i, 'd1', case when i = 1 then 'x (D, w)' else 'x (D, w) '||i end, 'file', 0, '', 'owner', 0, 'me' "
        "from n"));
    // The search for a number is bounded. When it finds none it falls back to the unnumbered name,
    // although that is taken too, so a conflict copy always has a name to be sent under.
    EXPECT_EQ(conflict::free_copy_name(full, d1, "x", "D", "w"), "x (D, w)");
}

}  // namespace
