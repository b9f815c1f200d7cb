// What the host tests share: private user folders, the host's log lines, a
// fixture that serves one domain of an in-process workspace service with
// the real extension, and readers of the folder and of what the service
// holds. Tests define KORVANE_DRIVE_PROGRAM for program.h.
#pragma once

#include <gtest/gtest.h>

#include <openssl/evp.h>
#include <sqlite3.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <korvane_platform/fileprovider/manager.h>
#include <korvane_platform/foundation/utf8.h>
#include <korvane_platform/keychain/keychain.h>

#include "FileProviderExtension.h"
#include "domain_host.h"
#include "files.h"
#include "secrets.h"
#include "user_folders.h"
#include "workspace.h"

namespace korvane_drive_host_test {

using korvane_drive_test::UserFolders;

namespace fs = std::filesystem;
namespace fileprovider = korvane_platform::fileprovider;
namespace foundation = korvane_platform::foundation;
namespace keychain = korvane_platform::keychain;
namespace kw = korvane_workspace;
using korvane_drive_host::DomainHost;
using korvane_drive_host::Outcome;

template <typename T>
T ok(kw::Result<T> result) {
    EXPECT_TRUE(result.has_value()) << (result ? "" : result.error().message);
    return std::move(result).value();
}

// Documents are links whose bytes name the service; trees compare them by kind.
inline bool is_doc_name(const std::string& name) {
    return name.ends_with(".korvanedoc") || name.ends_with(".korvanesheet") || name.ends_with(".korvaneslides");
}

// The same with documents shown by kind only, and only what lies in the
// three folders the Drive shows (whatever the host keeps beside them is its own).
inline std::map<std::string, std::string> comparable(const std::map<std::string, std::string>& files) {
    std::map<std::string, std::string> out;
    for (const auto& [path, bytes] : files) {
        const std::string top = path.substr(0, path.find('/'));
        if (top != "My drive" && top != "Company drive" && top != "Shared with me") continue;
        out[path] = is_doc_name(path) && bytes != "<dir>" ? "<doc>" : bytes;
    }
    return out;
}

// Paths and sizes only: a mismatch of large files reads in a line each.
inline std::string sizes(const std::map<std::string, std::string>& files) {
    std::string out;
    for (const auto& [path, bytes] : files) out += path + " (" + std::to_string(bytes.size()) + ")\n";
    return out;
}

// Bytes that don't repeat, so a piece out of place shows.
inline std::string pattern(std::size_t size, unsigned seed) {
    std::mt19937 random(seed);
    std::string out(size, '\0');
    for (auto& c : out) c = static_cast<char>(random());
    return out;
}

inline std::string sha256_hex(std::string_view bytes) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    EVP_Digest(bytes.data(), bytes.size(), digest, &length, EVP_sha256(), nullptr);
    static const char* const HEX = "0123456789abcdef";
    std::string out;
    for (unsigned int i = 0; i < length; ++i) {
        out += HEX[digest[i] >> 4];
        out += HEX[digest[i] & 15];
    }
    return out;
}

