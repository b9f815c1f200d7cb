// The bridge over the real engine against the local workspace service.
// What the engine decides is its own tests' business; here: what the bridge
// passes on, how it answers, and what it mends.

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <future>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <korvane/settings.h>

#include "bridge.h"
#include "http_test_server.h"
#include "records.h"
#include "store.h"
#include "test_items.h"
#include "workspace.h"

namespace {

namespace core = korvane_sync_core;
namespace ffi = korvane_sync_ffi;
namespace kw = korvane_workspace;
using core::model::ItemId;
using korvane_test::read_file;
using korvane_test::TempDir;
using korvane_test::write_file;

// Takes the value out of a service result and logs the error's message if there is none. EXPECT
// doesn't stop the test, so the value is asked for even then: use this where a failure means the
// test is broken, and look at has_value() where a failure is the point.
template <typename T>
T ok(kw::Result<T> result) {
    EXPECT_TRUE(result.has_value()) << (result ? "" : result.error().message);
    return std::move(result).value();
}

// The same for the bridge's results, whose errors are turned into text by to_string(). The
// argument's type picks the overload.
template <typename T>
T ok(ffi::SyncResult<T> result) {
    EXPECT_TRUE(result.has_value()) << (result ? "" : result.error().to_string());
    return std::move(result).value();
}

// The pointer goes into the vector that was passed and is valid while that vector lives unchanged.
// It is null when the id isn't there, so tests that can't be sure check it first.
const ffi::Item* find(const std::vector<ffi::Item>& items, const std::string& id) {
    auto it = std::find_if(items.begin(), items.end(), [&](const ffi::Item& i) { return i.id == id; });
    return it == items.end() ? nullptr : &*it;
}

// A status of 0 means that the connection is dropped and no answer given: fault("GET",
// "/download", 0) cuts the download, while 503 is sent as an ordinary answer with the message.
kw::Fault fault(std::string method, std::string path, int status, std::string message = {}) {
    kw::Fault f;
    f.method = std::move(method);
    f.path = std::move(path);
    f.status = status;
    f.message = std::move(message);
    f.drop = status == 0;
    return f;
}

// Keeps the order of the items, so that comparing the result also checks the order.
std::vector<std::string> ids(const std::vector<ffi::Item>& items) {
    std::vector<std::string> out;
    for (const auto& i : items) out.push_back(i.id);
    return out;
}

// Each test has its own service, user, folder and store file. Changes made through ws_ go past the
// bridge, which learns of them when it lists, reads an item or pulls the changes; that is how the
// tests play another device.
class BridgeE2e : public ::testing::Test {
protected:
    void SetUp() override {
        // The user comes first, because the bridge is made with her session and id. That is also
        // why bridge_ is an optional: it can't be built before this point.
        alice_ = ws_.add_user("Alice");
        store_path_ = (dir_.path() / "sync.db").string();
        bridge_.emplace(ok(ffi::DriveSync::make(store_path_, ws_.files_url(), alice_.session, "Studio", alice_.id)));
    }

    ffi::DriveSync& bridge() { return *bridge_; }

    // Adds the file at the service and returns its id. The bridge's store doesn't have it yet.
    std::string add_file(const std::string& name, std::string_view bytes,
                         const kw::Place& where = kw::Place::personal()) {
        return ok(ws_.add_file(alice_.id, where, name, bytes));
    }

    // The version the service holds now, which may be newer than the one in the store.
    std::string version_of(const std::string& id) {
        auto node = ok(ws_.node_as(alice_.id, id));
        return node.at("current_version_id").get<std::string>();
    }

    // Opens the store file a second time and reads it directly, so it tells what was written down
    // and not what the bridge answers. A failed read is reported and then treated as not stored.
    std::optional<core::store::Known> stored(const std::string& id) {
        auto store = core::store::Store::open(store_path_);
        EXPECT_TRUE(store.has_value());
        auto got = store->get(ItemId(id));
        EXPECT_TRUE(got.has_value());
        return got.value_or(std::nullopt);
    }

    // Counts the requests since the log was last cleared whose target contains the given part, so
    // clear the log just before the call that is being measured.
    std::size_t requests_containing(std::string_view part) {
        std::size_t n = 0;
        for (const auto& entry : ws_.request_log()) {
            if (entry.target.find(part) != std::string::npos) ++n;
        }
        return n;
    }

    // changes(), with the service free to change between the pull's first
    // page and its second: `between` runs once the first page is answered,
    // while the second waits a moment before it is read.
    ffi::Changes changes_across_a_pause(const std::function<void()>& between) {
        using namespace std::chrono_literals;
        // Both faults match the same request, and are taken in the order they were added: the
        // first uses up the first page unchanged, which leaves the delay for the second.
        kw::Fault first;
        first.method = "GET";
        first.path = "/sync/changes";
        kw::Fault second = first;
        second.delay = 1000ms;
        // The loop below waits for the first entry in the log, so earlier requests must not be in
        // it.
        ws_.clear_request_log();
        ws_.add_fault(first);  // answered as ever
        ws_.add_fault(second);
        // Runs on another thread, because this one has to act while the pull is under way.
        auto pulled = std::async(std::launch::async, [this] { return bridge().changes(); });
        // Gives up after ten seconds, so that a pull which sends nothing fails the test and
        // doesn't hang it.
        const auto give_up = std::chrono::steady_clock::now() + 10s;
        while (requests_containing("/sync/changes") == 0 && std::chrono::steady_clock::now() < give_up) {
            std::this_thread::sleep_for(1ms);
        }
        // Has to be done within the second page's delay of one second; later changes could miss
        // the pull.
        between();
        auto changes = ok(pulled.get());
        ws_.clear_faults();
        // Two pages, the second read after `between`.
        EXPECT_EQ(requests_containing("/sync/changes"), 2u);
        return changes;
    }

    // Writes a local file to create or save from. The name is relative to the test's folder, and
    // the path stays valid for the whole test.
    std::filesystem::path src(const std::string& name, std::string_view bytes) {
        auto path = dir_.path() / name;
        write_file(path, bytes);
        return path;
    }

