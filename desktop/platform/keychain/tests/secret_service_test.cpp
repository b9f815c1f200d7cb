// The Secret Service backend, run on a private bus with its own keyring
// daemon (see with-keyring.sh), the default choice when one answers, and
// the pair of stores the process keychain is.

#include <gtest/gtest.h>

#include <cstdlib>

#include "backend_under_test.h"

namespace korvane_platform::keychain::testing {
namespace {

class SecretServiceUnderTest final : public BackendUnderTest {
public:
    SecretServiceUnderTest() : keychain_(open(Backend::SecretService)) {}
    Keychain& keychain() override { return *keychain_; }
    std::vector<std::string> writer_args() const override { return {"secret-service"}; }

private:
    std::unique_ptr<Keychain> keychain_;
};

TEST(SecretServiceChoice, IsTheDefaultWhenOneAnswers) {
    ::unsetenv("KORVANE_KEYCHAIN");
    EXPECT_EQ(default_backend(), Backend::SecretService);

    // And the process's keychain is that one: what it adds, the backend finds.
    const Query q{"korvane.desktop.drive.default-choice", "https://drive.example.com", "g", true};
    ASSERT_EQ(system().add(Item{q.service, q.account, "g", true, std::nullopt, {1, 2, 3}}), errSecSuccess);
    EXPECT_EQ(open(Backend::SecretService)->copy_matching(q), (Bytes{1, 2, 3}));
    EXPECT_EQ(system().delete_(q), errSecSuccess);
}

const Query EITHER_QUERY{"korvane.desktop.drive.either", "https://drive.example.com", "g", true};
const Item EITHER_ITEM{EITHER_QUERY.service, EITHER_QUERY.account, "g", true, std::nullopt, {1}};

// Two programs that chose different stores: a miss asks the other store, and
// the item is changed and deleted where it lives.
TEST(EitherStore, AMissAsksTheOtherStoreWhereTheItemStays) {
    for (const Backend first : {Backend::FileStore, Backend::SecretService}) {
        SCOPED_TRACE(first == Backend::FileStore ? "file store first" : "Secret Service first");
        auto either = open_either(first);
        auto holder = open(first == Backend::FileStore ? Backend::SecretService : Backend::FileStore);
        auto unused = open(first);
        ASSERT_EQ(holder->add(EITHER_ITEM), errSecSuccess);
        EXPECT_EQ(either->copy_matching(EITHER_QUERY), (Bytes{1}));
        auto attributes = either->copy_attributes(EITHER_QUERY);
        ASSERT_TRUE(attributes.has_value());
        EXPECT_EQ(attributes->value, (Bytes{1}));
        EXPECT_EQ(either->add(EITHER_ITEM), errSecDuplicateItem);
        EXPECT_EQ(either->update(EITHER_QUERY, Changes{Bytes{2}, std::nullopt}), errSecSuccess);
        EXPECT_EQ(holder->copy_matching(EITHER_QUERY), (Bytes{2}));
        EXPECT_EQ(unused->copy_matching(EITHER_QUERY), tl::unexpected(errSecItemNotFound));

        // A copy left in each: a deletion reaches both.
        ASSERT_EQ(unused->add(EITHER_ITEM), errSecSuccess);
        EXPECT_EQ(either->delete_(EITHER_QUERY), errSecSuccess);
        EXPECT_EQ(holder->copy_matching(EITHER_QUERY), tl::unexpected(errSecItemNotFound));
        EXPECT_EQ(unused->copy_matching(EITHER_QUERY), tl::unexpected(errSecItemNotFound));
        EXPECT_EQ(either->copy_matching(EITHER_QUERY), tl::unexpected(errSecItemNotFound));
        EXPECT_EQ(either->update(EITHER_QUERY, Changes{Bytes{3}, std::nullopt}), errSecItemNotFound);
        EXPECT_EQ(either->delete_(EITHER_QUERY), errSecItemNotFound);

        // With nothing in either, an addition goes to the first.
        ASSERT_EQ(either->add(EITHER_ITEM), errSecSuccess);
        EXPECT_EQ(unused->copy_matching(EITHER_QUERY), (Bytes{1}));
        EXPECT_EQ(holder->copy_matching(EITHER_QUERY), tl::unexpected(errSecItemNotFound));
        EXPECT_EQ(either->delete_(EITHER_QUERY), errSecSuccess);
    }
}

// A program that started before the keyring did keeps finding what another
// program keeps in the keyring afterwards.
TEST(EitherStore, AKeyringThatStartsLaterIsAsked) {
    ::unsetenv("KORVANE_KEYCHAIN");
    const char* bus = std::getenv("DBUS_SESSION_BUS_ADDRESS");
    ASSERT_NE(bus, nullptr);
    const std::string address = bus;
    ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
    ASSERT_EQ(default_backend(), Backend::FileStore);
    auto either = open_either(default_backend());
    EXPECT_EQ(either->copy_matching(EITHER_QUERY), tl::unexpected(errSecItemNotFound));

    ::setenv("DBUS_SESSION_BUS_ADDRESS", address.c_str(), 1);
    auto keyring = open(Backend::SecretService);
    ASSERT_EQ(keyring->add(EITHER_ITEM), errSecSuccess);
    EXPECT_EQ(either->copy_matching(EITHER_QUERY), (Bytes{1}));
    EXPECT_EQ(either->update(EITHER_QUERY, Changes{Bytes{2}, std::nullopt}), errSecSuccess);
    EXPECT_EQ(keyring->copy_matching(EITHER_QUERY), (Bytes{2}));
    EXPECT_EQ(open(Backend::FileStore)->copy_matching(EITHER_QUERY), tl::unexpected(errSecItemNotFound));
    EXPECT_EQ(either->delete_(EITHER_QUERY), errSecSuccess);
    EXPECT_EQ(keyring->copy_matching(EITHER_QUERY), tl::unexpected(errSecItemNotFound));
}

// The process's keychain is such a pair when nothing pins one store.
TEST(SecretServiceChoice, TheProcessKeychainAsksTheFileStoreToo) {
    ::unsetenv("KORVANE_KEYCHAIN");
    ASSERT_EQ(open(Backend::FileStore)->add(EITHER_ITEM), errSecSuccess);
    EXPECT_EQ(system().copy_matching(EITHER_QUERY), (Bytes{1}));
    EXPECT_EQ(system().delete_(EITHER_QUERY), errSecSuccess);
    EXPECT_EQ(open(Backend::FileStore)->copy_matching(EITHER_QUERY), tl::unexpected(errSecItemNotFound));
}

}  // namespace

std::unique_ptr<BackendUnderTest> make_backend_under_test() { return std::make_unique<SecretServiceUnderTest>(); }

}  // namespace korvane_platform::keychain::testing
