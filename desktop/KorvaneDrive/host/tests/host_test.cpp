// korvane-drive's domain serving end to end: the real extension over the
// real exports against the local workspace service, with the domain and the
// keychain item placed as korvane-desktop places them.

#include <gtest/gtest.h>

#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <filesystem>
#include <map>
#include <set>
#include <thread>

#include <nlohmann/json.hpp>

#include "host.h"
#include "host_fixture.h"
#include "program.h"

namespace {
// Test seam: the flush of the folder's file system fails with this error while set.
std::atomic<int> SYNCFS_ERROR{0};
}  // namespace

// Defining syncfs in the test binary puts this version in front of the C library's for code that
// binds to the symbol here. While SYNCFS_ERROR is nonzero it fails as the real call would: -1,
// with the cause in errno. It is extern "C" and noexcept to match the system's own declaration.
extern "C" int syncfs(int fd) noexcept {
    // The value is loaded once, so the one tested is the one that lands in errno even if another
    // thread changes the atomic in between.
    if (const int error = SYNCFS_ERROR.load(); error != 0) {
        errno = error;
        return -1;
    }
    // The raw system call is needed here: calling syncfs by name would come straight back into
    // this function. On failure syscall sets errno itself, so callers see a real error unchanged.
    return static_cast<int>(::syscall(SYS_syncfs, fd));
}

