// The file store: its folder and files, where it lives, what it refuses,
// and the backend choice.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>

#include "backend_under_test.h"

namespace fs = std::filesystem;

namespace korvane_platform::keychain::testing {
namespace {

// A scratch folder removed at the end of the test.
class Scratch {
public:
    // mkdtemp fills in the X's in place and returns a pointer into that same buffer, so the
    // pattern has to be a writable string, and path_ copies the name before the string goes out of
    // scope.
    Scratch() {
        std::string pattern = (fs::temp_directory_path() / "korvane-keychain-test.XXXXXX").string();
        path_ = ::mkdtemp(pattern.data());
    }
    ~Scratch() {
        // With an error_code a failed removal is not thrown; an exception leaving a destructor
        // would end the test program.
        std::error_code ec;
        fs::remove_all(path_, ec);
    }
    const fs::path& path() const { return path_; }

private:
    fs::path path_;
};

class FileStoreUnderTest final : public BackendUnderTest {
public:
    // folder() reads scratch_ while keychain_ is being built, so scratch_ must stay declared
    // before it. Destruction runs the other way: the store goes first, then its folder.
    FileStoreUnderTest() : keychain_(open_file_store(folder())) {}
    Keychain& keychain() override { return *keychain_; }
    std::vector<std::string> writer_args() const override { return {"file", folder().string()}; }

private:
    // Only the parent exists at this point; making the folder itself is left to the store.
    fs::path folder() const { return scratch_.path() / "keychain"; }
    Scratch scratch_;
    std::unique_ptr<Keychain> keychain_;
};

Bytes bytes_of(std::string_view text) { return Bytes(text.begin(), text.end()); }

// Reads raw bytes to the end, NULs included, since damaged files are compared byte for byte. A
// file that can't be opened gives an empty string.
std::string read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// lstat doesn't follow links, so a link would show its own mode and not its target's. The mask
// keeps the setuid, setgid and sticky bits too, so a comparison with 0700 also fails when one of
// those is set.
unsigned mode_of(const fs::path& path) {
    struct stat st {};
    EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
    return st.st_mode & 07777;
}

const Query TOKEN_QUERY{"korvane.desktop.drive", "https://drive.example.com", "KQ7RZ4M2XV.korvane.desktop", true};

Item token_item(std::string_view account, std::string_view value) {
    return Item{"korvane.desktop.drive", std::string(account), "KQ7RZ4M2XV.korvane.desktop", true, std::nullopt,
                bytes_of(value)};
}

TEST(FileStore, KeepsAPrivateFolderOfPrivateFilesNamedByHash) {
    Scratch scratch;
    const fs::path folder = scratch.path() / "keychain";
    auto keychain = open_file_store(folder);
    // Accounts that would climb out of the folder if they were ever a path.
    const std::string accounts[] = {"https://drive.example.com", "../../escape", "/", ".", ".."};
    for (const std::string& account : accounts) {
        // The value carries the account's length, secret-token-25 for the first and
        // secret-token-12 for "../../escape", so the last loop can work out what to expect.
        ASSERT_EQ(keychain->add(token_item(account, "secret-token-" + std::to_string(account.size()))), errSecSuccess);
    }

    EXPECT_EQ(mode_of(folder), 0700u);
    int items = 0;
    for (const auto& entry : fs::directory_iterator(folder)) {
        const std::string name = entry.path().filename().string();
        EXPECT_EQ(mode_of(entry.path()), 0600u) << name;
        EXPECT_TRUE(entry.is_regular_file()) << name;
        // "drive" is in every item's service and "korvane" in its service and group, so either
        // word in a file name would mean the attributes show through it.
        EXPECT_EQ(name.find("drive"), std::string::npos) << name;
        EXPECT_EQ(name.find("korvane"), std::string::npos) << name;
        // rfind from position 0 can match only at the start, so this tests for a prefix.
        EXPECT_EQ(name.rfind(".tmp-", 0), std::string::npos) << "a temporary file was left: " << name;
        // The lock file has to pass the mode and type checks above, but it holds no item and isn't
        // counted.
        if (name != ".lock") ++items;
    }
    EXPECT_EQ(items, 5);
    // Nothing was written beside the store's folder.
    EXPECT_EQ(std::distance(fs::directory_iterator(scratch.path()), fs::directory_iterator()), 1);
    for (const std::string& account : accounts) {
        Query q = TOKEN_QUERY;
        q.account = account;
        EXPECT_EQ(keychain->copy_matching(q), bytes_of("secret-token-" + std::to_string(account.size())));
    }
}

TEST(FileStore, DeletingTheLastItemLeavesNoFileBehind) {
    Scratch scratch;
    auto keychain = open_file_store(scratch.path() / "keychain");
    ASSERT_EQ(keychain->add(token_item("https://drive.example.com", "token")), errSecSuccess);
    ASSERT_EQ(keychain->delete_(TOKEN_QUERY), errSecSuccess);
    // The lock file may stay; a folder with nothing in it passes as well.
    for (const auto& entry : fs::directory_iterator(scratch.path() / "keychain")) {
        EXPECT_EQ(entry.path().filename(), ".lock");
    }
}

TEST(FileStore, TightensAFolderThatOthersCouldRead) {
    Scratch scratch;
    const fs::path folder = scratch.path() / "keychain";
    ASSERT_EQ(::mkdir(folder.c_str(), 0755), 0);
    // The umask can take bits from mkdir's mode: under 077 the folder would start at 0700 and the
    // test would prove nothing. chmod isn't subject to it.
    ASSERT_EQ(::chmod(folder.c_str(), 0755), 0);
    ASSERT_EQ(open_file_store(folder)->add(token_item("https://drive.example.com", "token")), errSecSuccess);
    EXPECT_EQ(mode_of(folder), 0700u);
}

TEST(FileStore, RefusesAFolderThatIsALink) {
    Scratch scratch;
    const fs::path elsewhere = scratch.path() / "elsewhere";
    // The link's target exists, so following the link would work, and the refusal can't be put
    // down to a dangling link.
    fs::create_directory(elsewhere);
    fs::create_directory_symlink(elsewhere, scratch.path() / "keychain");
    EXPECT_EQ(open_file_store(scratch.path() / "keychain")->add(token_item("https://drive.example.com", "token")),
              errSecIO);
    EXPECT_TRUE(fs::is_empty(elsewhere));
}

TEST(FileStore, ADamagedFileIsReportedAndLeftAsItIs) {
    Scratch scratch;
    const fs::path folder = scratch.path() / "keychain";
    auto keychain = open_file_store(folder);
    ASSERT_EQ(keychain->add(token_item("https://drive.example.com", "token")), errSecSuccess);
    // One item was added, so the one entry that isn't the lock file is its record.
    fs::path file;
    for (const auto& entry : fs::directory_iterator(folder)) {
        if (entry.path().filename() != ".lock") file = entry.path();
    }
    const std::string whole = read_file(file);
    // Cut short, with bytes after its end, and not a record at all.
    for (const std::string& damaged : {whole.substr(0, whole.size() - 1), whole + "x", std::string("garbage")}) {
        { std::ofstream(file, std::ios::binary | std::ios::trunc) << damaged; }
        // The stream above is closed at the end of its braces, so the damaged bytes are in the
        // file before the store reads it.
        EXPECT_EQ(keychain->copy_matching(TOKEN_QUERY), tl::unexpected(errSecDecode));
        EXPECT_EQ(keychain->update(TOKEN_QUERY, Changes{bytes_of("new"), std::nullopt}), errSecDecode);
        // Even an add answers errSecDecode: a damaged file counts neither as a duplicate nor as a
        // free place.
        EXPECT_EQ(keychain->add(token_item("https://drive.example.com", "new")), errSecDecode);
        EXPECT_EQ(read_file(file), damaged);
    }
}

// Sets or unsets an environment variable for one test.
void set_env(const char* name, const char* value) {
    // The change holds for the rest of the process, so a test sets each variable it depends on and
    // doesn't count on the value it finds.
    if (value != nullptr) {
        ::setenv(name, value, 1);
    } else {
        ::unsetenv(name);
    }
}

TEST(FileStore, LivesInTheDataFolder) {
    Scratch scratch;
    const std::string home = (scratch.path() / "home").string();
    const std::string data = (scratch.path() / "data").string();
    struct Case {
        const char* name;
        const char* xdg_data_home;
        fs::path expected;
    };
    // A relative XDG_DATA_HOME counts as unset, so the last two cases expect the same folder under
    // HOME.
    const Case cases[] = {
        {"XDG_DATA_HOME set", data.c_str(), fs::path(data) / "korvane" / "keychain"},
        {"XDG_DATA_HOME unset", nullptr, fs::path(home) / ".local" / "share" / "korvane" / "keychain"},
        {"XDG_DATA_HOME relative", "relative/data", fs::path(home) / ".local" / "share" / "korvane" / "keychain"},
    };
    // Neither home nor data has been created, so the store has to make the whole path down to
    // korvane/keychain.
    set_env("HOME", home.c_str());
    // One keychain for all cases: the folder is found afresh at every call.
    auto keychain = open(Backend::FileStore);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        set_env("XDG_DATA_HOME", c.xdg_data_home);
        ASSERT_EQ(keychain->add(token_item("https://drive.example.com", c.name)), errSecSuccess);
        // A second store, opened straight on the expected folder, reads the item back. The value
        // is the case's own name, so one left by another case wouldn't pass.
        EXPECT_EQ(open_file_store(c.expected)->copy_matching(TOKEN_QUERY), bytes_of(c.name));
        // The next case may use the same folder, as the last two do; without this delete its add
        // would answer errSecDuplicateItem.
        ASSERT_EQ(keychain->delete_(TOKEN_QUERY), errSecSuccess);
    }
}

TEST(BackendChoice, FollowsTheEnvironment) {
    Scratch scratch;
    ASSERT_EQ(::mkdir((scratch.path() / "runtime").c_str(), 0700), 0);
    const std::string runtime = (scratch.path() / "runtime").string();
    struct Case {
        const char* name;
        const char* chosen;
        const char* bus;
        Backend expected;
    };
    // A known choice wins without a look at whether that backend is there: the second case gets
    // the Secret Service with no bus at all. An unknown choice counts as none.
    const Case cases[] = {
        {"asked for the file store", "file", nullptr, Backend::FileStore},
        {"asked for the Secret Service", "secret-service", nullptr, Backend::SecretService},
        {"no session bus", nullptr, nullptr, Backend::FileStore},
        {"an unknown choice and no bus", "carrier-pigeon", nullptr, Backend::FileStore},
        {"a bus that isn't there", nullptr, "unix:path=/nonexistent/korvane-test-bus", Backend::FileStore},
    };
    // An empty runtime folder hides the real session's "bus" socket, which secret_service_answers
    // looks for when no address is set; otherwise the outcome would depend on the machine.
    set_env("XDG_RUNTIME_DIR", runtime.c_str());
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        set_env("KORVANE_KEYCHAIN", c.chosen);
        set_env("DBUS_SESSION_BUS_ADDRESS", c.bus);
        EXPECT_EQ(default_backend(), c.expected);
    }
}

TEST(StatusMessages, KnownStatusesHaveAMessageOthersNone) {
    for (Status s : {errSecSuccess, errSecDuplicateItem, errSecItemNotFound, errSecParam, errSecIO,
                     errSecNotAvailable, errSecInteractionNotAllowed, errSecDecode}) {
        auto message = error_message(s);
        ASSERT_TRUE(message.has_value()) << s;
        EXPECT_FALSE(message->empty());
    }
    EXPECT_EQ(error_message(12345), std::nullopt);
    // Two statuses must differ in their text, so one message for all wouldn't pass.
    EXPECT_NE(error_message(errSecDuplicateItem), error_message(errSecItemNotFound));
}

}  // namespace

// The backend is settled at link time: a second definition in the same program would clash with
// this one.
std::unique_ptr<BackendUnderTest> make_backend_under_test() { return std::make_unique<FileStoreUnderTest>(); }

}  // namespace korvane_platform::keychain::testing
