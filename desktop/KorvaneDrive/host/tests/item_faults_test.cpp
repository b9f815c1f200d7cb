// korvane-drive against faults of single items and races with the person
// at the computer: one item that can't be fetched, written or sent stops
// nothing else; a download never replaces what the person saved; folders
// renamed, deleted or replaced by links here keep what others did in them.
// The real extension against the in-process workspace service; Bob acts
// through its admin channel.

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <functional>
#include <future>
#include <thread>
#include <utility>

#include "host_fixture.h"

namespace {
// Test seam: the person acts the moment the host renames something into
// the folder (the target's folder and name), before the rename.
std::function<void(int, const char*, unsigned)> BEFORE_RENAME;
// ... and the moment after it.
std::function<void(int, const char*, unsigned)> AFTER_RENAME;
// An error for the rename instead of doing it (0: do it).
std::function<int(const char*, unsigned)> FAILED_RENAME;
// What statx tells of a name, as a file system may tell it.
std::function<void(const char*, struct statx*)> STATX_ANSWER;
// The moment after the host removes a name from the folder.
std::function<void(const char*)> AFTER_UNLINK;

// A file system that keeps no birth times.
void without_birth_times(const char*, struct statx* st) {
    st->stx_mask &= ~static_cast<unsigned>(STATX_BTIME);
    st->stx_btime = {};
}
}  // namespace

extern "C" int renameat2(int from_dir, const char* from, int to_dir, const char* to, unsigned int flags) noexcept {
    if (BEFORE_RENAME) BEFORE_RENAME(to_dir, to, flags);
    if (FAILED_RENAME) {
        if (const int error = FAILED_RENAME(to, flags)) {
            errno = error;
            return -1;
        }
    }
    const int done = static_cast<int>(::syscall(SYS_renameat2, from_dir, from, to_dir, to, flags));
    if (done == 0 && AFTER_RENAME) AFTER_RENAME(to_dir, to, flags);
    return done;
}

extern "C" int unlinkat(int dir, const char* path, int flags) noexcept {
    const int done = static_cast<int>(::syscall(SYS_unlinkat, dir, path, flags));
    if (done == 0 && AFTER_UNLINK) AFTER_UNLINK(path);
    return done;
}

extern "C" int statx(int dir, const char* path, int flags, unsigned int mask, struct statx* st) noexcept {
    const int done = static_cast<int>(::syscall(SYS_statx, dir, path, flags, mask, st));
    if (done == 0 && STATX_ANSWER) STATX_ANSWER(path, st);
    return done;
}

