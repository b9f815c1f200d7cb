#include "store.h"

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
// "union" keeps each id once, so a loop in stored parents still ends.
constexpr std::string_view CHAIN_SQL =
    "with recursive up(id) as (select ?1 union select items.parent from items join up on items.id = up.id) ";
const std::string LOOP_SQL = std::string(CHAIN_SQL) + "select exists(select 1 from up where id = ?2)";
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
    KORVANE_TRY(stmt.bind(1, param));
    KORVANE_TRY_ASSIGN(row, stmt.step());
    if (!row) {
        return false;
    }
    KORVANE_TRY_ASSIGN(value, stmt.integer_at(0));
    return value != 0;
}

// Whether showing an item under a parent would close a loop. Only an item
// that something shows under can be an ancestor, so the walk up from the
// parent runs only for those: one index probe for all the others.
class LoopCheck {
public:
    static Result<LoopCheck> prepare(db::Connection& conn) {
        KORVANE_TRY_ASSIGN(children, db::Statement::prepare(conn, HAS_CHILDREN_SQL));
        KORVANE_TRY_ASSIGN(walk, db::Statement::prepare(conn, LOOP_SQL));
        return LoopCheck(std::move(children), std::move(walk));
    }

    Result<bool> operator()(const model::ItemId& id, const model::ItemId& parent) {
        if (id == parent) return true;
        if (parent.is_root()) return false;
        KORVANE_TRY_ASSIGN(has_children, exists(children_, id.text()));
        if (!has_children) return false;
        return loops(walk_, id, parent);
    }

private:
    LoopCheck(db::Statement children, db::Statement walk) : children_(std::move(children)), walk_(std::move(walk)) {}
    static Result<bool> loops(db::Statement& stmt, const model::ItemId& id, const model::ItemId& parent);
    db::Statement children_;
    db::Statement walk_;
};

// With LOOP_SQL prepared.
Result<bool> LoopCheck::loops(db::Statement& stmt, const model::ItemId& id, const model::ItemId& parent) {
    KORVANE_TRY(stmt.reset());
    KORVANE_TRY(stmt.bind(1, std::string_view(parent.text())));
    KORVANE_TRY(stmt.bind(2, std::string_view(id.text())));
    KORVANE_TRY_ASSIGN(row, stmt.step());
    if (!row) return false;
    KORVANE_TRY_ASSIGN(value, stmt.integer_at(0));
    return value != 0;
}

Result<std::vector<Known>> read_rows(db::Statement& stmt) {
    std::vector<Known> rows;
    while (true) {
        KORVANE_TRY_ASSIGN(row, stmt.step());
        if (!row) {
            return rows;
        }
        KORVANE_TRY_ASSIGN(known, row_to_known(stmt));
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
    Known known;
    model::RemoteItem& item = known.item;
    KORVANE_TRY_ASSIGN(kind, row.text("kind"));
    KORVANE_TRY_ASSIGN(access, row.text("access"));
    KORVANE_TRY_ASSIGN(id, row.text("id"));
    KORVANE_TRY_ASSIGN(drive_parent, row.optional_text("drive_parent"));
    KORVANE_TRY_ASSIGN(name, row.text("name"));
    KORVANE_TRY_ASSIGN(size, row.integer("size"));
    KORVANE_TRY_ASSIGN(content_version, row.optional_text("content_version"));
    KORVANE_TRY_ASSIGN(metadata_version, row.text("metadata_version"));
    KORVANE_TRY_ASSIGN(content_hash, row.optional_text("content_hash"));
    KORVANE_TRY_ASSIGN(company, row.integer("company"));
    KORVANE_TRY_ASSIGN(owner, row.text("owner"));
    KORVANE_TRY_ASSIGN(parent, row.text("parent"));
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
    KORVANE_TRY_ASSIGN(check, LoopCheck::prepare(conn));
    return check(id, parent);
}

Result<std::vector<model::ItemId>> shown_chain(db::Connection& conn, const model::ItemId& shown) {
    KORVANE_TRY_ASSIGN(stmt, db::Statement::prepare(conn, std::string(CHAIN_SQL) + "select id from up"));
    KORVANE_TRY(stmt.bind(1, std::string_view(shown.text())));
    std::vector<model::ItemId> ids;
    while (true) {
        KORVANE_TRY_ASSIGN(row, stmt.step());
        if (!row) return ids;
        KORVANE_TRY_ASSIGN(id, stmt.text_at(0));
        ids.emplace_back(std::move(id));
    }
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
    std::vector<model::ItemId> ids;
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
    KORVANE_TRY_ASSIGN(del, db::Statement::prepare(conn, "delete from items where id = ?1"));
    for (const model::ItemId& each : ids) {
        KORVANE_TRY(del.reset());
        KORVANE_TRY(del.bind(1, std::string_view(each.text())));
        KORVANE_TRY(del.run());
    }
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
    KORVANE_TRY_ASSIGN(set_shown, db::Statement::prepare(conn_, SET_SHOWN_SQL));
    KORVANE_TRY_ASSIGN(save_queued, db::Statement::prepare(conn_, SAVE_QUEUED_SQL));
    KORVANE_TRY_ASSIGN(loops, LoopCheck::prepare(conn_));

    Applied applied;
    applied.resync = page.resync;
    applied.updated.reserve(page.changed.size());

    // Whether each item's parent is among the page's own changes, decided
    // before the items move into the answer.
    std::vector<bool> parent_in_page(page.changed.size(), false);
    {
        std::unordered_set<std::string_view> in_page;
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
            KORVANE_TRY_ASSIGN(looping, loops(item.id, shown));
            if (looping) shown = shared;
        }
        KORVANE_TRY(upsert.reset());
        KORVANE_TRY(bind_item(upsert, item, shown));
        KORVANE_TRY(upsert.run());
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
        for (Known& row : taken_back) {
            // A row the folder shows under (or the folder itself) stays
            // where it is: taking it back would close a loop.
            KORVANE_TRY_ASSIGN(looping, loops(row.item.id, *folder));
            if (looping) continue;
            KORVANE_TRY(set_shown.reset());
            KORVANE_TRY(set_shown.bind(1, std::string_view(row.item.id.text())));
            KORVANE_TRY(set_shown.bind(2, std::string_view(folder->text())));
            KORVANE_TRY(set_shown.run());
            row.shown = *folder;
            applied.updated.push_back(std::move(row));
        }
        if (!was_stored && looked.insert(folder->text()).second) {
            applied.look_again.push_back(std::move(*folder));
        }
    }

    for (const model::ItemId& id : page.gone) {
        KORVANE_TRY_ASSIGN(save_waits, exists(save_queued, id.text()));
        if (save_waits) {
            continue;
        }
        KORVANE_TRY_ASSIGN(removed, store::remove(conn_, id));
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
