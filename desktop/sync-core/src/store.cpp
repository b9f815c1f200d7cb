#include "store.h"

#include <algorithm>
#include <functional>
#include <unordered_map>
#include <unordered_set>

namespace korvane_sync_core::store {

namespace {

constexpr int OPEN_FLAGS = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX;
constexpr int BUSY_TIMEOUT_MS = 5000;

constexpr std::string_view SCHEMA = R"sql(
create table if not exists items (
    id text primary key,
    parent text not null,
    drive_parent text,
    name text not null,
    kind text not null,
    size integer not null,
    content_version text,
    metadata_version text not null,
    content_hash text,
    access text not null,
    company integer not null,
    owner text not null
);
create index if not exists items_parent on items(parent);
create index if not exists items_drive_parent on items(drive_parent);
-- Lets the name check find a case-folded name without walking the folder.
create index if not exists items_parent_lower_name on items(parent, lower(name));
create table if not exists meta (
    key text primary key,
    value text not null
);
create table if not exists pending (
    seq integer primary key autoincrement,
    op text not null,
    item text,
    parent text,
    name text,
    folder integer not null default 0,
    path text,
    when_label text,
    base text,
    attempts integer not null default 0,
    last_error text
);
create table if not exists local_ids (
    local text primary key,
    real text not null
);
create table if not exists chosen (
    id text primary key
);
create table if not exists local_files (
    id text primary key,
    path text not null unique,
    folder integer not null,
    size integer not null,
    mtime integer not null,
    version text
);
create table if not exists refused (
    path text primary key,
    message text not null
);
create table if not exists upload_tickets (
    seq integer primary key,
    fingerprint text not null,
    location text not null
);
create table if not exists to_place (
    id text primary key,
    list integer not null
);
)sql";

constexpr std::string_view PUT_SQL =
    "insert into items (id, parent, drive_parent, name, kind, size, content_version, metadata_version, "
    "content_hash, access, company, owner) values (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12) "
    "on conflict(id) do update set parent = excluded.parent, drive_parent = excluded.drive_parent, "
    "name = excluded.name, kind = excluded.kind, size = excluded.size, "
    "content_version = excluded.content_version, "
    "metadata_version = case when excluded.metadata_version = '' then items.metadata_version "
    "else excluded.metadata_version end, "
    "content_hash = excluded.content_hash, access = excluded.access, company = excluded.company, "
    "owner = excluded.owner";

constexpr std::string_view STORED_SQL = "select exists(select 1 from items where id = ?1)";
// Pinned to the drive_parent index: left to itself SQLite picks an index on
// parent and walks everything shown under "root:shared" for every folder.
constexpr std::string_view WAITING_UNDER_SHARED_SQL =
    "select * from items indexed by items_drive_parent where drive_parent = ?1 and parent = ?2";
constexpr std::string_view SET_SHOWN_SQL = "update items set parent = ?2 where id = ?1";
constexpr std::string_view SHOWN_UNDER_SQL = "select parent from items where id = ?1";
constexpr std::string_view HAS_CHILDREN_SQL = "select exists(select 1 from items where parent = ?1)";
constexpr std::string_view SAVE_QUEUED_SQL = "select exists(select 1 from pending where op = 'save' and item = ?1)";

// The item and the shown id must outlive the statement's next step.
Result<void> bind_item(db::Statement& stmt, const model::RemoteItem& item, const model::ItemId& shown) {
    KORVANE_TRY(stmt.bind_static(1, std::string_view(item.id.text())));
    KORVANE_TRY(stmt.bind_static(2, std::string_view(shown.text())));
    KORVANE_TRY(stmt.bind_static(3, item.parent_id));
    KORVANE_TRY(stmt.bind_static(4, std::string_view(item.name)));
    KORVANE_TRY(stmt.bind_static(5, item.kind.text()));
    KORVANE_TRY(stmt.bind(6, item.size));
    KORVANE_TRY(stmt.bind_static(7, item.content_version));
    KORVANE_TRY(stmt.bind_static(8, std::string_view(item.metadata_version)));
    KORVANE_TRY(stmt.bind_static(9, item.content_hash));
    KORVANE_TRY(stmt.bind_static(10, item.access.text()));
    KORVANE_TRY(stmt.bind(11, std::int64_t{item.company ? 1 : 0}));
    KORVANE_TRY(stmt.bind_static(12, std::string_view(item.owner_id)));
    return {};
}

// Runs a prepared single-value existence query for one text parameter.
Result<bool> exists(db::Statement& stmt, std::string_view param) {
    KORVANE_TRY(stmt.reset());
    KORVANE_TRY(stmt.bind_static(1, param));
    KORVANE_TRY_ASSIGN(row, stmt.step());
    if (!row) {
        return false;
    }
    KORVANE_TRY_ASSIGN(value, stmt.integer_at(0));
    return value != 0;
}

// The statement in `slot`, prepared the first time it is asked for.
Result<db::Statement*> prepared(std::optional<db::Statement>& slot, db::Connection& conn, std::string_view sql) {
    if (!slot) {
        KORVANE_TRY_ASSIGN(stmt, db::Statement::prepare(conn, sql));
        slot.emplace(std::move(stmt));
    }
    return &*slot;
}

// What items show under, at every level, for the placement rules: whether
// showing an item under a parent would close a loop (the item is the parent
// or one of the ids the parent shows under), and the chain of ids an item
// shows under. Walks go up one row at a time (most chains are a level or two
// long, which costs less than a recursive query's work tables) and through
// the rows placed during this check's life without asking the store: a first
// sync places whole trees page by page. Statements are prepared the first
// time they are needed.
class Ancestry {
public:
    // `stored`, when given, is the caller's prepared STORED_SQL.
    explicit Ancestry(db::Connection& conn, db::Statement* stored = nullptr) : conn_(&conn), stored_(stored) {}

