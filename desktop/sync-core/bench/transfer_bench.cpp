// bench_transfer [--quick]: download and upload of one large file through
// remote::Http against the local workspace service on 127.0.0.1, beside the
// same transfers made by raw libcurl, and the peak resident memory of a
// process that makes each transfer at two sizes.
//
// Prints `name value unit` lines; `*_vs_curl` are throughput ratios
// (client / curl; 1.0 is as fast as raw libcurl), each the median of the
// ratios of several rounds in which client and curl move the same file one
// right after the other, so that load on the machine moves both alike.
#include <curl/curl.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "remote.h"
#include "workspace.h"

namespace fs = std::filesystem;
using namespace korvane_sync_core;

namespace {

// A 64-bit constant, so sizes built from it, such as 1024 * MiB, are computed in 64 bits.
constexpr std::uint64_t MiB = 1024 * 1024;
// The body size of one PATCH in curl_upload, and so the size of the single buffer it reuses.
constexpr std::size_t CHUNK = 8 * MiB;
const char* USER_AGENT = "Korvane for Mac";

// Reads go straight to the descriptor with no buffer of its own, so this side adds nothing that
// grows with the file. A failed open isn't reported by the constructor: fd_ stays negative and the
// first read returns the error.
class FileSource : public remote::Source {
public:
    explicit FileSource(const fs::path& path) : fd_(::open(path.c_str(), O_RDONLY | O_CLOEXEC)) {}
    ~FileSource() override {
        if (fd_ >= 0) ::close(fd_);
    }
    // Returns 0 at the end of the file and may return less than was asked for. A read interrupted
    // by a signal is tried again rather than ending the transfer.
    Result<std::size_t> read(char* buffer, std::size_t size) override {
        for (;;) {
            ssize_t n = ::read(fd_, buffer, size);
            if (n >= 0) return static_cast<std::size_t>(n);
            if (errno != EINTR) return Unexpected(Error::file_from_errno(errno));
        }
    }

private:
    int fd_;
};

// Drops what it is given, so that a download is measured without the cost of writing to disk or of
// keeping the bytes in memory.
class CountingSink : public remote::Sink {
public:
    Result<void> write(const char*, std::size_t size) override {
        bytes += size;
        return {};
    }
    std::uint64_t bytes = 0;
};

double seconds_since(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// Fills one block from a fixed seed, then writes it repeatedly with its first byte changed, so a
// large file needs only 1 MiB of memory and comes out the same on each run.
void make_file(const fs::path& path, std::uint64_t size) {
    std::vector<char> block(MiB);
    std::uint32_t x = 12345;
    for (auto& c : block) {
        x = x * 1103515245u + 12345u;
        // The low bits of this kind of generator repeat after short cycles, so the byte is taken
        // from higher up.
        c = static_cast<char>(x >> 16);
    }
    FILE* f = std::fopen(path.c_str(), "wb");
    for (std::uint64_t done = 0; done < size; done += MiB) {
        block[0] = static_cast<char>(done / MiB);  // no two blocks alike
        // The last write is cut to what remains: a size of 2.5 MiB gives two full blocks and one
        // of half.
        std::fwrite(block.data(), 1, static_cast<std::size_t>(std::min<std::uint64_t>(MiB, size - done)), f);
    }
    std::fclose(f);
}

// ---------------------------------------------------------------- client

std::string client_upload(const std::string& files_url, const std::string& session, const fs::path& path,
                          std::uint64_t size, const std::string& name) {
    // The client is made inside the timed span, as curl_upload makes its handle inside its own, so
    // both sides pay for their setup.
    auto http = remote::Http::make(files_url, session, USER_AGENT);
    FileSource source(path);
    remote::Resume resume;
    auto item = http->upload_new(remote::Destination::personal(), name, source, size, resume);
    if (!item) {
        std::fprintf(stderr, "upload failed: %s\n", item.error().to_string().c_str());
        std::exit(1);
    }
    return item->id.text();
}

std::uint64_t client_download(const std::string& files_url, const std::string& session, const std::string& id) {
    auto http = remote::Http::make(files_url, session, USER_AGENT);
    CountingSink sink;
    auto got = http->download(model::ItemId(id), std::nullopt, std::nullopt, sink);
    if (!got) {
        std::fprintf(stderr, "download failed: %s\n", got.error().to_string().c_str());
        std::exit(1);
    }
    // The count comes from the client itself; main compares it with the size of the uploaded file.
    return *got;
}

// ---------------------------------------------------------------- raw libcurl

std::size_t discard(char*, std::size_t size, std::size_t count, void*) { return size * count; }

// libcurl hands over one header line per call, without a closing NUL, hence the copy into a
// string. Returning anything but the full size would fail the transfer, so lines of no interest
// are counted as taken too.
std::size_t keep_location(char* data, std::size_t size, std::size_t count, void* user) {
    std::string line(data, size * count);
    if (line.size() > 9 && strncasecmp(line.c_str(), "location:", 9) == 0) {
        std::string value = line.substr(9);
        // "Location: /a/b" with its line ending becomes "/a/b". A blank value ends up empty, which
        // curl_upload treats as no location at all.
        value.erase(0, value.find_first_not_of(' '));
        value.erase(value.find_last_not_of("\r\n ") + 1);
        *static_cast<std::string*>(user) = value;
    }
    return size * count;
}

// The caller owns the list and frees it once the transfer is over. "Expect:" with no value removes
// that header, since libcurl might otherwise pause before a large body to wait for "100 Continue".
curl_slist* base_headers(const std::string& session) {
    curl_slist* h = curl_slist_append(nullptr, ("authorization: Bearer " + session).c_str());
    h = curl_slist_append(h, "Expect:");
    return curl_slist_append(h, "tus-resumable: 1.0.0");
}

// Uploads in the tus manner: a POST announces the length and gets back an address, then PATCH
// requests send the file there piece by piece, each naming the offset at which it starts.
void curl_upload(const std::string& files_url, const std::string& session, const fs::path& path, std::uint64_t size) {
    CURL* c = curl_easy_init();
    std::string location;
    curl_slist* h = base_headers(session);
    h = curl_slist_append(h, ("upload-length: " + std::to_string(size)).c_str());
    h = curl_slist_append(h, "upload-metadata: filename Y3VybC5iaW4=");
    // Removes the form content type that libcurl adds by itself when POSTFIELDS is set.
    h = curl_slist_append(h, "content-type:");
    curl_easy_setopt(c, CURLOPT_URL, (files_url + "/api/v1/uploads?scope=personal").c_str());
    curl_easy_setopt(c, CURLOPT_HTTPHEADER, h);
    curl_easy_setopt(c, CURLOPT_POSTFIELDS, "");
    curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, keep_location);
    curl_easy_setopt(c, CURLOPT_HEADERDATA, &location);
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, discard);
    if (curl_easy_perform(c) != CURLE_OK || location.empty()) std::exit(1);
    curl_slist_free_all(h);
    // A location that starts with "/" counts from the root of the host, so it is joined to the
    // origin and not to files_url, which may have a path of its own.
    const std::string address = location.starts_with("/") ? remote::origin_of(files_url) + location : location;