    // Members are destroyed in reverse order, so the bridge goes first, while the service and the
    // folder with its store file are still there. Keep bridge_ last.
    kw::Workspace ws_;
    kw::SeededUser alice_;
    TempDir dir_;
    std::string store_path_;
    std::optional<ffi::DriveSync> bridge_;
};

// ---------------------------------------------------------------------------
// Items and listings.

TEST_F(BridgeE2e, ItemFromTheStoreElseFromTheServiceUnderMine) {
    const std::string folder = ok(ws_.add_folder(alice_.id, kw::Place::personal(), "Plans"));
    const std::string inside = add_file("a.txt", "abc", kw::Place::folder(folder));

    // Not stored, nor its folder: read from the service and shown under "root:mine".
    auto fetched = ok(bridge().item(inside));
    EXPECT_EQ(fetched.parent, "root:mine");
    EXPECT_EQ(fetched.filename, "a.txt");
    EXPECT_EQ(fetched.content_version, version_of(inside));
    EXPECT_TRUE(fetched.writable);
    // Reading an item from the service also stores it, which is what lets the second call do
    // without a request.
    ASSERT_TRUE(stored(inside).has_value());
    EXPECT_EQ(stored(inside)->shown.text(), "root:mine");

    // Stored: no request.
    ws_.clear_request_log();
    EXPECT_EQ(ok(bridge().item(inside)), fetched);
    EXPECT_TRUE(ws_.request_log().empty());

    auto unknown = bridge().item("no-such-node");
    // An id that is neither stored nor known to the service is an error of its own, not an empty
    // item.
    ASSERT_FALSE(unknown.has_value());
    EXPECT_EQ(unknown.error(), ffi::SyncError::not_found());
}

TEST_F(BridgeE2e, AnItemFetchedByIdShowsInItsFolderWhenTheFolderIsStored) {
    // The file left the store (a listing taken before it arrived), its folder
    // didn't: asked for by id, it shows where it is, not under My drive.
    const std::string folder = ok(ws_.add_folder(alice_.id, kw::Place::personal(), "Plans"));
    // The root is listed first so that the folder gets into the store. The folder is then listed
    // while it is still empty, and the file is added after that, so the store knows the folder and
    // not the file.
    ok(bridge().list(std::string(core::model::ROOT_MINE)));
    ok(bridge().list(folder));
    const std::string inside = add_file("a.txt", "abc", kw::Place::folder(folder));
    auto fetched = ok(bridge().item(inside));
    EXPECT_EQ(fetched.parent, folder);
    ASSERT_TRUE(stored(inside).has_value());
    EXPECT_EQ(stored(inside)->shown.text(), folder);
}

TEST_F(BridgeE2e, ListConvertsInTheServicesOrderAndDropsWhatIsGone) {
    const std::string folder = ok(ws_.add_folder(alice_.id, kw::Place::personal(), "Plans"));
    const std::string a = add_file("a.txt", "a", kw::Place::folder(folder));
    const std::string doc = ok(ws_.add_doc(alice_.id, kw::Place::folder(folder), "Minutes", kw::DocKind::doc));
    const std::string sub = ok(ws_.add_folder(alice_.id, kw::Place::folder(folder), "Sub"));
    // Two levels down: it is not in the folder's own listing, and gets into the store when "Sub"
    // is listed.
    const std::string deep = add_file("deep.txt", "d", kw::Place::folder(sub));

    auto listed = ok(bridge().list(folder));
    ASSERT_EQ(listed.size(), 3u);
    for (const auto& i : listed) EXPECT_EQ(i.parent, folder);
    // A document shows with an added extension and can't be written to, since its file is a link
    // and not the content.
    EXPECT_EQ(find(listed, doc)->filename, "Minutes.korvanedoc");
    EXPECT_FALSE(find(listed, doc)->writable);
    EXPECT_TRUE(find(listed, sub)->is_folder);
    ok(bridge().list(sub));
    ASSERT_TRUE(stored(deep).has_value());

    // Trashed at the service, behind the bridge's back; the next listing has to notice by what is
    // missing from it.
    ASSERT_TRUE(ws_.trash_as(alice_.id, sub).has_value());
    auto again = ok(bridge().list(folder));
    // The expected list is the first one without the subfolder, wherever it stood. If the ids were
    // [sub, a, doc] the picks are the second and third; for [a, sub, doc] the first and third; for
    // [a, doc, sub] the first and second.
    EXPECT_EQ(ids(again), (std::vector<std::string>{ids(listed)[0] == sub ? ids(listed)[1] : ids(listed)[0],
                                                    ids(listed)[2] == sub ? ids(listed)[1] : ids(listed)[2]}));
    EXPECT_FALSE(stored(sub).has_value());
    // The listing named neither this file nor its loss. It goes because its folder went, or it
    // would stay in the store with no parent.
    EXPECT_FALSE(stored(deep).has_value());
    EXPECT_TRUE(stored(a).has_value());

    EXPECT_TRUE(ok(bridge().list(ok(ws_.add_folder(alice_.id, kw::Place::personal(), "Empty")))).empty());
}

// ---------------------------------------------------------------------------
// The change feed.

TEST_F(BridgeE2e, AnchorOnANewStoreReadsTheFeedOnceThenAnswersFromTheStore) {
    // With nothing stored, the feed is asked for its present anchor, which is then kept. The calls
    // after it answer from the store.
    const std::string first = ok(bridge().anchor());
    EXPECT_FALSE(first.empty());
    ws_.clear_request_log();
    EXPECT_EQ(ok(bridge().anchor()), first);
    EXPECT_TRUE(ws_.request_log().empty());

    add_file("later.txt", "x");
    auto changes = ok(bridge().changes());
    ASSERT_EQ(changes.updated.size(), 1u);
    EXPECT_EQ(changes.updated[0].filename, "later.txt");
    // The pull moves the stored anchor to the one it answered, so the next pull goes on from
    // there.
    EXPECT_EQ(ok(bridge().anchor()), changes.anchor);
    EXPECT_NE(changes.anchor, first);
}

// A file older than the first anchor is not an update: a new store has to be filled by listing,
// and the feed tells what happens from the anchor on.
TEST_F(BridgeE2e, FirstChangesOnANewStoreAnswersOnlyTheAnchor) {
    add_file("before.txt", "x");
    auto changes = ok(bridge().changes());
    EXPECT_TRUE(changes.updated.empty());
    EXPECT_TRUE(changes.deleted.empty());
    EXPECT_TRUE(changes.relist.empty());
    EXPECT_FALSE(changes.resync);
    EXPECT_FALSE(changes.anchor.empty());

    // Nothing new: one empty page, its anchor.
    auto quiet = ok(bridge().changes());
    EXPECT_EQ(quiet, (ffi::Changes{{}, {}, {}, false, changes.anchor}));
}

TEST_F(BridgeE2e, PagesAreGatheredInFeedOrderWithTheLastAnchor) {
    // Fixes the starting point. Without it the first pull would answer an anchor and none of the
    // files added below.
    ok(bridge().anchor());
    std::vector<std::string> made;
    for (int i = 0; i < 1001; ++i) made.push_back(add_file("f" + std::to_string(i), ""));
    ws_.clear_request_log();

    auto changes = ok(bridge().changes());
    // 1001 changes need three pages: at 500 to a page they are 500, 500 and 1. The bridge follows
    // them in one call.
    EXPECT_EQ(requests_containing("/sync/changes"), 3u);
    EXPECT_EQ(ids(changes.updated), made);
    EXPECT_FALSE(changes.resync);
    EXPECT_EQ(ok(bridge().anchor()), changes.anchor);

    // Never answered twice.
    EXPECT_TRUE(ok(bridge().changes()).updated.empty());
}

TEST_F(BridgeE2e, AnItemChangedInTwoPagesIsListedOnceWhereItFirstCame) {
    ok(bridge().anchor());
    // Has to be the first entry after the anchor. The 500 files behind it push the save below onto
    // a later page.
    const std::string twice = add_file("twice.txt", "1");
    for (int i = 0; i < 500; ++i) add_file("f" + std::to_string(i), "");
    ok(ws_.save_as(alice_.id, twice, "2"));
    auto changes = ok(bridge().changes());
    // The 500 files and this one once, though the feed had two entries for it.
    ASSERT_EQ(changes.updated.size(), 501u);
    // It keeps the place of its first entry but has the version of its last.
    EXPECT_EQ(changes.updated.front().id, twice);
    EXPECT_EQ(changes.updated.front().content_version, version_of(twice));
    EXPECT_EQ(std::count_if(changes.updated.begin(), changes.updated.end(),
                            [&](const ffi::Item& i) { return i.id == twice; }),
              1);
}

// One pull whose pages hold an item more than once answers it once, as the
// last of its pages left it. The service tells each item's state when a page
// is read, so the item is changed between the pull's first page and its
// second: the second page is held back a moment, and the change is made as
// soon as the first has been answered.
TEST_F(BridgeE2e, AnItemInSeveralPagesIsAnsweredAsItsLastPageLeftIt) {
    // Bob owns the file, so his moving it out of the shared folder takes it from Alice's view
    // without putting it in the trash. Moving it back makes it appear for her again.
    const kw::SeededUser bob = ws_.add_user("Bob");
    const std::string bobs = ok(ws_.add_folder(bob.id, kw::Place::personal(), "Bob's"));
    ASSERT_TRUE(ws_.share(bobs, alice_.id, kw::Access::editor).has_value());
    const std::string lent = ok(ws_.add_file(bob.id, kw::Place::folder(bobs), "lent.txt", "l"));
    // The anchor comes before the cases, so that their first entries are in the feed. Listing the
    // shared folder puts the lent file in the store, so that its loss is the loss of something
    // known.
    ok(bridge().anchor());
    ok(bridge().list(bobs));
    ASSERT_TRUE(stored(lent).has_value());

    struct Case {
        std::string what;
        std::string id;
        std::function<void()> between;  // after the first page, before the second
        std::optional<std::string> ends_as;  // the name it ends with; none: deleted
    };
    // Each case's first entry goes into the first page.
    std::vector<Case> cases;
    {
        const std::string id = add_file("trashed.txt", "t");
        // The id is captured by value, as the step runs long after this block has ended.
        cases.push_back({"changed, then trashed on a later page", id,
                         [this, id] { ASSERT_TRUE(ws_.trash_as(alice_.id, id).has_value()); }, std::nullopt});
    }
    {
        const std::string id = add_file("first.txt", "1");
        cases.push_back({"changed, then changed again on a later page", id,
                         [this, id] { ASSERT_TRUE(ws_.rename_as(alice_.id, id, "second.txt").has_value()); },
                         "second.txt"});
    }
    {
        // Out of the shared folder: gone for Alice; back in: there again.
        ASSERT_TRUE(ws_.move_as(bob.id, lent, kw::Place::personal()).has_value());
        cases.push_back({"gone, then back on a later page", lent,
                         [this, &bob, &bobs, &lent] {
                             ASSERT_TRUE(ws_.move_as(bob.id, lent, kw::Place::folder(bobs)).has_value());
                             ASSERT_TRUE(ws_.rename_as(bob.id, lent, "back.txt").has_value());
                         },
                         "back.txt"});
    }
    std::vector<std::string> fillers;
    // The three cases above have filled the start of the first page. Another 500 entries run past
    // its end, so there is a second page for the changes made in between.
    for (int i = 0; i < 500; ++i) fillers.push_back(add_file("f" + std::to_string(i), ""));

    // An ASSERT that fails in one of these steps leaves that step alone; the checks below then
    // show what is missing.
    auto changes = changes_across_a_pause([&] {
        for (const auto& c : cases) c.between();
    });

    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Counts both lists, because an item must be in exactly one of them, and once.
        const auto updates = std::count_if(changes.updated.begin(), changes.updated.end(),
                                           [&](const ffi::Item& i) { return i.id == c.id; });
        const auto deletions = std::count(changes.deleted.begin(), changes.deleted.end(), c.id);
        if (c.ends_as) {
            EXPECT_EQ(updates, 1);
            EXPECT_EQ(deletions, 0);
            const ffi::Item* item = find(changes.updated, c.id);
            ASSERT_NE(item, nullptr);
            EXPECT_EQ(item->filename, *c.ends_as);
            ASSERT_TRUE(stored(c.id).has_value());
            EXPECT_EQ(stored(c.id)->item.name, *c.ends_as);
        } else {
            EXPECT_EQ(updates, 0);
            EXPECT_EQ(deletions, 1);
            EXPECT_FALSE(stored(c.id).has_value());
        }
    }
    // The rest keep their order; an item changed twice keeps its first
    // place, one back after its deletion comes where it came back.
    std::vector<std::string> expected{cases[1].id};
    expected.insert(expected.end(), fillers.begin(), fillers.end());
    expected.push_back(lent);
    EXPECT_EQ(ids(changes.updated), expected);
    // The lent file isn't here: coming back takes away the deletion that the first page had
    // caused.
    EXPECT_EQ(changes.deleted, std::vector<std::string>{cases[0].id});
}

