// A private home, configuration, data, runtime and temporary folder and the
// file keychain, for a test or a benchmark: set before anything reads them
// (a child started later inherits them), put back as they were and removed
// at the end, so nothing of the user's own is read or written.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <random>
#include <string>
#include <vector>

namespace korvane_drive_test {

class UserFolders {
public:
    explicit UserFolders(const std::string& prefix = "korvane-host-") {
        for (const char* name : VARIABLES) {
            const char* value = std::getenv(name);
            saved_.emplace_back(value ? std::optional<std::string>(value) : std::nullopt);
        }
        std::random_device rd;
        root_ = std::filesystem::temp_directory_path() / (prefix + std::to_string(rd()) + std::to_string(rd()));
        for (const char* sub : {"home", "config", "data", "run", "tmp"}) std::filesystem::create_directories(root_ / sub);
        std::filesystem::permissions(root_ / "run", std::filesystem::perms::owner_all);
        ::setenv("HOME", (root_ / "home").c_str(), 1);
        ::setenv("XDG_CONFIG_HOME", (root_ / "config").c_str(), 1);
        ::setenv("XDG_DATA_HOME", (root_ / "data").c_str(), 1);
        ::unsetenv("XDG_CACHE_HOME");
        ::unsetenv("XDG_STATE_HOME");
        ::setenv("XDG_RUNTIME_DIR", (root_ / "run").c_str(), 1);
        ::setenv("TMPDIR", (root_ / "tmp").c_str(), 1);
        ::setenv("KORVANE_KEYCHAIN", "file", 1);
    }
    ~UserFolders() {
        std::error_code ec;
        std::filesystem::remove_all(root_, ec);
        for (std::size_t i = 0; i < saved_.size(); ++i) {
            if (saved_[i])
                ::setenv(VARIABLES[i], saved_[i]->c_str(), 1);
            else
                ::unsetenv(VARIABLES[i]);
        }
    }
    UserFolders(const UserFolders&) = delete;
    UserFolders& operator=(const UserFolders&) = delete;
    const std::filesystem::path& root() const { return root_; }

private:
    static constexpr const char* VARIABLES[] = {"HOME",           "XDG_CONFIG_HOME", "XDG_DATA_HOME",
                                                "XDG_CACHE_HOME", "XDG_STATE_HOME",  "XDG_RUNTIME_DIR",
                                                "TMPDIR",         "KORVANE_KEYCHAIN"};
    std::vector<std::optional<std::string>> saved_;
    std::filesystem::path root_;
};

}  // namespace korvane_drive_test
