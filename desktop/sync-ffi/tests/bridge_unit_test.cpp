// The bridge against a real store, with nothing listening for the files API:
// every call here must be answered without the service.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "bridge.h"
#include "records.h"
#include "store.h"
#include "test_items.h"

namespace {

namespace core = korvane_sync_core;
namespace ffi = korvane_sync_ffi;
using core::Error;
using core::model::Access;
using core::model::ItemId;
using core::model::Kind;
using korvane_test::read_file;
using korvane_test::TempDir;
using korvane_test::write_file;

// Nothing listens here; a request would fail as Offline.
constexpr const char* NOWHERE = "http://127.0.0.1:9/files";

// Drains the source until a read reports 0 bytes, the end mark. A failed read records a test
// failure and returns what was gathered so far, so an error can't keep the loop going.
std::string read_all(core::remote::Source& source) {
    std::string out;
    char buffer[4096];
    while (true) {
        auto got = source.read(buffer, sizeof buffer);
        EXPECT_TRUE(got.has_value());
        if (!got || *got == 0) return out;
        out.append(buffer, *got);
    }
}

// ---------------------------------------------------------------------------
// Errors.

TEST(SyncErrorTest, EngineErrorsMapCaseForCaseAndLocalDropsThePrefix) {
    // Each row is checked twice: as a value against expected and as text against display, so a
    // right kind with the wrong wording still fails.
    struct Case {
        Error engine;
        ffi::SyncError expected;
        std::string display;
    };
    // Store and file errors both end up as Local. The store's code 5 is dropped and only its
    // message stays, while a file error carries the strerror text of its errno. An empty refusal
    // keeps its colon and space, "refused: ".
    const Case cases[] = {
        {Error::signed_out(), ffi::SyncError::signed_out(), "signed out"},
        {Error::start_over(), ffi::SyncError::start_over(), "start over"},
        {Error::not_found(), ffi::SyncError::not_found(), "not found"},
        {Error::read_only(), ffi::SyncError::read_only(), "read only"},
        {Error::changed_elsewhere(), ffi::SyncError::changed_elsewhere(), "changed elsewhere"},
        {Error::refused("name taken"), ffi::SyncError::refused("name taken"), "refused: name taken"},
        {Error::refused(""), ffi::SyncError::refused(""), "refused: "},
        {Error::offline("timed out"), ffi::SyncError::offline("timed out"), "offline: timed out"},
        {Error::store(5, "database is locked"), ffi::SyncError::local("database is locked"),
         "local: database is locked"},
        {Error::file_from_errno(ENOENT), ffi::SyncError::local(std::strerror(ENOENT)),
         std::string("local: ") + std::strerror(ENOENT)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.engine.to_string());
        const ffi::SyncError got = ffi::sync_error(c.engine);
        EXPECT_EQ(got, c.expected);
        EXPECT_EQ(got.to_string(), c.display);
    }
    // The direct errno path must give the same Local value as an engine file error would after
    // sync_error.
    EXPECT_EQ(ffi::local_file_error(EACCES), ffi::SyncError::local(std::strerror(EACCES)));
}

// The text after the colon is the message exactly as it was passed in; the prefix comes from the
// kind.
TEST(AuthErrorTest, DisplayTexts) {
    EXPECT_EQ(ffi::AuthError::signed_out("the sign-in ended").to_string(), "signed out: the sign-in ended");
    EXPECT_EQ(ffi::AuthError::unavailable("the workspace answered 503").to_string(),
              "unavailable: the workspace answered 503");
}

// ---------------------------------------------------------------------------
// Item conversion.

TEST(ItemTest, ConversionByKindAndAccess) {
    // The access, kind and content_version fields go into the record; writable, expected_version
    // and filename are what must come out of the conversion.
    struct Case {
        const char* what;
        Kind kind;
        Access access;
        std::optional<std::string> content_version;
        bool writable;
        std::optional<std::string> expected_version;
        std::string filename;
    };
    // Only a file keeps its content version: the folder and the doc are given "c7" and come out
    // with none. Writable needs a file or folder with Editor or Owner access, so a sheet stays
    // unwritable even for its owner. Docs, sheets and slides get an extension after the whole
    // name, so "Plan.txt" becomes "Plan.txt.korvanedoc".
    const Case cases[] = {
        {"file, editor", Kind::File, Access::Editor, "c7", true, "c7", "Plan.txt"},
        {"file, owner", Kind::File, Access::Owner, "c7", true, "c7", "Plan.txt"},
        {"file, viewer", Kind::File, Access::Viewer, "c7", false, "c7", "Plan.txt"},
        {"file without a version", Kind::File, Access::Editor, std::nullopt, true, std::nullopt, "Plan.txt"},
        {"folder, owner", Kind::Folder, Access::Owner, "c7", true, std::nullopt, "Plan.txt"},
        {"doc, editor", Kind::Doc, Access::Editor, "c7", false, std::nullopt, "Plan.txt.korvanedoc"},
        {"sheet, owner", Kind::Sheet, Access::Owner, std::nullopt, false, std::nullopt, "Plan.txt.korvanesheet"},
        {"slides, editor", Kind::Slides, Access::Editor, std::nullopt, false, std::nullopt,
         "Plan.txt.korvaneslides"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto r = korvane_test::item("n1", "p1", "Plan.txt", c.kind);
        r.access = c.access;
        r.content_version = c.content_version;
        r.size = 42;
        r.metadata_version = "m9";
        // The record says its parent is "p1" while Known says "root:company". They differ on
        // purpose here: the assertion on parent shows that Known's value wins.
        const core::store::Known known{r, ItemId("root:company")};
        const ffi::Item got = ffi::item(known);
        EXPECT_EQ(got.id, "n1");
        EXPECT_EQ(got.parent, "root:company");
        EXPECT_EQ(got.filename, c.filename);
        EXPECT_EQ(got.is_folder, c.kind == Kind::Folder);
        EXPECT_EQ(got.kind, c.kind.text());
        // The size passes through unchanged for every kind in the table, folders and docs
        // included.
        EXPECT_EQ(got.size, 42);
        EXPECT_EQ(got.content_version, c.expected_version);
        EXPECT_EQ(got.metadata_version, "m9");
        EXPECT_EQ(got.writable, c.writable);
    }
}

TEST(ItemTest, ServiceNameBecomesAMacName) {
    auto r = korvane_test::item("n1", std::nullopt, "a/b");
    // A slash can't stand in a file name, so it becomes the fullwidth slash U+FF0F, the bytes EF
    // BC 8F. The literal is split before "b" because b is a hex digit and would otherwise be read
    // as part of the \x8F escape.
    EXPECT_EQ(ffi::item({r, ItemId("root:mine")}).filename, "a\xEF\xBC\x8F" "b");
}

// ---------------------------------------------------------------------------
// Link files.

TEST(LinkFileTest, ExactBytes) {
    struct Case {
        Kind kind;
        std::string id;
        std::string workspace;
        std::string expected;
    };
    const Case cases[] = {
        {Kind::Doc, "d1", "http://localhost:8617",
         "{\"app\":\"localhost\",\"kind\":\"doc\",\"id\":\"d1\",\"url\":\"http://localhost:8617/docs/d1\"}\n"},
        {Kind::Sheet, "s1", "https://w.example//",
         "{\"app\":\"localhost\",\"kind\":\"sheet\",\"id\":\"s1\",\"url\":\"https://w.example/sheets/s1\"}\n"},
        {Kind::Slides, "p1", "",
         "{\"app\":\"localhost\",\"kind\":\"slides\",\"id\":\"p1\",\"url\":\"/slides/p1\"}\n"},
        {Kind::Doc, "a\"b\\c\x01\xC3\xA9", "",
         "{\"app\":\"localhost\",\"kind\":\"doc\",\"id\":\"a\\\"b\\\\c\\u0001\xC3\xA9\","
         "\"url\":\"/docs/a\\\"b\\\\c\\u0001\xC3\xA9\"}\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.id);
        EXPECT_EQ(ffi::link_file("localhost", c.kind, c.id, c.workspace), c.expected);
    }
}

// ---------------------------------------------------------------------------
// The source opener.

TEST(OpenTest, RegularFileFromItsStartWithItsLength) {
    TempDir dir;
    // The explicit length 11 keeps the zero byte and what follows it; built from the bare literal,
    // the string would stop after "hello".
    write_file(dir.path() / "a.bin", std::string("hello\0world", 11));
    // The first round reads its source to the end. The second must still start at byte 0, so each
    // open needs a read position of its own.
    for (int round = 0; round < 2; ++round) {
        auto opened = ffi::open((dir.path() / "a.bin").string());
        ASSERT_TRUE(opened.has_value()) << opened.error().to_string();
        EXPECT_EQ(opened->length, 11u);
        EXPECT_EQ(read_all(*opened->reader), std::string("hello\0world", 11));
    }
    // An empty file is a valid source, not an error: its length is 0 and its first read already
    // reports the end.
    write_file(dir.path() / "empty", "");
    auto empty = ffi::open((dir.path() / "empty").string());
    ASSERT_TRUE(empty.has_value());
    EXPECT_EQ(empty->length, 0u);
    EXPECT_EQ(read_all(*empty->reader), "");
}

TEST(OpenTest, RefusesWhatIsNotARegularFile) {
    TempDir dir;
    const auto fifo = dir.path() / "pipe";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    std::filesystem::create_directory(dir.path() / "folder");

    // A FIFO without a writer would block a plain open for good.
    auto pipe = ffi::open(fifo.string());
    ASSERT_FALSE(pipe.has_value());
    // The pipe is refused with a fixed text of the bridge's own, whereas the folder and the
    // missing file below compare equal to errors made from an errno.
    EXPECT_EQ(pipe.error().kind(), Error::Kind::File);
    EXPECT_EQ(pipe.error().text(), "not a regular file");

    auto folder = ffi::open((dir.path() / "folder").string());
    ASSERT_FALSE(folder.has_value());
    EXPECT_EQ(folder.error(), Error::file_from_errno(EISDIR));

    auto missing = ffi::open((dir.path() / "missing").string());
    ASSERT_FALSE(missing.has_value());
    EXPECT_EQ(missing.error(), Error::file_from_errno(ENOENT));
}

// ---------------------------------------------------------------------------
// The engine object over a seeded store.

class StoredBridge : public ::testing::Test {
protected:
    // Seeds one file with a version, one doc and one sheet. The store object is local, so it is
    // gone before a test opens the same path through the bridge. A failed ASSERT here makes gtest
    // skip the test body.
    void SetUp() override {
        store_path_ = (dir_.path() / "sync.db").string();
        auto store = core::store::Store::open(store_path_);
        ASSERT_TRUE(store.has_value());
        auto file = korvane_test::item("f1", "folder1", "Notes.txt");
        file.content_version = "v2";
        ASSERT_TRUE(store->put(file, ItemId("folder1")).has_value());
        ASSERT_TRUE(store->put(korvane_test::item("d1", std::nullopt, "Plan", Kind::Doc), ItemId("root:mine")));
        ASSERT_TRUE(store->put(korvane_test::item("s1", std::nullopt, "Sums", Kind::Sheet), ItemId("root:mine")));
    }

    // EXPECT is used because ASSERT returns without a value and so compiles only in void
    // functions. The caller owns the bridge that is moved out.
    ffi::DriveSync bridge() {
        auto made = ffi::DriveSync::make(store_path_, NOWHERE, "session", "Studio", "me");
        EXPECT_TRUE(made.has_value());
        return std::move(made).value();
    }

    // gtest builds a new fixture object for each test, so the folder member and the seeded store
    // are made anew every time.
    TempDir dir_;
    std::string store_path_;
};

TEST_F(StoredBridge, MakeRecordsTheUserAndAStoreFailureIsLocalWithoutPrefix) {
    { auto b = bridge(); }
    // The bridge was destroyed at the end of its block, so the name read here comes from the store
    // file and not from a live object.
    auto store = core::store::Store::open(store_path_);
    ASSERT_TRUE(store.has_value());
    auto me = store->me();
    ASSERT_TRUE(me.has_value());
    EXPECT_EQ(*me, "me");

    // The folders "no/such" were never made, so the store can't be opened there and make has to
    // fail.
    auto failed = ffi::DriveSync::make((dir_.path() / "no" / "such" / "sync.db").string(), NOWHERE, "s", "d", "m");
    ASSERT_FALSE(failed.has_value());
    EXPECT_EQ(failed.error().kind(), ffi::SyncError::Kind::Local);
    // SyncError's own display already puts "local: " in front, so the message must come without
    // the store's prefix, yet must not end up empty.
    EXPECT_FALSE(failed.error().message().starts_with("local store: "));
    EXPECT_FALSE(failed.error().message().empty());
}

// Both values come from the row that SetUp stored. The parent "folder1" has no row of its own, so
// the answer can't depend on the parent being known.
TEST_F(StoredBridge, StoredItemIsAnsweredWithoutTheService) {
    auto b = bridge();
    auto got = b.item("f1");
    ASSERT_TRUE(got.has_value()) << got.error().to_string();
    EXPECT_EQ(got->parent, "folder1");
    EXPECT_EQ(got->content_version, "v2");
}

TEST_F(StoredBridge, FetchOfADocWritesTheLinkFileWhateverTheVersion) {
    auto b = bridge();
    const auto dest = dir_.path() / "Plan.korvanedoc";
    const std::string expected =
        "{\"app\":\"localhost\",\"kind\":\"doc\",\"id\":\"d1\",\"url\":\"http://127.0.0.1:8617/docs/d1\"}\n";
    // A doc has no content version to compare, so asking for the version "old" must succeed just
    // like asking for none, and the returned item reports no version.
    for (const auto& version : {std::optional<std::string>{}, std::optional<std::string>{"old"}}) {
        // The 500 bytes are longer than the link text, so a write that didn't shorten the file
        // would leave x's behind it.
        write_file(dest, std::string(500, 'x'));  // replaced, not appended to
        // The workspace ends in a slash here, yet the expected url has only one slash before
        // "docs".
        auto got = b.fetch("d1", version, dest.string(), "http://127.0.0.1:8617/");
        ASSERT_TRUE(got.has_value()) << got.error().to_string();
        EXPECT_EQ(read_file(dest), expected);
        EXPECT_EQ(got->filename, "Plan.korvanedoc");
        EXPECT_EQ(got->content_version, std::nullopt);
    }
    // The destination is named plain "s": what is written follows the stored kind, not the
    // extension of the path. With no workspace the url is a bare path.
    auto sheet = b.fetch("s1", std::nullopt, (dir_.path() / "s").string(), "");
    ASSERT_TRUE(sheet.has_value());
    EXPECT_EQ(read_file(dir_.path() / "s"),
              "{\"app\":\"localhost\",\"kind\":\"sheet\",\"id\":\"s1\",\"url\":\"/sheets/s1\"}\n");
}

TEST_F(StoredBridge, FetchFailuresBeforeAnyRequest) {
    auto b = bridge();
    // Not stored: the service is not asked (it would answer Offline here).
    auto unknown = b.fetch("nope", std::nullopt, (dir_.path() / "x").string(), "");
    ASSERT_FALSE(unknown.has_value());
    // Asking the service would have given Offline, so NotFound shows that the store alone decided.
    // No empty destination file may be left behind either.
    EXPECT_EQ(unknown.error(), ffi::SyncError::not_found());
    EXPECT_FALSE(std::filesystem::exists(dir_.path() / "x"));

    // A missing folder for the destination: Local, nothing downloaded.
    auto no_folder = b.fetch("f1", std::nullopt, (dir_.path() / "missing" / "x").string(), "");
    ASSERT_FALSE(no_folder.has_value());
    // f1 is a real file whose bytes would have to be downloaded. Getting the ENOENT text rather
    // than Offline shows that the destination is tried before any request is sent.
    EXPECT_EQ(no_folder.error(), ffi::SyncError::local(std::strerror(ENOENT)));

    // A destination that is a folder.
    auto folder = b.fetch("d1", std::nullopt, dir_.path().string(), "");
    ASSERT_FALSE(folder.has_value());
    // Only the kind is checked for a folder destination; the wording of the message is left open.
    EXPECT_EQ(folder.error().kind(), ffi::SyncError::Kind::Local);
}

// A doc is used because its link file needs no request, so the write to the destination is really
// attempted.
TEST_F(StoredBridge, FetchDoesNotFollowALinkAtTheDestination) {
    auto b = bridge();
    const auto victim = dir_.path() / "victim";
    write_file(victim, "keep me");
    const auto link = dir_.path() / "Plan.korvanedoc";
    std::filesystem::create_symlink(victim, link);
    auto got = b.fetch("d1", std::nullopt, link.string(), "");
    ASSERT_FALSE(got.has_value());
    // ELOOP is what open reports for a symbolic link under O_NOFOLLOW.
    EXPECT_EQ(got.error(), ffi::SyncError::local(std::strerror(ELOOP)));
    // The refusal has to come before anything is truncated, so the link's target must still hold
    // its old text.
    EXPECT_EQ(read_file(victim), "keep me");
}

}  // namespace
