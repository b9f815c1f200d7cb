// The host's item record on its own: what a save stores reads back whole,
// the former JSON record is taken in, damage is set aside, a kill leaves the
// last commit, and a folder entry that can't be made lasting stores nothing.
// And when a file found elsewhere is the file a record describes.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sqlite3.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "record.h"

// Test seam: fsync of a folder fails while set. SQLite syncs with fdatasync,
// so only the record's own sync of its folder meets it.
std::atomic<int> FAIL_FOLDER_FSYNC{0};

extern "C" int fsync(int fd) {
    struct stat st {};
    if (const int error = FAIL_FOLDER_FSYNC.load(); error != 0 && ::fstat(fd, &st) == 0 && S_ISDIR(st.st_mode)) {
        errno = error;
        return -1;
    }
    return static_cast<int>(::syscall(SYS_fsync, fd));
}

namespace {

namespace fs = std::filesystem;
using korvane_drive_host::Bytes;
using korvane_drive_host::Entry;
using korvane_drive_host::FileStat;
using korvane_drive_host::Record;

Bytes bytes(std::string_view text) { return Bytes(text.begin(), text.end()); }

std::string read(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void write(const fs::path& path, std::string_view text) { std::ofstream(path, std::ios::binary) << text; }

std::map<std::string, Entry> all(Record& record) {
    std::map<std::string, Entry> out;
    for (const auto& id : record.ids()) out.emplace(id, *record.find(id));
    return out;
}

// children() of every parent holds exactly the entries that name it.
void expect_children_follow_parents(Record& record) {
    std::map<std::string, std::vector<std::string>> parents;
    for (const auto& id : record.ids()) parents[record.find(id)->parent].push_back(id);
    for (const auto& [parent, ids] : parents) EXPECT_EQ(record.children(parent), ids) << "children of " << parent;
}

std::map<std::string, Entry> reloaded(const fs::path& file) {
    Record again(file);
    EXPECT_TRUE(again.load().has_value());
    return all(again);
}

class RecordTest : public testing::Test {
public:
    RecordTest() {
        std::random_device rd;
        dir_ = fs::temp_directory_path() / ("korvane-record-" + std::to_string(rd()) + std::to_string(rd()));
        fs::create_directories(dir_);
    }
    ~RecordTest() override {
        std::error_code ec;
        fs::remove_all(dir_, ec);
    }
    fs::path file() const { return dir_ / "domain.db"; }
    fs::path former() const { return dir_ / "domain.json"; }

    fs::path dir_;
};

// A small Drive whose values reach the edges: empty and binary versions, a
// folder with a stat, names with a NUL and bytes that are not UTF-8, numbers
// past the signed range.
std::vector<Entry> sample() {
    const std::string odd_name("x\0y\xff\xfe.txt", 9);
    return {
        Entry{"root", "", "", "", true, {}, {}, {}, std::nullopt},
        Entry{"f1", "root", "My drive", "My drive", true, bytes("c1"), bytes("m1"), bytes("c1"), FileStat{0, 0, 77}},
        Entry{"a", "f1", "a", "My drive/a", true, {}, bytes("m"), {}, FileStat{0, 0, 78}},
        Entry{"ab", "f1", "a b", "My drive/a b", false, bytes(std::string_view("v\0\xff", 3)), bytes("m2"), bytes("v9"),
              FileStat{~0ull, -5, ~0ull - 1}},
        Entry{"a0", "f1", "a0", "My drive/a0", false, bytes("1"), bytes("1"), bytes("1"), FileStat{3, 1700000000123456789, 9}},
        Entry{"a-x", "a", "x", "My drive/a/x", false, bytes("2"), bytes("2"), bytes("3"), std::nullopt},
        Entry{"a-y", "a", "y", "My drive/a/y", true, bytes("4"), bytes("4"), bytes("4"), FileStat{0, 0, 80}},
        Entry{"a-y-z", "a-y", odd_name, "My drive/a/y/" + odd_name, false, bytes("5"), bytes("5"), bytes("5"),
              FileStat{12, 34, 56}},
    };
}

TEST_F(RecordTest, WhatASaveStoresReadsBackWhole) {
    Record record(file());
    ASSERT_TRUE(record.load().has_value());
    EXPECT_EQ(record.size(), 0u);
    for (const auto& e : sample()) record.put(e);
    ASSERT_TRUE(record.dirty());
    ASSERT_TRUE(record.save().has_value());
    EXPECT_FALSE(record.dirty());
    EXPECT_EQ(reloaded(file()), all(record));
    EXPECT_EQ(fs::status(file()).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);

    // Later saves store changes, renames of identifiers and moves too.
    Entry edited = *record.find("a0");
    edited.content_version = bytes("edited");
    edited.stat.reset();
    record.put(edited);
    record.erase("ab");
    record.rekey("a", "a-new");
    record.move("a-new", "My drive/b");
    EXPECT_EQ(record.find("a-x")->parent, "a-new");
    EXPECT_EQ(record.find("a-y-z")->path.substr(0, 13), "My drive/b/y/");
    ASSERT_TRUE(record.save().has_value());
    EXPECT_EQ(reloaded(file()), all(record));
    EXPECT_EQ(reloaded(file()).count("a"), 0u);
}

TEST_F(RecordTest, BirthTimesAreKeptAndARecordWithoutThemIsTakenIn) {
    // A record of the format before birth times were kept.
    {
        sqlite3* db = nullptr;
        ASSERT_EQ(sqlite3_open(file().c_str(), &db), SQLITE_OK);
        const char* old = R"(
            create table items (id text primary key not null, parent text not null, name text not null,
                path text not null, folder integer not null, content blob not null, metadata blob not null,
                remote blob not null, has_stat integer not null, size integer not null, mtime_ns integer not null,
                inode integer not null) without rowid;
            insert into items values ('root', '', '', '', 1, x'', x'', x'', 0, 0, 0, 0);
            insert into items values ('f', 'root', 'f.txt', 'f.txt', 0, x'31', x'31', x'31', 1, 5, 123, 77);
            pragma user_version = 1;)";
        ASSERT_EQ(sqlite3_exec(db, old, nullptr, nullptr, nullptr), SQLITE_OK) << sqlite3_errmsg(db);
        sqlite3_close(db);
    }
    Record record(file());
    ASSERT_TRUE(record.load().has_value());
    ASSERT_NE(record.find("f"), nullptr);
    EXPECT_EQ(record.find("f")->stat->inode, 77u);
    EXPECT_EQ(record.find("f")->stat->btime_ns, 0);

    Entry f = *record.find("f");
    f.stat->btime_ns = 1700000000987654321;
    record.put(f);
    ASSERT_TRUE(record.save().has_value());
    const auto again = reloaded(file());
    EXPECT_EQ(again.at("f").stat->btime_ns, 1700000000987654321);
    EXPECT_EQ(again.at("root").stat, std::nullopt);
}

// A file is the recorded one only when its identity says so: a freed inode
// given to a new file is not a rename.
TEST(FileIdentity, AFileIsTheRecordedOneOnlyWhenItsIdentityMatches) {
    struct Case {
        const char* what;
        FileStat recorded, found;
        bool same;
    };
    const std::int64_t born = 1700000000000000001, later = 1700000005000000002;
    const std::vector<Case> cases{
        {"renamed, birth times known", {5, 100, 7, born}, {5, 100, 7, born}, true},
        {"renamed and edited in place, birth times known", {5, 100, 7, born}, {9, 200, 7, born}, true},
        {"a new file that got the freed inode", {5, 100, 7, born}, {5, 100, 7, later}, false},
        {"a new file of the same size and time elsewhere", {5, 100, 7, born}, {5, 100, 8, born}, false},
        {"no birth time here: renamed", {5, 100, 7, 0}, {5, 100, 7, 0}, true},
        {"no birth time here: the freed inode, other size", {5, 100, 7, 0}, {6, 100, 7, 0}, false},
        {"no birth time here: the freed inode, other time", {5, 100, 7, 0}, {5, 101, 7, 0}, false},
        {"recorded before birth times were kept: renamed", {5, 100, 7, 0}, {5, 100, 7, born}, true},
        {"recorded before birth times were kept: the freed inode", {5, 100, 7, 0}, {5, 300, 7, born}, false},
        {"a folder, renamed", {0, 0, 40, born}, {0, 0, 40, born}, true},
        {"a new folder that got the freed inode", {0, 0, 40, born}, {0, 0, 40, later}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(korvane_drive_host::same_file(c.recorded, c.found), c.same);
    }
    // For edits at the same path a birth time counts only when both know it.
    EXPECT_EQ((FileStat{5, 100, 7, 0}), (FileStat{5, 100, 7, born}));
    EXPECT_NE((FileStat{5, 100, 7, born}), (FileStat{5, 100, 7, later}));
}

TEST_F(RecordTest, SubtreesRekeysAndMovesKeepToTheirFolder) {
    Record record(file());
    for (const auto& e : sample()) record.put(e);
    // "My drive/a b" and "My drive/a0" sort around "My drive/a/" but are not under it.
    EXPECT_EQ(record.subtree("My drive/a"), (std::vector<std::string>{"a-y-z", "a-x", "a-y", "a"}));
    EXPECT_EQ(record.subtree("My drive/a/x"), std::vector<std::string>{"a-x"});
    EXPECT_EQ(record.subtree("My drive/nothing"), std::vector<std::string>{});
    EXPECT_EQ(record.subtree("").size(), record.size());

    expect_children_follow_parents(record);
    EXPECT_EQ(record.children("nothing"), std::vector<std::string>{});

    record.rekey("a-y", "a-y2");
    EXPECT_EQ(record.find("a-y"), nullptr);
    EXPECT_EQ(record.find("a-y-z")->parent, "a-y2");
    EXPECT_EQ(record.find("a-x")->parent, "a");
    EXPECT_EQ(record.at_path("My drive/a/y")->id, "a-y2");
    // What a listing of the folder is checked against goes with its new identifier.
    EXPECT_EQ(record.children("a-y"), std::vector<std::string>{});
    EXPECT_EQ(record.children("a"), (std::vector<std::string>{"a-x", "a-y2"}));
    expect_children_follow_parents(record);

    record.move("a", "My drive/a0/a");
    EXPECT_EQ(record.at_path("My drive/a"), nullptr);
    EXPECT_EQ(record.at_path("My drive/a0/a/x")->id, "a-x");
    EXPECT_EQ(record.at_path("My drive/a b")->id, "ab");
    EXPECT_EQ(record.subtree("My drive/a0").size(), 5u);
    expect_children_follow_parents(record);

    // An entry put under another parent leaves the first; an erased one leaves its parent.
    Entry moved = *record.find("ab");
    moved.parent = "a";
    moved.path = "My drive/a0/a/a b";
    record.put(moved);
    record.erase("a-x");
    EXPECT_EQ(record.children("a"), (std::vector<std::string>{"a-y2", "ab"}));
    expect_children_follow_parents(record);
    record.erase("a-y-z");
    EXPECT_EQ(record.children("a-y2"), std::vector<std::string>{});
}

// The JSON record of earlier versions, as they wrote it.
std::string former_json(const std::vector<Entry>& entries) {
    auto hex = [](const Bytes& b) {
        static constexpr char DIGITS[] = "0123456789abcdef";
        std::string out;
        for (auto c : b) out += {DIGITS[c >> 4], DIGITS[c & 15]};
        return out;
    };
    auto quoted = [](const std::string& text) {
        std::string out = "\"";
        for (unsigned char c : text) {
            if (c == '"' || c == '\\') out += {'\\', static_cast<char>(c)};
            else out += static_cast<char>(c);
        }
        return out + "\"";
    };
    std::string items;
    for (const auto& e : entries) {
        if (!items.empty()) items += ",";
        items += "{\"id\":" + quoted(e.id) + ",\"parent\":" + quoted(e.parent) + ",\"name\":" + quoted(e.name) +
                 ",\"path\":" + quoted(e.path) + ",\"folder\":" + (e.folder ? "true" : "false") +
                 ",\"content\":\"" + hex(e.content_version) + "\",\"metadata\":\"" + hex(e.metadata_version) +
                 "\",\"remote\":\"" + hex(e.remote_content_version) + "\"";
        if (e.stat)
            items += ",\"stat\":[" + std::to_string(e.stat->size) + "," + std::to_string(e.stat->mtime_ns) + "," +
                     std::to_string(e.stat->inode) + "]";
        items += "}";
    }
    return "{\"format\":1,\"items\":[" + items + "]}\n";
}

TEST_F(RecordTest, TheFormerRecordIsTakenInOnce) {
    // The former record kept a stat for files only, and its names were UTF-8.
    std::vector<Entry> entries;
    for (auto e : sample()) {
        if (e.folder) e.stat.reset();
        if (e.id == "a-y-z") e.name = e.path = "z.txt";
        entries.push_back(e);
    }
    write(former(), former_json(entries));
    {
        Record record(file());
        ASSERT_TRUE(record.load().has_value());
        ASSERT_EQ(record.size(), entries.size());
        for (const auto& e : entries) EXPECT_EQ(*record.find(e.id), e) << e.id;
        // Kept until it is stored anew.
        EXPECT_TRUE(fs::exists(former()));
        EXPECT_TRUE(record.dirty());
        ASSERT_TRUE(record.save().has_value());
    }
    EXPECT_FALSE(fs::exists(former()));
    EXPECT_TRUE(fs::exists(former().string() + ".imported"));
    auto back = reloaded(file());
    ASSERT_EQ(back.size(), entries.size());
    for (const auto& e : entries) EXPECT_EQ(back.at(e.id), e) << e.id;

    // Once stored, a former record beside it is not read again.
    write(former(), former_json({entries[0]}));
    EXPECT_EQ(reloaded(file()).size(), entries.size());
}

TEST_F(RecordTest, ADamagedRecordIsSetAsideAndTheNextSaveStartsOver) {
    struct Case {
        const char* what;
        std::function<void(RecordTest&)> damage;
        std::string kept_aside;
    };
    const std::vector<Case> cases{
        {"garbage", [](RecordTest& t) { write(t.file(), "{\"format\":1,\"items\":[{\"id\":" + std::string(5000, 'x')); },
         "domain.db.damaged"},
        {"a page cut short",
         [](RecordTest& t) {
             {
                 Record r(t.file());
                 for (int i = 0; i < 500; ++i)
                     r.put(Entry{"id" + std::to_string(i), "p", "n", "path" + std::to_string(i), false,
                                 Bytes(100, 1), {}, {}, std::nullopt});
                 ASSERT_TRUE(r.save().has_value());
             }
             fs::resize_file(t.file(), fs::file_size(t.file()) / 2);
         },
         "domain.db.damaged"},
        {"a newer format",
         [](RecordTest& t) {
             {
                 Record r(t.file());
                 r.put(sample()[0]);
                 ASSERT_TRUE(r.save().has_value());
             }
             std::string bytes = read(t.file());
             bytes[63] = 9;  // user_version, big-endian at offset 60
             write(t.file(), bytes);
         },
         "domain.db.damaged"},
        {"a damaged former record", [](RecordTest& t) { write(t.former(), "{\"format\":1,\"items\":[{\"id\":"); },
         "domain.json.damaged"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        fs::remove_all(dir_);
        fs::create_directories(dir_);
        c.damage(*this);
        Record record(file());
        auto loaded = record.load();
        ASSERT_FALSE(loaded.has_value());
        EXPECT_EQ(loaded.error().rfind("the item record is damaged", 0), 0u) << loaded.error();
        EXPECT_EQ(record.size(), 0u);
        EXPECT_TRUE(fs::exists(dir_ / c.kept_aside));
        // The host keeps going on an empty record, which saves anew.
        record.put(sample()[1]);
        ASSERT_TRUE(record.save().has_value());
        EXPECT_EQ(reloaded(file()), all(record));
        EXPECT_TRUE(fs::exists(dir_ / c.kept_aside));
    }
}

// A child saves generation after generation, each changing every row, and
// says which generations were committed; a kill at any point leaves exactly
// one whole generation, at least the last one it reported.
std::map<std::string, std::string> generation_rows(int g) {
    std::map<std::string, std::string> out;
    for (int i = 0; i < 300; ++i)
        if ((i + g) % 3 != 0) out["id" + std::to_string(i)] = std::to_string(g);
    return out;
}

TEST_F(RecordTest, ARecordAnotherConnectionHoldsForAMomentIsWaitedForNotSetAside) {
    // Someone reading the record (or taking in the log a kill left) can hold
    // it for a moment: a start meanwhile waits, and the record stays whole.
    {
        Record record(file());
        ASSERT_TRUE(record.load().has_value());
        for (const auto& e : sample()) record.put(e);
        ASSERT_TRUE(record.save().has_value());
    }
    const auto saved = reloaded(file());
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open_v2(file().c_str(), &db, SQLITE_OPEN_READWRITE, nullptr), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(db, "pragma locking_mode = exclusive; begin exclusive; select count(*) from items;",
                           nullptr, nullptr, nullptr),
              SQLITE_OK);
    std::thread holder([db] {
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        sqlite3_exec(db, "commit", nullptr, nullptr, nullptr);
        sqlite3_close(db);
    });
    Record record(file());
    const auto loaded = record.load();
    holder.join();
    ASSERT_TRUE(loaded.has_value()) << loaded.error();
    EXPECT_EQ(all(record), saved);
    EXPECT_FALSE(fs::exists(dir_ / "domain.db.damaged"));
    record.put(Entry{"n", "f1", "n", "My drive/n", false, bytes("1"), bytes("1"), bytes("1"), std::nullopt});
    ASSERT_TRUE(record.save().has_value());
    EXPECT_EQ(reloaded(file()).count("n"), 1u);
}

TEST_F(RecordTest, AKillLeavesTheLastCommittedSave) {
    int last_seen = 0;
    for (int round = 0; round < 6; ++round) {
        int fds[2];
        ASSERT_EQ(::pipe(fds), 0);
        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            ::close(fds[0]);
            Record record(file());
            if (!record.load()) ::_exit(2);
            for (int g = last_seen + 1;; ++g) {
                const auto rows = generation_rows(g);
                for (int i = 0; i < 300; ++i) {
                    const std::string id = "id" + std::to_string(i);
                    if (auto it = rows.find(id); it != rows.end())
                        record.put(Entry{id, "p", "n", "path/" + id, false, bytes(it->second), {}, {},
                                         FileStat{static_cast<std::uint64_t>(g), g, 1}});
                    else
                        record.erase(id);
                }
                if (!record.save()) ::_exit(3);
                if (::write(fds[1], &g, sizeof g) != sizeof g) ::_exit(4);
            }
        }
        ::close(fds[1]);
        // Killed after a growing number of commits, so it lands at other points of its loop.
        int reported = last_seen;
        for (int count = 0; count < 2 + round * 3; ++count) {
            int g = 0;
            ASSERT_EQ(::read(fds[0], &g, sizeof g), static_cast<ssize_t>(sizeof g));
            reported = g;
        }
        ::kill(child, SIGKILL);
        int status = 0;
        ::waitpid(child, &status, 0);
        ASSERT_TRUE(WIFSIGNALED(status));
        for (int g = 0; ::read(fds[0], &g, sizeof g) == static_cast<ssize_t>(sizeof g);) reported = g;
        ::close(fds[0]);

        Record record(file());
        ASSERT_TRUE(record.load().has_value());
        std::map<std::string, std::string> rows;
        for (const auto& id : record.ids()) {
            const auto& v = record.find(id)->content_version;
            rows[id] = std::string(v.begin(), v.end());
        }
        ASSERT_FALSE(rows.empty());
        const int kept = std::stoi(rows.begin()->second);
        EXPECT_TRUE(kept == reported || kept == reported + 1) << kept << " after " << reported;
        EXPECT_EQ(rows, generation_rows(kept));
        last_seen = kept;
    }
}

TEST_F(RecordTest, AFolderThatCantBeSyncedStoresNothing) {
    Record record(file());
    ASSERT_TRUE(record.load().has_value());
    record.put(sample()[1]);
    FAIL_FOLDER_FSYNC = EIO;
    auto saved = record.save();
    FAIL_FOLDER_FSYNC = 0;
    ASSERT_FALSE(saved.has_value());
    EXPECT_NE(saved.error().find("Input/output error"), std::string::npos) << saved.error();
    EXPECT_TRUE(record.dirty());
    EXPECT_FALSE(fs::exists(file()));

    // The changes wait for the next save.
    ASSERT_TRUE(record.save().has_value());
    EXPECT_EQ(reloaded(file()), all(record));
}

}  // namespace