namespace {

using namespace korvane_drive_host_test;
using namespace std::chrono_literals;

class ItemFaultsTest : public DriveHostFixture {};

// Every GET of the path answers the status, for good.
kw::Fault lasting_get_fault(const std::string& path, int status, const std::string& message) {
    kw::Fault fault;
    fault.method = "GET";
    fault.path = path;
    fault.times = 1000000;
    fault.status = status;
    fault.message = message;
    return fault;
}

// The item's download answers 404, as for a node that is gone.
kw::Fault download_not_found(const std::string& id) {
    return lasting_get_fault("/nodes/" + id + "/download", 404, "no such node");
}

// Cases of a table are named by their `name`.
template <typename Case>
std::string param_name(const testing::TestParamInfo<Case>& info) {
    return info.param.name;
}

// A name longer than a file name may be here (300 bytes) that the service
// keeps: it counts bytes after composing, and "e" + U+0301 composes to "é".
std::string overlong_name() {
    std::string name = "L";
    while (name.size() < 300) name += "e\xCC\x81";
    return name + ".txt";
}

// Regular files under the folders, by path; the engine's and the host's own
// databases and the service's data aside.
std::set<fs::path> files_under(const std::vector<fs::path>& roots) {
    std::set<fs::path> out;
    for (const auto& root : roots) {
        std::error_code ec;
        for (auto it = fs::recursive_directory_iterator(root, ec); !ec && it != fs::recursive_directory_iterator();
             it.increment(ec)) {
            const std::string name = it->path().filename().string();
            if (name.find("sync.db") != std::string::npos || name.find("record.json") != std::string::npos) continue;
            // The service's own data lives in the temporary folder too; the
            // keychain is written when a token turns.
            const std::string path = it->path().string();
            if (path.find("/korvane-workspace-") != std::string::npos || path.find("/keychain") != std::string::npos)
                continue;
            if (it->is_regular_file(ec) && !it->is_symlink(ec)) out.insert(it->path());
        }
    }
    return out;
}

// Waits for a file that is not in `before` to appear under `roots`: a
// download or a copy being staged. Polls without pausing, so the caller
// acts while the host is still in the middle of it (bounded).
std::optional<fs::path> wait_for_new_file(const std::vector<fs::path>& roots, const std::set<fs::path>& before) {
    const auto until = std::chrono::steady_clock::now() + 30s;
    while (std::chrono::steady_clock::now() < until) {
        for (const auto& path : files_under(roots))
            if (!before.count(path)) return path;
        std::this_thread::yield();
    }
    return std::nullopt;
}

// ---------------------------------------------------------------------------
// One failing item x the kind of work it fails in.

enum class Work { first_enumeration, changes, scan };

struct Layout {
    std::string team, long_folder, other, box;
    std::string z, gone;
};

// What a failing item is made with.
struct Context {
    kw::Workspace& ws;
    const kw::SeededUser& bob;
    const Layout& layout;
    fs::path company;
    std::string failing;  // the failing item's id, once made
};

struct FailingItem {
    const char* name;
    Work work;
    // Makes the failing item (Bob, or the person here for a scan); returns
    // the part of its path the log line must name.
    std::function<std::string(Context&)> make;
    // Takes the fault away: a later pass then brings everything.
    std::function<void(Context&)> remove;
    // Bytes someone wrote that the fault must not lose, if any.
    std::string kept = {};
};

std::ostream& operator<<(std::ostream& out, const FailingItem& c) { return out << c.name; }

class OneFailingItem : public DriveHostFixture, public testing::WithParamInterface<FailingItem> {};

FailingItem overlong(Work work) {
    return {work == Work::changes ? "OverlongNameInChanges" : "OverlongNameInFirstEnumeration", work,
            [](Context& c) {
                c.failing = ok(c.ws.add_file(c.bob.id, kw::Place::folder(c.layout.long_folder), overlong_name(), "long"));
                return "Company drive/Long/" + overlong_name().substr(0, 40);
            },
            [](Context& c) { EXPECT_TRUE(c.ws.rename_as(c.bob.id, c.failing, "short.txt").has_value()); }};
}

FailingItem overlong_document(Work work) {
    return {work == Work::changes ? "DocumentNameTooLongWithItsSuffixInChanges"
                                  : "DocumentNameTooLongWithItsSuffixInFirstEnumeration",
            work,
            [](Context& c) {
                c.failing = ok(c.ws.add_doc(c.bob.id, kw::Place::folder(c.layout.long_folder), std::string(248, 'D'),
                                            kw::DocKind::doc));
                return "Company drive/Long/" + std::string(40, 'D');
            },
            [](Context& c) { EXPECT_TRUE(c.ws.rename_as(c.bob.id, c.failing, "Doc").has_value()); }};
}

FailingItem download_not_found(Work work) {
    return {work == Work::changes ? "DownloadAnswered404InChanges" : "DownloadAnswered404InFirstEnumeration", work,
            [](Context& c) {
                c.failing = ok(c.ws.add_file(c.bob.id, kw::Place::folder(c.layout.long_folder), "Missing.bin", "missing"));
                kw::Fault gone;
                gone.method = "GET";
                gone.path = "/nodes/" + c.failing + "/download";
                gone.times = 1000000;
                gone.status = 404;
                gone.message = "no such node";
                c.ws.add_fault(gone);
                return std::string("Company drive/Long/Missing.bin");
            },
            [](Context& c) { c.ws.clear_faults(); }};
}

// The empty folder Box renamed here, not yet scanned, when Bob adds to it.
FailingItem into_renamed_folder() {
    return {"AddedIntoAFolderRenamedHere", Work::changes,
            [](Context& c) {
                fs::rename(c.company / "Box", c.company / "Box2");
                ok(c.ws.add_file(c.bob.id, kw::Place::folder(c.layout.box), "new.txt", "new in box"));
                return std::string("Box/new.txt");
            },
            [](Context&) {}, "new in box"};
}

FailingItem refused_local_name(const char* name, std::string bad) {
    return {name, Work::scan,
            [bad](Context& c) {
                write(c.company / "Team" / bad, "refused name");
                return std::string("Company drive/Team/bad");
            },
            [bad](Context& c) { fs::rename(c.company / "Team" / bad, c.company / "Team" / "good.txt"); }};
}

TEST_P(OneFailingItem, TheRestOfTheWorkGoesOnAndALaterPassBringsEverything) {
    const FailingItem& c = GetParam();
    Layout l;
    l.team = ok(ws_.add_folder(alice_.id, kw::Place::company_drive(), "Team"));
    l.z = ok(ws_.add_file(alice_.id, kw::Place::folder(l.team), "z.txt", "z1"));
    l.gone = ok(ws_.add_file(alice_.id, kw::Place::folder(l.team), "gone.txt", "gone"));
    l.long_folder = ok(ws_.add_folder(alice_.id, kw::Place::company_drive(), "Long"));
    l.other = ok(ws_.add_folder(alice_.id, kw::Place::company_drive(), "Other"));
    l.box = ok(ws_.add_folder(alice_.id, kw::Place::company_drive(), "Box"));
    const auto team = company() / "Team";
    Context context{ws_, bob_, l, company(), {}};
    std::string named;

    switch (c.work) {
    case Work::first_enumeration: {
        // The failing item first, the others after it in every listing.
        named = c.make(context);
        ok(ws_.add_file(bob_.id, kw::Place::folder(l.long_folder), "after-long.txt", "after"));
        ok(ws_.add_file(bob_.id, kw::Place::folder(l.other), "o.txt", "other"));
        ok(ws_.add_file(alice_.id, kw::Place::personal(), "mine.txt", "mine"));
        host().enumerate_all();
        EXPECT_EQ(read(company() / "Long" / "after-long.txt"), "after");
        EXPECT_EQ(read(company() / "Other" / "o.txt"), "other");
        EXPECT_EQ(read(mine() / "mine.txt"), "mine");
        EXPECT_EQ(read(team / "z.txt"), "z1");
        EXPECT_EQ(read(team / "gone.txt"), "gone");
        break;
    }
    case Work::changes: {
        ASSERT_EQ(host().enumerate_all(), Outcome::done);
        // The failing item first in the feed, the others after it.
        named = c.make(context);
        ok(ws_.add_file(bob_.id, kw::Place::folder(l.long_folder), "after-long.txt", "after"));
        ok(ws_.add_file(bob_.id, kw::Place::folder(l.other), "o.txt", "other"));
        ok(ws_.save_as(bob_.id, l.z, "z2"));
        ASSERT_TRUE(ws_.trash_as(bob_.id, l.gone).has_value());
        follow_signals(false);
        EXPECT_EQ(read(company() / "Long" / "after-long.txt"), "after");
        EXPECT_EQ(read(company() / "Other" / "o.txt"), "other");
        EXPECT_EQ(read(team / "z.txt"), "z2");
        EXPECT_FALSE(fs::exists(team / "gone.txt"));
        break;
    }
    case Work::scan: {
        ASSERT_EQ(host().enumerate_all(), Outcome::done);
        // The refused name sorts before the other creation.
        named = c.make(context);
        write(team / "new.txt", "new here");
        write(team / "z.txt", "z edited here");
        fs::remove(team / "gone.txt");
        host().scan_local();
        const auto at = service().tree();
        EXPECT_EQ(at.count("Company drive/Team/new.txt") ? at.at("Company drive/Team/new.txt") : "<none>", "new here");
        EXPECT_EQ(ok(ws_.content(l.z)), "z edited here");
        EXPECT_FALSE(live(l.gone));
        break;
    }
    }
    EXPECT_TRUE(lines_.any(named)) << "no line names " << named << ":\n" << lines_.text();

    // The fault goes away; a later pass brings everything, both ways.
    c.remove(context);
    host().scan_local();
    host().enumerate_all();
    host().scan_local();
    follow_signals(false);
    EXPECT_EQ(local(), service().tree()) << lines_.text();
    if (c.work != Work::scan) {
        EXPECT_TRUE(in_folder("after"));
        EXPECT_TRUE(in_folder("other"));
    }
    if (!c.kept.empty()) {
        EXPECT_TRUE(in_folder(c.kept)) << sizes(tree(folder()));
        EXPECT_TRUE(at_service(c.kept));
    }
    if (c.work == Work::scan) {
        EXPECT_EQ(service().tree()["Company drive/Team/good.txt"], "refused name");
    }
}

INSTANTIATE_TEST_SUITE_P(
    ItemFaults, OneFailingItem,
    testing::Values(overlong(Work::first_enumeration), overlong(Work::changes),
                    overlong_document(Work::first_enumeration), overlong_document(Work::changes),
                    download_not_found(Work::first_enumeration), download_not_found(Work::changes),
                    into_renamed_folder(), refused_local_name("ControlCharacterInALocalName", "bad\x01name.txt"),
                    refused_local_name("LocalNameNotUtf8", "bad\xff\xfe.txt")),
    param_name<FailingItem>);

// ---------------------------------------------------------------------------
// Downloads racing the person's own saves.

TEST_F(ItemFaultsTest, ANewItemsDownloadNeverReplacesWhatThePersonSavedMeanwhile) {
    ASSERT_EQ(host().enumerate_all(), Outcome::done);
    const std::string theirs = pattern(256 << 10, 7), ours = "the person's own report";
    const std::string id = ok(ws_.add_file(bob_.id, kw::Place::company_drive(), "report.bin", theirs));
    // The download waits at the service; the person saves while it does.
    kw::Fault slow;
    slow.method = "GET";
    slow.path = "/nodes/" + id + "/download";
    slow.delay = 2s;
    ws_.add_fault(slow);
    const std::vector<fs::path> staging{folders_.root() / "home", folders_.root() / "data", folders_.root() / "tmp"};
    const auto before = files_under(staging);
    std::optional<fs::path> staged;
    bool during = false;
    std::thread person([&] {
        staged = wait_for_new_file(staging, before);
        if (!staged) return;
        write(company() / "report.bin", ours);
        during = !requested("GET", slow.path);
    });
    host().enumerate_changes();
    person.join();
    ASSERT_TRUE(staged) << "the download was never staged";
    ASSERT_TRUE(during) << "the person's save came after the download";

    EXPECT_TRUE(in_folder(ours)) << "the person's file was replaced:\n" << sizes(tree(company()));
    host().scan_local();
    follow_signals(false);
    EXPECT_TRUE(in_folder(ours));
    EXPECT_TRUE(at_service(ours));
    EXPECT_EQ(ok(ws_.content(id)), theirs);
    EXPECT_TRUE(in_folder(theirs));
    EXPECT_EQ(local(), service().tree());
}

TEST_F(ItemFaultsTest, AnUpdateNeverReplacesWhatThePersonSavesWhileItIsPlaced) {
    // A temporary folder on another file system: what is staged there is
    // copied into the Drive's folder, not renamed.
    const fs::path other = fs::path("/dev/shm") / folders_.root().filename();
    std::error_code ec;
    fs::create_directories(other, ec);
    struct stat a {}, b {};
    if (ec || ::stat(other.c_str(), &a) != 0 || ::stat(folders_.root().c_str(), &b) != 0 || a.st_dev == b.st_dev)
        GTEST_SKIP() << "no second file system for the temporary folder";
    ::setenv("TMPDIR", other.c_str(), 1);

    const std::string id = ok(ws_.add_file(alice_.id, kw::Place::company_drive(), "report.bin", "first"));
    ASSERT_EQ(host().enumerate_all(), Outcome::done);
    const std::string theirs = pattern(32 << 20, 9), ours = "the person's edit";
    ok(ws_.save_as(bob_.id, id, theirs));

    // The person saves the moment something is staged in the Drive's file system.
    const std::vector<fs::path> drive_fs{folders_.root() / "home", folders_.root() / "data"};
    const auto before = files_under(drive_fs);
    std::optional<fs::path> staged;
    std::thread person([&] {
        staged = wait_for_new_file(drive_fs, before);
        if (staged) write(company() / "report.bin", ours);
    });
    host().enumerate_changes();
    person.join();
    ASSERT_TRUE(staged) << "nothing was staged in the Drive's file system";

    EXPECT_TRUE(in_folder(ours)) << "the person's edit was replaced:\n" << sizes(tree(company()));
    host().scan_local();
    follow_signals(false);
    EXPECT_TRUE(in_folder(ours));
    EXPECT_TRUE(at_service(ours));
    EXPECT_TRUE(at_service(theirs));
    EXPECT_EQ(local(), service().tree()) << sizes(local());
    fs::remove_all(other, ec);
}

// The person saves as a newer version is swapped in, and the swap back
// fails: their bytes land in the folder under a free name, never in staging.
struct SwapBackFails {
    const char* name;
    std::string file;   // its name in Company drive/Team
    bool folder_moved;  // Team is moved away too, as the host swaps back
    bool name_taken;    // the first free name is taken as their bytes are placed
    std::string kept;   // where their bytes end up, in the Drive's folder
};

std::ostream& operator<<(std::ostream& out, const SwapBackFails& c) { return out << c.name; }

class SwapBackFailing : public DriveHostFixture, public testing::WithParamInterface<SwapBackFails> {
protected:
    void TearDown() override {
        BEFORE_RENAME = nullptr;
        DriveHostFixture::TearDown();
    }
};

TEST_P(SwapBackFailing, ThePersonsBytesStayInTheFolder) {
    const SwapBackFails& c = GetParam();
    const std::string team = ok(ws_.add_folder(alice_.id, kw::Place::company_drive(), "Team"));
    const std::string id = ok(ws_.add_file(alice_.id, kw::Place::folder(team), c.file, "first"));
    ASSERT_EQ(host().enumerate_all(), Outcome::done);
    ok(ws_.save_as(bob_.id, id, "Bob's version"));
    const std::string ours = "the person's edit";
    int exchanges = 0;
    bool taken = false;
    BEFORE_RENAME = [&](int dir, const char* name, unsigned flags) {
        if (flags == RENAME_EXCHANGE && ++exchanges == 1) {
            write(company() / "Team" / c.file, ours);
        } else if (flags == RENAME_EXCHANGE) {
            // The person moves the file (with Bob's version) away.
            ::renameat(dir, name, dir, "elsewhere.txt");
            if (c.folder_moved) fs::rename(company() / "Team", company() / "Team moved");
        } else if (flags == RENAME_NOREPLACE && c.name_taken && !taken) {
            taken = true;
            ::close(::openat(dir, name, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644));
        }
    };
    follow_signals(false);
    BEFORE_RENAME = nullptr;
    ASSERT_EQ(exchanges, 2) << lines_.text();

    EXPECT_EQ(read(folder() / c.kept), ours) << sizes(tree(folder()));
    EXPECT_TRUE(lines_.any("kept your Company drive/Team/" + c.file + " as " + c.kept)) << lines_.text();
    EXPECT_EQ(files_under({folder().parent_path() / ".korvane-temporary"}), std::set<fs::path>{});
}

INSTANTIATE_TEST_SUITE_P(
    ItemFaults, SwapBackFailing,
    testing::Values(
        SwapBackFails{"BesideTheFile", "report.txt", false, false, "Company drive/Team/report (this computer).txt"},
        SwapBackFails{"FreeNameTakenMeanwhile", "report.txt", false, true,
                      "Company drive/Team/report (this computer 2).txt"},
        SwapBackFails{"AtTheTopWhenItsFolderIsGone", "report.txt", true, false, "report (this computer).txt"},
        SwapBackFails{"ShorterNameWhenTheNoteMakesItTooLong", std::string(236, 'L') + ".txt", false, false,
                      "Company drive/Team/" + std::string(128, 'L') + " (this computer).txt"}),
    param_name<SwapBackFails>);

// ---------------------------------------------------------------------------
// Our edit kept as a copy beside Bob's while the file changed again here.

TEST_F(ItemFaultsTest, AnEditDuringAConflictedUploadNeverOverwritesTheOtherVersion) {
    const std::string id = ok(ws_.add_file(alice_.id, kw::Place::company_drive(), "Budget.txt", "base"));
    ASSERT_EQ(host().enumerate_all(), Outcome::done);
    ok(ws_.save_as(bob_.id, id, "theirs"));
    const std::string first = "ours, first", second = "ours, written during the upload";
    write(company() / "Budget.txt", first);

    // The upload's bytes wait at the service; the person saves again meanwhile.
    kw::Fault slow;
    slow.method = "PATCH";
    slow.path = "/uploads";
    slow.delay = 2s;
    ws_.add_fault(slow);
    std::thread person([&] {
        if (eventually([&] { return requested("POST", "/uploads"); }, 30s))
            write(company() / "Budget.txt", second);
    });
    host().scan_local();
    person.join();
    ASSERT_TRUE(requested("POST", "/uploads")) << requests();

    // Another scan and the signals that follow.
    host().scan_local();
    follow_signals(false);
    host().scan_local();
    follow_signals(false);
    EXPECT_EQ(ok(ws_.content(id)), "theirs") << "Bob's version was overwritten";
    EXPECT_TRUE(at_service(first));
    EXPECT_TRUE(at_service(second));
    EXPECT_TRUE(in_folder("theirs"));
    EXPECT_TRUE(in_folder(second));
    EXPECT_EQ(local(), service().tree());
}

TEST_F(ItemFaultsTest, APlainEditIsNotDownloadedAgain) {
    const std::string id = ok(ws_.add_file(alice_.id, kw::Place::company_drive(), "a.txt", "one"));
    ASSERT_EQ(host().enumerate_all(), Outcome::done);
    write(company() / "a.txt", "two");
    clear_request_log();
    ASSERT_EQ(host().scan_local(), Outcome::done);
    EXPECT_EQ(ok(ws_.content(id)), "two");
    EXPECT_FALSE(requested("GET", "/download")) << requests();
    clear_request_log();
    ASSERT_EQ(host().scan_local(), Outcome::done);
    EXPECT_EQ(drive_writes(), std::vector<std::string>{});
}

// ---------------------------------------------------------------------------
// After a restart whose first enumeration fails, files the Drive holds are
// neither sent as new nor as edits.

struct RestartCase {
    const char* name;
    bool record_lost;  // otherwise an older record, from before Bob's edit
};
std::ostream& operator<<(std::ostream& out, const RestartCase& c) { return out << c.name; }

class RestartWithAFailedEnumeration : public DriveHostFixture, public testing::WithParamInterface<RestartCase> {};

TEST_P(RestartWithAFailedEnumeration, NothingIsSentTwice) {
    const std::string team = ok(ws_.add_folder(alice_.id, kw::Place::company_drive(), "Team"));
    std::vector<std::string> ids;
    for (int i = 0; i < 3; ++i)
        ids.push_back(ok(ws_.add_file(alice_.id, kw::Place::folder(team), "f" + std::to_string(i) + ".txt",
                                      "file " + std::to_string(i))));
    ok(ws_.add_file(alice_.id, kw::Place::personal(), "m.txt", "mine"));
    ASSERT_EQ(host().enumerate_all(), Outcome::done);
    const std::string older = read(record_file());
    ok(ws_.save_as(bob_.id, ids[0], "file 0, Bob's edit"));
    follow_signals();
    ASSERT_EQ(read(company() / "Team" / "f0.txt"), "file 0, Bob's edit");
    const auto expected = local();
    ASSERT_EQ(expected, service().tree());

    // Killed before the record was saved, or with the record lost.
    host_.reset();
    if (GetParam().record_lost)
        fs::remove(record_file());
    else
        write(record_file(), older);
    ws_.add_fault(lasting_get_fault("/files/api/v1/nodes", 500, "listing failed"));
    clear_request_log();
    restart().enumerate_all();
    host().scan_local();
    EXPECT_EQ(drive_writes(), std::vector<std::string>{}) << "sent before any enumeration completed";

    ws_.clear_faults();
    host().enumerate_all();
    host().scan_local();
    follow_signals(false);
    EXPECT_EQ(drive_writes(), std::vector<std::string>{});
    EXPECT_EQ(local(), expected);
    EXPECT_EQ(service().tree(), expected);
}

INSTANTIATE_TEST_SUITE_P(ItemFaults, RestartWithAFailedEnumeration,
                         testing::Values(RestartCase{"RecordLost", true}, RestartCase{"RecordOlder", false}),
                         param_name<RestartCase>);

// ---------------------------------------------------------------------------
// Folders renamed, moved or deleted here.

struct FolderMove {
    const char* name;
    bool with_files;
    bool into_other;  // moved into another folder instead of renamed
};
std::ostream& operator<<(std::ostream& out, const FolderMove& c) { return out << c.name; }

class FolderMovedHere : public DriveHostFixture, public testing::WithParamInterface<FolderMove> {};

TEST_P(FolderMovedHere, IsOneMoveAtTheService) {
    const FolderMove& c = GetParam();
    const std::string a = ok(ws_.add_folder(alice_.id, kw::Place::company_drive(), "FolderA"));
    const std::string other = ok(ws_.add_folder(alice_.id, kw::Place::company_drive(), "Other"));
    std::vector<std::string> files;
    if (c.with_files) {
        files.push_back(ok(ws_.add_file(alice_.id, kw::Place::folder(a), "a1.txt", "a1")));
        const std::string inner = ok(ws_.add_folder(alice_.id, kw::Place::folder(a), "Inner"));
        files.push_back(ok(ws_.add_file(alice_.id, kw::Place::folder(inner), "a2.txt", "a2")));
    }
    ASSERT_EQ(host().enumerate_all(), Outcome::done);
    clear_request_log();

    const fs::path to = c.into_other ? company() / "Other" / "FolderA" : company() / "FolderA-renamed";
    fs::rename(company() / "FolderA", to);
    host().scan_local();

    ASSERT_TRUE(live(a)) << "the folder went to the trash";
    const auto node = ok(ws_.node_as(alice_.id, a));
    EXPECT_EQ(node.at("name"), c.into_other ? "FolderA" : "FolderA-renamed");
    if (c.into_other) {
        EXPECT_EQ(node.at("parent_id"), other);
    }
    for (const auto& id : files) {
        EXPECT_TRUE(live(id)) << id;
    }
    if (!files.empty()) {
        EXPECT_EQ(ok(ws_.node_as(alice_.id, files[0])).at("parent_id"), a);
    }
    for (const auto& request : drive_writes()) {
        EXPECT_EQ(request.find("DELETE"), std::string::npos) << request;
        EXPECT_EQ(request.find("/uploads"), std::string::npos) << request;
    }
    EXPECT_FALSE(fs::exists(company() / "FolderA"));
    clear_request_log();
    host().scan_local();
    follow_signals(false);
    EXPECT_EQ(drive_writes(), std::vector<std::string>{});
    EXPECT_EQ(local(), service().tree());
}

INSTANTIATE_TEST_SUITE_P(ItemFaults, FolderMovedHere,
                         testing::Values(FolderMove{"WithFilesRenamed", true, false},
                                         FolderMove{"EmptyRenamed", false, false},
                                         FolderMove{"WithFilesMovedIntoAnother", true, true}),
                         param_name<FolderMove>);

struct WorkInAFolder {
    const char* name;
    bool bob_adds;     // otherwise Bob edits h.txt
    bool edited_here;  // h.txt edited here too before the rename
};
std::ostream& operator<<(std::ostream& out, const WorkInAFolder& c) { return out << c.name; }

class FolderRenamedHereWhileBobWorksInIt : public DriveHostFixture,
                                           public testing::WithParamInterface<WorkInAFolder> {};

TEST_P(FolderRenamedHereWhileBobWorksInIt, BobsItemKeepsItsIdAndVersion) {
    const WorkInAFolder& c = GetParam();
    const std::string team = ok(ws_.add_folder(alice_.id, kw::Place::company_drive(), "Team"));
    const std::string p = ok(ws_.add_folder(alice_.id, kw::Place::folder(team), "P"));
    const std::string h = ok(ws_.add_file(alice_.id, kw::Place::folder(p), "h.txt", "h, first"));
    ASSERT_EQ(host().enumerate_all(), Outcome::done);

    std::string bobs_id = h;
    const std::string bobs = c.bob_adds ? "o006, Bob's new file" : "h, Bob's edit";
    if (c.bob_adds)
        bobs_id = ok(ws_.add_file(bob_.id, kw::Place::folder(p), "o006.txt", bobs));
    else
        ok(ws_.save_as(bob_.id, h, bobs));
    const std::string ours = "h, edited here";
    if (c.edited_here) write(company() / "Team" / "P" / "h.txt", ours);
    fs::rename(company() / "Team" / "P", company() / "Team" / "P2");

    host().scan_local();
    ASSERT_TRUE(live(p)) << "the folder went to the trash";
    EXPECT_EQ(ok(ws_.node_as(alice_.id, p)).at("name"), "P2");
    ASSERT_TRUE(live(bobs_id)) << "Bob's item was trashed";
    EXPECT_EQ(ok(ws_.node_as(alice_.id, bobs_id)).at("parent_id"), p);
    EXPECT_EQ(ok(ws_.content(bobs_id)), bobs);
    follow_signals(false);
    host().scan_local();
    follow_signals(false);
    EXPECT_EQ(ok(ws_.content(bobs_id)), bobs);
    EXPECT_TRUE(in_folder(bobs));
    if (c.edited_here) {
        EXPECT_TRUE(in_folder(ours));
        EXPECT_TRUE(at_service(ours));
    }
    EXPECT_EQ(local(), service().tree());
}

INSTANTIATE_TEST_SUITE_P(ItemFaults, FolderRenamedHereWhileBobWorksInIt,
                         testing::Values(WorkInAFolder{"BobEdits", false, false},
                                         WorkInAFolder{"BothEdit", false, true},
                                         WorkInAFolder{"BobAdds", true, false}),
                         param_name<WorkInAFolder>);

struct DeletedWhileBobAdds {
    const char* name;
    bool into_inner;   // Bob adds into Box/Inner, not Box
    bool bob_renames;  // and renames Box to Box2 before this computer hears of it
};
std::ostream& operator<<(std::ostream& out, const DeletedWhileBobAdds& c) { return out << c.name; }

class FolderDeletedHereWhileBobAddsToIt : public DriveHostFixture,
                                          public testing::WithParamInterface<DeletedWhileBobAdds> {};

TEST_P(FolderDeletedHereWhileBobAddsToIt, ComesBackWithBobsFile) {
    const DeletedWhileBobAdds& c = GetParam();
    const std::string box = ok(ws_.add_folder(alice_.id, kw::Place::company_drive(), "Box"));
    const std::string inner = ok(ws_.add_folder(alice_.id, kw::Place::folder(box), "Inner"));
    ok(ws_.add_file(alice_.id, kw::Place::folder(box), "x.txt", "x"));
    ASSERT_EQ(host().enumerate_all(), Outcome::done);
    const std::string added =
        ok(ws_.add_file(bob_.id, kw::Place::folder(c.into_inner ? inner : box), "bob.txt", "Bob's"));
    if (c.bob_renames) {
        ASSERT_TRUE(ws_.rename_as(bob_.id, box, "Box2").has_value());
    }
    fs::remove_all(company() / "Box");

    host().scan_local();
    EXPECT_TRUE(live(box)) << "the folder went to the trash";
    EXPECT_TRUE(live(inner)) << "the folder inside went to the trash";
    EXPECT_TRUE(live(added)) << "Bob's file went to the trash";
    follow_signals(false);
    host().scan_local();
    const fs::path at = company() / (c.bob_renames ? "Box2" : "Box");
    EXPECT_EQ(read(c.into_inner ? at / "Inner" / "bob.txt" : at / "bob.txt"), "Bob's");
    EXPECT_TRUE(lines_.any("Company drive/Box")) << lines_.text();
    EXPECT_FALSE(lines_.any("sent the deletion")) << lines_.text();
    EXPECT_EQ(local(), service().tree());
}

INSTANTIATE_TEST_SUITE_P(ItemFaults, FolderDeletedHereWhileBobAddsToIt,
                         testing::Values(DeletedWhileBobAdds{"IntoIt", false, false},
                                         DeletedWhileBobAdds{"IntoAFolderInside", true, false},
                                         DeletedWhileBobAdds{"IntoAFolderInsideOfItRenamed", true, true}),
                         param_name<DeletedWhileBobAdds>);

// ---------------------------------------------------------------------------
// A folder replaced by a file of the same name, or a file by a folder.

struct Replaced {
    const char* name;
    bool folder_by_file;
    // Bob added to the folder first: the deletion is refused and both stay.
    bool bob_added = false;
};
std::ostream& operator<<(std::ostream& out, const Replaced& c) { return out << c.name; }

class ReplacedByTheOtherKind : public DriveHostFixture, public testing::WithParamInterface<Replaced> {};

TEST_P(ReplacedByTheOtherKind, WhatTookItsPlaceIsSentAndNothingIsLost) {
    const std::string box = ok(ws_.add_folder(alice_.id, kw::Place::company_drive(), "Box"));
    ok(ws_.add_file(alice_.id, kw::Place::folder(box), "x.txt", "x"));
    ASSERT_EQ(host().enumerate_all(), Outcome::done);
    std::string added;
    if (GetParam().bob_added) added = ok(ws_.add_file(bob_.id, kw::Place::folder(box), "bob.txt", "Bob's"));
    if (GetParam().folder_by_file) {
        fs::remove_all(company() / "Box");
        write(company() / "Box", "a file now");
    } else {
        fs::remove(company() / "Box" / "x.txt");
        fs::create_directory(company() / "Box" / "x.txt");
        write(company() / "Box" / "x.txt" / "inside.txt", "inside");
    }
    for (int pass = 0; pass < 3; ++pass) {
        host().scan_local();
        follow_signals(false);
    }

    const auto at = service().tree();
    if (GetParam().bob_added) {
        EXPECT_TRUE(live(added)) << "Bob's file went to the trash\n" << lines_.text();
        EXPECT_EQ(read(company() / "Box" / "bob.txt"), "Bob's");
        EXPECT_TRUE(at_service("a file now")) << lines_.text();
        EXPECT_TRUE(in_folder("a file now"));
    } else if (GetParam().folder_by_file) {
        EXPECT_FALSE(live(box));
        EXPECT_EQ(at.count("Company drive/Box") ? at.at("Company drive/Box") : "<none>", "a file now") << lines_.text();
    } else {
        EXPECT_EQ(at.count("Company drive/Box/x.txt") ? at.at("Company drive/Box/x.txt") : "<none>", "<dir>")
            << lines_.text();
        EXPECT_TRUE(at_service("inside"));
    }
    EXPECT_EQ(local(), at);
}

INSTANTIATE_TEST_SUITE_P(ItemFaults, ReplacedByTheOtherKind,
                         testing::Values(Replaced{"FolderByFile", true}, Replaced{"FileByFolder", false},
                                         Replaced{"FolderByFileWhileBobAddedToIt", true, true}),
                         param_name<Replaced>);

// ---------------------------------------------------------------------------
// Links and the host's own temporary files.

struct Link {
    const char* name;
    bool moved_out;  // the folder moved out and linked back; otherwise replaced by a link
};
std::ostream& operator<<(std::ostream& out, const Link& c) { return out << c.name; }

class FolderBecameALink : public DriveHostFixture, public testing::WithParamInterface<Link> {};

TEST_P(FolderBecameALink, NothingIsWrittenOrDeletedThroughIt) {
    const std::string team = ok(ws_.add_folder(alice_.id, kw::Place::company_drive(), "Team"));
    const std::string t = ok(ws_.add_file(alice_.id, kw::Place::folder(team), "t.txt", "t"));
    const std::string gone = ok(ws_.add_file(alice_.id, kw::Place::folder(team), "gone.txt", "gone"));
    ASSERT_EQ(host().enumerate_all(), Outcome::done);

    const fs::path outside = folders_.root() / "outside";
    if (GetParam().moved_out) {
        fs::rename(company() / "Team", outside);
    } else {
        fs::create_directories(outside);
        write(outside / "mine.txt", "mine, outside");
        fs::remove_all(company() / "Team");
    }
    fs::create_directory_symlink(outside, company() / "Team");
    const auto kept = tree(outside);

    ok(ws_.add_file(bob_.id, kw::Place::folder(team), "new.txt", "new"));
    ASSERT_TRUE(ws_.trash_as(bob_.id, gone).has_value());
    follow_signals(false);
    host().scan_local();
    restart().enumerate_all();
    host().scan_local();
    follow_signals(false);

    EXPECT_EQ(tree(outside), kept) << "written or deleted through the link";
    EXPECT_TRUE(live(team)) << "the link was taken for a deletion";
    EXPECT_TRUE(live(t));
    EXPECT_TRUE(fs::is_symlink(company() / "Team"));
    EXPECT_TRUE(lines_.any("Company drive/Team")) << lines_.text();
}

INSTANTIATE_TEST_SUITE_P(ItemFaults, FolderBecameALink,
                         testing::Values(Link{"ReplacedByALinkOutside", false}, Link{"MovedOutAndLinkedBack", true}),
                         param_name<Link>);

TEST_F(ItemFaultsTest, APersonsFilesNamedLikeTheHostsOwnAreServed) {
    ASSERT_EQ(host().enumerate_all(), Outcome::done);
    write(company() / ".korvane-notes.txt", "notes");
    host().scan_local();
    EXPECT_EQ(service().tree()["Company drive/.korvane-notes.txt"], "notes");
    ok(ws_.add_file(bob_.id, kw::Place::company_drive(), ".korvane-plan.txt", "plan"));
    follow_signals(false);
    EXPECT_EQ(read(company() / ".korvane-plan.txt"), "plan");

    // A start keeps them.
    restart().enumerate_all();
    host().scan_local();
    EXPECT_EQ(read(company() / ".korvane-notes.txt"), "notes");
    EXPECT_EQ(read(company() / ".korvane-plan.txt"), "plan");
    EXPECT_EQ(local(), service().tree());
}

TEST_F(ItemFaultsTest, TemporaryFilesArePrivateAndStayOnTheDrivesFileSystem) {
    const fs::path tmp = folders_.root() / "tmp";
    // The program's set-up: the extension's temporary folder is the host's
    // private staging folder beside the Drives.
    const fs::path staging = folder().parent_path() / ".korvane-temporary";
    write(tmp / "left by someone", "x");
    fs::create_directories(staging);
    write(staging / "fetched-1", "left by a crash");
    ASSERT_EQ(korvane_drive_host::prepare_staging(staging), std::nullopt);
    EXPECT_TRUE(fs::is_empty(staging));
    EXPECT_EQ(fs::status(staging).permissions() & fs::perms::all, fs::perms::owner_all);
    fs::remove(tmp / "left by someone");
    ::setenv("TMPDIR", staging.c_str(), 1);
    ASSERT_EQ(host().enumerate_all(), Outcome::done);
    const std::string id = ok(ws_.add_file(bob_.id, kw::Place::company_drive(), "big.bin", pattern(1 << 20, 3)));
    const std::string missing = ok(ws_.add_file(bob_.id, kw::Place::company_drive(), "missing.bin", "m"));
    kw::Fault slow;
    slow.method = "GET";
    slow.path = "/nodes/" + id + "/download";
    slow.delay = 1s;
    ws_.add_fault(slow);
    kw::Fault gone;
    gone.method = "GET";
    gone.path = "/nodes/" + missing + "/download";
    gone.status = 404;
    gone.message = "no such node";
    ws_.add_fault(gone);

    const std::vector<fs::path> everywhere{folders_.root() / "home", folders_.root() / "data", tmp};
    const auto before = files_under(everywhere);
    std::optional<fs::path> staged;
    struct stat file {}, parent {};
    std::thread watch([&] {
        staged = wait_for_new_file(everywhere, before);
        if (!staged) return;
        ::lstat(staged->c_str(), &file);
        ::lstat(staged->parent_path().c_str(), &parent);
    });
    follow_signals(false);
    watch.join();
    ASSERT_TRUE(staged) << "the download was never staged";
    const bool in_tmpdir = staged->lexically_relative(tmp).string().rfind("..", 0) != 0;
    EXPECT_FALSE(in_tmpdir) << *staged << " is in $TMPDIR";
    EXPECT_TRUE((file.st_mode & 077) == 0 || (parent.st_mode & 077) == 0)
        << *staged << " is open to others: " << std::oct << (file.st_mode & 0777) << " in " << (parent.st_mode & 0777);

    EXPECT_TRUE(korvane_drive_host::path_within(staged->string(), staging.string())) << *staged;

    // An upload and a failed fetch leave nothing in the shared temporary folder.
    write(company() / "up.txt", "up");
    host().scan_local();
    EXPECT_TRUE(at_service("up"));
    EXPECT_EQ(files_under({tmp}), std::set<fs::path>{});
}

// ---------------------------------------------------------------------------
// A file moved here while Bob changed it, or moved into folders made here.

TEST_F(ItemFaultsTest, AFileMovedHereWhileBobEditedItGetsHisVersionAfterTheMove) {
    const std::string team = ok(ws_.add_folder(alice_.id, kw::Place::company_drive(), "Team"));
    const std::string f = ok(ws_.add_file(alice_.id, kw::Place::folder(team), "f.txt", "first"));
    ASSERT_EQ(host().enumerate_all(), Outcome::done);
    ok(ws_.save_as(bob_.id, f, "Bob's version"));
    fs::rename(company() / "Team" / "f.txt", company() / "Team" / "g.txt");
    // The edit arrives while the file is away from its path; the move goes up next.
    follow_signals(false);
    host().scan_local();
    EXPECT_EQ(ok(ws_.node_as(alice_.id, f)).at("name"), "g.txt");
    EXPECT_EQ(ok(ws_.content(f)), "Bob's version");
    EXPECT_EQ(read(company() / "Team" / "g.txt"), "Bob's version") << lines_.text();
    EXPECT_EQ(local(), service().tree());
}

TEST_F(ItemFaultsTest, AFileMovedIntoFoldersMadeHereKeepsItsItem) {
    const std::string team = ok(ws_.add_folder(alice_.id, kw::Place::company_drive(), "Team"));
    const std::string f = ok(ws_.add_file(alice_.id, kw::Place::folder(team), "f.txt", "first"));
    ASSERT_EQ(host().enumerate_all(), Outcome::done);
    fs::create_directories(company() / "Team" / "New" / "Deeper");
    fs::rename(company() / "Team" / "f.txt", company() / "Team" / "New" / "Deeper" / "f.txt");
    clear_request_log();
    host().scan_local();
    ASSERT_TRUE(live(f)) << lines_.text();
    EXPECT_EQ(read(company() / "Team" / "New" / "Deeper" / "f.txt"), "first");
    for (const auto& request : drive_writes()) EXPECT_EQ(request.find("DELETE"), std::string::npos) << request;
    const auto at = service().tree();
    EXPECT_EQ(at.count("Company drive/Team/New/Deeper/f.txt") ? at.at("Company drive/Team/New/Deeper/f.txt") : "<none>",
              "first");
    EXPECT_EQ(local(), at);
}

TEST_F(ItemFaultsTest, AFileRenamedTheMomentItsUpdateIsPlacedKeepsItsItem) {
    const std::string team = ok(ws_.add_folder(alice_.id, kw::Place::company_drive(), "Team"));
    const std::string f = ok(ws_.add_file(alice_.id, kw::Place::folder(team), "f.txt", "first"));
    ASSERT_EQ(host().enumerate_all(), Outcome::done);
    ok(ws_.save_as(bob_.id, f, "Bob's version"));
    const auto dir = company() / "Team";
    AFTER_RENAME = [&](int, const char* to, unsigned) {
        if (std::string(to) != "f.txt") return;
        AFTER_RENAME = nullptr;
        fs::rename(dir / "f.txt", dir / "g.txt");
    };
    follow_signals(false);
    AFTER_RENAME = nullptr;
    ASSERT_EQ(read(dir / "g.txt"), "Bob's version") << lines_.text();
    clear_request_log();
    host().scan_local();

    EXPECT_TRUE(live(f)) << "the item went to the trash\n" << lines_.text();
    EXPECT_EQ(ok(ws_.node_as(alice_.id, f)).at("name"), "g.txt");
    for (const auto& request : drive_writes()) EXPECT_EQ(request.find("DELETE"), std::string::npos) << request;
    EXPECT_EQ(local(), service().tree());
}

// ---------------------------------------------------------------------------
// Saves by renaming the old file away, and a new file where an item was
// moved away from on purpose.

struct MovedAway {
    const char* name;
    // Where the item goes first, beside or below Team.
    std::string aside;
    // The aside file is gone again (an editor's save) before the next scan.
    bool aside_removed;
    // The new file was written a minute after the rename.
    bool late = false;
    // The new file is the item's new version (else a new item).
    bool same_item = false;
};
std::ostream& operator<<(std::ostream& out, const MovedAway& c) { return out << c.name; }

class NewFileWhereAnItemWas : public DriveHostFixture, public testing::WithParamInterface<MovedAway> {};

TEST_P(NewFileWhereAnItemWas, IsAnEditOnlyWhenWrittenWithinSecondsOfARenameBeside) {
    const MovedAway& c = GetParam();
    const std::string team = ok(ws_.add_folder(alice_.id, kw::Place::company_drive(), "Team"));
    ok(ws_.add_folder(alice_.id, kw::Place::folder(team), "Archive"));
    const std::string x = ok(ws_.add_file(alice_.id, kw::Place::folder(team), "x.txt", "first"));
    ASSERT_EQ(host().enumerate_all(), Outcome::done);
    const auto dir = company() / "Team";
    clear_request_log();

    fs::rename(dir / "x.txt", dir / c.aside);
    host().scan_local();
    write(dir / "x.txt", "second");
    if (c.late) fs::last_write_time(dir / "x.txt", fs::last_write_time(dir / "x.txt") + std::chrono::minutes(1));
    if (c.aside_removed) fs::remove(dir / c.aside);
    host().scan_local();
    follow_signals(false);

    std::map<std::string, std::string> expected{
        {"My drive", "<dir>"},           {"Company drive", "<dir>"},
        {"Shared with me", "<dir>"},     {"Company drive/Team", "<dir>"},
        {"Company drive/Team/Archive", "<dir>"}, {"Company drive/Team/x.txt", "second"}};
    if (c.same_item) {
        // The same item, with its id and history, holds the new bytes.
        ASSERT_TRUE(live(x)) << "the item went to the trash\n" << lines_.text();
        for (const auto& request : drive_writes()) EXPECT_EQ(request.find("DELETE"), std::string::npos) << request;
        EXPECT_EQ(ok(ws_.node_as(alice_.id, x)).at("name"), "x.txt");
        EXPECT_EQ(ok(ws_.content(x)), "second");
    } else if (c.aside_removed) {
        // The person deleted the item; the new file is a new item.
        EXPECT_FALSE(live(x)) << lines_.text();
        EXPECT_TRUE(lines_.any("sent new Company drive/Team/x.txt")) << lines_.text();
    } else {
        // The moved item stays where the person put it; the new file is new.
        ASSERT_TRUE(live(x)) << "the item went to the trash\n" << lines_.text();
        EXPECT_EQ(ok(ws_.content(x)), "first") << lines_.text();
        expected["Company drive/Team/" + c.aside] = "first";
    }
    EXPECT_EQ(service().tree(), expected);
    EXPECT_EQ(local(), expected);
}

INSTANTIATE_TEST_SUITE_P(
    ItemFaults, NewFileWhereAnItemWas,
    testing::Values(MovedAway{"BackupRenameSave", "x.txt~", true, false, true},
                    MovedAway{"ItemMovedIntoAFolder", "Archive/x.txt", false},
                    MovedAway{"ItemRenamedBeside", "y.txt", false},
                    MovedAway{"ItemMovedIntoAFolderAndDeletedThere", "Archive/x.txt", true},
                    MovedAway{"RenamedBesideAndDeletedAMinuteBeforeTheNewFile", "x.txt~", true, true}),
    param_name<MovedAway>);

// ---------------------------------------------------------------------------
// A feed entry written before a move this host sent.

// An item as the feed told it before: another name, an older metadata version.
class EarlierItem final : public fileprovider::Item {
public:
    EarlierItem(fileprovider::ItemPointer now, std::string name) : now_(std::move(now)), name_(std::move(name)) {}
    fileprovider::ItemIdentifier item_identifier() const override { return now_->item_identifier(); }
    fileprovider::ItemIdentifier parent_item_identifier() const override { return now_->parent_item_identifier(); }
    std::string filename() const override { return name_; }
    fileprovider::ItemVersion item_version() const override {
        return {now_->item_version().content_version, foundation::utf8_bytes("an earlier one")};
    }
    std::optional<std::int64_t> document_size() const override { return now_->document_size(); }
    std::optional<korvane_platform::contenttypes::UTType> content_type() const override { return now_->content_type(); }
    fileprovider::ItemCapabilities capabilities() const override { return now_->capabilities(); }

private:
    fileprovider::ItemPointer now_;
    std::string name_;
};

// The real extension, but the feed first repeats one item under its former
// name, or gives an item again as it was when `as_now` took it.
class FeedWithAnEarlierEntry final : public fileprovider::ReplicatedExtension {
public:
    FeedWithAnEarlierEntry(std::shared_ptr<fileprovider::ReplicatedExtension> real, std::string id = {},
                           std::string name = {})
        : real_(std::move(real)), id_(std::move(id)), name_(std::move(name)) {}
    fileprovider::ItemPointer as_now(const std::string& id) {
        std::promise<fileprovider::ItemPointer> answer;
        real_->item(id, {}, [&](auto item, auto) { answer.set_value(std::move(item)); });
        return answer.get_future().get();
    }
    void invalidate() override { real_->invalidate(); }
    fileprovider::ProgressPointer item(const fileprovider::ItemIdentifier& i, const fileprovider::Request& r,
                                       fileprovider::ItemCompletion c) override {
        return real_->item(i, r, std::move(c));
    }
    fileprovider::ProgressPointer fetch_contents(const fileprovider::ItemIdentifier& i,
                                                 std::optional<fileprovider::ItemVersion> v,
                                                 const fileprovider::Request& r, fileprovider::FetchCompletion c) override {
        return real_->fetch_contents(i, std::move(v), r, std::move(c));
    }
    fileprovider::ProgressPointer create_item(fileprovider::ItemPointer t, fileprovider::ItemFields f,
                                              std::optional<std::filesystem::path> p, fileprovider::CreateItemOptions o,
                                              const fileprovider::Request& r, fileprovider::ChangeCompletion c) override {
        return real_->create_item(std::move(t), f, std::move(p), o, r, std::move(c));
    }
    fileprovider::ProgressPointer modify_item(fileprovider::ItemPointer i, fileprovider::ItemVersion v,
                                              fileprovider::ItemFields f, std::optional<std::filesystem::path> p,
                                              fileprovider::ModifyItemOptions o, const fileprovider::Request& r,
                                              fileprovider::ChangeCompletion c) override {
        return real_->modify_item(std::move(i), std::move(v), f, std::move(p), o, r, std::move(c));
    }
    fileprovider::ProgressPointer delete_item(const fileprovider::ItemIdentifier& i, fileprovider::ItemVersion v,
                                              fileprovider::DeleteItemOptions o, const fileprovider::Request& r,
                                              fileprovider::DeleteCompletion c) override {
        return real_->delete_item(i, std::move(v), o, r, std::move(c));
    }
    tl::expected<std::shared_ptr<fileprovider::Enumerator>, foundation::Error> enumerator(
        const fileprovider::ItemIdentifier& container, const fileprovider::Request& r) override {
        auto real = real_->enumerator(container, r);
        if (!real || container != fileprovider::WORKING_SET_CONTAINER_ITEM_IDENTIFIER) return real;
        return std::make_shared<Changes>(*real, this);
    }
    bool repeat = false;
    // Given once more at the end of the next change enumeration.
    fileprovider::ItemPointer given_again;

private:
    class Observer final : public fileprovider::ChangeObserver {
    public:
        Observer(std::shared_ptr<fileprovider::ChangeObserver> real, FeedWithAnEarlierEntry* owner)
            : real_(std::move(real)), owner_(owner) {}
        void did_update(std::vector<fileprovider::ItemPointer> items) override {
            std::vector<fileprovider::ItemPointer> out;
            for (auto& item : items) {
                if (owner_->repeat && item->item_identifier() == owner_->id_) {
                    out.push_back(std::make_shared<EarlierItem>(item, owner_->name_));
                    owner_->repeat = false;
                }
                out.push_back(std::move(item));
            }
            real_->did_update(std::move(out));
        }
        void did_delete_items(std::vector<fileprovider::ItemIdentifier> ids) override {
            real_->did_delete_items(std::move(ids));
        }
        void finish_enumerating_changes(fileprovider::SyncAnchor a, bool more) override {
            if (owner_->given_again) real_->did_update({std::exchange(owner_->given_again, nullptr)});
            real_->finish_enumerating_changes(std::move(a), more);
        }
        void finish_enumerating_with_error(foundation::Error e) override {
            real_->finish_enumerating_with_error(std::move(e));
        }

