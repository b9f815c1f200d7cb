// Readers and writers of the folders the host tests look at, shared with
// the tests that run korvane-drive beside korvane-desktop.
#pragma once

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>

namespace korvane_drive_host_test {

namespace fs = std::filesystem;

inline std::string read(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

inline void write(const fs::path& path, std::string_view bytes) { std::ofstream(path, std::ios::binary) << bytes; }

// Every file under a folder with its bytes, by relative path; links are
// shown as links and not followed.
inline std::map<std::string, std::string> tree(const fs::path& root) {
    std::map<std::string, std::string> out;
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(root, ec); !ec && it != fs::recursive_directory_iterator();
         it.increment(ec)) {
        const auto relative = it->path().lexically_relative(root).generic_string();
        if (it->is_symlink())
            out[relative] = "<link>";
        else if (it->is_directory())
            out[relative] = "<dir>";
        else
            out[relative] = read(it->path());
    }
    return out;
}

// Polls until `done` holds (bounded, so a fault fails instead of hanging).
template <typename F>
bool eventually(F done, std::chrono::seconds within = std::chrono::seconds(60)) {
    const auto until = std::chrono::steady_clock::now() + within;
    while (!done()) {
        if (std::chrono::steady_clock::now() > until) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

}  // namespace korvane_drive_host_test
