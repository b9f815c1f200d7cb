// The engine object: one per connected Drive. It joins the store, the
// files-API client and the name rules into the operations the Finder asks
// for. Not safe for concurrent use; the caller serializes every call.
//
//   auto store = store::Store::open(path);
//   auto http = remote::Http::make(files_url, session, "Korvane for Mac");
//   auto engine = sync::Sync<remote::Http>::make(std::move(*store), std::move(*http),
//                                                 false, device, user_id);
//
// The operations are templates over the remote so that tests can run them
// against an in-process fake; remote::Http is the real one.
#pragma once

#include <cstdint>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <unordered_set>
#include <utility>
#include <variant>
#include <vector>

#include "conflict.h"
#include "error.h"
#include "model.h"
#include "names.h"
#include "queue.h"
#include "remote.h"
#include "store.h"

namespace korvane_sync_core::sync {

// What an opener hands back: a freshly opened reader and the number of bytes
// it will deliver.
struct Opened {
    std::unique_ptr<remote::Source> source;
    std::uint64_t length = 0;
};

// Opens the local contents afresh on every call; an I/O failure is
// Error::File. Called only when an upload is about to start, and twice by a
// save that turns into a recreation or a conflict copy.
using Opener = std::function<Result<Opened>()>;

// An upload that may be resumed; the columns of the upload_tickets table.
struct Ticket {
    std::int64_t seq = 0;
    std::string fingerprint;
    std::optional<std::string> location;

    bool operator==(const Ticket&) const = default;
};

// The result of a save.
struct SaveOutcome {
    // The new contents became the item's current version.
    struct Updated {
        store::Known item;
        bool operator==(const Updated&) const = default;
    };
    // The service held another version: theirs is the service's item under
    // the same id, the copy is the new item holding our contents.
    struct AsCopy {
        store::Known theirs;
        store::Known copy;
        bool operator==(const AsCopy&) const = default;
    };
    // The service no longer had the item: our contents became a new item
    // that takes the place of the old id.
    struct Recreated {
        model::ItemId old_id;
        store::Known item;
        bool operator==(const Recreated&) const = default;
    };

    std::variant<Updated, AsCopy, Recreated> value;

    bool operator==(const SaveOutcome&) const = default;
};

// The result of reading one item again.
struct LookedAgain {
    struct Found {
        store::Known item;
        bool operator==(const Found&) const = default;
    };
    // The ids removed from the store (empty when nothing was stored).
    struct Gone {
        std::vector<model::ItemId> removed;
        bool operator==(const Gone&) const = default;
    };

    std::variant<Found, Gone> value;

    bool operator==(const LookedAgain&) const = default;
};

// Change-feed page size.
inline constexpr std::uint32_t PAGE_SIZE = 500;
// Most pages one pull applies: a feed that keeps saying "more" must not hold
// the engine (and every page's answer in memory) for good. The next pull goes
// on from the last committed anchor.
inline constexpr std::size_t MAX_PULL_PAGES = 1000;

// Records where an upload has got to, when a ticket is held. Failures are
// dropped: losing a resume point only costs a fresh upload.
void keep_ticket(store::Store& store, const std::optional<Ticket>& ticket, std::string_view address);

// Puts a queued change under a folder that is itself still queued for
// creation after that creation, within a bound of one move per entry.
std::vector<queue::Pending> parents_first(std::vector<queue::Pending> entries);

template <remote::Remote R>
class Sync {
public:
    // `new`: stores the signed-in user's id as "me".
    static Result<Sync> make(store::Store store, R remote, bool windows_names, std::string_view device,
                             std::string_view me);

    // The container's items in the service's order, stored under it; stored
    // children the service no longer lists are removed with their subtree.
    Result<std::vector<store::Known>> list(const model::ItemId& container);

    // None when the name is junk: nothing is sent, stored or opened.
    Result<std::optional<store::Known>> create(const model::ItemId& parent, std::string_view name, bool folder,
                                               const Opener& opener);

    // Uploads a new file under `parent` with `name` (service form, already
    // free) and stores it.
    Result<store::Known> upload_new_under(const model::ItemId& parent, std::string_view name,
                                          const Opener& opener);