    private:
        std::shared_ptr<fileprovider::ChangeObserver> real_;
        FeedWithAnEarlierEntry* owner_;
    };
    class Changes final : public fileprovider::Enumerator {
    public:
        Changes(std::shared_ptr<fileprovider::Enumerator> real, FeedWithAnEarlierEntry* owner)
            : real_(std::move(real)), owner_(owner) {}
        void invalidate() override { real_->invalidate(); }
        void enumerate_items(std::shared_ptr<fileprovider::EnumerationObserver> o, fileprovider::Page p) override {
            real_->enumerate_items(std::move(o), std::move(p));
        }
        void enumerate_changes(std::shared_ptr<fileprovider::ChangeObserver> o, fileprovider::SyncAnchor a) override {
            real_->enumerate_changes(std::make_shared<Observer>(std::move(o), owner_), std::move(a));
        }
        void current_sync_anchor(std::function<void(std::optional<fileprovider::SyncAnchor>)> c) override {
            real_->current_sync_anchor(std::move(c));
        }

    private:
        std::shared_ptr<fileprovider::Enumerator> real_;
        FeedWithAnEarlierEntry* owner_;
    };

    std::shared_ptr<fileprovider::ReplicatedExtension> real_;
    std::string id_, name_;
};

TEST_F(ItemFaultsTest, AFeedEntryFromBeforeAMoveSentHereNeverMovesTheFileBack) {
    const std::string team = ok(ws_.add_folder(alice_.id, kw::Place::company_drive(), "Team"));
    const std::string o = ok(ws_.add_file(alice_.id, kw::Place::folder(team), "o.txt", "first"));
    FeedWithAnEarlierEntry* feed = nullptr;
    wrap_extension_ = [&](std::shared_ptr<fileprovider::ReplicatedExtension> real) {
        auto wrapped = std::make_shared<FeedWithAnEarlierEntry>(std::move(real), o, "o.txt");
        feed = wrapped.get();
        return wrapped;
    };
    ASSERT_EQ(host().enumerate_all(), Outcome::done);
    // Bob edits; the person renames before the host reads the feed, and the
    // host sends the move; the feed then tells Bob's edit under the old name.
    ok(ws_.save_as(bob_.id, o, "Bob's edit"));
    fs::rename(company() / "Team" / "o.txt", company() / "Team" / "r.txt");
    host().scan_local();
    ASSERT_EQ(ok(ws_.node_as(alice_.id, o)).at("name"), "r.txt") << lines_.text();
    feed->repeat = true;
    follow_signals(false);

    EXPECT_FALSE(lines_.any("to Company drive/Team/o.txt")) << lines_.text();
    EXPECT_FALSE(feed->repeat) << "the earlier entry was not given";
    EXPECT_EQ(read(company() / "Team" / "r.txt"), "Bob's edit") << lines_.text();
    EXPECT_FALSE(fs::exists(company() / "Team" / "o.txt"));
    EXPECT_EQ(ok(ws_.node_as(alice_.id, o)).at("name"), "r.txt");
    EXPECT_EQ(local(), service().tree());
}

// ---------------------------------------------------------------------------
// Items the service no longer has, batches that fail halfway, back-off.

struct GoneFolder {
    const char* name;
    bool unsent_file;
};
std::ostream& operator<<(std::ostream& out, const GoneFolder& c) { return out << c.name; }

class FolderGoneAtTheService : public DriveHostFixture, public testing::WithParamInterface<GoneFolder> {};

TEST_P(FolderGoneAtTheService, IsRemovedOrSentAgainNotAskedForever) {
    const std::string h = ok(ws_.add_folder(alice_.id, kw::Place::company_drive(), "H"));
    ASSERT_EQ(host().enumerate_all(), Outcome::done);
    ASSERT_TRUE(ws_.trash_as(bob_.id, h).has_value());
    if (GetParam().unsent_file) write(company() / "H" / "mine.txt", "mine, unsent");

    // The folder is asked for (a signal for it) before the feed says it is gone.
    host().list_container(h);
    host().scan_local();
    if (GetParam().unsent_file) {
        EXPECT_TRUE(in_folder("mine, unsent"));
        EXPECT_TRUE(at_service("mine, unsent")) << lines_.text();
    } else {
        EXPECT_FALSE(fs::exists(company() / "H")) << lines_.text();
    }
    clear_request_log();
    host().list_container(h);
    host().scan_local();
    for (const auto& entry : ws_.request_log())
        EXPECT_EQ(entry.target.find(h), std::string::npos) << entry.method << " " << entry.target;
}

INSTANTIATE_TEST_SUITE_P(ItemFaults, FolderGoneAtTheService,
                         testing::Values(GoneFolder{"Empty", false}, GoneFolder{"HoldingAnUnsentFile", true}),
                         param_name<GoneFolder>);

TEST_F(ItemFaultsTest, AFileTrashedBeforeItsFolderIsListedGoesHereToo) {
    const std::string team = ok(ws_.add_folder(alice_.id, kw::Place::company_drive(), "Team"));
    const std::string x = ok(ws_.add_file(bob_.id, kw::Place::folder(team), "x.txt", "x"));
    ok(ws_.add_file(bob_.id, kw::Place::folder(team), "y.txt", "y"));
    ASSERT_EQ(host().enumerate_all(), Outcome::done);
    ASSERT_TRUE(ws_.trash_as(bob_.id, x).has_value());
    // The folder is listed (a signal for it, a file put back there) before
    // the feed tells of the trash.
    host().list_container(team);
    follow_signals(false);
    EXPECT_FALSE(fs::exists(company() / "Team" / "x.txt")) << lines_.text();
    EXPECT_EQ(read(company() / "Team" / "y.txt"), "y");
    EXPECT_EQ(local(), service().tree());
}

TEST_F(ItemFaultsTest, ABatchWithAFetchThatFailsLosesNothingElse) {
    const std::string team = ok(ws_.add_folder(alice_.id, kw::Place::company_drive(), "Team"));
    const std::string t1 = ok(ws_.add_file(alice_.id, kw::Place::folder(team), "t1.txt", "t1"));
    ASSERT_EQ(host().enumerate_all(), Outcome::done);
    // Bob edits t1 and adds o004; t1 goes to the trash between the host's
    // reading of the feed and its fetch, which answers 404.
    ok(ws_.save_as(bob_.id, t1, "t1, Bob's edit"));
    ok(ws_.add_file(bob_.id, kw::Place::folder(team), "o004.txt", "o004"));
    ws_.add_fault(download_not_found(t1));
    follow_signals(false);
    ASSERT_TRUE(ws_.trash_as(bob_.id, t1).has_value());
    ws_.clear_faults();

    // The next signal at the latest brings what the failed batch held.
    follow_signals(false);
    EXPECT_EQ(read(company() / "Team" / "o004.txt"), "o004") << lines_.text();
    EXPECT_FALSE(fs::exists(company() / "Team" / "t1.txt"));
    EXPECT_EQ(local(), service().tree());
}

TEST_F(ItemFaultsTest, ASignalEndsTheWaitAfterAFault) {
    ok(ws_.add_file(alice_.id, kw::Place::personal(), "a.txt", "a"));
    auto o = options();
    o.first_retry = std::chrono::minutes(5);
    restart(o);
    kw::Fault unreachable;
    unreachable.path = "/files/api/v1/";
    unreachable.times = 1000000;
    unreachable.drop = true;
    ws_.add_fault(unreachable);
    host().start();
    ASSERT_TRUE(lines_.wait_for("trying again later")) << lines_.text();
    ws_.clear_faults();

    // The app's working-set signal: the host tries at once instead of after
    // five minutes. (Signalled again while the host may still be between its
    // line and its wait, as the app signals again later.)
    bool tried = false;
    for (int signals = 0; signals < 30 && !tried; ++signals) {
        host().request_changes();
        tried = lines_.wait_for("enumerated the Drive", 1s);
    }
    ASSERT_TRUE(tried) << lines_.text();
    host().wait_idle();
    EXPECT_EQ(read(mine() / "a.txt"), "a");
}

// ---------------------------------------------------------------------------
// A download answered 404 while the item is live is that item's failure:
// retried, and never taken for a deletion that lets our copy go up as new.

struct LiveButNotFound {
    const char* name;
    bool record_lost;  // otherwise the first enumeration, by the worker
};
std::ostream& operator<<(std::ostream& out, const LiveButNotFound& c) { return out << c.name; }

class DownloadAnswered404ForALiveItem : public DriveHostFixture,
                                        public testing::WithParamInterface<LiveButNotFound> {};

TEST_P(DownloadAnswered404ForALiveItem, IsRetriedAndNeverSentAsNew) {
    const std::string team = ok(ws_.add_folder(alice_.id, kw::Place::company_drive(), "Team"));
    const std::string x = ok(ws_.add_file(bob_.id, kw::Place::folder(team), "x.bin", "x, Bob's"));
    if (GetParam().record_lost) {
        ASSERT_EQ(host().enumerate_all(), Outcome::done);
        host_.reset();
        fs::remove(record_file());
    }
    ws_.add_fault(download_not_found(x));
    clear_request_log();
    auto o = options();
    o.first_retry = 100ms;
    if (GetParam().record_lost) {
        restart(o).enumerate_all();
        host().scan_local();
        EXPECT_EQ(drive_writes(), std::vector<std::string>{}) << "our copy went up as new";
    } else {
        restart(o).start();
    }
    EXPECT_TRUE(lines_.wait_for("Company drive/Team/x.bin", 10s)) << lines_.text();
    EXPECT_FALSE(lines_.any("no longer on the Drive")) << lines_.text();

    // The fault goes; the item comes without a restart.
    ws_.clear_faults();
    if (GetParam().record_lost) host().start();
    EXPECT_TRUE(eventually([&] { return fs::exists(company() / "Team" / "x.bin"); }, 10s)) << lines_.text();
    host().wait_idle();
    EXPECT_EQ(read(company() / "Team" / "x.bin"), "x, Bob's");
    EXPECT_EQ(drive_writes(), std::vector<std::string>{});
    EXPECT_EQ(local(), service().tree());
}

INSTANTIATE_TEST_SUITE_P(ItemFaults, DownloadAnswered404ForALiveItem,
                         testing::Values(LiveButNotFound{"InTheFirstEnumeration", false},
                                         LiveButNotFound{"AfterTheRecordWasLost", true}),
                         param_name<LiveButNotFound>);

// ---------------------------------------------------------------------------
// One item whose download or upload answers 500 every time (-1004, the
// engine's Offline) is that item's failure while the service answers the
// rest: logged once with its path, and everything else goes both ways.

struct ServerError {
    const char* name;
    bool upload;  // otherwise Bob's new file's download
};
std::ostream& operator<<(std::ostream& out, const ServerError& c) { return out << c.name; }

class OneItemAnswers500 : public DriveHostFixture, public testing::WithParamInterface<ServerError> {};

TEST_P(OneItemAnswers500, StopsNothingElse) {
    const bool upload = GetParam().upload;
    const std::string team = ok(ws_.add_folder(alice_.id, kw::Place::company_drive(), "Team"));
    const std::string a = ok(ws_.add_file(alice_.id, kw::Place::folder(team), "a.txt", "a"));
    auto o = options();
    o.first_retry = 100ms;
    restart(o).start();
    host().wait_idle();
    ASSERT_EQ(read(company() / "Team" / "a.txt"), "a");

    kw::Fault broken;
    broken.times = 1000000;
    broken.status = 500;
    broken.message = "damaged";
    std::string named;
    if (upload) {
        broken.method = "PATCH";
        broken.path = "/uploads";
        named = "Company drive/Team/a.txt";
    } else {
        const std::string bad = ok(ws_.add_file(bob_.id, kw::Place::folder(team), "bad.bin", "damaged copy"));
        broken.method = "GET";
        broken.path = "/nodes/" + bad + "/download";
        named = "Company drive/Team/bad.bin";
    }
    ws_.add_fault(broken);
    host().request_changes();
    ok(ws_.add_file(bob_.id, kw::Place::folder(team), "good.txt", "Bob's good file"));
    write(company() / "Team" / "a.txt", "a, edited here");
    write(company() / "Team" / "n.txt", "new here");
    // Signals as the app sends them, only more often.
    for (int i = 0; i < 30; ++i) {
        host().request_changes();
        std::this_thread::sleep_for(100ms);
    }
    EXPECT_TRUE(eventually([&] { return in_folder("Bob's good file"); }, 10s)) << lines_.text();
    if (!upload) {
        EXPECT_TRUE(eventually([&] { return ok(ws_.content(a)) == "a, edited here" && at_service("new here"); }, 10s))
            << lines_.text();
    }
    EXPECT_FALSE(lines_.any("out of reach")) << lines_.text();
    const auto lines = lines_.all();
    EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                            [&](const std::string& l) { return l.find(named) != std::string::npos; }),
              1)
        << lines_.text();
    if (HasFailure()) return;  // the worker may be stuck behind the fault
    host().wait_idle();

    // The fault goes: a later try brings it.
    ws_.clear_faults();
    host().request_changes();
    host().request_scan();
    EXPECT_TRUE(eventually(
        [&] { return ok(ws_.content(a)) == "a, edited here" && in_folder("damaged copy") == !upload; }, 20s))
        << lines_.text();
    host().wait_idle();
    EXPECT_EQ(local(), service().tree()) << lines_.text();
}

