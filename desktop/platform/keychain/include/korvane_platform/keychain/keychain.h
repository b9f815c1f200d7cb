#pragma once

// Generic-password keychain items for a platform without a keychain.
//
// Two stores stand behind the same interface: the desktop's Secret Service
// (through libsecret) when one answers on the session bus, and otherwise a
// folder of 0600 files in the user's data folder. Two programs that started
// at different times may have chosen differently, so each asks the other
// store on a miss: what one program adds another finds.
//
// An item is told apart by its keychain (the data-protection keychain or
// the login keychain, a separate set of items), service, account and access
// group. Calls answer with the keychain's status codes: 0, -25299 when an
// added item already exists, -25300 when nothing matches, others for
// failures of the store itself. Values are bytes and are never logged.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <tl/expected.hpp>

namespace korvane_platform::keychain {

using Status = std::int32_t;
using Bytes = std::vector<std::uint8_t>;

// The status codes, numbered as the platform numbers them.
inline constexpr Status errSecSuccess = 0;
inline constexpr Status errSecUnimplemented = -4;
inline constexpr Status errSecIO = -36;
inline constexpr Status errSecParam = -50;
inline constexpr Status errSecAllocate = -108;
inline constexpr Status errSecUserCanceled = -128;
inline constexpr Status errSecNotAvailable = -25291;
inline constexpr Status errSecAuthFailed = -25293;
inline constexpr Status errSecDuplicateItem = -25299;
inline constexpr Status errSecItemNotFound = -25300;
inline constexpr Status errSecInteractionNotAllowed = -25308;
inline constexpr Status errSecDecode = -26275;
inline constexpr Status errSecInternalComponent = -26276;

// The keychain's message for a status; none for a status it has no message for.
std::optional<std::string> error_message(Status status);

// When an item may be read. An item added without one gets WhenUnlocked.
enum class Accessible {
    WhenUnlocked,
    AfterFirstUnlock,
    WhenUnlockedThisDeviceOnly,
    AfterFirstUnlockThisDeviceOnly,
    WhenPasscodeSetThisDeviceOnly,
};

// A generic password as added, and as copy_attributes gives it back.
struct Item {
    std::string service;
    std::string account;
    std::string access_group;
    // true: the data-protection keychain; false: the user's login keychain.
    bool use_data_protection_keychain = false;
    std::optional<Accessible> accessible;  // none on add: WhenUnlocked
    Bytes value;
};

// What a call matches: the items of the chosen keychain with exactly this
// service and account, and this access group when one is given (any group
// when none is).
struct Query {
    std::string service;
    std::string account;
    std::optional<std::string> access_group;
    bool use_data_protection_keychain = false;
};

// What an update sets; attributes left empty stay as they are.
struct Changes {
    std::optional<Bytes> value;
    std::optional<Accessible> accessible;
};

class Keychain {
public:
    virtual ~Keychain() = default;

    // The value of the first matching item (return data, match limit one).
    // errSecItemNotFound when nothing matches.
    virtual tl::expected<Bytes, Status> copy_matching(const Query& query) = 0;
    // The first matching item with its attributes and value.
    virtual tl::expected<Item, Status> copy_attributes(const Query& query) = 0;
    // errSecDuplicateItem when an item of the same keychain, service,
    // account and access group exists; it is left as it was.
    virtual Status add(const Item& item) = 0;
    // Changes every matching item; errSecItemNotFound when none matches,
    // errSecParam when the changes are empty.
    virtual Status update(const Query& query, const Changes& changes) = 0;
    // Deletes every matching item; errSecItemNotFound when none matches.
    virtual Status delete_(const Query& query) = 0;
};

enum class Backend {
    SecretService,
    FileStore,
};

// The Secret Service or the file store in the user's data folder
// (`<data folder>/keychain/`, found afresh at every call).
std::unique_ptr<Keychain> open(Backend backend);
// A file store in the given folder (tests).
std::unique_ptr<Keychain> open_file_store(const std::filesystem::path& folder);
// Both the Secret Service and the file store, `first` asked first: on a
// miss there (nothing found, or no service) the other is asked too, and an
// item is changed in the store where it was found. Additions go to `first`
// unless the other holds the item; deletions reach both.
std::unique_ptr<Keychain> open_either(Backend first);

// The backend this process uses: KORVANE_KEYCHAIN ("secret-service" or
// "file") when set, otherwise the Secret Service when one is running on the
// session bus and answers, otherwise the file store.
Backend default_backend();

// The process's keychain: the backend KORVANE_KEYCHAIN names alone, or else
// both with the default backend at the first call asked first (a keyring may
// start or stop after that, and other programs may have chosen otherwise).
// Safe to call from any thread.
Keychain& system();

}  // namespace korvane_platform::keychain
