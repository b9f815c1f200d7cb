// The keychain over the desktop's Secret Service (libsecret).
//
// Each item is a secret in the default collection under our own schema, its
// attributes being the keychain ("data-protection" or "login"), service,
// account, access group and accessibility. Values are stored as opaque
// bytes, so any byte sequence comes back as it went in.

#include <libsecret/secret.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <string_view>

#include "backends.h"

namespace korvane_platform::keychain {
namespace {

constexpr const char* ATTR_KEYCHAIN = "keychain";
constexpr const char* ATTR_SERVICE = "service";
constexpr const char* ATTR_ACCOUNT = "account";
constexpr const char* ATTR_GROUP = "access-group";
constexpr const char* ATTR_ACCESSIBLE = "accessible";
constexpr const char* BUS_NAME = "org.freedesktop.secrets";

const SecretSchema* schema() {
    static const SecretSchema SCHEMA = {
        "korvane.keychain.GenericPassword",
        SECRET_SCHEMA_NONE,
        {
            {ATTR_KEYCHAIN, SECRET_SCHEMA_ATTRIBUTE_STRING},
            {ATTR_SERVICE, SECRET_SCHEMA_ATTRIBUTE_STRING},
            {ATTR_ACCOUNT, SECRET_SCHEMA_ATTRIBUTE_STRING},
            {ATTR_GROUP, SECRET_SCHEMA_ATTRIBUTE_STRING},
            {ATTR_ACCESSIBLE, SECRET_SCHEMA_ATTRIBUTE_STRING},
            {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING},
        },
        0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
    };
    return &SCHEMA;
}

struct AccessibleName {
    Accessible value;
    const char* name;
};
constexpr AccessibleName ACCESSIBLE_NAMES[] = {
    {Accessible::WhenUnlocked, "when-unlocked"},
    {Accessible::AfterFirstUnlock, "after-first-unlock"},
    {Accessible::WhenUnlockedThisDeviceOnly, "when-unlocked-this-device-only"},
    {Accessible::AfterFirstUnlockThisDeviceOnly, "after-first-unlock-this-device-only"},
    {Accessible::WhenPasscodeSetThisDeviceOnly, "when-passcode-set-this-device-only"},
};

const char* accessible_name(Accessible a) {
    for (const auto& n : ACCESSIBLE_NAMES) {
        if (n.value == a) return n.name;
    }
    return "when-unlocked";
}

std::optional<Accessible> accessible_from(std::string_view name) {
    for (const auto& n : ACCESSIBLE_NAMES) {
        if (name == n.name) return n.value;
    }
    return std::nullopt;
}

const char* keychain_name(bool data_protection) { return data_protection ? "data-protection" : "login"; }

// Owning handles for the GLib objects used here.
struct ErrorPtr {
    GError* error = nullptr;
    ~ErrorPtr() {
        if (error != nullptr) g_error_free(error);
    }
};
struct TablePtr {
    GHashTable* table;
    ~TablePtr() {
        if (table != nullptr) g_hash_table_unref(table);
    }
};
struct ObjectPtr {
    gpointer object;
    ~ObjectPtr() {
        if (object != nullptr) g_object_unref(object);
    }
};
struct ItemList {
    GList* list = nullptr;
    ~ItemList() { g_list_free_full(list, g_object_unref); }
};
struct ValuePtr {
    SecretValue* value;
    ~ValuePtr() {
        if (value != nullptr) secret_value_unref(value);
    }
};

Status status_of(const GError* error) {
    if (error == nullptr) return errSecInternalComponent;
    if (error->domain == SECRET_ERROR) {
        switch (error->code) {
        case SECRET_ERROR_IS_LOCKED: return errSecInteractionNotAllowed;
        case SECRET_ERROR_NO_SUCH_OBJECT: return errSecItemNotFound;
        case SECRET_ERROR_ALREADY_EXISTS: return errSecDuplicateItem;
        default: return errSecInternalComponent;
        }
    }
    if (error->domain == G_IO_ERROR && error->code == G_IO_ERROR_CANCELLED) return errSecUserCanceled;
    if (error->domain == G_DBUS_ERROR || error->domain == G_IO_ERROR) return errSecNotAvailable;
    return errSecInternalComponent;
}

// The status of a call on one item: an item that another caller deleted
// since the search has no object on the bus any more.
Status item_status(const GError* error) {
    if (error != nullptr && error->domain == G_DBUS_ERROR &&
        (error->code == G_DBUS_ERROR_UNKNOWN_METHOD || error->code == G_DBUS_ERROR_UNKNOWN_OBJECT)) {
        return errSecItemNotFound;
    }
    return status_of(error);
}

bool has_nul(std::string_view text) { return text.find('\0') != std::string_view::npos; }

bool valid(const Query& q) {
    return !has_nul(q.service) && !has_nul(q.account) && !(q.access_group && has_nul(*q.access_group));
}

// The search attributes of a query; the texts must outlive the table.
GHashTable* attributes_of(const Query& q) {
    GHashTable* table = g_hash_table_new(g_str_hash, g_str_equal);
    g_hash_table_insert(table, const_cast<char*>(ATTR_KEYCHAIN),
                        const_cast<char*>(keychain_name(q.use_data_protection_keychain)));
    g_hash_table_insert(table, const_cast<char*>(ATTR_SERVICE), const_cast<char*>(q.service.c_str()));
    g_hash_table_insert(table, const_cast<char*>(ATTR_ACCOUNT), const_cast<char*>(q.account.c_str()));
    if (q.access_group) {
        g_hash_table_insert(table, const_cast<char*>(ATTR_GROUP), const_cast<char*>(q.access_group->c_str()));
    }
    return table;
}

std::string attribute(SecretItem* item, const char* name) {
    TablePtr table{secret_item_get_attributes(item)};
    auto* value = static_cast<const char*>(g_hash_table_lookup(table.table, name));
    return value != nullptr ? value : "";
}

// The process's connection to the service; the caller owns a reference.
tl::expected<SecretService*, Status> service_or_status() {
    ErrorPtr error;
    SecretService* service = secret_service_get_sync(SECRET_SERVICE_OPEN_SESSION, nullptr, &error.error);
    if (service == nullptr) return tl::unexpected(errSecNotAvailable);
    return service;
}

class SecretServiceKeychain final : public Keychain {
public:
    tl::expected<Bytes, Status> copy_matching(const Query& query) override {
        auto item = copy_attributes(query);
        if (!item) return tl::unexpected(item.error());
        return std::move(item->value);
    }

