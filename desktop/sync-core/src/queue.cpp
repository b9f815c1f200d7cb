/*
 * Keeps local changes that wait to be sent as rows of the SQLite table `pending`, and merges them
 * as they arrive so that superseded work isn't sent. Queueing calls add, fold or drop rows;
 * pending() reads them back in seq order, after which done() removes a row or tried() counts a
 * failure. A new item is known as "local:<seq>" after its creation row until made() records its
 * service id, which resolve() then finds. Upload tickets live in a table of their own under the
 * same seq. All state is in the store's database, and errors go back to the caller.
 */
#include "queue.h"

#include <algorithm>
#include <charconv>

namespace korvane_sync_core::queue {

namespace {

// No item is set: the row's own seq becomes the item's local id. Statements that select by item
// therefore pass creation rows by.
constexpr std::string_view INSERT_CREATE_SQL =
    "insert into pending (op, parent, name, folder, path) values ('create', ?1, ?2, ?3, ?4)";
constexpr std::string_view INSERT_MOVE_SQL = "insert into pending (op, item, parent, name) values ('move', ?1, ?2, ?3)";
constexpr std::string_view INSERT_SAVE_SQL =
    "insert into pending (op, item, path, when_label, base) values ('save', ?1, ?2, ?3, ?4)";
constexpr std::string_view INSERT_DELETE_SQL = "insert into pending (op, item, base) values ('delete', ?1, ?2)";

// The test on op keeps a local id from altering another kind of row. If the creation row is
// already gone, nothing matches and the update still succeeds.
constexpr std::string_view FOLD_MOVE_SQL = "update pending set parent = ?2, name = ?3 where seq = ?1 and op = 'create'";
constexpr std::string_view DROP_MOVES_SQL = "delete from pending where op = 'move' and item = ?1";
constexpr std::string_view DROP_SAVES_SQL = "delete from pending where op = 'save' and item = ?1";
// The earliest queued save that gave a base; successive saves keep one row.
constexpr std::string_view SAVE_BASE_SQL =
    "select base from pending where op = 'save' and item = ?1 and base is not null order by seq limit 1";
constexpr std::string_view CONTENT_VERSION_SQL = "select content_version from items where id = ?1";
constexpr std::string_view DROP_SAVES_AND_MOVES_SQL = "delete from pending where item = ?1 and op in ('save', 'move')";
// Takes the creation row by its seq and the rows that refer to the new item by its local id.
constexpr std::string_view DROP_LOCAL_SQL = "delete from pending where seq = ?1 or item = ?2";
// Creations queued inside a local folder (at any depth), and the rows naming
// them, can never be sent once the folder's own creation is gone.
constexpr std::string_view DROP_LOCAL_CONTENTS_SQL =
    "with recursive inside(seq) as ("
    "select seq from pending where op = 'create' and parent in (?1, 'local:' || ?2) "
    "union select pending.seq from pending join inside "
    "on pending.op = 'create' and pending.parent = 'local:' || inside.seq) "
    "delete from pending where seq in (select seq from inside) "
    "or item in (select 'local:' || seq from inside)";

constexpr std::string_view SAVE_WAITING_SQL = "select exists(select 1 from pending where op = 'save' and item = ?1)";
constexpr std::string_view MOVE_OR_DELETE_WAITING_SQL =
    "select exists(select 1 from pending where op in ('move', 'delete') and item = ?1)";
constexpr std::string_view FORGET_QUEUED_SQL = "delete from pending where item = ?1";
// Order matters: a folder's creation has a lower seq than creations queued inside it afterwards.
constexpr std::string_view PENDING_SQL = "select * from pending order by seq";
constexpr std::string_view DONE_SQL = "delete from pending where seq = ?1";
// Recording the same local id again replaces the service id instead of failing.
constexpr std::string_view MADE_SQL =
    "insert into local_ids (local, real) values (?1, ?2) on conflict(local) do update set real = excluded.real";
constexpr std::string_view TRIED_SQL = "update pending set attempts = attempts + 1, last_error = ?2 where seq = ?1";
constexpr std::string_view RESOLVE_SQL = "select real from local_ids where local = ?1";

constexpr std::string_view UPLOAD_TICKET_SQL = "select fingerprint, location from upload_tickets where seq = ?1";
constexpr std::string_view KEEP_UPLOAD_TICKET_SQL =
    "insert into upload_tickets (seq, fingerprint, location) values (?1, ?2, ?3) "
    "on conflict(seq) do update set fingerprint = excluded.fingerprint, location = excluded.location";
constexpr std::string_view FORGET_UPLOAD_TICKET_SQL = "delete from upload_tickets where seq = ?1";
constexpr std::string_view PRUNE_UPLOAD_TICKETS_SQL =
    "delete from upload_tickets where seq not in (select seq from pending)";
// Compares a prefix by length rather than with LIKE, so "%" and "_" in a path have no special
// meaning. The added '/' keeps "/a/bc" from matching when "/a/b" moves.
constexpr std::string_view MOVED_ON_DISK_SQL =
    "update pending set path = ?2 || substr(path, length(?1) + 1) "
    "where path = ?1 or substr(path, 1, length(?1) + 1) = ?1 || '/'";

constexpr std::int64_t RETRY_FIRST_SECONDS = 5;
constexpr std::int64_t RETRY_MAX_SECONDS = 900;
// Bounds the shift so that a large attempt count can't overflow; the delay has reached its maximum
// long before this.
constexpr std::int64_t RETRY_MAX_SHIFT = 20;

// The view borrows the id's own string, so the id must outlive it.
std::string_view text_of(const model::ItemId& id) {
    return id.text();
}

// Ends the recursion of the template below once no parameters are left.
Result<void> bind_all(db::Statement&, int) {
    return {};
}

// Parameters are numbered by position, so each caller must pass them in the order of ?1, ?2 and so
// on in its SQL.
template <typename First, typename... Rest>
Result<void> bind_all(db::Statement& stmt, int index, const First& first, const Rest&... rest) {
    KORVANE_TRY(stmt.bind(index, first));
    return bind_all(stmt, index + 1, rest...);
}

// Prepares, binds ?1, ?2, ... in order and runs a statement that returns no rows.
template <typename... Params>
Result<void> run(store::Store& store, std::string_view sql, const Params&... params) {
    KORVANE_TRY_ASSIGN(stmt, db::Statement::prepare(store.connection(), sql));
    KORVANE_TRY(bind_all(stmt, 1, params...));
    return stmt.run();
}

// Reads the first column of the first row as a truth value; no row at all counts as false.
template <typename... Params>
Result<bool> ask(store::Store& store, std::string_view sql, const Params&... params) {
    KORVANE_TRY_ASSIGN(stmt, db::Statement::prepare(store.connection(), sql));
    KORVANE_TRY(bind_all(stmt, 1, params...));
    KORVANE_TRY_ASSIGN(row, stmt.step());
    if (!row) {
        return false;
    }
    KORVANE_TRY_ASSIGN(value, stmt.integer_at(0));
    return value != 0;
}

// `column` of the first row, when there is a row and the value is not null.
template <typename... Params>
Result<std::optional<std::string>> first_text(store::Store& store, std::string_view column, std::string_view sql,
                                              const Params&... params) {
    KORVANE_TRY_ASSIGN(stmt, db::Statement::prepare(store.connection(), sql));
    KORVANE_TRY(bind_all(stmt, 1, params...));
    KORVANE_TRY_ASSIGN(row, stmt.step());
    if (!row) {
        return std::optional<std::string>{};
    }
    return stmt.optional_text(column);
}

// A null column reads as an empty string, while a failed read is still passed on as an error.
Result<std::string> text_or_empty(const db::Statement& row, std::string_view column) {
    KORVANE_TRY_ASSIGN(value, row.optional_text(column));
    return value.value_or(std::string());
}

// Builds the operation from the statement's current row, so step() must have just returned a row.
Result<Op> read_op(const db::Statement& row) {
    KORVANE_TRY_ASSIGN(op, row.text("op"));
    if (op == "create") {
        Create create;
        KORVANE_TRY_ASSIGN(parent, text_or_empty(row, "parent"));
        KORVANE_TRY_ASSIGN(name, text_or_empty(row, "name"));
        KORVANE_TRY_ASSIGN(folder, row.integer("folder"));
        KORVANE_TRY_ASSIGN(path, text_or_empty(row, "path"));
        create.parent = model::ItemId(std::move(parent));
        create.name = std::move(name);
        create.folder = folder != 0;
        create.path = std::move(path);
        return Op(std::move(create));
    }
    if (op == "move") {
        Move move;
        KORVANE_TRY_ASSIGN(item, text_or_empty(row, "item"));
        KORVANE_TRY_ASSIGN(parent, text_or_empty(row, "parent"));
        KORVANE_TRY_ASSIGN(name, text_or_empty(row, "name"));
        move.item = model::ItemId(std::move(item));
        move.parent = model::ItemId(std::move(parent));
        move.name = std::move(name);
        return Op(std::move(move));
    }
    if (op == "save") {
        Save save;
        KORVANE_TRY_ASSIGN(item, text_or_empty(row, "item"));
        KORVANE_TRY_ASSIGN(path, text_or_empty(row, "path"));
        KORVANE_TRY_ASSIGN(when_label, text_or_empty(row, "when_label"));
        // Base stays optional, unlike the text fields, so that "no known version" remains distinct
        // from an empty one.
        KORVANE_TRY_ASSIGN(base, row.optional_text("base"));
        save.item = model::ItemId(std::move(item));
        save.path = std::move(path);
        save.when_label = std::move(when_label);
        save.base = std::move(base);
        return Op(std::move(save));
    }
    // "delete", and any kind this build doesn't know, reads as a deletion.
    Delete del;
    KORVANE_TRY_ASSIGN(item, text_or_empty(row, "item"));
    KORVANE_TRY_ASSIGN(base, row.optional_text("base"));
    del.item = model::ItemId(std::move(item));
    del.base = std::move(base);
    return Op(std::move(del));
}

}  // namespace

// Looks only at the prefix: "local:x" is local although local_seq finds no number in it.
// LOCAL_PREFIX has to agree with the 'local:' written out in DROP_LOCAL_CONTENTS_SQL.
bool is_local(const model::ItemId& item) {
    return item.text().starts_with(LOCAL_PREFIX);
}

// Reads the row number out of a local id: "local:12" gives 12, while "local:", "local:1x" and a
// number too large for 64 bits give nothing.
std::optional<std::int64_t> local_seq(const model::ItemId& item) {
    if (!is_local(item)) {
        return std::nullopt;
    }
    std::string_view rest = std::string_view(item.text()).substr(LOCAL_PREFIX.size());
    bool negative = false;
    // from_chars accepts no plus sign, so a sign is taken off here and only a minus is put back.
    if (!rest.empty() && (rest.front() == '+' || rest.front() == '-')) {
        negative = rest.front() == '-';
        rest.remove_prefix(1);
    }
    // Checking the digits first also turns away a second sign, as in "local:+-5", which from_chars
    // would otherwise read as -5.
    if (rest.empty() || !std::all_of(rest.begin(), rest.end(), [](char c) { return c >= '0' && c <= '9'; })) {
        return std::nullopt;
    }
    // from_chars takes the minus sign itself, so the most negative value fits.
    std::string digits = negative ? "-" + std::string(rest) : std::string(rest);
    std::int64_t value = 0;
    auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
    if (error != std::errc() || end != digits.data() + digits.size()) {
        return std::nullopt;
    }
    return value;
}

// Doubles the wait with each attempt up to a ceiling: 0 gives 5 seconds, 1 gives 10, 7 gives 640,
// and from 8 on 1280 is cut to 900. Negative counts are treated as 0.
std::chrono::seconds retry_after(std::int64_t attempts) {
    std::int64_t shift = std::clamp<std::int64_t>(attempts, 0, RETRY_MAX_SHIFT);
    return std::chrono::seconds(std::min(RETRY_FIRST_SECONDS << shift, RETRY_MAX_SECONDS));
}

Result<model::ItemId> queue_create(store::Store& store, const model::ItemId& parent, std::string_view name, bool folder,
                                   std::string_view path) {
    KORVANE_TRY(run(store, INSERT_CREATE_SQL, text_of(parent), name, std::int64_t{folder ? 1 : 0}, path));
    // Must directly follow the insert on the same connection, since another insert would change
    // the value. A row with seq 7 gives the id "local:7".
    std::int64_t seq = sqlite3_last_insert_rowid(store.connection().handle());
    return model::ItemId(std::string(LOCAL_PREFIX) + std::to_string(seq));
}

Result<void> queue_move(store::Store& store, const model::ItemId& item, const model::ItemId& parent,
                        std::string_view name) {
    // The service doesn't know this item yet, so its creation is simply rewritten to the new
    // parent and name and no move is queued.
    if (std::optional<std::int64_t> seq = local_seq(item)) {
        return run(store, FOLD_MOVE_SQL, *seq, text_of(parent), name);
    }
    // Only the last destination counts, so earlier moves are dropped. The new row goes to the end
    // of the queue, behind the creation of a local folder it may be moving into.
    KORVANE_TRY(run(store, DROP_MOVES_SQL, text_of(item)));
    return run(store, INSERT_MOVE_SQL, text_of(item), text_of(parent), name);
}

Result<void> queue_save(store::Store& store, const model::ItemId& item, std::string_view path,
                        std::string_view when_label, const std::optional<std::string>& base) {
    // A local item's creation row already carries a path, so no separate save is queued.
    if (is_local(item)) {
        return {};
    }
    // Has to be read before the old rows are dropped. Saves based on "v1" and then "v2" leave one
    // row with the newer path and the base "v1", the version the unsent edits started from.
    KORVANE_TRY_ASSIGN(queued_base, first_text(store, "base", SAVE_BASE_SQL, text_of(item)));
    const std::optional<std::string>& kept = queued_base ? queued_base : base;
    KORVANE_TRY(run(store, DROP_SAVES_SQL, text_of(item)));
    return run(store, INSERT_SAVE_SQL, text_of(item), path, when_label, kept);
}

Result<void> queue_delete(store::Store& store, const model::ItemId& item) {
    // A creation that was never sent needs no deletion on the service; removing its queued rows is
    // enough.
    if (std::optional<std::int64_t> seq = local_seq(item)) {
        KORVANE_TRY(run(store, DROP_LOCAL_SQL, *seq, text_of(item)));
        // The walk starts from rows whose parent is this item, so it works although the item's own
        // row has just gone. Passing both the id and the number also covers an id spelled
        // "local:+7", whose contents may name "local:7".
        return run(store, DROP_LOCAL_CONTENTS_SQL, text_of(item), *seq);
    }
    // Read before the saves are dropped below. The earliest queued save's base comes first, then
    // the content version in `items`; with neither, the deletion is queued with a null base.
    KORVANE_TRY_ASSIGN(base, first_text(store, "base", SAVE_BASE_SQL, text_of(item)));
    if (!base) {
        KORVANE_TRY_ASSIGN(stored, first_text(store, "content_version", CONTENT_VERSION_SQL, text_of(item)));
        base = std::move(stored);
    }
    // Unsent edits and moves are pointless once the item is to be deleted.
    KORVANE_TRY(run(store, DROP_SAVES_AND_MOVES_SQL, text_of(item)));
    return run(store, INSERT_DELETE_SQL, text_of(item), base);
}

Result<bool> save_waiting(store::Store& store, const model::ItemId& item) {
    return ask(store, SAVE_WAITING_SQL, text_of(item));
}

// Creations don't count here, as their rows carry no item.
Result<bool> move_or_delete_waiting(store::Store& store, const model::ItemId& item) {
    return ask(store, MOVE_OR_DELETE_WAITING_SQL, text_of(item));
}

// Drops the saves, moves and deletions that name the item. A creation row stays, since it is found
// by seq and not by item.
Result<void> forget_queued(store::Store& store, const model::ItemId& item) {
    return run(store, FORGET_QUEUED_SQL, text_of(item));
}

// Returns the whole queue or an error, never a partial list: one unreadable row fails the call.
Result<std::vector<Pending>> pending(store::Store& store) {
    KORVANE_TRY_ASSIGN(stmt, db::Statement::prepare(store.connection(), PENDING_SQL));
    std::vector<Pending> rows;
    while (true) {
        KORVANE_TRY_ASSIGN(row, stmt.step());
        if (!row) {
            return rows;
        }
        Pending each;
        KORVANE_TRY_ASSIGN(op, read_op(stmt));
        KORVANE_TRY_ASSIGN(seq, stmt.integer("seq"));
        KORVANE_TRY_ASSIGN(attempts, stmt.integer("attempts"));
        KORVANE_TRY_ASSIGN(last_error, stmt.optional_text("last_error"));
        each.seq = seq;
        each.op = std::move(op);
        each.attempts = attempts;
        each.last_error = std::move(last_error);
        rows.push_back(std::move(each));
    }
}

// Removes only the queue row; an upload ticket under the same seq is cleared by
// forget_upload_ticket or prune_upload_tickets.
Result<void> done(store::Store& store, std::int64_t seq) {
    return run(store, DONE_SQL, seq);
}

// Builds the id exactly as queue_create does, so resolve can find it. Queued rows that name the
// local id aren't rewritten; they need resolve to learn the service id.
Result<void> made(store::Store& store, std::int64_t seq, const model::ItemId& real) {
    const std::string local = std::string(LOCAL_PREFIX) + std::to_string(seq);
    return run(store, MADE_SQL, std::string_view(local), text_of(real));
}

// The row keeps its seq and so its place in the queue; only the count and the last error change.
Result<void> tried(store::Store& store, std::int64_t seq, std::string_view error) {
    return run(store, TRIED_SQL, seq, error);
}

// Service ids, and local ids with no service id recorded yet, come back unchanged. Calling
// is_local on the result tells whether the item still waits for its creation.
Result<model::ItemId> resolve(store::Store& store, const model::ItemId& item) {
    if (!is_local(item)) {
        return item;
    }
    KORVANE_TRY_ASSIGN(real, first_text(store, "real", RESOLVE_SQL, text_of(item)));
    if (!real) {
        return item;
    }
    return model::ItemId(std::move(*real));
}

// No ticket is an empty optional, not an error. The stored fingerprint is returned without being
// compared, which leaves the caller to decide whether the ticket still fits the file.
Result<std::optional<UploadTicket>> upload_ticket(store::Store& store, std::int64_t seq) {
    KORVANE_TRY_ASSIGN(stmt, db::Statement::prepare(store.connection(), UPLOAD_TICKET_SQL));
    KORVANE_TRY(stmt.bind(1, seq));
    KORVANE_TRY_ASSIGN(row, stmt.step());
    if (!row) {
        return std::optional<UploadTicket>{};
    }
    KORVANE_TRY_ASSIGN(fingerprint, stmt.text("fingerprint"));
    KORVANE_TRY_ASSIGN(location, stmt.text("location"));
    return std::optional<UploadTicket>(UploadTicket{std::move(fingerprint), std::move(location)});
}

// Each seq has one ticket; fingerprint and location are replaced together so they stay a pair.
Result<void> keep_upload_ticket(store::Store& store, std::int64_t seq, std::string_view fingerprint,
                                std::string_view location) {
    return run(store, KEEP_UPLOAD_TICKET_SQL, seq, fingerprint, location);
}

Result<void> forget_upload_ticket(store::Store& store, std::int64_t seq) {
    return run(store, FORGET_UPLOAD_TICKET_SQL, seq);
}

// Clears tickets whose queue row has gone, for example after queue_save or queue_delete dropped a
// save without touching its ticket.
Result<void> prune_upload_tickets(store::Store& store) {
    return run(store, PRUNE_UPLOAD_TICKETS_SQL);
}

// Moving "/a/b" to "/x" turns a queued "/a/b/c.txt" into "/x/c.txt" and "/a/b" itself into "/x".
// Pass old_path without a trailing slash, or the files below it won't match.
Result<void> queue_moved_on_disk(store::Store& store, std::string_view old_path, std::string_view new_path) {
    return run(store, MOVED_ON_DISK_SQL, old_path, new_path);
}

}  // namespace korvane_sync_core::queue