    std::vector<char> buffer(CHUNK);
    FILE* f = std::fopen(path.c_str(), "rb");
    for (std::uint64_t offset = 0; offset < size;) {
        // The final chunk may be shorter than CHUNK. The full-size run sends 1024 / 8 = 128
        // requests, the quick one 16.
        std::size_t n = std::fread(buffer.data(), 1, CHUNK, f);
        curl_slist* p = base_headers(session);
        p = curl_slist_append(p, ("upload-offset: " + std::to_string(offset)).c_str());
        p = curl_slist_append(p, "content-type: application/offset+octet-stream");
        // The reset drops the options of the previous request, including its pointers to a freed
        // header list, but keeps the live connection for reuse. All options must therefore be set
        // again on each pass.
        curl_easy_reset(c);
        curl_easy_setopt(c, CURLOPT_URL, address.c_str());
        curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, "PATCH");
        curl_easy_setopt(c, CURLOPT_HTTPHEADER, p);
        // libcurl doesn't copy these bytes, so the buffer must stay unchanged until the transfer
        // returns. The size is given because binary data may contain NUL.
        curl_easy_setopt(c, CURLOPT_POSTFIELDS, buffer.data());
        curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(n));
        curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, discard);
        if (curl_easy_perform(c) != CURLE_OK) std::exit(1);
        curl_slist_free_all(p);
        offset += n;
    }
    std::fclose(f);
    curl_easy_cleanup(c);
}

