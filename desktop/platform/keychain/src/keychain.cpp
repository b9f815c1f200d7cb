#include "korvane_platform/keychain/keychain.h"

#include <cstdlib>
#include <mutex>
#include <optional>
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

namespace {

// A miss in the first store; the item may live in the other.
bool missed(Status status) { return status == errSecItemNotFound || status == errSecNotAvailable; }

// Both stores, one asked first. Another program may have chosen the other
// one (a keyring that started after us, or stopped), so a miss asks it too,
// and an item is read, changed and deleted where it lives.
class EitherKeychain final : public Keychain {
public:
    explicit EitherKeychain(Backend first)
        : first_(open(first)),
          second_(open(first == Backend::SecretService ? Backend::FileStore : Backend::SecretService)),
          second_is_secret_service_(first != Backend::SecretService) {}

    tl::expected<Bytes, Status> copy_matching(const Query& query) override {
        auto got = first_->copy_matching(query);
        if (got || !missed(got.error()) || !second_answers()) return got;
        auto there = second_->copy_matching(query);
        return there ? there : got;
    }

    tl::expected<Item, Status> copy_attributes(const Query& query) override {
        auto got = first_->copy_attributes(query);
        if (got || !missed(got.error()) || !second_answers()) return got;
        auto there = second_->copy_attributes(query);
        return there ? there : got;
    }

    Status add(const Item& item) override {
        // One item, in one store: the same item in the other is a duplicate.
        if (second_answers() &&
            second_->copy_attributes(Query{item.service, item.account, item.access_group,
                                           item.use_data_protection_keychain})) {
            return errSecDuplicateItem;
        }
        return first_->add(item);
    }

    Status update(const Query& query, const Changes& changes) override {
        const Status status = first_->update(query, changes);
        if (!missed(status) || !second_answers()) return status;
        const Status there = second_->update(query, changes);
        return there == errSecSuccess ? there : status;
    }

    Status delete_(const Query& query) override {
        // From both: an item left in either would be found again.
        const Status status = first_->delete_(query);
        if (status != errSecSuccess && !missed(status)) return status;
        if (!second_answers()) return status;
        const Status there = second_->delete_(query);
        if (there != errSecSuccess && !missed(there)) return there;
        return there == errSecSuccess ? errSecSuccess : status;
    }

private:
    // Only a Secret Service already running is asked: asking would start
    // one by activation, with no unlocked collection to read.
    bool second_answers() const { return !second_is_secret_service_ || secret_service_answers(); }

    const std::unique_ptr<Keychain> first_;
    const std::unique_ptr<Keychain> second_;
    const bool second_is_secret_service_;
};

// The backend KORVANE_KEYCHAIN names, if it names one.
std::optional<Backend> pinned_backend() {
    if (const char* chosen = std::getenv("KORVANE_KEYCHAIN"); chosen != nullptr) {
        std::string_view text = chosen;
        if (text == "secret-service") return Backend::SecretService;
        if (text == "file") return Backend::FileStore;
    }
    return std::nullopt;
}

}  // namespace

std::unique_ptr<Keychain> open(Backend backend) {
    if (backend == Backend::SecretService) return make_secret_service();
    return make_file_store(std::nullopt);
}

std::unique_ptr<Keychain> open_file_store(const std::filesystem::path& folder) {
    return make_file_store(folder);
}

std::unique_ptr<Keychain> open_either(Backend first) { return std::make_unique<EitherKeychain>(first); }

Backend default_backend() {
    if (auto pinned = pinned_backend()) return *pinned;
    return secret_service_answers() ? Backend::SecretService : Backend::FileStore;
}

Keychain& system() {
    // Never destroyed: detached threads (a sign-in's answer, a domain
    // removal's completion) may still use it while the process exits.
    static Keychain* chosen = [] {
        auto pinned = pinned_backend();
        return (pinned ? open(*pinned) : open_either(default_backend())).release();
    }();
    return *chosen;
}

}  // namespace korvane_platform::keychain
