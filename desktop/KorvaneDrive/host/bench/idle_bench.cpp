// What a running korvane-drive costs while nothing happens: a Drive of
// folders of small files is enumerated once by the real program, and once
// its first scan is done and it has gone quiet, its CPU time and memory are
// read from /proc over an idle period, and the service's requests of that
// period are counted by kind. Only the change feed may be asked (the
// program does so by itself every 30 s); a listing of a top of the Drive
// would mean it enumerates everything again, and fails the run.
//
// 10,000 files (100 folders of 100) over 600 s; KORVANE_IDLE_SECONDS sets
// the period. --quick: 1,000 files over 20 s.

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <random>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <korvane_platform/fileprovider/manager.h>
#include <korvane_platform/foundation/utf8.h>
#include <korvane_platform/keychain/keychain.h>

#include "host.h"
#include "user_folders.h"
#include "workspace.h"

namespace fs = std::filesystem;
namespace fileprovider = korvane_platform::fileprovider;
namespace keychain = korvane_platform::keychain;
namespace kw = korvane_workspace;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

namespace {

struct Failure : std::runtime_error {
    using std::runtime_error::runtime_error;
};

using korvane_drive_test::UserFolders;

// korvane-drive as a child process; its standard error is read as it comes,
// so it never blocks on a full pipe.
class Program {
public:
    Program() {
        int fds[2];
        if (::pipe2(fds, O_CLOEXEC) != 0) throw Failure("can't make a pipe");
        pid_ = ::fork();
        if (pid_ < 0) throw Failure("can't start korvane-drive");
        if (pid_ == 0) {
            ::dup2(fds[1], 2);
            ::execl(KORVANE_DRIVE_PROGRAM, KORVANE_DRIVE_PROGRAM, static_cast<char*>(nullptr));
            ::_exit(127);
        }
        ::close(fds[1]);
        fd_ = fds[0];
        reader_ = std::thread([this] {
            char buffer[4096];
            ssize_t n;
            while ((n = ::read(fd_, buffer, sizeof buffer)) > 0) {
                std::lock_guard lock(mutex_);
                seen_.append(buffer, static_cast<std::size_t>(n));
                changed_.notify_all();
            }
            std::lock_guard lock(mutex_);
            ended_ = true;
            changed_.notify_all();
        });
    }
    ~Program() {
        stop();
        reader_.join();
        ::close(fd_);
    }
    Program(const Program&) = delete;
    Program& operator=(const Program&) = delete;

    pid_t pid() const { return pid_; }
    // Asked to stop as the session does; killed if it doesn't within a while.
    void stop() {
        if (pid_ <= 0) return;
        ::kill(pid_, SIGTERM);
        {
            std::unique_lock lock(mutex_);
            changed_.wait_for(lock, 15s, [&] { return ended_; });
        }
        int status = 0;
        if (::waitpid(pid_, &status, WNOHANG) == 0) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, &status, 0);
        }
        pid_ = -1;
    }
    bool wait_for(const std::string& text, std::chrono::seconds within) {
        std::unique_lock lock(mutex_);
        changed_.wait_for(lock, within, [&] { return ended_ || seen_.find(text) != std::string::npos; });
        return seen_.find(text) != std::string::npos;
    }
    std::size_t size() {
        std::lock_guard lock(mutex_);
        return seen_.size();
    }
    std::string seen() {
        std::lock_guard lock(mutex_);
        return seen_;
    }

private:
    pid_t pid_ = -1;
    int fd_ = -1;
    std::thread reader_;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::string seen_;
    bool ended_ = false;
};

// utime + stime of every thread, in clock ticks.
long cpu_ticks(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // The command name may hold spaces; the fields follow its ')'.
    const auto close = stat.rfind(')');
    if (close == std::string::npos) throw Failure("can't read korvane-drive's /proc stat");
    std::istringstream fields(stat.substr(close + 2));
    std::string field;
    long utime = 0, stime = 0;
    // Fields 3 onwards: utime and stime are the 14th and 15th.
    for (int i = 3; i <= 15 && fields >> field; ++i) {
        if (i == 14) utime = std::stol(field);
        if (i == 15) stime = std::stol(field);
    }
    return utime + stime;
}

