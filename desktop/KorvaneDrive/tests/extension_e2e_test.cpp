// The principal object end to end: the framework's requests answered from
// the local workspace service through the real exports, with recording
// observers and an in-memory domain manager standing in for the system.

#include <gtest/gtest.h>

#include <algorithm>
#include <thread>

#include <korvane/settings.h>
#include <korvane_platform/fileprovider/manager.h>
#include <korvane_platform/foundation/date_formatter.h>
#include <korvane_platform/foundation/misc.h>
#include <korvane_platform/keychain/keychain.h>

#include "FileProviderExtension.h"
#include "FileProviderItem.h"
#include "extension_support.h"
#include "workspace.h"

namespace {

using namespace korvane_drive;
using namespace extension_test;
namespace keychain = korvane_platform::keychain;
namespace kw = korvane_workspace;
using korvane_platform::contenttypes::UTType;
using fileprovider::InMemoryBackend;

// Also called as a bare statement where only the success of a step matters. A failure is recorded
// with the service's message.
template <typename T>
T ok(kw::Result<T> result) {
    EXPECT_TRUE(result.has_value()) << (result ? "" : result.error().message);
    return std::move(result).value();
}

const std::string WORKING_SET(fileprovider::WORKING_SET_CONTAINER_ITEM_IDENTIFIER);

// Runs one extension against a fresh service for each test. The helpers turn its callbacks into
// plain return values: each sends a request, waits for the completion handler or observer and
// hands back what arrived, so a test reads as a sequence of steps.
class ExtensionE2e : public testing::Test {
protected:
    void SetUp() override {
        // The backend is set for the whole process, which is why TearDown takes it away again
        // before the next test brings its own.
        fileprovider::Manager::set_backend(manager_);
        manager_->add_domain(domain_);
        // Members are built before SetUp runs, so the extension already exists at this point. It
        // can only pick the token up with a later request.
        ASSERT_EQ(keychain::system().add(keychain::Item{"korvane.desktop.drive", ws_.origin(),
                                                        "KQ7RZ4M2XV.korvane.desktop", true,
                                                        keychain::Accessible::AfterFirstUnlockThisDeviceOnly,
                                                        foundation::utf8_bytes(alice_.refresh_token)}),
                  keychain::errSecSuccess);
    }
    void TearDown() override { fileprovider::Manager::set_backend(nullptr); }

    // Gives the containers signalled since the test began, oldest first. The list is never
    // emptied, so an unchanged length means that nothing new was signalled.
    std::vector<std::string> signalled() {
        // Signals may still be under way when a request has been answered; reading without this
        // wait could miss them.
        fileprovider::Manager::wait_for_pending_requests();
        std::vector<std::string> out;
        for (const auto& s : manager_->signals()) {
            EXPECT_EQ(s.domain, domain_.identifier);
            out.push_back(s.container);
        }
        return out;
    }

