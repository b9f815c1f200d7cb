// Test helper: rewrites one item's value many times, as a second process.
//
//   keychain_writer (file FOLDER | secret-service) SERVICE ACCOUNT GROUP BYTE SIZE ROUNDS
//
// Each round sets the value to SIZE copies of BYTE. Exits 1 on any failing status.

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

#include "korvane_platform/keychain/keychain.h"

using namespace korvane_platform::keychain;

int main(int argc, char** argv) {
    std::unique_ptr<Keychain> keychain;
    int at = 1;
    if (argc > 2 && std::string(argv[1]) == "file") {
        keychain = open_file_store(argv[2]);
        at = 3;
    } else if (argc > 1 && std::string(argv[1]) == "secret-service") {
        keychain = open(Backend::SecretService);
        at = 2;
    }
    if (!keychain || argc != at + 6) {
        std::fprintf(stderr, "usage: keychain_writer (file FOLDER | secret-service) SERVICE ACCOUNT GROUP BYTE SIZE ROUNDS\n");
        return 2;
    }
    Query query{argv[at], argv[at + 1], std::string(argv[at + 2]), true};
    const auto byte = static_cast<std::uint8_t>(std::atoi(argv[at + 3]));
    const Bytes value(static_cast<std::size_t>(std::atol(argv[at + 4])), byte);
    const long rounds = std::atol(argv[at + 5]);
    for (long i = 0; i < rounds; ++i) {
        if (Status s = keychain->update(query, Changes{value, std::nullopt}); s != errSecSuccess) {
            std::fprintf(stderr, "update failed with status %d\n", static_cast<int>(s));
            return 1;
        }
    }
    return 0;
}