void curl_download(const std::string& files_url, const std::string& session, const std::string& id) {
    CURL* c = curl_easy_init();
    curl_slist* h = curl_slist_append(nullptr, ("authorization: Bearer " + session).c_str());
    curl_easy_setopt(c, CURLOPT_URL, (files_url + "/api/v1/nodes/" + id + "/download").c_str());
    curl_easy_setopt(c, CURLOPT_HTTPHEADER, h);
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, discard);
    if (curl_easy_perform(c) != CURLE_OK) std::exit(1);
    curl_slist_free_all(h);
    curl_easy_cleanup(c);
}

// ---------------------------------------------------------------- memory

// Runs one client transfer in a fresh process (this program again) and
// returns its peak resident set in KiB.
long peak_rss_kib(const std::vector<std::string>& args) {
    // A peak never falls again, so measuring in this process would show its largest transfer so
    // far. wait4 reports the usage of this one child, where RUSAGE_CHILDREN would give the largest
    // of all children waited for.
    pid_t pid = ::fork();
    if (pid == 0) {
        std::vector<char*> argv;
        for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        ::execv("/proc/self/exe", argv.data());
        ::_exit(127);
    }
    int status = 0;
    rusage usage{};
    ::wait4(pid, &status, 0, &usage);
    // Catches death by a signal, 127 when the program couldn't be started, 2 for arguments that
    // child refuses and 1 for a failed transfer.
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        std::fprintf(stderr, "transfer child failed\n");
        std::exit(1);
    }
    return usage.ru_maxrss;
}

// argv[1] is "--child", so the values start at argv[2]: "up" needs seven entries in all, "down"
// six.
int child(int argc, char** argv) {
    // child up <files_url> <session> <path> <size> | child down <files_url> <session> <id>
    if (argc < 6) return 2;
    std::string what = argv[2];
    // exec replaced the whole process image, so the parent's curl set-up doesn't carry over.
    curl_global_init(CURL_GLOBAL_DEFAULT);
    if (what == "up" && argc == 7) {
        client_upload(argv[3], argv[4], argv[5], std::stoull(argv[6]), "mem.bin");
        return 0;
    }
    if (what == "down") {
        client_download(argv[3], argv[4], argv[5]);
        return 0;
    }
    return 2;
}

void print(const char* name, double value, const char* unit) { std::printf("%s %.3f %s\n", name, value, unit); }

// Takes a copy because it sorts. The values must not be empty. An odd count gives the middle one;
// an even count such as 1, 2, 3, 4 gives (2 + 3) / 2 = 2.5.
double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    const std::size_t n = values.size();
    return n % 2 == 1 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

}  // namespace