// A "kB" line of /proc/<pid>/status, in kB.
long status_kb(pid_t pid, const std::string& key) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(in, line);)
        if (line.rfind(key + ":", 0) == 0) return std::stol(line.substr(key.size() + 1));
    throw Failure("no " + key + " in korvane-drive's /proc status");
}

struct Sample {
    Clock::time_point at;
    long ticks = 0, rss_kb = 0, hwm_kb = 0;
};

Sample sample(pid_t pid) { return {Clock::now(), cpu_ticks(pid), status_kb(pid, "VmRSS"), status_kb(pid, "VmHWM")}; }

// The kind of a request to the service, by its method and target.
std::string kind_of(const kw::LogEntry& entry) {
    const std::string files = "/files/api/v1/";
    if (entry.target.rfind(files, 0) != 0) return "other";
    const std::string rest = entry.target.substr(files.size());
    if (rest.rfind("sync/changes", 0) == 0) return "changes";
    if (rest.rfind("nodes?", 0) == 0 || rest.rfind("shared-with-me", 0) == 0) return "listings";
    return "other";
}

// A listing of one of the Drive's tops: where an enumeration of everything begins.
bool lists_a_top(const kw::LogEntry& entry) {
    const std::string& t = entry.target;
    return t.find("/nodes?") != std::string::npos && t.find("scope=") != std::string::npos &&
           t.find("parent_id=") == std::string::npos;
}

std::size_t files_under(const fs::path& folder) {
    std::size_t n = 0;
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(folder, ec); !ec && it != fs::recursive_directory_iterator();
         it.increment(ec))
        if (it->is_regular_file(ec)) ++n;
    return n;
}

int seconds_from_environment(int otherwise) {
    const char* text = std::getenv("KORVANE_IDLE_SECONDS");
    if (!text || !*text) return otherwise;
    char* end = nullptr;
    const long value = std::strtol(text, &end, 10);
    if (*end || value <= 0) throw Failure("KORVANE_IDLE_SECONDS is not a number of seconds");
    return static_cast<int>(value);
}