    tl::expected<Item, Status> copy_attributes(const Query& query) override {
        if (!valid(query)) return tl::unexpected(errSecParam);
        for (int attempt = 0;; ++attempt) {
            ItemList items;
            if (Status s = search(query, SECRET_SEARCH_LOAD_SECRETS, items); s != errSecSuccess) {
                return tl::unexpected(s);
            }
            // Several groups may match a query without one: the first by group.
            std::vector<SecretItem*> sorted;
            for (GList* l = items.list; l != nullptr; l = l->next) sorted.push_back(static_cast<SecretItem*>(l->data));
            std::sort(sorted.begin(), sorted.end(), [](SecretItem* a, SecretItem* b) {
                return attribute(a, ATTR_GROUP) < attribute(b, ATTR_GROUP);
            });
            SecretItem* first = sorted.front();
            ValuePtr value{secret_item_get_secret(first)};
            if (value.value == nullptr) {
                // Its secret wasn't loaded: deleted meanwhile, so look again.
                if (attempt == SEARCH_ATTEMPTS - 1) return tl::unexpected(errSecInternalComponent);
                continue;
            }
            gsize size = 0;
            const gchar* bytes = secret_value_get(value.value, &size);
            return Item{query.service, query.account, attribute(first, ATTR_GROUP), query.use_data_protection_keychain,
                        accessible_from(attribute(first, ATTR_ACCESSIBLE)).value_or(Accessible::WhenUnlocked),
                        Bytes(reinterpret_cast<const std::uint8_t*>(bytes),
                              reinterpret_cast<const std::uint8_t*>(bytes) + size)};
        }
    }

    Status add(const Item& item) override {
        Query query{item.service, item.account, item.access_group, item.use_data_protection_keychain};
        if (!valid(query)) return errSecParam;
        ItemList existing;
        Status found = search(query, SECRET_SEARCH_NONE, existing);
        if (found == errSecSuccess) return errSecDuplicateItem;
        if (found != errSecItemNotFound) return found;

        auto service = service_or_status();
        if (!service) return service.error();
        ObjectPtr owner{*service};
        TablePtr attributes{attributes_of(query)};
        const Accessible accessible = item.accessible.value_or(Accessible::WhenUnlocked);
        g_hash_table_insert(attributes.table, const_cast<char*>(ATTR_ACCESSIBLE),
                            const_cast<char*>(accessible_name(accessible)));
        ValuePtr value{new_value(item.value)};
        const std::string label = item.service + " (" + item.account + ")";
        // Two callers adding at once may both pass the search; the service
        // then replaces the item of identical attributes, so one remains.
        ErrorPtr error;
        if (!secret_service_store_sync(*service, schema(), attributes.table, SECRET_COLLECTION_DEFAULT, label.c_str(),
                                       value.value, nullptr, &error.error)) {
            return status_of(error.error);
        }
        return errSecSuccess;
    }