TEST_F(BridgeE2e, NewFolderIsReadAgainFoundOrGone) {
    ok(bridge().anchor());
    const std::string found = ok(ws_.add_folder(alice_.id, kw::Place::personal(), "Found"));
    auto changes = ok(bridge().changes());
    ASSERT_EQ(ids(changes.updated), (std::vector<std::string>{found}));
    // A folder that is new to the store is also named for listing, as the feed entry says nothing
    // of what is inside it.
    EXPECT_EQ(changes.relist, std::vector<std::string>{found});
    EXPECT_TRUE(changes.deleted.empty());

    // The service has lost the folder by the time it is read again.
    const std::string lost = ok(ws_.add_folder(alice_.id, kw::Place::personal(), "Lost"));
    // Needs the folder's id, so it comes after the folder is made and before the pull. The feed
    // still lists the folder, but reading it again finds nothing.
    ws_.add_fault(fault("GET", "/nodes/" + lost, 404, "no such node"));
    auto gone = ok(bridge().changes());
    // The pull answers the folder as deleted, and drops it from both the updates and the folders
    // to list.
    EXPECT_TRUE(gone.updated.empty());
    EXPECT_EQ(gone.deleted, std::vector<std::string>{lost});
    EXPECT_TRUE(gone.relist.empty());
    EXPECT_FALSE(stored(lost).has_value());
}