INSTANTIATE_TEST_SUITE_P(ItemFaults, OneItemAnswers500,
                         testing::Values(ServerError{"Download", false}, ServerError{"Upload", true}),
                         param_name<ServerError>);

TEST_F(ItemFaultsTest, OutOfReachTheFolderIsStillScannedAndSaidOnce) {
    const std::string a = ok(ws_.add_file(alice_.id, kw::Place::company_drive(), "a.txt", "a"));
    auto o = options();
    o.first_retry = 100ms;
    ASSERT_EQ(restart(o).enumerate_all(), Outcome::done);
    write(company() / "a.txt", "a, edited here");
    kw::Fault unreachable;
    unreachable.path = "/files/api/v1/";
    unreachable.times = 1000000;
    unreachable.drop = true;
    ws_.add_fault(unreachable);
    clear_request_log();
    host().start();
    // Local work that can't reach the service fails the same way, but it is tried.
    EXPECT_TRUE(eventually([&] { return requested("POST", "/uploads"); }, 10s)) << requests() << lines_.text();
    std::this_thread::sleep_for(1s);
    const auto lines = lines_.all();
    EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                            [](const std::string& l) { return l.find("out of reach") != std::string::npos; }),
              1)
        << lines_.text();
    ws_.clear_faults();
    host().request_changes();
    EXPECT_TRUE(eventually([&] { return ok(ws_.content(a)) == "a, edited here"; }, 20s)) << lines_.text();
    host().wait_idle();
    EXPECT_EQ(local(), service().tree());
}

