// What every keychain backend answers: the status of each call, the value as
// bytes, the two keychains kept apart, and whole values under two writers.

#include <gtest/gtest.h>
#include <openssl/rand.h>
#include <spawn.h>
#include <sys/wait.h>

#include <atomic>
#include <functional>
#include <thread>
#include <string>
#include <vector>

#include "backend_under_test.h"

// POSIX has programs declare environ themselves; spawn_writer hands it to the child.
extern char** environ;

namespace korvane_platform::keychain::testing {
namespace {

constexpr const char* GROUP = "KQ7RZ4M2XV.korvane.desktop";
constexpr const char* ACCOUNT = "https://drive.example.com";

Bytes bytes_of(std::string_view text) { return Bytes(text.begin(), text.end()); }

// Eight random bytes become sixteen hex digits, the high half of each byte first: 0xa3 gives "a3".
std::string random_hex() {
    unsigned char raw[8];
    EXPECT_EQ(RAND_bytes(raw, sizeof raw), 1);
    std::string out;
    for (unsigned char c : raw) {
        out.push_back("0123456789abcdef"[c >> 4]);
        out.push_back("0123456789abcdef"[c & 0xf]);
    }
    return out;
}

// Runs each test against whichever backend the program links, reached only through Keychain and
// writer_args, so nothing here may rely on how one backend stores its items.
class KeychainContract : public ::testing::Test {
protected:
    void SetUp() override {
        backend_ = make_backend_under_test();
        // A service of its own per test, so that a shared keyring stays clean.
        service_ = "korvane.desktop.drive." + random_hex();
    }
    void TearDown() override {
        // Without a group the delete takes the account's items in every group, once per keychain.
        // The status is ignored because often nothing is left. Items under another service or
        // account aren't reached, so a test that adds such items has to remove them itself.
        for (bool dp : {true, false}) keychain().delete_(Query{service_, ACCOUNT, std::nullopt, dp});
    }

    Keychain& keychain() { return backend_->keychain(); }
    // The defaults match those of item(), so query() finds what item(value) added. A group of
    // nullopt matches any group, while an empty string asks for the group named "".
    Query query(std::optional<std::string> group = GROUP, bool data_protection = true) const {
        return Query{service_, ACCOUNT, std::move(group), data_protection};
    }
    // Accessibility is left unset; a test that needs one fills it in on the returned item.
    Item item(std::string_view value, std::string group = GROUP, bool data_protection = true) const {
        return Item{service_, ACCOUNT, std::move(group), data_protection, std::nullopt, bytes_of(value)};
    }