TEST_F(BridgeE2e, AnExpiredAnchorAnswersResyncWithAFreshAnchor) {
    const std::string old_anchor = ok(bridge().anchor());
    ws_.expire_anchors(alice_.id);
    auto changes = ok(bridge().changes());
    // The changes since the old anchor can't be told any more, so the caller has to list
    // everything again. The fresh anchor is stored, and the next pull works as usual.
    EXPECT_TRUE(changes.resync);
    EXPECT_TRUE(changes.updated.empty());
    EXPECT_FALSE(changes.anchor.empty());
    EXPECT_NE(changes.anchor, old_anchor);
    EXPECT_EQ(ok(bridge().anchor()), changes.anchor);
}

TEST_F(BridgeE2e, FailedLookAgainOwesTheNextAnswerAResync) {
    ok(bridge().anchor());
    // In the same page as the folder whose second read fails, to show what becomes of the good
    // part of that page.
    const std::string file = add_file("in-the-page.txt", "x");
    const std::string folder = ok(ws_.add_folder(alice_.id, kw::Place::personal(), "New"));
    ws_.add_fault(fault("GET", "/nodes/" + folder, 503, "down for a moment"));

    auto failed = bridge().changes();
    ASSERT_FALSE(failed.has_value());
    // A 503 counts as the service being out of reach, so the call can be tried again.
    EXPECT_EQ(failed.error().kind(), ffi::SyncError::Kind::Offline);
    // The page was applied all the same; its changes will never be answered.
    EXPECT_TRUE(stored(file).has_value());

    auto next = ok(bridge().changes());
    // The anchor has moved past the page, so the file is not told again. The resync flag is what
    // makes the caller find it by listing.
    EXPECT_TRUE(next.updated.empty());
    EXPECT_TRUE(next.resync);

    // The debt is paid by one answer; left standing it would make the caller list everything on
    // each pull.
    EXPECT_FALSE(ok(bridge().changes()).resync);
}

TEST_F(BridgeE2e, AnAnswerLostOnTheWayOwesTheNextAResync) {
    ok(bridge().anchor());
    const std::string file = add_file("lost.txt", "x");
    // Making the answer's bytes fails (a count over the limit, memory).
    auto lost = [](ffi::Changes&&) { throw std::length_error("too many to answer"); };
    // The exception reaches the caller as it is, but the bridge must note on the way that this
    // answer was lost.
    EXPECT_THROW((void)bridge().changes_into(lost), std::length_error);
    EXPECT_TRUE(stored(file).has_value());

    auto next = ok(bridge().changes());
    EXPECT_TRUE(next.resync);
    EXPECT_FALSE(ok(bridge().changes()).resync);

    // A call that fails before anything is applied owes nothing.
    ws_.add_fault(fault("GET", "/sync/changes", 503, "down for a moment"));
    ASSERT_FALSE(bridge().changes().has_value());
    EXPECT_FALSE(ok(bridge().changes()).resync);
}

// ---------------------------------------------------------------------------
// Content.

TEST_F(BridgeE2e, FetchWritesTheContentAndAnswersTheVersionItWrote) {
    const std::string id = add_file("Notes.txt", "first");
    const std::string v1 = version_of(id);
    // Puts the item into the store, from which the fetch takes it.
    ok(bridge().list(std::string(core::model::ROOT_MINE)));
    const auto dest = dir_.path() / "out";
    // Longer than the content to come, so that a fetch which writes without cutting the file first
    // would leave z's behind the five bytes.
    write_file(dest, std::string(20000, 'z'));

    auto got = ok(bridge().fetch(id, std::nullopt, dest.string(), ws_.origin()));
    EXPECT_EQ(read_file(dest), "first");
    EXPECT_EQ(got.content_version, v1);

    // A newer version is stored; asking for the old one answers the old one.
    ok(ws_.save_as(alice_.id, id, std::string(100000, 'n')));
    const std::string v2 = version_of(id);
    ok(bridge().list(std::string(core::model::ROOT_MINE)));
    auto latest = ok(bridge().fetch(id, std::nullopt, dest.string(), ""));
    EXPECT_EQ(read_file(dest), std::string(100000, 'n'));
    EXPECT_EQ(latest.content_version, v2);
    EXPECT_EQ(latest.size, 100000);
    // The answer describes the version that was written to the file: v1 with size 5, though the
    // store has v2 with 100000.
    auto old = ok(bridge().fetch(id, v1, dest.string(), ""));
    EXPECT_EQ(read_file(dest), "first");
    EXPECT_EQ(old.content_version, v1);
    EXPECT_EQ(old.size, 5);
    EXPECT_EQ(stored(id)->item.content_version, v2);  // the store is not touched

    const std::string empty = add_file("empty", "");
    ok(bridge().item(empty));
    // The file still holds the last content, so an empty result shows that it is cut even when no
    // bytes arrive.
    ok(bridge().fetch(empty, std::nullopt, dest.string(), ""));
    EXPECT_EQ(read_file(dest), "");

    // The store still has the item, but the service no longer gives its content, and that is what
    // decides.
    ASSERT_TRUE(ws_.trash_as(alice_.id, id).has_value());
    auto trashed = bridge().fetch(id, std::nullopt, dest.string(), "");
    ASSERT_FALSE(trashed.has_value());
    EXPECT_EQ(trashed.error(), ffi::SyncError::not_found());
}

TEST_F(BridgeE2e, FetchCutShortIsOfflineAndKeepsWhatArrived) {
    const std::string body(200000, 'b');
    const std::string id = add_file("big.bin", body);
    ok(bridge().item(id));
    auto cut = fault("GET", "/download", 0);
    // Lets the first part through before the connection is dropped, so that there is something on
    // disk to look at.
    cut.drop_after_bytes = 50000;
    ws_.add_fault(cut);
    const auto dest = dir_.path() / "big.bin";
    auto got = bridge().fetch(id, std::nullopt, dest.string(), "");
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().kind(), ffi::SyncError::Kind::Offline);
    const std::string kept = read_file(dest);
    // The exact size isn't fixed, since it depends on how much was read before the cut. What
    // matters is that some arrived, not all of it, and that it is the true beginning of the
    // content.
    EXPECT_GT(kept.size(), 0u);
    EXPECT_LT(kept.size(), body.size());
    EXPECT_EQ(kept, body.substr(0, kept.size()));
}