// ---------------------------------------------------------------------------
// A folder whose listing fails every time holds back only what is new under
// it, and says so; across a restart too.

TEST_F(ItemFaultsTest, AFolderThatCantBeListedHoldsBackOnlyWhatIsNewUnderIt) {
    const std::string team = ok(ws_.add_folder(alice_.id, kw::Place::company_drive(), "Team"));
    ok(ws_.add_file(alice_.id, kw::Place::folder(team), "t.txt", "t"));
    ws_.add_fault(lasting_get_fault("/shared-with-me", 400, "listing refused"));
    for (int start = 0; start < 2; ++start) {
        SCOPED_TRACE(start == 0 ? "first start" : "after a restart");
        const std::string name = "new" + std::to_string(start) + ".txt";
        const std::string bytes = "new here, " + std::to_string(start);
        restart().enumerate_all();
        write(company() / "Team" / name, bytes);
        write(folder() / "Shared with me" / "held.txt", "held here");
        host().scan_local();
        const auto at = service().tree();
        const std::string path = "Company drive/Team/" + name;
        EXPECT_EQ(at.count(path) ? at.at(path) : "<none>", bytes) << lines_.text();
        EXPECT_FALSE(at_service("held here"));
    }
    EXPECT_TRUE(lines_.any("Shared with me/held.txt is not sent yet: Shared with me couldn't be listed"))
        << lines_.text();
    const auto lines = lines_.all();
    EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                            [](const std::string& l) { return l.find("held.txt") != std::string::npos; }),
              2)  // once per start
        << lines_.text();
}

// ---------------------------------------------------------------------------
// One item that can't be placed (Bob adds to a folder replaced here by a
// link): just its folder is listed again, less and less often, whatever
// the scans and the signals do.

TEST_F(ItemFaultsTest, AnItemThatCantBePlacedIsRetriedAloneAndLessOften) {
    const std::string team = ok(ws_.add_folder(alice_.id, kw::Place::company_drive(), "Team"));
    ok(ws_.add_file(alice_.id, kw::Place::folder(team), "t.txt", "t"));
    std::vector<std::string> others;
    for (int i = 0; i < 10; ++i)
        others.push_back(ok(ws_.add_folder(alice_.id, kw::Place::company_drive(), "F" + std::to_string(i))));
    ASSERT_EQ(host().enumerate_all(), Outcome::done);
    const fs::path outside = folders_.root() / "outside";
    fs::rename(company() / "Team", outside);
    fs::create_directory_symlink(outside, company() / "Team");
    ok(ws_.add_file(bob_.id, kw::Place::folder(team), "new.txt", "new"));

    auto o = options();
    o.first_retry = 100ms;
    restart(o);
    clear_request_log();
    host().start();
    for (int i = 0; i < 40; ++i) {
        host().request_changes();
        std::this_thread::sleep_for(100ms);
    }
    host().wait_idle();  // a wait after an item that failed counts as idle
    std::size_t listings = 0, of_team = 0, of_others = 0;
    for (const auto& entry : ws_.request_log()) {
        if (entry.method != "GET" || entry.target.find("/nodes?") == std::string::npos) continue;
        ++listings;
        if (entry.target.find(team) != std::string::npos) ++of_team;
        for (const auto& id : others)
            if (entry.target.find(id) != std::string::npos) ++of_others;
    }
    // The start's enumeration lists each folder once; then Team alone, after
    // waits of 0.1, 0.2, 0.4, 0.8, 1.6 s...
    EXPECT_LE(of_others, others.size()) << requests();
    EXPECT_LE(of_team, 8u) << requests();
    EXPECT_LE(listings, 2 + others.size() + 8) << requests();
    EXPECT_TRUE(fs::is_symlink(company() / "Team"));
    EXPECT_EQ(tree(outside), (std::map<std::string, std::string>{{"t.txt", "t"}}));
}

// ---------------------------------------------------------------------------
// Feed entries older than what the service holds now.

struct StaleEntry {
    const char* name;
    // The person moves x from Company drive/Team/Docs into My drive/Own (sent).
    bool moved_here;
    // What Bob does then, with x's id and Team's.
    std::function<void(kw::Workspace&, const kw::SeededUser&, const std::string&, const std::string&)> bob;
    // Where x is in the end, with its bytes; nothing when it is gone.
    std::optional<std::pair<std::string, std::string>> ends;
    // The person edits x in My drive/Own before the feed is read.
    bool unsent_edit = false;
};
std::ostream& operator<<(std::ostream& out, const StaleEntry& c) { return out << c.name; }

class StaleFeedEntry : public DriveHostFixture, public testing::WithParamInterface<StaleEntry> {};

TEST_P(StaleFeedEntry, NeverMovesAFileBackAndNeverCrashes) {
    const StaleEntry& c = GetParam();
    const std::string team = ok(ws_.add_folder(alice_.id, kw::Place::company_drive(), "Team"));
    const std::string docs = ok(ws_.add_folder(alice_.id, kw::Place::folder(team), "Docs"));
    ok(ws_.add_folder(alice_.id, kw::Place::personal(), "Own"));
    FeedWithAnEarlierEntry* feed = nullptr;
    wrap_extension_ = [&](std::shared_ptr<fileprovider::ReplicatedExtension> real) {
        auto wrapped = std::make_shared<FeedWithAnEarlierEntry>(std::move(real));
        feed = wrapped.get();
        return wrapped;
    };
    ASSERT_EQ(host().enumerate_all(), Outcome::done);
    const std::string x = ok(ws_.add_file(bob_.id, kw::Place::folder(docs), "x.txt", "Bob's x"));
    follow_signals();
    ASSERT_EQ(read(company() / "Team/Docs/x.txt"), "Bob's x") << lines_.text();
    // The feed's entry for x as it is now, given again after what follows.
    const auto entry = feed->as_now(x);
    ASSERT_TRUE(entry);

    if (c.moved_here) {
        fs::rename(company() / "Team/Docs/x.txt", mine() / "Own/x.txt");
        host().scan_local();
        ASSERT_TRUE(lines_.any("sent the move of Company drive/Team/Docs/x.txt to My drive/Own/x.txt"))
            << lines_.text();
    }
    if (c.bob) c.bob(ws_, bob_, x, team);
    if (c.unsent_edit) write(mine() / "Own/x.txt", "the person's edit");
    clear_request_log();
    feed->given_again = entry;
    follow_signals(false);
    EXPECT_FALSE(feed->given_again) << "the old entry was not given";
    host().scan_local();
    follow_signals(false);

    EXPECT_FALSE(lines_.any("to Company drive/Team/Docs/x.txt")) << lines_.text();
    const auto at_service = service().tree();
    if (c.ends) {
        EXPECT_EQ(read(folder() / c.ends->first), c.ends->second) << lines_.text();
        EXPECT_EQ(at_service.count(c.ends->first) ? at_service.at(c.ends->first) : "", c.ends->second);
    }
    if (!c.unsent_edit) {
        EXPECT_EQ(drive_writes(), std::vector<std::string>{}) << lines_.text();
    }
    EXPECT_EQ(local(), at_service) << lines_.text();
}