    std::unique_ptr<BackendUnderTest> backend_;
    std::string service_;
};

// One row of the status table. The service is passed in so that a call can also build names next
// to it, such as service + ".x".
struct StatusCase {
    const char* name;
    std::function<Status(Keychain&, const std::string& service)> call;
    Status expected;
};

TEST_F(KeychainContract, EveryCallAnswersItsStatus) {
    // Each call runs against one stored item: service, the origin as
    // account, the shared group, in the data-protection keychain.
    auto q = [](const std::string& service, std::optional<std::string> group = GROUP, std::string account = ACCOUNT,
                bool dp = true) { return Query{service, std::move(account), std::move(group), dp}; };
    // The value differs from the "stored" of the item already there, so an add that wrongly
    // overwrote it would show in the check after the call.
    auto it = [](const std::string& service, std::string group = GROUP, bool dp = true) {
        return Item{service, ACCOUNT, std::move(group), dp, std::nullopt, bytes_of("other")};
    };
    // Reduces a copy to its status, so that it fits the table like the other calls; the value is
    // compared separately afterwards.
    auto copy = [](Keychain& k, const Query& query) {
        auto got = k.copy_matching(query);
        return got ? errSecSuccess : got.error();
    };
    const Changes new_value{bytes_of("new"), std::nullopt};
    // Each near miss changes one part of the stored item's identity: service, account, group or
    // keychain. The NUL case gives the length 11 explicitly, for nine characters, the NUL and "b";
    // built from the bare literal, the string would end at the NUL and the call would answer
    // errSecItemNotFound instead of errSecParam.
    const StatusCase cases[] = {
        {"add twice", [&](Keychain& k, const std::string& s) { return k.add(it(s)); }, errSecDuplicateItem},
        {"add in another group", [&](Keychain& k, const std::string& s) { return k.add(it(s, "other.group")); },
         errSecSuccess},
        {"add in the login keychain", [&](Keychain& k, const std::string& s) { return k.add(it(s, GROUP, false)); },
         errSecSuccess},
        {"add for another service", [&](Keychain& k, const std::string& s) { return k.add(it(s + ".x")); },
         errSecSuccess},
        {"copy", [&](Keychain& k, const std::string& s) { return copy(k, q(s)); }, errSecSuccess},
        {"copy in any group", [&](Keychain& k, const std::string& s) { return copy(k, q(s, std::nullopt)); },
         errSecSuccess},
        {"copy of another group", [&](Keychain& k, const std::string& s) { return copy(k, q(s, "other.group")); },
         errSecItemNotFound},
        {"copy of the empty group", [&](Keychain& k, const std::string& s) { return copy(k, q(s, "")); },
         errSecItemNotFound},
        {"copy of another service", [&](Keychain& k, const std::string& s) { return copy(k, q(s + ".x")); },
         errSecItemNotFound},
        {"copy of another account",
         [&](Keychain& k, const std::string& s) { return copy(k, q(s, GROUP, "https://drive.example.com:8443")); },
         errSecItemNotFound},
        {"copy from the login keychain",
         [&](Keychain& k, const std::string& s) { return copy(k, q(s, GROUP, ACCOUNT, false)); }, errSecItemNotFound},
        {"update", [&](Keychain& k, const std::string& s) { return k.update(q(s), new_value); }, errSecSuccess},
        {"update of a missing item",
         [&](Keychain& k, const std::string& s) { return k.update(q(s, GROUP, "https://missing.example.com"), new_value); },
         errSecItemNotFound},
        {"update of another group",
         [&](Keychain& k, const std::string& s) { return k.update(q(s, "other.group"), new_value); },
         errSecItemNotFound},
        {"update that changes nothing", [&](Keychain& k, const std::string& s) { return k.update(q(s), Changes{}); },
         errSecParam},
        {"delete", [&](Keychain& k, const std::string& s) { return k.delete_(q(s)); }, errSecSuccess},
        {"delete of a missing item",
         [&](Keychain& k, const std::string& s) { return k.delete_(q(s, GROUP, "https://missing.example.com")); },
         errSecItemNotFound},
        {"delete of another service", [&](Keychain& k, const std::string& s) { return k.delete_(q(s + ".x")); },
         errSecItemNotFound},
        {"delete from the login keychain",
         [&](Keychain& k, const std::string& s) { return k.delete_(q(s, GROUP, ACCOUNT, false)); }, errSecItemNotFound},
        {"a NUL in the account",
         [&](Keychain& k, const std::string& s) { return copy(k, q(s, GROUP, std::string("https://a\0b", 11))); },
         errSecParam},
    };
    for (const StatusCase& c : cases) {
        SCOPED_TRACE(c.name);
        for (const std::string& s : {service_, service_ + ".x"}) {
            // An earlier case may have left items in another group, in the login keychain or under
            // ".x". Clearing them lets the add below succeed and keeps the cases independent of
            // their order.
            for (bool dp : {true, false}) keychain().delete_(Query{s, ACCOUNT, std::nullopt, dp});
        }
        ASSERT_EQ(keychain().add(item("stored")), errSecSuccess);
        EXPECT_EQ(c.call(keychain(), service_), c.expected);
        // Only a successful update or delete touches the stored item.
        auto after = keychain().copy_matching(query());
        // The names are compared whole, so "update of a missing item" takes the last branch.
        // Renaming the "update" or "delete" row would send it there too and make it fail.
        if (c.expected == errSecSuccess && std::string_view(c.name) == "update") {
            EXPECT_EQ(after, bytes_of("new"));
        } else if (c.expected == errSecSuccess && std::string_view(c.name) == "delete") {
            EXPECT_EQ(after, tl::unexpected(errSecItemNotFound));
        } else {
            EXPECT_EQ(after, bytes_of("stored"));
        }
    }
    // TearDown knows only service_, so an item under ".x" from the final case would otherwise stay
    // behind in a shared keyring.
    keychain().delete_(Query{service_ + ".x", ACCOUNT, std::nullopt, true});
}

TEST_F(KeychainContract, ValuesRoundTripAsBytes) {
    Bytes every_byte;
    for (int b = 0; b < 256; ++b) every_byte.push_back(static_cast<std::uint8_t>(b));
    // 1 << 20 is 1,048,576 bytes.
    Bytes large(1 << 20);
    ASSERT_EQ(RAND_bytes(large.data(), static_cast<int>(large.size())), 1);
    // An empty value is still an item and must come back as empty, not as missing. In the third
    // row 0xff can't occur in UTF-8, 0xc3 lacks its continuation byte and 0x80 has no lead byte,
    // so a backend that treats values as text would fail here.
    const std::vector<std::pair<const char*, Bytes>> values = {
        {"empty", {}},
        {"one NUL", {0x00}},
        {"not UTF-8", {0xff, 0xfe, 0x00, 0xc3, 0x28, 0x80}},
        {"every byte", every_byte},
        {"1 MiB of random bytes", large},
    };
    for (const auto& [name, value] : values) {
        SCOPED_TRACE(name);
        // The item of the round before has to go, or the add would answer errSecDuplicateItem. In
        // the first round there is nothing to delete, so the status isn't checked.
        keychain().delete_(query());
        Item added = item("");
        added.value = value;
        ASSERT_EQ(keychain().add(added), errSecSuccess);
        EXPECT_EQ(keychain().copy_matching(query()), value);
        // And the same bytes written by an update over another value.
        ASSERT_EQ(keychain().update(query(), Changes{bytes_of("x"), std::nullopt}), errSecSuccess);
        ASSERT_EQ(keychain().update(query(), Changes{value, std::nullopt}), errSecSuccess);
        EXPECT_EQ(keychain().copy_matching(query()), value);
    }
}

TEST_F(KeychainContract, UpdateChangesOnlyWhatItIsGiven) {
    Item added = item("first");
    // Deliberately not WhenUnlocked, which is what an item without a stated accessibility reads
    // back as; an update that lost the setting would otherwise go unnoticed.
    added.accessible = Accessible::AfterFirstUnlockThisDeviceOnly;
    ASSERT_EQ(keychain().add(added), errSecSuccess);

    ASSERT_EQ(keychain().update(query(), Changes{bytes_of("second"), std::nullopt}), errSecSuccess);
    auto got = keychain().copy_attributes(query());
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(got->value, bytes_of("second"));
    EXPECT_EQ(got->accessible, Accessible::AfterFirstUnlockThisDeviceOnly);
    EXPECT_EQ(got->service, service_);
    EXPECT_EQ(got->account, ACCOUNT);
    EXPECT_EQ(got->access_group, GROUP);
    EXPECT_TRUE(got->use_data_protection_keychain);

    // Now the other half alone. The item must still be found by service, account and group
    // afterwards, so a backend that rewrites all attributes together has to carry those over.
    ASSERT_EQ(keychain().update(query(), Changes{std::nullopt, Accessible::WhenUnlocked}), errSecSuccess);
    got = keychain().copy_attributes(query());
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(got->value, bytes_of("second"));
    EXPECT_EQ(got->accessible, Accessible::WhenUnlocked);
}

TEST_F(KeychainContract, AnItemAddedWithoutAccessibilityIsReadableWhenUnlocked) {
    ASSERT_EQ(keychain().add(item("token")), errSecSuccess);
    auto got = keychain().copy_attributes(query());
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(got->accessible, Accessible::WhenUnlocked);
}

TEST_F(KeychainContract, TheLoginKeychainIsASeparateSetOfItems) {
    ASSERT_EQ(keychain().add(item("shared token")), errSecSuccess);
    // Only the keychain differs from the item above, and that alone must keep this add from being
    // a duplicate.
    ASSERT_EQ(keychain().add(item("login password", GROUP, false)), errSecSuccess);
    EXPECT_EQ(keychain().copy_matching(query(GROUP, false)), bytes_of("login password"));

    // What the disconnection does to the login keychain: no group given.
    ASSERT_EQ(keychain().delete_(query(std::nullopt, false)), errSecSuccess);
    EXPECT_EQ(keychain().copy_matching(query(std::nullopt, false)), tl::unexpected(errSecItemNotFound));
    // The item with the same service and account in the other keychain survives the delete without
    // a group.
    EXPECT_EQ(keychain().copy_matching(query()), bytes_of("shared token"));
}

TEST_F(KeychainContract, AQueryWithoutGroupMatchesEveryGroup) {
    // "b.group" goes in first, so an answer in order of insertion would be "of b"; only ordering
    // by group gives "of a".
    ASSERT_EQ(keychain().add(item("of b", "b.group")), errSecSuccess);
    ASSERT_EQ(keychain().add(item("of a", "a.group")), errSecSuccess);
    // One match of several: the first by group, the same every time.
    EXPECT_EQ(keychain().copy_matching(query(std::nullopt)), bytes_of("of a"));

    ASSERT_EQ(keychain().update(query(std::nullopt), Changes{bytes_of("both"), std::nullopt}), errSecSuccess);
    // An update that stopped at the first match would have changed a.group alone, so the second
    // group is the one to read.
    EXPECT_EQ(keychain().copy_matching(query("b.group")), bytes_of("both"));

    ASSERT_EQ(keychain().delete_(query(std::nullopt)), errSecSuccess);
    EXPECT_EQ(keychain().copy_matching(query("a.group")), tl::unexpected(errSecItemNotFound));
    EXPECT_EQ(keychain().copy_matching(query("b.group")), tl::unexpected(errSecItemNotFound));
}

TEST_F(KeychainContract, ThreadsRacingOnOneItemGetOnlyTheStatusesOfTheRace) {
    // Each call may lose the race to another thread, and then answers as if
    // it had come after it; it never fails for that.
    std::atomic<int> unexpected{0};
    std::vector<std::thread> threads;
    // Four threads of 40 rounds make 160 calls of each kind on the same item, each thread writing
    // 100 bytes of its own number.
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&, t] {
            const Bytes mine(100, static_cast<std::uint8_t>(t));
            for (int round = 0; round < 40; ++round) {
                Item added = item("");
                added.value = mine;
                // No call can count on the one before it: another thread may delete the item
                // between this add and the copy, or add it again before the update.
                const Status a = keychain().add(added);
                const auto copied = keychain().copy_matching(query());
                const Status u = keychain().update(query(), Changes{mine, std::nullopt});
                const Status d = keychain().delete_(query());
                // A copy either finds all 100 bytes or finds no item; a shorter value would be a
                // half-written one.
                const bool whole = copied ? copied->size() == 100 : copied.error() == errSecItemNotFound;
                if ((a != errSecSuccess && a != errSecDuplicateItem) || !whole ||
                    (u != errSecSuccess && u != errSecItemNotFound) || (d != errSecSuccess && d != errSecItemNotFound)) {
                    // All four threads may count here at once, hence the atomic; the total is read
                    // after the joins.
                    ++unexpected;
                }
            }
        });
    }
    for (std::thread& t : threads) t.join();
    EXPECT_EQ(unexpected.load(), 0);
    // Each thread's last call is a delete that follows its last add, so whichever add came last
    // has a delete after it and nothing can remain.
    EXPECT_EQ(keychain().copy_matching(query()), tl::unexpected(errSecItemNotFound));
}