TEST_F(BridgeE2e, FetchOfADocWritesItsLinkFileWithoutARequest) {
    const std::string doc = ok(ws_.add_doc(alice_.id, kw::Place::personal(), "Plan", kw::DocKind::doc));
    ok(bridge().item(doc));
    const auto dest = dir_.path() / "Plan.korvanedoc";
    ws_.clear_request_log();
    // The address is given with a slash at its end, and the link below must still have one slash
    // before "docs", not two.
    auto got = ok(bridge().fetch(doc, std::nullopt, dest.string(), ws_.origin() + "/"));
    EXPECT_TRUE(ws_.request_log().empty());
    // One line of JSON in a fixed order. It is made from the stored item and the address, which is
    // why no request is needed.
    EXPECT_EQ(read_file(dest), std::string("{\"app\":\"") + korvane::settings::KORVANE_BASE_DOMAIN +
                                   "\",\"kind\":\"doc\",\"id\":\"" + doc + "\",\"url\":\"" + ws_.origin() +
                                   "/docs/" + doc + "\"}\n");
    EXPECT_EQ(got.filename, "Plan.korvanedoc");
    // A document has no content version to compare, so none is answered.
    EXPECT_EQ(got.content_version, std::nullopt);
}

// ---------------------------------------------------------------------------
// Creations and saves.

TEST_F(BridgeE2e, CreateFoldersAndFiles) {
    const auto bytes = src("local.txt", "local bytes");

    // A source path is given for a folder too, and has no effect: what is made is a folder.
    auto folder = ok(bridge().create("root:mine", "Projects", true, bytes.string()));
    ASSERT_TRUE(folder.has_value());
    EXPECT_TRUE(folder->is_folder);
    EXPECT_EQ(folder->parent, "root:mine");
    EXPECT_EQ(ok(ws_.node_as(alice_.id, folder->id)).at("name"), "Projects");

    auto file = ok(bridge().create(folder->id, "Report.txt", false, bytes.string()));
    ASSERT_TRUE(file.has_value());
    EXPECT_EQ(file->parent, folder->id);
    EXPECT_EQ(file->size, 11);
    EXPECT_EQ(ok(ws_.content(file->id)), "local bytes");

    // The name is taken: the engine's free name comes back.
    auto second = ok(bridge().create(folder->id, "Report.txt", false, bytes.string()));
    // A clash of names is no error. The caller has to take the name from the answer, as it isn't
    // the one it asked for.
    ASSERT_TRUE(second.has_value());
    EXPECT_NE(second->filename, "Report.txt");

    // No source means an empty file, not a failure.
    auto empty = ok(bridge().create("root:mine", "Empty.txt", false, std::nullopt));
    ASSERT_TRUE(empty.has_value());
    EXPECT_EQ(ok(ws_.content(empty->id)), "");

    ws_.clear_request_log();
    // This name is kept off the service: the answer is a success without an item. The source
    // doesn't exist and that isn't noticed, so the name is looked at before the file is opened.
    EXPECT_EQ(ok(bridge().create("root:mine", ".DS_Store", false, (dir_.path() / "missing").string())),
              std::nullopt);
    EXPECT_TRUE(ws_.request_log().empty());

    auto shared = bridge().create("root:shared", "x", true, std::nullopt);
    ASSERT_FALSE(shared.has_value());
    // The shared root is a view of what others lend and takes no new items.
    EXPECT_EQ(shared.error(), ffi::SyncError::read_only());
}

TEST_F(BridgeE2e, CreateFromWhatIsNotARegularFileIsLocalAndSendsNothing) {
    // Opening a pipe for reading waits until someone writes to it. The bridge has to see that it
    // is no regular file and not wait, or this test would hang.
    const auto fifo = dir_.path() / "pipe";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    std::filesystem::create_directory(dir_.path() / "folder");
    const std::string sources[] = {fifo.string(), (dir_.path() / "folder").string(),
                                   (dir_.path() / "missing").string()};
    ws_.clear_request_log();
    for (const auto& path : sources) {
        SCOPED_TRACE(path);
        auto made = bridge().create("root:mine", "New.txt", false, path);
        ASSERT_FALSE(made.has_value());
        EXPECT_EQ(made.error().kind(), ffi::SyncError::Kind::Local);
    }
    // The source is looked at before the first request, so a bad one leaves neither a started
    // upload nor an empty file at the service.
    EXPECT_EQ(requests_containing("upload"), 0u);
    EXPECT_TRUE(ok(bridge().list(std::string(core::model::ROOT_MINE))).empty());
}

TEST_F(BridgeE2e, SaveAnswersEachOutcome) {
    const auto ours = src("ours.xlsx", "our edit");
    auto made = ok(bridge().create("root:mine", "Budget.xlsx", false, src("v1", "one").string()));
    ASSERT_TRUE(made.has_value());
    const std::string id = made->id;

    // The base version is the one the service has, so the save simply replaces the content and the
    // id stays.
    auto updated = ok(bridge().save(id, made->content_version, ours.string(), "5 Mar 9.07"));
    ASSERT_TRUE(std::holds_alternative<ffi::Saved::Updated>(updated.value));
    // A reference into `updated`, which has to live as long as `now` is used, down to the next
    // save.
    const auto& now = std::get<ffi::Saved::Updated>(updated.value).item;
    EXPECT_EQ(now.id, id);
    EXPECT_EQ(now.content_version, version_of(id));
    EXPECT_NE(now.content_version, made->content_version);
    EXPECT_EQ(ok(ws_.content(id)), "our edit");

    // Someone else saved meanwhile.
    ok(ws_.save_as(alice_.id, id, "their edit"));
    // The base version is now behind the service's. Their content stays under the id and ours goes
    // beside it as a new file, so neither edit is lost.
    auto copied = ok(bridge().save(id, now.content_version, ours.string(), "5 Mar 9.07"));
    ASSERT_TRUE(std::holds_alternative<ffi::Saved::AsCopy>(copied.value));
    const auto& as_copy = std::get<ffi::Saved::AsCopy>(copied.value);
    EXPECT_EQ(as_copy.theirs.id, id);
    EXPECT_EQ(as_copy.theirs.content_version, version_of(id));
    // The copy's name is built from the stem, the device name given to make(), the time text
    // passed to save(), and the extension.
    EXPECT_EQ(as_copy.copy.filename, "Budget (Studio, 5 Mar 9.07).xlsx");
    EXPECT_EQ(as_copy.copy.parent, "root:mine");
    EXPECT_EQ(ok(ws_.content(id)), "their edit");
    EXPECT_EQ(ok(ws_.content(as_copy.copy.id)), "our edit");

    // Deleted at the service meanwhile.
    ASSERT_TRUE(ws_.trash_as(alice_.id, id).has_value());
    // There is nothing left to save over, so the edit becomes a new item with its old name and
    // place. The old id is answered as well, for the caller to replace it.
    auto recreated = ok(bridge().save(id, as_copy.theirs.content_version, ours.string(), "5 Mar 9.07"));
    ASSERT_TRUE(std::holds_alternative<ffi::Saved::Recreated>(recreated.value));
    const auto& back = std::get<ffi::Saved::Recreated>(recreated.value);
    EXPECT_EQ(back.old, id);
    EXPECT_NE(back.item.id, id);
    EXPECT_EQ(back.item.parent, "root:mine");
    EXPECT_EQ(back.item.filename, "Budget.xlsx");
    EXPECT_EQ(ok(ws_.content(back.item.id)), "our edit");
}

