/*
 * Exercises the mirror's work on local files: locking and releasing folders, removing and merging
 * trees, finding where an entry moved from, reading index rows and wording messages. File tests
 * build their state below a TempDir and compare outcomes through mode_of(), flags_of() and tree(),
 * which turns a folder into sorted lines. The parameterised flag tests run once on a fake and once
 * on the system's flags; tests that count or refuse flag writes use the fake directly. Two merge
 * tests swap the shared status_at function through StatusSeam, which has to put it back before
 * another test runs.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <sys/xattr.h>

#include <algorithm>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include <korvane_platform/fileflags_fake.h>

#include "db.h"
#include "mirror.h"
#include "test_items.h"
#include "watch.h"

namespace fs = std::filesystem;
namespace fileflags = korvane_platform::fileflags;
namespace mirror = korvane_sync_core::mirror;
using korvane_sync_core::Error;
using korvane_test::TempDir;

namespace {

constexpr fileflags::Flags IMMUTABLE = fileflags::USER_IMMUTABLE;

// Creates missing parent folders and replaces an existing file. The stream is a temporary, so the
// content is flushed and the file closed before this returns.
void write(const fs::path& path, const std::string& content) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << content;
}

// A file that can't be opened reads as an empty string, so comparing with non-empty content also
// shows that the file is there.
std::string read(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream out;
    out << in.rdbuf();
    return out.str();
}

// Permission and set-id bits, following links.
mode_t mode_of(const fs::path& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return 01000000;  // no such file: matches no mode
    return st.st_mode & 07777;
}

void make_folder(const fs::path& path, mode_t mode) {
    fs::create_directories(path);
    // The mode is set separately because the umask would trim the one used on creation. A failed
    // ASSERT returns from this helper only; the calling test is marked failed but goes on.
    ASSERT_EQ(::chmod(path.c_str(), mode), 0);
}

// Everything below a folder, as "relative/path=content" lines ("/" for folders,
// "->" for links), so a whole tree can be compared at once.
std::vector<std::string> tree(const fs::path& root) {
    std::vector<std::string> out;
    // A missing root gives an empty list, just as an empty folder does. A test that has to tell
    // them apart must check for the folder itself.
    if (!fs::exists(fs::symlink_status(root))) return out;
    // The iterator doesn't descend into linked folders by default, so what lies behind a link is
    // not listed as part of the tree.
    for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
        const std::string rel = it->path().lexically_relative(root).string();
        // Links have to be tested first: is_directory() follows them, so a link to a folder would
        // be listed as a folder.
        if (it->is_symlink()) {
            out.push_back(rel + "->" + fs::read_symlink(it->path()).string());
        } else if (it->is_directory()) {
            out.push_back(rel + "/");
        } else {
            out.push_back(rel + "=" + read(it->path()));
        }
    }
    // Directory order is unspecified, so the expected lists in the tests are written in sorted
    // order too.
    std::sort(out.begin(), out.end());
    return out;
}

bool user_xattrs_work(const fs::path& where) {
    const char probe = 1;
    // Tries a real write, because support depends on the file system behind the folder. The probe
    // is removed again so that it leaves no trace in what the tests look at.
    if (::setxattr(where.c_str(), "user.korvane.probe", &probe, 1, 0) != 0) return false;
    ::removexattr(where.c_str(), "user.korvane.probe");
    return true;
}

// The flags a test runs with: the fake, or the real attribute-backed one where
// the temporary folder's file system has user attributes.
class MirrorFlagsTest : public testing::TestWithParam<bool> {
protected:
    void SetUp() override {
        if (GetParam()) {
            // A skip in SetUp() keeps the test body from running, so flags may stay null on this
            // path.
            if (!user_xattrs_work(dir.path())) GTEST_SKIP() << "no user extended attributes here";
            flags = &fileflags::system();
        } else {
            flags = &fake;
        }
    }
    // An unreadable flag gives 0xdead, a value no case expects, so a failed read shows up as a
    // mismatch and not as "no flags".
    fileflags::Flags flags_of(const fs::path& path) { return flags->get(path).value_or(0xdead); }

    TempDir dir;
    fileflags::FakeFlags fake;
    // Points to the fixture's own fake or to the system's object and owns neither. In the system
    // run the fake is left untouched.
    fileflags::FileFlags* flags = nullptr;
};

// Gives the two runs readable names in the test output in place of the parameter's index.
std::string flags_name(const testing::TestParamInfo<bool>& info) { return info.param ? "xattr" : "fake"; }

// ---------------------------------------------------------------------------
// release

struct ReleaseCase {
    const char* name;
    // Gets the case's own mirror folder, which exists and is empty, and the flags the run uses.
    std::function<void(const fs::path& mirror, fileflags::FileFlags&)> setup;
    // Where to look afterwards, relative to the mirror folder.
    const char* look_at;
    mode_t mode;
    fileflags::Flags flags;
};

TEST_P(MirrorFlagsTest, ReleaseUnlocksOnlyARealSharedFolder) {
    // Unlocking clears the immutable bit alone and sets the permission bits to 0755: flags
    // IMMUTABLE | 0x1 become 0x1, and mode 02500 becomes 02755 with set-group-id kept. In the link
    // cases look_at names the target, since that is what a call following the link would have
    // changed.
    const std::vector<ReleaseCase> cases = {
        {"locked folder is unlocked",
         [](const fs::path& m, fileflags::FileFlags& f) {
             make_folder(m / "Shared with me", 0555);
             ASSERT_TRUE(f.set(m / "Shared with me", IMMUTABLE | 0x1).has_value());
         },
         "Shared with me", 0755, 0x1},
        {"only the flag set",
         [](const fs::path& m, fileflags::FileFlags& f) {
             make_folder(m / "Shared with me", 0755);
             ASSERT_TRUE(f.set(m / "Shared with me", IMMUTABLE).has_value());
         },
         "Shared with me", 0755, 0},
        {"only the mode locked, set-group-id kept",
         [](const fs::path& m, fileflags::FileFlags&) { make_folder(m / "Shared with me", 02500); },
         "Shared with me", 02755, 0},
        {"a link to one of the user's files is left alone",
         [](const fs::path& m, fileflags::FileFlags& f) {
             // The target has both a tight mode and the flag. Had release() gone through the link,
             // 0600 would have turned into 0755 and the flag would be gone.
             write(m / "secret.txt", "private");
             ASSERT_EQ(::chmod((m / "secret.txt").c_str(), 0600), 0);
             ASSERT_TRUE(f.set(m / "secret.txt", IMMUTABLE).has_value());
             fs::create_symlink(m / "secret.txt", m / "Shared with me");
         },
         "secret.txt", 0600, IMMUTABLE},
        {"a link to a locked folder is left alone",
         [](const fs::path& m, fileflags::FileFlags& f) {
             make_folder(m / "elsewhere", 0555);
             ASSERT_TRUE(f.set(m / "elsewhere", IMMUTABLE).has_value());
             fs::create_directory_symlink(m / "elsewhere", m / "Shared with me");
         },
         "elsewhere", 0555, IMMUTABLE},
        {"a file of that name is left alone",
         [](const fs::path& m, fileflags::FileFlags& f) {
             write(m / "Shared with me", "not a folder");
             ASSERT_EQ(::chmod((m / "Shared with me").c_str(), 0444), 0);
             ASSERT_TRUE(f.set(m / "Shared with me", IMMUTABLE).has_value());
         },
         "Shared with me", 0444, IMMUTABLE},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The cases share one temporary folder, so each gets a mirror named after it and can't see
        // what another one left.
        const fs::path m = dir.path() / c.name;
        fs::create_directories(m);
        c.setup(m, *flags);
        mirror::release(m, *flags);
        EXPECT_EQ(mode_of(m / c.look_at), c.mode);
        EXPECT_EQ(flags_of(m / c.look_at), c.flags);
    }
}

TEST_P(MirrorFlagsTest, ReleaseWithoutASharedFolderChangesNothing) {
    fs::create_directories(dir.path() / "mirror" / "My drive");
    mirror::release(dir.path() / "mirror", *flags);
    mirror::release(dir.path() / "no such mirror", *flags);
    // The length 3 keeps the leading NUL in the string. Read as a C string the path would stop
    // there and name the temporary folder itself, so it mustn't be cut short in that way.
    mirror::release(dir.path().native() + std::string("\0/x", 3), *flags);
    EXPECT_EQ(tree(dir.path()), (std::vector<std::string>{"mirror/", "mirror/My drive/"}));
    EXPECT_EQ(fake.sets(), 0u);
}

TEST_P(MirrorFlagsTest, SetLockedLocksAndUnlocks) {
    struct Case {
        const char* name;
        mode_t mode;
        fileflags::Flags flags;
        bool locked;
        mode_t want_mode;
        fileflags::Flags want_flags;
    };
    // Locking gives 0555 and unlocking 0755, whatever the permissions were: a folder that was 0700
    // before the lock doesn't get 0700 back. Bits above the permissions stay, so 02775 locks to
    // 02555, and flags other than the immutable one pass through both ways.
    const std::vector<Case> cases = {
        {"lock a private folder", 0700, 0, true, 0555, IMMUTABLE},
        {"lock keeps other flags", 0755, 0x10000, true, 0555, IMMUTABLE | 0x10000},
        {"unlock", 0555, IMMUTABLE, false, 0755, 0},
        {"unlock keeps other flags", 0555, IMMUTABLE | 0x1, false, 0755, 0x1},
        {"lock keeps set-group-id", 02775, 0, true, 02555, IMMUTABLE},
        {"already locked", 0555, IMMUTABLE, true, 0555, IMMUTABLE},
        {"already unlocked", 0755, 0, false, 0755, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path p = dir.path() / c.name;
        // Mode first, flag second: with the system's flags an immutable folder might refuse the
        // mode change.
        make_folder(p, c.mode);
        if (c.flags != 0) {
            ASSERT_TRUE(flags->set(p, c.flags).has_value());
        }
        EXPECT_TRUE(mirror::set_locked(p, c.locked, *flags).has_value());
        EXPECT_EQ(mode_of(p), c.want_mode);
        EXPECT_EQ(flags_of(p), c.want_flags);
    }
}

TEST_P(MirrorFlagsTest, SetFlagKeepsOtherFlagsAndFollowsLinks) {
    const fs::path file = dir.path() / "file";
    write(file, "x");
    fs::create_symlink(file, dir.path() / "link");
    ASSERT_TRUE(flags->set(file, 0x1 | 0x10000).has_value());

    // Given the link, set_flag() changes the file behind it, unlike release(), which leaves links
    // alone. The other two bits, 0x1 and 0x10000, have to survive both the setting and the
    // clearing.
    mirror::set_flag(dir.path() / "link", true, *flags);
    EXPECT_EQ(flags_of(file), 0x1 | IMMUTABLE | 0x10000);
    mirror::set_flag(file, false, *flags);
    EXPECT_EQ(flags_of(file), 0x1 | 0x10000u);
}

// testing::Bool() yields false and then true, so each TEST_P above runs first with the fake and
// then with the system's flags.
INSTANTIATE_TEST_SUITE_P(Flags, MirrorFlagsTest, testing::Bool(), flags_name);

TEST(MirrorSetFlag, WritesNothingWhenNothingChanges) {
    TempDir dir;
    fileflags::FakeFlags fake;
    const fs::path p = dir.path() / "folder";
    make_folder(p, 0755);

    mirror::set_flag(p, false, fake);
    ASSERT_TRUE(fake.set(p, IMMUTABLE).has_value());
    // Taken after the test's own set, so growth from here on would come from the three calls
    // below: a flag already set, a missing path and a path with a NUL.
    const auto before = fake.sets();
    mirror::set_flag(p, true, fake);
    mirror::set_flag(dir.path() / "missing", true, fake);
    // Cut at the NUL this would name the folder itself, and its flag would be cleared. The last
    // check shows that it wasn't.
    mirror::set_flag(p.native() + std::string("\0", 1), false, fake);
    EXPECT_EQ(fake.sets(), before);
    EXPECT_EQ(fake.get(p).value(), IMMUTABLE);
}

TEST(MirrorRelease, AlreadyUnlockedMakesNoChangeCall) {
    TempDir dir;
    fileflags::FakeFlags fake;
    make_folder(dir.path() / "Shared with me", 0755);
    mirror::release(dir.path(), fake);
    // The flag is read before it is written, and with nothing to clear the write is left out
    // altogether.
    EXPECT_EQ(fake.sets(), 0u);
    EXPECT_EQ(mode_of(dir.path() / "Shared with me"), 0755u);
}

TEST(MirrorRelease, ARefusedFlagChangeStillUnlocksTheMode) {
    TempDir dir;
    fileflags::FakeFlags fake;
    make_folder(dir.path() / "Shared with me", 0555);
    ASSERT_TRUE(fake.set(dir.path() / "Shared with me", IMMUTABLE).has_value());
    // Switched on only after the test has set the flag itself, since from here on the fake refuses
    // every set. The mode has to be unlocked even though clearing the flag fails.
    fake.fail_sets(std::make_error_code(std::errc::operation_not_permitted));
    mirror::release(dir.path(), fake);
    EXPECT_EQ(mode_of(dir.path() / "Shared with me"), 0755u);
    EXPECT_EQ(fake.get(dir.path() / "Shared with me").value(), IMMUTABLE);
}

TEST(MirrorSetLocked, FailuresAreReturnedAndTheFlagStaysClear) {
    TempDir dir;
    fileflags::FakeFlags fake;
    EXPECT_EQ(mirror::set_locked(dir.path() / "missing", true, fake).error(), std::errc::no_such_file_or_directory);
    // A path with a NUL is turned down as invalid. Cut at the NUL it would name the temporary
    // folder, which exists and would have been locked.
    EXPECT_EQ(mirror::set_locked(dir.path().native() + std::string("\0", 1), true, fake).error(),
              std::errc::invalid_argument);

    // The kernel refuses mode changes of its process files even to root.
    const fs::path refuses_chmod = "/proc/self/status";
    // The file must not have the locked mode already, or a refused mode change would prove
    // nothing.
    ASSERT_NE(mode_of(refuses_chmod), 0555u);
    EXPECT_EQ(mirror::set_locked(refuses_chmod, true, fake).error(), std::errc::operation_not_permitted);
    EXPECT_EQ(fake.get(refuses_chmod).value(), 0u);
    // None of the three failures reached the flag: it is written only once the mode change has
    // succeeded.
    EXPECT_EQ(fake.sets(), 0u);
}

TEST(MirrorSetLocked, AFlagFailureIsNotReported) {
    TempDir dir;
    fileflags::FakeFlags fake;
    make_folder(dir.path() / "f", 0700);
    // Locking rests on the mode; the flag comes on top where it can be had. A refused flag is
    // therefore swallowed and the call still succeeds with 0555 in place.
    fake.fail_sets(std::make_error_code(std::errc::operation_not_supported));
    EXPECT_TRUE(mirror::set_locked(dir.path() / "f", true, fake).has_value());
    EXPECT_EQ(mode_of(dir.path() / "f"), 0555u);
}

// ---------------------------------------------------------------------------
// work_token

TEST(MirrorWorkToken, KeepsSafeCharactersOrHashesTheName) {
    // Repeats whole strings, so a character of several bytes can be repeated as one unit.
    auto repeat = [](const std::string& s, int n) {
        std::string out;
        for (int i = 0; i < n; ++i) out += s;
        return out;
    };
    // The hashes are SipHash-1-3 with the zero key over the name's bytes and
    // 0xFF, computed with CPython 3.11 (PYTHONHASHSEED=0 makes its bytes hash
    // exactly that function): hash(name.encode() + b"\xff") & (2**64 - 1).
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"R\u00e9sum\u00e9 2024.txt", "R_sum__2024_txt"},
        {"a-b_C9", "a-b_C9"},
        {repeat("a", 70), repeat("a", 64)},
        {"", "item_30406ea523c53def"},
        {"___", "item_ef5e23a4ea0909ae"},
        // Characters, not bytes, are counted: the 64th character is kept.
        {repeat("\u00e9", 63) + "x", repeat("_", 63) + "x"},
        // ... and the 65th is not, yet the hash covers the whole name.
        {repeat("\u00e9", 64) + "x", "item_b09d1f32584e5c60"},
        {repeat("\U0001F600", 64), "item_9c9c8741c9d8b7ae"},
        {"\U0001F600a", "_a"},
        // A byte that starts no UTF-8 sequence is one character.
        {"\xff" "a\xc3", "_a_"},
    };
    // ASCII letters, digits, "-" and "_" stay, other characters become "_", and the result is cut
    // to 64 characters. If nothing but underscores is left, or nothing at all, the token is
    // "item_" and 16 hex digits. So 63 accented letters and an "x" keep the "x", while 64 of them
    // push it out and lead to the hash.
    for (const auto& [name, token] : cases) {
        EXPECT_EQ(mirror::work_token(name), token) << name;
        // Counted in bytes, which are the same as characters here because the token is plain
        // ASCII.
        EXPECT_LE(mirror::work_token(name).size(), 64u);
    }
}

// ---------------------------------------------------------------------------
// remove_path

TEST(MirrorRemovePath, RemovesFoldersWholeAndLinksAlone) {
    TempDir dir;
    const fs::path root = dir.path();
    write(root / "keep/precious.txt", "mine");
    write(root / "tree/a.txt", "a");
    write(root / "tree/sub/deeper/b.txt", "b");
    fs::create_directories(root / "tree/empty");
    // Following this link while emptying "tree" would delete precious.txt, so the recursion has to
    // treat a linked folder as a single entry.
    fs::create_directory_symlink(root / "keep", root / "tree/sub/link-to-keep");
    fs::create_symlink(root / "keep/precious.txt", root / "tree/link-to-file");
    fs::create_directory_symlink(root / "keep", root / "folder-link");
    fs::create_symlink(root / "nowhere", root / "dangling");
    write(root / "file.txt", "f");

    // folder-link goes and the folder it points to stays whole; the links
    // inside tree go without their targets.
    for (const char* path : {"missing", "file.txt", "dangling", "folder-link", "tree"}) {
        SCOPED_TRACE(path);
        // The missing path succeeds too: removing is about the end state, and that is already
        // reached.
        EXPECT_TRUE(mirror::remove_path(root / path).has_value());
        // Looks at the entry itself. A plain exists() follows links and would call the dangling
        // one gone before it was removed.
        EXPECT_FALSE(fs::exists(fs::symlink_status(root / path)));
    }
    EXPECT_EQ(tree(root), (std::vector<std::string>{"keep/", "keep/precious.txt=mine"}));
}

TEST(MirrorRemovePath, OtherFailuresAreReturned) {
    TempDir dir;
    write(dir.path() / "file.txt", "f");
    // Not the same as a missing path, though nothing is there either: a parent is a file, and that
    // comes back as an error.
    EXPECT_EQ(mirror::remove_path(dir.path() / "file.txt/below").error(), std::errc::not_a_directory);
    // The 11 bytes are "/file.txt" with 9, the NUL and "x". Cut at the NUL the path would name the
    // real file, so the read below shows that it wasn't removed.
    EXPECT_EQ(mirror::remove_path(dir.path().native() + std::string("/file.txt\0x", 11)).error(),
              std::errc::invalid_argument);
    EXPECT_EQ(read(dir.path() / "file.txt"), "f");
}

// ---------------------------------------------------------------------------
// merge_folder

struct MergeCase {
    const char* name;
    std::function<void(const fs::path& from, const fs::path& into)> setup;
    std::vector<std::string> from_after;  // empty and gone: {}
    // Kept apart from from_after because tree() gives an empty list both for an empty folder and
    // for one that is gone.
    bool from_gone;
    std::vector<std::string> into_after;
};

TEST(MirrorMergeFolder, MovesWhatIsFreeAndKeepsWhatClashes) {
    const std::vector<MergeCase> cases = {
        {"everything free",
         [](const fs::path& f, const fs::path&) {
             write(f / "a.txt", "a");
             write(f / "sub/b.txt", "b");
         },
         {}, true, {"a.txt=a", "sub/", "sub/b.txt=b"}},
        {"a clashing file stays in from",
         [](const fs::path& f, const fs::path& i) {
             // The clashing report stays where it was, with both versions intact, while its free
             // neighbours move on. A clash thus doesn't stop the rest of the folder.
             write(f / "report.txt", "new");
             write(f / "other.txt", "o");
             write(f / "photos/p.jpg", "p");
             write(i / "report.txt", "old");
         },
         {"report.txt=new"}, false, {"other.txt=o", "photos/", "photos/p.jpg=p", "report.txt=old"}},
        {"folders merge level by level",
         [](const fs::path& f, const fs::path& i) {
             // Both sides have docs, so its entries are taken one by one: x.txt is free and moves,
             // y.txt clashes and stays. The same happens inside inner, which ends up empty and is
             // removed from the source; docs remains there because of y.txt.
             write(f / "docs/x.txt", "x");
             write(f / "docs/y.txt", "from y");
             write(f / "docs/inner/z.txt", "z");
             write(i / "docs/y.txt", "into y");
             write(i / "docs/w.txt", "w");
             fs::create_directories(i / "docs/inner");
         },
         {"docs/", "docs/y.txt=from y"}, false,
         {"docs/", "docs/inner/", "docs/inner/z.txt=z", "docs/w.txt=w", "docs/x.txt=x", "docs/y.txt=into y"}},
        {"a folder meeting a file, and a file meeting a folder, stay",
         [](const fs::path& f, const fs::path& i) {
             // Only two real folders are merged. When the kinds differ the name counts as taken,
             // and the folder stays behind with its contents untouched.
             write(f / "thing/t.txt", "t");
             write(f / "plans", "file");
             write(i / "thing", "a file");
             fs::create_directories(i / "plans");
         },
         {"plans=file", "thing/", "thing/t.txt=t"}, false, {"plans/", "thing=a file"}},
        {"a link in into is not merged into",
         [](const fs::path& f, const fs::path& i) {
             write(f / "docs/x.txt", "x");
             // Sits beside into, where the relative link "../outside" leads. Merging through that
             // link would put x.txt here, outside the target, and the comparison with
             // outside_before would show it.
             fs::create_directories(i.parent_path() / "outside");
             fs::create_directory_symlink("../outside", i / "docs");
         },
         {"docs/", "docs/x.txt=x"}, false, {"docs->../outside"}},
        {"a link in from moves as a link and is never merged through",
         [](const fs::path& f, const fs::path& i) {
             fs::create_directories(f.parent_path() / "target");
             write(f.parent_path() / "target/t.txt", "t");
             // Relative, so they point to the same place from into.
             fs::create_directory_symlink("../target", f / "free-link");
             // This name is taken by a real folder in into, so the link stays. Treating it as a
             // folder would have moved t.txt out of target. The link with a free name moves as it
             // is.
             fs::create_directory_symlink("../target", f / "docs");
             fs::create_directories(i / "docs");
         },
         {"docs->../target"}, false, {"docs/", "free-link->../target"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        const fs::path from = dir.path() / "from";
        const fs::path into = dir.path() / "into";
        fs::create_directories(from);
        fs::create_directories(into);
        c.setup(from, into);
        // Taken after the setup. In cases that create neither folder, both lists are empty before
        // and after.
        const auto outside_before = tree(dir.path() / "outside");
        const auto target_before = tree(dir.path() / "target");

        // Entries left behind because of a clash are no failure; the caller learns of them from
        // what is still in from.
        ASSERT_TRUE(mirror::merge_folder(from, into).has_value());
        EXPECT_EQ(tree(into), c.into_after);
        EXPECT_EQ(fs::exists(from), !c.from_gone);
        EXPECT_EQ(tree(from), c.from_after);
        EXPECT_EQ(tree(dir.path() / "outside"), outside_before);
        EXPECT_EQ(tree(dir.path() / "target"), target_before);
    }
}

// Replaces how merge_folder reads the status of a name in the target, for
// one test.
class StatusSeam {
public:
    // Saves the current function and puts it back on destruction, also when a failed ASSERT leaves
    // the test early. The function is shared by the whole program, so it applies to any merge made
    // while this object lives.
    explicit StatusSeam(mirror::detail::StatusAt replacement) : saved_(mirror::detail::status_at) {
        mirror::detail::status_at = replacement;
    }
    ~StatusSeam() { mirror::detail::status_at = saved_; }
    // A copy would restore the old function when it went out of scope, ending the replacement
    // before the test was done.
    StatusSeam(const StatusSeam&) = delete;
    StatusSeam& operator=(const StatusSeam&) = delete;

private:
    mirror::detail::StatusAt saved_;
};

int real_status(int folder, const char* name, struct stat* out) {
    // Doesn't follow links, so a link in the target counts as an entry of its own, even a dangling
    // one.
    return ::fstatat(folder, name, out, AT_SYMLINK_NOFOLLOW);
}

TEST(MirrorMergeFolder, FailuresAreReturnedAndNothingIsReplaced) {
    TempDir dir;
    write(dir.path() / "from/a.txt", "ours");
    write(dir.path() / "into", "a file, not a folder");
    EXPECT_EQ(mirror::merge_folder(dir.path() / "missing", dir.path()).error(), std::errc::no_such_file_or_directory);
    // The target exists but is a file. The merge has to stop before it touches either side, which
    // the two reads below confirm.
    EXPECT_EQ(mirror::merge_folder(dir.path() / "from", dir.path() / "into").error(), std::errc::not_a_directory);
    EXPECT_EQ(read(dir.path() / "from/a.txt"), "ours");
    EXPECT_EQ(read(dir.path() / "into"), "a file, not a folder");

    // The status of a name in the target can't be read (an I/O error): that
    // is no sign the name is free, so the failure is returned and what is
    // there stays.
    write(dir.path() / "target/a.txt", "theirs");
    StatusSeam failing([](int folder, const char* name, struct stat* out) {
        if (std::string_view(name) == "a.txt") {
            // A replacement has to fail the way fstatat does, with -1 and the reason in errno,
            // since that is where the returned io_error comes from.
            errno = EIO;
            return -1;
        }
        return real_status(folder, name, out);
    });
    EXPECT_EQ(mirror::merge_folder(dir.path() / "from", dir.path() / "target").error(), std::errc::io_error);
    EXPECT_EQ(read(dir.path() / "target/a.txt"), "theirs");
    EXPECT_EQ(read(dir.path() / "from/a.txt"), "ours");
}

// A name found free that is taken before the move (another program saved a
// file there meanwhile) keeps the newcomer; the entry stays in from.
TEST(MirrorMergeFolder, NeverReplacesAnEntryThatAppearedMeanwhile) {
    TempDir dir;
    write(dir.path() / "from/a.txt", "ours");
    write(dir.path() / "from/b.txt", "b");
    fs::create_directories(dir.path() / "into");
    StatusSeam appearing([](int folder, const char* name, struct stat* out) {
        // The real lookup comes first and its answer is kept, so merge_folder is told the name is
        // free although the file exists by the time it moves the entry. A plain rename would
        // replace that file; the move has to refuse an occupied name by itself.
        const int answer = real_status(folder, name, out);
        if (answer != 0 && std::string_view(name) == "a.txt") {
            const int fd = ::openat(folder, name, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
            EXPECT_GE(fd, 0);
            EXPECT_EQ(::write(fd, "theirs", 6), 6);
            ::close(fd);
            // The calls above may have changed errno, and merge_folder needs to see ENOENT to take
            // the name as free.
            errno = ENOENT;
        }
        return answer;
    });
    // Losing the race counts as a clash, not as a failure, and b.txt is moved as usual.
    ASSERT_TRUE(mirror::merge_folder(dir.path() / "from", dir.path() / "into"));
    EXPECT_EQ(read(dir.path() / "into/a.txt"), "theirs");
    EXPECT_EQ(read(dir.path() / "into/b.txt"), "b");
    EXPECT_EQ(read(dir.path() / "from/a.txt"), "ours");
}

// ---------------------------------------------------------------------------
// moved_from

mirror::Indexed indexed(const char* id, const char* path, bool folder, std::int64_t size = 0, std::int64_t mtime = 0) {
    // The version is left empty; these cases turn on path, kind, size and mtime.
    return mirror::Indexed{korvane_sync_core::model::ItemId(id), path, folder, size, mtime, std::nullopt};
}

TEST(MirrorMovedFrom, FindsWhereANewEntryCameFrom) {
    const std::vector<mirror::Indexed> index = {
        indexed("f1", "A/one.txt", false, 10, 100),       // 0
        indexed("f2", "A/two.txt", false, 10, 100),       // 1
        indexed("d1", "A/Photos", true, 10, 100),         // 2
        indexed("p1", "A/Photos/p1.jpg", false, 5, 50),   // 3
        indexed("p2", "A/Photos/p2.jpg", false, 6, 60),   // 4
        indexed("e1", "B/Empty", true),                   // 5
        indexed("e2", "A/Empty", true),                   // 6
        indexed("d2", "A/Music", true),                   // 7
        indexed("m1", "A/Music/song.mp3", false, 7, 70),  // 8
        indexed("f3", "A/Reports", false, 1, 1),          // 9: a file with a folder's name
    };
    // Turns positions in index into pointers to its entries, in the order given. That order
    // matters, because moved_from() answers with a position in this list.
    auto gone_of = [&](std::vector<int> positions) {
        std::vector<const mirror::Indexed*> gone;
        for (int p : positions) gone.push_back(&index[static_cast<std::size_t>(p)]);
        return gone;
    };
    // The entries all get the same size and mtime, which differ from those in the index. A folder
    // that still matches was therefore recognised by names alone.
    auto on_disk = [](std::vector<const char*> paths) {
        std::vector<mirror::OnDisk> scan;
        for (const char* p : paths) scan.push_back({p, mirror::Stat{1, 1, false}});
        return scan;
    };
    const mirror::Stat folder{0, 0, true};

    struct Case {
        const char* name;
        std::vector<int> gone;
        std::vector<mirror::OnDisk> scan;
        const char* path;
        mirror::Stat stat;
        // A position in gone, not in index: with gone {2, 1, 0} the answer 1 means f2.
        std::optional<std::size_t> want;
    };
    // In the first case d1 has the right size and mtime but is a folder, so f2 at position 1 wins
    // over f1 behind it. A folder is known by its old name, or, within the same parent, by the
    // same direct children: Pictures matches Photos through p1.jpg and p2.jpg, while .DS_Store,
    // the deeper "inner" and A/Other are passed over. Of two empty folders, A/Empty fits "A/New
    // folder" and B/Empty doesn't.
    const std::vector<Case> cases = {
        {"file: first of two with the same size and mtime", {2, 1, 0}, {}, "C/renamed.txt", {10, 100, false}, 1},
        {"file: size alone is not enough", {0, 1}, {}, "C/x.txt", {10, 101, false}, std::nullopt},
        {"file: folders never match", {2}, {}, "C/x", {10, 100, false}, std::nullopt},
        {"folder moved under its old name, contents changed", {7, 2}, on_disk({"C/Photos/new.jpg"}), "C/Photos",
         folder, 1},
        {"folder renamed: same names on disk, junk ignored", {6, 7, 2},
         on_disk({"A/Pictures/p1.jpg", "A/Pictures/.DS_Store", "A/Pictures/p2.jpg", "A/Pictures/p2.jpg/inner",
                  "A/Other/p3.jpg"}),
         "A/Pictures", folder, 2},
        {"folder renamed: a name missing on disk", {2}, on_disk({"A/Pictures/p1.jpg"}), "A/Pictures", folder,
         std::nullopt},
        {"folder renamed: an extra name on disk", {2},
         on_disk({"A/Pictures/p1.jpg", "A/Pictures/p2.jpg", "A/Pictures/p3.jpg"}), "A/Pictures", folder,
         std::nullopt},
        {"empty folder renamed in the same place", {5, 6}, {}, "A/New folder", folder, 1},
        {"empty folder with only junk on disk", {5, 6}, on_disk({"A/New folder/.DS_Store"}), "A/New folder", folder,
         1},
        {"empty folder elsewhere", {5, 6}, {}, "C/New folder", folder, std::nullopt},
        {"a gone empty folder doesn't match a folder with entries", {6}, on_disk({"A/New/x.txt"}), "A/New", folder,
         std::nullopt},
        {"a gone file never matches a folder", {9}, {}, "C/Reports", folder, std::nullopt},
        {"nothing gone", {}, {}, "A/x", folder, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto gone = gone_of(c.gone);
        // The whole index goes along with the gone entries, since a gone folder's children are
        // looked up there.
        EXPECT_EQ(mirror::moved_from(gone, index, c.scan, c.path, c.stat), c.want);
    }
}

// ---------------------------------------------------------------------------
// row_to_indexed

TEST(MirrorRowToIndexed, ReadsALocalFilesRow) {
    using korvane_sync_core::db::Connection;
    using korvane_sync_core::db::Statement;
    // The database lives in memory and ends with the connection, so the test leaves no file
    // behind.
    auto conn = Connection::open(":memory:", SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
    ASSERT_TRUE(conn.has_value());
    // The columns come back in another order than declared: they are read by name.
    const char* select = "select version, mtime, size, folder, path, id from local_files where id = ?1";
    // The table loose declares no column types, so SQLite stores values as given: '12' stays text
    // there, where an integer column would have turned it into a number. That is how rows of the
    // wrong type can be made.
    ASSERT_TRUE(conn->exec("create table local_files (id text primary key, path text not null unique, "
                           "folder integer not null, size integer not null, mtime integer not null, version text);"
                           "insert into local_files values ('i1', 'A/b.txt', 0, 12, -5, 'v3');"
                           "insert into local_files values ('i2', 'A', 7, 0, 9, null);"
                           "create table loose (id, path, folder, size, mtime, version);"
                           "insert into loose values ('i3', 'x', 0, '12', 1, null);"
                           "insert into loose values ('i4', 'x', 0, 1, null, null);"
                           "insert into loose values ('i5', null, 0, 1, 1, null);"
                           "insert into loose values ('i6', 'x', 0, 1, 1, 4);")
                    .has_value());

    auto read_row = [&](const char* sql, const char* id) -> korvane_sync_core::Result<mirror::Indexed> {
        auto stmt = Statement::prepare(*conn, sql);
        if (!stmt) return tl::unexpected(stmt.error());
        EXPECT_TRUE(stmt->bind(1, std::string_view(id)).has_value());
        // True means that a row is there. row_to_indexed() reads the statement's current row, so
        // the step has to come first and stmt must still be alive.
        EXPECT_TRUE(stmt->step().value());
        return mirror::row_to_indexed(*stmt);
    };
    EXPECT_EQ(read_row(select, "i1").value(),
              (mirror::Indexed{korvane_sync_core::model::ItemId("i1"), "A/b.txt", false, 12, -5, "v3"}));
    // The folder value 7 reads as true, so any such non-zero number does for a folder, and a null
    // version is allowed and becomes none.
    EXPECT_EQ(read_row(select, "i2").value(),
              (mirror::Indexed{korvane_sync_core::model::ItemId("i2"), "A", true, 0, 9, std::nullopt}));

    const char* loose = "select * from loose where id = ?1";
    // Each row has one wrong column: a text size, a null mtime, a null path, a number as version.
    // SQLite would convert these silently on reading, so the types have to be checked for the row
    // to give a Store error.
    for (const char* id : {"i3", "i4", "i5", "i6"}) {
        auto row = read_row(loose, id);
        ASSERT_FALSE(row.has_value()) << id;
        EXPECT_EQ(row.error().kind(), Error::Kind::Store) << id;
    }
}

// ---------------------------------------------------------------------------
// split and the texts

TEST(MirrorSplit, ParentAndName) {
    using P = std::pair<std::string, std::string>;
    // The cut is at the last slash, which belongs to neither part: "A/B/" has the parent "A/B" and
    // an empty name. "/c" and "c" both have an empty parent.
    EXPECT_EQ(mirror::split("A/B/c.txt"), (P{"A/B", "c.txt"}));
    EXPECT_EQ(mirror::split("c.txt"), (P{"", "c.txt"}));
    EXPECT_EQ(mirror::split("A/B/"), (P{"A/B", ""}));
    EXPECT_EQ(mirror::split("/c"), (P{"", "c"}));
    EXPECT_EQ(mirror::split(""), (P{"", ""}));
}

// U+2019, the right single quotation mark, byte for byte.
const std::string Q = "\xE2\x80\x99";

TEST(MirrorTexts, SayWhySomethingStayedOutOfDrive) {
    EXPECT_EQ(mirror::moved_message("Budget.xlsx"),
              "Budget.xlsx isn" + Q + "t in Drive: you can" + Q +
                  "t add anything straight to Shared with me, so it" + Q +
                  "s now in the Not in Drive folder. Move it to My drive to keep it there.");

    // Each entry pairs a path and a reason with the expected message. For "read only" the message
    // names the last part of the parent, so "Team/Plans/q3.txt" gives "Plans". Otherwise the
    // reason is quoted without a leading "refused: ", and no full stop is added.
    const std::vector<std::pair<std::pair<std::string, std::string>, std::string>> refused = {
        {{"Team/Plans/q3.txt", "read only"},
         "q3.txt isn" + Q + "t in Drive: you can only read Plans. Move it to My drive to keep it there."},
        {{"Team/Plans/q3.txt", "refused: name too long"}, "q3.txt isn" + Q + "t in Drive: name too long"},
        {{"q3.txt", "offline: no network"}, "q3.txt isn" + Q + "t in Drive: offline: no network"},
        {{"q3.txt", "read only"}, "q3.txt isn" + Q + "t in Drive: you can only read . Move it to My drive to keep it there."},
    };
    for (const auto& [args, want] : refused) {
        EXPECT_EQ(mirror::refused_message(args.first, args.second), want);
    }

    // The match is exact: "refused:" without the space keeps its prefix, and "Read only" with a
    // capital is passed through as it came. Only the prefix is cut, so "refused: " alone leaves an
    // empty text.
    const std::vector<std::pair<std::string, std::string>> in_words = {
        {"read only", "You can only read this, so your change stayed on this computer."},
        {"refused: quota exceeded", "quota exceeded"},
        {"refused:quota exceeded", "refused:quota exceeded"},
        {"refused: ", ""},
        {"not found", "not found"},
        {"Read only", "Read only"},
    };
    for (const auto& [reason, want] : in_words) EXPECT_EQ(mirror::in_words(reason), want) << reason;

    // The text ends in exactly one full stop, however many the reason had: "refused: the folder is
    // full.." loses its prefix and both dots and gets one back. A reason made of dots alone comes
    // down to ".".
    const std::vector<std::pair<std::string, std::string>> why = {
        {"read only", "you can only read it."},
        {"refused: the folder is full..", "the folder is full."},
        {"offline: no network", "offline: no network."},
        {"refused: done.", "done."},
        {"...", "."},
        {"refused:x.", "refused:x."},
    };
    for (const auto& [reason, want] : why) EXPECT_EQ(mirror::why(reason), want) << reason;
}

TEST(WatchIo, IsALocalFileErrorWithTheWatchersText) {
    // The watcher's failure becomes an error of kind File. text() gives the watcher's words
    // unchanged, and the "local file: " in front is added by to_string().
    const Error error = korvane_sync_core::watch::io(korvane_sync_core::watch::WatcherError("inotify limit reached"));
    EXPECT_EQ(error.kind(), Error::Kind::File);
    EXPECT_EQ(error.text(), "inotify limit reached");
    EXPECT_EQ(error.to_string(), "local file: inotify limit reached");
}

}  // namespace