int main(int argc, char** argv) {
    // Must come before the workspace is created: a child talks to the parent's service through the
    // address it is given.
    if (argc > 1 && std::strcmp(argv[1], "--child") == 0) return child(argc, argv);
    const bool quick = argc > 1 && std::strcmp(argv[1], "--quick") == 0;
    curl_global_init(CURL_GLOBAL_DEFAULT);

    const std::uint64_t small = quick ? 16 * MiB : 64 * MiB;
    const std::uint64_t large = quick ? 128 * MiB : 1024 * MiB;
    const std::string small_label = quick ? "16MiB" : "64MiB";
    const std::string large_label = quick ? "128MiB" : "1GiB";
    const int rounds = quick ? 7 : 5;

    // Has to outlive all transfers, those of the child processes included.
    korvane_workspace::Workspace ws;
    auto user = ws.add_user("Bench");
    const std::string url = ws.files_url();
    const fs::path dir = ws.data_dir() / "bench-sources";
    fs::create_directories(dir);
    const fs::path small_file = dir / "small.bin";
    const fs::path large_file = dir / "large.bin";
    make_file(small_file, small);
    make_file(large_file, large);

    // Rounds of pairs: in each, client and curl move the same file one right
    // after the other, taking turns at going first so that neither always
    // meets the other's disk write-back. A pair's ratio sees the load of its
    // own moment; the median of the pairs' ratios is the figure.
    std::vector<double> client_up, curl_up, client_down, curl_down, up_ratio, down_ratio;
    std::string large_id;
    for (int round = 0; round < rounds; ++round) {
        const bool curl_first = round % 2 == 0;
        double client_s = 0, curl_s = 0;
        for (int turn = 0; turn < 2; ++turn) {
            auto t = std::chrono::steady_clock::now();
            // In round 0 curl_first is true, so turn 0 is curl and turn 1 the client; in round 1
            // the comparison comes out the other way round.
            if ((turn == 0) == curl_first) {
                curl_upload(url, user.session, large_file, large);
                curl_s = seconds_since(t);
            } else {
                // The id is used by this round's downloads, and the one from the last round by the
                // memory measurement below.
                large_id = client_upload(url, user.session, large_file, large, "c" + std::to_string(round) + ".bin");
                client_s = seconds_since(t);
            }
        }
        client_up.push_back(client_s);
        curl_up.push_back(curl_s);
        // Both moved the same bytes, so the ratio of throughputs is the inverse ratio of times: 1
        // s for curl and 2 s for the client give 0.5.
        up_ratio.push_back(curl_s / client_s);
        for (int turn = 0; turn < 2; ++turn) {
            auto t = std::chrono::steady_clock::now();
            if ((turn == 0) == curl_first) {
                curl_download(url, user.session, large_id);
                curl_s = seconds_since(t);
            } else {
                if (client_download(url, user.session, large_id) != large) return 1;
                client_s = seconds_since(t);
            }
        }
        client_down.push_back(client_s);
        curl_down.push_back(curl_s);
        down_ratio.push_back(curl_s / client_s);
    }
    const double mib = static_cast<double>(large) / MiB;
    print("download_throughput", mib / median(client_down), "MiB/s");
    print("download_curl_throughput", mib / median(curl_down), "MiB/s");
    // A median of the per-round ratios, so it may differ from the quotient of the two throughputs
    // printed above.
    print("download_vs_curl", median(down_ratio), "x");
    print("upload_throughput", mib / median(client_up), "MiB/s");
    print("upload_curl_throughput", mib / median(curl_up), "MiB/s");
    print("upload_vs_curl", median(up_ratio), "x");

    // Peak memory of a process making one transfer, at two sizes.
    const std::string self = argv[0];
    // This upload isn't timed; it provides the id for the small download.
    const std::string small_id = client_upload(url, user.session, small_file, small, "small.bin");
    long up_small = peak_rss_kib({self, "--child", "up", url, user.session, small_file, std::to_string(small)});
    long up_large = peak_rss_kib({self, "--child", "up", url, user.session, large_file, std::to_string(large)});
    long down_small = peak_rss_kib({self, "--child", "down", url, user.session, small_id});
    long down_large = peak_rss_kib({self, "--child", "down", url, user.session, large_id});
    print(("upload_peak_rss_" + small_label).c_str(), up_small / 1024.0, "MiB");
    print(("upload_peak_rss_" + large_label).c_str(), up_large / 1024.0, "MiB");
    // A client that streams keeps this near zero. One that held the whole file would show about
    // 960 MiB here, or 112 MiB with --quick.
    print("upload_peak_rss_growth", (up_large - up_small) / 1024.0, "MiB");
    print(("download_peak_rss_" + small_label).c_str(), down_small / 1024.0, "MiB");
    print(("download_peak_rss_" + large_label).c_str(), down_large / 1024.0, "MiB");
    print("download_peak_rss_growth", (down_large - down_small) / 1024.0, "MiB");
    return 0;
}