namespace {

using namespace korvane_drive_host_test;

class HostTest : public DriveHostFixture {
protected:
    // Several tests open, copy, damage or replace the database at this path behind the host's
    // back, so it has to be the file the host really uses. The names beside it (-wal, .damaged,
    // .json, .imported) are derived from it too.
    fs::path record_file() const override {
        return folders_.root() / "data" / "korvane" / "drive-host" / "record.db";
    }
};

TEST_F(HostTest, FirstEnumerationWritesTheDriveAndItsRecord) {
    const std::string plans = ok(ws_.add_folder(alice_.id, kw::Place::personal(), "Plans"));
    const std::string deep = ok(ws_.add_folder(alice_.id, kw::Place::folder(plans), "2027"));
    // The length is given because the text starts with a NUL byte; built from the bare literal,
    // the string would be empty. The nine bytes are 00, 01, ff, a space and "bytes". The space
    // also ends the \xff escape, which would otherwise take in the letter b as a hex digit.
    const std::string binary("\0\x01\xff bytes", 9);
    ok(ws_.add_file(alice_.id, kw::Place::folder(deep), "data.bin", binary));
    ok(ws_.add_file(alice_.id, kw::Place::personal(), "notes.txt", "hello"));
    ok(ws_.add_file(alice_.id, kw::Place::personal(), "empty.txt", ""));
    ok(ws_.add_folder(alice_.id, kw::Place::company_drive(), "Team"));
    ok(ws_.add_doc(alice_.id, kw::Place::personal(), "Plan", kw::DocKind::doc));

    ASSERT_EQ(host().enumerate_all(), Outcome::done);
    // The snapshot maps each path below the folder to its bytes, with "<dir>" standing for a
    // directory. It is kept for the comparison after the restart below.
    auto got = tree(folder());
    EXPECT_EQ(got.at("My drive/Plans/2027/data.bin"), binary);
    EXPECT_EQ(got.at("My drive/notes.txt"), "hello");
    EXPECT_EQ(got.at("My drive/empty.txt"), "");
    EXPECT_EQ(got.at("Company drive/Team"), "<dir>");
    EXPECT_EQ(got.at("Shared with me"), "<dir>");
    // A doc has no plain bytes to download, so what is checked is a small JSON text in a
    // .korvanedoc file, and of that just the kind.
    EXPECT_NE(got.at("My drive/Plan.korvanedoc").find("\"kind\":\"doc\""), std::string::npos);
    EXPECT_TRUE(fs::exists(record_file()));

    // After a restart the record is read back: nothing is fetched again and nothing changes.
    const auto stamp = fs::last_write_time(mine() / "notes.txt");
    clear_request_log();
    ASSERT_EQ(restart().enumerate_all(), Outcome::done);
    ASSERT_EQ(host().scan_local(), Outcome::done);
    EXPECT_EQ(tree(folder()), got);
    // Equal bytes would not give away a needless rewrite of the file, so the modification time is
    // compared as well.
    EXPECT_EQ(fs::last_write_time(mine() / "notes.txt"), stamp);
    EXPECT_EQ(drive_writes(), std::vector<std::string>{});
}

TEST_F(HostTest, AnotherPersonsChangesArriveWithOneSignal) {
    const std::string team = ok(ws_.add_folder(alice_.id, kw::Place::company_drive(), "Team"));
    const std::string edited = ok(ws_.add_file(alice_.id, kw::Place::folder(team), "edited.txt", "one"));
    const std::string renamed = ok(ws_.add_file(alice_.id, kw::Place::folder(team), "old name.txt", "r"));
    const std::string moved = ok(ws_.add_file(alice_.id, kw::Place::folder(team), "moved.txt", "m"));
    const std::string trashed = ok(ws_.add_file(alice_.id, kw::Place::folder(team), "trashed.txt", "t"));
    const std::string other = ok(ws_.add_folder(alice_.id, kw::Place::company_drive(), "Other"));
    ASSERT_EQ(host().enumerate_all(), Outcome::done);

    // Bob makes one change of each kind before the host hears of them: new bytes, a rename, a
    // move, a trashing, and a new folder with a file in it. A single follow_signals then has to
    // bring them all, the new folder before its content.
    ok(ws_.save_as(bob_.id, edited, "two"));
    ASSERT_TRUE(ws_.rename_as(bob_.id, renamed, "new name.txt").has_value());
    ASSERT_TRUE(ws_.move_as(bob_.id, moved, kw::Place::folder(other)).has_value());
    ASSERT_TRUE(ws_.trash_as(bob_.id, trashed).has_value());
    const std::string added = ok(ws_.add_folder(bob_.id, kw::Place::folder(team), "Added"));
    ok(ws_.add_file(bob_.id, kw::Place::folder(added), "inside.txt", "inside"));

    follow_signals();
    const auto company = folder() / "Company drive";
    EXPECT_EQ(read(company / "Team" / "edited.txt"), "two");
    EXPECT_FALSE(fs::exists(company / "Team" / "old name.txt"));
    EXPECT_EQ(read(company / "Team" / "new name.txt"), "r");
    EXPECT_FALSE(fs::exists(company / "Team" / "moved.txt"));
    EXPECT_EQ(read(company / "Other" / "moved.txt"), "m");
    EXPECT_FALSE(fs::exists(company / "Team" / "trashed.txt"));
    EXPECT_EQ(read(company / "Team" / "Added" / "inside.txt"), "inside");

    // And nothing of it reads as a local change.
    clear_request_log();
    // Had the host placed Bob's files without noting their new state in the record, this scan
    // would take them for edits made here and send them back. The empty list of writes shows that
    // it did note them.
    ASSERT_EQ(host().scan_local(), Outcome::done);
    EXPECT_EQ(drive_writes(), std::vector<std::string>{});
}

TEST_F(HostTest, LocalChangesReachTheDrive) {
    const std::string draft = ok(ws_.add_file(alice_.id, kw::Place::personal(), "draft.txt", "one"));
    const std::string gone = ok(ws_.add_file(alice_.id, kw::Place::personal(), "gone.txt", "g"));
    const std::string folder_id = ok(ws_.add_folder(alice_.id, kw::Place::personal(), "Box"));
    ASSERT_EQ(host().enumerate_all(), Outcome::done);

    // Two new levels and a file appear in one scan. The service needs a parent's identifier to
    // create a child, so New has to be created before Inner and Inner before made.txt.
    fs::create_directories(mine() / "New" / "Inner");
    write(mine() / "New" / "Inner" / "made.txt", "made here");
    // The same file is edited, renamed and moved between two scans. It must still be recognised as
    // the known item: the checks below look it up by its first identifier and expect the new name,
    // the new parent and the new bytes there, not a deletion plus a new file.
    write(mine() / "draft.txt", "two");
    fs::rename(mine() / "draft.txt", mine() / "Box" / "final.txt");
    fs::remove(mine() / "gone.txt");
    ASSERT_EQ(host().scan_local(), Outcome::done);

    const auto node = ok(ws_.node_as(alice_.id, draft));
    EXPECT_EQ(node.at("name"), "final.txt");
    EXPECT_EQ(node.at("parent_id"), folder_id);
    EXPECT_EQ(ok(ws_.content(draft)), "two");
    EXPECT_FALSE(ws_.node_as(alice_.id, gone).has_value());
    const auto* made = host().record().at_path("My drive/New/Inner/made.txt");
    // at_path gives a null pointer for a path the record does not hold, so this must be an ASSERT:
    // the next line follows the pointer.
    ASSERT_NE(made, nullptr);
    EXPECT_EQ(ok(ws_.content(made->id)), "made here");

    // A second scan finds nothing to send.
    clear_request_log();
    ASSERT_EQ(host().scan_local(), Outcome::done);
    EXPECT_EQ(drive_writes(), std::vector<std::string>{});
}

TEST_F(HostTest, BothEditOneFileAndBothVersionsStay) {
    const std::string file = ok(ws_.add_file(alice_.id, kw::Place::company_drive(), "Budget.txt", "base"));
    ASSERT_EQ(host().enumerate_all(), Outcome::done);
    // Both edits start from "base" and neither side has seen the other's, so there is no order in
    // which one could simply replace the other.
    write(company() / "Budget.txt", "ours");
    ok(ws_.save_as(bob_.id, file, "theirs"));

    // The signal comes first: our unsent edit is not overwritten.
    follow_signals();
    EXPECT_EQ(read(company() / "Budget.txt"), "ours");

    // The scan offers "ours" against a version the Drive has moved past. The outcome is that the
    // Drive's "theirs" takes the name Budget.txt and our bytes go into a second file beside it.
    ASSERT_EQ(host().scan_local(), Outcome::done);
    follow_signals();
    EXPECT_EQ(read(company() / "Budget.txt"), "theirs");
    EXPECT_EQ(ok(ws_.content(file)), "theirs");
    auto files = tree(company());
    // The name of the kept copy is left open here. With the known file taken out, exactly one
    // entry may remain, and the ASSERT on the size also makes it valid to follow begin().
    files.erase("Budget.txt");
    ASSERT_EQ(files.size(), 1u);
    EXPECT_EQ(files.begin()->second, "ours");
}

TEST_F(HostTest, DeletingWhatSomeoneElseChangedBringsItBack) {
    const std::string file = ok(ws_.add_file(alice_.id, kw::Place::company_drive(), "keep.txt", "v1"));
    ASSERT_EQ(host().enumerate_all(), Outcome::done);
    ok(ws_.save_as(bob_.id, file, "v2"));
    // The host still knows v1 when the file is deleted here, while the Drive already holds v2. A
    // deletion based on an outdated version must not win, and the scan alone has to put v2 back,
    // with no signal in between.
    fs::remove(company() / "keep.txt");
    ASSERT_EQ(host().scan_local(), Outcome::done);
    EXPECT_EQ(read(company() / "keep.txt"), "v2");
    EXPECT_EQ(ok(ws_.content(file)), "v2");
}

TEST_F(HostTest, ResyncEnumeratesEverythingAgain) {
    const std::string gone = ok(ws_.add_file(alice_.id, kw::Place::company_drive(), "gone.txt", "g"));
    ASSERT_EQ(host().enumerate_all(), Outcome::done);
    ok(ws_.add_file(bob_.id, kw::Place::company_drive(), "late.txt", "late"));
    ASSERT_TRUE(ws_.trash_as(bob_.id, gone).has_value());
    // Both of Bob's changes come before the resync. A full listing names what exists now, so
    // late.txt arrives by being listed, while gone.txt has to be removed because it is no longer
    // there.
    ws_.feed_resync(alice_.id);
    follow_signals();
    EXPECT_EQ(read(folder() / "Company drive" / "late.txt"), "late");
    EXPECT_FALSE(fs::exists(folder() / "Company drive" / "gone.txt"));
}

TEST_F(HostTest, ACrashBetweenWorkAndRecordLosesAndDoublesNothing) {
    ok(ws_.add_file(alice_.id, kw::Place::personal(), "a.txt", "a"));
    const std::string b = ok(ws_.add_file(alice_.id, kw::Place::personal(), "b.txt", "b"));
    ASSERT_EQ(host().enumerate_all(), Outcome::done);
    // Closed, the record is one file.
    host_.reset();
    // In SQLite's write-ahead mode, committed changes can still sit in the -wal file. Only when
    // that file is gone does a copy of the database file alone hold the whole record, which is
    // what the next line reads.
    ASSERT_FALSE(fs::exists(record_file().string() + "-wal"));
    const std::string before = read(record_file());
    // Started again: nothing is sent as new before an enumeration.
    ASSERT_EQ(host().enumerate_all(), Outcome::done);

    // An upload that landed, a creation that landed and downloads placed,
    // all without the record that says so.
    write(mine() / "b.txt", "b2");
    write(mine() / "c.txt", "c");
    ASSERT_EQ(host().scan_local(), Outcome::done);
    ok(ws_.add_file(bob_.id, kw::Place::company_drive(), "d.txt", "d"));
    follow_signals();
    host_.reset();
    ASSERT_FALSE(fs::exists(record_file().string() + "-wal"));
    // The host must be closed before this, or it would go on working with the newer database. From
    // here the folder and the Drive agree, while the record is behind: it has b.txt as "b" and
    // knows nothing of c.txt or d.txt.
    write(record_file(), before);

    const auto expected = tree(folder());
    clear_request_log();
    // The enumeration comes before the scan so that the Drive's state is known when local files
    // are judged. For b.txt the record says "b" but both sides hold "b2", so there is nothing to
    // upload and no conflict copy to make; c.txt is matched to the item already created for it.
    ASSERT_EQ(restart().enumerate_all(), Outcome::done);
    ASSERT_EQ(host().scan_local(), Outcome::done);
    EXPECT_EQ(tree(folder()), expected);
    EXPECT_EQ(ok(ws_.content(b)), "b2");
    EXPECT_EQ(drive_writes(), std::vector<std::string>{});
}

TEST_F(HostTest, ADamagedRecordStartsOver) {
    ok(ws_.add_file(alice_.id, kw::Place::personal(), "a.txt", "a"));
    // The host has not been started yet in this test, so the directory for the record may not
    // exist and is made here.
    fs::create_directories(record_file().parent_path());
    // The text is the first 15 bytes of SQLite's 16-byte file signature. The sixteenth must be NUL
    // but is 0xff here, as is the rest, so the file looks like a database at first sight and is
    // not one.
    write(record_file(), "SQLite format 3" + std::string(200, '\xff'));
    ASSERT_EQ(host().enumerate_all(), Outcome::done);
    EXPECT_EQ(read(mine() / "a.txt"), "a");
    EXPECT_TRUE(fs::exists(record_file().string() + ".damaged"));
    EXPECT_TRUE(lines_.wait_for("the item record is damaged"));
    // And the new record holds what was enumerated.
    ASSERT_EQ(restart().enumerate_all(), Outcome::done);
    EXPECT_NE(host().record().at_path("My drive/a.txt"), nullptr);
}

// A record of the former kind (one JSON file) is taken in at the first start
// after an update: nothing is fetched or sent again.
TEST_F(HostTest, AnUpdateKeepsTheFormerRecord) {
    ok(ws_.add_file(alice_.id, kw::Place::personal(), "a.txt", "a"));
    const std::string b = ok(ws_.add_file(alice_.id, kw::Place::personal(), "b.txt", "b"));
    ASSERT_EQ(host().enumerate_all(), Outcome::done);
    // The edit is made while the record still describes "b". The record written below is therefore
    // behind the folder by this one change, which the scan after the import has to find.
    write(mine() / "b.txt", "b2");
    // The record as the former version wrote it, then the database gone.
    std::string items;
    // Writes each byte as two lower-case digits, the high half first: 0x2f becomes "2f", from
    // index 2 and then index 15.
    auto hex = [](const korvane_drive_host::Bytes& bytes) {
        std::string out;
        for (auto c : bytes) out += {"0123456789abcdef"[c >> 4], "0123456789abcdef"[c & 15]};
        return out;
    };
    // The JSON is put together by hand with nothing escaped. That holds for the plain names used
    // in this test; a name with a quote or a backslash would break the text. An item without a
    // stat simply has no "stat" member.
    for (const auto& id : host().record().ids()) {
        const auto& e = *host().record().find(id);
        items += std::string(items.empty() ? "" : ",") + "{\"id\":\"" + e.id + "\",\"parent\":\"" + e.parent +
                 "\",\"name\":\"" + e.name + "\",\"path\":\"" + e.path + "\",\"folder\":" +
                 (e.folder ? "true" : "false") + ",\"content\":\"" + hex(e.content_version) + "\",\"metadata\":\"" +
                 hex(e.metadata_version) + "\",\"remote\":\"" + hex(e.remote_content_version) + "\"" +
                 (e.stat ? ",\"stat\":[" + std::to_string(e.stat->size) + "," + std::to_string(e.stat->mtime_ns) + "," +
                               std::to_string(e.stat->inode) + "]"
                         : std::string()) +
                 "}";
    }
    host_.reset();
    // replace_extension changes the path it is called on, so it works on a temporary copy:
    // record.db gives record.json in the same directory.
    const auto former = fs::path(record_file()).replace_extension(".json");
    write(former, "{\"format\":1,\"items\":[" + items + "]}");
    // The database has to go, and the host to be closed before that, so that the next start has
    // the JSON file alone to learn the items from.
    fs::remove(record_file());

    ws_.clear_request_log();
    ASSERT_EQ(restart().enumerate_all(), Outcome::done);
    ASSERT_EQ(host().scan_local(), Outcome::done);
    // Only the local edit is sent, as an edit of the known item.
    EXPECT_EQ(ok(ws_.content(b)), "b2");
    // The file is set aside under another name once it is taken in, so a later start does not find
    // it under the former name and import outdated state over the database.
    EXPECT_FALSE(fs::exists(former));
    EXPECT_TRUE(fs::exists(former.string() + ".imported"));
    // Two files, a.txt and b.txt: had the edited b.txt been taken for a conflict or a new item, a
    // copy would make it three.
    EXPECT_EQ(tree(mine()).size(), 2u);
}

// The record never claims files whose bytes may not have reached the disk.
TEST_F(HostTest, AFailedFlushLeavesTheRecordUnsaved) {
    ok(ws_.add_file(alice_.id, kw::Place::personal(), "a.txt", "a"));
    ASSERT_EQ(host().enumerate_all(), Outcome::done);
    SYNCFS_ERROR = EIO;
    write(mine() / "new.txt", "new");
    // The outcome is kept and checked only after the error is cleared. A failing ASSERT leaves the
    // test at once, and SYNCFS_ERROR is global, so it would stay set for the tests that follow in
    // this process.
    const auto outcome = host().scan_local();
    SYNCFS_ERROR = 0;
    ASSERT_EQ(outcome, Outcome::done);
    EXPECT_TRUE(lines_.wait_for("sent new My drive/new.txt"));
    EXPECT_TRUE(lines_.wait_for("the item record is not saved: the folder's files may not be on the disk (Input/output error)"));
    // The upload went through, yet the reopened record must not know the file. The record may lag
    // behind the disk, which the next enumeration makes good; it may not run ahead of it.
    EXPECT_EQ(restart().record().at_path("My drive/new.txt"), nullptr);

    // The next start finds the file on the Drive with the same bytes and adopts it.
    ASSERT_EQ(host().enumerate_all(), Outcome::done);
    ws_.clear_request_log();
    ASSERT_EQ(host().scan_local(), Outcome::done);
    EXPECT_EQ(drive_writes(), std::vector<std::string>{});
    // With the flush working again, the adopted file has to survive another restart, which shows
    // that the record was saved this time.
    EXPECT_NE(restart().record().at_path("My drive/new.txt"), nullptr);
}

TEST_F(HostTest, SignedOutStopsTheDomainWithAClearLine) {
    ok(ws_.add_file(alice_.id, kw::Place::personal(), "a.txt", "a"));
    // The sign-in is removed before host() is first used, so the host never gets to see it. The
    // service, origin and group must match the item added again further down; success here also
    // shows that the fixture had placed one.
    ASSERT_EQ(keychain::system().delete_(keychain::Query{"korvane.desktop.drive", ws_.origin(),
                                                         "KQ7RZ4M2XV.korvane.desktop", true}),
              keychain::errSecSuccess);
    EXPECT_EQ(host().enumerate_all(), Outcome::signed_out);
    EXPECT_TRUE(host().signed_out());
    EXPECT_TRUE(lines_.wait_for("connect the Drive again"));
    EXPECT_FALSE(fs::exists(mine() / "a.txt"));

    // Stopped until a signal comes after connecting again.
    host().start();
    host().wait_idle();
    EXPECT_FALSE(fs::exists(mine() / "a.txt"));
    ASSERT_EQ(keychain::system().add(keychain::Item{"korvane.desktop.drive", ws_.origin(),
                                                    "KQ7RZ4M2XV.korvane.desktop", true,
                                                    keychain::Accessible::AfterFirstUnlockThisDeviceOnly,
                                                    foundation::utf8_bytes(ok(ws_.new_refresh_token(alice_.id)))}),
              keychain::errSecSuccess);
    // Adding the keychain item does not wake the host by itself in this test; this request does.
    // Since nothing was ever enumerated, it has to bring a.txt although that file was there long
    // before the request.
    host().request_changes();
    host().wait_idle();
    EXPECT_FALSE(host().signed_out());
    EXPECT_EQ(read(mine() / "a.txt"), "a");
}

// The way korvane-desktop meets it: the registry file and the signal socket.
TEST_F(HostTest, ServesRegisteredDomainsWhileRunning) {
    // Takes away the backend set by the fixture, so Manager calls go the way they go between two
    // real programs.
    fileprovider::Manager::set_backend(nullptr);
    // Turns a Manager call that answers through a callback into one that returns its answer. The
    // callback writes to a local variable by reference, so the pending requests must be finished
    // before the function returns; nullopt means no error was reported.
    auto registry = [](auto call) {
        std::optional<foundation::Error> answer;
        call([&](auto error) { answer = error; });
        fileprovider::Manager::wait_for_pending_requests();
        return answer;
    };
    ASSERT_EQ(registry([&](auto done) { fileprovider::Manager::add_domain(domain_, done); }), std::nullopt);
    ok(ws_.add_file(alice_.id, kw::Place::personal(), "a.txt", "a"));

    korvane_drive_host::Host::Options options;
    options.domain.settle = std::chrono::milliseconds(0);
    korvane_drive_host::Host system(options, [this](const std::string& line) { lines_.add(line); });
    ASSERT_TRUE(system.listen().has_value());
    system.refresh_domains();
    auto served = system.domain(domain_.identifier);
    ASSERT_NE(served, nullptr);
    EXPECT_EQ(served->folder(), folder());
    // Nobody calls enumerate_all here: taking up the domain in refresh_domains starts that work in
    // the background, and the file can be read only after it has settled.
    served->wait_idle();
    EXPECT_EQ(read(mine() / "a.txt"), "a");

    // The folder is watched: a new file goes up without being asked for.
    write(mine() / "b.txt", "b");
    ASSERT_TRUE(lines_.wait_for("sent new My drive/b.txt"));

    // The working-set signal korvane-desktop sends enumerates the changes.
    ok(ws_.add_file(bob_.id, kw::Place::company_drive(), "c.txt", "c"));
    auto manager = fileprovider::Manager::for_domain(domain_);
    ASSERT_NE(manager, nullptr);
    EXPECT_EQ(registry([&](auto done) {
                  manager->signal_enumerator(std::string(fileprovider::WORKING_SET_CONTAINER_ITEM_IDENTIFIER), done);
              }),
              std::nullopt);
    served->wait_idle();
    EXPECT_EQ(read(company() / "c.txt"), "c");
    // A signal for a domain that is not served is answered with an error rather than silently
    // dropped, so the sender can tell.
    EXPECT_NE(system.signal("unknown", "x"), std::nullopt);

    ASSERT_EQ(registry([&](auto done) { fileprovider::Manager::remove_domain(domain_, done); }), std::nullopt);
    system.refresh_domains();
    EXPECT_EQ(system.domain(domain_.identifier), nullptr);
    EXPECT_TRUE(lines_.wait_for("stopped serving"));
}

// A domain that can't be served here is left out with a line; the others are served.
TEST_F(HostTest, ADomainThatCantBeServedStopsNoOther) {
    fileprovider::Manager::set_backend(nullptr);
    ok(ws_.add_file(alice_.id, kw::Place::personal(), "a.txt", "a"));
    const fs::path registry = folders_.root() / "data" / "korvane" / "fileprovider" / "domains.json";
    // Writes the whole list anew each time, so an identifier left out is thereby unregistered and
    // an empty list unregisters everything.
    const auto write_registry = [&](const std::vector<std::string>& ids) {
        nlohmann::json list = nlohmann::json::array();
        for (const auto& id : ids) list.push_back({{"identifier", id}, {"displayName", "Korvane"}});
        fs::create_directories(registry.parent_path());
        write(registry, nlohmann::json{{"domains", list}}.dump());
    };
    // Its folder's place is taken by a file; its identifier can't name a file.
    const std::string blocked = "127.0.0.1:1";
    // 300 bytes is above the limit of 200 that the host names in its message, and also above the
    // 255 bytes that common Linux file systems allow for one name.
    const std::string long_id(300, 'x');
    const fs::path drives = folders_.root() / "home" / "Korvane Drive";
    fs::create_directories(drives);
    write(drives / blocked, "a person's file");

    korvane_drive_host::Host::Options options;
    options.domain.settle = std::chrono::milliseconds(0);
    korvane_drive_host::Host system(options, [this](const std::string& line) { lines_.add(line); });
    struct Case {
        const char* name;
        std::vector<std::string> registered;
    };
    // At start, and added while running.
    const Case cases[] = {{"at start", {blocked, long_id, domain_.identifier}},
                          {"while running", {domain_.identifier}}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        write_registry(c.registered);
        system.refresh_domains();
        write_registry({blocked, long_id, domain_.identifier});
        system.refresh_domains();
        auto served = system.domain(domain_.identifier);
        ASSERT_NE(served, nullptr);
        served->wait_idle();
        EXPECT_EQ(read(mine() / "a.txt"), "a");
        EXPECT_EQ(system.domain(blocked), nullptr);
        EXPECT_EQ(system.domain(long_id), nullptr);
        EXPECT_TRUE(lines_.wait_for("not serving " + blocked + ": can't use " + (drives / blocked).string() +
                                    " as its folder: Not a directory"));
        EXPECT_TRUE(lines_.wait_for("not serving " + long_id + ": its identifier is longer than 200 bytes"));
        EXPECT_EQ(read(drives / blocked), "a person's file");
        // Looks for the identifier cut down to the limit: shortening it would give a usable name,
        // but two long identifiers could then share one folder.
        EXPECT_FALSE(fs::exists(drives / long_id.substr(0, 200)));
        // Emptying the registry stops the served domain and clears the reasons already reported,
        // so the next case starts from nothing.
        write_registry({});
        system.refresh_domains();
    }
    // Said once per reason, not at every refresh.
    const auto lines = lines_.all();
    // One line for each case makes two. In the first case two refreshes in a row meet the blocked
    // domain and it is reported once; after the registry was emptied, the second case reports it
    // again.
    EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                            [&](const auto& l) { return l.rfind("not serving " + blocked, 0) == 0; }),
              2);

    // Once the file is gone the domain is served.
    fs::remove(drives / blocked);
    write_registry({blocked, domain_.identifier});
    system.refresh_domains();
    EXPECT_NE(system.domain(blocked), nullptr);
    EXPECT_TRUE(fs::is_directory(drives / blocked));
}

