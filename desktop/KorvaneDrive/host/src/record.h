#pragma once

// The host's own record of a domain's items: what each identifier is called,
// where it sits in the folder, the version our local copy holds, the newest
// version the service reported, and how the local file looked when it last
// matched that version. Kept in memory and in an SQLite database of one row
// per item: a save writes only the rows changed since the last one, in one
// transaction, so what a change costs doesn't grow with the Drive.

#include <sys/stat.h>
#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <tl/expected.hpp>

namespace korvane_drive_host {

using Bytes = std::vector<std::uint8_t>;

// How a local file looked (a folder: its inode and birth time only).
struct FileStat {
    std::uint64_t size = 0;
    std::int64_t mtime_ns = 0;
    std::uint64_t inode = 0;
    // When the file was made, where the file system keeps it; 0 when unknown.
    std::int64_t btime_ns = 0;
    // A change of any field is a local edit; a birth time counts only when
    // both sides know it (records made before it was kept don't).
    bool operator==(const FileStat& other) const {
        return size == other.size && mtime_ns == other.mtime_ns && inode == other.inode &&
               (btime_ns == 0 || other.btime_ns == 0 || btime_ns == other.btime_ns);
    }
};

// Whether `found`, at another path, is the very file or folder `recorded`
// describes. A freed inode is often given to the next file made, so the inode
// alone proves nothing: its birth time must match too, and where either side
// lacks one, size and modification time (a rename keeps them all).
bool same_file(const FileStat& recorded, const FileStat& found);

struct Entry {
    std::string id;
    std::string parent;
    std::string name;
    // Relative to the domain's folder, '/'-separated; "" for the root container.
    std::string path;
    bool folder = false;
    // The version our local copy holds (the base of our next change).
    Bytes content_version;
    Bytes metadata_version;
    // The newest content version the service reported.
    Bytes remote_content_version;
    // The local file (or folder) when it last matched content_version.
    std::optional<FileStat> stat;
    bool operator==(const Entry&) const = default;
};

class Record {
public:
    explicit Record(std::filesystem::path file);
    ~Record();
    Record(const Record&) = delete;
    Record& operator=(const Record&) = delete;

    // A missing database is an empty record; a record of the former kind (a
    // JSON file of the same name ending in ".json") is taken in, and kept
    // aside as "<name>.json.imported" once the first save has stored it here.
    // A damaged record is an error: it is already moved aside as
    // "<file>.damaged" (a damaged former record as "<name>.json.damaged"),
    // and the record is empty, to start over.
    tl::expected<void, std::string> load();
    // Writes the entries changed since the last save in one transaction.
    // On failure nothing of it is stored and the changes wait for the next save.
    tl::expected<void, std::string> save();

    const std::filesystem::path& file() const { return file_; }

    // Entries are changed through put, never through these pointers: only
    // what put, erase, rekey and move touch is written by the next save.
    Entry* find(const std::string& id);
    Entry* at_path(const std::string& path);
    void put(Entry entry);
    void erase(const std::string& id);
    // Renames an entry's identifier (a recreated item).
    void rekey(const std::string& old_id, const std::string& new_id);
    // Moves an entry and everything under it to a new path.
    void move(const std::string& id, const std::string& new_path);
    // Identifiers at or under a path, deepest first.
    std::vector<std::string> subtree(const std::string& path) const;
    // Identifiers of the entries whose parent is `parent`.
    std::vector<std::string> children(const std::string& parent) const;
    std::vector<std::string> ids() const;

    // Placements in the folder are noted here before they are made and
    // until the next save stores them, so that after a kill the next start
    // can tell them from the person's changes: `intended` is the entry as it
    // will be once placed, with the identity of what is placed. Quick (one
    // write, not synced): it outlives the process, not the machine.
    // A file or folder about to be removed for a deletion the Drive told is
    // noted the same way (`removed`), as the record holds it.
    void note(const Entry& intended, bool removed = false);
    struct Noted {
        Entry entry;
        bool removed = false;
    };
    // What was noted and not yet stored by a save, oldest first: for the
    // first start after the run that noted it only, so the next save (or
    // forget_noted, when nothing of it was taken in) empties the journal.
    std::vector<Noted> noted();
    void forget_noted();
    std::size_t size() const { return entries_.size(); }
    bool dirty() const { return !changed_.empty() || imported_.has_value(); }

private:
    struct Database;
    void clear();
    void unlink_indexes(const Entry& entry);
    tl::expected<void, std::string> read_database();
    tl::expected<void, std::string> import_former(const std::filesystem::path& former);
    tl::expected<void, std::string> open_for_writing();
    void set_aside();

    std::filesystem::path file_;
    std::unique_ptr<Database> db_;
    std::map<std::string, Entry> entries_;
    std::map<std::string, std::string> by_path_;
    std::map<std::string, std::set<std::string>> children_;
    // Identifiers whose row must be written or removed by the next save.
    std::set<std::string> changed_;
    // A former record taken in and not yet stored here.
    std::optional<std::filesystem::path> imported_;
    // The placing journal ("<file>-placing"), and whether it holds lines.
    int journal_ = -1;
    bool journaled_ = false;
};

// A record path no item in the folder can have, to move an item past others
// that hold each other's paths.
inline std::string aside_path(const std::string& id) { return std::string("\x01") + id; }

// Whether `path` is `base` or lies under it.
bool path_within(const std::string& path, const std::string& base);
std::optional<FileStat> stat_file(const std::filesystem::path& path);
// The identity of what `name` in the folder `dir` is, not following a link:
// a regular file's FileStat, a folder's inode and birth time; nothing for
// anything else or when it is missing. `folder`, when given, tells which.
std::optional<FileStat> identity_at(int dir, const char* name, bool* folder = nullptr);
// The same from what statx (with STATX_BTIME) answered.
FileStat identity_of(const struct statx& st);

}  // namespace korvane_drive_host
