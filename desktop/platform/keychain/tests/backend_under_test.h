#pragma once

// The backend a test program checks. Each test program links one
// definition: the file store in a scratch folder, or the Secret Service.

#include <memory>
#include <string>
#include <vector>

#include "korvane_platform/keychain/keychain.h"

namespace korvane_platform::keychain::testing {

class BackendUnderTest {
public:
    virtual ~BackendUnderTest() = default;
    virtual Keychain& keychain() = 0;
    // How the writer program opens the same store, as its first arguments.
    virtual std::vector<std::string> writer_args() const = 0;
};

std::unique_ptr<BackendUnderTest> make_backend_under_test();

}  // namespace korvane_platform::keychain::testing