    Status update(const Query& query, const Changes& changes) override {
        if (!valid(query) || (!changes.value && !changes.accessible)) return errSecParam;
        ItemList items;
        if (Status s = search(query, SECRET_SEARCH_NONE, items); s != errSecSuccess) return s;
        bool changed = false;
        for (GList* l = items.list; l != nullptr; l = l->next) {
            auto* item = static_cast<SecretItem*>(l->data);
            Status s = set(item, changes);
            // An item deleted meanwhile is simply not among those changed.
            if (s == errSecItemNotFound) continue;
            if (s != errSecSuccess) return s;
            changed = true;
        }
        return changed ? errSecSuccess : errSecItemNotFound;
    }

    Status delete_(const Query& query) override {
        if (!valid(query)) return errSecParam;
        ItemList items;
        if (Status s = search(query, SECRET_SEARCH_NONE, items); s != errSecSuccess) return s;
        bool deleted = false;
        for (GList* l = items.list; l != nullptr; l = l->next) {
            ErrorPtr error;
            if (secret_item_delete_sync(static_cast<SecretItem*>(l->data), nullptr, &error.error)) {
                deleted = true;
                continue;
            }
            // Another caller deleted it first: not ours to report as deleted.
            if (Status s = item_status(error.error); s != errSecItemNotFound) return s;
        }
        return deleted ? errSecSuccess : errSecItemNotFound;
    }

private:
    static constexpr int SEARCH_ATTEMPTS = 5;

    static Status set(SecretItem* item, const Changes& changes) {
        ErrorPtr error;
        if (changes.value) {
            ValuePtr value{new_value(*changes.value)};
            if (!secret_item_set_secret_sync(item, value.value, nullptr, &error.error)) return item_status(error.error);
        }
        if (changes.accessible) {
            TablePtr attributes{secret_item_get_attributes(item)};
            g_hash_table_replace(attributes.table, g_strdup(ATTR_ACCESSIBLE), g_strdup(accessible_name(*changes.accessible)));
            if (!secret_item_set_attributes_sync(item, schema(), attributes.table, nullptr, &error.error)) {
                return item_status(error.error);
            }
        }
        return errSecSuccess;
    }

    static SecretValue* new_value(const Bytes& bytes) {
        return secret_value_new(reinterpret_cast<const gchar*>(bytes.data()), static_cast<gssize>(bytes.size()),
                                "application/octet-stream");
    }

    // Every item matching the query; errSecItemNotFound when none, and
    // errSecInteractionNotAllowed when one is locked (nothing prompts here).
    static Status search(const Query& query, SecretSearchFlags flags, ItemList& out) {
        auto service = service_or_status();
        if (!service) return service.error();
        ObjectPtr owner{*service};
        TablePtr attributes{attributes_of(query)};
        // The search fails as a whole when an item it found is deleted by
        // another caller before its properties or secret are read; a new
        // search no longer finds that item.
        for (int attempt = 0;; ++attempt) {
            ErrorPtr error;
            out.list = secret_service_search_sync(*service, schema(), attributes.table,
                                                  static_cast<SecretSearchFlags>(flags | SECRET_SEARCH_ALL), nullptr,
                                                  &error.error);
            if (error.error == nullptr) break;
            if (item_status(error.error) != errSecItemNotFound || attempt == SEARCH_ATTEMPTS - 1) {
                return status_of(error.error);
            }
        }
        for (GList* l = out.list; l != nullptr; l = l->next) {
            if (secret_item_get_locked(static_cast<SecretItem*>(l->data))) return errSecInteractionNotAllowed;
        }
        return out.list != nullptr ? errSecSuccess : errSecItemNotFound;
    }
};

}  // namespace

std::unique_ptr<Keychain> make_secret_service() { return std::make_unique<SecretServiceKeychain>(); }

bool secret_service_answers() {
    // Without a session bus address GIO would try to launch a bus; don't.
    const char* address = std::getenv("DBUS_SESSION_BUS_ADDRESS");
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    std::error_code ec;
    if ((address == nullptr || address[0] == '\0') &&
        (runtime == nullptr || !std::filesystem::exists(std::filesystem::path(runtime) / "bus", ec))) {
        return false;
    }
    ErrorPtr error;
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error.error);
    if (bus == nullptr) return false;
    ObjectPtr bus_owner{bus};
    // Only a service that is already running counts: asking it would start
    // one by activation, with no unlocked collection to store in.
    GVariant* reply = g_dbus_connection_call_sync(
        bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "NameHasOwner",
        g_variant_new("(s)", BUS_NAME), G_VARIANT_TYPE("(b)"), G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &error.error);
    if (reply == nullptr) return false;
    gboolean owned = FALSE;
    g_variant_get(reply, "(b)", &owned);
    g_variant_unref(reply);
    if (!owned) return false;
    auto service = service_or_status();
    if (!service) return false;
    g_object_unref(*service);
    return true;
}

}  // namespace korvane_platform::keychain