TEST_F(BridgeE2e, SaveFailures) {
    auto made = ok(bridge().create("root:mine", "a.txt", false, src("v1", "one").string()));
    ASSERT_TRUE(made.has_value());
    const std::string doc = ok(ws_.add_doc(alice_.id, kw::Place::personal(), "Plan", kw::DocKind::doc));
    ok(bridge().item(doc));

    struct Case {
        std::string id;
        std::string src;
        ffi::SyncError expected;
    };
    // The second case has a missing source as well but answers read_only, so the item is judged
    // before the file is opened. The third has a source that does exist, written above as "v1", so
    // that the unknown id is the sole reason to fail.
    const Case cases[] = {
        {made->id, (dir_.path() / "vanished").string(), ffi::SyncError::local(std::strerror(ENOENT))},
        {doc, (dir_.path() / "vanished").string(), ffi::SyncError::read_only()},
        {"not-stored", (dir_.path() / "v1").string(), ffi::SyncError::not_found()},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.id);
        auto saved = bridge().save(c.id, std::nullopt, c.src, "5 Mar 9.07");
        ASSERT_FALSE(saved.has_value());
        EXPECT_EQ(saved.error(), c.expected);
    }
    // None of the failed saves may have touched the content at the service.
    EXPECT_EQ(ok(ws_.content(made->id)), "one");
}

// ---------------------------------------------------------------------------
// Deletes, renames and moves.

TEST_F(BridgeE2e, DeleteTrashesOrKeeps) {
    const std::string folder = ok(ws_.add_folder(alice_.id, kw::Place::personal(), "Old"));
    const std::string inside = add_file("x.txt", "x", kw::Place::folder(folder));
    const std::string file = add_file("f.txt", "1");
    // Both levels are listed so that the store has the folder and the file in it; otherwise the
    // checks that they are gone would prove nothing.
    ok(bridge().list(std::string(core::model::ROOT_MINE)));
    ok(bridge().list(folder));

    // Without a base version the delete goes ahead and compares nothing. What is inside the folder
    // leaves the store with it.
    EXPECT_EQ(ok(bridge().delete_(folder, std::nullopt)), ffi::Deleted::trashed());
    EXPECT_FALSE(stored(folder).has_value());
    EXPECT_FALSE(stored(inside).has_value());
    EXPECT_FALSE(ws_.node_as(alice_.id, folder).has_value());

    // The version the user saw, taken before the file is changed elsewhere.
    const std::string seen = version_of(file);
    ok(ws_.save_as(alice_.id, file, "2"));
    // The service's version is newer than the one seen, so the file is kept and the newer item
    // answered, which the caller has to show again.
    auto kept = ok(bridge().delete_(file, seen));
    ASSERT_TRUE(std::holds_alternative<ffi::Deleted::Kept>(kept.value));
    EXPECT_EQ(std::get<ffi::Deleted::Kept>(kept.value).item.content_version, version_of(file));
    EXPECT_TRUE(stored(file).has_value());

    // Now the version matches, and the same call trashes the file.
    EXPECT_EQ(ok(bridge().delete_(file, version_of(file))), ffi::Deleted::trashed());
    EXPECT_FALSE(stored(file).has_value());

    auto unknown = bridge().delete_(file, std::nullopt);
    ASSERT_FALSE(unknown.has_value());
    EXPECT_EQ(unknown.error(), ffi::SyncError::not_found());
}

TEST_F(BridgeE2e, RenameAndMove) {
    const std::string target = ok(ws_.add_folder(alice_.id, kw::Place::personal(), "Target"));
    const std::string file = add_file("a.txt", "a");
    const std::string doc = ok(ws_.add_doc(alice_.id, kw::Place::personal(), "Plan", kw::DocKind::doc));
    ok(bridge().list(std::string(core::model::ROOT_MINE)));

    // One call changes both the folder and the name, and both must arrive at the service.
    auto moved = ok(bridge().rename_or_move(file, target, "b.txt"));
    EXPECT_EQ(moved.parent, target);
    EXPECT_EQ(moved.filename, "b.txt");
    auto node = ok(ws_.node_as(alice_.id, file));
    EXPECT_EQ(node.at("name"), "b.txt");
    EXPECT_EQ(node.at("parent_id"), target);

    // The extension belongs to the local name alone: the service is told "Roadmap", and the answer
    // has the extension again.
    auto renamed = ok(bridge().rename_or_move(doc, "root:mine", "Roadmap.korvanedoc"));
    EXPECT_EQ(renamed.filename, "Roadmap.korvanedoc");
    EXPECT_EQ(ok(ws_.node_as(alice_.id, doc)).at("name"), "Roadmap");

    ws_.clear_request_log();
    // The store already has this place and name, so the call answers from it and sends nothing.
    EXPECT_EQ(ok(bridge().rename_or_move(doc, "root:mine", "Roadmap.korvanedoc")), renamed);
    EXPECT_TRUE(ws_.request_log().empty());

    auto shared = bridge().rename_or_move(file, "root:shared", "b.txt");
    ASSERT_FALSE(shared.has_value());
    EXPECT_EQ(shared.error(), ffi::SyncError::read_only());
}

// ---------------------------------------------------------------------------
// Sessions and sign-in.