    Result<bool> loops(const model::ItemId& id, const model::ItemId& parent) {
        if (id == parent) return true;
        if (parent.is_root()) return false;
        KORVANE_TRY_ASSIGN(near, walk(parent, &id, true));
        if (!near.left_placed) return near.ids.back() == id;
        // Only an item that something shows under can be an ancestor.
        KORVANE_TRY_ASSIGN(children, statement(children_, HAS_CHILDREN_SQL));
        KORVANE_TRY_ASSIGN(has_children, exists(*children, id.text()));
        if (!has_children) return false;
        KORVANE_TRY_ASSIGN(full, walk(parent, &id, false));
        return full.ids.back() == id;
    }

    // `from` and every id it shows under, up to a root or an id that is not
    // stored; each id once, so a loop in the stored parents still ends.
    Result<std::vector<model::ItemId>> chain(const model::ItemId& from) {
        KORVANE_TRY_ASSIGN(full, walk(from, nullptr, false));
        return std::move(full.ids);
    }

    // `id` now shows under `shown`: every change of a row's shown parent made
    // while this check is in use must be told, or the walks go wrong.
    void placed(const model::ItemId& id, const model::ItemId& shown) { placed_[id.text()] = shown.text(); }
    void expect(std::size_t rows) { placed_.reserve(rows); }

private:
    struct Hash {
        using is_transparent = void;
        std::size_t operator()(std::string_view text) const { return std::hash<std::string_view>{}(text); }
    };
    struct Walk {
        std::vector<model::ItemId> ids;
        bool left_placed = false;
    };

    Result<db::Statement*> statement(std::optional<db::Statement>& slot, std::string_view sql) {
        return prepared(slot, *conn_, sql);
    }

    // Up from `from`, each id once, until `until`, a root no row stands for
    // or an id that is not stored. With `placed_only` it stops, saying so,
    // where it would have to read a row from the store.
    Result<Walk> walk(const model::ItemId& from, const model::ItemId* until, bool placed_only) {
        Walk walk{{from}, false};
        // Chains are short: each id is looked for in the chain itself until
        // it grows long enough for a set to pay.
        constexpr std::size_t SHORT = 32;
        std::unordered_set<std::string> seen;
        while (until == nullptr || walk.ids.back() != *until) {
            const std::string& at = walk.ids.back().text();
            std::string next;
            if (auto found = placed_.find(at); found != placed_.end()) {
                next = found->second;
            } else {
                if (at.starts_with("root:")) {
                    KORVANE_TRY_ASSIGN(row, root_stored(at));
                    if (!row) break;
                }
                if (placed_only) {
                    walk.left_placed = true;
                    break;
                }
                KORVANE_TRY_ASSIGN(up, statement(up_, SHOWN_UNDER_SQL));
                KORVANE_TRY(up->reset());
                KORVANE_TRY(up->bind_static(1, std::string_view(at)));
                KORVANE_TRY_ASSIGN(row, up->step());
                if (!row) break;
                KORVANE_TRY_ASSIGN(text, up->text_at(0));
                next = std::move(text);
            }
            if (walk.ids.size() < SHORT) {
                auto same = [&](const model::ItemId& id) { return id.text() == next; };
                if (std::any_of(walk.ids.begin(), walk.ids.end(), same)) break;
            } else {
                if (seen.empty()) {
                    for (const model::ItemId& id : walk.ids) seen.insert(id.text());
                }
                if (!seen.insert(next).second) break;
            }
            walk.ids.emplace_back(std::move(next));
        }
        return walk;
    }

