// The Secret Service backend, run on a private bus with its own keyring
// daemon (see with-keyring.sh), and the default choice when one answers.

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

}  // namespace

std::unique_ptr<BackendUnderTest> make_backend_under_test() { return std::make_unique<SecretServiceUnderTest>(); }

}  // namespace korvane_platform::keychain::testing
