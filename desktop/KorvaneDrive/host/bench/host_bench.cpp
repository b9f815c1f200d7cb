// korvane-drive's domain serving at scale. Prints `name value unit` lines,
// each figure the median of interleaved rounds:
// - the first enumeration of a Drive of files in folders, against the same
//   listings and downloads made with plain libcurl over one connection, each
//   file written to a temporary file and renamed into place;
// - 300 new local files sent, in a large Drive against a small one: what
//   one change costs should not grow with the Drive.
// --quick: a tenth of the Drives, 100 new files, fewer rounds.

#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include <curl/curl.h>
#include <nlohmann/json.hpp>

#include <korvane_platform/fileprovider/manager.h>
#include <korvane_platform/foundation/utf8.h>
#include <korvane_platform/keychain/keychain.h>

#include "FileProviderExtension.h"
#include "Shared.h"
#include "domain_host.h"
#include "workspace.h"

namespace fs = std::filesystem;
namespace fileprovider = korvane_platform::fileprovider;
namespace keychain = korvane_platform::keychain;
namespace kw = korvane_workspace;
using Clock = std::chrono::steady_clock;

namespace {

// On Linux ru_maxrss is in kB. It is a high-water mark that never falls, so a difference of two
// readings shows only growth beyond the earlier peak.
long peak_rss_kb() {
    rusage usage{};
    ::getrusage(RUSAGE_SELF, &usage);
    return usage.ru_maxrss;
}

double seconds_since(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

// Takes a copy, so the caller's samples keep their order. {3, 1, 2} gives 2, and {4, 1, 2, 3}
// gives (2 + 3) / 2 = 2.5. values must not be empty.
double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    const std::size_t n = values.size();
    return n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

[[noreturn]] void fail(const std::string& what) {
    std::fprintf(stderr, "bench_drive_host: %s\n", what.c_str());
    std::exit(1);
}

// libcurl may deliver a body in several pieces, so each is appended. Returning anything but size *
// count would make it abort the transfer.
std::size_t append_body(char* data, std::size_t size, std::size_t count, void* out) {
    static_cast<std::string*>(out)->append(data, size * count);
    return size * count;
}

// write() may take only part of the data, so the loop goes on from where it stopped. On an error
// the 0 returned differs from the size libcurl offered, which fails the transfer and is seen as a
// failed download.
std::size_t write_file(char* data, std::size_t size, std::size_t count, void* out) {
    const int fd = *static_cast<int*>(out);
    std::size_t done = 0;
    while (done < size * count) {
        const ssize_t n = ::write(fd, data + done, size * count - done);
        if (n <= 0) return 0;
        done += static_cast<std::size_t>(n);
    }
    return done;
}

// The reference: every listing, and every file downloaded into a temporary
// file beside its place and renamed there, over one connection. Returns the
// items listed.
std::size_t curl_enumeration(const std::string& origin, const std::string& session, const fs::path& into) {
    // One handle serves all the requests, which lets libcurl keep the connection open and use it
    // again.
    CURL* curl = curl_easy_init();
    // libcurl keeps a pointer to this list, not a copy, so it is freed only after the last
    // transfer.
    curl_slist* headers = curl_slist_append(nullptr, ("authorization: Bearer " + session).c_str());
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
    std::size_t items = 0;
    struct Listing {
        std::string url;
        fs::path folder;
    };
    const std::string api = origin + "/files/api/v1";
    // Used as a stack: the entry added last is listed first. The order changes neither the items
    // counted nor where they land.
    std::vector<Listing> queue{{api + "/nodes?scope=personal", into / "My drive"},
                               {api + "/nodes?scope=shared", into / "Company drive"},
                               {api + "/shared-with-me", into / "Shared with me"}};
    while (!queue.empty()) {
        // A copy, because pop_back destroys the entry and a later push_back may move the others.
        const Listing listing = queue.back();
        queue.pop_back();
        fs::create_directories(listing.folder);
        std::string body;
        curl_easy_setopt(curl, CURLOPT_URL, listing.url.c_str());
        // Set again for every listing, since the downloads of the previous one left the handle
        // writing to a file descriptor.
        curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, append_body);
        curl_easy_setopt(curl, CURLOPT_WRITEDATA, &body);
        if (curl_easy_perform(curl) != CURLE_OK) fail("a reference listing failed");
        // Parsing without exceptions turns a malformed body into a discarded value, which is no
        // array and so fails below.
        const auto json = nlohmann::json::parse(body, nullptr, false);
        // Accepts both a bare array and an object that holds it under "items".
        const auto& list = json.is_object() && json.contains("items") ? json["items"] : json;
        if (!list.is_array()) fail("a reference listing is not a list");
        for (const auto& node : list) {
            // Folders count as well as files: the seeded tree of 1,000 folders with 10 files each
            // gives 11,000.
            ++items;
            const std::string id = node.value("id", "");
            const fs::path target = listing.folder / node.value("name", "");
            if (node.value("kind", "") == "folder") {
                queue.push_back({api + "/nodes?parent_id=" + id, target});
                continue;
            }
            // In the same folder as the target, so the rename stays within one file system. The id
            // keeps the temporary names apart.
            const fs::path temporary = listing.folder / (".download-" + id);
            int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
            if (fd < 0) fail("can't write a reference download");
            curl_easy_setopt(curl, CURLOPT_URL, (api + "/nodes/" + id + "/download").c_str());
            curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, write_file);
            curl_easy_setopt(curl, CURLOPT_WRITEDATA, &fd);
            // The result is kept until the descriptor is closed, so it is closed whether or not
            // the transfer worked. A failed download is never renamed into place.
            const bool got = curl_easy_perform(curl) == CURLE_OK;
            ::close(fd);
            if (!got || ::rename(temporary.c_str(), target.c_str()) != 0) fail("a reference download failed");
        }
    }
    curl_slist_free_all(headers);
    curl_easy_cleanup(curl);
    return items;
}