    // Whether a row stands for a root id; asked once, as only a row with
    // that id, which `placed` would know of, could change the answer.
    Result<bool> root_stored(std::string_view root) {
        auto found = roots_.find(root);
        if (found != roots_.end()) return found->second;
        db::Statement* stored = stored_;
        if (stored == nullptr) {
            KORVANE_TRY_ASSIGN(own, statement(own_stored_, STORED_SQL));
            stored = own;
        }
        KORVANE_TRY_ASSIGN(is_stored, exists(*stored, root));
        roots_.emplace(std::string(root), is_stored);
        return is_stored;
    }

    db::Connection* conn_;
    db::Statement* stored_;
    std::unordered_map<std::string, std::string, Hash, std::equal_to<>> placed_;
    std::unordered_map<std::string, bool, Hash, std::equal_to<>> roots_;
    std::optional<db::Statement> own_stored_;
    std::optional<db::Statement> children_;
    std::optional<db::Statement> up_;
};

// The walk and deletions of `remove`, inside whatever the caller holds open.
Result<std::vector<model::ItemId>> remove_subtree(db::Connection& conn, const model::ItemId& id) {
    std::vector<model::ItemId> ids;
    KORVANE_TRY_ASSIGN(del, db::Statement::prepare(conn, "delete from items where id = ?1"));
    {
        // Most removed items are files or empty folders: they need no walk.
        KORVANE_TRY_ASSIGN(children, db::Statement::prepare(conn, HAS_CHILDREN_SQL));
        KORVANE_TRY_ASSIGN(has_children, exists(children, id.text()));
        if (!has_children) {
            KORVANE_TRY(del.bind(1, std::string_view(id.text())));
            KORVANE_TRY(del.run());
            if (sqlite3_changes(conn.handle()) > 0) ids.push_back(id);
            return ids;
        }
    }
    {
        // "union" keeps each id once, so a loop in the shown parents ends.
        KORVANE_TRY_ASSIGN(walk, db::Statement::prepare(
                                     conn, "with recursive under(id) as ("
                                           "select id from items where id = ?1 "
                                           "union select items.id from items join under on items.parent = under.id) "
                                           "select id from under"));
        KORVANE_TRY(walk.bind(1, std::string_view(id.text())));
        while (true) {
            KORVANE_TRY_ASSIGN(row, walk.step());
            if (!row) {
                break;
            }
            KORVANE_TRY_ASSIGN(text, walk.text_at(0));
            ids.emplace_back(std::move(text));
        }
    }
    for (const model::ItemId& each : ids) {
        KORVANE_TRY(del.reset());
        KORVANE_TRY(del.bind(1, std::string_view(each.text())));
        KORVANE_TRY(del.run());
    }
    return ids;
}

// Where each column of an items row stands in a statement's answer, found
// by name once for all of its rows.
struct ItemColumns {
    int kind, access, id, drive_parent, name, size, content_version, metadata_version, content_hash, company, owner,
        parent;

