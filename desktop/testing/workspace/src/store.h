// A small SQLite wrapper for the service's persistent state: statements,
// and one write transaction that the service opens on its first change and
// commits before it lets go of its lock.
#pragma once

#include <sqlite3.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

namespace korvane_workspace {

class Db {
 public:
  explicit Db(const std::filesystem::path& file);
  ~Db();
  Db(const Db&) = delete;
  Db& operator=(const Db&) = delete;

  void exec(const char* sql);
  // Opens the write transaction unless one is open.
  void begin();
  // Commits it; on failure rolls it back and reports false.
  bool commit();
  sqlite3* handle() { return db_; }

 private:
  sqlite3* db_ = nullptr;
  bool open_tx_ = false;
};

class Stmt {
 public:
  Stmt(Db& db, const char* sql);
  ~Stmt();
  Stmt(const Stmt&) = delete;
  Stmt& operator=(const Stmt&) = delete;

  Stmt& bind(int index, std::string_view text);
  Stmt& bind(int index, std::int64_t value);
  Stmt& bind_null(int index);
  Stmt& bind(int index, const std::string& text) { return bind(index, std::string_view(text)); }
  Stmt& bind(int index, const char* text) { return bind(index, std::string_view(text)); }
  Stmt& bind(int index, const std::optional<std::string>& text) {
    return text ? bind(index, std::string_view(*text)) : bind_null(index);
  }
  // One step: true while rows come.
  bool step();
  void run();  // steps to the end

  std::string text(int column) const;
  std::optional<std::string> maybe_text(int column) const;
  std::int64_t integer(int column) const;

 private:
  sqlite3* db_;
  sqlite3_stmt* stmt_ = nullptr;
};

}  // namespace korvane_workspace
