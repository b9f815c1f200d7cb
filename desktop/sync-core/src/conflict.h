// Conflict decisions for deletions and the names of conflict copies.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "model.h"

namespace korvane_sync_core::store {
class Store;
}

namespace korvane_sync_core::conflict {

struct DeleteDecision {
    // Delete at the service.
    struct Trash {
        bool operator==(const Trash&) const = default;
    };
    // Do not delete: the service holds another content version.
    struct Keep {
        model::RemoteItem theirs;
        bool operator==(const Keep&) const = default;
    };
    // The service no longer has the item.
    struct AlreadyGone {
        bool operator==(const AlreadyGone&) const = default;
    };

    std::variant<Trash, Keep, AlreadyGone> value;

    bool operator==(const DeleteDecision&) const = default;
};

// Only content versions are compared: a rename or move at the service does
// not keep an item from being trashed.
DeleteDecision on_delete(const model::RemoteItem& mine, std::optional<model::RemoteItem> theirs);

// "5 Mar 9.07" for day 5, month 3, hour 9, minute 7.
std::string when_label(std::uint8_t day, std::uint8_t month, std::uint8_t hour, std::uint8_t minute);

// A conflict copy's name for `name`, free under `parent`. When the plain
// copy name is taken, the number goes before the original name's extension
// ("Budget (Studio, 5 Mar 9.07) 2.xlsx", "Notes (Studio, 5 Mar 9.07) 2"),
// never into the time, which carries a dot of its own.
std::string free_copy_name(store::Store& store, const model::ItemId& parent, std::string_view name,
                           std::string_view device, std::string_view when);

// The first of stem + extension, stem + " 2" + extension, ... up to 10,000
// that is not taken under `parent`; the unnumbered name when all are. A
// store failure counts as taken.
std::string free_name_parts(store::Store& store, const model::ItemId& parent, std::string_view stem,
                            std::string_view extension);

}  // namespace korvane_sync_core::conflict