TEST_F(HostTest, OutOfReachKeepsTheFolderAndTriesAgainLater) {
    ok(ws_.add_file(alice_.id, kw::Place::personal(), "a.txt", "a"));
    ASSERT_EQ(host().enumerate_all(), Outcome::done);
    // Added after the first enumeration, so this file can come only from a later attempt that
    // succeeds, which the end of the test relies on.
    ok(ws_.add_file(alice_.id, kw::Place::personal(), "b.txt", "b"));
    kw::Fault unreachable;
    unreachable.path = "/files/api/v1/";
    // The count is far more than the test can use up, so the service stays out of reach until
    // clear_faults ends it and not because the fault ran out.
    unreachable.times = 1000000;
    unreachable.drop = true;
    ws_.add_fault(unreachable);
    // A listing cut short never counts as a deletion.
    EXPECT_EQ(host().enumerate_all(), Outcome::unreachable);
    EXPECT_EQ(read(mine() / "a.txt"), "a");

    auto o = options();
    // A short first wait lets the retry come soon after the faults are cleared, so the test need
    // not sit through the usual delay.
    o.first_retry = std::chrono::milliseconds(20);
    host_ = std::make_unique<DomainHost>(
        domain_, fileprovider::PrincipalClassRegistry::make("KorvaneDrive.FileProviderExtension", domain_), o,
        [this](const std::string& line) { lines_.add(line); });
    host_->start();
    // The faults may be cleared only after this line is seen. Cleared earlier, the first attempt
    // might succeed and the retry would go untested.
    ASSERT_TRUE(lines_.wait_for("trying again later"));
    ws_.clear_faults();
    host_->wait_idle();
    EXPECT_EQ(read(mine() / "a.txt"), "a");
    EXPECT_EQ(read(mine() / "b.txt"), "b");
}

