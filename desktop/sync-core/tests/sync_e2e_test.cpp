// The engine over real HTTP against the local workspace service, with a
// second person editing the same Drive through the service's admin side.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>

#include "sync.h"
#include "test_items.h"
#include "workspace.h"

using namespace korvane_sync_core;
using namespace korvane_test;
namespace ws = korvane_workspace;

namespace {

// Reads a local file, as the extension's opener does.
class FileSource : public remote::Source {
public:
    // Takes ownership of the descriptor and closes it on destruction. Copying is deleted because
    // two owners would close the same descriptor twice.
    explicit FileSource(int fd) : fd_(fd) {}
    ~FileSource() override { ::close(fd_); }
    FileSource(const FileSource&) = delete;
    FileSource& operator=(const FileSource&) = delete;
    // May return fewer bytes than asked for; 0 means the end of the file. The errno value is taken
    // right after the failed read, before another call can change it.
    Result<std::size_t> read(char* buffer, std::size_t size) override {
        ssize_t n = ::read(fd_, buffer, size);
        if (n < 0) return Unexpected(Error::file_from_errno(errno));
        return static_cast<std::size_t>(n);
    }

private:
    int fd_;
};

// Makes openers for one path and counts how often they are called. The counter is shared, so
// copies of an opener held by the engine still add to the number the test reads through calls.
struct FileOpener {
    std::filesystem::path path;
    std::shared_ptr<int> calls = std::make_shared<int>(0);

    // The lambda holds its own copies of the path and the counter pointer, so it can outlive this
    // object. Each call opens the file anew and reads from its start.
    sync::Opener opener() const {
        return [path = path, calls = calls]() -> Result<sync::Opened> {
            // Counted before the open, so a failed attempt shows up too.
            ++*calls;
            int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
            if (fd < 0) return Unexpected(Error::file_from_errno(errno));
            // From here the source owns the descriptor, so the error return below closes it as
            // well.
            auto source = std::make_unique<FileSource>(fd);
            std::error_code ec;
            auto size = std::filesystem::file_size(path, ec);
            if (ec) return Unexpected(Error::file_from_errno(ec.value()));
            return sync::Opened{std::move(source), size};
        };
    }
};

// The bytes repeat every 97 positions, and no power-of-two block size is a multiple of 97, so
// neighbouring blocks differ and a swapped or repeated block shows up in a comparison. Two seeds
// give different content: with 'a' and 'k' every byte differs by 10.
std::string pattern(std::size_t size, char seed) {
    std::string out(size, '\0');
    for (std::size_t i = 0; i < size; ++i) out[i] = static_cast<char>(seed + (i * 31) % 97);
    return out;
}

// Forwards to the real client and lets a test watch and steer the feed.
template <remote::Remote R>
class Tap {
public:
    // One feed call: the anchor asked from, and the anchor of the page that came back. A failed
    // call is recorded too, with answered left empty.
    struct Fetch {
        std::optional<std::string> since;
        std::optional<std::string> answered;
    };

    explicit Tap(R inner) : inner_(std::move(inner)) {}

    std::vector<Fetch> fetches;
    // The number counts from zero and is the current size of fetches, so clearing that list
    // restarts it.
    std::function<void(std::size_t)> before_feed;  // with the fetch's number

