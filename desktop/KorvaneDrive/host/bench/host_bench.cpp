// First enumeration of a large Drive by korvane-drive's domain serving,
// against fetching the same listings alone with curl; and the memory it took.
// Prints `name value unit` lines. --quick: a tenth of the Drive.

#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include <curl/curl.h>
#include <nlohmann/json.hpp>

#include <korvane_platform/fileprovider/manager.h>
#include <korvane_platform/foundation/utf8.h>
#include <korvane_platform/keychain/keychain.h>

#include "FileProviderExtension.h"
#include "domain_host.h"
#include "workspace.h"

namespace fs = std::filesystem;
namespace fileprovider = korvane_platform::fileprovider;
namespace keychain = korvane_platform::keychain;
namespace kw = korvane_workspace;

namespace {

long peak_rss_kb() {
    rusage usage{};
    ::getrusage(RUSAGE_SELF, &usage);
    return usage.ru_maxrss;
}

std::size_t write_body(char* data, std::size_t size, std::size_t count, void* out) {
    static_cast<std::string*>(out)->append(data, size * count);
    return size * count;
}

// Lists every folder with plain HTTP requests over one connection; returns the items seen.
std::size_t curl_listings(const std::string& origin, const std::string& session) {
    CURL* curl = curl_easy_init();
    curl_slist* headers = curl_slist_append(nullptr, ("authorization: Bearer " + session).c_str());
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, write_body);
    std::size_t items = 0;
    std::vector<std::string> queue{"scope=personal"};
    while (!queue.empty()) {
        const std::string query = queue.back();
        queue.pop_back();
        std::string body;
        curl_easy_setopt(curl, CURLOPT_URL, (origin + "/files/api/v1/nodes?" + query).c_str());
        curl_easy_setopt(curl, CURLOPT_WRITEDATA, &body);
        if (curl_easy_perform(curl) != CURLE_OK) break;
        const auto json = nlohmann::json::parse(body, nullptr, false);
        const auto& list = json.is_object() && json.contains("items") ? json["items"] : json;
        if (!list.is_array()) break;
        for (const auto& node : list) {
            ++items;
            if (node.value("kind", "") == "folder") queue.push_back("parent_id=" + node.value("id", ""));
        }
    }
    curl_slist_free_all(headers);
    curl_easy_cleanup(curl);
    return items;
}

}  // namespace

int main(int argc, char** argv) {
    const bool quick = argc > 1 && std::strcmp(argv[1], "--quick") == 0;
    const int folders = quick ? 100 : 1000, per_folder = 10;

    std::random_device rd;
    const fs::path root = fs::temp_directory_path() / ("korvane-host-bench-" + std::to_string(rd()));
    for (const char* sub : {"home", "data", "run", "tmp"}) fs::create_directories(root / sub);
    ::setenv("HOME", (root / "home").c_str(), 1);
    ::setenv("XDG_DATA_HOME", (root / "data").c_str(), 1);
    ::setenv("XDG_RUNTIME_DIR", (root / "run").c_str(), 1);
    ::setenv("TMPDIR", (root / "tmp").c_str(), 1);
    ::setenv("KORVANE_KEYCHAIN", "file", 1);
    {
        kw::Workspace ws;
        auto alice = ws.add_user("Alice");
        for (int f = 0; f < folders; ++f) {
            const auto folder = ws.add_folder(alice.id, kw::Place::personal(), "folder " + std::to_string(f)).value();
            for (int i = 0; i < per_folder; ++i)
                ws.add_file(alice.id, kw::Place::folder(folder), "file " + std::to_string(i) + ".txt",
                            "content of " + std::to_string(f) + "/" + std::to_string(i));
        }
        korvane_drive::register_principal_class();
        auto manager = std::make_shared<fileprovider::InMemoryBackend>();
        fileprovider::Manager::set_backend(manager);
        const fileprovider::Domain domain{"127.0.0.1:" + std::to_string(ws.port()), "Korvane – 127"};
        manager->add_domain(domain);
        keychain::system().add(keychain::Item{"korvane.desktop.drive", ws.origin(), "KQ7RZ4M2XV.korvane.desktop", true,
                                              keychain::Accessible::AfterFirstUnlockThisDeviceOnly,
                                              korvane_platform::foundation::utf8_bytes(alice.refresh_token)});

        const auto curl_start = std::chrono::steady_clock::now();
        const std::size_t listed = curl_listings(ws.origin(), alice.session);
        const double curl_seconds =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - curl_start).count();

        const long rss_before = peak_rss_kb();
        korvane_drive_host::DomainHost::Options options;
        options.folder = root / "home" / "Korvane Drive" / domain.identifier;
        options.record_file = root / "data" / "korvane" / "drive-host" / "record.json";
        korvane_drive_host::DomainHost host(
            domain, fileprovider::PrincipalClassRegistry::make("KorvaneDrive.FileProviderExtension", domain), options,
            [](const std::string&) {});
        const auto start = std::chrono::steady_clock::now();
        const auto outcome = host.enumerate_all();
        const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        const std::size_t items = host.record().size();
        if (outcome != korvane_drive_host::Outcome::done) {
            std::fprintf(stderr, "bench_drive_host: the enumeration failed\n");
            return 1;
        }
        std::printf("drive_host_first_enumeration_items %zu items\n", items);
        std::printf("drive_host_first_enumeration %.0f items/s\n", items / seconds);
        std::printf("drive_host_curl_listings_only %.0f items/s\n", listed / curl_seconds);
        std::printf("drive_host_first_enumeration_peak_rss_growth %.1f MB\n", (peak_rss_kb() - rss_before) / 1024.0);
        std::printf("drive_host_peak_rss %.1f MB\n", peak_rss_kb() / 1024.0);
        fileprovider::Manager::set_backend(nullptr);
    }
    std::error_code ec;
    fs::remove_all(root, ec);
    return 0;
}