TEST_F(HostTest, EditsTheDriveAnswersOtherwise) {
    // Gone from the Drive meanwhile: our bytes come back under a new identifier.
    const std::string trashed = ok(ws_.add_file(alice_.id, kw::Place::company_drive(), "trashed.txt", "1"));
    // Shared with us to read only: the Drive's version goes back, ours stays beside it.
    const std::string theirs = ok(ws_.add_file(bob_.id, kw::Place::personal(), "read-only.txt", "theirs"));
    // As a viewer Alice can read the file but not save it, so her edit below is bound to be
    // refused.
    ASSERT_TRUE(ws_.share(theirs, alice_.id, kw::Access::viewer).has_value());
    ASSERT_EQ(host().enumerate_all(), Outcome::done);
    const auto shared = folder() / "Shared with me";
    ASSERT_EQ(read(shared / "read-only.txt"), "theirs");

    ASSERT_TRUE(ws_.trash_as(bob_.id, trashed).has_value());
    // One scan meets both refusals. The edit of trashed.txt finds no item, so the bytes are sent
    // as a new file at the same path; the edit of read-only.txt is not allowed, so the Drive's
    // bytes return and ours move to "read-only (this computer).txt".
    write(company() / "trashed.txt", "ours");
    write(shared / "read-only.txt", "ours");
    ASSERT_EQ(host().scan_local(), Outcome::done);

    const auto* recreated = host().record().at_path("Company drive/trashed.txt");
    ASSERT_NE(recreated, nullptr);
    EXPECT_NE(recreated->id, trashed);
    EXPECT_EQ(ok(ws_.content(recreated->id)), "ours");
    EXPECT_EQ(read(company() / "trashed.txt"), "ours");

    EXPECT_EQ(ok(ws_.content(theirs)), "theirs");
    EXPECT_EQ(read(shared / "read-only.txt"), "theirs");
    EXPECT_EQ(read(shared / "read-only (this computer).txt"), "ours");
    // And the kept copy is not offered again and again.
    clear_request_log();
    ASSERT_EQ(host().scan_local(), Outcome::done);
    EXPECT_EQ(drive_writes(), std::vector<std::string>{});
}