    // The listings are held by pointer, so the reference returned stays valid when a later call
    // makes the vector grow.
    Listing& list(const std::string& container) {
        listings_.push_back(std::make_shared<Listing>());
        extension_.enumerator(container, {}).value()->enumerate_items(listings_.back(), {});
        listings_.back()->done();
        return *listings_.back();
    }
    // The handler writes into a local variable, so get() has to come back with the answer before
    // this function may return. The other helpers with an Answered keep the same order.
    ItemAnswer item(const std::string& id) {
        Answered<ItemAnswer> answer;
        extension_.item(id, {}, [&](auto i, auto e) { answer.set({i, e}); });
        return answer.get();
    }
    FetchAnswer fetch(const std::string& id, std::optional<fileprovider::ItemVersion> version,
                      fileprovider::ProgressPointer* progress = nullptr) {
        Answered<FetchAnswer> answer;
        auto p = extension_.fetch_contents(id, std::move(version), {}, [&](auto f, auto i, auto e) {
            answer.set({f, i, e});
        });
        auto got = answer.get();
        // Handed over only after the answer is in, so the caller reads the final counts and not
        // those of a running transfer.
        if (progress) *progress = p;
        return got;
    }
    std::shared_ptr<ChangeReport> changes() {
        auto report = std::make_shared<ChangeReport>();
        // The anchor given is arbitrary text. The report doesn't start from it but from where the
        // engine stands: a second call with the same bytes reports nothing new. The container
        // isn't decisive either, since changes in the company drive arrive through "root:mine".
        extension_.enumerator("root:mine", {}).value()->enumerate_changes(report, {'o', 'l', 'd'});
        report->done();
        return report;
    }
    // Asks through the working set, while changes() goes through a folder; both have to give the
    // same anchor.
    std::optional<fileprovider::SyncAnchor> anchor() {
        Answered<std::optional<fileprovider::SyncAnchor>> answer;
        extension_.enumerator(WORKING_SET, {}).value()->current_sync_anchor([&](auto a) { answer.set(a); });
        return answer.get();
    }
    // Sends one modification. The base is the content version the edit started from, and it
    // decides between a plain save and a conflict; the metadata version is a filler. The checks on
    // progress and pending fields hold for every outcome, so they are made here once.
    ChangeAnswer save(const fileprovider::ItemPointer& given, fileprovider::ItemFields fields,
                      std::optional<std::filesystem::path> contents, std::vector<std::uint8_t> base) {
        Answered<ChangeAnswer> answer;
        auto progress = extension_.modify_item(given, fileprovider::ItemVersion{std::move(base), {'m'}}, fields,
                                               std::move(contents), 0, {},
                                               [&](auto i, auto p, auto f, auto e) { answer.set({i, p, f, e}); });
        auto got = answer.get();
        // Unlike a fetch, a modification leaves its progress at 0 of 1 even when it succeeds.
        EXPECT_EQ(progress->completed_unit_count(), 0);
        EXPECT_EQ(progress->total_unit_count(), 1);
        EXPECT_EQ(got.pending, 0u);
        return got;
    }
    std::optional<foundation::Error> delete_item(const std::string& id, std::vector<std::uint8_t> base) {
        Answered<std::optional<foundation::Error>> answer;
        extension_.delete_item(id, fileprovider::ItemVersion{std::move(base), {}}, 0, {},
                               [&](auto e) { answer.set(e); });
        return answer.get();
    }
    std::filesystem::path local(const std::string& name, std::string_view bytes) {
        auto path = folders_.root() / name;
        // The stream is a temporary, closed at the end of the statement, so the file is complete
        // before its path is handed out.
        std::ofstream(path, std::ios::binary) << bytes;
        return path;
    }
    // Asks the service and not the extension, which gives the tests an independent value to
    // compare with.
    std::string version_of(const std::string& id) {
        return ok(ws_.node_as(alice_.id, id)).at("current_version_id").get<std::string>();
    }
    // The conflict-copy label as the user's locale writes it now.
    static std::string when() {
        foundation::DateFormatter formatter;
        // Goes down to minutes only: five past nine on 3 March reads "3 Mar 9.05" in an English
        // locale.
        formatter.set_date_format("d MMM H.mm");
        return formatter.string_from_date(std::chrono::system_clock::now());
    }
    std::size_t refreshes_seen() const {
        std::size_t count = 0;
        for (const auto& entry : ws_.request_log())
            if (entry.target.rfind("/oauth/token", 0) == 0) ++count;
        return count;
    }