// What the service holds, read from its store as another person would see
// it through the files API: one user's Drive as paths, and the contents of
// every version of every live item.
class ServiceState {
public:
    ServiceState(const fs::path& data_dir, const std::string& user) {
        sqlite3* db = nullptr;
        const auto file = data_dir / "workspace.db";
        if (sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
            ADD_FAILURE() << "can't read the service's store " << file;
            sqlite3_close(db);
            return;
        }
        auto text = [](sqlite3_stmt* q, int column) {
            const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(q, column));
            return p ? std::string(p, static_cast<std::size_t>(sqlite3_column_bytes(q, column))) : std::string();
        };
        sqlite3_stmt* q = nullptr;
        sqlite3_prepare_v2(db, "SELECT id, parent_id, kind, name, owner, company, trashed FROM nodes", -1, &q, nullptr);
        while (q && sqlite3_step(q) == SQLITE_ROW) {
            Node node;
            node.parent = sqlite3_column_type(q, 1) == SQLITE_NULL ? std::string() : text(q, 1);
            node.kind = sqlite3_column_int(q, 2);
            node.name = text(q, 3);
            node.owner = text(q, 4);
            node.company = sqlite3_column_int(q, 5) != 0;
            node.trashed = sqlite3_column_int(q, 6) != 0;
            nodes_[text(q, 0)] = std::move(node);
        }
        sqlite3_finalize(q);
        sqlite3_prepare_v2(db, "SELECT node_id, id, hash FROM versions ORDER BY node_id, seq", -1, &q, nullptr);
        while (q && sqlite3_step(q) == SQLITE_ROW) {
            auto it = nodes_.find(text(q, 0));
            if (it == nodes_.end()) continue;
            it->second.versions.push_back(text(q, 1));
            it->second.hashes.push_back(text(q, 2));
        }
        sqlite3_finalize(q);
        sqlite3_close(db);
        blobs_ = data_dir / "blobs";
        user_ = user;
    }

    bool live(const std::string& id) const {
        for (auto it = nodes_.find(id); it != nodes_.end(); it = nodes_.find(it->second.parent))
            if (it->second.trashed) return false;
        return nodes_.count(id) > 0;
    }

    // The user's own Drive and the company drive as the folder shows them.
    std::map<std::string, std::string> tree() const {
        std::map<std::string, std::string> out{
            {"My drive", "<dir>"}, {"Company drive", "<dir>"}, {"Shared with me", "<dir>"}};
        for (const auto& [id, node] : nodes_) {
            if (!live(id)) continue;
            auto path = path_of(id);
            if (!path) continue;
            if (node.kind == 0)
                out[*path] = "<dir>";
            else if (node.kind == 1)
                out[*path] = node.versions.empty() ? std::string() : read(blobs_ / node.versions.back());
            else
                out[*path] = "<doc>";
        }
        return out;
    }

    // tree() with each item kept where the Drive holds several under one name.
    std::multimap<std::string, std::string> listing() const {
        std::multimap<std::string, std::string> out{
            {"My drive", "<dir>"}, {"Company drive", "<dir>"}, {"Shared with me", "<dir>"}};
        for (const auto& [id, node] : nodes_) {
            if (!live(id)) continue;
            if (auto path = path_of(id))
                out.emplace(*path, node.kind == 0   ? std::string("<dir>")
                                   : node.kind != 1 ? std::string("<doc>")
                                   : node.versions.empty() ? std::string()
                                                           : read(blobs_ / node.versions.back()));
        }
        return out;
    }

    struct Item {
        std::string id, path;
        bool folder = false;
        std::string owner;
        // In the trash itself, not only inside a folder there.
        bool trashed = false;
    };
    // Every live item the user sees, with its path.
    std::vector<Item> items() const {
        std::vector<Item> out;
        for (const auto& [id, node] : nodes_) {
            if (!live(id)) continue;
            if (auto path = path_of(id)) out.push_back({id, *path, node.kind == 0, node.owner});
        }
        return out;
    }
    // Every item of the user's Drive, live or in the trash, where it is or was.
    std::vector<Item> every() const {
        std::vector<Item> out;
        for (const auto& [id, node] : nodes_)
            if (auto path = path_of(id)) out.push_back({id, *path, node.kind == 0, node.owner, node.trashed});
        return out;
    }
    // The folder the item is in, by id ("" at a top).
    std::string parent_of(const std::string& id) const {
        const auto it = nodes_.find(id);
        return it == nodes_.end() ? std::string() : it->second.parent;
    }

    // Hashes of every version of every live file.
    std::set<std::string> live_hashes() const {
        std::set<std::string> out;
        for (const auto& [id, node] : nodes_)
            if (live(id)) out.insert(node.hashes.begin(), node.hashes.end());
        return out;
    }

