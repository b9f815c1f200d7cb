// Every operation through the proxy and the real exports, against the local
// workspace service on 127.0.0.1: the records come back whole.

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <korvane/settings.h>

#include "../../sync-ffi/src/bridge.h"
#include "../../sync-ffi/src/handle.h"
#include "drive_sync.h"
#include "test_items.h"
#include "workspace.h"

namespace {

using namespace korvane_drive;
namespace kw = korvane_workspace;
using korvane_test::read_file;

// Unwraps the result of a seeding or lookup call. The expectation is not fatal, so a failed result
// is reported with its message and the helper still goes on to value(). The error is read just on
// failure, since a result that holds a value has none.
template <typename T>
T ok(kw::Result<T> result) {
    EXPECT_TRUE(result.has_value()) << (result ? "" : result.error().message);
    return std::move(result).value();
}

// Keeps the order of the items, so a comparison with its result checks the order as well as the
// ids.
std::vector<std::string> ids(const std::vector<Item>& items) {
    std::vector<std::string> out;
    for (const auto& i : items) out.push_back(i.id);
    return out;
}

// Hands back a copy of the E that the call throws, so a test can compare the whole value. Another
// std::exception is recorded and passed on. When nothing is thrown there is no E to return, so the
// test body ends with a logic_error, thrown outside the try so that these handlers cannot catch
// it.
template <typename E, typename F>
E thrown(F&& call) {
    try {
        call();
    } catch (const E& e) {
        return e;
    } catch (const std::exception& e) {
        ADD_FAILURE() << "other failure: " << e.what();
        throw;
    }
    ADD_FAILURE() << "nothing thrown";
    throw std::logic_error("nothing thrown");
}

class ProxyE2e : public testing::Test {
protected:
    // The user has to be seeded first, because make() takes her session and id. "Studio" comes
    // back later inside the name of a conflict copy.
    void SetUp() override {
        alice_ = ws_.add_user("Alice");
        drive_ = DriveSync::make((dir_.path() / "sync.db").string(), ws_.files_url(), alice_.session, "Studio",
                                 alice_.id);
    }
    // Runs before the members are destroyed, so the proxy still holds its own reference, the 1
    // expected here. A call that kept its reference would leave 2 or more.
    void TearDown() override {
        // Every call gave its reference back.
        EXPECT_EQ(korvane_sync_ffi::handle::strong_count<korvane_sync_ffi::DriveSync>(drive_->pointer()), 1u);
    }

    // Adds the file as Alice straight in the workspace, not through the proxy, so the tests see
    // how the engine learns of changes made elsewhere.
    std::string add_file(const std::string& name, std::string_view bytes,
                         const kw::Place& where = kw::Place::personal()) {
        return ok(ws_.add_file(alice_.id, where, name, bytes));
    }
    // Asks the service rather than the engine, which gives the tests an independent value to check
    // content versions against.
    std::string version_of(const std::string& id) {
        return ok(ws_.node_as(alice_.id, id)).at("current_version_id").get<std::string>();
    }
    // The temporary stream is destroyed at the end of its statement, which flushes and closes the
    // file before the path is handed to create() or save().
    std::string src(const std::string& name, std::string_view bytes) {
        auto path = dir_.path() / name;
        std::ofstream(path, std::ios::binary) << bytes;
        return path.string();
    }

