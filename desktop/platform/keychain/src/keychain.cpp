#include "korvane_platform/keychain/keychain.h"

#include <cstdlib>
#include <mutex>
#include <string_view>

#include "backends.h"

namespace korvane_platform::keychain {

std::optional<std::string> error_message(Status status) {
    switch (status) {
    case errSecSuccess: return "The operation succeeded.";
    case errSecUnimplemented: return "The keychain doesn't support this operation.";
    case errSecIO: return "The keychain couldn't read or write its storage.";
    case errSecParam: return "The keychain was given an invalid request.";
    case errSecAllocate: return "The keychain ran out of memory.";
    case errSecUserCanceled: return "The operation was cancelled by the user.";
    case errSecNotAvailable: return "No keychain is available.";
    case errSecAuthFailed: return "The keychain refused the credentials.";
    case errSecDuplicateItem: return "The item already exists in the keychain.";
    case errSecItemNotFound: return "The item couldn't be found in the keychain.";
    case errSecInteractionNotAllowed: return "The keychain is locked and can't ask to be unlocked.";
    case errSecDecode: return "The keychain couldn't decode a stored item.";
    case errSecInternalComponent: return "A component of the keychain failed.";
    default: return std::nullopt;
    }
}

std::unique_ptr<Keychain> open(Backend backend) {
    if (backend == Backend::SecretService) return make_secret_service();
    return make_file_store(std::nullopt);
}

std::unique_ptr<Keychain> open_file_store(const std::filesystem::path& folder) {
    return make_file_store(folder);
}

Backend default_backend() {
    if (const char* chosen = std::getenv("KORVANE_KEYCHAIN"); chosen != nullptr) {
        std::string_view text = chosen;
        if (text == "secret-service") return Backend::SecretService;
        if (text == "file") return Backend::FileStore;
    }
    return secret_service_answers() ? Backend::SecretService : Backend::FileStore;
}

Keychain& system() {
    // Never destroyed: detached threads (a sign-in's answer, a domain
    // removal's completion) may still use it while the process exits.
    static Keychain* chosen = open(default_backend()).release();
    return *chosen;
}

}  // namespace korvane_platform::keychain
