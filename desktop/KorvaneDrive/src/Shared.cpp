/*
 * Turns the bundle's values and a domain identifier into what the extension works with. The app
 * group leads to the container and the container to the database path; the keychain group goes
 * into the query behind both token calls, so reading and storing address the same item. The domain
 * identifier is checked on its own in each method that takes it, once for use in a URL and once
 * for use as a folder name.
 */
#include "Shared.h"

#include <korvane_platform/fileprovider/types.h>
#include <korvane_platform/foundation/bundle.h>
#include <korvane_platform/foundation/file_manager.h>
#include <korvane_platform/foundation/utf8.h>
#include <korvane_platform/keychain/keychain.h>

namespace korvane_drive {
namespace {

namespace foundation = korvane_platform::foundation;
namespace keychain = korvane_platform::keychain;

constexpr std::string_view APP_GROUP_KEY = "KorvaneAppGroup";
constexpr std::string_view KEYCHAIN_GROUP_KEY = "KorvaneKeychainGroup";
constexpr std::string_view KEYCHAIN_SERVICE = "korvane.desktop.drive";

// The size check has to come first: for a text shorter than the suffix the subtraction would wrap
// around and substr would throw.
bool ends_with(std::string_view text, std::string_view suffix) {
    return text.size() >= suffix.size() && text.substr(text.size() - suffix.size()) == suffix;
}

// The base query every keychain call starts from; the access group is sent
// even when the bundle gives "".
keychain::Query query(std::string_view account) {
    return keychain::Query{std::string(KEYCHAIN_SERVICE), std::string(account), Shared::keychain_group(), true};
}

}  // namespace

std::string Shared::app_group() {
    return foundation::Bundle::main().string_for_info_dictionary_key(APP_GROUP_KEY);
}

std::string Shared::keychain_group() {
    return foundation::Bundle::main().string_for_info_dictionary_key(KEYCHAIN_GROUP_KEY);
}

std::string_view Shared::keychain_service() { return KEYCHAIN_SERVICE; }

std::optional<std::filesystem::path> Shared::container() {
    return foundation::FileManager::default_manager().container_for_security_application_group_identifier(
        app_group());
}

std::optional<Shared::Workspace> Shared::workspace(std::string_view identifier) {
    // A slash would turn the tail of the identifier into a path, and the result would no longer be
    // an origin.
    if (identifier.empty() || identifier.find('/') != std::string_view::npos) return std::nullopt;
    // The host is the first non-empty piece between colons.
    std::string_view host = identifier;
    // Leading colons are skipped and the port is cut off, so "app.test:3000" gives "app.test".
    // With nothing but colons the host stays the whole identifier, which then counts as not local.
    const auto start = identifier.find_first_not_of(':');
    if (start != std::string_view::npos) {
        const auto end = identifier.find(':', start);
        host = identifier.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    }
    const bool local =
        host == "localhost" || host == "127.0.0.1" || ends_with(host, ".localhost") || ends_with(host, ".test");
    return Workspace{std::string(local ? "http://" : "https://") + std::string(identifier), std::nullopt};
}

std::optional<std::string> Shared::store_path(std::string_view identifier) {
    // The identifier becomes a folder name: refuse anything that would
    // name another folder or none.
    if (!korvane_platform::fileprovider::is_valid_domain_identifier(identifier)) return std::nullopt;
    auto group = container();
    if (!group) return std::nullopt;
    const auto folder =
        foundation::appending_path_component(*group, "drive/" + std::string(identifier), /*is_directory=*/true);
    // A failure shows when the engine opens the database.
    (void)foundation::FileManager::default_manager().create_directory(folder, true);
    return foundation::plain_path(foundation::appending_path_component(folder, "sync.db"));
}

std::optional<std::string> Shared::refresh_token(std::string_view account) {
    auto value = keychain::system().copy_matching(query(account));
    if (!value) return std::nullopt;
    return foundation::decode_utf8(*value);
}

void Shared::keep(std::string_view refresh_token, std::string_view account) {
    const auto bytes = foundation::utf8_bytes(refresh_token);
    auto& chain = keychain::system();
    const auto base = query(account);
    // Update comes first, so an item that exists only has its data replaced. Success and every
    // failure but "not found" end here.
    const auto status = chain.update(base, keychain::Changes{keychain::Bytes(bytes.begin(), bytes.end()), std::nullopt});
    if (status != keychain::errSecItemNotFound) return;
    // The access group can be dereferenced because query() fills it in every time, if only with
    // "". The accessibility class lets the token be read while the screen is locked, once the
    // device was unlocked after a restart, and keeps it off other devices.
    keychain::Item item{base.service, base.account, *base.access_group, true,
                        keychain::Accessible::AfterFirstUnlockThisDeviceOnly,
                        keychain::Bytes(bytes.begin(), bytes.end())};
    (void)chain.add(item);
}

}  // namespace korvane_drive