    Result<model::RemoteItem> get(const model::ItemId& id) { return inner_.get(id); }
    Result<model::FeedPage> feed(const std::optional<std::string>& since, std::uint32_t limit) {
        // The hook runs before the request goes out, so it can change what the service does with
        // this very fetch.
        if (before_feed) before_feed(fetches.size());
        Fetch f{since, std::nullopt};
        auto page = inner_.feed(since, limit);
        if (page) f.answered = page->anchor;
        fetches.push_back(f);
        return page;
    }
    // The remaining operations pass straight through, so an engine built on Tap behaves as it
    // would on the client inside.
    Result<std::vector<model::RemoteItem>> list(const model::ItemId& id) { return inner_.list(id); }
    Result<model::RemoteItem> create_folder(const remote::Destination& d, std::string_view n) {
        return inner_.create_folder(d, n);
    }
    Result<model::RemoteItem> rename(const model::ItemId& id, std::string_view n) { return inner_.rename(id, n); }
    Result<model::RemoteItem> move_to(const model::ItemId& id, const remote::Destination& d) {
        return inner_.move_to(id, d);
    }
    Result<void> trash(const model::ItemId& id) { return inner_.trash(id); }
    Result<std::uint64_t> download(const model::ItemId& id, const std::optional<std::string>& v,
                                   std::optional<remote::ByteRange> r, remote::Sink& s) {
        return inner_.download(id, v, r, s);
    }
    Result<model::RemoteItem> upload_new(const remote::Destination& d, std::string_view n, remote::Source& s,
                                         std::uint64_t l, remote::Resume& r) {
        return inner_.upload_new(d, n, s, l, r);
    }
    Result<model::RemoteItem> upload_over(const model::ItemId& id, std::string_view e, remote::Source& s,
                                          std::uint64_t l, remote::Resume& r) {
        return inner_.upload_over(id, e, s, l, r);
    }

private:
    R inner_;
};

using Engine = sync::Sync<remote::Http>;

// The store lives in the test's directory, and the client uses the given user's session, so the
// engine acts as that person. "Studio" is the name that later appears in the names of conflict
// copies.
Engine engine_for(ws::Workspace& service, const ws::SeededUser& user, const TempDir& dir) {
    auto s = store::Store::open((dir.path() / "sync.db").string());
    EXPECT_TRUE(s);
    auto http = remote::Http::make(service.files_url(), user.session, "Korvane for Mac");
    EXPECT_TRUE(http);
    auto e = Engine::make(std::move(*s), std::move(*http), false, "Studio", user.id);
    EXPECT_TRUE(e);
    return std::move(*e);
}

// Joins name and shown parent, as in "Plan@root:mine", so one comparison checks both along with
// the order.
std::vector<std::string> names_of(const std::vector<store::Known>& known) {
    std::vector<std::string> out;
    for (const auto& k : known) out.push_back(k.item.name + "@" + k.shown.text());
    return out;
}

// Looks through the log since it was last cleared. The path part may match anywhere in the target.
bool requested(const ws::Workspace& service, const std::string& method, const std::string& path_part) {
    for (const auto& entry : service.request_log()) {
        if (entry.method == method && entry.target.find(path_part) != std::string::npos) return true;
    }
    return false;
}

// Goes as it is into the name of a conflict copy, which keeps the expected name fixed whatever the
// clock says.
constexpr std::string_view WHEN = "5 Mar 9.07";

// One long story on a single engine and store: later steps use the ids, versions and stored rows
// left by earlier ones, so the steps can't be reordered.
TEST(SyncE2E, TwoPeopleOneDrive) {
    ws::Workspace service;
    auto alice = service.add_user("Alice");
    auto bob = service.add_user("Bob");
    auto theirs_file = service.add_file(bob.id, ws::Place::personal(), "Theirs.txt", "read me").value();
    ASSERT_TRUE(service.share(theirs_file, alice.id, ws::Access::viewer));
    ASSERT_TRUE(service.add_folder(bob.id, ws::Place::company_drive(), "Company plans"));
    auto doc = service.add_doc(alice.id, ws::Place::personal(), "Plan", ws::DocKind::doc).value();

    TempDir dir;
    Engine engine = engine_for(service, alice, dir);

    // The three roots.
    auto mine = engine.list(ItemId("root:mine"));
    ASSERT_TRUE(mine) << mine.error().to_string();
    EXPECT_EQ(names_of(*mine), (std::vector<std::string>{"Plan@root:mine"}));
    // The lists also leave Alice's doc and Bob's shared file in the store, which the refusals at
    // the end of this test depend on.
    EXPECT_EQ((*mine)[0].item.kind, Kind::Doc);
    auto company = engine.list(ItemId("root:company"));
    ASSERT_TRUE(company) << company.error().to_string();
    EXPECT_EQ(names_of(*company), (std::vector<std::string>{"Company plans@root:company"}));
    auto shared = engine.list(ItemId("root:shared"));
    ASSERT_TRUE(shared) << shared.error().to_string();
    EXPECT_EQ(names_of(*shared), (std::vector<std::string>{"Theirs.txt@root:shared"}));
    EXPECT_EQ((*shared)[0].item.access, Access::Viewer);

    // A folder and a 20 MiB file in it.
    FileOpener nothing{dir.path() / "unused"};
    auto plans = engine.create(ItemId("root:mine"), "Plans", true, nothing.opener());
    ASSERT_TRUE(plans && *plans) << (plans ? "junk" : plans.error().to_string());
    const ItemId plans_id = (*plans)->item.id;
    // Creating a folder never calls the opener; no file was ever written at its path.
    EXPECT_EQ(*nothing.calls, 0);
    const std::string first = pattern(20u << 20, 'a');
    FileOpener local{dir.path() / "Budget.xlsx"};
    write_file(local.path, first);
    auto budget = engine.create(plans_id, "Budget.xlsx", false, local.opener());
    ASSERT_TRUE(budget && *budget) << (budget ? "junk" : budget.error().to_string());
    const ItemId budget_id = (*budget)->item.id;
    EXPECT_EQ((*budget)->shown, plans_id);
    EXPECT_EQ((*budget)->item.size, std::int64_t{20} << 20);
    EXPECT_EQ(service.content(budget_id.text()).value(), first);
    // The version before Bob's edit. It is kept so that the save below starts from a stale base.
    const std::string base = (*budget)->item.content_version.value();
    // The share is on the folder, and the file Bob saves and trashes below lies inside it.
    ASSERT_TRUE(service.share(plans_id.text(), bob.id, ws::Access::editor));

    // Bob saves a new version; our save from the old base becomes a copy.
    auto bobs = service.save_as(bob.id, budget_id.text(), "Bob's numbers");
    ASSERT_TRUE(bobs);
    const std::string ours = pattern(3u << 20, 'k');
    write_file(local.path, ours);
    *local.calls = 0;
    // The engine has not pulled since Bob's save, so it meets the newer version only while saving.
    auto copied = engine.save_from(budget_id, base, local.opener(), WHEN);
    ASSERT_TRUE(copied) << copied.error().to_string();
    auto* as_copy = std::get_if<sync::SaveOutcome::AsCopy>(&copied->value);
    ASSERT_NE(as_copy, nullptr);
    // The opener runs twice within this one save: a source only reads forward, so a second upload
    // needs a fresh one.
    EXPECT_EQ(*local.calls, 2);
    EXPECT_EQ(as_copy->theirs.item.id, budget_id);
    EXPECT_EQ(as_copy->theirs.item.content_version, *bobs);
    // The device name and the time go before the extension, so the copy is still an .xlsx file.
    EXPECT_EQ(as_copy->copy.item.name, "Budget (Studio, 5 Mar 9.07).xlsx");
    EXPECT_EQ(as_copy->copy.shown, plans_id);
    EXPECT_EQ(service.content(as_copy->copy.item.id.text()).value(), ours);
    // Neither side's work is lost: the original id keeps Bob's bytes and the copy holds ours.
    EXPECT_EQ(service.content(budget_id.text()).value(), "Bob's numbers");
    EXPECT_EQ(service.node_as(alice.id, as_copy->copy.item.id.text()).value()["parent_id"], plans_id.text());

    // Bob trashes the file; our next save brings it back as a new item.
    ASSERT_TRUE(service.trash_as(bob.id, budget_id.text()));
    *local.calls = 0;
    // The base is Bob's own latest version, so the trashing is the only reason this save can't go
    // over the old item.
    auto recreated = engine.save_from(budget_id, *bobs, local.opener(), WHEN);
    ASSERT_TRUE(recreated) << recreated.error().to_string();
    auto* again = std::get_if<sync::SaveOutcome::Recreated>(&recreated->value);
    ASSERT_NE(again, nullptr);
    EXPECT_EQ(*local.calls, 2);
    EXPECT_EQ(again->old_id, budget_id);
    // The item returns under a new id but with its plain name and in its old folder. The row of
    // the old id must leave the store, or the folder would list the file twice.
    EXPECT_NE(again->item.item.id, budget_id);
    EXPECT_EQ(again->item.item.name, "Budget.xlsx");
    EXPECT_EQ(again->item.shown, plans_id);
    EXPECT_EQ(service.content(again->item.item.id.text()).value(), ours);
    EXPECT_FALSE(engine.store().get(budget_id).value());
    const ItemId budget2 = again->item.item.id;

    // Move first, then rename; the doc's link-file extension is dropped.
    service.clear_request_log();
    // Both the parent and the name change here, which takes two requests to the service.
    auto moved = engine.rename_or_move(ItemId(doc), plans_id, "Budget plan.korvanedoc");
    ASSERT_TRUE(moved) << moved.error().to_string();
    EXPECT_EQ(moved->item.name, "Budget plan");
    EXPECT_EQ(moved->shown, plans_id);
    auto log = service.request_log();
    // Exactly two requests: the move, then the rename, with no lookup before or between them.
    ASSERT_EQ(log.size(), 2u);
    EXPECT_EQ(log[0].method, "POST");
    EXPECT_NE(log[0].target.find("/move"), std::string::npos);
    EXPECT_EQ(log[1].method, "PATCH");
    auto doc_there = service.node_as(alice.id, doc).value();
    EXPECT_EQ(doc_there["name"], "Budget plan");
    EXPECT_EQ(doc_there["parent_id"], plans_id.text());

    // Deleting from a stale base answers the service's item and trashes nothing.
    const std::string ours_version = again->item.item.content_version.value();
    auto bobs2 = service.save_as(bob.id, budget2.text(), "Bob again");
    ASSERT_TRUE(bobs2);
    service.clear_request_log();
    // The answer holds an item when the delete was not carried out, and is empty when the item was
    // trashed.
    auto kept = engine.delete_from(budget2, ours_version);
    ASSERT_TRUE(kept) << kept.error().to_string();
    ASSERT_TRUE(*kept);
    EXPECT_EQ((*kept)->item.content_version, *bobs2);
    // The log was cleared just before the call, so this covers the stale delete alone.
    EXPECT_FALSE(requested(service, "DELETE", "/nodes/"));
    EXPECT_TRUE(service.node_as(alice.id, budget2.text()));
    // From the current base it trashes.
    auto trashed = engine.delete_from(budget2, *bobs2);
    ASSERT_TRUE(trashed) << trashed.error().to_string();
    EXPECT_FALSE(*trashed);
    EXPECT_FALSE(service.node_as(alice.id, budget2.text()));
    // A completed delete also drops the stored row.
    EXPECT_FALSE(engine.store().get(budget2).value());

    // A folder Bob deleted reads back as gone, with what is stored under it.
    auto old = engine.create(plans_id, "Old", true, nothing.opener());
    ASSERT_TRUE(old && *old);
    FileOpener small{dir.path() / "inside.txt"};
    write_file(small.path, "inside");
    // Creating the file stores its row under the folder, which gives the check below a second id
    // to expect.
    auto inside = engine.create((*old)->item.id, "inside.txt", false, small.opener());
    ASSERT_TRUE(inside && *inside);
    ASSERT_TRUE(service.trash_as(bob.id, (*old)->item.id.text()));
    auto looked = engine.look_again((*old)->item.id);
    ASSERT_TRUE(looked) << looked.error().to_string();
    auto* gone = std::get_if<sync::LookedAgain::Gone>(&looked->value);
    ASSERT_NE(gone, nullptr);
    // The folder comes first, then what was stored under it; the service was told to trash only
    // the folder.
    EXPECT_EQ(gone->removed, (std::vector<ItemId>{(*old)->item.id, (*inside)->item.id}));
    EXPECT_FALSE(engine.store().get((*inside)->item.id).value());

    // A viewer's item or a doc is never saved over, and the source never opened.
    for (const std::string& id : {theirs_file, doc}) {
        *local.calls = 0;
        service.clear_request_log();
        // No base version is given, so the refusal can't come from a version conflict.
        auto refused = engine.save_from(ItemId(id), std::nullopt, local.opener(), WHEN);
        ASSERT_FALSE(refused);
        EXPECT_EQ(refused.error().kind(), Error::Kind::ReadOnly);
        EXPECT_EQ(*local.calls, 0);
        // No request at all: the refusal is decided from the item as already stored.
        EXPECT_TRUE(service.request_log().empty());
    }
    EXPECT_EQ(service.content(theirs_file).value(), "read me");
}

// A service with one user, and an engine whose client is wrapped in a Tap. The member order
// matters: alice is created from service, so service must come first, and engine is declared last
// among the objects that hold resources, so it is destroyed before the directory and the service
// it uses.
class PullE2E : public testing::Test {
protected:
    PullE2E() : alice(service.add_user("Alice")) {
        auto s = store::Store::open((dir.path() / "sync.db").string());
        auto http = remote::Http::make(service.files_url(), alice.session, "Korvane for Mac");
        auto e = sync::Sync<Tap<remote::Http>>::make(std::move(*s), Tap<remote::Http>(std::move(*http)), false,
                                                     "Studio", alice.id);
        engine.emplace(std::move(*e));
    }

