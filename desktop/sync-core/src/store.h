#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "db.h"
#include "error.h"
#include "model.h"

namespace korvane_sync_core::store {

// A stored item with the container it shows under.
struct Known {
    model::RemoteItem item;
    model::ItemId shown;

    bool operator==(const Known&) const = default;
};

// What one applied change page changed.
struct Applied {
    std::vector<Known> updated;
    std::vector<model::ItemId> deleted;
    std::vector<model::ItemId> look_again;
    bool resync = false;
};

inline constexpr std::string_view META_ANCHOR = "anchor";
inline constexpr std::string_view META_ME = "me";

// Functions over the connection, so they also run inside a transaction.
Result<std::optional<Known>> get(db::Connection& conn, const model::ItemId& id);
Result<void> put(db::Connection& conn, const model::RemoteItem& item, const model::ItemId& shown);
Result<std::optional<std::string>> meta(db::Connection& conn, std::string_view key);
Result<void> set_meta(db::Connection& conn, std::string_view key, std::string_view value);
// Removes the item and its stored subtree (by shown parent), all or nothing.
Result<std::vector<model::ItemId>> remove(db::Connection& conn, const model::ItemId& id);
Result<Known> row_to_known(const db::Statement& row);
// The ids shown under `shown`, without reading the rest of the rows.
Result<std::vector<model::ItemId>> child_ids(db::Connection& conn, const model::ItemId& shown);
// True when showing `id` under `parent` would make it its own ancestor:
// `parent` is `id` or shows, at some level, under it. Such an item would
// vanish from every root, so callers show it under "root:shared" instead.
Result<bool> would_loop(db::Connection& conn, const model::ItemId& id, const model::ItemId& parent);
// `shown` and every id it shows under, level by level up to a root or an id
// that is not stored; each id once, even when the stored parents loop.
Result<std::vector<model::ItemId>> shown_chain(db::Connection& conn, const model::ItemId& shown);

// The upsert of `put`, prepared once and reused for many items (a large
// listing), inside the caller's transaction.
class Putter {
public:
    static Result<Putter> prepare(db::Connection& conn);
    Result<void> put(const model::RemoteItem& item, const model::ItemId& shown);

private:
    explicit Putter(db::Statement stmt) : stmt_(std::move(stmt)) {}
    db::Statement stmt_;
};

class Store {
public:
    static Result<Store> open(std::string_view path);
    static Result<Store> in_memory();

    Result<std::optional<Known>> get(const model::ItemId& id) { return store::get(conn_, id); }
    Result<void> put(const model::RemoteItem& item, const model::ItemId& shown) { return store::put(conn_, item, shown); }
    Result<std::vector<Known>> children(const model::ItemId& shown);
    Result<std::vector<model::ItemId>> remove(const model::ItemId& id) { return store::remove(conn_, id); }
    Result<bool> name_taken(const model::ItemId& shown, std::string_view name);
    Result<std::optional<std::string>> anchor() { return meta(conn_, META_ANCHOR); }
    Result<void> set_anchor(std::string_view anchor) { return set_meta(conn_, META_ANCHOR, anchor); }
    Result<std::optional<std::string>> me() { return meta(conn_, META_ME); }
    Result<void> set_me(std::string_view me) { return set_meta(conn_, META_ME, me); }

    // Brings the store up to one change page, all of it or nothing.
    // The page's items move into the answer.
    Result<Applied> apply(model::FeedPage page);

    db::Connection& connection() { return conn_; }

private:
    explicit Store(db::Connection conn) : conn_(std::move(conn)) {}
    db::Connection conn_;
};

}  // namespace korvane_sync_core::store