void trash(kw::Workspace& ws, const kw::SeededUser& bob, const std::string& x, const std::string&) {
    EXPECT_TRUE(ws.trash_as(bob.id, x).has_value());
}

INSTANTIATE_TEST_SUITE_P(
    ItemFaults, StaleFeedEntry,
    testing::Values(
        StaleEntry{"FromBeforeThisComputersMove", true, nullptr,
                   std::pair<std::string, std::string>{"My drive/Own/x.txt", "Bob's x"}},
        StaleEntry{"FromBeforeAnotherPersonsRename", false,
                   [](kw::Workspace& ws, const kw::SeededUser& bob, const std::string& x, const std::string&) {
                       EXPECT_TRUE(ws.rename_as(bob.id, x, "o.txt").has_value());
                   },
                   std::pair<std::string, std::string>{"Company drive/Team/Docs/o.txt", "Bob's x"}},
        StaleEntry{"FromBeforeAnotherPersonsMove", false,
                   [](kw::Workspace& ws, const kw::SeededUser& bob, const std::string& x, const std::string& team) {
                       EXPECT_TRUE(ws.move_as(bob.id, x, kw::Place::folder(team)).has_value());
                   },
                   std::pair<std::string, std::string>{"Company drive/Team/x.txt", "Bob's x"}},
        StaleEntry{"ForAnItemMovedHereThenTrashed", true, trash, std::nullopt},
        StaleEntry{"ForAnItemMovedHereThenTakenOutOfSight", true,
                   [](kw::Workspace& ws, const kw::SeededUser& bob, const std::string& x, const std::string&) {
                       EXPECT_TRUE(ws.move_as(bob.id, x, kw::Place::personal()).has_value());
                   },
                   std::nullopt},
        StaleEntry{"ForAnItemMovedHereThenTrashedWithAnUnsentEdit", true, trash,
                   std::pair<std::string, std::string>{"My drive/Own/x.txt", "the person's edit"}, true}),
    param_name<StaleEntry>);

// ---------------------------------------------------------------------------
// korvane-drive killed right after it placed what the feed brought.

// The record's files (its database, log and placing journal) as a kill
// leaves them: taken while no save is under way.
class RecordAtKill {
public:
    RecordAtKill(fs::path file, fs::path keep) : file_(std::move(file)), keep_(std::move(keep)) {}
    void take() {
        fs::create_directories(keep_);
        for (const char* suffix : {"", "-wal", "-placing"}) {
            const fs::path from = file_.string() + suffix;
            if (fs::exists(from)) fs::copy_file(from, keep_ / ("record" + std::string(suffix)));
        }
        taken_ = true;
    }
    bool taken() const { return taken_; }
    void put_back() const {
        for (const char* suffix : {"", "-wal", "-shm", "-placing"}) fs::remove(file_.string() + suffix);
        for (const char* suffix : {"", "-wal", "-placing"}) {
            const fs::path kept = keep_ / ("record" + std::string(suffix));
            if (fs::exists(kept)) fs::copy_file(kept, file_.string() + suffix);
        }
    }

private:
    fs::path file_, keep_;
    bool taken_ = false;
};

struct Killed {
    const char* name;
    // Bob's change, on f.txt or the folder Sub in Company drive/Team.
    std::function<void(kw::Workspace&, const kw::SeededUser&, const std::string& f, const std::string& sub)> bob;
    // The kill comes right after this rename into the folder or removal
    // from it (the n-th one).
    std::string placed;
    int nth = 1;
    // Bob's change while korvane-drive is down.
    std::function<void(kw::Workspace&, const kw::SeededUser&, const std::string& f, const std::string& team)> meanwhile =
        nullptr;
};
std::ostream& operator<<(std::ostream& out, const Killed& c) { return out << c.name; }

// Company drive/Team holding Sub (with a file) and f.txt, enumerated; the
// record's files are taken as a kill leaves them right after a placement.
class PlacementKillTest : public DriveHostFixture {
protected:
    // Nothing of the feed's work is saved until it ends, unless the host must.
    DomainHost::Options options() const override {
        auto o = DriveHostFixture::options();
        o.save_every = std::chrono::hours(1);
        return o;
    }
    void TearDown() override {
        AFTER_RENAME = nullptr;
        AFTER_UNLINK = nullptr;
        DriveHostFixture::TearDown();
    }
    void SetUp() override {
        DriveHostFixture::SetUp();
        team_ = ok(ws_.add_folder(alice_.id, kw::Place::company_drive(), "Team"));
        sub_ = ok(ws_.add_folder(alice_.id, kw::Place::folder(team_), "Sub"));
        ok(ws_.add_file(alice_.id, kw::Place::folder(sub_), "in sub.txt", "in sub"));
        // Bob's, so that he can take it out of sight.
        f_ = ok(ws_.add_file(bob_.id, kw::Place::folder(team_), "f.txt", "first"));
        ASSERT_EQ(host().enumerate_all(), Outcome::done);
    }
    // Follows the signals; the record's files are taken right after the
    // n-th rename into the folder named `placed`.
    void follow_to_kill(RecordAtKill& at_kill, const std::string& placed, int nth = 1) {
        int seen = 0;
        AFTER_RENAME = [&](int, const char* to, unsigned) {
            if (to == placed && ++seen == nth) at_kill.take();
        };
        AFTER_UNLINK = [&](const char* name) {
            if (name == placed && ++seen == nth) at_kill.take();
        };
        follow_signals(false);
        AFTER_RENAME = nullptr;
        AFTER_UNLINK = nullptr;
    }
    std::string team_, sub_, f_;
};

class KilledRightAfterAPlacement : public PlacementKillTest, public testing::WithParamInterface<Killed> {};

TEST_P(KilledRightAfterAPlacement, NothingIsSentAtTheNextStart) {
    const Killed& c = GetParam();
    const std::string f = f_;
    c.bob(ws_, bob_, f, sub_);
    RecordAtKill at_kill(record_file(), folders_.root() / "at-kill");
    follow_to_kill(at_kill, c.placed, c.nth);
    ASSERT_TRUE(at_kill.taken()) << lines_.text();
    const auto placed = local();
    ASSERT_EQ(placed, service().tree()) << lines_.text();

    // What the worker does at its start: enumerate, then scan.
    host_.reset();
    at_kill.put_back();
    if (c.meanwhile) c.meanwhile(ws_, bob_, f, team_);
    clear_request_log();
    EXPECT_EQ(restart().enumerate_all(), Outcome::done) << lines_.text();
    EXPECT_EQ(host().scan_local(), Outcome::done) << lines_.text();
    follow_signals(false);

    EXPECT_EQ(drive_writes(), std::vector<std::string>{}) << lines_.text();
    EXPECT_TRUE(live(f));
    EXPECT_EQ(local(), service().tree()) << lines_.text();
    if (!c.meanwhile) {
        EXPECT_EQ(local(), placed);
    }
}

INSTANTIATE_TEST_SUITE_P(
    ItemFaults, KilledRightAfterAPlacement,
    testing::Values(
        Killed{"ANewFile",
               [](kw::Workspace& ws, const kw::SeededUser& bob, const std::string&, const std::string& sub) {
                   ok(ws.add_file(bob.id, kw::Place::folder(sub), "new.txt", "Bob's new file"));
               },
               "new.txt"},
        Killed{"AnEdit",
               [](kw::Workspace& ws, const kw::SeededUser& bob, const std::string& f, const std::string&) {
                   ok(ws.save_as(bob.id, f, "Bob's edit"));
               },
               "f.txt"},
        Killed{"AMove",
               [](kw::Workspace& ws, const kw::SeededUser& bob, const std::string& f, const std::string&) {
                   EXPECT_TRUE(ws.rename_as(bob.id, f, "g.txt").has_value());
               },
               "g.txt"},
        Killed{"AnEditThenAMove",
               [](kw::Workspace& ws, const kw::SeededUser& bob, const std::string& f, const std::string&) {
                   ok(ws.save_as(bob.id, f, "Bob's edit"));
                   EXPECT_TRUE(ws.rename_as(bob.id, f, "g.txt").has_value());
               },
               "g.txt", 2},
        Killed{"AFolderMove",
               [](kw::Workspace& ws, const kw::SeededUser& bob, const std::string&, const std::string& sub) {
                   EXPECT_TRUE(ws.rename_as(bob.id, sub, "Sub2").has_value());
               },
               "Sub2"},
        // Out of sight, so it is removed here; put back while korvane-drive is down.
        Killed{"ARemovalOfWhatComesBack",
               [](kw::Workspace& ws, const kw::SeededUser& bob, const std::string& f, const std::string&) {
                   EXPECT_TRUE(ws.move_as(bob.id, f, kw::Place::personal()).has_value());
               },
               "f.txt", 1,
               [](kw::Workspace& ws, const kw::SeededUser& bob, const std::string& f, const std::string& team) {
                   EXPECT_TRUE(ws.move_as(bob.id, f, kw::Place::folder(team)).has_value());
               }}),
    param_name<Killed>);

// ---------------------------------------------------------------------------
// A file system without birth times: a folder's inode alone proves nothing.

struct NoBirthTimes {
    const char* name;
    // Plans is deleted and a new folder gets its inode, or Plans is renamed.
    bool deleted;
};
std::ostream& operator<<(std::ostream& out, const NoBirthTimes& c) { return out << c.name; }

class FolderWithoutBirthTimes : public DriveHostFixture, public testing::WithParamInterface<NoBirthTimes> {
protected:
    void TearDown() override {
        STATX_ANSWER = nullptr;
        DriveHostFixture::TearDown();
    }
};

TEST_P(FolderWithoutBirthTimes, IsTheRecordedOneOnlyWhenWhatItHoldsSaysSo) {
    STATX_ANSWER = without_birth_times;
    const std::string plans = ok(ws_.add_folder(alice_.id, kw::Place::personal(), "Plans"));
    ok(ws_.add_file(alice_.id, kw::Place::folder(plans), "shared.txt", "shared plans"));
    ASSERT_EQ(host().enumerate_all(), Outcome::done);
    clear_request_log();

    if (GetParam().deleted) {
        struct stat st {};
        ASSERT_EQ(::stat((mine() / "Plans").c_str(), &st), 0);
        const auto inode = st.st_ino;
        fs::remove_all(mine() / "Plans");
        fs::create_directory(mine() / "Private");
        write(mine() / "Private/notes.txt", "private notes");
        // The new folder gets the deleted one's inode, as file systems often do.
        STATX_ANSWER = [inode](const char* name, struct statx* found) {
            without_birth_times(name, found);
            if (std::string(name) == "Private") found->stx_ino = inode;
        };
    } else {
        fs::rename(mine() / "Plans", mine() / "Private");
    }
    EXPECT_EQ(host().scan_local(), Outcome::done) << lines_.text();
    follow_signals(false);

    EXPECT_EQ(lines_.any("sent the move of My drive/Plans to My drive/Private"), !GetParam().deleted) << lines_.text();
    EXPECT_EQ(live(plans), !GetParam().deleted) << lines_.text();
    if (GetParam().deleted) {
        EXPECT_TRUE(lines_.any("sent new My drive/Private")) << lines_.text();
        EXPECT_EQ(service().tree().count("My drive/Private/shared.txt"), 0u);
    }
    EXPECT_EQ(local(), service().tree()) << lines_.text();
}

INSTANTIATE_TEST_SUITE_P(ItemFaults, FolderWithoutBirthTimes,
                         testing::Values(NoBirthTimes{"DeletedAndANewFolderGetsItsInode", true},
                                         NoBirthTimes{"RenamedWithWhatItHolds", false}),
                         param_name<NoBirthTimes>);

// ---------------------------------------------------------------------------
// Something that is neither a file nor a folder where a folder was.

TEST_F(ItemFaultsTest, APipeWhereAFolderWasIsLeftAloneAndScannedAtTheUsualPace) {
    const std::string team = ok(ws_.add_folder(alice_.id, kw::Place::company_drive(), "Team"));
    ASSERT_EQ(host().enumerate_all(), Outcome::done);
    fs::remove(company() / "Team");
    ASSERT_EQ(::mkfifo((company() / "Team").c_str(), 0600), 0);

    host().start();
    auto idle = std::async(std::launch::async, [&] { return host().wait_idle(); });
    const bool settled = idle.wait_for(20s) == std::future_status::ready;
    host().stop();
    idle.wait();
    EXPECT_TRUE(settled) << "the folder is scanned again and again\n" << lines_.text();
    EXPECT_TRUE(live(team)) << lines_.text();
    EXPECT_TRUE(fs::is_fifo(company() / "Team"));
    EXPECT_TRUE(lines_.any("neither a file nor a folder stands where Company drive/Team was")) << lines_.text();
}

// ---------------------------------------------------------------------------
// A file that can't be placed is not downloaded again at each retry.

TEST_F(ItemFaultsTest, AFileThatCantBePlacedIsDownloadedAgainOnlyForANewVersion) {
    const std::string team = ok(ws_.add_folder(alice_.id, kw::Place::company_drive(), "Team"));
    const std::string f = ok(ws_.add_file(bob_.id, kw::Place::folder(team), "f.txt", "first"));
    FAILED_RENAME = [](const char* to, unsigned) { return std::string(to) == "f.txt" ? EIO : 0; };
    auto downloads = [&] {
        std::size_t n = 0;
        for (const auto& entry : ws_.request_log())
            if (entry.method == "GET" && entry.target.find("/nodes/" + f + "/download") != std::string::npos) ++n;
        return n;
    };
    host().enumerate_all();
    for (int retry = 0; retry < 3; ++retry) host().list_again({{team, false}});
    EXPECT_EQ(downloads(), 1u) << requests();
    ok(ws_.save_as(bob_.id, f, "second"));
    host().enumerate_changes();
    host().list_again({{team, false}});
    EXPECT_EQ(downloads(), 2u) << requests();

    FAILED_RENAME = nullptr;
    EXPECT_EQ(host().list_again({{team, false}}), Outcome::done) << lines_.text();
    EXPECT_EQ(downloads(), 2u) << requests();
    EXPECT_EQ(read(company() / "Team/f.txt"), "second");
    EXPECT_EQ(files_under({folder().parent_path() / ".korvane-temporary"}), std::set<fs::path>{});
    EXPECT_EQ(local(), service().tree());
}

}  // namespace