    static Result<ItemColumns> of(const db::Statement& stmt) {
        ItemColumns at{};
        const std::pair<std::string_view, int*> columns[] = {
            {"kind", &at.kind},
            {"access", &at.access},
            {"id", &at.id},
            {"drive_parent", &at.drive_parent},
            {"name", &at.name},
            {"size", &at.size},
            {"content_version", &at.content_version},
            {"metadata_version", &at.metadata_version},
            {"content_hash", &at.content_hash},
            {"company", &at.company},
            {"owner", &at.owner},
            {"parent", &at.parent},
        };
        for (const auto& [name, index] : columns) {
            KORVANE_TRY_ASSIGN(found, stmt.column_index(name));
            *index = found;
        }
        return at;
    }
};

Result<Known> read_known(const db::Statement& row, const ItemColumns& at) {
    Known known;
    model::RemoteItem& item = known.item;
    KORVANE_TRY_ASSIGN(kind, row.text_at(at.kind));
    KORVANE_TRY_ASSIGN(access, row.text_at(at.access));
    KORVANE_TRY_ASSIGN(id, row.text_at(at.id));
    KORVANE_TRY_ASSIGN(drive_parent, row.optional_text_at(at.drive_parent));
    KORVANE_TRY_ASSIGN(name, row.text_at(at.name));
    KORVANE_TRY_ASSIGN(size, row.integer_at(at.size));
    KORVANE_TRY_ASSIGN(content_version, row.optional_text_at(at.content_version));
    KORVANE_TRY_ASSIGN(metadata_version, row.text_at(at.metadata_version));
    KORVANE_TRY_ASSIGN(content_hash, row.optional_text_at(at.content_hash));
    KORVANE_TRY_ASSIGN(company, row.integer_at(at.company));
    KORVANE_TRY_ASSIGN(owner, row.text_at(at.owner));
    KORVANE_TRY_ASSIGN(parent, row.text_at(at.parent));
    item.kind = model::Kind::parse(kind);
    item.access = model::Access::parse(access);
    item.id = model::ItemId(std::move(id));
    item.parent_id = std::move(drive_parent);
    item.name = std::move(name);
    item.size = size;
    item.content_version = std::move(content_version);
    item.metadata_version = std::move(metadata_version);
    item.content_hash = std::move(content_hash);
    item.company = company != 0;
    item.owner_id = std::move(owner);
    known.shown = model::ItemId(std::move(parent));
    return known;
}

Result<std::vector<Known>> read_rows(db::Statement& stmt) {
    std::vector<Known> rows;
    std::optional<ItemColumns> at;
    while (true) {
        KORVANE_TRY_ASSIGN(row, stmt.step());
        if (!row) {
            return rows;
        }
        if (!at) {
            KORVANE_TRY_ASSIGN(found, ItemColumns::of(stmt));
            at = found;
        }
        KORVANE_TRY_ASSIGN(known, read_known(stmt, *at));
        rows.push_back(std::move(known));
    }
}

Result<db::Connection> open_with(std::string_view path, bool wal) {
    KORVANE_TRY_ASSIGN(conn, db::Connection::open(path, OPEN_FLAGS));
    sqlite3_extended_result_codes(conn.handle(), 1);
    sqlite3_busy_timeout(conn.handle(), BUSY_TIMEOUT_MS);
    if (wal) {
        KORVANE_TRY_ASSIGN(pragma, db::Statement::prepare(conn, "pragma journal_mode = wal"));
        KORVANE_TRY(pragma.run());
        // Synchronous mode stays at its default: a commit that returned must
        // survive a power loss, or the Finder could hold an id (a file just
        // uploaded) that the store no longer knows.
    }
    KORVANE_TRY(conn.exec(SCHEMA));
    return conn;
}

}  // namespace

Result<Known> row_to_known(const db::Statement& row) {
    KORVANE_TRY_ASSIGN(at, ItemColumns::of(row));
    return read_known(row, at);
}

Result<std::optional<Known>> get(db::Connection& conn, const model::ItemId& id) {
    KORVANE_TRY_ASSIGN(stmt, db::Statement::prepare(conn, "select * from items where id = ?1"));
    KORVANE_TRY(stmt.bind(1, std::string_view(id.text())));
    KORVANE_TRY_ASSIGN(row, stmt.step());
    if (!row) {
        return std::optional<Known>{};
    }
    KORVANE_TRY_ASSIGN(known, row_to_known(stmt));
    return std::optional<Known>(std::move(known));
}

Result<void> put(db::Connection& conn, const model::RemoteItem& item, const model::ItemId& shown) {
    KORVANE_TRY_ASSIGN(stmt, db::Statement::prepare(conn, PUT_SQL));
    KORVANE_TRY(bind_item(stmt, item, shown));
    return stmt.run();
}

Result<std::vector<model::ItemId>> child_ids(db::Connection& conn, const model::ItemId& shown) {
    KORVANE_TRY_ASSIGN(stmt, db::Statement::prepare(conn, "select id from items where parent = ?1"));
    KORVANE_TRY(stmt.bind(1, std::string_view(shown.text())));
    std::vector<model::ItemId> ids;
    while (true) {
        KORVANE_TRY_ASSIGN(row, stmt.step());
        if (!row) {
            return ids;
        }
        KORVANE_TRY_ASSIGN(id, stmt.text_at(0));
        ids.emplace_back(std::move(id));
    }
}

Result<bool> would_loop(db::Connection& conn, const model::ItemId& id, const model::ItemId& parent) {
    Ancestry ancestry(conn);
    return ancestry.loops(id, parent);
}