// The argv entries point into args, which must live until posix_spawn returns. argv[0] is also the
// program to run and isn't looked up in PATH, so it has to be a usable path. The child gets this
// process's environment, and with it the same session bus address.
pid_t spawn_writer(const std::vector<std::string>& args) {
    std::vector<char*> argv;
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    pid_t pid = -1;
    EXPECT_EQ(posix_spawn(&pid, argv[0], nullptr, nullptr, argv.data(), environ), 0);
    return pid;
}

TEST_F(KeychainContract, TwoProcessesUpdatingOneItemLeaveOneWholeValue) {
    constexpr std::size_t SIZE = 64 * 1024;
    // The item has to exist before the writers start, because the loop below treats a missing item
    // as a failure from its very first read.
    ASSERT_EQ(keychain().add(item("start")), errSecSuccess);

    std::vector<pid_t> writers;
    for (int byte : {'a', 'b'}) {
        std::vector<std::string> args = {KEYCHAIN_WRITER};
        for (const std::string& a : backend_->writer_args()) args.push_back(a);
        // The byte travels as a decimal number, "97" for 'a' and "98" for 'b', and the size as
        // "65536". These follow the backend's own arguments, which come first.
        for (std::string a : {service_, std::string(ACCOUNT), std::string(GROUP), std::to_string(byte),
                              std::to_string(SIZE), std::string("100")}) {
            args.push_back(a);
        }
        writers.push_back(spawn_writer(args));
    }

    // Read while they write: every value seen is one writer's value, whole.
    auto whole = [&](const Bytes& v) {
        // The first reads may come before either writer has updated anything.
        if (v == bytes_of("start")) return true;
        // A value of the right length that mixes the two letters matches neither side, so a blend
        // of both writers is caught as well as a short value.
        return v.size() == SIZE && (v == Bytes(SIZE, 'a') || v == Bytes(SIZE, 'b'));
    };
    std::size_t running = writers.size();
    std::vector<int> statuses;
    while (running > 0) {
        auto seen = keychain().copy_matching(query());
        // An update must not let the item vanish even for a moment: errSecItemNotFound between the
        // old value and the new fails here.
        ASSERT_TRUE(seen.has_value()) << seen.error();
        EXPECT_TRUE(whole(*seen)) << "a torn value of " << seen->size() << " bytes";
        for (pid_t& pid : writers) {
            int status = 0;
            // With WNOHANG waitpid returns 0 while the child runs, so the loop goes on reading.
            // The pid > 0 test must come first: a reaped writer is marked -1, and waitpid(-1)
            // would wait for any child.
            if (pid > 0 && waitpid(pid, &status, WNOHANG) == pid) {
                statuses.push_back(status);
                pid = -1;
                --running;
            }
        }
    }
    for (int status : statuses) {
        // The exit code means something only after a normal exit; a writer killed by a signal
        // stops the test here.
        ASSERT_TRUE(WIFEXITED(status));
        EXPECT_EQ(WEXITSTATUS(status), 0);
    }
    auto last = keychain().copy_matching(query());
    ASSERT_TRUE(last.has_value());
    // "start" no longer counts: both writers have finished without an error, so the value must be
    // the last one written by either, whole.
    EXPECT_TRUE(*last == Bytes(SIZE, 'a') || *last == Bytes(SIZE, 'b'));
}

}  // namespace
}  // namespace korvane_platform::keychain::testing