    // Makes n changes for Alice: one folder and n - 1 folders inside it.
    void changes(int n) {
        // The counter gives each batch its own folder name. With n = 1201 the result is one folder
        // holding 1200 others.
        auto top = service.add_folder(alice.id, ws::Place::personal(), "Bulk " + std::to_string(batch++)).value();
        for (int i = 1; i < n; ++i) ASSERT_TRUE(service.add_folder(alice.id, ws::Place::folder(top), std::to_string(i)));
    }

    // Counts only the updated items on each page; removals don't show here.
    std::vector<std::size_t> sizes(const std::vector<store::Applied>& pages) {
        std::vector<std::size_t> out;
        for (const auto& p : pages) out.push_back(p.updated.size());
        return out;
    }

    ws::Workspace service;
    ws::SeededUser alice;
    TempDir dir;
    std::optional<sync::Sync<Tap<remote::Http>>> engine;
    int batch = 0;
};

TEST_F(PullE2E, PagesOf500WithTheAnchorStoredAfterEach) {
    // With no anchor stored, the first pull only fetches one to start from and applies no page.
    // The changes made after it are therefore what the next pull brings.
    auto first = engine->pull();
    ASSERT_TRUE(first) << first.error().to_string();
    EXPECT_TRUE(first->empty());
    changes(1201);
    auto& fetches = engine->remote().fetches;
    fetches.clear();
    service.clear_request_log();

    auto pulled = engine->pull();
    ASSERT_TRUE(pulled) << pulled.error().to_string();
    // 1201 changes in pages of at most 500 give 500, 500 and 201, and the short page ends the
    // pull.
    EXPECT_EQ(sizes(*pulled), (std::vector<std::size_t>{500, 500, 201}));
    ASSERT_EQ(fetches.size(), 3u);
    // Each fetch must start at the anchor the one before it answered; a gap would skip changes.
    // The loop begins at 1 because the first fetch starts from the stored anchor.
    for (std::size_t i = 1; i < fetches.size(); ++i) {
        EXPECT_EQ(fetches[i].since, fetches[i - 1].answered);
    }
    EXPECT_EQ(engine->store().anchor().value(), fetches.back().answered);
    for (const auto& entry : service.request_log()) {
        EXPECT_NE(entry.target.find("limit=500"), std::string::npos) << entry.target;
    }
    auto stored = engine->store().children(ItemId("root:mine")).value();
    ASSERT_EQ(stored.size(), 1u);
    // With the top folder this makes 1201 rows, so no change was lost between pages.
    EXPECT_EQ(engine->store().children(stored[0].item.id).value().size(), 1200u);
}

TEST_F(PullE2E, StartOverAnswersResyncWithFreshAnchor) {
    ASSERT_TRUE(engine->pull());
    changes(3);
    // Read before the pull, which replaces the stored anchor.
    const auto old_anchor = engine->store().anchor().value();
    service.expire_anchors(alice.id);
    auto& fetches = engine->remote().fetches;
    fetches.clear();

    auto pulled = engine->pull();
    ASSERT_TRUE(pulled) << pulled.error().to_string();
    // Starting over is reported as a single page with resync set and no items, which tells the
    // caller that its rows can't be brought up to date from the feed.
    ASSERT_EQ(pulled->size(), 1u);
    EXPECT_TRUE((*pulled)[0].resync);
    EXPECT_TRUE((*pulled)[0].updated.empty());
    ASSERT_EQ(fetches.size(), 2u);
    EXPECT_EQ(fetches[0].since, old_anchor);
    // The first fetch uses the expired anchor and is turned down; the second asks with none, as a
    // brand-new store would.
    EXPECT_EQ(fetches[1].since, std::nullopt);
    EXPECT_NE(fetches[1].answered, old_anchor);
    EXPECT_EQ(engine->store().anchor().value(), fetches[1].answered);
    // Nothing of the fresh page is applied; the feed goes on from the new anchor.
    EXPECT_TRUE(engine->store().children(ItemId("root:mine")).value().empty());
    auto next = engine->pull();
    ASSERT_TRUE(next) << next.error().to_string();
    // One page with no updates: the three folders were made before the new anchor, so the feed no
    // longer mentions them.
    EXPECT_EQ(sizes(*next), (std::vector<std::size_t>{0}));
}

TEST_F(PullE2E, DroppedConnectionOnThirdPageAnswersTwoPages) {
    ASSERT_TRUE(engine->pull());
    changes(1201);
    // A reference to the client inside the engine, so a hook set here acts on the engine's own
    // fetches.
    auto& tap = engine->remote();
    tap.fetches.clear();
    tap.before_feed = [this](std::size_t n) {
        // Fetches count from zero, so 2 is the third page. The fault is added only now so that the
        // first two pages go through untouched.
        if (n == 2) {
            ws::Fault drop;
            drop.method = "GET";
            drop.path = "/sync/changes";
            drop.drop = true;
            // Part of the answer, then the connection closes: a client
            // can't take that for a stale kept-alive connection and retry.
            drop.drop_after_bytes = 20;
            service.add_fault(drop);
        }
    };
    auto pulled = engine->pull();
    // A failure after some pages were applied still counts as success: the caller gets those
    // pages, since their rows are already stored.
    ASSERT_TRUE(pulled) << pulled.error().to_string();
    EXPECT_EQ(sizes(*pulled), (std::vector<std::size_t>{500, 500}));
    // Three fetches, the last one failed, show that the pull stops there without trying again.
    ASSERT_EQ(tap.fetches.size(), 3u);
    // The anchor stays at the end of the second page. Had it moved further, the last 201 changes
    // would never arrive.
    EXPECT_EQ(engine->store().anchor().value(), tap.fetches[1].answered);

    // The next pull goes on from there.
    tap.before_feed = nullptr;
    auto rest = engine->pull();
    ASSERT_TRUE(rest) << rest.error().to_string();
    // Only the remainder comes: 1201 less the 1000 already applied.
    EXPECT_EQ(sizes(*rest), (std::vector<std::size_t>{201}));
    auto stored = engine->store().children(ItemId("root:mine")).value();
    ASSERT_EQ(stored.size(), 1u);
    // The two pulls together leave the same rows as one undisturbed pull.
    EXPECT_EQ(engine->store().children(stored[0].item.id).value().size(), 1200u);
}

}  // namespace