Result<std::vector<model::ItemId>> shown_chain(db::Connection& conn, const model::ItemId& shown) {
    Ancestry ancestry(conn);
    return ancestry.chain(shown);
}

Result<Putter> Putter::prepare(db::Connection& conn) {
    KORVANE_TRY_ASSIGN(stmt, db::Statement::prepare(conn, PUT_SQL));
    return Putter(std::move(stmt));
}

Result<void> Putter::put(const model::RemoteItem& item, const model::ItemId& shown) {
    KORVANE_TRY(stmt_.reset());
    KORVANE_TRY(bind_item(stmt_, item, shown));
    return stmt_.run();
}

Result<std::optional<std::string>> meta(db::Connection& conn, std::string_view key) {
    KORVANE_TRY_ASSIGN(stmt, db::Statement::prepare(conn, "select value from meta where key = ?1"));
    KORVANE_TRY(stmt.bind(1, key));
    KORVANE_TRY_ASSIGN(row, stmt.step());
    if (!row) {
        return std::optional<std::string>{};
    }
    KORVANE_TRY_ASSIGN(value, stmt.text_at(0));
    return std::optional<std::string>(std::move(value));
}

Result<void> set_meta(db::Connection& conn, std::string_view key, std::string_view value) {
    KORVANE_TRY_ASSIGN(stmt, db::Statement::prepare(
                                 conn, "insert into meta (key, value) values (?1, ?2) "
                                       "on conflict(key) do update set value = excluded.value"));
    KORVANE_TRY(stmt.bind(1, key));
    KORVANE_TRY(stmt.bind(2, value));
    return stmt.run();
}

Result<std::vector<model::ItemId>> remove(db::Connection& conn, const model::ItemId& id) {
    // One savepoint for the whole walk: a failure part-way must not leave
    // descendants behind without their parent, where no later walk finds them.
    KORVANE_TRY_ASSIGN(savepoint, db::Savepoint::begin(conn, "remove_subtree"));
    KORVANE_TRY_ASSIGN(ids, remove_subtree(conn, id));
    KORVANE_TRY(savepoint.release());
    return ids;
}

Result<Store> Store::open(std::string_view path) {
    KORVANE_TRY_ASSIGN(conn, open_with(path, true));
    return Store(std::move(conn));
}

Result<Store> Store::in_memory() {
    KORVANE_TRY_ASSIGN(conn, open_with(":memory:", false));
    return Store(std::move(conn));
}

Result<std::vector<Known>> Store::children(const model::ItemId& shown) {
    KORVANE_TRY_ASSIGN(stmt, db::Statement::prepare(conn_, "select * from items where parent = ?1 order by name"));
    KORVANE_TRY(stmt.bind(1, std::string_view(shown.text())));
    return read_rows(stmt);
}

Result<bool> Store::name_taken(const model::ItemId& shown, std::string_view name) {
    KORVANE_TRY_ASSIGN(stmt, db::Statement::prepare(
                                 conn_, "select exists(select 1 from items where parent = ?1 and lower(name) = lower(?2))"));
    KORVANE_TRY(stmt.bind(1, std::string_view(shown.text())));
    KORVANE_TRY(stmt.bind(2, name));
    KORVANE_TRY_ASSIGN(row, stmt.step());
    if (!row) {
        return false;
    }
    KORVANE_TRY_ASSIGN(value, stmt.integer_at(0));
    return value != 0;
}

