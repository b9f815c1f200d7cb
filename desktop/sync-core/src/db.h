#pragma once

// A small RAII layer over SQLite's C API. Every failure becomes the engine's
// Store error carrying SQLite's own message.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <sqlite3.h>

#include "error.h"

namespace korvane_sync_core::db {

class Connection {
public:
    Connection() = default;
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;
    Connection(Connection&& other) noexcept : handle_(std::exchange(other.handle_, nullptr)) {}
    Connection& operator=(Connection&& other) noexcept;
    ~Connection();

    // Opens `path` with `flags`; a path containing NUL fails, as SQLite
    // would silently cut it short.
    static Result<Connection> open(std::string_view path, int flags);

    // Runs one or more statements without parameters.
    Result<void> exec(std::string_view sql);

    sqlite3* handle() const { return handle_; }
    bool in_transaction() const { return handle_ != nullptr && sqlite3_get_autocommit(handle_) == 0; }

    // The Store error for the last failure on this connection.
    Error error(int code) const;

private:
    sqlite3* handle_ = nullptr;
};

class Statement {
public:
    Statement(const Statement&) = delete;
    Statement& operator=(const Statement&) = delete;
    Statement(Statement&& other) noexcept
        : conn_(other.conn_), stmt_(std::exchange(other.stmt_, nullptr)) {}
    Statement& operator=(Statement&&) = delete;
    ~Statement();

    static Result<Statement> prepare(Connection& conn, std::string_view sql);

    // Parameters are numbered from 1. Texts and blobs carry their length, so
    // a NUL inside stays part of the value.
    Result<void> bind(int index, std::string_view text);
    Result<void> bind(int index, const std::string& text) { return bind(index, std::string_view(text)); }
    Result<void> bind(int index, const char* text) { return bind(index, std::string_view(text)); }
    Result<void> bind(int index, std::int64_t value);
    Result<void> bind(int index, const std::optional<std::string>& text);
    Result<void> bind_blob(int index, std::string_view bytes);
    // Binds without a copy: the text must outlive the statement's next step.
    // Inline, as a page of items binds thousands of values.
    Result<void> bind_static(int index, std::string_view text) {
        return check_bind(sqlite3_bind_text64(stmt_, index, text.data(), text.size(), SQLITE_STATIC, SQLITE_UTF8));
    }
    Result<void> bind_static(int index, const std::string& text) { return bind_static(index, std::string_view(text)); }
    Result<void> bind_static(int index, const std::optional<std::string>& text);
    Result<void> bind_null(int index);

    // True when a row is ready, false when the statement is done.
    Result<bool> step();
    // Steps to the end, for statements that return no rows.
    Result<void> run();
    Result<void> reset();

    // Columns by name; a missing column, a null where a text is required,
    // or a value of another storage class fails.
    Result<int> column_index(std::string_view name) const;
    Result<std::string> text(std::string_view name) const;
    Result<std::optional<std::string>> optional_text(std::string_view name) const;
    Result<std::int64_t> integer(std::string_view name) const;
    // By position: single-column queries, or positions found once by name.
    Result<std::string> text_at(int index) const;
    Result<std::int64_t> integer_at(int index) const;
    Result<std::optional<std::string>> optional_text_at(int index) const;
    // A blob's bytes; an empty blob reads back empty.
    Result<std::string> blob_at(int index) const;

private:
    Statement(Connection& conn, sqlite3_stmt* stmt) : conn_(&conn), stmt_(stmt) {}
    Result<void> check_bind(int rc) {
        if (rc == SQLITE_OK) [[likely]] {
            return {};
        }
        return bind_failed(rc);
    }
    Result<void> bind_failed(int rc);
    Error type_error(int index, std::string_view expected) const;

    Connection* conn_;
    sqlite3_stmt* stmt_;
};

// Runs "BEGIN DEFERRED"; rolls back on scope exit unless committed.
class Transaction {
public:
    static Result<Transaction> begin(Connection& conn);
    Transaction(Transaction&& other) noexcept : conn_(std::exchange(other.conn_, nullptr)) {}
    Transaction(const Transaction&) = delete;
    Transaction& operator=(const Transaction&) = delete;
    Transaction& operator=(Transaction&&) = delete;
    ~Transaction();

    // On failure the transaction is rolled back and the commit's error returned.
    Result<void> commit();

private:
    explicit Transaction(Connection& conn) : conn_(&conn) {}
    Connection* conn_;
};

// A named savepoint; nests inside a transaction or stands alone. Rolls back
// to itself and releases on scope exit unless released.
class Savepoint {
public:
    static Result<Savepoint> begin(Connection& conn, std::string name);
    Savepoint(Savepoint&& other) noexcept
        : conn_(std::exchange(other.conn_, nullptr)), name_(std::move(other.name_)) {}
    Savepoint(const Savepoint&) = delete;
    Savepoint& operator=(const Savepoint&) = delete;
    Savepoint& operator=(Savepoint&&) = delete;
    ~Savepoint();

    Result<void> release();

private:
    Savepoint(Connection& conn, std::string name) : conn_(&conn), name_(std::move(name)) {}
    Connection* conn_;
    std::string name_;
};

}  // namespace korvane_sync_core::db