namespace {

// A first enumeration that a listing cut short (the service asked to start
// over) after one item couldn't be written: the retry lists everything, so
// the Drive counts as listed and new files here go up.
TEST_F(ItemFaultsTest, NewFilesGoUpOnceARetryListedWhatTheFirstEnumerationMissed) {
    const std::string team = ok(ws_.add_folder(alice_.id, kw::Place::company_drive(), "Team"));
    ok(ws_.add_file(alice_.id, kw::Place::folder(team), "u.txt", "u"));
    ok(ws_.add_file(alice_.id, kw::Place::personal(), "m.txt", "m"));
    std::atomic<bool> once{false}, failed{false};
    // u.txt can't be written once, and the next listing answers "start over".
    BEFORE_RENAME = [&](int, const char* to, unsigned) {
        if (std::string(to) != "u.txt" || once.exchange(true)) return;
        kw::Fault over;
        over.method = "GET";
        over.path = "/files/api/v1/nodes";
        over.status = 410;
        over.message = "start over";
        ws_.add_fault(over);
    };
    FAILED_RENAME = [&](const char* to, unsigned) { return std::string(to) == "u.txt" && !failed.exchange(true) ? EIO : 0; };
    auto o = options();
    o.first_retry = 100ms;
    restart(o);
    host().start();
    ASSERT_TRUE(eventually([&] { return once.load(); }, 10s)) << lines_.text();
    write(company() / "Team" / "new.txt", "new here");
    EXPECT_TRUE(eventually(
        [&] {
            host().request_changes();
            return at_service("new here");
        },
        20s))
        << lines_.text();
    BEFORE_RENAME = nullptr;
    FAILED_RENAME = nullptr;
    host().wait_idle();
    EXPECT_EQ(local(), service().tree());
}

}  // namespace

namespace {

// ---------------------------------------------------------------------------
// Two items under one name in one folder of the Drive: the folder shows both.

struct SameName {
    const char* name;
    bool made_again;  // the person's edit made the item again while Bob had it away; else Bob moves his onto the name
};
std::ostream& operator<<(std::ostream& out, const SameName& c) { return out << c.name; }

class TwoItemsOfOneName : public DriveHostFixture, public testing::WithParamInterface<SameName> {};

TEST_P(TwoItemsOfOneName, AreBothInTheFolderTheOneComingHereUnderAFreeName) {
    const SameName& c = GetParam();
    const std::string team = ok(ws_.add_folder(alice_.id, kw::Place::company_drive(), "Team"));
    const std::string other = ok(ws_.add_folder(alice_.id, kw::Place::folder(team), "Other"));
    std::string here = "Alice's c", coming = "Bob's c";
    const std::string bobs =
        ok(ws_.add_file(bob_.id, kw::Place::folder(c.made_again ? team : other), "c.txt", coming));
    if (!c.made_again) ok(ws_.add_file(alice_.id, kw::Place::folder(team), "c.txt", here));
    ASSERT_EQ(host().enumerate_all(), Outcome::done);
    if (c.made_again) {
        here = "edited here";
        write(company() / "Team" / "c.txt", here);
        ASSERT_TRUE(ws_.move_as(bob_.id, bobs, kw::Place::personal()).has_value());
        host().scan_local();
        ASSERT_TRUE(lines_.any("sent the edit of Company drive/Team/c.txt")) << lines_.text();
    }
    ASSERT_TRUE(ws_.move_as(bob_.id, bobs, kw::Place::folder(team)).has_value());
    follow_signals(false);
    host().scan_local();
    follow_signals(false);

    EXPECT_EQ(read(company() / "Team" / "c.txt"), here);
    EXPECT_EQ(read(company() / "Team" / "c 2.txt"), coming) << lines_.text();
    EXPECT_EQ(ok(ws_.node_as(alice_.id, bobs)).at("name"), "c 2.txt");
    std::map<std::string, int> paths;
    for (const auto& item : service().items()) ++paths[item.path];
    for (const auto& [path, count] : paths) EXPECT_EQ(count, 1) << path;
    EXPECT_EQ(local(), service().tree());
}

INSTANTIATE_TEST_SUITE_P(ItemFaults, TwoItemsOfOneName,
                         testing::Values(SameName{"MovedOntoTheName", false},
                                         SameName{"MadeAgainWhileTheOriginalWasAway", true}),
                         param_name<SameName>);

}  // namespace

