/*
 * Wraps an SQLite connection and its prepared statements, turning SQLite error codes into
 * exceptions, except in commit(), which reports failure as false. A caller opens the write
 * transaction with begin(), binds and steps statements on the same connection, then calls
 * commit(). Statements borrow the connection's handle, so they must be destroyed before it closes.
 */
#include "store.h"

namespace korvane_workspace {

namespace {

[[noreturn]] void fail(sqlite3* db, const char* what) {
  throw std::runtime_error(std::string("the service's store: ") + what + ": " + (db ? sqlite3_errmsg(db) : "?"));
}

}  // namespace

Db::Db(const std::filesystem::path& file) {
  if (sqlite3_open_v2(file.c_str(), &db_, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_FULLMUTEX,
                      nullptr) != SQLITE_OK) {
    std::string message = db_ ? sqlite3_errmsg(db_) : "out of memory";
    // A failed open can still leave a handle to close, and the destructor won't run once this
    // constructor throws. The message is copied first because its memory belongs to the handle.
    sqlite3_close(db_);
    throw std::runtime_error("the service's store can't be opened: " + message);
  }
  sqlite3_busy_timeout(db_, 5000);
  // WAL: a transaction is either wholly in the log or not at all, so a
  // process killed at any moment reopens at its last commit.
  exec("PRAGMA journal_mode=WAL");
  exec("PRAGMA synchronous=NORMAL");
  exec("PRAGMA foreign_keys=OFF");
}

Db::~Db() {
  if (open_tx_) sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
  sqlite3_close(db_);
}

void Db::exec(const char* sql) {
  char* error = nullptr;
  if (sqlite3_exec(db_, sql, nullptr, nullptr, &error) != SQLITE_OK) {
    std::string message = error ? error : "?";
    sqlite3_free(error);
    throw std::runtime_error("the service's store: " + message);
  }
}

void Db::begin() {
  if (open_tx_) return;
  // IMMEDIATE takes the write lock now, so a competing writer is met here, after up to 5000 ms of
  // waiting, and not at a later statement.
  exec("BEGIN IMMEDIATE");
  open_tx_ = true;
}

bool Db::commit() {
  if (!open_tx_) return true;
  // Cleared before COMMIT, so whichever way it ends the next begin() starts a new transaction.
  open_tx_ = false;
  if (sqlite3_exec(db_, "COMMIT", nullptr, nullptr, nullptr) == SQLITE_OK) return true;
  sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
  return false;
}

Stmt::Stmt(Db& db, const char* sql) : db_(db.handle()) {
  if (sqlite3_prepare_v2(db_, sql, -1, &stmt_, nullptr) != SQLITE_OK) fail(db_, "prepare");
}

Stmt::~Stmt() { sqlite3_finalize(stmt_); }

Stmt& Stmt::bind(int index, std::string_view text) {
  // Parameters count from 1, result columns from 0. SQLITE_TRANSIENT makes SQLite copy the text,
  // so the caller's buffer may go away before step().
  if (sqlite3_bind_text(stmt_, index, text.data(), int(text.size()), SQLITE_TRANSIENT) != SQLITE_OK) fail(db_, "bind");
  return *this;
}

Stmt& Stmt::bind(int index, std::int64_t value) {
  if (sqlite3_bind_int64(stmt_, index, value) != SQLITE_OK) fail(db_, "bind");
  return *this;
}

Stmt& Stmt::bind_null(int index) {
  if (sqlite3_bind_null(stmt_, index) != SQLITE_OK) fail(db_, "bind");
  return *this;
}

bool Stmt::step() {
  int rc = sqlite3_step(stmt_);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  fail(db_, "step");
}

void Stmt::run() {
  while (step()) {
  }
}

std::string Stmt::text(int column) const {
  // Fetch the text before its byte count, since the fetch may convert the value. NULL comes back
  // as an empty string; maybe_text() tells the two apart.
  auto* data = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, column));
  return data ? std::string(data, std::size_t(sqlite3_column_bytes(stmt_, column))) : std::string();
}

std::optional<std::string> Stmt::maybe_text(int column) const {
  if (sqlite3_column_type(stmt_, column) == SQLITE_NULL) return std::nullopt;
  return text(column);
}

std::int64_t Stmt::integer(int column) const { return sqlite3_column_int64(stmt_, column); }

}  // namespace korvane_workspace