// One seeded Drive: a workspace with a user whose Drive holds `folders`
// folders of `per_folder` files, registered as a domain with its sign-in.
struct Drive {
    // The members below are already initialized here, so the workspace is up and the user exists
    // before the first folder is added.
    Drive(fileprovider::InMemoryBackend& manager, int folders, int per_folder) {
        for (int f = 0; f < folders; ++f) {
            const auto folder = ws.add_folder(alice.id, kw::Place::personal(), "folder " + std::to_string(f)).value();
            for (int i = 0; i < per_folder; ++i)
                ws.add_file(alice.id, kw::Place::folder(folder), "file " + std::to_string(i) + ".txt",
                            "content of " + std::to_string(f) + "/" + std::to_string(i));
        }
        manager.add_domain(domain);
        keychain::system().add(keychain::Item{"korvane.desktop.drive", ws.origin(), "KQ7RZ4M2XV.korvane.desktop", true,
                                              keychain::Accessible::AfterFirstUnlockThisDeviceOnly,
                                              korvane_platform::foundation::utf8_bytes(alice.refresh_token)});
    }

    // A host over a new folder, record and engine store: a first start.
    std::unique_ptr<korvane_drive_host::DomainHost> first_start(const fs::path& root, const std::string& name) {
        // The previous host must be gone before the folder, record and store it works on are
        // deleted.
        host.reset();
        std::error_code ec;
        if (const auto store = korvane_drive::Shared::store_path(domain.identifier))
            fs::remove_all(fs::path(*store).parent_path(), ec);
        // On the first round there is nothing to remove, and the error code keeps that or a
        // failure from throwing.
        fs::remove_all(root / name, ec);
        fs::remove(root / (name + ".db"), ec);
        korvane_drive_host::DomainHost::Options options;
        options.folder = root / name;
        options.record_file = root / (name + ".db");
        return std::make_unique<korvane_drive_host::DomainHost>(
            domain, fileprovider::PrincipalClassRegistry::make("KorvaneDrive.FileProviderExtension", domain), options,
            [](const std::string&) {});
    }