    // Members are destroyed in reverse order: the proxy goes first, then the directory that holds
    // its sync.db, and the service last. Keep drive_ below the others.
    kw::Workspace ws_;
    kw::SeededUser alice_;
    korvane_test::TempDir dir_;
    std::unique_ptr<DriveSync> drive_;
};

TEST_F(ProxyE2e, ItemsAndListings) {
    const std::string folder = ok(ws_.add_folder(alice_.id, kw::Place::personal(), "Plans"));
    const std::string file = add_file("a.txt", "hello", kw::Place::folder(folder));
    const std::string doc = ok(ws_.add_doc(alice_.id, kw::Place::folder(folder), "Minutes", kw::DocKind::doc));

    auto top = drive_->list("root:mine");
    ASSERT_EQ(top.size(), 1u);
    // Size and metadata version are copied from the answer, so this comparison leaves them open
    // and pins the other fields. A folder carries no content version.
    EXPECT_EQ(top[0], (Item{folder, "root:mine", "Plans", true, "folder", top[0].size, std::nullopt,
                             top[0].metadata_version, true}));

    auto inside = drive_->list(folder);
    ASSERT_EQ(inside.size(), 2u);
    // Looked up by id, so the test does not depend on the order of the listing. The expected size
    // 5 is the length of "hello".
    const auto& got_file = *std::find_if(inside.begin(), inside.end(), [&](const Item& i) { return i.id == file; });
    EXPECT_EQ(got_file, (Item{file, folder, "a.txt", false, "file", 5, version_of(file), got_file.metadata_version,
                              true}));
    // A doc is listed under its title plus ".korvanedoc", as a file that cannot be written and has
    // no content version.
    const auto& got_doc = *std::find_if(inside.begin(), inside.end(), [&](const Item& i) { return i.id == doc; });
    EXPECT_EQ(got_doc.filename, "Minutes.korvanedoc");
    EXPECT_FALSE(got_doc.writable);
    EXPECT_EQ(got_doc.content_version, std::nullopt);

    EXPECT_EQ(drive_->item(file), got_file);
    EXPECT_TRUE(drive_->list(ok(ws_.add_folder(alice_.id, kw::Place::personal(), "Empty"))).empty());
    EXPECT_TRUE(thrown<SyncError>([&] { drive_->item("no-such-node"); }).is<SyncError::NotFound>());
}

TEST_F(ProxyE2e, ChangeFeedWithPagesLookAgainAndStartOver) {
    const std::string first = drive_->anchor();
    EXPECT_FALSE(first.empty());
    // Asking for the anchor twice with no change in between must give the same one: reading it
    // does not move the feed.
    EXPECT_EQ(drive_->anchor(), first);

    std::vector<std::string> made;
    // All 501 additions must arrive from one changes() call, complete and in the order they were
    // made, however many pages the engine reads to collect them.
    for (int i = 0; i < 501; ++i) made.push_back(add_file("f" + std::to_string(i), ""));
    auto changes = drive_->changes();
    EXPECT_EQ(ids(changes.updated), made);
    EXPECT_FALSE(changes.resync);
    // changes() takes no anchor, so the engine keeps its own place. After the call that place must
    // be the anchor it returned, or the next call would repeat or skip changes.
    EXPECT_EQ(drive_->anchor(), changes.anchor);

    // A new folder comes back to be read again.
    const std::string folder = ok(ws_.add_folder(alice_.id, kw::Place::personal(), "Found"));
    auto relist = drive_->changes();
    EXPECT_EQ(relist.relist, std::vector<std::string>{folder});

    // An expired anchor is not an error: the answer sets resync and brings a usable new anchor
    // with it.
    ws_.expire_anchors(alice_.id);
    auto start_over = drive_->changes();
    EXPECT_TRUE(start_over.resync);
    EXPECT_FALSE(start_over.anchor.empty());
}

TEST_F(ProxyE2e, FetchAFileAndADocLinkFile) {
    // The length is given because the text starts with a zero byte; without it the string would
    // end there and be empty.
    const std::string file = add_file("a.bin", std::string("\0\x01\xff", 3));
    drive_->item(file);
    const auto dest = dir_.path() / "a.bin";
    auto got = drive_->fetch(file, std::nullopt, dest.string(), ws_.origin());
    EXPECT_EQ(read_file(dest), std::string("\0\x01\xff", 3));
    EXPECT_EQ(got.id, file);
    EXPECT_EQ(got.content_version, version_of(file));

    const std::string doc = ok(ws_.add_doc(alice_.id, kw::Place::personal(), "Plan", kw::DocKind::doc));
    drive_->item(doc);
    const auto link = dir_.path() / "Plan.korvanedoc";
    // The origin is passed with a trailing slash here, yet the expected link has a single slash
    // before "docs".
    auto linked = drive_->fetch(doc, std::nullopt, link.string(), ws_.origin() + "/");
    EXPECT_EQ(read_file(link), std::string("{\"app\":\"") + korvane::settings::KORVANE_BASE_DOMAIN +
                                   "\",\"kind\":\"doc\",\"id\":\"" + doc + "\",\"url\":\"" + ws_.origin() + "/docs/" +
                                   doc + "\"}\n");
    EXPECT_EQ(linked.filename, "Plan.korvanedoc");
}

TEST_F(ProxyE2e, CreationsAndSavesWithEachOutcome) {
    auto folder = drive_->create("root:mine", "Projects", true, std::nullopt);
    ASSERT_TRUE(folder.has_value());
    EXPECT_TRUE(folder->is_folder);
    EXPECT_EQ(ok(ws_.node_as(alice_.id, folder->id)).at("name"), "Projects");

    auto made = drive_->create(folder->id, "Budget.xlsx", false, src("v1", "one"));
    ASSERT_TRUE(made.has_value());
    EXPECT_FALSE(made->is_folder);
    EXPECT_EQ(made->parent, folder->id);
    EXPECT_EQ(ok(ws_.content(made->id)), "one");
    // A refused name gives an empty optional, not an exception, while a place that takes no new
    // items throws ReadOnly.
    EXPECT_EQ(drive_->create("root:mine", ".DS_Store", false, std::nullopt), std::nullopt);
    EXPECT_TRUE(thrown<SyncError>([&] { drive_->create("root:shared", "x", true, std::nullopt); })
                    .is<SyncError::ReadOnly>());

    const std::string id = made->id;
    // The same source file serves the saves below, so save() must leave it in place: the copy made
    // by the second save still holds its bytes.
    const auto ours = src("ours", "our edit");
    auto updated = drive_->save(id, made->content_version, ours, "5 Mar 9.07");
    ASSERT_TRUE(std::holds_alternative<Saved::Updated>(updated.value));
    const auto now = std::get<Saved::Updated>(updated.value).item;
    EXPECT_EQ(now.content_version, version_of(id));

    // This moves the file past now.content_version, so the next save starts from an outdated
    // version. Their edit keeps the id, and ours becomes a copy named "Budget" + " (Studio, 5 Mar
    // 9.07)" + ".xlsx".
    ok(ws_.save_as(alice_.id, id, "their edit"));
    auto copied = drive_->save(id, now.content_version, ours, "5 Mar 9.07");
    ASSERT_TRUE(std::holds_alternative<Saved::AsCopy>(copied.value));
    const auto& as_copy = std::get<Saved::AsCopy>(copied.value);
    EXPECT_EQ(as_copy.theirs.id, id);
    EXPECT_EQ(as_copy.copy.filename, "Budget (Studio, 5 Mar 9.07).xlsx");
    EXPECT_EQ(ok(ws_.content(as_copy.copy.id)), "our edit");

    // With the original in the trash, the save makes a new item under a new id but with the plain
    // old name, and reports the old id so the caller can replace it.
    ASSERT_TRUE(ws_.trash_as(alice_.id, id).has_value());
    auto recreated = drive_->save(id, as_copy.theirs.content_version, ours, "5 Mar 9.07");
    ASSERT_TRUE(std::holds_alternative<Saved::Recreated>(recreated.value));
    const auto& back = std::get<Saved::Recreated>(recreated.value);
    EXPECT_EQ(back.old, id);
    EXPECT_NE(back.item.id, id);
    EXPECT_EQ(back.item.filename, "Budget.xlsx");
}

TEST_F(ProxyE2e, DeletionsRenamesAndMoves) {
    const std::string gone = add_file("gone.txt", "1");
    drive_->item(gone);
    EXPECT_EQ(drive_->delete_(gone, std::nullopt), Deleted::trashed());

    const std::string file = add_file("keep.txt", "1");
    const auto before = drive_->item(file);
    // The edit makes before.content_version outdated, so the deletion is declined and the current
    // item comes back. Without a version, as for gone.txt above, there is nothing to compare and
    // the file is trashed.
    ok(ws_.save_as(alice_.id, file, "2"));
    auto kept = drive_->delete_(file, before.content_version);
    ASSERT_TRUE(std::holds_alternative<Deleted::Kept>(kept.value));
    EXPECT_EQ(std::get<Deleted::Kept>(kept.value).item.content_version, version_of(file));

    const std::string folder = ok(ws_.add_folder(alice_.id, kw::Place::personal(), "Dest"));
    drive_->list("root:mine");
    // One operation does both jobs and takes parent and name each time: the same parent makes it a
    // rename, the same name makes it a move.
    auto renamed = drive_->rename_or_move(file, "root:mine", "renamed.txt");
    EXPECT_EQ(renamed.filename, "renamed.txt");
    EXPECT_EQ(ok(ws_.node_as(alice_.id, file)).at("name"), "renamed.txt");
    auto moved = drive_->rename_or_move(file, folder, "renamed.txt");
    EXPECT_EQ(moved.parent, folder);
    EXPECT_EQ(ids(drive_->list(folder)), std::vector<std::string>{file});
}

TEST_F(ProxyE2e, SignInCallsSessionSwapAndSignedOut) {
    auto tokens = refresh_tokens(ws_.origin(), alice_.refresh_token);
    EXPECT_FALSE(tokens.access_token.empty());
    EXPECT_FALSE(tokens.refresh_token.empty());
    auto session = engine_session(ws_.origin(), tokens.access_token);
    EXPECT_EQ(session.files_url, ws_.files_url());
    EXPECT_EQ(session.user_id, alice_.id);
    EXPECT_FALSE(session.session.empty());

    EXPECT_EQ(thrown<AuthError>([&] { refresh_tokens(ws_.origin(), "stale"); }),
              AuthError::signed_out("the sign-in ended"));
    EXPECT_EQ(thrown<AuthError>([&] { engine_session(ws_.origin(), "not-a-token"); }),
              AuthError::signed_out("the workspace said no (401 Unauthorized)"));

    // SignedOut crosses as the declared error, then a new session mends it.
    const std::string file = add_file("a.txt", "a");
    ws_.expire_sessions(alice_.id);
    EXPECT_EQ(thrown<SyncError>([&] { drive_->item(file); }), SyncError::signed_out());
    // Uses the refresh token from the first refresh, not the seeded one. The new session goes into
    // the existing proxy, which then works again without being made anew.
    auto renewed = engine_session(ws_.origin(), refresh_tokens(ws_.origin(), tokens.refresh_token).access_token);
    drive_->set_session(renewed.session);
    EXPECT_EQ(drive_->item(file).id, file);
}

}  // namespace
