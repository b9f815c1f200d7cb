/*
 * Wraps SQLite connections, statements, transactions and savepoints so that handles are freed and
 * unfinished work is undone on scope exit. Connection owns the database handle; the other types
 * keep a plain pointer to it, so it must stay in place, neither moved nor destroyed, while they
 * are in use. A statement is prepared, bound, stepped and then read by column. Failures travel
 * back as Result values, with the message taken from the connection at once, before another call
 * can replace it.
 */
#include "db.h"

#include <climits>

namespace korvane_sync_core::db {

namespace {

// Without a handle there is no connection message to ask for, so the code's general text is used.
Error store_error(sqlite3* handle, int code) {
    if (handle != nullptr) {
        return Error::store(code, sqlite3_errmsg(handle));
    }
    return Error::store(code, sqlite3_errstr(code));
}

}  // namespace

// The self check keeps a connection from closing its own handle. sqlite3_close_v2 puts off the
// real close until outstanding statements are finalized.
Connection& Connection::operator=(Connection&& other) noexcept {
    if (this != &other) {
        if (handle_ != nullptr) {
            sqlite3_close_v2(handle_);
        }
        handle_ = std::exchange(other.handle_, nullptr);
    }
    return *this;
}

Connection::~Connection() {
    if (handle_ != nullptr) {
        sqlite3_close_v2(handle_);
    }
}

Error Connection::error(int code) const {
    return store_error(handle_, code);
}

Result<Connection> Connection::open(std::string_view path, int flags) {
    if (path.find('\0') != std::string_view::npos) {
        return tl::unexpected(Error::store(SQLITE_MISUSE, "the database path contains a NUL character"));
    }
    // A string_view need not end in NUL, which SQLite's open call requires, hence the copy.
    std::string owned(path);
    Connection conn;
    int rc = sqlite3_open_v2(owned.c_str(), &conn.handle_, flags, nullptr);
    if (rc != SQLITE_OK) {
        // conn's destructor closes the half-opened handle.
        return tl::unexpected(store_error(conn.handle_, rc));
    }
    return conn;
}

Result<void> Connection::exec(std::string_view sql) {
    std::string owned(sql);
    int rc = sqlite3_exec(handle_, owned.c_str(), nullptr, nullptr, nullptr);
    if (rc != SQLITE_OK) {
        return tl::unexpected(error(rc));
    }
    return {};
}

Statement::~Statement() {
    if (stmt_ != nullptr) {
        sqlite3_finalize(stmt_);
    }
}

Result<Statement> Statement::prepare(Connection& conn, std::string_view sql) {
    // SQLite takes the length as an int; this bound keeps the cast below from overflowing.
    if (sql.size() > INT_MAX) {
        return tl::unexpected(Error::store(SQLITE_TOOBIG, "statement too long"));
    }
    sqlite3_stmt* stmt = nullptr;
    int rc = sqlite3_prepare_v2(conn.handle(), sql.data(), static_cast<int>(sql.size()), &stmt, nullptr);
    if (rc != SQLITE_OK) {
        sqlite3_finalize(stmt);
        return tl::unexpected(conn.error(rc));
    }
    return Statement(conn, stmt);
}

Result<void> Statement::bind_failed(int rc) { return tl::unexpected(conn_->error(rc)); }

Result<void> Statement::bind(int index, std::string_view text) {
    // SQLITE_TRANSIENT makes SQLite take its own copy, so the caller's text may go away right
    // after the call.
    return check_bind(sqlite3_bind_text64(stmt_, index, text.data(), text.size(), SQLITE_TRANSIENT, SQLITE_UTF8));
}

Result<void> Statement::bind(int index, std::int64_t value) {
    return check_bind(sqlite3_bind_int64(stmt_, index, value));
}

Result<void> Statement::bind(int index, const std::optional<std::string>& text) {
    if (!text) {
        return bind_null(index);
    }
    return bind(index, std::string_view(*text));
}

Result<void> Statement::bind_static(int index, const std::optional<std::string>& text) {
    if (!text) {
        return bind_null(index);
    }
    return bind_static(index, std::string_view(*text));
}

Result<void> Statement::bind_blob(int index, std::string_view bytes) {
    // SQLite binds a null pointer as NULL: an empty value stays an empty blob.
    const char* data = bytes.data() != nullptr ? bytes.data() : "";
    return check_bind(sqlite3_bind_blob64(stmt_, index, data, bytes.size(), SQLITE_TRANSIENT));
}

Result<void> Statement::bind_null(int index) {
    return check_bind(sqlite3_bind_null(stmt_, index));
}

Result<bool> Statement::step() {
    int rc = sqlite3_step(stmt_);
    if (rc == SQLITE_ROW) {
        return true;
    }
    if (rc == SQLITE_DONE) {
        return false;
    }
    // Any other code is an error, including SQLITE_BUSY when another connection holds a lock.
    return tl::unexpected(conn_->error(rc));
}

Result<void> Statement::run() {
    while (true) {
        auto row = step();
        if (!row) {
            return tl::unexpected(std::move(row).error());
        }
        if (!*row) {
            return {};
        }
    }
}

Result<void> Statement::reset() {
    // sqlite3_reset repeats the error of the last failed step, so a failure here can be that
    // earlier one. Bound values survive a reset.
    int rc = sqlite3_reset(stmt_);
    if (rc != SQLITE_OK) {
        return tl::unexpected(conn_->error(rc));
    }
    return {};
}

// Positions count from 0, unlike parameters. The match is case-sensitive, and the first of several
// equal names wins.
Result<int> Statement::column_index(std::string_view name) const {
    int count = sqlite3_column_count(stmt_);
    for (int i = 0; i < count; ++i) {
        const char* column = sqlite3_column_name(stmt_, i);
        if (column != nullptr && name == column) {
            return i;
        }
    }
    return tl::unexpected(Error::store(SQLITE_RANGE, "no column named " + std::string(name)));
}

Error Statement::type_error(int index, std::string_view expected) const {
    const char* column = sqlite3_column_name(stmt_, index);
    return Error::store(SQLITE_MISMATCH, "column " + std::string(column ? column : "?") + ": expected " +
                                             std::string(expected));
}

Result<std::string> Statement::text_at(int index) const {
    // The type is checked before the read because SQLite would otherwise convert: an integer 5
    // would come back as "5". The check must also precede sqlite3_column_text, which may change
    // the stored type.
    if (sqlite3_column_type(stmt_, index) != SQLITE_TEXT) {
        return tl::unexpected(type_error(index, "text"));
    }
    auto data = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, index));
    // Asked for after the text, so the size is that of the UTF-8 form just fetched. It counts
    // bytes, so a NUL inside does not cut the value.
    int size = sqlite3_column_bytes(stmt_, index);
    return std::string(data ? data : "", static_cast<std::size_t>(size));
}

