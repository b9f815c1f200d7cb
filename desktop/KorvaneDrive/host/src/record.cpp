#include "record.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <iterator>

#include <nlohmann/json.hpp>

namespace korvane_drive_host {
namespace {

std::string hex(const Bytes& bytes) {
    static constexpr char DIGITS[] = "0123456789abcdef";
    std::string out;
    out.reserve(bytes.size() * 2);
    for (auto b : bytes) {
        out.push_back(DIGITS[b >> 4]);
        out.push_back(DIGITS[b & 15]);
    }
    return out;
}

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

bool write_all(int fd, const std::string& bytes) {
    std::size_t done = 0;
    while (done < bytes.size()) {
        ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        done += static_cast<std::size_t>(n);
    }
    return true;
}

}  // namespace

bool path_within(const std::string& path, const std::string& base) {
    if (base.empty()) return true;
    return path == base || (path.size() > base.size() && path.compare(0, base.size(), base) == 0 &&
                            path[base.size()] == '/');
}

std::optional<FileStat> stat_file(const std::filesystem::path& path) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
    return FileStat{static_cast<std::uint64_t>(st.st_size),
                    static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec,
                    static_cast<std::uint64_t>(st.st_ino)};
}

tl::expected<void, std::string> Record::load() {
    entries_.clear();
    by_path_.clear();
    dirty_ = false;
    std::ifstream in(file_, std::ios::binary);
    if (!in) return {};
    try {
        const auto json = nlohmann::json::parse(in);
        if (json.at("format").get<int>() != 1) return tl::unexpected(std::string("unknown record format"));
        for (const auto& j : json.at("items")) {
            Entry e;
            e.id = j.at("id").get<std::string>();
            e.parent = j.at("parent").get<std::string>();
            e.name = j.at("name").get<std::string>();
            e.path = j.at("path").get<std::string>();
            e.folder = j.at("folder").get<bool>();
            e.content_version = unhex(j.at("content").get<std::string>());
            e.metadata_version = unhex(j.at("metadata").get<std::string>());
            e.remote_content_version = unhex(j.at("remote").get<std::string>());
            if (j.contains("stat")) {
                const auto& s = j.at("stat");
                e.stat = FileStat{s.at(0).get<std::uint64_t>(), s.at(1).get<std::int64_t>(), s.at(2).get<std::uint64_t>()};
            }
            put(std::move(e));
        }
    } catch (const std::exception& error) {
        entries_.clear();
        by_path_.clear();
        return tl::unexpected(std::string("the item record is damaged: ") + error.what());
    }
    dirty_ = false;
    return {};
}

tl::expected<void, std::string> Record::save() {
    nlohmann::json items = nlohmann::json::array();
    for (const auto& [id, e] : entries_) {
        nlohmann::json j{{"id", e.id},
                         {"parent", e.parent},
                         {"name", e.name},
                         {"path", e.path},
                         {"folder", e.folder},
                         {"content", hex(e.content_version)},
                         {"metadata", hex(e.metadata_version)},
                         {"remote", hex(e.remote_content_version)}};
        if (e.stat) j["stat"] = {e.stat->size, e.stat->mtime_ns, e.stat->inode};
        items.push_back(std::move(j));
    }
    const std::string text = nlohmann::json{{"format", 1}, {"items", std::move(items)}}.dump() + "\n";
    std::error_code ec;
    std::filesystem::create_directories(file_.parent_path(), ec);
    const auto temporary = file_.string() + ".tmp";
    const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) return tl::unexpected("can't write the item record: " + std::string(std::strerror(errno)));
    const bool written = write_all(fd, text) && ::fsync(fd) == 0;
    ::close(fd);
    if (!written || ::rename(temporary.c_str(), file_.c_str()) != 0) {
        const std::string reason = std::strerror(errno);
        ::unlink(temporary.c_str());
        return tl::unexpected("can't write the item record: " + reason);
    }
    const int dir = ::open(file_.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir >= 0) {
        ::fsync(dir);
        ::close(dir);
    }
    dirty_ = false;
    return {};
}

Entry* Record::find(const std::string& id) {
    auto it = entries_.find(id);
    return it == entries_.end() ? nullptr : &it->second;
}

Entry* Record::at_path(const std::string& path) {
    auto it = by_path_.find(path);
    return it == by_path_.end() ? nullptr : find(it->second);
}

void Record::put(Entry entry) {
    if (auto* old = find(entry.id)) {
        auto it = by_path_.find(old->path);
        if (it != by_path_.end() && it->second == entry.id) by_path_.erase(it);
    }
    by_path_[entry.path] = entry.id;
    entries_[entry.id] = std::move(entry);
    dirty_ = true;
}

void Record::erase(const std::string& id) {
    auto it = entries_.find(id);
    if (it == entries_.end()) return;
    auto p = by_path_.find(it->second.path);
    if (p != by_path_.end() && p->second == id) by_path_.erase(p);
    entries_.erase(it);
    dirty_ = true;
}

void Record::rekey(const std::string& old_id, const std::string& new_id) {
    auto* e = find(old_id);
    if (!e || old_id == new_id) return;
    Entry moved = *e;
    erase(old_id);
    moved.id = new_id;
    for (auto& [id, child] : entries_)
        if (child.parent == old_id) child.parent = new_id;
    put(std::move(moved));
}

void Record::move(const std::string& id, const std::string& new_path) {
    auto* e = find(id);
    if (!e) return;
    const std::string old_path = e->path;
    if (old_path == new_path) return;
    for (const auto& child_id : subtree(old_path)) {
        Entry child = *find(child_id);
        child.path = new_path + child.path.substr(old_path.size());
        erase(child_id);
        put(std::move(child));
    }
}

std::vector<std::string> Record::subtree(const std::string& path) const {
    std::vector<std::pair<std::string, std::string>> found;
    for (const auto& [p, id] : by_path_)
        if (path_within(p, path)) found.emplace_back(p, id);
    std::sort(found.begin(), found.end(), [](const auto& a, const auto& b) { return a.first.size() > b.first.size(); });
    std::vector<std::string> out;
    for (auto& f : found) out.push_back(std::move(f.second));
    return out;
}

std::vector<std::string> Record::ids() const {
    std::vector<std::string> out;
    for (const auto& [id, e] : entries_) out.push_back(id);
    return out;
}

}  // namespace korvane_drive_host