Result<Applied> Store::apply(model::FeedPage page) {
    KORVANE_TRY_ASSIGN(me_value, store::meta(conn_, META_ME));
    const std::string me = me_value.value_or(std::string());

    KORVANE_TRY_ASSIGN(tx, db::Transaction::begin(conn_));
    // Statements are prepared once per page; nothing is kept between calls.
    KORVANE_TRY_ASSIGN(stored, db::Statement::prepare(conn_, STORED_SQL));
    KORVANE_TRY_ASSIGN(upsert, db::Statement::prepare(conn_, PUT_SQL));
    KORVANE_TRY_ASSIGN(waiting, db::Statement::prepare(conn_, WAITING_UNDER_SHARED_SQL));
    Ancestry ancestry(conn_, &stored);
    ancestry.expect(page.changed.size());
    // Prepared only for a page that takes rows back.
    std::optional<db::Statement> set_shown;

    Applied applied;
    applied.resync = page.resync;
    applied.updated.reserve(page.changed.size());

    // Whether each item's parent is among the page's own changes, decided
    // before the items move into the answer.
    std::vector<bool> parent_in_page(page.changed.size(), false);
    {
        std::unordered_set<std::string_view> in_page;
        in_page.reserve(page.changed.size());
        for (const model::RemoteItem& item : page.changed) {
            in_page.insert(item.id.text());
        }
        for (std::size_t i = 0; i < page.changed.size(); ++i) {
            const model::RemoteItem& item = page.changed[i];
            parent_in_page[i] = item.parent_id && in_page.contains(*item.parent_id);
        }
    }
    std::unordered_set<std::string> looked;
    const model::ItemId shared(model::ROOT_SHARED);

    for (std::size_t i = 0; i < page.changed.size(); ++i) {
        model::RemoteItem& item = page.changed[i];
        const bool is_folder = item.kind == model::Kind::Folder;
        // Whether the item was stored before matters only for a folder
        // (a new folder is read again).
        bool was_stored = false;
        if (is_folder) {
            KORVANE_TRY_ASSIGN(found, exists(stored, item.id.text()));
            was_stored = found;
        }
        bool parent_known = false;
        // An item naming itself as parent would show inside itself.
        if (item.parent_id && *item.parent_id != item.id.text()) {
            parent_known = parent_in_page[i];
            if (!parent_known) {
                KORVANE_TRY_ASSIGN(parent_stored, exists(stored, *item.parent_id));
                parent_known = parent_stored;
            }
        }
        model::ItemId shown = model::placement(item, me, parent_known);
        if (parent_known) {
            // Under its own descendant the item would vanish from every root.
            KORVANE_TRY_ASSIGN(looping, ancestry.loops(item.id, shown));
            if (looping) shown = shared;
        }
        KORVANE_TRY(upsert.reset());
        KORVANE_TRY(bind_item(upsert, item, shown));
        KORVANE_TRY(upsert.run());
        ancestry.placed(item.id, shown);
        std::optional<model::ItemId> folder;
        if (is_folder) {
            folder = item.id;
        }
        applied.updated.push_back(Known{std::move(item), std::move(shown)});
        if (!folder) {
            continue;
        }

        KORVANE_TRY(waiting.reset());
        KORVANE_TRY(waiting.bind(1, std::string_view(folder->text())));
        KORVANE_TRY(waiting.bind(2, std::string_view(shared.text())));
        KORVANE_TRY_ASSIGN(taken_back, read_rows(waiting));
        if (!taken_back.empty()) {
            // A row the folder shows under at some level (or the folder
            // itself) stays where it is: taking it back would close a loop.
            KORVANE_TRY_ASSIGN(chain, ancestry.chain(*folder));
            std::unordered_set<std::string_view> above;
            for (const model::ItemId& id : chain) above.insert(id.text());
            KORVANE_TRY_ASSIGN(update, prepared(set_shown, conn_, SET_SHOWN_SQL));
            for (Known& row : taken_back) {
                if (above.contains(row.item.id.text())) continue;
                KORVANE_TRY(update->reset());
                KORVANE_TRY(update->bind(1, std::string_view(row.item.id.text())));
                KORVANE_TRY(update->bind(2, std::string_view(folder->text())));
                KORVANE_TRY(update->run());
                ancestry.placed(row.item.id, *folder);
                row.shown = *folder;
                applied.updated.push_back(std::move(row));
            }
        }
        if (!was_stored && looked.insert(folder->text()).second) {
            applied.look_again.push_back(std::move(*folder));
        }
    }

    std::optional<db::Statement> save_queued;
    for (const model::ItemId& id : page.gone) {
        KORVANE_TRY_ASSIGN(queued, prepared(save_queued, conn_, SAVE_QUEUED_SQL));
        KORVANE_TRY_ASSIGN(save_waits, exists(*queued, id.text()));
        if (save_waits) {
            continue;
        }
        // The page's transaction undoes a walk that fails part-way.
        KORVANE_TRY_ASSIGN(removed, remove_subtree(conn_, id));
        for (model::ItemId& each : removed) {
            applied.deleted.push_back(std::move(each));
        }
    }

    for (model::ItemId& id : page.look_again) {
        if (looked.insert(id.text()).second) {
            applied.look_again.push_back(std::move(id));
        }
    }

    KORVANE_TRY(set_meta(conn_, META_ANCHOR, page.anchor));
    KORVANE_TRY(tx.commit());
    return applied;
}

}  // namespace korvane_sync_core::store
