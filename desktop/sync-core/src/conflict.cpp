/*
 * Decides what happens to an item due for deletion and builds names for conflict copies. The
 * deletion check works on the two items alone. The naming functions ask the store about each
 * candidate: free_copy_name composes the full copy name, splits off the extension and leaves the
 * numbering to free_name_parts. A name is looked up, not reserved, so it is free only as of that
 * lookup.
 */
#include "conflict.h"

#include <array>

#include "names.h"
#include "store.h"

namespace korvane_sync_core::conflict {

namespace {

constexpr std::array<std::string_view, 12> MONTHS = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                     "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
constexpr int LAST_NUMBER = 10000;

// Treating a store error as taken keeps an unverified name from being reported as free.
bool taken(store::Store& store, const model::ItemId& parent, const std::string& name) {
    auto answer = store.name_taken(parent, name);
    return !answer || *answer;
}

}  // namespace

// The missing case must come first, since the later steps read through the optional.
DeleteDecision on_delete(const model::RemoteItem& mine, std::optional<model::RemoteItem> theirs) {
    if (!theirs) {
        return DeleteDecision{DeleteDecision::AlreadyGone{}};
    }
    if (mine.content_version == theirs->content_version) {
        return DeleteDecision{DeleteDecision::Trash{}};
    }
    return DeleteDecision{DeleteDecision::Keep{std::move(*theirs)}};
}

// Day and hour get no leading zero but the minute does: 14, 12, 0, 5 gives "14 Dec 0.05". A month
// above 12 shows as "?" instead of indexing past the table.
std::string when_label(std::uint8_t day, std::uint8_t month, std::uint8_t hour, std::uint8_t minute) {
    std::string_view month_name = "?";
    if (month == 0) {
        month_name = MONTHS[0];
    } else if (month <= 12) {
        month_name = MONTHS[month - 1];
    }
    std::string text = std::to_string(day);
    text += ' ';
    text += month_name;
    text += ' ';
    text += std::to_string(hour);
    text += '.';
    if (minute < 10) {
        text += '0';
    }
    text += std::to_string(minute);
    return text;
}

std::string free_name_parts(store::Store& store, const model::ItemId& parent, std::string_view stem,
                            std::string_view extension) {
    std::string plain = std::string(stem) + std::string(extension);
    if (!taken(store, parent, plain)) {
        return plain;
    }
    // Numbering starts at 2 because the plain name counts as the first. If all are taken, that
    // makes 10,000 lookups: the plain one and 9,999 numbered.
    for (int n = 2; n <= LAST_NUMBER; ++n) {
        std::string candidate = std::string(stem) + " " + std::to_string(n) + std::string(extension);
        if (!taken(store, parent, candidate)) {
            return candidate;
        }
    }
    return plain;
}

std::string free_copy_name(store::Store& store, const model::ItemId& parent, std::string_view name,
                           std::string_view device, std::string_view when) {
    const std::string copy = names::conflict_copy(name, device, when);
    // The extension comes from the original name: in "Notes (Studio, 5 Mar 9.07)" the last dot
    // belongs to the time.
    const std::string extension = names::split_extension(name).second;
    // The copy name ends with the original's extension; number what comes before it.
    const std::string_view stem = std::string_view(copy).substr(0, copy.size() - extension.size());
    return free_name_parts(store, parent, stem, extension);
}

}  // namespace korvane_sync_core::conflict