TEST_F(BridgeE2e, SignInCallsAndTheirErrors) {
    // Sign-in goes in two steps: the refresh token gives an access token, and that gives the
    // session, the address and the user id that a bridge is made with.
    auto tokens = ffi::refresh_tokens(ws_.origin(), alice_.refresh_token);
    ASSERT_TRUE(tokens.has_value()) << tokens.error().to_string();
    EXPECT_FALSE(tokens->access_token.empty());
    EXPECT_FALSE(tokens->refresh_token.empty());

    auto session = ffi::engine_session(ws_.origin(), tokens->access_token);
    ASSERT_TRUE(session.has_value()) << session.error().to_string();
    EXPECT_EQ(session->files_url, ws_.files_url());
    EXPECT_EQ(session->user_id, alice_.id);
    // The session works for the engine.
    auto other = ffi::DriveSync::make((dir_.path() / "other.db").string(), session->files_url, session->session,
                                      "Studio", session->user_id);
    ASSERT_TRUE(other.has_value());
    EXPECT_TRUE(other->list(std::string(core::model::ROOT_MINE)).has_value());

    // A sign-in that is over and a service that is busy are different kinds, as the first needs
    // the user and the second just another try.
    EXPECT_EQ(ffi::refresh_tokens(ws_.origin(), "").error(), ffi::AuthError::signed_out("the sign-in ended"));
    EXPECT_EQ(ffi::engine_session(ws_.origin(), "not-a-token").error(),
              ffi::AuthError::signed_out("the workspace said no (401 Unauthorized)"));

    // The token is good here, so the fault alone makes the call fail, and the sign-in must not be
    // reported as ended.
    ws_.add_fault(fault("POST", "/oauth/token", 503, "busy"));
    EXPECT_EQ(ffi::refresh_tokens(ws_.origin(), alice_.refresh_token).error(),
              ffi::AuthError::unavailable("the workspace answered 503"));

    ws_.add_fault(fault("POST", "/auth/exchange", 401, "no"));
    // Goes on with the refresh token from the first call, and shows that it works after the
    // failures above.
    auto fresh = ffi::refresh_tokens(ws_.origin(), tokens->refresh_token);
    ASSERT_TRUE(fresh.has_value()) << fresh.error().to_string();
    auto exchange = ffi::engine_session(ws_.origin(), fresh->access_token);
    ASSERT_FALSE(exchange.has_value());
    // The exchange says 401 although the access token is new, and that is answered as unavailable.
    // The bad token above also got a 401 but was signed out, so the status alone doesn't decide
    // the kind.
    EXPECT_EQ(exchange.error().kind(), ffi::AuthError::Kind::Unavailable);
}

TEST_F(BridgeE2e, SignedOutUntilANewSessionIsSet) {
    const std::string file = add_file("a.txt", "a");
    ws_.expire_sessions(alice_.id);
    auto refused = bridge().item(file);
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error(), ffi::SyncError::signed_out());

    // The new session goes into the bridge that is already there; the store and its contents are
    // kept.
    bridge().set_session(ok(ws_.new_session(alice_.id)));
    EXPECT_EQ(ok(bridge().item(file)).id, file);
}

}  // namespace

namespace {

// Every engine call runs under the bridge's mutex, from its first step to its
// last: the requests of one call (a change page, then a look at the folder
// it names) never have another call's requests between them, and the store
// is never used by two calls at once.
TEST(BridgeLock, EachCallsRequestsStayTogether) {
    using korvane_test::HttpServer;
    std::mutex mutex;
    // Nobody signals it. It is there for its timed wait, which lets go of the mutex, so that a
    // second request could be taken in meanwhile if the bridge sent one.
    std::condition_variable never;
    int pages = 0;
    HttpServer server([&](const HttpServer::Seen& seen) {
        std::unique_lock lock(mutex);
        // Each request is held open a moment, so that callers queue up.
        never.wait_for(lock, std::chrono::milliseconds(5), [] { return false; });
        if (seen.target.starts_with("/files/api/v1/sync/changes")) {
            // Each page names a folder of its own, L1, L2 and so on, so that the request that
            // follows can be matched to its page. The count is guarded by the mutex above.
            const std::string n = std::to_string(++pages);
            return HttpServer::Reply{200,
                                     R"({"changed":[],"gone":[],"look_again":["L)" + n +
                                         R"("],"resync":false,"anchor":"a)" + n + R"(","more":false})",
                                     {{"content-type", "application/json"}}};
        }
        return HttpServer::Reply{404, R"({"error":"no such node"})", {{"content-type", "application/json"}}};
    });
    TempDir dir;
    auto bridge = ok(ffi::DriveSync::make((dir.path() / "sync.db").string(), server.origin() + "/files", "s1",
                                          "Studio", "u1"));
    // Uses up page 1 before the threads start. It reads the anchor and looks at no folder.
    ok(bridge.anchor());
    std::vector<std::thread> callers;
    for (int t = 0; t < 4; ++t) {
        // `t` is captured by value, as the loop changes it while the threads run.
        callers.emplace_back([&bridge, t] {
            for (int i = 0; i < 3; ++i) {
                const std::string n = std::to_string(t) + "-" + std::to_string(i);
                (void)bridge.changes();
                (void)bridge.item("x" + n);
                (void)bridge.create(std::string(core::model::ROOT_MINE), "New " + n, true, std::nullopt);
                // Changing the session takes part in the race too, between the other threads'
                // requests.
                bridge.set_session("s" + n);
            }
        });
    }
    for (auto& c : callers) c.join();

    const auto seen = server.seen();
    int looked = 0;
    // Starts at 1 to pass over the anchor's request. For each later page the very next request
    // must be the look at the folder it named; another call's request in between breaks the match.
    for (std::size_t i = 1; i < seen.size(); ++i) {
        if (!seen[i].target.starts_with("/files/api/v1/sync/changes")) continue;
        // Stops before reading past the end, should a page be the last request of all.
        ASSERT_LT(i + 1, seen.size());
        const std::string n = std::to_string(looked + 2);  // page 1 went to anchor()
        EXPECT_EQ(seen[i + 1].target, "/files/api/v1/nodes/L" + n) << "after page " << n;
        ++looked;
    }
    // Four threads with three pulls each. A smaller count would mean that pulls went missing and
    // the loop had checked less than it seems.
    EXPECT_EQ(looked, 4 * 3);
}

// ---------------------------------------------------------------------------
// Joining a pull's pages, against a feed told page by page: what the local
// service can't tell (a restore from the trash, an item changed and removed
// in one page, a read again that finds newer than the pages).

std::string node_json(const std::string& id, const std::optional<std::string>& parent, const std::string& name,
                      bool folder = false) {
    // The versions are made from the name, so a node told again under a new name also looks like a
    // newer one. Nothing is escaped, so the names must be free of quotes and backslashes.
    return R"({"id":")" + id + R"(","parent_id":)" + (parent ? "\"" + *parent + "\"" : std::string("null")) +
           R"(,"kind":")" + (folder ? "folder" : "file") + R"(","name":")" + name +
           R"(","owner_id":"u1","scope":"personal","size":1,"mime":null,"current_version_id":"v-)" + name +
           R"(","access":"owner","metadata_version":"m-)" + name + R"(","content_hash":null})";
}

// What one page of the feed says. The last two lists hold ids, which get their quotes when the
// page is written.
struct Page {
    std::vector<std::string> changed;  // node JSON
    std::vector<std::string> gone;
    std::vector<std::string> look_again;
};