    // Moves first, then renames; `name` is in the Mac's form.
    Result<store::Known> rename_or_move(const model::ItemId& id, const model::ItemId& parent,
                                        std::string_view name);

    Result<LookedAgain> look_again(const model::ItemId& id);

    Result<void> drop_ticket();

    // Brings the store up to the change feed: one entry per applied page,
    // possibly followed by one start-over entry (resync set, lists empty).
    // The next page is fetched on a second thread while one is applied.
    Result<std::vector<store::Applied>> pull();

    // Saves new contents over an item, starting from `base` (the content
    // version the edit started from). `when` goes into a conflict copy's name.
    Result<SaveOutcome> save_from(const model::ItemId& id, const std::optional<std::string>& base,
                                  const Opener& opener, std::string_view when);

    // None when the item is gone from the store; the service's item when it
    // holds another content version and so was not deleted.
    Result<std::optional<store::Known>> delete_from(const model::ItemId& id, const std::optional<std::string>& base);

    R& remote() { return remote_; }
    store::Store& store() { return store_; }
    const std::string& device() const { return device_; }
    bool windows_names() const { return windows_names_; }

private:
    Sync(R remote, std::string device, store::Store store, bool windows_names)
        : remote_(std::move(remote)), device_(std::move(device)), store_(std::move(store)),
          windows_names_(windows_names) {}

    remote::Resume resume();
    // The feed page from `from`, fetched on a thread of its own.
    std::future<Result<model::FeedPage>> fetch_ahead(std::optional<std::string> from);
    Result<void> store_listing(const model::ItemId& container, std::vector<model::RemoteItem>& items,
                               std::vector<store::Known>& listed);
    // Opens the contents and uploads them as a new file; stores nothing.
    // Answers the new item with the id it is to show under.
    Result<store::Known> upload_new_unstored(const model::ItemId& parent, std::string_view name,
                                             const Opener& opener);