Result<std::string> Statement::blob_at(int index) const {
    if (sqlite3_column_type(stmt_, index) != SQLITE_BLOB) {
        return tl::unexpected(type_error(index, "a blob"));
    }
    // SQLite returns a null pointer for a zero-length blob, which std::string must not be given.
    auto data = static_cast<const char*>(sqlite3_column_blob(stmt_, index));
    int size = sqlite3_column_bytes(stmt_, index);
    return std::string(data ? data : "", static_cast<std::size_t>(size));
}

Result<std::int64_t> Statement::integer_at(int index) const {
    if (sqlite3_column_type(stmt_, index) != SQLITE_INTEGER) {
        return tl::unexpected(type_error(index, "an integer"));
    }
    return static_cast<std::int64_t>(sqlite3_column_int64(stmt_, index));
}

Result<std::string> Statement::text(std::string_view name) const {
    return column_index(name).and_then([&](int i) { return text_at(i); });
}

Result<std::optional<std::string>> Statement::optional_text_at(int index) const {
    // Only NULL becomes an empty optional; a number or blob still fails in text_at.
    if (sqlite3_column_type(stmt_, index) == SQLITE_NULL) {
        return std::optional<std::string>{};
    }
    return text_at(index).map([](std::string s) { return std::optional<std::string>(std::move(s)); });
}

Result<std::optional<std::string>> Statement::optional_text(std::string_view name) const {
    return column_index(name).and_then([&](int i) { return optional_text_at(i); });
}

Result<std::int64_t> Statement::integer(std::string_view name) const {
    return column_index(name).and_then([&](int i) { return integer_at(i); });
}

Result<Transaction> Transaction::begin(Connection& conn) {
    // A deferred transaction takes no lock until its first read or write, so a busy database shows
    // up at a later statement, not here.
    KORVANE_TRY(conn.exec("BEGIN DEFERRED"));
    return Transaction(conn);
}

Transaction::~Transaction() {
    // SQLite ends the transaction by itself after some errors, such as a full disk, and a ROLLBACK
    // would then fail. A moved-from or committed object holds no connection and does nothing.
    if (conn_ != nullptr && conn_->in_transaction()) {
        // A failed rollback leaves nothing better to do; the caller already
        // has the error that stopped the work.
        (void)conn_->exec("ROLLBACK");
    }
}

Result<void> Transaction::commit() {
    // Clearing the pointer first turns the destructor into a no-op. It also means commit may be
    // called just once per object.
    Connection* conn = std::exchange(conn_, nullptr);
    auto done = conn->exec("COMMIT");
    // A COMMIT that fails, for example as busy, can leave the transaction open, and the next BEGIN
    // on this connection would then fail.
    if (!done && conn->in_transaction()) {
        (void)conn->exec("ROLLBACK");
    }
    return done;
}

Result<Savepoint> Savepoint::begin(Connection& conn, std::string name) {
    KORVANE_TRY(conn.exec("SAVEPOINT \"" + name + "\""));
    return Savepoint(conn, std::move(name));
}

Savepoint::~Savepoint() {
    // ROLLBACK TO undoes the work but leaves the savepoint on SQLite's stack; the RELEASE after it
    // removes it. Without that, a savepoint standing alone would leave its transaction open.
    if (conn_ != nullptr) {
        (void)conn_->exec("ROLLBACK TO \"" + name_ + "\"");
        (void)conn_->exec("RELEASE \"" + name_ + "\"");
    }
}

Result<void> Savepoint::release() {
    Connection* conn = std::exchange(conn_, nullptr);
    auto done = conn->exec("RELEASE \"" + name_ + "\"");
    // Releasing an outermost savepoint commits, so it can fail as COMMIT does. The work is then
    // undone first, leaving the second RELEASE nothing to write, and the caller gets the first
    // error.
    if (!done) {
        (void)conn->exec("ROLLBACK TO \"" + name_ + "\"");
        (void)conn->exec("RELEASE \"" + name_ + "\"");
    }
    return done;
}

}  // namespace korvane_sync_core::db
