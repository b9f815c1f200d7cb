#pragma once

// The host's own record of a domain's items: what each identifier is called,
// where it sits in the folder, the version our local copy holds, the newest
// version the service reported, and how the local file looked when it last
// matched that version. Kept as one JSON file, replaced whole by rename so a
// crash leaves either the old or the new record.

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <tl/expected.hpp>

namespace korvane_drive_host {

using Bytes = std::vector<std::uint8_t>;

// How a local file looked; a change of any field is a local edit.
struct FileStat {
    std::uint64_t size = 0;
    std::int64_t mtime_ns = 0;
    std::uint64_t inode = 0;
    bool operator==(const FileStat&) const = default;
};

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
    // Files only: the local file when it last matched content_version.
    std::optional<FileStat> stat;
};

class Record {
public:
    explicit Record(std::filesystem::path file) : file_(std::move(file)) {}

    // A missing file is an empty record; a damaged one is an error (the caller
    // starts over from an empty record and keeps the damaged file aside).
    tl::expected<void, std::string> load();
    // Writes a temporary file, syncs it and renames it over the record.
    tl::expected<void, std::string> save();

    const std::filesystem::path& file() const { return file_; }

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
    std::vector<std::string> ids() const;
    std::size_t size() const { return entries_.size(); }
    bool dirty() const { return dirty_; }

private:
    std::filesystem::path file_;
    std::map<std::string, Entry> entries_;
    std::map<std::string, std::string> by_path_;
    bool dirty_ = false;
};

// Whether `path` is `base` or lies under it.
bool path_within(const std::string& path, const std::string& base);
std::optional<FileStat> stat_file(const std::filesystem::path& path);

}  // namespace korvane_drive_host
