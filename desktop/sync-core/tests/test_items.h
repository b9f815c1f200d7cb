/*
 * Shared helpers for tests: they build remote items with fixed default values, turn item ids into
 * plain strings for comparison, and read or write whole files. TempDir ties a directory's lifetime
 * to a scope, giving the file helpers a place to work.
 */
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <random>
#include <string>

#include "store.h"

namespace korvane_test {

using korvane_sync_core::model::Access;
using korvane_sync_core::model::ItemId;
using korvane_sync_core::model::Kind;
using korvane_sync_core::model::RemoteItem;

inline RemoteItem item(std::string id, std::optional<std::string> parent, std::string name,
                       Kind kind = Kind::File, std::string owner = "me") {
    RemoteItem r;
    r.id = ItemId(std::move(id));
    r.parent_id = std::move(parent);
    r.name = std::move(name);
    r.kind = kind;
    r.size = 10;
    // Only files get a content version; a folder keeps the field's default.
    if (kind == Kind::File) r.content_version = "c1";
    r.metadata_version = "m1";
    r.access = Access::Editor;
    r.owner_id = std::move(owner);
    return r;
}

inline RemoteItem folder(std::string id, std::optional<std::string> parent, std::string name) {
    return item(std::move(id), std::move(parent), std::move(name), Kind::Folder);
}

inline std::vector<std::string> texts(const std::vector<ItemId>& ids) {
    std::vector<std::string> out;
    for (const auto& id : ids) out.push_back(id.text());
    return out;
}

// Binary mode keeps the bytes unchanged. A file that can't be opened yields an empty string, just
// like an empty file.
inline std::string read_file(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

// Replaces existing content; the parent directory must already exist.
inline void write_file(const std::filesystem::path& path, std::string_view bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// A fresh directory below the system's temporary folder, removed at the end.
class TempDir {
public:
    TempDir() {
        std::random_device rd;
        // Two random numbers in the name make a clash between test runs unlikely.
        path_ = std::filesystem::temp_directory_path() / ("korvane-test-" + std::to_string(rd()) + std::to_string(rd()));
        std::filesystem::create_directories(path_);
    }
    ~TempDir() {
        // The error_code overload reports a failed removal without throwing, which matters inside
        // a destructor.
        std::error_code ec;
        std::filesystem::remove_all(path_, ec);
    }
    const std::filesystem::path& path() const { return path_; }

private:
    std::filesystem::path path_;
};

}  // namespace korvane_test