using korvane_drive_host_test::Program;

TEST_F(HostTest, KilledWhileWorkingAndStartedAgain) {
    // The host runs as a separate process in this test, so the domain is registered without the
    // fixture's backend, where another program can find it.
    fileprovider::Manager::set_backend(nullptr);
    std::optional<foundation::Error> added;
    fileprovider::Manager::add_domain(domain_, [&](auto error) { added = error; });
    fileprovider::Manager::wait_for_pending_requests();
    ASSERT_EQ(added, std::nullopt);
    std::map<std::string, std::string> expected{{"Company drive", "<dir>"}, {"My drive", "<dir>"},
                                                {"Shared with me", "<dir>"}};
    for (int f = 0; f < 5; ++f) {
        const std::string name = "folder " + std::to_string(f);
        const std::string id = ok(ws_.add_folder(alice_.id, kw::Place::personal(), name));
        expected["My drive/" + name] = "<dir>";
        for (int i = 0; i < 10; ++i) {
            const std::string file = "file " + std::to_string(i) + ".txt";
            // Content tells the files apart by folder and size: folder 2, file 3 is 1003 times the
            // letter c. A file that is cut short or lands in the wrong place therefore shows up in
            // the comparison.
            const std::string bytes(1000 + i, static_cast<char>('a' + f));
            ok(ws_.add_file(alice_.id, kw::Place::folder(id), file, bytes));
            expected["My drive/" + name + "/" + file] = bytes;
        }
    }
    // The files of the Drive placed in the folder so far.
    const auto placed = [&] {
        std::size_t count = 0;
        std::error_code ec;
        // The other process changes the folder during this walk, so entries can vanish under it.
        // The error_code forms end the count early instead of throwing, and eventually() simply
        // asks again. Names starting with ".korvane-" are the host's own and are not counted.
        for (auto it = fs::recursive_directory_iterator(folder(), ec); !ec && it != fs::recursive_directory_iterator();
             it.increment(ec))
            if (it->is_regular_file(ec) && !it->path().filename().string().starts_with(".korvane-")) ++count;
        return count;
    };
    {
        // Killed in the middle of the first enumeration's downloads, which
        // are slowed down so that it can't be done by then.
        kw::Fault slow;
        slow.method = "GET";
        slow.path = "/download";
        // Far above the 50 downloads there are, so the delay lasts for the whole enumeration.
        slow.times = 1000;
        slow.delay = std::chrono::milliseconds(100);
        ws_.add_fault(slow);
        Program first(checked_output());
        ASSERT_TRUE(eventually([&] { return placed() > 0; })) << first.seen();
        first.kill();
        // Five folders of ten files make 50. Fewer than that shows that the kill really fell into
        // the middle of the work; with all of them placed, the restart would have nothing to
        // prove.
        EXPECT_LT(placed(), 50u) << "it was killed after its work";
        ws_.clear_faults();
    }
    {
        // Killed right after it sent a local edit, before anything else.
        Program second(checked_output());
        ASSERT_TRUE(second.wait_for("enumerated the Drive")) << second.seen();
        EXPECT_EQ(tree(folder()), expected);
        // Changed directly in the folder while the program runs, so its own watching has to notice
        // it. The block ends, and the program with it, as soon as the upload is reported, whether
        // or not the record was written by then.
        write(mine() / "folder 0" / "file 0.txt", "edited");
        expected["My drive/folder 0/file 0.txt"] = "edited";
        ASSERT_TRUE(second.wait_for("sent the edit of My drive/folder 0/file 0.txt")) << second.seen();
    }
    clear_request_log();
    Program third(checked_output());
    ASSERT_TRUE(third.wait_for("enumerated the Drive")) << third.seen();
    // Stopped before the folder and the request log are looked at, so neither can change during
    // the checks. The log was cleared before this start: an edit sent a second time would appear
    // in it.
    third.kill();
    EXPECT_EQ(tree(folder()), expected);
    EXPECT_EQ(drive_writes(), std::vector<std::string>{});
    // Its downloads and upload copies went through its own private folder,
    // never the shared temporary one.
    for (const auto& entry : fs::directory_iterator(folders_.root() / "tmp"))
        EXPECT_EQ(entry.path().filename().string().rfind("korvane-workspace-", 0), 0u) << entry.path();
    const auto staging = folder().parent_path() / ".korvane-temporary";
    // symlink_status looks at the entry itself, so a link to a private folder elsewhere does not
    // pass for one. owner_all is mode 0700, with nothing for the group or others.
    EXPECT_EQ(fs::symlink_status(staging).permissions() & fs::perms::all, fs::perms::owner_all);
    // The check of what it printed knows the sessions it used.
    secrets_.add_log(ws_.request_log());
    // A check for leaked sessions passes trivially if it knows none, so at least one must have
    // been collected.
    EXPECT_GT(secrets_.fingerprints(), 0u);
}