namespace {

// ---------------------------------------------------------------------------
// The placing journal serves the first start after the run that wrote it
// only: later starts never read a line of it again.

struct LaterStart {
    const char* name;
    // Bob's change, placed in Team right before a kill.
    std::function<void(kw::Workspace&, const kw::SeededUser&, const std::string& team, const std::string& sub)> bob;
    std::string placed;
    // In the run after, the person moves it out of the Drive's folder (a
    // trash) and, while korvane-drive is stopped, back; else renames it and back.
    bool to_trash;
};
std::ostream& operator<<(std::ostream& out, const LaterStart& c) { return out << c.name; }

class JournalOfAnEarlierRun : public PlacementKillTest, public testing::WithParamInterface<LaterStart> {};

TEST_P(JournalOfAnEarlierRun, IsNeverTakenInAgain) {
    const LaterStart& c = GetParam();
    c.bob(ws_, bob_, team_, sub_);
    RecordAtKill at_kill(record_file(), folders_.root() / "at-kill");
    follow_to_kill(at_kill, c.placed);
    ASSERT_TRUE(at_kill.taken()) << lines_.text();
    // Killed right after the placement: the next start takes the journal in.
    host_.reset();
    at_kill.put_back();
    ASSERT_EQ(restart().enumerate_all(), Outcome::done) << lines_.text();
    ASSERT_EQ(host().scan_local(), Outcome::done) << lines_.text();

    const fs::path placed = company() / "Team" / c.placed;
    const fs::path away = c.to_trash ? folders_.root() / "Trash" / c.placed : company() / "Team" / ("away " + c.placed);
    fs::create_directories(away.parent_path());
    fs::rename(placed, away);
    ASSERT_EQ(host().scan_local(), Outcome::done) << lines_.text();
    ASSERT_TRUE(lines_.any((c.to_trash ? "sent the deletion of Company drive/Team/" : "sent the move of Company drive/Team/") +
                           c.placed))
        << lines_.text();
    // Stopped normally; meanwhile the person puts it back.
    host_.reset();
    fs::rename(away, placed);
    const std::size_t before = lines_.all().size();
    EXPECT_EQ(restart().enumerate_all(), Outcome::done) << lines_.text();
    EXPECT_EQ(host().scan_local(), Outcome::done) << lines_.text();
    follow_signals(false);

    const auto lines = lines_.all();
    for (auto line = lines.begin() + static_cast<std::ptrdiff_t>(before); line != lines.end(); ++line)
        EXPECT_EQ(line->rfind("got ", 0), std::string::npos) << *line << "\n" << lines_.text();
    EXPECT_TRUE(fs::exists(placed)) << lines_.text();
    EXPECT_EQ(service().tree().count("Company drive/Team/" + c.placed), 1u) << lines_.text();
    EXPECT_EQ(local(), service().tree()) << lines_.text();
}

INSTANTIATE_TEST_SUITE_P(
    ItemFaults, JournalOfAnEarlierRun,
    testing::Values(
        LaterStart{"ANewFileRenamedAndBackWhileStopped",
                   [](kw::Workspace& ws, const kw::SeededUser& bob, const std::string& team, const std::string&) {
                       ok(ws.add_file(bob.id, kw::Place::folder(team), "new.txt", "Bob's new file"));
                   },
                   "new.txt", false},
        LaterStart{"AFolderRenamedAndBackWhileStopped",
                   [](kw::Workspace& ws, const kw::SeededUser& bob, const std::string&, const std::string& sub) {
                       EXPECT_TRUE(ws.rename_as(bob.id, sub, "Sub2").has_value());
                   },
                   "Sub2", false},
        LaterStart{"ANewFileTrashedAndRestoredWhileStopped",
                   [](kw::Workspace& ws, const kw::SeededUser& bob, const std::string& team, const std::string&) {
                       ok(ws.add_file(bob.id, kw::Place::folder(team), "new.txt", "Bob's new file"));
                   },
                   "new.txt", true}),
    param_name<LaterStart>);

// ---------------------------------------------------------------------------
// A new folder that takes in a file of a folder deleted beside it is new:
// the deleted folder, shared with Bob, never becomes it.

TEST_F(ItemFaultsTest, ANewFolderHoldingAFileOfADeletedOneIsANewFolder) {
    const std::string shared = ok(ws_.add_folder(alice_.id, kw::Place::personal(), "Shared work"));
    ASSERT_TRUE(ws_.share(shared, bob_.id, kw::Access::editor).has_value());
    const std::string report = ok(ws_.add_file(alice_.id, kw::Place::folder(shared), "report.txt", "report"));
    ASSERT_EQ(host().enumerate_all(), Outcome::done);

    fs::create_directory(mine() / "Private");
    fs::rename(mine() / "Shared work" / "report.txt", mine() / "Private" / "report.txt");
    fs::remove_all(mine() / "Shared work");
    EXPECT_EQ(host().scan_local(), Outcome::done) << lines_.text();
    write(mine() / "Private" / "diary.txt", "dear diary");
    EXPECT_EQ(host().scan_local(), Outcome::done) << lines_.text();
    follow_signals(false);

    EXPECT_FALSE(lines_.any("sent the move of My drive/Shared work to")) << lines_.text();
    EXPECT_FALSE(live(shared)) << lines_.text();
    EXPECT_TRUE(live(report)) << lines_.text();
    const std::string private_folder = ok(ws_.node_as(alice_.id, report)).at("parent_id").get<std::string>();
    EXPECT_NE(private_folder, shared);
    // Bob reads neither the folder nor what is saved in it.
    EXPECT_FALSE(ws_.node_as(bob_.id, private_folder).has_value());
    for (const auto& item : service().items()) {
        if (item.path == "My drive/Private/diary.txt") {
            EXPECT_FALSE(ws_.node_as(bob_.id, item.id).has_value());
        }
    }
    EXPECT_EQ(local(), service().tree()) << lines_.text();
}

// ---------------------------------------------------------------------------
// Editors' scratch files hold the person's unsaved text: they stay here.

TEST_F(ItemFaultsTest, EditorsScratchFilesStayOnThisComputer) {
    const std::string team = ok(ws_.add_folder(alice_.id, kw::Place::company_drive(), "Team"));
    ok(ws_.add_file(alice_.id, kw::Place::folder(team), "report.txt", "report"));
    ASSERT_EQ(host().enumerate_all(), Outcome::done);
    clear_request_log();
    const auto dir = company() / "Team";
    const std::vector<std::string> scratch{".report.txt.swp", ".report.txt.swo", ".report.txt.swa",
                                           "#report.txt#",   ".report.txt.kate-swp"};
    for (const auto& name : scratch) write(dir / name, "unsaved text in " + name);
    // A hidden file of the person's own goes up as usual.
    write(dir / ".notes.txt", "hidden notes");
    EXPECT_EQ(host().scan_local(), Outcome::done) << lines_.text();
    follow_signals(false);
    for (const auto& name : scratch) EXPECT_FALSE(at_service("unsaved text in " + name)) << name;
    EXPECT_TRUE(at_service("hidden notes")) << lines_.text();

    for (const auto& name : scratch) fs::remove(dir / name);
    fs::remove(dir / ".notes.txt");
    EXPECT_EQ(host().scan_local(), Outcome::done) << lines_.text();
    follow_signals(false);
    for (const auto& line : lines_.all())
        EXPECT_TRUE(line.find(".sw") == std::string::npos && line.find('#') == std::string::npos &&
                    line.find("kate") == std::string::npos)
            << line;
    EXPECT_EQ(local(), service().tree()) << lines_.text();
}

// ---------------------------------------------------------------------------
// An editor's save through a backup name: the old file renamed to "x.txt~",
// then a new "x.txt" written. A scan (or a restart) between the two steps
// sends nothing for the rename.

struct BackupSave {
    const char* name;
    bool restart;      // korvane-drive starts again between the two steps
    bool keep_backup;  // the backup stays (else the editor removes it)
    bool new_file;     // the new file comes (else none by the window's end)
};
std::ostream& operator<<(std::ostream& out, const BackupSave& c) { return out << c.name; }

class SaveThroughABackupName : public DriveHostFixture, public testing::WithParamInterface<BackupSave> {
protected:
    DomainHost::Options options() const override {
        auto o = DriveHostFixture::options();
        if (!GetParam().new_file) o.save_window = std::chrono::milliseconds(0);
        return o;
    }
};

TEST_P(SaveThroughABackupName, SendsNoRenameAndKeepsTheItem) {
    const BackupSave& c = GetParam();
    const std::string team = ok(ws_.add_folder(alice_.id, kw::Place::company_drive(), "Team"));
    const std::string x = ok(ws_.add_file(alice_.id, kw::Place::folder(team), "x.txt", "first"));
    ASSERT_EQ(host().enumerate_all(), Outcome::done);
    const auto dir = company() / "Team";

    fs::rename(dir / "x.txt", dir / "x.txt~");
    EXPECT_EQ(host().scan_local(), Outcome::done) << lines_.text();
    if (c.restart) {
        host_.reset();
        EXPECT_EQ(restart().enumerate_all(), Outcome::done) << lines_.text();
    }
    if (c.new_file) write(dir / "x.txt", "second");
    if (!c.keep_backup) fs::remove(dir / "x.txt~");
    EXPECT_EQ(host().scan_local(), Outcome::done) << lines_.text();
    follow_signals(false);

    EXPECT_FALSE(lines_.any("x.txt~")) << lines_.text();
    for (const auto& item : service().items()) EXPECT_EQ(item.path.find('~'), std::string::npos) << item.path;
    if (c.new_file) {
        // The same item, with its id and history, holds the new bytes.
        EXPECT_TRUE(live(x)) << lines_.text();
        EXPECT_EQ(ok(ws_.content(x)), "second");
        EXPECT_FALSE(requested("DELETE", x)) << requests();
    } else {
        // The person deleted it from the Drive's view; the backup stays here.
        EXPECT_FALSE(live(x)) << lines_.text();
    }
    auto here = local();
    if (c.keep_backup) {
        EXPECT_EQ(here["Company drive/Team/x.txt~"], "first");
        here.erase("Company drive/Team/x.txt~");
    }
    EXPECT_EQ(here, service().tree()) << lines_.text();
}

INSTANTIATE_TEST_SUITE_P(ItemFaults, SaveThroughABackupName,
                         testing::Values(BackupSave{"AScanBetweenTheSteps", false, false, true},
                                         BackupSave{"ARestartBetweenTheSteps", true, false, true},
                                         BackupSave{"TheBackupKept", false, true, true},
                                         BackupSave{"NoNewFileByTheWindowsEnd", false, true, false}),
                         param_name<BackupSave>);

// ---------------------------------------------------------------------------
// Bob swaps names in one batch: each item wants the path another holds.

struct Swap {
    const char* name;
    bool folders;
    std::size_t ring;  // items that trade names round
    bool direct;       // A->B, B->A, the service holding two of one name between
    bool edit_here;    // the person edits the first item before the swap arrives
};
std::ostream& operator<<(std::ostream& out, const Swap& c) { return out << c.name; }

class NamesSwappedInOneBatch : public DriveHostFixture, public testing::WithParamInterface<Swap> {};

TEST_P(NamesSwappedInOneBatch, SettleAsTheDriveHasThem) {
    const Swap& c = GetParam();
    const std::string team = ok(ws_.add_folder(alice_.id, kw::Place::company_drive(), "Team"));
    const std::vector<std::string> names =
        c.folders ? std::vector<std::string>{"A", "B", "C"} : std::vector<std::string>{"a.txt", "b.txt", "c.txt"};
    std::vector<std::string> ids;
    for (std::size_t i = 0; i < c.ring; ++i) {
        if (c.folders) {
            ids.push_back(ok(ws_.add_folder(alice_.id, kw::Place::folder(team), names[i])));
            ok(ws_.add_file(alice_.id, kw::Place::folder(ids.back()), "in.txt", "in " + names[i]));
        } else {
            ids.push_back(ok(ws_.add_file(alice_.id, kw::Place::folder(team), names[i], "bytes of " + names[i])));
        }
    }
    ASSERT_EQ(host().enumerate_all(), Outcome::done);
    const auto dir = company() / "Team";
    auto file_of = [&](const std::string& name) { return c.folders ? dir / name / "in.txt" : dir / name; };
    auto bytes_of = [&](std::size_t i) { return (c.folders ? "in " : "bytes of ") + names[i]; };

    // Item i takes the name of item i+1.
    if (c.direct) {
        ASSERT_TRUE(ws_.rename_as(bob_.id, ids[0], names[1]).has_value());
        ASSERT_TRUE(ws_.rename_as(bob_.id, ids[1], names[0]).has_value());
    } else {
        ASSERT_TRUE(ws_.rename_as(bob_.id, ids[0], c.folders ? "T" : "t.txt").has_value());
        for (std::size_t i = c.ring - 1; i >= 1; --i)
            ASSERT_TRUE(ws_.rename_as(bob_.id, ids[i], names[(i + 1) % c.ring]).has_value());
        ASSERT_TRUE(ws_.rename_as(bob_.id, ids[0], names[1]).has_value());
    }
    if (c.edit_here) write(file_of(names[0]), "edited here");
    clear_request_log();
    follow_signals(false);
    EXPECT_EQ(host().scan_local(), Outcome::done) << lines_.text();
    follow_signals(false);

    for (std::size_t i = 0; i < c.ring; ++i)
        EXPECT_EQ(read(file_of(names[(i + 1) % c.ring])), c.edit_here && i == 0 ? "edited here" : bytes_of(i))
            << names[i] << "\n" << lines_.text();
    if (c.edit_here) {
        // Only the edit's upload.
        EXPECT_EQ(ok(ws_.content(ids[0])), "edited here");
        for (const auto& request : drive_writes()) EXPECT_NE(request.find("/uploads"), std::string::npos) << request;
    } else {
        EXPECT_EQ(drive_writes(), std::vector<std::string>{}) << lines_.text();
    }
    EXPECT_EQ(local(), service().tree()) << lines_.text();
}

INSTANTIATE_TEST_SUITE_P(ItemFaults, NamesSwappedInOneBatch,
                         testing::Values(Swap{"FilesThroughAFreeName", false, 2, false, false},
                                         Swap{"FilesDirectly", false, 2, true, false},
                                         Swap{"FoldersWithWhatTheyHold", true, 2, false, false},
                                         Swap{"ACycleOfThree", false, 3, false, false},
                                         Swap{"AnEditHereMeanwhile", false, 2, false, true}),
                         param_name<Swap>);

// ---------------------------------------------------------------------------
// A folder shared read-only holds two items of one name on the Drive.

TEST_F(ItemFaultsTest, TwoItemsOfOneNameInAFolderSharedReadOnlyAreBothHere) {
    const std::string shared = ok(ws_.add_folder(bob_.id, kw::Place::personal(), "Bob's"));
    ASSERT_TRUE(ws_.share(shared, alice_.id, kw::Access::viewer).has_value());
    const std::string first = ok(ws_.add_file(bob_.id, kw::Place::folder(shared), "c.txt", "first c"));
    const std::string away = ok(ws_.add_folder(bob_.id, kw::Place::personal(), "Away"));
    const std::string second = ok(ws_.add_file(bob_.id, kw::Place::folder(away), "c.txt", "second c"));
    ASSERT_EQ(host().enumerate_all(), Outcome::done);
    const fs::path here = folder() / "Shared with me" / "Bob's";
    ASSERT_EQ(read(here / "c.txt"), "first c") << lines_.text();

    ASSERT_TRUE(ws_.move_as(bob_.id, second, kw::Place::folder(shared)).has_value());
    follow_signals(false);
    EXPECT_EQ(host().scan_local(), Outcome::done) << lines_.text();
    follow_signals(false);
    EXPECT_EQ(read(here / "c.txt"), "first c") << lines_.text();
    EXPECT_EQ(read(here / "c 2.txt"), "second c") << lines_.text();
    EXPECT_EQ(ok(ws_.node_as(alice_.id, second)).at("name"), "c.txt");

    // Once the name is free, the item takes it.
    ASSERT_TRUE(ws_.trash_as(bob_.id, first).has_value());
    follow_signals(false);
    EXPECT_EQ(host().scan_local(), Outcome::done) << lines_.text();
    EXPECT_EQ(read(here / "c.txt"), "second c") << lines_.text();
    EXPECT_FALSE(fs::exists(here / "c 2.txt")) << lines_.text();
    EXPECT_EQ(ok(ws_.node_as(alice_.id, second)).at("name"), "c.txt");
    EXPECT_FALSE(lines_.any("sent ")) << lines_.text();
}

// ---------------------------------------------------------------------------
// Files copied into a new folder while the scan that sends it runs.

TEST_F(ItemFaultsTest, FilesCopiedIntoANewFolderAllReachTheDriveWhole) {
    ok(ws_.add_folder(alice_.id, kw::Place::company_drive(), "Team"));
    auto o = options();
    o.settle = std::chrono::milliseconds(300);
    restart(o).start();
    host().wait_idle();
    // Each upload waits a moment, so the scan is still sending when the copy goes on.
    kw::Fault slow;
    slow.path = "/files/api/v1/uploads";
    slow.times = 2;
    slow.delay = std::chrono::milliseconds(1000);
    ws_.add_fault(slow);

    const auto dir = company() / "Team" / "New";
    const std::string big = pattern(1 << 20, 7);
    fs::create_directory(dir);
    write(dir / "big.bin", big.substr(0, 256 * 1024));
    ASSERT_TRUE(lines_.wait_for("sent new Company drive/Team/New")) << lines_.text();
    {
        std::ofstream out(dir / "big.bin", std::ios::binary | std::ios::app);
        out << big.substr(256 * 1024);
    }
    write(dir / "small.txt", "small");

    EXPECT_TRUE(eventually(
        [&] {
            const auto held = service().tree();
            const auto b = held.find("Company drive/Team/New/big.bin");
            return b != held.end() && b->second == big && held.count("Company drive/Team/New/small.txt");
        },
        std::chrono::seconds(30)))
        << lines_.text();
    host().wait_idle();
    host().stop();
    EXPECT_EQ(local(), service().tree()) << lines_.text();
}

// ---------------------------------------------------------------------------
// The folder keeps the names as the person spelled them; the Drive holds
// the engine's spelling of them.

struct Spelling {
    const char* name;
    std::string existing;  // a folder or file already in Team ("" for none)
    std::string made;      // the person's name for a new file, or a folder holding f.txt
    bool folder;
    std::string on_drive;  // what the Drive calls it
};
std::ostream& operator<<(std::ostream& out, const Spelling& c) { return out << c.name; }

class ThePersonsSpelling : public DriveHostFixture, public testing::WithParamInterface<Spelling> {};

TEST_P(ThePersonsSpelling, StaysInTheFolderAndLaterSavesAreEdits) {
    const Spelling& c = GetParam();
    const std::string team = ok(ws_.add_folder(alice_.id, kw::Place::company_drive(), "Team"));
    std::map<std::string, std::string> expected{{"My drive", "<dir>"},
                                                {"Company drive", "<dir>"},
                                                {"Shared with me", "<dir>"},
                                                {"Company drive/Team", "<dir>"}};
    if (!c.existing.empty()) {
        if (c.folder)
            ok(ws_.add_folder(alice_.id, kw::Place::folder(team), c.existing));
        else
            ok(ws_.add_file(alice_.id, kw::Place::folder(team), c.existing, "theirs"));
        expected["Company drive/Team/" + c.existing] = c.folder ? "<dir>" : "theirs";
    }
    ASSERT_EQ(host().enumerate_all(), Outcome::done);
    const auto dir = company() / "Team";
    const fs::path made = dir / c.made;
    const fs::path file = c.folder ? made / "f.txt" : made;
    // Saves as programs do: a new file renamed over the old one.
    auto save = [&](const std::string& bytes) {
        write(folders_.root() / "saving", bytes);
        fs::rename(folders_.root() / "saving", file);
        EXPECT_EQ(host().scan_local(), Outcome::done) << lines_.text();
        follow_signals(false);
    };
    if (c.folder) fs::create_directory(made);
    for (int n = 1; n <= 3; ++n) save("version " + std::to_string(n));

    EXPECT_TRUE(fs::exists(file)) << lines_.text();
    EXPECT_FALSE(lines_.any("got the move")) << lines_.text();
    const std::string drive_path = "Company drive/Team/" + c.on_drive;
    if (c.folder) {
        expected[drive_path] = "<dir>";
        expected[drive_path + "/f.txt"] = "version 3";
    } else {
        expected[drive_path] = "version 3";
    }
    EXPECT_EQ(service().tree(), expected) << lines_.text();

    // Renamed on the Drive by someone else: the folder takes the new name.
    std::string id;
    for (const auto& item : service().items())
        if (item.path == drive_path) id = item.id;
    ASSERT_FALSE(id.empty());
    const std::string renamed = c.folder ? "Renamed" : "Renamed.txt";
    ASSERT_TRUE(ws_.rename_as(bob_.id, id, renamed).has_value());
    follow_signals(false);
    EXPECT_TRUE(fs::exists(dir / renamed)) << lines_.text();
    EXPECT_FALSE(fs::exists(made)) << lines_.text();
    EXPECT_EQ(host().scan_local(), Outcome::done) << lines_.text();
    EXPECT_EQ(service().tree().count("Company drive/Team/" + renamed), 1u);
}

// Bob's move of a file can't be placed (the person renamed its new folder
// meanwhile), then the person's edit of it is sent, and its answer tells the
// new folder: the file still follows the move.
TEST_F(ItemFaultsTest, AFileEditedHereBeforeBobsMoveIsPlacedFollowsIt) {
    const std::string team = ok(ws_.add_folder(alice_.id, kw::Place::company_drive(), "Team"));
    const std::string d = ok(ws_.add_folder(alice_.id, kw::Place::folder(team), "D"));
    const std::string f = ok(ws_.add_file(bob_.id, kw::Place::folder(team), "f.txt", "first"));
    ASSERT_EQ(host().enumerate_all(), Outcome::done);
    ASSERT_TRUE(ws_.move_as(bob_.id, f, kw::Place::folder(d)).has_value());
    const auto dir = company() / "Team";
    fs::rename(dir / "D", dir / "D2");
    write(dir / "f.txt", "edited here");
    follow_signals(false);
    ASSERT_TRUE(lines_.any("can't write Company drive/Team/D/f.txt")) << lines_.text();
    EXPECT_EQ(host().scan_local(), Outcome::done) << lines_.text();
    ASSERT_TRUE(lines_.any("sent the edit of Company drive/Team/f.txt")) << lines_.text();
    EXPECT_EQ(host().list_again({{d, false}}), Outcome::done) << lines_.text();
    follow_signals(false);
    EXPECT_EQ(read(dir / "D2" / "f.txt"), "edited here") << lines_.text();
    EXPECT_EQ(local(), service().tree()) << lines_.text();
}

// The Drive gets an item named as the person spelled one of theirs: both
// stay, the person's under their spelling.
TEST_F(ItemFaultsTest, ADriveItemNamedAsThePersonSpelledAnotherComesUnderAFreeName) {
    const std::string team = ok(ws_.add_folder(alice_.id, kw::Place::company_drive(), "Team"));
    ok(ws_.add_file(alice_.id, kw::Place::folder(team), "notes.txt", "theirs"));
    ASSERT_EQ(host().enumerate_all(), Outcome::done);
    const auto dir = company() / "Team";
    write(dir / "Notes.txt", "mine");
    EXPECT_EQ(host().scan_local(), Outcome::done) << lines_.text();
    const std::string bobs = ok(ws_.add_file(bob_.id, kw::Place::folder(team), "Notes.txt", "Bob's"));
    follow_signals(false);
    EXPECT_EQ(host().scan_local(), Outcome::done) << lines_.text();
    write(dir / "Notes.txt", "mine again");
    EXPECT_EQ(host().scan_local(), Outcome::done) << lines_.text();
    follow_signals(false);

    EXPECT_EQ(read(dir / "Notes.txt"), "mine again") << lines_.text();
    EXPECT_EQ(read(dir / "Notes 3.txt"), "Bob's") << lines_.text();
    EXPECT_EQ(ok(ws_.content(bobs)), "Bob's");
    const auto held = service().tree();
    EXPECT_EQ(held.at("Company drive/Team/Notes 2.txt"), "mine again");
    EXPECT_EQ(held.at("Company drive/Team/Notes.txt"), "Bob's");
    EXPECT_EQ(held.size(), 7u) << lines_.text();
}

INSTANTIATE_TEST_SUITE_P(
    ItemFaults, ThePersonsSpelling,
    testing::Values(Spelling{"ADecomposedName", "", "Cafe\xCC\x81.txt", false, "Caf\xC3\xA9.txt"},
                    Spelling{"ADecomposedFolder", "", "Re\xCC\x81sume\xCC\x81", true, "R\xC3\xA9sum\xC3\xA9"},
                    Spelling{"ANeighboursNameInAnotherCase", "notes.txt", "Notes.txt", false, "Notes 2.txt"},
                    Spelling{"AFolderBesideOneInAnotherCase", "Docs", "docs", true, "docs 2"}),
    param_name<Spelling>);

}  // namespace