private:
    struct Node {
        std::string parent, name, owner;
        int kind = 0;
        bool company = false, trashed = false;
        std::vector<std::string> versions, hashes;
    };

    std::optional<std::string> path_of(const std::string& id) const {
        const auto it = nodes_.find(id);
        if (it == nodes_.end()) return std::nullopt;
        const Node& node = it->second;
        std::string name = node.name;
        if (node.kind == 2) name += ".korvanedoc";
        if (node.kind == 3) name += ".korvanesheet";
        if (node.kind == 4) name += ".korvaneslides";
        if (node.parent.empty()) {
            if (node.company) return "Company drive/" + name;
            if (node.owner == user_) return "My drive/" + name;
            return std::nullopt;
        }
        auto parent = path_of(node.parent);
        if (!parent) return std::nullopt;
        return *parent + "/" + name;
    }

    std::map<std::string, Node> nodes_;
    fs::path blobs_;
    std::string user_;
};

class Lines {
public:
    void add(const std::string& line) {
        std::lock_guard lock(mutex_);
        lines_.push_back(line);
        changed_.notify_all();
    }
    // Waits for a line containing `text` (bounded, so a fault fails instead of hanging).
    bool wait_for(const std::string& text, std::chrono::seconds within = std::chrono::seconds(30)) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, within, [&] {
            return std::any_of(lines_.begin(), lines_.end(),
                               [&](const auto& l) { return l.find(text) != std::string::npos; });
        });
    }
    bool any(const std::string& text) {
        std::lock_guard lock(mutex_);
        return std::any_of(lines_.begin(), lines_.end(),
                           [&](const auto& l) { return l.find(text) != std::string::npos; });
    }
    std::vector<std::string> all() {
        std::lock_guard lock(mutex_);
        return lines_;
    }
    std::string text() {
        std::string out;
        for (const auto& line : all()) out += line + "\n";
        return out;
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<std::string> lines_;
};

// One domain of the workspace service, served by a DomainHost over the real
// extension, with Alice signed in and Bob as the other person.
class DriveHostFixture : public testing::Test {
protected:
    void SetUp() override {
        korvane_drive::register_principal_class();
        fileprovider::Manager::set_backend(manager_);
        manager_->add_domain(domain_);
        ASSERT_EQ(keychain::system().add(keychain::Item{"korvane.desktop.drive", ws_.origin(),
                                                        "KQ7RZ4M2XV.korvane.desktop", true,
                                                        keychain::Accessible::AfterFirstUnlockThisDeviceOnly,
                                                        foundation::utf8_bytes(alice_.refresh_token)}),
                  keychain::errSecSuccess);
    }
    void TearDown() override {
        host_.reset();
        fileprovider::Manager::set_backend(nullptr);
        note_refresh_token();
        secrets_.add(alice_.refresh_token);
        secrets_.add_log(ws_.request_log());
        for (const auto& line : lines_.all()) EXPECT_EQ(secrets_.found_in(line), "") << "a line carries it";
        for (const auto& output : outputs_) EXPECT_EQ(secrets_.found_in(output), "") << "korvane-drive printed it";
    }

    // The refresh token as the last rotation left it in the keychain.
    void note_refresh_token() {
        auto token = keychain::system().copy_matching(
            keychain::Query{"korvane.desktop.drive", ws_.origin(), "KQ7RZ4M2XV.korvane.desktop", true});
        if (token) secrets_.add(std::string(token->begin(), token->end()));
    }
    // The log's credentials are kept for the check at the end.
    void clear_request_log() {
        secrets_.add_log(ws_.request_log());
        ws_.clear_request_log();
    }
    // For a korvane-drive program: what it printed is checked at the end.
    std::function<void(const std::string&)> checked_output() {
        return [this](const std::string& output) {
            note_refresh_token();
            outputs_.push_back(output);
        };
    }