TEST_F(HostTest, ASecondLaunchLeavesTheRunningHostsFilesAlone) {
    Program first(checked_output());
    // Waiting for this line puts the file below in place after the first host's own start, so
    // whether it survives depends on what the second launch does.
    ASSERT_TRUE(first.wait_for("serving the connected Drives")) << first.seen();
    // A download in flight, or a person's bytes on their way back into the folder.
    const auto staging = folder().parent_path() / ".korvane-temporary";
    write(staging / "fetched-1", "the person's bytes");
    Program second(checked_output());
    // The first host holds the place where signals arrive, and the second has to give up there.
    // The check on the file shows that it did not tidy the staging folder before finding that out.
    ASSERT_TRUE(second.wait_for("can't listen for signals")) << second.seen();
    second.kill();
    EXPECT_EQ(read(staging / "fetched-1"), "the person's bytes");
}

TEST_F(HostTest, KilledInTheMiddleOfADownloadAndOfAnUpload) {
    fileprovider::Manager::set_backend(nullptr);
    std::optional<foundation::Error> added;
    fileprovider::Manager::add_domain(domain_, [&](auto error) { added = error; });
    fileprovider::Manager::wait_for_pending_requests();
    ASSERT_EQ(added, std::nullopt);
    // 4194304 bytes down and 3158073 up, large enough to be cut partway. The extra 12345 bytes
    // keep the upload from being a whole number of mebibytes, so its last part is a short one.
    const std::string down = pattern(4 << 20, 1), up = pattern((3 << 20) + 12345, 2);
    const std::string down_id = ok(ws_.add_file(alice_.id, kw::Place::personal(), "down.bin", down));
    std::map<std::string, std::string> expected{{"Company drive", "<dir>"}, {"My drive", "<dir>"},
                                                {"Shared with me", "<dir>"}, {"My drive/down.bin", down}};
    // The answer is cut after half its body; every later try is held open.
    const auto cut_then_hold = [&](const std::string& method, const std::string& path, std::uint64_t after) {
        kw::Fault cut;
        cut.method = method;
        cut.path = path;
        cut.drop = true;
        cut.drop_after_bytes = after;
        ws_.add_fault(cut);
        kw::Fault hold;
        hold.method = method;
        hold.path = path;
        hold.times = 1000;
        hold.delay = std::chrono::hours(1);
        ws_.add_fault(hold);
    };
    // The cut request is logged once its answer begins, or, for an upload, once its body is cut.
    const auto cut_seen = [&](const std::string& method, const std::string& path) {
        for (const auto& entry : ws_.request_log())
            if (entry.method == method && entry.target.find(path) != std::string::npos) return true;
        return false;
    };
    const auto requests = [&] {
        std::string out;
        for (const auto& entry : ws_.request_log())
            out += entry.method + " " + entry.target + " " + std::to_string(entry.status) + "\n";
        return out;
    };
    const std::string download = "/nodes/" + down_id + "/download";
    cut_then_hold("GET", download, down.size() / 2);
    {
        Program first(checked_output());
        ASSERT_TRUE(eventually([&] { return cut_seen("GET", download); })) << requests();
        // Killed with half the file fetched.
    }
    // Fails only if the file is there with other bytes than the Drive's. Its absence is fine,
    // since the program was killed before it could fetch everything.
    EXPECT_FALSE(fs::exists(mine() / "down.bin") && read(mine() / "down.bin") != down) << "a partial file was placed";

    // The one-hour hold is still in force and would catch the next program's download too, so it
    // is cleared before that one starts.
    ws_.clear_faults();
    clear_request_log();
    const auto staged = folders_.root() / "up.bin";
    {
        Program second(checked_output());
        ASSERT_TRUE(second.wait_for("enumerated the Drive")) << second.seen();
        const auto got = tree(folder());
        // Compared with EXPECT_TRUE because EXPECT_EQ would print both maps on a failure,
        // megabytes of file content; sizes() gives a readable account instead.
        EXPECT_TRUE(got == expected) << sizes(got);
        EXPECT_EQ(drive_writes(), std::vector<std::string>{});

        // A new file whose upload is cut after a third of its bytes reached the service.
        cut_then_hold("PATCH", "/uploads", up.size() / 3);
        // Written outside the served folder and then renamed into it, so the watching program sees
        // the file appear whole and never uploads a half-written one.
        write(staged, up);
        fs::rename(staged, mine() / "up.bin");
        expected["My drive/up.bin"] = up;
        ASSERT_TRUE(eventually([&] { return cut_seen("PATCH", "/uploads"); })) << requests();
        // Killed with the upload under way.
    }
    ws_.clear_faults();
    clear_request_log();
    {
        Program third(checked_output());
        ASSERT_TRUE(third.wait_for("enumerated the Drive")) << third.seen();
        // This program finds up.bin in the folder with no finished upload behind it. It has to
        // send it as a new file, and the comparison below shows that no second copy came of the
        // broken attempt.
        ASSERT_TRUE(third.wait_for("sent new My drive/up.bin")) << third.seen();
        const auto got = tree(folder());
        EXPECT_TRUE(got == expected) << sizes(got);
        }

    // The service as a fresh view over it sees it: each file once, whole, no copies.
    fileprovider::Manager::set_backend(manager_);
    DomainHost::Options view;
    // A folder and a record of its own mean that the view starts with no knowledge from the
    // earlier runs: what it holds at the end comes from the service alone.
    view.folder = folders_.root() / "view";
    view.record_file = folders_.root() / "view.db";
    view.settle = std::chrono::milliseconds(0);
    {
        DomainHost fresh(domain_,
                         fileprovider::PrincipalClassRegistry::make("KorvaneDrive.FileProviderExtension", domain_),
                         view, [this](const std::string& line) { lines_.add(line); });
        ASSERT_EQ(fresh.enumerate_all(), Outcome::done);
    }
    const auto service = tree(view.folder);
    EXPECT_TRUE(service == expected) << sizes(service);
    // The comparison can vouch only for items the view placed; a line with "left out" would tell
    // of one that the host passed over.
    for (const auto& line : lines_.all()) EXPECT_EQ(line.find("left out"), std::string::npos) << line;

    // And a fourth start finds nothing more to do.
    clear_request_log();
    {
        Program fourth(checked_output());
        ASSERT_TRUE(fourth.wait_for("enumerated the Drive")) << fourth.seen();
        const auto got = tree(folder());
        EXPECT_TRUE(got == expected) << sizes(got);
    }
    // Checked after the block has ended the fourth program, so no late request can slip in behind
    // the check.
    EXPECT_EQ(drive_writes(), std::vector<std::string>{});
}

}  // namespace