int run(bool quick) {
    const int folders = quick ? 10 : 100, per_folder = 100;
    const int idle_seconds = seconds_from_environment(quick ? 20 : 600);

    kw::Workspace ws;
    const kw::SeededUser alice = ws.add_user("Alice");
    for (int f = 0; f < folders; ++f) {
        const auto folder = ws.add_folder(alice.id, kw::Place::personal(), "folder " + std::to_string(f));
        if (!folder) throw Failure("can't seed a folder: " + folder.error().message);
        for (int i = 0; i < per_folder; ++i)
            if (!ws.add_file(alice.id, kw::Place::folder(*folder), "file " + std::to_string(i) + ".txt",
                             "content of " + std::to_string(f) + "/" + std::to_string(i)))
                throw Failure("can't seed a file");
    }

    // Registered as the app does, where korvane-drive reads the domains.
    const fileprovider::Domain domain{"127.0.0.1:" + std::to_string(ws.port()), "Korvane – 127"};
    fileprovider::Manager::set_backend(nullptr);
    std::optional<korvane_platform::foundation::Error> added;
    fileprovider::Manager::add_domain(domain, [&](auto error) { added = error; });
    fileprovider::Manager::wait_for_pending_requests();
    if (added) throw Failure("can't register the domain");
    if (keychain::system().add(keychain::Item{"korvane.desktop.drive", ws.origin(), "KQ7RZ4M2XV.korvane.desktop", true,
                                              keychain::Accessible::AfterFirstUnlockThisDeviceOnly,
                                              korvane_platform::foundation::utf8_bytes(alice.refresh_token)}) !=
        keychain::errSecSuccess)
        throw Failure("can't keep the sign-in in the keychain");

    Program drive;
    if (!drive.wait_for("enumerated the Drive", 900s)) throw Failure("no first enumeration:\n" + drive.seen());

    // Quiet: for 3 s no request, no line, and at most a tick of CPU time
    // (its first scan of the folder follows the enumeration).
    {
        const auto until = Clock::now() + 300s;
        auto mark = [&] { return std::make_pair(ws.request_log().size(), drive.size()); };
        auto last = mark();
        long ticks = cpu_ticks(drive.pid());
        auto since = Clock::now();
        for (;;) {
            if (Clock::now() > until) throw Failure("korvane-drive never went quiet:\n" + drive.seen());
            std::this_thread::sleep_for(100ms);
            const auto now = mark();
            const long now_ticks = cpu_ticks(drive.pid());
            if (now != last) {
                last = now;
                ticks = now_ticks;
                since = Clock::now();
            } else if (Clock::now() - since >= 3s) {
                if (now_ticks - ticks <= 1) break;
                ticks = now_ticks;
                since = Clock::now();
            }
        }
    }

    ws.clear_request_log();
    const std::size_t said_before = drive.size();
    const Sample start = sample(drive.pid());
    std::this_thread::sleep_for(std::chrono::seconds(idle_seconds));
    const Sample end = sample(drive.pid());
    const auto log = ws.request_log();
    const std::string said = drive.seen().substr(said_before);

    std::map<std::string, int> kinds{{"changes", 0}, {"listings", 0}, {"other", 0}};
    int top_listings = 0;
    for (const auto& entry : log) {
        ++kinds[kind_of(entry)];
        if (lists_a_top(entry)) ++top_listings;
    }
    const double wall = std::chrono::duration<double>(end.at - start.at).count();
    const double cpu = double(end.ticks - start.ticks) / double(::sysconf(_SC_CLK_TCK));
    const std::size_t placed = files_under(korvane_drive_host::drives_folder() / domain.identifier / "My drive");

    std::printf("drive_host_idle_files %d files\n", folders * per_folder);
    std::printf("drive_host_idle_seconds %.0f s\n", wall);
    std::printf("drive_host_idle_cpu %.3f %%\n", cpu / wall * 100);
    std::printf("drive_host_idle_cpu_time %.2f s\n", cpu);
    std::printf("drive_host_idle_rss_start %.1f MB\n", start.rss_kb / 1024.0);
    std::printf("drive_host_idle_rss_end %.1f MB\n", end.rss_kb / 1024.0);
    std::printf("drive_host_idle_hwm_start %.1f MB\n", start.hwm_kb / 1024.0);
    std::printf("drive_host_idle_hwm_end %.1f MB\n", end.hwm_kb / 1024.0);
    std::printf("drive_host_idle_requests_changes %d requests\n", kinds["changes"]);
    std::printf("drive_host_idle_requests_listings %d requests\n", kinds["listings"]);
    std::printf("drive_host_idle_requests_other %d requests\n", kinds["other"]);
    std::printf("drive_host_idle_whole_drive_listings %d listings\n", top_listings);
    std::fflush(stdout);

    int status = 0;
    if (placed != static_cast<std::size_t>(folders * per_folder)) {
        std::fprintf(stderr, "bench_drive_host_idle: the folder holds %zu files, not %d\n", placed,
                     folders * per_folder);
        status = 1;
    }
    if (kinds["listings"] || kinds["other"]) {
        std::fprintf(stderr, "bench_drive_host_idle: requests besides the change feed while idle:\n");
        for (const auto& entry : log)
            if (kind_of(entry) != "changes")
                std::fprintf(stderr, "  %s %s %d\n", entry.method.c_str(), entry.target.c_str(), entry.status);
        if (top_listings) status = 1;
    }
    if (!said.empty()) std::fprintf(stderr, "bench_drive_host_idle: korvane-drive said while idle:\n%s", said.c_str());
    drive.stop();
    return status;
}

}  // namespace

int main(int argc, char** argv) {
    const bool quick = argc > 1 && std::strcmp(argv[1], "--quick") == 0;
    try {
        // Before anything reads the home or the temporary folder.
        UserFolders folders("korvane-idle-bench-");
        return run(quick);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "bench_drive_host_idle: %s\n", e.what());
        return 1;
    }
}