    // The order of declaration counts: the service must be up before Alice can be added and its
    // port read, and the domain must exist before the extension is made from it.
    UserFolders folders_;
    kw::Workspace ws_;
    kw::SeededUser alice_ = ws_.add_user("Alice");
    fileprovider::Domain domain_{"127.0.0.1:" + std::to_string(ws_.port()), "Korvane"};
    std::shared_ptr<InMemoryBackend> manager_ = std::make_shared<InMemoryBackend>();
    FileProviderExtension extension_{domain_};
    std::vector<std::shared_ptr<Listing>> listings_;
};

TEST_F(ExtensionE2e, ListingsAndLookups) {
    const std::string folder = ok(ws_.add_folder(alice_.id, kw::Place::personal(), "Plans"));
    const std::string file = ok(ws_.add_file(alice_.id, kw::Place::folder(folder), "a.pdf", "%PDF"));
    const std::string empty = ok(ws_.add_folder(alice_.id, kw::Place::personal(), "Empty"));

    auto& top = list("root:mine");
    EXPECT_EQ(top.calls, (std::vector<std::string>{"did_enumerate", "finish"}));
    auto ids = top.ids();
    // The order of a listing isn't part of what is tested, so both sides are sorted before they
    // are compared.
    std::sort(ids.begin(), ids.end());
    auto expected = std::vector<std::string>{folder, empty};
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(ids, expected);

    auto& inside = list(folder);
    ASSERT_EQ(inside.batches.size(), 1u);
    ASSERT_EQ(inside.batches[0].size(), 1u);
    const auto& listed = *inside.batches[0][0];
    EXPECT_EQ(listed.item_identifier(), file);
    EXPECT_EQ(listed.parent_item_identifier(), folder);
    // The content "%PDF" has four bytes.
    EXPECT_EQ(listed.document_size(), 4);
    EXPECT_EQ(listed.content_type(), UTType::pdf());
    // The same value as FileProviderItem::WRITABLE_CAPABILITIES.
    EXPECT_EQ(listed.capabilities(), 47u);
    // The content version is the service's version id carried as bytes.
    EXPECT_EQ(text(listed.item_version().content_version), version_of(file));

    // An empty folder still reports its (empty) listing.
    auto& none = list(empty);
    EXPECT_EQ(none.calls, (std::vector<std::string>{"did_enumerate", "finish"}));
    EXPECT_TRUE(none.batches.at(0).empty());

    auto looked_up = item(file);
    ASSERT_NE(looked_up.item, nullptr);
    EXPECT_EQ(looked_up.item->filename(), "a.pdf");
    // The "root:" prefix alone isn't enough: an id that is none of the three fixed folders is
    // answered as a missing item.
    auto missing = item("root:nothing");
    EXPECT_EQ(missing.item, nullptr);
    EXPECT_EQ(missing.error, provider_error(fileprovider::ErrorCode::no_such_item));
}

TEST_F(ExtensionE2e, FetchesAFileAndADocAsALinkFile) {
    // The length is passed because the text starts with a NUL, at which a plain C string would
    // end. Three special bytes and five letters make 8.
    const std::string bytes("\0\x01\xffhello", 8);
    const std::string file = ok(ws_.add_file(alice_.id, kw::Place::personal(), "a.bin", bytes));
    const std::string doc = ok(ws_.add_doc(alice_.id, kw::Place::personal(), "Plan", kw::DocKind::doc));
    list("root:mine");

    fileprovider::ProgressPointer progress;
    auto got = fetch(file, std::nullopt, &progress);
    ASSERT_EQ(got.error, std::nullopt);
    ASSERT_TRUE(got.file.has_value());
    EXPECT_EQ(got.file->parent_path(), folders_.tmp());
    EXPECT_EQ(read_file(*got.file), bytes);
    EXPECT_EQ(got.item->item_identifier(), file);
    EXPECT_EQ(progress->completed_unit_count(), 1);
    EXPECT_EQ(progress->total_unit_count(), 1);

    // A version that does not read as text fetches the current content, to another file.
    auto again = fetch(file, fileprovider::ItemVersion{{0xff, 0xfe}, {}});
    ASSERT_EQ(again.error, std::nullopt);
    // Each fetch makes a file of its own, so a second one can't overwrite a file already handed to
    // the system.
    EXPECT_NE(*again.file, *got.file);
    EXPECT_EQ(read_file(*again.file), bytes);

    auto link = fetch(doc, std::nullopt);
    ASSERT_EQ(link.error, std::nullopt);
    // A doc has no bytes to download; its file is one line of JSON pointing to the page in the
    // browser. The app field holds the base domain of the settings, while the URL starts with the
    // origin of this workspace.
    EXPECT_EQ(read_file(*link.file), std::string("{\"app\":\"") + korvane::settings::KORVANE_BASE_DOMAIN +
                                         "\",\"kind\":\"doc\",\"id\":\"" + doc + "\",\"url\":\"" + ws_.origin() +
                                         "/docs/" + doc + "\"}\n");
    EXPECT_EQ(link.item->filename(), "Plan.korvanedoc");

    // A failed fetch still returns a progress object, which stays at 0 because the work was never
    // completed.
    auto failed = fetch("no-such-node", std::nullopt, &progress);
    EXPECT_EQ(failed.file, std::nullopt);
    EXPECT_NE(failed.error, std::nullopt);
    EXPECT_EQ(progress->completed_unit_count(), 0);
}

TEST_F(ExtensionE2e, AFailedFetchLeavesNothingInTheTemporaryFolder) {
    // 2 << 20 is 2,097,152 bytes, so the first case below cuts the connection after 1,048,576 of
    // them, in the middle of the transfer.
    const std::string bytes(2 << 20, 'x');
    const std::string file = ok(ws_.add_file(alice_.id, kw::Place::personal(), "big.bin", bytes));
    list("root:mine");
    struct Case {
        const char* name;
        int status;
        bool drop;
        std::optional<std::uint64_t> after;
    };
    // Covers a failure during the body, one before any answer and one with a proper error status.
    // The two cuts carry status 0 because no status is meant to arrive.
    const std::vector<Case> cases{
        {"cut after half the body", 0, true, bytes.size() / 2},
        {"cut before the answer", 0, true, std::nullopt},
        {"refused", 500, false, std::nullopt},
    };
    // The service keeps its own data in the temporary folder too.
    const auto left = [&] {
        std::vector<std::string> out;
        for (const auto& entry : std::filesystem::directory_iterator(folders_.tmp()))
            if (entry.path().filename().string().rfind("korvane-workspace-", 0) != 0)
                out.push_back(entry.path().filename().string());
        return out;
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        kw::Fault fault;
        fault.method = "GET";
        fault.path = "/nodes/" + file + "/download";
        fault.status = c.status;
        fault.message = "failed on purpose";
        fault.drop = c.drop;
        fault.drop_after_bytes = c.after;
        ws_.add_fault(fault);
        const auto failed = fetch(file, std::nullopt);
        // A fault that was not used up must not reach the next case.
        ws_.clear_faults();
        EXPECT_NE(failed.error, std::nullopt);
        EXPECT_EQ(failed.file, std::nullopt);
        // Checked after each case, so a leftover is reported under the case that caused it.
        EXPECT_EQ(left(), std::vector<std::string>{});
    }
}

TEST_F(ExtensionE2e, ChangesAfterAnotherPersonsEdits) {
    const auto bob = ws_.add_user("Bob");
    const std::string team = ok(ws_.add_folder(alice_.id, kw::Place::company_drive(), "Team"));
    const std::string edited = ok(ws_.add_file(alice_.id, kw::Place::folder(team), "notes.txt", "one"));
    const std::string trashed = ok(ws_.add_file(alice_.id, kw::Place::folder(team), "old.txt", "old"));
    // Taken after the first nodes exist and before the edits, as the starting point that the later
    // anchor must differ from.
    const auto start = anchor();
    ASSERT_TRUE(start.has_value());
    // Both levels are listed before the edits, so the engine already knows the folder and the two
    // files that are about to change.
    list("root:company");
    list(team);

    ok(ws_.save_as(bob.id, edited, "two"));
    ASSERT_TRUE(ws_.trash_as(bob.id, trashed).has_value());
    const std::string added = ok(ws_.add_folder(bob.id, kw::Place::folder(team), "New"));

    // The pointer gets a name because a reference into the temporary returned by changes() would
    // dangle after this statement.
    const auto report_held = changes();
    auto& report = *report_held;
    // The description is only evaluated when the check fails, and then there is an error to read.
    ASSERT_EQ(report.error, std::nullopt) << report.error->description();
    EXPECT_EQ(report.calls, (std::vector<std::string>{"did_update", "did_delete", "finish"}));
    std::vector<std::string> updated;
    for (const auto& i : report.updated) updated.push_back(i->item_identifier());
    // Searched for and not compared as a whole, so the report may name further items as updated.
    EXPECT_NE(std::find(updated.begin(), updated.end(), edited), updated.end());
    const auto edited_item = std::find_if(report.updated.begin(), report.updated.end(),
                                          [&](const auto& i) { return i->item_identifier() == edited; });
    EXPECT_EQ(text((*edited_item)->item_version().content_version), version_of(edited));
    EXPECT_EQ(report.deleted, std::vector<std::string>{trashed});
    // The signal names the new folder itself and not the one it was made in.
    EXPECT_EQ(signalled(), std::vector<std::string>{added});
    EXPECT_FALSE(report.more_coming);
    // The anchor is the engine's text as bytes, the one it now reports.
    EXPECT_EQ(report.anchor, anchor());
    EXPECT_NE(report.anchor, start);

    // Nothing new: empty lists, nothing signalled.
    const auto quiet_held = changes();
    auto& quiet = *quiet_held;
    EXPECT_EQ(quiet.calls, (std::vector<std::string>{"did_update", "did_delete", "finish"}));
    EXPECT_TRUE(quiet.updated.empty());
    EXPECT_TRUE(quiet.deleted.empty());
    EXPECT_EQ(quiet.anchor, report.anchor);
    // Still the one signal from the first report.
    EXPECT_EQ(signalled().size(), 1u);
}

TEST_F(ExtensionE2e, ResyncIsAnsweredAnchorExpired) {
    // Builds the engine and gives it a position in the feed, so the resync arrives as an
    // interruption and not at a first start.
    ASSERT_TRUE(anchor().has_value());
    ok(ws_.add_file(alice_.id, kw::Place::personal(), "a.txt", "a"));
    ws_.feed_resync(alice_.id);
    const auto report_held = changes();
    auto& report = *report_held;
    // The error replaces the whole report. The file added before it isn't reported, since an
    // expired anchor makes the system list everything again.
    EXPECT_EQ(report.calls, std::vector<std::string>{"error"});
    EXPECT_EQ(report.error, provider_error(fileprovider::ErrorCode::sync_anchor_expired));
    EXPECT_TRUE(signalled().empty());
}

TEST_F(ExtensionE2e, Creations) {
    // Sends one creation and waits for its answer. As with modifications, the progress stays at 0.
    auto create = [&](fileprovider::ItemPointer given, std::optional<std::filesystem::path> contents) {
        Answered<ChangeAnswer> answer;
        auto progress = extension_.create_item(given, 0, std::move(contents), 0, {},
                                               [&](auto i, auto p, auto f, auto e) { answer.set({i, p, f, e}); });
        auto got = answer.get();
        EXPECT_EQ(progress->completed_unit_count(), 0);
        return got;
    };
    auto folder = create(std::make_shared<GivenItem>("tmp-1", "root:mine", "Projects", UTType::folder()), std::nullopt);
    ASSERT_EQ(folder.error, std::nullopt);
    EXPECT_EQ(folder.item->content_type(), UTType::folder());
    // The temporary id of the template is gone: the answer carries the id under which the service
    // knows the folder.
    EXPECT_EQ(ok(ws_.node_as(alice_.id, folder.item->item_identifier())).at("name"), "Projects");

    // No content type: a file, read from its contents.
    auto file = create(std::make_shared<GivenItem>("tmp-2", folder.item->item_identifier(), "Budget.txt"),
                       local("budget", "numbers"));
    ASSERT_EQ(file.error, std::nullopt);
    EXPECT_EQ(file.item->parent_item_identifier(), folder.item->item_identifier());
    EXPECT_EQ(ok(ws_.content(file.item->item_identifier())), "numbers");

    // A name that stays on this computer answers the template itself.
    auto junk_template = std::make_shared<GivenItem>("tmp-3", "root:mine", ".DS_Store");
    auto junk = create(junk_template, local("junk", "x"));
    // Compares pointers, so this has to be the very object given and not an equal copy.
    EXPECT_EQ(junk.item, junk_template);

    auto refused = create(std::make_shared<GivenItem>("tmp-4", "root:shared", "x", UTType::folder()), std::nullopt);
    EXPECT_EQ(refused.item, nullptr);
    // Refused because "root:shared" is read-only, with the same error a read-only failure of the
    // engine is mapped to.
    EXPECT_EQ(refused.error, (foundation::Error{std::string(foundation::COCOA_ERROR_DOMAIN), 513, {}}));
}

TEST_F(ExtensionE2e, ModificationRenamesThenSaves) {
    const std::string file = ok(ws_.add_file(alice_.id, kw::Place::personal(), "draft.txt", "one"));
    list("root:mine");
    // The version before the save. The answer must not carry this one but the version the save
    // produced.
    const auto base = foundation::utf8_bytes(version_of(file));
    // Leaves only the requests of this save in the log, so the first PATCH and the first upload
    // found below belong to it.
    ws_.clear_request_log();

    auto got = save(std::make_shared<GivenItem>(file, "root:mine", "final.txt"),
                    fileprovider::item_fields::FILENAME | fileprovider::item_fields::CONTENTS, local("v2", "two"), base);
    ASSERT_EQ(got.error, std::nullopt);
    EXPECT_EQ(got.item->filename(), "final.txt");
    EXPECT_EQ(text(got.item->item_version().content_version), version_of(file));
    EXPECT_EQ(ok(ws_.node_as(alice_.id, file)).at("name"), "final.txt");
    EXPECT_EQ(ok(ws_.content(file)), "two");

    const auto log = ws_.request_log();
    const auto renamed = std::find_if(log.begin(), log.end(), [](const auto& e) { return e.method == "PATCH"; });
    const auto uploaded = std::find_if(log.begin(), log.end(), [](const auto& e) {
        return e.method == "POST" && e.target.find("/uploads") != std::string::npos;
    });
    ASSERT_NE(renamed, log.end());
    ASSERT_NE(uploaded, log.end());
    // Both are positions in the same log, so the smaller one was sent first: the new name is in
    // place before the contents go up.
    EXPECT_LT(renamed - log.begin(), uploaded - log.begin());
    EXPECT_TRUE(signalled().empty());

    // Contents flagged without a file, and nothing else: the item as given, no engine call.
    ws_.clear_request_log();
    auto given = std::make_shared<GivenItem>(file, "root:mine", "final.txt");
    auto unchanged = save(given, fileprovider::item_fields::CONTENTS, std::nullopt, base);
    EXPECT_EQ(unchanged.item, given);
    EXPECT_TRUE(ws_.request_log().empty());
}

TEST_F(ExtensionE2e, SavesUpdatedAsCopyAndRecreated) {
    const std::string file = ok(ws_.add_file(alice_.id, kw::Place::personal(), "Budget.txt", "one"));
    list("root:mine");
    // The same object with the same id serves all three saves. What differs is the base version
    // and what happened to the file on the service in between.
    auto given = std::make_shared<GivenItem>(file, "root:mine", "Budget.txt");

    // The base is the current version, so the save replaces the contents under the same id, and
    // there is nothing to signal.
    auto updated = save(given, fileprovider::item_fields::CONTENTS, local("ours", "ours"),
                        foundation::utf8_bytes(version_of(file)));
    ASSERT_EQ(updated.error, std::nullopt);
    EXPECT_FALSE(updated.fetch);
    EXPECT_EQ(updated.item->item_identifier(), file);
    EXPECT_EQ(ok(ws_.content(file)), "ours");
    EXPECT_TRUE(signalled().empty());

    // Someone else saved meanwhile: theirs is answered, ours kept as a copy.
    const auto stale = updated.item->item_version().content_version;
    // Saved as Alice herself: the version decides about a conflict, not the person.
    const std::string theirs = ok(ws_.save_as(alice_.id, file, "theirs"));
    // The label is read before and after the save because the minute may change in between. Either
    // one is accepted further down.
    const std::string before = when();
    auto copied = save(given, fileprovider::item_fields::CONTENTS, local("ours2", "ours again"), stale);
    const std::string after = when();
    ASSERT_EQ(copied.error, std::nullopt);
    // The answer is theirs, whose bytes the system doesn't hold yet.
    EXPECT_TRUE(copied.fetch);
    EXPECT_EQ(copied.item->item_identifier(), file);
    EXPECT_EQ(text(copied.item->item_version().content_version), theirs);
    EXPECT_EQ(ok(ws_.content(file)), "theirs");
    // The copy is a new item the system hasn't asked about, so the working set is signalled to
    // make it look for changes.
    EXPECT_EQ(signalled(), std::vector<std::string>{WORKING_SET});
    // Ours is the copy, named for this computer and the moment of the save.
    const std::string device = foundation::localized_host_name().value_or("A Mac");
    std::vector<std::string> names;
    for (const auto& batch : list("root:mine").batches)
        for (const auto& i : batch) names.push_back(i->filename());
    // On a computer called "Desk" the copy would be "Budget (Desk, 3 Mar 9.05).txt"; the label
    // goes before the extension, so the file keeps its type.
    const auto named = [&](const std::string& label) { return "Budget (" + device + ", " + label + ").txt"; };
    EXPECT_TRUE(std::find(names.begin(), names.end(), named(before)) != names.end() ||
                std::find(names.begin(), names.end(), named(after)) != names.end())
        << testing::PrintToString(names);

    // Gone from the Drive meanwhile: made again under a new id.
    ASSERT_TRUE(ws_.trash_as(alice_.id, file).has_value());
    // The base is the last version the file had, so it is the missing file and not an old version
    // that leads to the new one.
    auto recreated = save(given, fileprovider::item_fields::CONTENTS, local("ours3", "back"),
                          foundation::utf8_bytes(theirs));
    ASSERT_EQ(recreated.error, std::nullopt);
    // The contents are those the system has just handed in, so it needn't fetch them.
    EXPECT_FALSE(recreated.fetch);
    EXPECT_NE(recreated.item->item_identifier(), file);
    EXPECT_EQ(recreated.item->filename(), "Budget.txt");
    EXPECT_EQ(ok(ws_.content(recreated.item->item_identifier())), "back");
    // One signal from the conflict copy and one from the file made again; the plain save added
    // none.
    EXPECT_EQ(signalled(), (std::vector<std::string>{WORKING_SET, WORKING_SET}));
}

TEST_F(ExtensionE2e, DeletionsTrashedAndKept) {
    const std::string gone = ok(ws_.add_file(alice_.id, kw::Place::personal(), "gone.txt", "1"));
    const std::string kept = ok(ws_.add_file(alice_.id, kw::Place::personal(), "kept.txt", "1"));
    list("root:mine");

    // The version given is the current one, so the file goes without an objection, and the system,
    // which asked for it, needs no signal.
    EXPECT_EQ(delete_item(gone, foundation::utf8_bytes(version_of(gone))), std::nullopt);
    EXPECT_FALSE(ws_.node_as(alice_.id, gone).has_value());
    EXPECT_TRUE(signalled().empty());

    // Read before the next save, so it is out of date when the deletion is sent.
    const auto old = foundation::utf8_bytes(version_of(kept));
    ok(ws_.save_as(alice_.id, kept, "2"));
    // A file changed since the system last saw it is kept, newer contents included. The signal
    // lets the system find out that the file is still there.
    EXPECT_EQ(delete_item(kept, old), provider_error(fileprovider::ErrorCode::cannot_synchronize));
    EXPECT_EQ(ok(ws_.content(kept)), "2");
    EXPECT_EQ(signalled(), std::vector<std::string>{WORKING_SET});
}

TEST_F(ExtensionE2e, RequestsFromManyThreadsAtOnce) {
    const std::string bytes = "shared bytes";
    const std::string file = ok(ws_.add_file(alice_.id, kw::Place::personal(), "a.txt", bytes));
    constexpr int THREADS = 8;
    // Each thread writes to its own slot, so no lock is needed, and the texts are checked on the
    // main thread after the joins.
    std::vector<std::string> problems(THREADS);
    std::vector<std::thread> threads;
    for (int t = 0; t < THREADS; ++t) {
        // The index is captured by value, since the loop goes on changing it while the threads
        // run.
        threads.emplace_back([&, t] {
            // As the Finder does: a lookup before the fetch, a listing alongside.
            auto listing = std::make_shared<Listing>();
            // Goes to the extension directly because the list() helper appends to a vector the
            // threads would share; item() and fetch() keep their state in locals.
            extension_.enumerator("root:mine", {}).value()->enumerate_items(listing, {});
            auto looked_up = item(file);
            auto fetched = fetch(file, std::nullopt);
            listing->done();
            if (listing->ids() != std::vector<std::string>{file}) problems[t] += "listing ";
            // The error is tested first, so the item is only looked into when there is one.
            if (looked_up.error || looked_up.item->item_identifier() != file)
                problems[t] += "item " + (looked_up.error ? looked_up.error->description() : "") + " ";
            if (fetched.error || read_file(*fetched.file) != bytes)
                problems[t] += "fetch " + (fetched.error ? fetched.error->description() : "");
        });
    }
    for (auto& thread : threads) thread.join();
    EXPECT_EQ(problems, std::vector<std::string>(THREADS));
    // One engine for them all.
    EXPECT_EQ(refreshes_seen(), 1u);
    // Eight threads met a connection without an engine, and a single build served them without any
    // renewal.
    EXPECT_EQ(extension_.connection()->session_generation(), 1u);
}

}  // namespace
