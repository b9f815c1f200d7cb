/*
 * Keeps the entries of one Drive in memory and mirrors them in an SQLite database. load fills the
 * maps from the database, or from the former JSON record when nothing was stored yet; put and
 * erase change the maps and collect the touched ids in changed_, and save writes those ids in one
 * transaction. entries_, by_path_ and children_ describe the same entries, so they must change
 * together. Between saves, note appends intended changes to a side journal, which noted reads back
 * and a successful save empties. load and save report a failed read or write as text instead of
 * throwing.
 */
#include "record.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <type_traits>

#include <nlohmann/json.hpp>

#include "db.h"

namespace korvane_drive_host {
namespace {

namespace db = korvane_sync_core::db;

// The database's user_version: 0 for a database nothing was stored in yet.
// 2 added the birth time; a record of format 1 gets the column with 0 (unknown).
constexpr std::int64_t FORMAT = 2;

// save runs this in the same transaction as the first rows, so the table, its version number and
// its contents appear together or not at all. The number set at the end must equal FORMAT.
// has_stat tells an entry without a stat from one whose numbers are all zero.
constexpr std::string_view SCHEMA = R"(
create table if not exists items (
    id text primary key not null,
    parent text not null,
    name text not null,
    path text not null,
    folder integer not null,
    content blob not null,
    metadata blob not null,
    remote blob not null,
    has_stat integer not null,
    size integer not null,
    mtime_ns integer not null,
    inode integer not null,
    btime_ns integer not null default 0
) without rowid;
pragma user_version = 2;
)";

// Replaces the whole row when the id exists, so one statement serves new and changed entries. The
// parameters count from 1, and save binds them by these numbers.
constexpr std::string_view UPSERT =
    "insert or replace into items (id, parent, name, path, folder, content, metadata, remote, has_stat, size, "
    "mtime_ns, inode, btime_ns) values (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13)";
constexpr std::string_view REMOVE = "delete from items where id = ?1";
// read_database takes the columns by position, counting from 0: id is 0 and btime_ns is 12, each
// one less than its parameter in UPSERT. A new column goes at the end of both.
constexpr std::string_view SELECT =
    "select id, parent, name, path, folder, content, metadata, remote, has_stat, size, mtime_ns, inode, btime_ns from items";

std::string text_of(const korvane_sync_core::Error& error) {
    return error.text().empty() ? error.to_string() : error.text();
}

// Lets read_database and save run as a straight list of steps: the first failure leaves through
// their catch block, before any commit that follows it, and becomes their returned text.
template <typename T>
T value_or_throw(korvane_sync_core::Result<T> result) {
    if (!result) throw std::runtime_error(text_of(result.error()));
    if constexpr (std::is_void_v<T>) {
        return;
    } else {
        return std::move(*result);
    }
}

// Points into the bytes without copying them, so they must stay alive and unchanged as long as the
// view is used.
std::string_view view(const Bytes& bytes) {
    return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

Bytes bytes_of(const std::string& text) { return Bytes(text.begin(), text.end()); }

// Takes lower-case digits only, as hex writes them; an upper-case digit or an odd length throws.
// "0aff" gives the bytes 10 and 255, the second from 15 * 16 + 15.
Bytes unhex(const std::string& text) {
    auto digit = [](char c) -> int {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        throw std::runtime_error("bad hex digit");
    };
    if (text.size() % 2) throw std::runtime_error("odd hex text");
    Bytes out;
    for (std::size_t i = 0; i < text.size(); i += 2)
        out.push_back(static_cast<std::uint8_t>(digit(text[i]) * 16 + digit(text[i + 1])));
    return out;
}

std::string hex(const Bytes& bytes) {
    static const char* const DIGITS = "0123456789abcdef";
    std::string out;
    out.reserve(bytes.size() * 2);
    for (const auto b : bytes) {
        // The high half comes first: 0x2f gives digit 2, then digit 15, so "2f".
        out += DIGITS[b >> 4];
        out += DIGITS[b & 15];
    }
    return out;
}

// An entry as the former record and the placing journal write it.
Entry entry_of(const nlohmann::json& j) {
    // A missing key or a wrong type throws. read_former lets that fail the whole import, while
    // noted skips just the one line.
    Entry e;
    e.id = j.at("id").get<std::string>();
    e.parent = j.at("parent").get<std::string>();
    e.name = j.at("name").get<std::string>();
    e.path = j.at("path").get<std::string>();
    e.folder = j.at("folder").get<bool>();
    e.content_version = unhex(j.at("content").get<std::string>());
    e.metadata_version = unhex(j.at("metadata").get<std::string>());
    e.remote_content_version = unhex(j.at("remote").get<std::string>());
    // The key is absent for an entry that has no stat, and e.stat then stays empty.
    if (j.contains("stat")) {
        const auto& s = j.at("stat");
        // The order is size, modification time, inode, birth time. An array of three has no birth
        // time and gets 0, which same_file takes as unknown.
        e.stat = FileStat{s.at(0).get<std::uint64_t>(), s.at(1).get<std::int64_t>(), s.at(2).get<std::uint64_t>(),
                          s.size() > 3 ? s.at(3).get<std::int64_t>() : 0};
    }
    return e;
}

nlohmann::json json_of(const Entry& e) {
    nlohmann::json j{{"id", e.id},
                     {"parent", e.parent},
                     {"name", e.name},
                     {"path", e.path},
                     {"folder", e.folder},
                     {"content", hex(e.content_version)},
                     {"metadata", hex(e.metadata_version)},
                     {"remote", hex(e.remote_content_version)}};
    if (e.stat) j["stat"] = {e.stat->size, e.stat->mtime_ns, e.stat->inode, e.stat->btime_ns};
    return j;
}

// The record of the former kind: one JSON file.
std::vector<Entry> read_former(const std::filesystem::path& file) {
    std::ifstream in(file, std::ios::binary);
    if (!in) throw std::runtime_error("can't read " + file.filename().string());
    const auto json = nlohmann::json::parse(in);
    if (json.at("format").get<int>() != 1) throw std::runtime_error("unknown record format");
    std::vector<Entry> out;
    // The whole list is parsed before the caller puts its first entry.
    for (const auto& j : json.at("items")) out.push_back(entry_of(j));
    return out;
}

// Adds to the full name and keeps the extension: "a.db" with "-wal" is "a.db-wal", the name SQLite
// itself uses for the log.
std::string with_suffix(const std::filesystem::path& file, std::string_view suffix) {
    return file.string() + std::string(suffix);
}

}  // namespace

// The statements stand after the connection so that they are destroyed before it.
struct Record::Database {
    db::Connection conn;
    std::optional<db::Statement> upsert;
    std::optional<db::Statement> remove;
    // True once the items table is known to be committed. While false, load still looks for a
    // former record and save creates the table.
    bool schema_ready = false;
};

// An empty base is the top and holds every path. The slash is checked so that "ab" doesn't count
// as inside "a", while "a/b" does.
bool path_within(const std::string& path, const std::string& base) {
    if (base.empty()) return true;
    return path == base || (path.size() > base.size() && path.compare(0, base.size(), base) == 0 &&
                            path[base.size()] == '/');
}

// An inode number can be used again after a deletion, so it isn't enough alone. With both birth
// times known they decide, and an edited file is still the same file. With either unknown, size
// and modification time must match too, so an edited file then counts as another one.
bool same_file(const FileStat& recorded, const FileStat& found) {
    if (recorded.inode != found.inode) return false;
    if (recorded.btime_ns != 0 && found.btime_ns != 0) return recorded.btime_ns == found.btime_ns;
    return recorded.size == found.size && recorded.mtime_ns == found.mtime_ns;
}

FileStat identity_of(const struct statx& st) {
    // Not every file system tells the birth time; the mask says whether this one did. Times are
    // nanoseconds in one number: 5 s and 7 ns give 5000000007.
    const std::int64_t btime = (st.stx_mask & STATX_BTIME)
                                   ? static_cast<std::int64_t>(st.stx_btime.tv_sec) * 1000000000 + st.stx_btime.tv_nsec
                                   : 0;
    // A folder's size and modification time change as things come and go inside it, so both are 0
    // here. Two stats of one folder then agree in same_file even without a birth time.
    if (S_ISDIR(st.stx_mode)) return FileStat{0, 0, st.stx_ino, btime};
    return FileStat{st.stx_size, static_cast<std::int64_t>(st.stx_mtime.tv_sec) * 1000000000 + st.stx_mtime.tv_nsec,
                    st.stx_ino, btime};
}

// Gives nothing for a missing name, a failed call, or anything but a plain file or a folder.
// `folder` may be null and is written only on success, so callers set it beforehand.
std::optional<FileStat> identity_at(int dir, const char* name, bool* folder) {
    struct statx st {};
    // A link is looked at itself, not followed, and is then turned away by the type check below.
    if (::statx(dir, name, AT_SYMLINK_NOFOLLOW | AT_NO_AUTOMOUNT, STATX_BASIC_STATS | STATX_BTIME, &st) != 0)
        return std::nullopt;
    if (!S_ISDIR(st.stx_mode) && !S_ISREG(st.stx_mode)) return std::nullopt;
    if (folder) *folder = S_ISDIR(st.stx_mode);
    return identity_of(st);
}

std::optional<FileStat> stat_file(const std::filesystem::path& path) {
    bool folder = false;
    // A relative path counts from the working directory; an absolute one ignores it.
    auto found = identity_at(AT_FDCWD, path.c_str(), &folder);
    if (folder) return std::nullopt;
    return found;
}

Record::Record(std::filesystem::path file) : file_(std::move(file)) {}

// Only closes the journal. Changes not yet saved are not written here.
Record::~Record() {
    if (journal_ >= 0) ::close(journal_);
}

// Records what is about to be done, without touching the entries in memory. It is best effort:
// when the journal can't be opened, it returns without an error.
void Record::note(const Entry& intended, bool removed) {
    if (journal_ < 0) {
        std::error_code ec;
        std::filesystem::create_directories(file_.parent_path(), ec);
        // Appending matters after forget_noted cuts the file to nothing through this same
        // descriptor: the next line starts at 0. Without it, the write would land at the old
        // offset, behind a stretch of zero bytes.
        journal_ = ::open(with_suffix(file_, "-placing").c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
        if (journal_ < 0) return;
    }
    auto json = json_of(intended);
    if (removed) json["removed"] = true;
    const std::string line = json.dump() + "\n";
    // One write: a line cut short by a kill is skipped when read.
    [[maybe_unused]] const auto written = ::write(journal_, line.data(), line.size());
    // Set whatever the write gave, so a partly written line is cleared as well.
    journaled_ = true;
}

// Gives the lines in the order they were written and leaves the entries alone; applying them is up
// to the caller. A missing journal gives an empty list.
std::vector<Record::Noted> Record::noted() {
    std::vector<Noted> out;
    std::ifstream in(with_suffix(file_, "-placing"), std::ios::binary);
    std::string line;
    while (std::getline(in, line)) {
        // Set even for a line that can't be parsed, and for lines an earlier run left, so that
        // forget_noted empties the file although this process wrote nothing to it.
        journaled_ = true;
        try {
            const auto json = nlohmann::json::parse(line);
            out.push_back({entry_of(json), json.value("removed", false)});
        } catch (const std::exception&) {
        }
    }
    return out;
}

// Works through the open descriptor, or by name when this process has only read the journal. When
// cutting fails, journaled_ stays true and a later call tries again.
void Record::forget_noted() {
    if (!journaled_) return;
    if (journal_ >= 0 ? ::ftruncate(journal_, 0) == 0 : ::truncate(with_suffix(file_, "-placing").c_str(), 0) == 0)
        journaled_ = false;
}

// Empties memory only; the database and the journal stay. Forgetting imported_ keeps a later save
// from renaming a former record whose entries were dropped.
void Record::clear() {
    entries_.clear();
    by_path_.clear();
    children_.clear();
    changed_.clear();
    imported_.reset();
}

// Opens the database, creating it (0600, its folder entry synced) when missing.
tl::expected<void, std::string> Record::open_for_writing() {
    // An open connection is used again, with its settings and prepared statements.
    if (db_) return {};
    const auto failed = [](const std::string& reason) {
        return tl::unexpected("can't write the item record: " + reason);
    };
    std::error_code ec;
    std::filesystem::create_directories(file_.parent_path(), ec);
    // Looks at the name itself, so even a link that leads nowhere counts as present and nothing is
    // created over it.
    if (!std::filesystem::exists(std::filesystem::symlink_status(file_, ec))) {
        // A log left without its database belongs to no database now.
        std::filesystem::remove(with_suffix(file_, "-wal"), ec);
        std::filesystem::remove(with_suffix(file_, "-shm"), ec);
        // Created here rather than by SQLite so that the mode is 0600 from the start. O_EXCL makes
        // the call fail if the name appeared since the check above.
        const int fd = ::open(file_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        if (fd < 0) return failed(std::strerror(errno));
        ::close(fd);
        // The new name must last before anything is stored under it.
        const int dir = ::open(file_.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        // On failure the empty file is removed again, so the next attempt takes this same route
        // and syncs the folder. A file left behind would skip it.
        if (dir < 0 || ::fsync(dir) != 0) {
            const std::string reason = std::strerror(errno);
            if (dir >= 0) ::close(dir);
            ::unlink(file_.c_str());
            return failed(reason);
        }
        ::close(dir);
    }
    auto database = std::make_unique<Database>();
    // Without the create flag, SQLite fails if the file vanished instead of making one with its
    // own mode. NOMUTEX means that two threads must not use the connection at the same time.
    auto conn = db::Connection::open(file_.string(), SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX);
    if (!conn) return failed(text_of(conn.error()));
    database->conn = std::move(*conn);
    // Another connection may hold the record for a moment (a reader, or one
    // taking in the log a kill left): wait for it rather than fail, or a
    // start would take a busy record for a damaged one.
    if (auto set = database->conn.exec("pragma busy_timeout = 10000"); !set) return failed(text_of(set.error()));
    // WAL: a commit appends to one file and syncs it once (synchronous FULL),
    // so a save that returned survives a power loss, and a kill at any moment
    // leaves the last commit.
    if (auto set = database->conn.exec("pragma journal_mode = wal; pragma synchronous = full"); !set)
        return failed(text_of(set.error()));
    // Set only after every setting took hold, so a connection set up halfway is never used again.
    db_ = std::move(database);
    return {};
}

// Reads the rows; a database nothing was stored in yet reads as empty.
tl::expected<void, std::string> Record::read_database() {
    // Reading needs a writable connection too, since a format 1 table is altered below.
    if (auto opened = open_for_writing(); !opened) return tl::unexpected(opened.error());
    try {
        auto& conn = db_->conn;
        auto version = value_or_throw(db::Statement::prepare(conn, "pragma user_version"));
        value_or_throw(version.step());
        const auto format = value_or_throw(version.integer_at(0));
        auto table = value_or_throw(
            db::Statement::prepare(conn, "select count(*) from sqlite_master where type = 'table' and name = 'items'"));
        value_or_throw(table.step());
        const bool has_table = value_or_throw(table.integer_at(0)) == 1;
        // schema_ready stays false here, which sends load on to the former record and makes the
        // next save create the table.
        if (format == 0 && !has_table) return {};
        if (format != FORMAT && format != 1) throw std::runtime_error("unknown record format");
        if (!has_table) throw std::runtime_error("no items table");
        // The column and the version number change in one transaction. Were a kill to part them,
        // the next start would still see format 1 and fail on adding a column that exists.
        if (format == 1) {
            auto transaction = value_or_throw(db::Transaction::begin(conn));
            value_or_throw(conn.exec("alter table items add column btime_ns integer not null default 0; "
                                     "pragma user_version = 2"));
            value_or_throw(transaction.commit());
        }
        auto check = value_or_throw(db::Statement::prepare(conn, "pragma quick_check"));
        if (!value_or_throw(check.step())) throw std::runtime_error("no answer to a check");
        // A sound database answers with the single row "ok"; other text describes a problem and
        // becomes the reason for failing.
        if (const auto answer = value_or_throw(check.text_at(0)); answer != "ok") throw std::runtime_error(answer);
        auto rows = value_or_throw(db::Statement::prepare(conn, SELECT));
        while (value_or_throw(rows.step())) {
            Entry e;
            e.id = value_or_throw(rows.text_at(0));
            e.parent = value_or_throw(rows.text_at(1));
            e.name = value_or_throw(rows.text_at(2));
            e.path = value_or_throw(rows.text_at(3));
            e.folder = value_or_throw(rows.integer_at(4)) != 0;
            e.content_version = bytes_of(value_or_throw(rows.blob_at(5)));
            e.metadata_version = bytes_of(value_or_throw(rows.blob_at(6)));
            e.remote_content_version = bytes_of(value_or_throw(rows.blob_at(7)));
            if (value_or_throw(rows.integer_at(8)) != 0)
                e.stat = FileStat{static_cast<std::uint64_t>(value_or_throw(rows.integer_at(9))),
                                  value_or_throw(rows.integer_at(10)),
                                  static_cast<std::uint64_t>(value_or_throw(rows.integer_at(11))),
                                  value_or_throw(rows.integer_at(12))};
            // Builds the path and child indexes along with the entry. Rows read before a later
            // failure stay in memory until load clears them.
            put(std::move(e));
        }
        db_->schema_ready = true;
    } catch (const std::exception& error) {
        return tl::unexpected(std::string(error.what()));
    }
    // put marked every row as changed, though each matches the database. Without this, the next
    // save would write them all again.
    changed_.clear();
    return {};
}

// Moves a damaged database aside, with its log, so that it still opens for a look later.
void Record::set_aside() {
    // The connection must be closed before its files are renamed.
    db_.reset();
    std::error_code ec;
    std::filesystem::rename(file_, with_suffix(file_, ".damaged"), ec);
    // The log takes the database's new name plus "-wal", since SQLite looks for it there.
    std::filesystem::rename(with_suffix(file_, "-wal"), with_suffix(file_, ".damaged-wal"), ec);
    std::filesystem::remove(with_suffix(file_, "-shm"), ec);
}

tl::expected<void, std::string> Record::import_former(const std::filesystem::path& former) {
    std::error_code ec;
    // When the record itself ends in ".json", load arrives at the same path, and the database must
    // not be parsed as JSON.
    if (former == file_ || !std::filesystem::exists(std::filesystem::symlink_status(former, ec))) return {};
    try {
        // put marks each entry as changed, so the next save carries all of them into the database.
        for (auto& entry : read_former(former)) put(std::move(entry));
    } catch (const std::exception& error) {
        clear();
        std::filesystem::rename(former, with_suffix(former, ".damaged"), ec);
        return tl::unexpected(std::string(error.what()));
    }
    // The former file keeps its name until save has committed its entries, so a stop before that
    // loses nothing: the next load imports it again.
    imported_ = former;
    return {};
}

// May be called again: it drops the connection and whatever is in memory, unsaved changes
// included. After an error the record is empty and the damaged file has been moved aside where
// that was possible, so a later save can start a new one.
tl::expected<void, std::string> Record::load() {
    db_.reset();
    clear();
    std::error_code ec;
    if (std::filesystem::exists(std::filesystem::symlink_status(file_, ec))) {
        if (auto read = read_database(); !read) {
            set_aside();
            clear();
            return tl::unexpected("the item record is damaged: " + read.error());
        }
        // A database without a table isn't the end: it can be left by a run that stopped between
        // creating the file and its first save.
        if (db_->schema_ready) return {};
    }
    if (auto imported = import_former(std::filesystem::path(file_).replace_extension(".json")); !imported) {
        db_.reset();
        return tl::unexpected("the item record is damaged: " + imported.error());
    }
    return {};
}

// Memory counts as saved only after the commit. On a failure changed_ is untouched, so the next
// save tries the same ids again.
tl::expected<void, std::string> Record::save() {
    if (!dirty()) return {};
    if (auto opened = open_for_writing(); !opened) return opened;
    try {
        auto& conn = db_->conn;
        auto transaction = value_or_throw(db::Transaction::begin(conn));
        if (!db_->schema_ready) value_or_throw(conn.exec(SCHEMA));
        // Prepared only now because SQLite needs the table to exist; kept for later saves.
        if (!db_->upsert) db_->upsert.emplace(value_or_throw(db::Statement::prepare(conn, UPSERT)));
        if (!db_->remove) db_->remove.emplace(value_or_throw(db::Statement::prepare(conn, REMOVE)));
        auto& upsert = *db_->upsert;
        auto& remove = *db_->remove;
        // Holds ids, not steps, so an entry changed five times is written once, in its present
        // state. One put and erased between saves becomes a delete that matches no row, which is
        // harmless.
        for (const auto& id : changed_) {
            const auto it = entries_.find(id);
            if (it == entries_.end()) {
                (void)remove.reset();
                value_or_throw(remove.bind_static(1, id));
                value_or_throw(remove.run());
                (void)remove.reset();
                continue;
            }
            const Entry& e = it->second;
            // Zeros fill the columns that may not be null; parameter 9 tells the reader to ignore
            // them.
            const FileStat stat = e.stat.value_or(FileStat{});
            (void)upsert.reset();
            value_or_throw(upsert.bind_static(1, e.id));
            value_or_throw(upsert.bind_static(2, e.parent));
            value_or_throw(upsert.bind_static(3, e.name));
            value_or_throw(upsert.bind_static(4, e.path));
            value_or_throw(upsert.bind(5, std::int64_t{e.folder}));
            value_or_throw(upsert.bind_blob(6, view(e.content_version)));
            value_or_throw(upsert.bind_blob(7, view(e.metadata_version)));
            value_or_throw(upsert.bind_blob(8, view(e.remote_content_version)));
            value_or_throw(upsert.bind(9, std::int64_t{e.stat.has_value()}));
            // SQLite integers are signed. Casting there and back keeps all 64 bits, so even a
            // value above the signed range returns unchanged.
            value_or_throw(upsert.bind(10, static_cast<std::int64_t>(stat.size)));
            value_or_throw(upsert.bind(11, stat.mtime_ns));
            value_or_throw(upsert.bind(12, static_cast<std::int64_t>(stat.inode)));
            value_or_throw(upsert.bind(13, stat.btime_ns));
            value_or_throw(upsert.run());
            (void)upsert.reset();
        }
        value_or_throw(transaction.commit());
        db_->schema_ready = true;
    } catch (const std::exception& error) {
        return tl::unexpected("can't write the item record: " + std::string(error.what()));
    }
    changed_.clear();
    // Renamed only after the commit. A kill in between leaves the former file beside a complete
    // database, and load stops at the database without importing twice.
    if (imported_) {
        std::error_code ec;
        std::filesystem::rename(*imported_, with_suffix(*imported_, ".imported"), ec);
        imported_.reset();
    }
    // What the journal told is stored now.
    forget_noted();
    return {};
}

// The pointer holds until the entry is erased. An edit through it updates neither the indexes nor
// changed_ by itself; put does both.
Entry* Record::find(const std::string& id) {
    auto it = entries_.find(id);
    return it == entries_.end() ? nullptr : &it->second;
}

Entry* Record::at_path(const std::string& path) {
    auto it = by_path_.find(path);
    return it == by_path_.end() ? nullptr : find(it->second);
}

// Must see the entry as it was indexed, with its old path and parent. The path is dropped only if
// it still belongs to this id: when A is at "x" and B is put at "x" too, removing A later must
// leave B findable there.
void Record::unlink_indexes(const Entry& entry) {
    if (auto it = by_path_.find(entry.path); it != by_path_.end() && it->second == entry.id) by_path_.erase(it);
    if (auto it = children_.find(entry.parent); it != children_.end()) {
        it->second.erase(entry.id);
        if (it->second.empty()) children_.erase(it);
    }
}

void Record::put(Entry entry) {
    // An entry already under this id leaves its old path and parent first, or the indexes would go
    // on naming it there.
    if (auto it = entries_.find(entry.id); it != entries_.end()) unlink_indexes(it->second);
    by_path_[entry.path] = entry.id;
    children_[entry.parent].insert(entry.id);
    changed_.insert(entry.id);
    const std::string id = entry.id;
    entries_.insert_or_assign(id, std::move(entry));
}

// Children stay, still naming this id as their parent. Pass an id that doesn't live inside the
// entry, since it is read again after the entry is gone.
void Record::erase(const std::string& id) {
    auto it = entries_.find(id);
    if (it == entries_.end()) return;
    unlink_indexes(it->second);
    entries_.erase(it);
    changed_.insert(id);
}

// Gives an entry a new id while its path stays, and points its direct children at that id; deeper
// ones name their own parents and need no change. An entry already under the new id is replaced.
void Record::rekey(const std::string& old_id, const std::string& new_id) {
    auto* e = find(old_id);
    if (!e || old_id == new_id) return;
    // Copied because erase destroys what e points to.
    Entry moved = *e;
    erase(old_id);
    moved.id = new_id;
    if (auto kids = children_.find(old_id); kids != children_.end()) {
        // Walks a copy: each put takes the child out of the old parent's set, and the last one
        // removes the set itself.
        for (const auto& child_id : std::set<std::string>(kids->second)) {
            Entry child = entries_.at(child_id);
            child.parent = new_id;
            put(std::move(child));
        }
    }
    put(std::move(moved));
}

// Changes paths only, for the entry and everything below it. Name and parent stay as they were, so
// a caller that changes those must put them itself.
void Record::move(const std::string& id, const std::string& new_path) {
    auto* e = find(id);
    if (!e) return;
    const std::string old_path = e->path;
    if (old_path == new_path) return;
    for (const auto& child_id : subtree(old_path)) {
        Entry child = *find(child_id);
        // Only the front is exchanged: moving "a/b" to "c" turns "a/b/d.txt" into "c" plus
        // "/d.txt", and "a/b" itself into "c".
        child.path = new_path + child.path.substr(old_path.size());
        erase(child_id);
        put(std::move(child));
    }
}

// Lists the longest paths first, so whatever lies in a folder comes before the folder, as deleting
// from the bottom up needs. The ids are copies, so the caller may change the record while walking
// them.
std::vector<std::string> Record::subtree(const std::string& path) const {
    std::vector<std::pair<std::size_t, std::string>> found;
    auto take = [&](auto it) { found.emplace_back(it->first.size(), it->second); };
    if (path.empty()) {
        for (auto it = by_path_.begin(); it != by_path_.end(); ++it) take(it);
    } else {
        // Paths under a folder sort together, right after "<folder>/".
        if (auto it = by_path_.find(path); it != by_path_.end()) take(it);
        // The folder itself is looked up apart because other names can sort between it and its
        // contents: "a-b" and "a.txt" both come after "a" but before "a/x". Starting at "a/" skips
        // them.
        const std::string prefix = path + "/";
        for (auto it = by_path_.lower_bound(prefix);
             it != by_path_.end() && it->first.compare(0, prefix.size(), prefix) == 0; ++it)
            take(it);
    }
    std::stable_sort(found.begin(), found.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
    std::vector<std::string> out;
    out.reserve(found.size());
    for (auto& f : found) out.push_back(std::move(f.second));
    return out;
}

// A copy, so callers may put or erase while going through it. An unknown parent and one without
// children both give an empty list.
std::vector<std::string> Record::children(const std::string& parent) const {
    const auto it = children_.find(parent);
    if (it == children_.end()) return {};
    return {it->second.begin(), it->second.end()};
}

std::vector<std::string> Record::ids() const {
    std::vector<std::string> out;
    out.reserve(entries_.size());
    for (const auto& [id, e] : entries_) out.push_back(id);
    return out;
}

}  // namespace korvane_drive_host
