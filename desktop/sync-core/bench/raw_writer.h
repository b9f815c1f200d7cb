/*
 * Gives a benchmark a bare SQLite baseline for storing change pages. Constructing the writer lets
 * the store create its database at the path, then opens a separate connection to the same file;
 * the store object is gone before the first write. Each call to write() then puts one page's
 * changed items into the items table and commits them together with the anchor row.
 */
#pragma once

// The reference of the store benchmarks: each page's rows written with one
// prepared upsert in one transaction with its anchor, on a connection with
// the store's schema and settings, and none of the apply's rules.

#include <sqlite3.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "store.h"

namespace korvane_bench {

class RawWriter {
public:
    explicit RawWriter(const std::filesystem::path& path) {
        // The same table and indexes as the store's, so only the work differs.
        if (!korvane_sync_core::store::Store::open(path.string()) || sqlite3_open(path.c_str(), &db_) != SQLITE_OK) {
            std::fprintf(stderr, "cannot open the raw writer's database\n");
            std::exit(1);
        }
    }
    // The destructor closes db_, so a copied writer would close the same connection twice.
    RawWriter(const RawWriter&) = delete;
    RawWriter& operator=(const RawWriter&) = delete;
    ~RawWriter() { sqlite3_close(db_); }

    void write(const korvane_sync_core::model::FeedPage& page) {
        sqlite3_exec(db_, "begin", nullptr, nullptr, nullptr);
        sqlite3_stmt* stmt = nullptr;
        sqlite3_prepare_v2(db_,
                           "insert into items values (?1,?2,?3,?4,?5,?6,?7,?8,?9,?10,?11,?12) on conflict(id) do "
                           "update set parent=excluded.parent, drive_parent=excluded.drive_parent, "
                           "name=excluded.name, kind=excluded.kind, size=excluded.size, "
                           "content_version=excluded.content_version, metadata_version=excluded.metadata_version, "
                           "content_hash=excluded.content_hash, access=excluded.access, company=excluded.company, "
                           "owner=excluded.owner",
                           -1, &stmt, nullptr);
        auto text = [&](int i, std::string_view s) {
            // SQLITE_STATIC makes SQLite read the caller's bytes in place, so they must stay alive
            // until the step below; the page outlives the loop.
            sqlite3_bind_text(stmt, i, s.data(), static_cast<int>(s.size()), SQLITE_STATIC);
        };
        for (const auto& item : page.changed) {
            text(1, item.id.text());
            // An item without a parent gets "root:mine" here and null in the next column; one with
            // parent "f3" gets "f3" in both.
            text(2, item.parent_id ? std::string_view(*item.parent_id) : std::string_view("root:mine"));
            if (item.parent_id) text(3, *item.parent_id); else sqlite3_bind_null(stmt, 3);
            text(4, item.name);
            text(5, item.kind.text());
            sqlite3_bind_int64(stmt, 6, item.size);
            if (item.content_version) text(7, *item.content_version); else sqlite3_bind_null(stmt, 7);
            text(8, item.metadata_version);
            sqlite3_bind_null(stmt, 9);
            text(10, item.access.text());
            sqlite3_bind_int64(stmt, 11, 0);
            text(12, item.owner_id);
            sqlite3_step(stmt);
            // A reset keeps the old bindings, so optional columns are bound to null explicitly or
            // they would repeat the previous row's value.
            sqlite3_reset(stmt);
        }
        sqlite3_finalize(stmt);
        sqlite3_exec(db_, "insert into meta values ('anchor', 'x') on conflict(key) do update set value = excluded.value",
                     nullptr, nullptr, nullptr);
        sqlite3_exec(db_, "commit", nullptr, nullptr, nullptr);
    }

private:
    sqlite3* db_ = nullptr;
};

}  // namespace korvane_bench