    R remote_;
    std::string device_;
    std::optional<Ticket> ticket_;
    store::Store store_;
    bool windows_names_;
};

namespace detail {

// Calls the opener; anything but a File error from it still stops the
// operation unchanged.
Result<Opened> open(const Opener& opener);

// A name the service can't take (not valid UTF-8) is refused before anything
// is opened or sent; once stored it could never be renamed.
Result<void> sendable_name(std::string_view name);

// Runs `body` inside one transaction that is committed whether `body`
// succeeds or not, so that what was written before a failure stays.
Result<void> in_kept_transaction(store::Store& store, const std::function<Result<void>()>& body);

}  // namespace detail

// ---------------------------------------------------------------------------
// Definitions.

template <remote::Remote R>
Result<Sync<R>> Sync<R>::make(store::Store store, R remote, bool windows_names, std::string_view device,
                              std::string_view me) {
    KORVANE_TRY(store.set_me(me));
    return Sync(std::move(remote), std::string(device), std::move(store), windows_names);
}

template <remote::Remote R>
Result<std::vector<store::Known>> Sync<R>::list(const model::ItemId& container) {
    KORVANE_TRY_ASSIGN(items, remote_.list(container));
    std::vector<store::Known> listed;
    listed.reserve(items.size());
    // One transaction for the whole listing (a large folder would otherwise
    // pay one commit per item); it is committed even when a step fails, so
    // what was stored before the failure stays.
    KORVANE_TRY(detail::in_kept_transaction(store_, [&] { return store_listing(container, items, listed); }));
    return listed;
}

template <remote::Remote R>
Result<void> Sync<R>::store_listing(const model::ItemId& container, std::vector<model::RemoteItem>& items,
                                    std::vector<store::Known>& listed) {
    std::unordered_set<std::string> ids;
    ids.reserve(items.size());
    // The container and what it shows under can't show under it: a listing
    // naming one of them would make it its own ancestor.
    KORVANE_TRY_ASSIGN(chain, store::shown_chain(store_.connection(), container));
    std::unordered_set<std::string> above;
    for (model::ItemId& id : chain) above.insert(std::move(id).text());
    KORVANE_TRY_ASSIGN(putter, store::Putter::prepare(store_.connection()));
    const model::ItemId shared(model::ROOT_SHARED);
    for (model::RemoteItem& item : items) {
        const model::ItemId& shown = above.contains(item.id.text()) ? shared : container;
        KORVANE_TRY(putter.put(item, shown));
        ids.insert(item.id.text());
        listed.push_back(store::Known{std::move(item), shown});
    }
    KORVANE_TRY_ASSIGN(stored, store::child_ids(store_.connection(), container));
    for (const model::ItemId& child : stored) {
        if (!ids.contains(child.text())) {
            KORVANE_TRY(store_.remove(child));
        }
    }
    return {};
}

template <remote::Remote R>
Result<std::optional<store::Known>> Sync<R>::create(const model::ItemId& parent, std::string_view name, bool folder,
                                                    const Opener& opener) {
    if (names::is_junk(name)) {
        return std::optional<store::Known>{};
    }
    const model::Kind kind = folder ? model::Kind::Folder : model::Kind::File;
    const std::string remote_name = names::to_remote(name, kind, windows_names_);
    KORVANE_TRY(detail::sendable_name(remote_name));
    const std::string free = names::free_name(remote_name, store_, parent);
    if (!folder) {
        KORVANE_TRY_ASSIGN(made, upload_new_under(parent, free, opener));
        return std::optional<store::Known>(std::move(made));
    }
    KORVANE_TRY_ASSIGN(dest, remote::Destination::from_shown(parent));
    KORVANE_TRY_ASSIGN(made, remote_.create_folder(dest, free));
    KORVANE_TRY(store_.put(made, parent));
    return std::optional<store::Known>(store::Known{std::move(made), parent});
}

template <remote::Remote R>
remote::Resume Sync<R>::resume() {
    remote::Resume r;
    if (ticket_ && ticket_->location) {
        r.location = ticket_->location;
    }
    store::Store* kept_in = &store_;
    std::optional<Ticket> held = ticket_;
    r.on_ticket = [kept_in, held](const std::string& address) { keep_ticket(*kept_in, held, address); };
    return r;
}

template <remote::Remote R>
Result<store::Known> Sync<R>::upload_new_unstored(const model::ItemId& parent, std::string_view name,
                                                  const Opener& opener) {
    model::ItemId shown = parent;
    if (!parent.is_root()) {
        KORVANE_TRY_ASSIGN(stored, store_.get(parent));
        if (!stored) {
            shown = model::ItemId(model::ROOT_MINE);
        }
    }
    KORVANE_TRY(detail::sendable_name(name));
    KORVANE_TRY_ASSIGN(dest, remote::Destination::from_shown(shown));
    KORVANE_TRY_ASSIGN(opened, detail::open(opener));
    remote::Resume r = resume();
    KORVANE_TRY_ASSIGN(made, remote_.upload_new(dest, name, *opened.source, opened.length, r));
    return store::Known{std::move(made), std::move(shown)};
}

template <remote::Remote R>
Result<store::Known> Sync<R>::upload_new_under(const model::ItemId& parent, std::string_view name,
                                               const Opener& opener) {
    KORVANE_TRY_ASSIGN(made, upload_new_unstored(parent, name, opener));
    KORVANE_TRY(store_.put(made.item, made.shown));
    return made;
}

template <remote::Remote R>
Result<store::Known> Sync<R>::rename_or_move(const model::ItemId& id, const model::ItemId& parent,
                                             std::string_view name) {
    KORVANE_TRY_ASSIGN(stored, store_.get(id));
    if (!stored) {
        return Unexpected(Error::not_found());
    }
    const std::string remote_name = names::to_remote(name, stored->item.kind, windows_names_);
    // Refused before the move, so that a refused rename leaves nothing half done.
    KORVANE_TRY(detail::sendable_name(remote_name));
    model::RemoteItem current = stored->item;
    if (parent.text() != stored->shown.text()) {
        KORVANE_TRY_ASSIGN(dest, remote::Destination::from_shown(parent));
        KORVANE_TRY_ASSIGN(moved, remote_.move_to(id, dest));
        current = std::move(moved);
    }
    if (current.name != remote_name) {
        KORVANE_TRY_ASSIGN(renamed, remote_.rename(id, remote_name));
        current = std::move(renamed);
    }
    KORVANE_TRY(store_.put(current, parent));
    return store::Known{std::move(current), parent};
}

template <remote::Remote R>
Result<LookedAgain> Sync<R>::look_again(const model::ItemId& id) {
    auto read = remote_.get(id);
    if (!read) {
        if (read.error().kind() != Error::Kind::NotFound) {
            return Unexpected(std::move(read).error());
        }
        KORVANE_TRY_ASSIGN(removed, store_.remove(id));
        return LookedAgain{LookedAgain::Gone{std::move(removed)}};
    }
    model::RemoteItem item = std::move(read).value();
    KORVANE_TRY_ASSIGN(me, store_.me());
    bool parent_known = false;
    if (item.parent_id) {
        KORVANE_TRY_ASSIGN(parent, store_.get(model::ItemId(*item.parent_id)));
        parent_known = parent.has_value();
    }
    model::ItemId shown = model::placement(item, me.value_or(std::string()), parent_known);
    if (parent_known) {
        KORVANE_TRY_ASSIGN(looping, store::would_loop(store_.connection(), item.id, shown));
        if (looping) shown = model::ItemId(model::ROOT_SHARED);
    }
    KORVANE_TRY(store_.put(item, shown));
    return LookedAgain{LookedAgain::Found{store::Known{std::move(item), std::move(shown)}}};
}

template <remote::Remote R>
Result<void> Sync<R>::drop_ticket() {
    std::optional<Ticket> held = std::exchange(ticket_, std::nullopt);
    if (!held) {
        return {};
    }
    return queue::forget_upload_ticket(store_, held->seq);
}

template <remote::Remote R>
Result<std::vector<store::Applied>> Sync<R>::pull() {
    KORVANE_TRY_ASSIGN(stored_anchor, store_.anchor());
    if (!stored_anchor) {
        // A new store follows the feed from now on; what exists already
        // arrives through listings.
        KORVANE_TRY_ASSIGN(first, remote_.feed(std::nullopt, PAGE_SIZE));
        KORVANE_TRY(store_.set_anchor(first.anchor));
        return std::vector<store::Applied>{};
    }

    std::vector<store::Applied> applied;
    // Pages applied before a failure are committed with their anchor, so the
    // caller must hear of them even when the call ends in a failure.
    auto stop = [&applied](Error error) -> Result<std::vector<store::Applied>> {
        if (applied.empty()) {
            return Unexpected(std::move(error));
        }
        return std::move(applied);
    };

    // Anchors this pull has been at: a feed that comes back to one of them
    // would be followed round in circles.
    std::unordered_set<std::string> seen{*stored_anchor};
    std::future<Result<model::FeedPage>> ahead = fetch_ahead(std::move(stored_anchor));
    while (true) {
        auto page = ahead.get();
        if (!page) {
            if (page.error().kind() != Error::Kind::StartOver) {
                return stop(std::move(page).error());
            }
            auto fresh = remote_.feed(std::nullopt, PAGE_SIZE);
            if (!fresh) {
                return stop(std::move(fresh).error());
            }
            auto kept = store_.set_anchor(fresh->anchor);
            if (!kept) {
                return stop(std::move(kept).error());
            }
            store::Applied start_over;
            start_over.resync = true;
            applied.push_back(std::move(start_over));
            return applied;
        }
        std::string next = page->anchor;
        const bool go_on = page->more && !seen.contains(next) && applied.size() + 1 < MAX_PULL_PAGES;
        // The next page is fetched while this one is applied; pages are
        // still applied and committed one after the other, in feed order.
        if (go_on) {
            ahead = fetch_ahead(next);
        }
        auto done = store_.apply(std::move(*page));
        if (!done) {
            // The page fetched ahead is waited for and dropped.
            return stop(std::move(done).error());
        }
        applied.push_back(std::move(done).value());
        if (!go_on) {
            return applied;
        }
        seen.insert(std::move(next));
    }
}

template <remote::Remote R>
std::future<Result<model::FeedPage>> Sync<R>::fetch_ahead(std::optional<std::string> from) {
    auto fetch = [this, from = std::move(from)] { return remote_.feed(from, PAGE_SIZE); };
    try {
        return std::async(std::launch::async, fetch);
    } catch (const std::system_error&) {
        // No thread to spare: fetched when asked for instead.
        return std::async(std::launch::deferred, fetch);
    }
}

template <remote::Remote R>
Result<SaveOutcome> Sync<R>::save_from(const model::ItemId& id, const std::optional<std::string>& base,
                                       const Opener& opener, std::string_view when) {
    KORVANE_TRY_ASSIGN(found, store_.get(id));
    if (!found) {
        return Unexpected(Error::not_found());
    }
    const store::Known stored = std::move(*found);
    const model::Kind kind = stored.item.kind;
    if (kind == model::Kind::Doc || kind == model::Kind::Sheet || kind == model::Kind::Slides ||
        stored.item.access == model::Access::Viewer) {
        return Unexpected(Error::read_only());
    }
    const std::string expect = base ? *base : stored.item.content_version.value_or(std::string());

    auto sent = [&]() -> Result<model::RemoteItem> {
        KORVANE_TRY_ASSIGN(opened, detail::open(opener));
        remote::Resume r = resume();
        return remote_.upload_over(id, expect, *opened.source, opened.length, r);
    }();

    if (sent) {
        KORVANE_TRY(store_.put(*sent, stored.shown));
        return SaveOutcome{SaveOutcome::Updated{store::Known{std::move(sent).value(), stored.shown}}};
    }

    switch (sent.error().kind()) {
    case Error::Kind::NotFound: {
        KORVANE_TRY(drop_ticket());
        // The new item is uploaded before the old id leaves the store: a
        // failed upload must leave the item in place so that a retry of the
        // save still finds it.
        KORVANE_TRY_ASSIGN(made, upload_new_unstored(stored.shown, stored.item.name, opener));
        KORVANE_TRY(store_.remove(id));
        KORVANE_TRY(store_.put(made.item, made.shown));
        return SaveOutcome{SaveOutcome::Recreated{id, std::move(made)}};
    }
    case Error::Kind::ChangedElsewhere: {
        KORVANE_TRY(drop_ticket());
        KORVANE_TRY_ASSIGN(theirs, remote_.get(id));
        KORVANE_TRY(store_.put(theirs, stored.shown));
        const std::string copy_name =
            conflict::free_copy_name(store_, stored.shown, stored.item.name, device_, when);
        KORVANE_TRY_ASSIGN(copy, upload_new_under(stored.shown, copy_name, opener));
        return SaveOutcome{SaveOutcome::AsCopy{store::Known{std::move(theirs), stored.shown}, std::move(copy)}};
    }
    default:
        return Unexpected(std::move(sent).error());
    }
}

template <remote::Remote R>
Result<std::optional<store::Known>> Sync<R>::delete_from(const model::ItemId& id,
                                                         const std::optional<std::string>& base) {
    KORVANE_TRY_ASSIGN(found, store_.get(id));
    if (!found) {
        return Unexpected(Error::not_found());
    }
    const store::Known stored = std::move(*found);
    model::RemoteItem mine = stored.item;
    if (base && mine.content_version) {
        mine.content_version = *base;
    }
    std::optional<model::RemoteItem> theirs;
    auto read = remote_.get(id);
    if (read) {
        theirs = std::move(read).value();
    } else if (read.error().kind() != Error::Kind::NotFound) {
        return Unexpected(std::move(read).error());
    }

    conflict::DeleteDecision decision = conflict::on_delete(mine, std::move(theirs));
    if (auto* keep = std::get_if<conflict::DeleteDecision::Keep>(&decision.value)) {
        KORVANE_TRY(store_.put(keep->theirs, stored.shown));
        return std::optional<store::Known>(store::Known{std::move(keep->theirs), stored.shown});
    }
    if (std::holds_alternative<conflict::DeleteDecision::Trash>(decision.value)) {
        KORVANE_TRY(remote_.trash(id));
    }
    KORVANE_TRY(store_.remove(id));
    return std::optional<store::Known>{};
}

// Built once, in the library.
extern template class Sync<remote::Http>;

}  // namespace korvane_sync_core::sync
