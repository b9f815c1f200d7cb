/*
 * Keeps the parts of the sync engine that don't depend on the remote type, and instantiates the
 * engine for remote::Http to match the header's extern template. Uploads reach keep_ticket through
 * the callback resume() sets, and the header's templates call the detail helpers. parents_first
 * works on the list alone, without the store.
 */
#include "sync.h"

namespace korvane_sync_core::sync {

void keep_ticket(store::Store& store, const std::optional<Ticket>& ticket, std::string_view address) {
    if (!ticket) {
        return;
    }
    auto stmt = db::Statement::prepare(
        store.connection(), "insert or replace into upload_tickets (seq, fingerprint, location) values (?1, ?2, ?3)");
    if (!stmt || !stmt->bind(1, ticket->seq) || !stmt->bind(2, std::string_view(ticket->fingerprint)) ||
        !stmt->bind(3, address)) {
        return;
    }
    (void)stmt->run();
}

namespace {

// The folder a queued creation or move puts its item under.
const model::ItemId* parent_of(const queue::Pending& entry) {
    if (const auto* create = std::get_if<queue::Create>(&entry.op)) {
        return &create->parent;
    }
    if (const auto* move = std::get_if<queue::Move>(&entry.op)) {
        return &move->parent;
    }
    return nullptr;
}

// Moves the first entry found standing before the creation of its local
// parent; false when none does.
bool move_one(std::vector<queue::Pending>& entries) {
    for (std::size_t i = 0; i < entries.size(); ++i) {
        const model::ItemId* parent = parent_of(entries[i]);
        if (parent == nullptr) {
            continue;
        }
        const std::optional<std::int64_t> seq = queue::local_seq(*parent);
        if (!seq) {
            continue;
        }
        std::size_t match = 0;
        while (match < entries.size() && entries[match].seq != *seq) {
            ++match;
        }
        // The creation is not in this list, or already stands earlier; an entry that names itself
        // as parent stops here too.
        if (match == entries.size() || match <= i) {
            continue;
        }
        // With the entry at 0 and the creation at 2, the erase moves the creation to 1, so
        // inserting at 2 lands right behind it.
        queue::Pending moved = std::move(entries[i]);
        entries.erase(entries.begin() + static_cast<std::ptrdiff_t>(i));
        // The match shifted down by one with the erase.
        entries.insert(entries.begin() + static_cast<std::ptrdiff_t>(match), std::move(moved));
        return true;
    }
    return false;
}

}  // namespace

std::vector<queue::Pending> parents_first(std::vector<queue::Pending> entries) {
    // Two folders queued under each other would swap places forever; the bound ends that with no
    // entry lost.
    for (std::size_t moves = 0; moves < entries.size(); ++moves) {
        if (!move_one(entries)) {
            break;
        }
    }
    return entries;
}

namespace detail {

Result<Opened> open(const Opener& opener) {
    KORVANE_TRY_ASSIGN(opened, opener());
    // Callers dereference the source unchecked, so a null one becomes an error here.
    if (!opened.source) {
        return Unexpected(Error::file(0, "no contents to read"));
    }
    return opened;
}

Result<void> sendable_name(std::string_view name) {
    if (!names::valid_utf8(name)) {
        return Unexpected(Error::refused("the name is not valid UTF-8"));
    }
    return {};
}

Result<void> in_kept_transaction(store::Store& store, const std::function<Result<void>()>& body) {
    KORVANE_TRY_ASSIGN(tx, db::Transaction::begin(store.connection()));
    auto done = body();
    // Commits before the body's result is looked at; if both fail, the body's error is returned.
    auto committed = tx.commit();
    if (!done) {
        return done;
    }
    return committed;
}

}  // namespace detail

template class Sync<remote::Http>;

}  // namespace korvane_sync_core::sync