// Nodes are JSON already and go in as they are, while ids need quotes. The text starts with the
// bracket, so a size above 1 means that an entry is there and a comma is due.
std::string list_json(const std::vector<std::string>& items, bool quoted) {
    std::string out = "[";
    for (const auto& each : items) {
        if (out.size() > 1) out += ",";
        out += quoted ? "\"" + each + "\"" : each;
    }
    return out + "]";
}

TEST(BridgeGather, EachItemIsAnsweredOnceAsItsLastEntryLeftIt) {
    using Named = std::pair<std::string, std::string>;  // id, filename
    struct Case {
        std::string what;
        std::vector<Page> pages;
        std::map<std::string, std::string> now;  // what reading an item again finds; else 404
        std::vector<Named> updated;
        std::vector<std::string> deleted;
        std::vector<std::string> relist;
    };
    const Case cases[] = {
        {"trashed, then restored on a later page",
         {{{node_json("x", std::nullopt, "x.txt")}, {}, {}},
          {{}, {"x"}, {}},
          {{node_json("x", std::nullopt, "restored.txt")}, {}, {}}},
         {},
         {{"x", "restored.txt"}},
         {},
         {}},
        {"changed, then trashed on a later page",
         {{{node_json("x", std::nullopt, "x.txt"), node_json("y", std::nullopt, "y.txt")}, {}, {}},
          {{}, {"x"}, {}}},
         {},
         {{"y", "y.txt"}},
         {"x"},
         {}},
        {"changed twice on two pages",
         {{{node_json("x", std::nullopt, "old.txt"), node_json("y", std::nullopt, "y.txt")}, {}, {}},
          {{node_json("x", std::nullopt, "new.txt")}, {}, {}}},
         {},
         {{"x", "new.txt"}, {"y", "y.txt"}},
         {},
         {}},
        // The store takes a page's changed items before its removals.
        {"changed and removed in one page",
         {{{node_json("x", std::nullopt, "x.txt")}, {"x"}, {}}},
         {},
         {},
         {"x"},
         {}},
        // A new folder is read again after its page: it keeps its first
        // place, ahead of the children its page listed after it.
        {"a new folder read again stays ahead of its children",
         {{{node_json("f", std::nullopt, "F", true), node_json("c", "f", "c.txt")}, {}, {}},
          {{node_json("f", std::nullopt, "F2", true)}, {}, {}}},
         {{"f", node_json("f", std::nullopt, "F2", true)}},
         {{"f", "F2"}, {"c", "c.txt"}},
         {},
         {"f"}},
        // Reading again happens after every page is applied: what it finds
        // is the newest and is what the store keeps.
        {"read again, found newer than a later page",
         {{{}, {}, {"f"}}, {{node_json("f", std::nullopt, "page", true)}, {}, {}}},
         {{"f", node_json("f", std::nullopt, "now", true)}},
         {{"f", "now"}},
         {},
         {"f"}},
        {"read again, gone after a later page listed it",
         {{{}, {}, {"f"}}, {{node_json("f", std::nullopt, "page", true)}, {}, {}}},
         {},
         {},
         {"f"},
         {}},
    };
    // Each case has its own server, store and bridge, so no anchor or item carries over to the
    // next.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        using korvane_test::HttpServer;
        const std::string feed = "/files/api/v1/sync/changes";
        const std::string nodes = "/files/api/v1/nodes/";
        HttpServer server([&](const HttpServer::Seen& seen) {
            const std::vector<std::pair<std::string, std::string>> json{{"content-type", "application/json"}};
            if (seen.target.starts_with(feed)) {
                // Anchor "aK" stands before page K.
                std::size_t at = c.pages.size();
                if (auto since = seen.target.find("since=a"); since != std::string::npos) {
                    // Skips the seven characters of "since=a" and reads the number, stopping at
                    // whatever follows the digits.
                    at = std::stoul(seen.target.substr(since + 7));
                }
                const Page none;
                // Without an anchor, or past the last page, the answer is an empty page.
                const Page& page = at < c.pages.size() ? c.pages[at] : none;
                // With two pages, a request without an anchor gets "a0" and no more; "a0" gets
                // page 0, "a1" and more; "a1" gets page 1, "a2" and no more. The cap keeps the
                // last anchor at the number of pages.
                const std::size_t next = std::min(at + 1, c.pages.size());
                return HttpServer::Reply{200,
                                         R"({"changed":)" + list_json(page.changed, false) +
                                             R"(,"gone":)" + list_json(page.gone, true) + R"(,"look_again":)" +
                                             list_json(page.look_again, true) + R"(,"resync":false,"anchor":"a)" +
                                             std::to_string(seen.target.find("since=") == std::string::npos ? 0 : next) +
                                             R"(","more":)" + (next < c.pages.size() ? "true" : "false") + "}",
                                         json};
            }
            if (seen.target.starts_with(nodes)) {
                // Reading an item again finds what the case lists as its present state; for the
                // others the 404 below says that it is gone.
                auto found = c.now.find(seen.target.substr(nodes.size()));
                if (found != c.now.end()) return HttpServer::Reply{200, found->second, json};
            }
            return HttpServer::Reply{404, R"({"error":"no such node"})", json};
        });
        TempDir dir;
        const std::string store_path = (dir.path() / "sync.db").string();
        auto bridge =
            ok(ffi::DriveSync::make(store_path, server.origin() + "/files", "s1", "Studio", "u1"));
        // Takes the starting anchor before the first page. Without this the pull would answer an
        // anchor and none of the pages.
        ASSERT_EQ(ok(bridge.anchor()), "a0");

        auto changes = ok(bridge.changes());
        std::vector<Named> updated;
        for (const auto& item : changes.updated) updated.emplace_back(item.id, item.filename);
        // Compares names as well as ids and order, since the name shows which of an item's entries
        // won.
        EXPECT_EQ(updated, c.updated);
        EXPECT_EQ(changes.deleted, c.deleted);
        EXPECT_EQ(changes.relist, c.relist);
        EXPECT_EQ(changes.anchor, "a" + std::to_string(c.pages.size()));

        // The answer is what the store holds.
        auto store = core::store::Store::open(store_path);
        ASSERT_TRUE(store.has_value());
        for (const auto& [id, name] : c.updated) {
            auto got = store->get(ItemId(id));
            // Two questions in one: whether the read worked, and whether it found an item. The
            // second is asked only if the first holds.
            ASSERT_TRUE(got.has_value() && got->has_value()) << id;
            EXPECT_EQ((*got)->item.name, name);
        }
        for (const auto& id : c.deleted) {
            auto got = store->get(ItemId(id));
            ASSERT_TRUE(got.has_value());
            // The read has to succeed and find nothing; a failed read would not show that the item
            // is gone.
            EXPECT_FALSE(got->has_value()) << id;
        }
    }
}

}  // namespace
