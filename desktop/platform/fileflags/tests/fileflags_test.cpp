/*
 * Runs one shared sequence, round_trips, over both the extended attribute implementation and the
 * in-memory one, so that the fake cannot drift from the real one unnoticed. Further tests look at
 * the stored bytes and at the fake's call count and forced errors. Each test works in its own
 * Scratch folder, and the attribute tests skip themselves where the file system refuses user
 * attributes.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <array>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>

#include "korvane_platform/fileflags.h"
#include "korvane_platform/fileflags_fake.h"

namespace fs = std::filesystem;
using namespace korvane_platform::fileflags;

namespace {

// Owns a temporary folder holding a file and a symbolic link to it, and deletes the folder at the
// end of the test.
class Scratch {
public:
    Scratch() {
        std::random_device rd;
        path_ = fs::temp_directory_path() / ("korvane-flags-" + std::to_string(rd()) + std::to_string(rd()));
        fs::create_directories(path_);
        // The temporary stream closes at the end of this statement, so the file is complete before
        // the link is made.
        std::ofstream(path_ / "file") << "x";
        fs::create_symlink(path_ / "file", path_ / "link");
    }
    ~Scratch() {
        // With an error code remove_all reports failure without a filesystem exception, which must
        // not leave a destructor.
        std::error_code ec;
        fs::remove_all(path_, ec);
    }
    fs::path operator/(const char* name) const { return path_ / name; }
    const fs::path& path() const { return path_; }

private:
    fs::path path_;
};

// User attributes are a property of the file system under the temporary folder.
bool user_xattrs_work(const fs::path& file) {
    const char probe = 1;
    // Probes under another name than ATTRIBUTE, so the file still has no flags word when the test
    // starts.
    if (::setxattr(file.c_str(), "user.korvane.probe", &probe, 1, 0) != 0) return false;
    ::removexattr(file.c_str(), "user.korvane.probe");
    return true;
}

std::string raw_attribute(const fs::path& path) {
    std::array<char, 16> buffer{};
    ssize_t n = ::lgetxattr(path.c_str(), ATTRIBUTE, buffer.data(), buffer.size());
    return n < 0 ? std::string("<none>") : std::string(buffer.data(), static_cast<std::size_t>(n));
}

// Inside this template Flags is the implementation under test and hides the namespace's integer
// alias. A failed ASSERT leaves only this function; the calling test goes on.
template <typename Flags>
void round_trips(Flags& flags, const Scratch& dir) {
    // No attribute yet: no flags.
    ASSERT_EQ(flags.get(dir / "file").value(), 0u);
    // The second bit lies in the third byte, so an implementation that kept only the low byte
    // would fail.
    ASSERT_TRUE(flags.set(dir / "file", USER_IMMUTABLE | 0x10000u).has_value());
    EXPECT_EQ(flags.get(dir / "file").value(), USER_IMMUTABLE | 0x10000u);

    // A link is followed, as chflags does; a descriptor sees the same word.
    EXPECT_EQ(flags.get(dir / "link").value(), USER_IMMUTABLE | 0x10000u);
    ASSERT_TRUE(flags.set(dir / "link", 0x1u).has_value());
    int fd = ::open((dir / "file").c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(flags.get(fd).value(), 0x1u);
    // The descriptor was opened read-only, which is enough to change the flags.
    EXPECT_TRUE(flags.set(fd, 0).has_value());
    EXPECT_EQ(flags.get(dir / "file").value(), 0u);
    ::close(fd);

    EXPECT_EQ(flags.get(dir / "missing").error(), std::errc::no_such_file_or_directory);
    // This failing set still reaches the implementation and counts in the fake's total.
    EXPECT_EQ(flags.set(dir / "missing", 1).error(), std::errc::no_such_file_or_directory);
    // Cut short at the NUL it would name another file.
    EXPECT_EQ(flags.get(dir.path().native() + std::string("/file\0x", 7)).error(), std::errc::invalid_argument);
}

}  // namespace

TEST(XattrFlags, KeepsTheWordInTheUserAttribute) {
    Scratch dir;
    if (!user_xattrs_work(dir / "file")) GTEST_SKIP() << "no user extended attributes here";
    XattrFlags flags;
    round_trips(flags, dir);

    ASSERT_TRUE(flags.set(dir / "file", 0x01020302u).has_value());
    // The explicit length compares exactly four bytes, lowest first.
    EXPECT_EQ(raw_attribute(dir / "file"), std::string("\x02\x03\x02\x01", 4));
    // Clearing leaves no attribute behind, and clearing twice is fine.
    ASSERT_TRUE(flags.set(dir / "file", 0).has_value());
    EXPECT_EQ(raw_attribute(dir / "file"), "<none>");
    EXPECT_TRUE(flags.set(dir / "file", 0).has_value());
}

TEST(XattrFlags, AValueOfAnotherShapeIsAnError) {
    Scratch dir;
    if (!user_xattrs_work(dir / "file")) GTEST_SKIP() << "no user extended attributes here";
    XattrFlags flags;
    // One byte and no bytes fail the length check, while five overflow the four-byte buffer and
    // come back as ERANGE; all three must end as the same error.
    for (std::string value : {std::string("\x02", 1), std::string("\x02\0\0\0\0", 5), std::string()}) {
        ASSERT_EQ(::setxattr((dir / "file").c_str(), ATTRIBUTE, value.data(), value.size(), 0), 0);
        EXPECT_EQ(flags.get(dir / "file").error(), std::errc::bad_message) << value.size();
    }
}

TEST(FakeFlags, BehavesLikeTheRealOne) {
    Scratch dir;
    FakeFlags flags;
    round_trips(flags, dir);
    // Two sets by path, one clear by descriptor and one set on the missing file; gets are not
    // counted.
    EXPECT_EQ(flags.sets(), 4u);  // the failed one counts too
}

TEST(FakeFlags, FailsSetsOnRequest) {
    Scratch dir;
    FakeFlags flags;
    flags.fail_sets(std::make_error_code(std::errc::operation_not_permitted));
    EXPECT_EQ(flags.set(dir / "file", USER_IMMUTABLE).error(), std::errc::operation_not_permitted);
    // A refused set must leave the stored word as it was.
    EXPECT_EQ(flags.get(dir / "file").value(), 0u);
    flags.fail_sets(std::nullopt);
    EXPECT_TRUE(flags.set(dir / "file", USER_IMMUTABLE).has_value());
}