    // The order of these members matters: alice is made in ws, and domain takes its port. host
    // comes last, so it is destroyed first, while the workspace still exists. Two Drives alive
    // together have different ports and therefore different domain identifiers.
    kw::Workspace ws;
    kw::SeededUser alice = ws.add_user("Alice");
    fileprovider::Domain domain{"127.0.0.1:" + std::to_string(ws.port()), "Korvane – 127"};
    std::unique_ptr<korvane_drive_host::DomainHost> host;
};

}  // namespace

int main(int argc, char** argv) {
    const bool quick = argc > 1 && std::strcmp(argv[1], "--quick") == 0;
    // Divides the folder counts only: with --quick the large Drive has 100 folders and 1,000
    // files, the small one 10 folders and 100 files.
    const int scale = quick ? 10 : 1;
    const int enumeration_rounds = 3, change_rounds = quick ? 3 : 5, new_files = quick ? 100 : 300;

    std::random_device rd;
    const fs::path root = fs::temp_directory_path() / ("korvane-host-bench-" + std::to_string(rd()));
    // These exist before the environment points at them, and all of it is set before any domain,
    // keychain or host is made, so the run keeps to its own folder.
    for (const char* sub : {"home", "data", "run", "tmp"}) fs::create_directories(root / sub);
    ::setenv("HOME", (root / "home").c_str(), 1);
    ::setenv("XDG_DATA_HOME", (root / "data").c_str(), 1);
    ::setenv("XDG_RUNTIME_DIR", (root / "run").c_str(), 1);
    ::setenv("TMPDIR", (root / "tmp").c_str(), 1);
    ::setenv("KORVANE_KEYCHAIN", "file", 1);
    const fs::path drives = root / "home" / "Korvane Drive";
    {
        // first_start asks the registry for the extension by its class name, so the class is
        // registered before any host is made.
        korvane_drive::register_principal_class();
        auto manager = std::make_shared<fileprovider::InMemoryBackend>();
        fileprovider::Manager::set_backend(manager);
        // 10,000 files in 1,000 folders, and a Drive a tenth of that.
        Drive big(*manager, 1000 / scale, 10);
        Drive small(*manager, 100 / scale, 10);

        // First enumerations of the large Drive, interleaved with the reference.
        std::vector<double> host_seconds, curl_seconds;
        std::size_t listed = 0;
        long rss_growth_kb = 0;
        for (int round = 0; round < enumeration_rounds; ++round) {
            // Clearing the old state and constructing the host happen before the clock starts, so
            // only the enumeration is timed. The host is then kept in big, and the one from the
            // last round serves the local changes below.
            auto host_round = [&] {
                auto host = big.first_start(drives, "big");
                const long rss_before = peak_rss_kb();
                const auto start = Clock::now();
                if (host->enumerate_all() != korvane_drive_host::Outcome::done) fail("the enumeration failed");
                host_seconds.push_back(seconds_since(start));
                // Keeps the largest growth of the rounds. As the peak never falls, a later round
                // adds something only if it goes beyond all before it.
                rss_growth_kb = std::max(rss_growth_kb, peak_rss_kb() - rss_before);
                big.host = std::move(host);
            };
            auto curl_round = [&] {
                const fs::path into = root / "curl";
                std::error_code ec;
                // Removed outside the timing, before and after, so each reference run writes into
                // an empty place.
                fs::remove_all(into, ec);
                const auto start = Clock::now();
                listed = curl_enumeration(big.ws.origin(), big.alice.session, into);
                curl_seconds.push_back(seconds_since(start));
                fs::remove_all(into, ec);
            };
            // Rounds 0 and 2 run the host first and round 1 runs curl first, so warm caches don't
            // always favour the same side.
            if (round % 2) {
                curl_round();
                host_round();
            } else {
                host_round();
                curl_round();
            }
        }
        // Both rates divide by the count from the reference listing, so their ratio is really one
        // of times: above 1 means the host was faster. 11,000 items in 5.5 s would be 2,000
        // items/s.
        const double host_rate = listed / median(host_seconds), curl_rate = listed / median(curl_seconds);
        std::printf("drive_host_first_enumeration_items %zu items\n", listed);
        std::printf("drive_host_first_enumeration %.0f items/s\n", host_rate);
        std::printf("drive_host_first_enumeration_curl %.0f items/s\n", curl_rate);
        std::printf("drive_host_first_enumeration_vs_curl %.2f x\n", host_rate / curl_rate);
        std::printf("drive_host_first_enumeration_peak_rss_growth %.1f MB\n", rss_growth_kb / 1024.0);

        // New local files sent, in the large Drive (enumerated above) and the small one.
        small.host = small.first_start(drives, "small");
        // Not timed. It puts "folder 0" of the small Drive on disk, where send writes its files.
        if (small.host->enumerate_all() != korvane_drive_host::Outcome::done) fail("the enumeration failed");
        std::vector<double> big_seconds, small_seconds;
        for (int round = 0; round < change_rounds; ++round) {
            // Writes the new files first and times only the scan that sends them. Each stream is a
            // temporary closed at the end of its statement, so the contents are complete before
            // the scan starts. The round number in the name makes every file new rather than a
            // change to an earlier one.
            auto send = [&](Drive& drive, const std::string& name, std::vector<double>& seconds) {
                const fs::path folder = drives / name / "My drive" / "folder 0";
                for (int i = 0; i < new_files; ++i)
                    std::ofstream(folder / ("new " + std::to_string(round) + "-" + std::to_string(i) + ".txt"))
                        << "new file " << i;
                const auto start = Clock::now();
                if (drive.host->scan_local() != korvane_drive_host::Outcome::done) fail("the scan failed");
                seconds.push_back(seconds_since(start));
            };
            if (round % 2) {
                send(small, "small", small_seconds);
                send(big, "big", big_seconds);
            } else {
                send(big, "big", big_seconds);
                send(small, "small", small_seconds);
            }
        }
        const std::size_t big_items = big.host->record().size(), small_items = small.host->record().size();
        // Catches a scan that reports done without recording the files: at full size at least
        // 11,000 + 5 * 300 = 12,500 items are expected.
        if (big_items < listed + static_cast<std::size_t>(change_rounds * new_files)) fail("new files were not sent");
        std::printf("drive_host_local_changes_big_items %zu items\n", big_items);
        std::printf("drive_host_local_changes_small_items %zu items\n", small_items);
        // Seconds per scan become milliseconds per file: 3 s for 300 files is 10 ms.
        std::printf("drive_host_local_changes_big %.1f ms/file\n", median(big_seconds) * 1000 / new_files);
        std::printf("drive_host_local_changes_small %.1f ms/file\n", median(small_seconds) * 1000 / new_files);
        // Both sides send equally many files, so the scan times compare directly. A value near 1
        // means the cost doesn't grow with the Drive.
        std::printf("drive_host_local_changes_big_vs_small %.2f x\n", median(big_seconds) / median(small_seconds));
        std::printf("drive_host_peak_rss %.1f MB\n", peak_rss_kb() / 1024.0);
        // Both hosts end while the backend, the workspaces and the folders they use are still
        // there.
        big.host.reset();
        small.host.reset();
        fileprovider::Manager::set_backend(nullptr);
    }
    std::error_code ec;
    // Runs after the block above has destroyed both Drives, so nothing of theirs still uses the
    // folder.
    fs::remove_all(root, ec);
    return 0;
}