    virtual DomainHost::Options options() const {
        DomainHost::Options o;
        o.folder = folder();
        o.record_file = record_file();
        o.settle = std::chrono::milliseconds(0);
        return o;
    }
    // A new host over the same folder and record, as after a restart.
    DomainHost& restart() { return restart(options()); }
    DomainHost& restart(const DomainHost::Options& o) {
        host_.reset();
        note_refresh_token();
        auto extension = fileprovider::PrincipalClassRegistry::make("KorvaneDrive.FileProviderExtension", domain_);
        if (wrap_extension_) extension = wrap_extension_(std::move(extension));
        host_ = std::make_unique<DomainHost>(domain_, std::move(extension), o,
                                             [this](const std::string& line) { lines_.add(line); });
        return *host_;
    }
    DomainHost& host() { return host_ ? *host_ : restart(); }
    fs::path folder() const { return folders_.root() / "home" / "Korvane Drive" / domain_.identifier; }
    virtual fs::path record_file() const { return folders_.root() / "data" / "korvane" / "drive-host" / "record.json"; }
    fs::path mine() const { return folder() / "My drive"; }
    fs::path company() const { return folder() / "Company drive"; }

    // Changes, and the listings the extension asks for by signal, as the system answers them.
    // With `expect_done` false the outcomes are left to the caller's checks
    // of the folder and the service.
    void follow_signals(bool expect_done = true) {
        const auto changes = host().enumerate_changes();
        if (expect_done) {
            EXPECT_EQ(changes, Outcome::done) << lines_.text();
        }
        fileprovider::Manager::wait_for_pending_requests();
        std::size_t done = handled_;
        auto signals = manager_->signals();
        for (; done < signals.size(); ++done) {
            const auto listed = host().list_container(signals[done].container);
            if (expect_done) {
                EXPECT_EQ(listed, Outcome::done) << lines_.text();
            }
        }
        handled_ = done;
    }
    // Requests that change the Drive (sign-in calls aside).
    std::vector<std::string> drive_writes() {
        std::vector<std::string> out;
        for (const auto& entry : ws_.request_log()) {
            if (entry.method == "GET" || entry.target.rfind("/oauth/", 0) == 0 ||
                entry.target.rfind("/api/v1/desktop/", 0) == 0 || entry.target.rfind("/files/api/v1/auth/", 0) == 0)
                continue;
            out.push_back(entry.method + " " + entry.target);
        }
        return out;
    }
    // Whether any request so far matched a method and a piece of its target.
    bool requested(const std::string& method, const std::string& target) {
        for (const auto& entry : ws_.request_log())
            if (entry.method == method && entry.target.find(target) != std::string::npos) return true;
        return false;
    }
    std::string requests() {
        std::string out;
        for (const auto& entry : ws_.request_log())
            out += entry.method + " " + entry.target + " " + std::to_string(entry.status) + "\n";
        return out;
    }
    std::string version_of(const std::string& id) {
        return ok(ws_.node_as(alice_.id, id)).at("current_version_id").get<std::string>();
    }
    bool live(const std::string& id) { return ws_.node_as(alice_.id, id).has_value(); }
    ServiceState service() const { return ServiceState(ws_.data_dir(), alice_.id); }
    // The folder as paths and bytes, documents by kind, for comparing with service().tree().
    std::map<std::string, std::string> local() const { return comparable(tree(folder())); }
    // Whether some file in the folder holds exactly these bytes.
    bool in_folder(const std::string& bytes) const {
        for (const auto& [path, got] : tree(folder()))
            if (got == bytes) return true;
        return false;
    }
    bool at_service(const std::string& bytes) const { return service().live_hashes().count(sha256_hex(bytes)) > 0; }

    UserFolders folders_;
    kw::Workspace ws_;
    kw::SeededUser alice_ = ws_.add_user("Alice");
    kw::SeededUser bob_ = ws_.add_user("Bob");
    fileprovider::Domain domain_{"127.0.0.1:" + std::to_string(ws_.port()), "Korvane – 127"};
    std::shared_ptr<fileprovider::InMemoryBackend> manager_ = std::make_shared<fileprovider::InMemoryBackend>();
    Lines lines_;
    std::unique_ptr<DomainHost> host_;
    // Stands between the host and the real extension, where a test needs
    // answers the service can't be made to give.
    std::function<std::shared_ptr<fileprovider::ReplicatedExtension>(std::shared_ptr<fileprovider::ReplicatedExtension>)>
        wrap_extension_;
    std::size_t handled_ = 0;
    Secrets secrets_;
    std::vector<std::string> outputs_;
};

}  // namespace korvane_drive_host_test
