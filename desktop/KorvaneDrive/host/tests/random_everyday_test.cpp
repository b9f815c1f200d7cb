// Two people at random: the person at this computer works in the folder a
// running korvane-drive serves, Bob works through the service, while the
// service delays, fails and drops requests and korvane-drive is killed and
// started again, or stopped cleanly while the person goes on working. At the
// end, with the faults gone and everything quiet, no one's latest content is
// lost, the folder equals the service (each path by the Drive's names the
// program records for it), korvane-drive never sends back as the person's
// what it placed itself, no folder the person deleted lives on as one they
// made, nothing kept on this computer only reached the service, korvane-drive
// moved nothing the person put unless someone moved it on the Drive, and no
// item went to the trash that no one deleted.
//
// The service also answers feed pages of a few entries, repeats an item as
// it was before a move, rename or trash, and korvane-drive is killed right
// after it places a file (and then started, stopped and started again).
// The person saves as editors do, leaves their scratch files, copies files
// into new folders and spells names their own way; Bob swaps names and keeps
// two items of one name in a folder Alice may only read. Even seeds run
// korvane-drive on statx answers without birth times.
//
// KORVANE_RANDOM_SEEDS=1,2,3 picks the runs (each is replayed exactly by its
// seed, as far as the timing of the processes allows), KORVANE_RANDOM_STEPS
// their length; KORVANE_RANDOM_ALL_OUTPUT=1 reports all that korvane-drive
// said, not only its last lines.

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <functional>
#include <sstream>
#include <string_view>

extern char** environ;

#include "host_fixture.h"

namespace {

using namespace korvane_drive_host_test;
using namespace std::chrono_literals;

std::vector<unsigned> seeds() {
    std::vector<unsigned> out;
    const char* text = std::getenv("KORVANE_RANDOM_SEEDS");
    std::stringstream in(text && *text ? text : "1,2,3");
    std::string item;
    while (std::getline(in, item, ','))
        if (!item.empty()) out.push_back(static_cast<unsigned>(std::stoul(item)));
    return out;
}

int steps() {
    const char* text = std::getenv("KORVANE_RANDOM_STEPS");
    return text && *text ? std::stoi(text) : 120;
}

// Names kept on this computer only: the engine's junk, and editors' scratch
// files (vim's swap files .NAME.swp down to .swa, Emacs's auto-saves #NAME#,
// Kate's .NAME.kate-swp).
bool local_only_name(std::string_view name) {
    for (std::string_view exact : {".DS_Store", "Thumbs.db", ".localized", ".directory", "desktop.ini"})
        if (name == exact) return true;
    for (std::string_view start : {"._", "~$", ".goutputstream-", ".fuse_hidden", ".nfs", ".Trash-"})
        if (name.starts_with(start)) return true;
    if (name.ends_with("~") || (name.starts_with(".~lock.") && name.ends_with("#"))) return true;
    std::string lower(name);
    for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    const std::string tail = lower.substr(lower.rfind('.') == std::string::npos ? 0 : lower.rfind('.') + 1);
    if (tail == "part" || tail == "crdownload") return true;
    if (tail == "tmp" && (lower.starts_with("~") || lower.starts_with("lu") || lower.starts_with("ppt"))) return true;
    if (name.size() > 5 && name.front() == '.' && name.substr(name.size() - 4, 3) == ".sw" &&
        name.back() >= 'a' && name.back() <= 'p')
        return true;
    if (name.size() > 2 && name.front() == '#' && name.back() == '#') return true;
    return name.size() > 10 && name.front() == '.' && name.ends_with(".kate-swp");
}

bool local_only_path(const std::string& path) {
    std::stringstream in(path);
    std::string part;
    while (std::getline(in, part, '/'))
        if (local_only_name(part)) return true;
    return false;
}

// The person's spelling of names: e with a combining acute accent. The
// Drive holds the composed form.
const std::string DECOMPOSED_E = "e\xCC\x81";
const std::string COMPOSED_E = "\xC3\xA9";
std::string composed(std::string name) {
    for (std::size_t at; (at = name.find(DECOMPOSED_E)) != std::string::npos;)
        name.replace(at, DECOMPOSED_E.size(), COMPOSED_E);
    return name;
}

// The name a free name was made from: "c.txt" for "c 2.txt".
std::string uncounted(const std::string& name) {
    const std::filesystem::path p(name);
    const std::string stem = p.stem().string();
    const auto space = stem.rfind(' ');
    if (space == std::string::npos || space + 1 == stem.size() ||
        !std::all_of(stem.begin() + static_cast<std::ptrdiff_t>(space) + 1, stem.end(), ::isdigit))
        return name;
    return stem.substr(0, space) + p.extension().string();
}

// A name as the Drive may spell the person's: composed, numbered apart
// from a neighbour that differs in ASCII case.
std::string drive_spelling_key(const std::string& name) {
    std::string out = uncounted(composed(name));
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

// A placement: korvane-drive wrote a file or moved one that the feed brought.
bool is_placement(std::string_view line) {
    const auto at = line.find(": got ");
    return at != std::string_view::npos && line.substr(at).rfind(": got the deletion of ", 0) != 0;
}

// korvane-drive as a child process; its standard error is read as it comes
// (so it never blocks on a full pipe) and kept. Without birth times, statx
// answers as on a file system that keeps none.
class Drive {
public:
    explicit Drive(bool no_birth_time) {
        // Made before the fork: the child of a threaded process only execs.
        std::vector<std::string> env;
        for (char** e = environ; *e; ++e) {
            const std::string_view entry(*e);
            if (no_birth_time && (entry.rfind("LD_PRELOAD=", 0) == 0 || entry.rfind("ASAN_OPTIONS=", 0) == 0)) continue;
            env.emplace_back(entry);
        }
        if (no_birth_time) {
            const char* preload = std::getenv("LD_PRELOAD");
            env.push_back(std::string("LD_PRELOAD=") + KORVANE_NO_BIRTH_TIME_LIBRARY +
                          (preload && *preload ? std::string(":") + preload : std::string()));
            // The sanitizer runtime asks to be loaded first; the preloaded library needs nothing of it.
            const char* asan = std::getenv("ASAN_OPTIONS");
            env.push_back(std::string("ASAN_OPTIONS=") + (asan && *asan ? std::string(asan) + ":" : std::string()) +
                          "verify_asan_link_order=0");
        }
        std::vector<char*> envp;
        for (auto& e : env) envp.push_back(e.data());
        envp.push_back(nullptr);
        int fds[2];
        EXPECT_EQ(::pipe2(fds, O_CLOEXEC), 0);
        pid_ = ::fork();
        if (pid_ == 0) {
            ::dup2(fds[1], 2);
            char* const argv[] = {const_cast<char*>(KORVANE_DRIVE_PROGRAM), nullptr};
            ::execve(KORVANE_DRIVE_PROGRAM, argv, envp.data());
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
                for (std::size_t end; (end = seen_.find('\n', scanned_)) != std::string::npos; scanned_ = end + 1) {
                    const std::string_view line(seen_.data() + scanned_, end - scanned_);
                    if (armed_ && pid_ > 0 && is_placement(line)) {
                        // At once, before the program saves its record.
                        ::kill(pid_, SIGKILL);
                        armed_ = false;
                        killed_ = true;
                        killed_after_ = std::string(line);
                    }
                }
                changed_.notify_all();
            }
            std::lock_guard lock(mutex_);
            ended_ = true;
            changed_.notify_all();
        });
    }
    ~Drive() {
        kill();
        reader_.join();
        ::close(fd_);
    }
    Drive(const Drive&) = delete;
    Drive& operator=(const Drive&) = delete;

    void kill() {
        pid_t pid;
        {
            std::lock_guard lock(mutex_);
            pid = pid_;
            pid_ = -1;
            killed_ = true;
        }
        if (pid <= 0) return;
        ::kill(pid, SIGKILL);
        ::waitpid(pid, nullptr, 0);
    }
    // SIGTERM, as at the end of a session: the exit status once it ended,
    // nothing when it didn't within a minute (then it is killed).
    std::optional<int> stop() {
        pid_t pid;
        {
            std::lock_guard lock(mutex_);
            pid = pid_;
            pid_ = -1;
            armed_ = false;
            stopped_ = true;
        }
        if (pid <= 0) return std::nullopt;
        ::kill(pid, SIGTERM);
        int status = 0;
        if (eventually([&] { return ::waitpid(pid, &status, WNOHANG) != 0; }, std::chrono::seconds(60)))
            return status;
        ::kill(pid, SIGKILL);
        ::waitpid(pid, nullptr, 0);
        return std::nullopt;
    }
    // Killed by the reader the moment a placement line shows.
    void kill_at_next_placement(bool armed) {
        std::lock_guard lock(mutex_);
        armed_ = armed;
    }
    bool wait_for(const std::string& text, std::chrono::seconds within) {
        std::unique_lock lock(mutex_);
        changed_.wait_for(lock, within, [&] { return ended_ || seen_.find(text) != std::string::npos; });
        return seen_.find(text) != std::string::npos;
    }
    // Whether it has ended; whether no one killed it; the placement it was killed right after.
    bool ended() {
        std::lock_guard lock(mutex_);
        return ended_;
    }
    bool ended_by_itself() {
        std::lock_guard lock(mutex_);
        return ended_ && !killed_ && !stopped_;
    }
    std::optional<std::string> killed_after() {
        std::lock_guard lock(mutex_);
        return killed_after_;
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
    std::size_t scanned_ = 0;
    bool armed_ = false;
    bool killed_ = false;
    bool stopped_ = false;
    std::optional<std::string> killed_after_;
    bool ended_ = false;
};

// What became of a content someone wrote. Only the latest content of each
// person's intent must survive: one replaced or deleted by someone who saw
// it may go with its item.
enum class Fate { current, replaced, deleted };

struct Written {
    std::string bytes;
    std::string by;  // "step N, who and what", for the report
    Fate fate = Fate::current;
};

// An item as the feed showed it before a change, and where it was then.
struct Past {
    nlohmann::json entry;
    std::string path;
    int step = 0;
};

class RandomRun {
public:
    explicit RandomRun(unsigned seed) : random_(seed), seed_(seed), no_birth_time_(seed % 2 == 0) {}

    void go(int count) {
        fileprovider::Manager::set_backend(nullptr);
        std::optional<foundation::Error> added;
        fileprovider::Manager::add_domain(domain_, [&](auto error) { added = error; });
        fileprovider::Manager::wait_for_pending_requests();
        ASSERT_EQ(added, std::nullopt);
        ASSERT_EQ(keychain::system().add(keychain::Item{"korvane.desktop.drive", ws_.origin(),
                                                        "KQ7RZ4M2XV.korvane.desktop", true,
                                                        keychain::Accessible::AfterFirstUnlockThisDeviceOnly,
                                                        foundation::utf8_bytes(alice_.refresh_token)}),
                  keychain::errSecSuccess);
        const std::string team = ok(ws_.add_folder(alice_.id, kw::Place::company_drive(), "Team"));
        const std::string sub = ok(ws_.add_folder(alice_.id, kw::Place::folder(team), "Sub"));
        ok(ws_.add_file(alice_.id, kw::Place::folder(team), "a.txt", remember("seed a", "the start")));
        ok(ws_.add_file(alice_.id, kw::Place::folder(sub), "b.txt", remember("seed b", "the start")));
        ok(ws_.add_folder(alice_.id, kw::Place::personal(), "Own"));
        // Bob's folder of the company drive that Alice may only read.
        read_only_ = ok(ws_.add_folder(bob_.id, kw::Place::company_drive(), "Read"));
        EXPECT_TRUE(ws_.share(read_only_, alice_.id, kw::Access::viewer));
        ok(ws_.add_file(bob_.id, kw::Place::folder(read_only_), "c.txt", remember("seed c", "the start")));
        fs::create_directories(folders_.root() / "stage");
        fs::create_directories(folders_.root() / "trash");

        drive_ = std::make_unique<Drive>(no_birth_time_);
        ASSERT_TRUE(drive_->wait_for("enumerated the Drive", 60s)) << drive_->seen();

        for (step_ = 0; step_ < count && !testing::Test::HasFatalFailure() && !broken_; ++step_) {
            // The people's own pace between two actions.
            std::this_thread::sleep_for(std::chrono::milliseconds(pick(80)));
            act();
        }
        if (!broken_) finish();
    }

private:
    fs::path folder() const { return folders_.root() / "home" / "Korvane Drive" / domain_.identifier; }
    fs::path team() const { return folder() / "Company drive" / "Team"; }
    fs::path own() const { return folder() / "My drive" / "Own"; }
    std::string relative(const fs::path& path) const { return path.lexically_relative(folder()).string(); }
    fs::path record_file() const {
        return folders_.root() / "data" / "korvane" / "drive-host" / (domain_.identifier + ".db");
    }

    std::size_t pick(std::size_t n) { return std::uniform_int_distribution<std::size_t>(0, n - 1)(random_); }
    bool chance(double p) { return std::bernoulli_distribution(p)(random_); }

    // A content nobody wrote before: its step, its author and some bytes.
    std::string content(const std::string& who) {
        std::string bytes = "seed " + std::to_string(seed_) + ", step " + std::to_string(step_) + ", " + who + "\n";
        const std::size_t size = chance(0.1) ? 200000 + pick(300000) : pick(4000);
        bytes += pattern(size, static_cast<unsigned>(random_()));
        return bytes;
    }
    const std::string& remember(const std::string& bytes, const std::string& by) {
        auto& w = written_[sha256_hex(bytes)];
        w.bytes = bytes;
        w.by = by;
        return w.bytes;
    }
    void befall(const std::string& bytes, Fate fate) {
        if (auto it = written_.find(sha256_hex(bytes)); it != written_.end()) it->second.fate = fate;
    }
    void note(const std::string& what) {
        actions_.push_back("step " + std::to_string(step_) + ": " + what);
    }

    // An item as Alice's feed shows it now, at `path`, kept to be repeated late.
    std::optional<Past> as_now(const std::string& id, const std::string& path) {
        auto node = ws_.node_as(alice_.id, id);
        if (!node) return std::nullopt;
        past_.push_back({*node, path, step_});
        if (past_.size() > 64) past_.pop_front();
        return past_.back();
    }
    // Where korvane-drive's output is now, for checks of what it said after.
    std::size_t said() { return seen_.size() + (drive_ ? drive_->size() : 0); }
    void put(const std::string& path) { put_.emplace_back(step_, path); }
    // Bob took the item at `path` away (trash, out of sight, or away and back).
    void taken(const std::string& path) { taken_.push_back({step_, said(), path}); }
    static const ServiceState::Item* find(const std::vector<ServiceState::Item>& items, const std::string& path) {
        for (const auto& item : items)
            if (item.path == path) return &item;
        return nullptr;
    }

    // What the person sees: files and folders under Team and My drive/Own,
    // links not followed, the host's own temporary files and what stays on
    // this computer only aside. The two tops come first in `dirs`.
    void look(std::vector<fs::path>& files, std::vector<fs::path>& dirs) const {
        for (const auto& top : {team(), own()}) {
            dirs.push_back(top);
            std::error_code ec;
            for (auto it = fs::recursive_directory_iterator(top, ec); !ec && it != fs::recursive_directory_iterator();
                 it.increment(ec)) {
                if (it->path().filename().string().rfind(".korvane", 0) == 0 ||
                    local_only_name(it->path().filename().string())) {
                    it.disable_recursion_pending();
                    continue;
                }
                if (it->is_symlink(ec)) continue;
                if (it->is_directory(ec))
                    dirs.push_back(it->path());
                else if (it->is_regular_file(ec))
                    files.push_back(it->path());
            }
        }
        // The tops first, then the rest in the order found.
        std::stable_partition(dirs.begin(), dirs.end(), [&](const fs::path& d) { return d == team() || d == own(); });
    }
    bool under(const fs::path& path, const fs::path& top) const {
        return path == top || path.string().rfind(top.string() + "/", 0) == 0;
    }

    // Writes a file in place; false when its folder went away meanwhile.
    static bool written(const fs::path& path, const std::string& bytes) {
        std::ofstream out(path, std::ios::binary | std::ios::trunc);
        out << bytes;
        out.close();
        return static_cast<bool>(out);
    }

    // Saves in place, or as editors do: a new file renamed over the old.
    // False when the folder went away meanwhile.
    bool save(const fs::path& path, const std::string& bytes) {
        if (chance(0.5)) {
            std::ofstream out(path, std::ios::binary | std::ios::trunc);
            out << bytes;
            out.close();
            return static_cast<bool>(out);
        }
        const auto staged = folders_.root() / "stage" / std::to_string(step_);
        write(staged, bytes);
        std::error_code ec, ignored;
        fs::rename(staged, path, ec);
        if (ec) fs::remove(staged, ignored);
        return !ec;
    }

    // The person's save over a file: what stood at the path at that very
    // moment is what the save replaces (korvane-drive may place a newer
    // version up to then). Written in place, or renamed over it by exchange.
    bool save_over(const fs::path& path, const std::string& bytes) {
        if (chance(0.5)) {
            const int fd = ::open(path.c_str(), O_RDWR | O_NOFOLLOW | O_CLOEXEC);
            if (fd < 0) return save(path, bytes);
            std::string old;
            char buffer[65536];
            for (ssize_t got; (got = ::read(fd, buffer, sizeof buffer)) > 0;) old.append(buffer, static_cast<std::size_t>(got));
            bool done = ::ftruncate(fd, 0) == 0 &&
                        ::pwrite(fd, bytes.data(), bytes.size(), 0) == static_cast<ssize_t>(bytes.size());
            struct stat written {}, there {};
            // Replaced meanwhile: the save went to a file no longer there.
            done = done && ::fstat(fd, &written) == 0 && ::stat(path.c_str(), &there) == 0 &&
                   written.st_ino == there.st_ino;
            ::close(fd);
            if (done) befall(old, Fate::replaced);
            return done;
        }
        const auto staged = folders_.root() / "stage" / std::to_string(step_);
        write(staged, bytes);
        if (::renameat2(AT_FDCWD, staged.c_str(), AT_FDCWD, path.c_str(), RENAME_EXCHANGE) != 0) {
            std::error_code ignored;
            fs::remove(staged, ignored);
            return save(path, bytes);
        }
        befall(read(staged), Fate::replaced);
        std::error_code ignored;
        fs::remove(staged, ignored);
        return true;
    }

    void act() {
        std::vector<fs::path> files, dirs;
        look(files, dirs);
        const auto items = ServiceState(ws_.data_dir(), alice_.id).items();
        // Bob sees Team and, in Alice's Own, the files that are his.
        std::vector<ServiceState::Item> bobs_files, bobs_dirs;
        for (const auto& item : items) {
            if (item.path == "Company drive/Team" || item.path.rfind("Company drive/Team/", 0) == 0)
                (item.folder ? bobs_dirs : bobs_files).push_back(item);
            else if (item.path.rfind("My drive/Own/", 0) == 0 && !item.folder && item.owner == bob_.id)
                bobs_files.push_back(item);
        }
        const std::string n = std::to_string(step_);
        std::error_code ec;
        switch (pick(30)) {
        case 0:
        case 1: {
            const auto where = dirs[pick(dirs.size())] / ("l" + n + ".txt");
            const std::string bytes = content("the person's new file");
            if (save(where, bytes)) remember(bytes, "step " + n + ", the person's new " + relative(where));
            touch(where);
            note("new here " + relative(where));
            break;
        }
        case 2:
        case 3: {
            if (files.empty()) break;
            const auto path = files[pick(files.size())];
            const std::string bytes = content("the person's edit");
            if (save_over(path, bytes)) remember(bytes, "step " + n + ", the person's edit of " + relative(path));
            touch(path);
            note("edit here " + relative(path));
            break;
        }
        case 4: {
            if (files.empty()) break;
            const auto path = files[pick(files.size())];
            removed(relative(path), items);
            delete_here(path);
            removed_here_.push_back(relative(path));
            note("delete here " + relative(path));
            break;
        }
        case 5: {
            if (files.empty()) break;
            const auto path = files[pick(files.size())];
            const auto to = dirs[pick(dirs.size())] / ("r" + n + ".txt");
            move_here(items, path, to, "rename here ");
            break;
        }
        case 6:
            folders(dirs, items);
            break;
        case 7:
        case 8: {
            if (bobs_dirs.empty()) break;
            const auto& where = bobs_dirs[pick(bobs_dirs.size())];
            bob_adds(where, "b" + n + ".txt");
            break;
        }
        case 9:
        case 10: {
            if (bobs_files.empty()) break;
            bob_edits(bobs_files[pick(bobs_files.size())]);
            break;
        }
        case 11: {
            if (bobs_files.empty()) break;
            const auto& item = bobs_files[pick(bobs_files.size())];
            const auto old = ws_.content(item.id);
            const auto before = as_now(item.id, item.path);
            if (ws_.trash_as(bob_.id, item.id) && old) befall(*old, Fate::deleted);
            bob_trashed_.insert(item.id);
            taken(item.path);
            note("Bob trashes " + item.path);
            if (before && chance(0.25)) repeat(*before, "as it was before");
            break;
        }
        case 12: {
            std::optional<Past> before;
            if (bobs_dirs.size() > 1 && chance(0.3)) {
                // A folder under Team, renamed.
                const auto& item = bobs_dirs[pick(bobs_dirs.size())];
                if (item.path == "Company drive/Team") break;
                before = as_now(item.id, item.path);
                if (ws_.rename_as(bob_.id, item.id, "m" + n))
                    bob_put(fs::path(item.path).parent_path().string() + "/m" + n, item);
                note("Bob renames the folder " + item.path + " to m" + n);
            } else if (!bobs_files.empty() && chance(0.5)) {
                const auto& item = bobs_files[pick(bobs_files.size())];
                before = as_now(item.id, item.path);
                if (ws_.rename_as(bob_.id, item.id, "m" + n + ".txt"))
                    bob_put(fs::path(item.path).parent_path().string() + "/m" + n + ".txt", item);
                note("Bob renames " + item.path + " to m" + n + ".txt");
            } else if (!bobs_files.empty() && !bobs_dirs.empty()) {
                const auto& item = bobs_files[pick(bobs_files.size())];
                const auto& where = bobs_dirs[pick(bobs_dirs.size())];
                before = as_now(item.id, item.path);
                if (ws_.move_as(bob_.id, item.id, kw::Place::folder(where.id)))
                    bob_put(where.path + "/" + fs::path(item.path).filename().string());
                note("Bob moves " + item.path + " into " + where.path);
            }
            if (before && chance(0.25)) repeat(*before, "as it was before");
            break;
        }
        case 13:
            service_fault();
            break;
        case 14: {
            if (drive_ && chance(0.6)) {
                if (chance(0.5)) {
                    drive_->kill();
                    retire(true);
                    down_for_ = static_cast<int>(pick(3));
                    note("korvane-drive killed");
                } else {
                    drive_->kill_at_next_placement(true);
                    armed_at_ = step_;
                    note("korvane-drive to be killed right after its next placement");
                }
            } else if (chance(0.3)) {
                ws_.clear_faults();
                note("faults cleared");
            } else {
                const auto pause = std::chrono::milliseconds(pick(400));
                std::this_thread::sleep_for(pause);  // the person pauses
                note("pause");
            }
            break;
        }
        case 16: {
            // One of Bob's files from the company drive into the person's own.
            std::vector<ServiceState::Item> in_team;
            for (const auto& item : bobs_files)
                if (item.owner == bob_.id && item.path.rfind("Company drive/", 0) == 0 &&
                    fs::is_regular_file(folder() / item.path, ec))
                    in_team.push_back(item);
            std::vector<fs::path> owns;
            for (const auto& d : dirs)
                if (under(d, own())) owns.push_back(d);
            if (in_team.empty() || owns.empty()) break;
            const auto& item = in_team[pick(in_team.size())];
            const auto to = owns[pick(owns.size())] / ("o" + n + ".txt");
            if (const auto before = as_now(item.id, item.path)) before_ours_[item.id] = *before;
            moved(item.path, items);
            fs::rename(folder() / item.path, to, ec);
            put(relative(to));
            moves_.push_back({said(), item.path, relative(to)});
            touch(folder() / item.path);
            touch(to);
            removed_here_.push_back(item.path);
            note("move here Bob's " + item.path + " to " + relative(to));
            break;
        }
        case 17: {
            // Bob takes a file of his that this computer moved into Own out
            // of its sight; a late feed entry may still show it where it was.
            std::vector<ServiceState::Item> moved;
            for (const auto& item : bobs_files)
                if (item.path.rfind("My drive/Own/", 0) == 0) moved.push_back(item);
            if (moved.empty()) break;
            const auto& item = moved[pick(moved.size())];
            const auto old = ws_.content(item.id);
            bool done;
            if (chance(0.5)) {
                done = static_cast<bool>(ws_.trash_as(bob_.id, item.id));
                if (done && old) befall(*old, Fate::deleted);
                bob_trashed_.insert(item.id);
                note("Bob trashes " + item.path);
            } else {
                done = static_cast<bool>(ws_.move_as(bob_.id, item.id, kw::Place::personal()));
                note("Bob moves " + item.path + " into his own drive");
            }
            if (done) taken(item.path);
            if (auto it = before_ours_.find(item.id); done && it != before_ours_.end() && chance(0.7))
                repeat(it->second, "as it was before this computer moved it");
            break;
        }
        case 18:
            twice_between_polls(bobs_files, bobs_dirs);
            break;
        case 20:
            stop_cleanly(items);
            break;
        case 21:
            kill_after_placing(bobs_dirs);
            break;
        case 22:
            editors_save(items, files);
            break;
        case 23:
            scratch_files(files, dirs);
            break;
        case 24:
            bob_swaps(bobs_files, bobs_dirs);
            break;
        case 25:
            bob_in_the_read_only_folder(items);
            break;
        case 26:
            copy_into_new_folder(dirs[pick(dirs.size())], false);
            break;
        case 27:
            own_spelling(files, dirs);
            break;
        case 28:
            if (!outside_.empty() && chance(0.5)) {
                back_from_the_trash(pick(outside_.size()));
            } else {
                const auto each = files_and_folders(files, dirs);
                if (!each.empty()) into_the_trash(items, each[pick(each.size())]);
            }
            break;
        case 29:
            folder_for_a_file(items, dirs);
            break;
        default:
            signal();
            note("working-set signal");
            break;
        }
        if (drive_ && drive_->ended()) {
            if (drive_->ended_by_itself()) {
                seen_ += drive_->seen();
                ended_by_itself();
                return;
            }
            const std::string line = drive_->killed_after().value_or("");
            retire(true);
            note("korvane-drive killed right after: " + line);
            placed_.push_back({armed_at_, seen_.size(), placed_paths(line)});
            down_for_ = static_cast<int>(pick(2));
            if (journal_then_ || chance(0.3)) after_the_journal(placed_.back().paths, items);
            journal_then_ = false;
            if (broken_) return;
        }
        if (!drive_ && down_for_-- <= 0) {
            drive_ = std::make_unique<Drive>(no_birth_time_);
            note("korvane-drive started");
        }
    }

    // The person renames or moves a file or folder here.
    void move_here(const std::vector<ServiceState::Item>& items, const fs::path& from, const fs::path& to,
                   const std::string& what) {
        std::error_code ec;
        if (const auto* item = find(items, relative(from))) as_now(item->id, item->path);
        if (!local_only_name(to.filename().string())) moved(relative(from), items);
        fs::rename(from, to, ec);
        put(relative(to));
        if (!ec) moves_.push_back({said(), relative(from), relative(to)});
        touch(from);
        touch(to);
        removed_here_.push_back(relative(from));
        note(what + relative(from) + " to " + relative(to));
    }

    // Folders made and deleted here, with their inodes: without birth times
    // a new folder given a deleted one's inode, holding a file moved out of
    // it, can't be told from that folder renamed.
    void made_folder(const fs::path& made) {
        made_folders_[made.filename().string()] = step_;
        struct stat st {};
        if (::stat(made.c_str(), &st) == 0) made_inodes_[made.filename().string()] = st.st_ino;
    }
    void deleted_folder(const std::string& id, const fs::path& gone) {
        deleted_folders_[id] = step_;
        struct stat st {};
        if (::stat(gone.c_str(), &st) == 0) deleted_inodes_[id] = st.st_ino;
    }

    // rm (-r) of a file or folder, counted once it is out of the Drive folder
    // in one step: korvane-drive may place or move things there up to that
    // moment, and what stood there then goes.
    void delete_here(const fs::path& gone) {
        std::error_code ec;
        const auto aside = folders_.root() / "trash" / fresh("x", "-" + gone.filename().string());
        fs::create_directories(aside.parent_path(), ec);
        fs::rename(gone, aside, ec);
        const fs::path at = ec ? gone : aside;
        for (const auto& bytes : contents_at(at)) befall(bytes, Fate::deleted);
        fs::remove_all(at, ec);
        touch(gone);
    }

    // Bob adds a file in a folder as he saw it a moment ago. The service
    // takes it even where this computer's deletion sent the folder to the
    // trash meanwhile: then it goes to the trash with the folder, by Bob's
    // doing.
    void bob_adds(const ServiceState::Item& where, const std::string& name) {
        const std::string bytes = content("Bob's new file");
        const auto made = ws_.add_file(bob_.id, kw::Place::folder(where.id), name, bytes);
        if (made && !ServiceState(ws_.data_dir(), alice_.id).live(*made)) {
            note("Bob adds " + name + " in " + where.path + ", which is in the trash already");
            return;
        }
        if (made) remember(bytes, "step " + std::to_string(step_) + ", Bob's new file in " + where.path);
        note("Bob adds " + name + " in " + where.path);
    }

    void bob_edits(const ServiceState::Item& item) {
        const auto node = ws_.node_as(bob_.id, item.id);
        note("Bob edits " + item.path);
        if (!node || !node->at("current_version_id").is_string()) return;
        const auto old = ws_.content(item.id);
        const std::string bytes = content("Bob's edit");
        if (ws_.save_as(bob_.id, item.id, bytes, node->at("current_version_id").get<std::string>())) {
            if (old) befall(*old, Fate::replaced);
            remember(bytes, "step " + std::to_string(step_) + ", Bob's edit of " + item.path);
        }
    }

    void repeat(const Past& past, const std::string& how) {
        ws_.feed_repeat(alice_.id, past.entry);
        repeated_.push_back({past.step, said(), past.path});
        note("the feed's next page repeats " + past.path + " " + how);
    }

    // New folders, folders moved within their top, and folders deleted (a
    // new one often made right after, which may get the deleted one's inode).
    void folders(const std::vector<fs::path>& dirs, const std::vector<ServiceState::Item>& items) {
        const std::string n = std::to_string(step_);
        std::error_code ec;
        if (chance(0.4) || dirs.size() < 3) {
            const auto made = dirs[pick(dirs.size())] / ("d" + n);
            if (fs::create_directory(made, ec)) made_folder(made);
            touch(made);
            note("new folder here " + relative(made));
        } else if (chance(0.5)) {
            const auto from = dirs[2 + pick(dirs.size() - 2)];
            const auto top = under(from, team()) ? team() : own();
            const auto to = dirs[pick(dirs.size())] / ("d" + n);
            if (!under(to, top) || to.string().rfind(from.string() + "/", 0) == 0) return;  // not into itself
            move_here(items, from, to, "move folder here ");
        } else {
            const auto gone = dirs[2 + pick(dirs.size() - 2)];
            if (const auto* item = find(items, relative(gone))) deleted_folder(item->id, gone);
            removed(relative(gone), items);
            delete_here(gone);
            removed_here_.push_back(relative(gone));
            note("delete folder here " + relative(gone));
            std::vector<fs::path> left;
            for (const auto& d : dirs)
                if (!under(d, gone)) left.push_back(d);
            if (chance(0.3)) return;
            const auto made = left[pick(left.size())] / ("d" + n);
            if (fs::create_directory(made, ec)) made_folder(made);
            touch(made);
            note("new folder here " + relative(made));
        }
    }

    // The program's output kept once it ended; a SIGKILL is noted where its
    // output ends (the record may have lost what it did last).
    void retire(bool killed) {
        seen_ += drive_->seen();
        if (killed) kills_.push_back(seen_.size());
        drive_.reset();
    }

    // SIGTERM, as when the session ends: it saves what it holds and exits.
    // Sent once it is up (its handler is set before it says it serves).
    void stop_drive() {
        drive_->wait_for("serving the connected Drives", 60s);
        const auto status = drive_->stop();
        retire(false);
        if (!status) {
            kills_.push_back(seen_.size());
            unclean_ += "  step " + std::to_string(step_) + ": still running a minute after SIGTERM; killed\n";
        } else if (!WIFEXITED(*status) || WEXITSTATUS(*status) != 0) {
            unclean_ += "  step " + std::to_string(step_) + ": ended with status " + std::to_string(*status) + "\n";
        }
        note("korvane-drive stopped");
    }

    // A name nobody used yet: a prefix, the step and a count within it.
    std::string fresh(const std::string& prefix, const std::string& extension = "") {
        if (fresh_step_ != step_) fresh_step_ = step_, fresh_count_ = 0;
        return prefix + std::to_string(step_) + "-" + std::to_string(++fresh_count_) + extension;
    }

    // Bob moved or renamed something to `path` (`renamed`, when it had another name).
    void bob_put(const std::string& path, const std::optional<ServiceState::Item>& renamed = std::nullopt) {
        put(path);
        bob_puts_.push_back({step_, said(), path});
        if (renamed) former_names_[renamed->id].insert(fs::path(renamed->path).filename().string());
    }

    // The program's record as its database holds it, by id.
    struct Row {
        std::string parent, name, path;
        std::uint64_t inode = 0;
    };
    std::map<std::string, Row> record_rows() const {
        std::map<std::string, Row> out;
        sqlite3* db = nullptr;
        if (sqlite3_open_v2(record_file().c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
            sqlite3_busy_timeout(db, 5000);
            auto text = [](sqlite3_stmt* q, int column) {
                const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(q, column));
                return p ? std::string(p, static_cast<std::size_t>(sqlite3_column_bytes(q, column))) : std::string();
            };
            sqlite3_stmt* q = nullptr;
            sqlite3_prepare_v2(db, "SELECT id, parent, name, path, inode FROM items", -1, &q, nullptr);
            while (q && sqlite3_step(q) == SQLITE_ROW)
                out[text(q, 0)] = {text(q, 1), text(q, 2), text(q, 3),
                                   static_cast<std::uint64_t>(sqlite3_column_int64(q, 4))};
            sqlite3_finalize(q);
        }
        sqlite3_close(db);
        return out;
    }

    // The items of what is at `path` here (all but `kept`), before the
    // person deletes or moves it: as the Drive and the program's record know
    // them now, by path and, in the record, by the inodes of the files and
    // folders there (the program may not have seen them move here yet).
    std::set<std::string> ids_at(const std::string& path, const std::vector<ServiceState::Item>& items,
                                 const std::string& kept = {}) const {
        auto within = [&](const std::string& p, const std::string& base) {
            return !base.empty() && (p == base || p.rfind(base + "/", 0) == 0);
        };
        std::set<std::uint64_t> inodes;
        auto note_inode = [&](const fs::path& each) {
            struct stat st {};
            if (!within(relative(each), kept) && ::lstat(each.c_str(), &st) == 0) inodes.insert(st.st_ino);
        };
        note_inode(folder() / path);
        std::error_code ec;
        for (auto it = fs::recursive_directory_iterator(folder() / path, ec);
             !ec && it != fs::recursive_directory_iterator(); it.increment(ec))
            note_inode(it->path());
        std::set<std::string> out;
        for (const auto& item : items)
            if (within(item.path, path) && !within(item.path, kept)) out.insert(item.id);
        for (const auto& [id, row] : record_rows())
            if ((within(row.path, path) && !within(row.path, kept)) || (row.inode && inodes.count(row.inode)))
                out.insert(id);
        return out;
    }
    // The person deleted what is at `path` here or moved it out of the Drive
    // folder (all but `kept`): its items, and its name for one sent after this.
    void removed(const std::string& path, const std::vector<ServiceState::Item>& items,
                 const std::string& kept = {}) {
        const auto ids = ids_at(path, items, kept);
        removed_ids_.insert(ids.begin(), ids.end());
        const std::string name = fs::path(path).filename().string();
        if (!local_only_name(name)) removed_names_.insert(drive_spelling_key(name));
    }

    // The person moves what is at `path` here: a move the program can't
    // tell from a deletion and a new item (saved anew or, without birth
    // times, changed before a scan) trashes the item.
    void moved(const std::string& path, const std::vector<ServiceState::Item>& items) {
        const auto ids = ids_at(path, items);
        moved_ids_.insert(ids.begin(), ids.end());
        moved_names_.insert(drive_spelling_key(fs::path(path).filename().string()));
    }

    // Files and the folders below the tops, for an act on either.
    static std::vector<fs::path> files_and_folders(const std::vector<fs::path>& files,
                                                   const std::vector<fs::path>& dirs) {
        std::vector<fs::path> out = files;
        out.insert(out.end(), dirs.begin() + 2, dirs.end());
        return out;
    }
    // The contents of the files at or under `path`.
    static std::vector<std::string> contents_at(const fs::path& path) {
        std::vector<std::string> out;
        std::error_code ec;
        if (fs::is_regular_file(fs::symlink_status(path, ec))) return {read(path)};
        for (auto it = fs::recursive_directory_iterator(path, ec); !ec && it != fs::recursive_directory_iterator();
             it.increment(ec))
            if (it->is_regular_file(ec) && !it->is_symlink(ec)) out.push_back(read(it->path()));
        return out;
    }

    // korvane-drive stopped cleanly, and the person's changes while it is
    // down: renames (often back), moves to a trash outside the Drive folder
    // and back, a folder deleted with a new one made for one of its files.
    void stop_cleanly(const std::vector<ServiceState::Item>& items) {
        if (drive_) {
            // A kill it was set for that came first ends this life instead (see act).
            drive_->kill_at_next_placement(false);
            if (!drive_->ended() && !drive_->killed_after()) stop_drive();
        }
        for (std::size_t i = 0, changes = 1 + pick(3); i < changes; ++i) {
            std::vector<fs::path> files, dirs;
            look(files, dirs);
            switch (pick(4)) {
            case 0: {
                const auto each = files_and_folders(files, dirs);
                if (each.empty()) break;
                const auto from = each[pick(each.size())];
                const bool dir = fs::is_directory(from);
                const auto to = from.parent_path() / fresh(dir ? "d" : "r", dir ? "" : ".txt");
                move_here(items, from, to, "rename here ");
                if (chance(0.6)) move_here(items, to, from, "rename back here ");
                break;
            }
            case 1:
                if (!outside_.empty()) {
                    back_from_the_trash(pick(outside_.size()));
                    break;
                }
                [[fallthrough]];
            case 2: {
                const auto each = files_and_folders(files, dirs);
                if (!each.empty()) into_the_trash(items, each[pick(each.size())]);
                break;
            }
            default:
                folder_for_a_file(items, dirs);
                break;
            }
        }
        down_for_ = static_cast<int>(pick(3));
    }

    // To the desktop's trash, outside the Drive folder: gone from the Drive.
    void into_the_trash(const std::vector<ServiceState::Item>& items, const fs::path& path) {
        const auto to = folders_.root() / "trash" / fresh("t", "-" + path.filename().string());
        const auto contents = contents_at(path);
        const bool dir = fs::is_directory(path);
        removed(relative(path), items);
        std::error_code ec;
        fs::rename(path, to, ec);
        if (ec) return;
        // What was the latest goes with it (and comes back with it).
        std::vector<std::string> latest;
        for (const auto& bytes : contents) {
            const auto it = written_.find(sha256_hex(bytes));
            if (it == written_.end() || it->second.fate != Fate::current) continue;
            it->second.fate = Fate::deleted;
            latest.push_back(it->first);
        }
        if (const auto* item = find(items, relative(path)); item && dir) deleted_folders_[item->id] = step_;
        touch(path);
        removed_here_.push_back(relative(path));
        outside_.push_back({relative(path), to, latest});
        note("move here " + relative(path) + " to the trash outside the Drive folder");
    }
    // Back where it was, or beside when that place is gone or taken. While
    // korvane-drive is down after a kill its record may not know yet that
    // it sent the deletion (then the file there would be its own, deleted
    // on the Drive): beside then too, unless it is known to have kept it.
    void back_from_the_trash(std::size_t which, bool recorded = false) {
        const auto away = outside_[which];
        outside_.erase(outside_.begin() + static_cast<std::ptrdiff_t>(which));
        auto to = folder() / away.path;
        std::error_code ec;
        const bool after_a_kill = !recorded && !drive_ && !kills_.empty() && kills_.back() == seen_.size();
        if (after_a_kill || !fs::is_directory(to.parent_path(), ec) || fs::exists(fs::symlink_status(to, ec)))
            to = own() / fresh("back", fs::is_directory(away.trash) ? "" : ".txt");
        fs::rename(away.trash, to, ec);
        if (ec) return;
        for (const auto& hash : away.latest)
            if (const auto it = written_.find(hash); it != written_.end() && it->second.fate == Fate::deleted)
                it->second.fate = Fate::current;
        touch(to);
        put(relative(to));
        note("move back here " + relative(to) + " from the trash");
    }

    // mkdir P && mv X/f P/ && rm -r X: a new folder for one file of a folder
    // the person then deletes. The deleted folder is no rename to P.
    void folder_for_a_file(const std::vector<ServiceState::Item>& items, const std::vector<fs::path>& dirs) {
        std::vector<std::pair<fs::path, fs::path>> each;  // a folder and one file in it
        std::error_code ec;
        for (std::size_t i = 2; i < dirs.size(); ++i)
            for (const auto& entry : fs::directory_iterator(dirs[i], ec))
                if (entry.is_regular_file(ec) && !entry.is_symlink(ec) &&
                    !local_only_name(entry.path().filename().string())) {
                    each.emplace_back(dirs[i], entry.path());
                    break;
                }
        if (each.empty()) return;
        const auto [gone, file] = each[pick(each.size())];
        const auto made = gone.parent_path() / fresh("p");
        if (!fs::create_directory(made, ec)) return;
        made_folder(made);
        touch(made);
        const auto into = made / file.filename();
        moved(relative(file), items);
        fs::rename(file, into, ec);
        if (!ec) {
            touch(file);
            touch(into);
            put(relative(into));
            moves_.push_back({said(), relative(file), relative(into)});
        }
        if (const auto* item = find(items, relative(gone))) deleted_folder(item->id, gone);
        removed(relative(gone), items, ec ? std::string() : relative(file));
        delete_here(gone);
        removed_here_.push_back(relative(gone));
        note("new folder here " + relative(made) + ", " + relative(file) + " moved into it, then delete folder here " +
             relative(gone));
    }

    // Bob adds a file with korvane-drive set to be killed right after it
    // places it, and the next start takes in the journal of that placement.
    void kill_after_placing(const std::vector<ServiceState::Item>& bobs_dirs) {
        if (!drive_ || drive_->ended() || bobs_dirs.empty()) return;
        drive_->kill_at_next_placement(true);
        armed_at_ = step_;
        journal_then_ = true;
        note("korvane-drive to be killed right after its next placement");
        const auto& where = bobs_dirs[pick(bobs_dirs.size())];
        const std::string name = "b" + std::to_string(step_) + ".txt";
        bob_adds(where, name);
        signal();
        eventually([&] { return drive_->ended(); }, 5s);
    }

    // The start after a kill right after a placement takes in the journal
    // the kill left. Before it places anything else, the person changes what
    // was placed and it is sent; korvane-drive is stopped (mostly cleanly),
    // the person undoes the change while it is down, and the next start must
    // not take that journal in again.
    void after_the_journal(const std::vector<std::string>& placed, const std::vector<ServiceState::Item>& items) {
        drive_ = std::make_unique<Drive>(no_birth_time_);
        note("korvane-drive started at once");
        if (placed.empty() || !drive_->wait_for("enumerated the Drive", 60s)) return;
        const fs::path path = folder() / placed.back();
        std::error_code ec;
        if (!(under(path, team()) || under(path, own())) || path == team() || path == own() ||
            local_only_path(placed.back()) || !fs::exists(fs::symlink_status(path, ec)))
            return;
        const bool rename = chance(0.6);
        const bool dir = fs::is_directory(path);
        const auto to = path.parent_path() / fresh(dir ? "d" : "r", dir ? "" : ".txt");
        // Sent, and kept in the record on disk: what a kill after that must not undo.
        auto recorded = [&](const std::string& at, bool there) {
            return eventually(
                [&] {
                    const auto rows = record_rows();
                    return there == std::any_of(rows.begin(), rows.end(),
                                                [&](const auto& r) { return r.second.path == at; });
                },
                10s);
        };
        bool kept = false;
        if (rename) {
            move_here(items, path, to, "rename here ");
            kept = drive_->wait_for(": sent the move of " + relative(path) + " to " + relative(to), 10s) &&
                   recorded(relative(to), true);
        } else {
            into_the_trash(items, path);
            kept = drive_->wait_for(": sent the deletion of " + relative(path), 10s) && recorded(relative(path), false);
        }
        if (drive_->ended()) return;
        if (chance(0.7)) {
            stop_drive();
        } else {
            drive_->kill();
            retire(true);
            note("korvane-drive killed");
        }
        if (rename)
            move_here(items, to, path, "rename back here ");
        else if (!outside_.empty())
            back_from_the_trash(outside_.size() - 1, kept);
        down_for_ = static_cast<int>(pick(2));
    }

    // An editor's save: the file renamed aside to NAME~, a new NAME written
    // (sometimes after a scan), the ~ file removed or left. Without a new
    // NAME the file counts as deleted; the ~ file stays here only.
    void editors_save(const std::vector<ServiceState::Item>& items, const std::vector<fs::path>& files) {
        if (files.empty()) return;
        const auto path = files[pick(files.size())];
        const fs::path aside = path.string() + "~";
        std::error_code ec;
        if (fs::exists(fs::symlink_status(aside, ec))) return;
        const std::string old = read(path);
        fs::rename(path, aside, ec);
        if (ec) return;
        touch(path);
        touch(aside);
        const bool pause = chance(0.5);
        // The editor's own pace; a scan may fall between its two steps.
        std::this_thread::sleep_for(std::chrono::milliseconds(pause ? 350 + pick(300) : pick(60)));
        if (chance(0.2)) {
            removed(relative(path), items);
            removed(relative(aside), items);
            removed_here_.push_back(relative(path));
            note("rename here " + relative(path) + " to " + relative(aside) + " and leave it so");
            return;
        }
        const std::string bytes = content("the person's save");
        if (written(path, bytes)) {
            befall(old, Fate::replaced);
            remember(bytes, "step " + std::to_string(step_) + ", the person's save of " + relative(path));
        }
        const bool drop = chance(0.5);
        if (drop) fs::remove(aside, ec);
        note("save here " + relative(path) + " as editors do: renamed to ~, written again" +
             (pause ? " after a pause" : "") + (drop ? ", the ~ file removed" : ""));
    }

    // An editor's scratch files beside a file it has open (or a new one):
    // a vim swap file, an Emacs auto-save, a Kate swap file; mostly removed.
    void scratch_files(const std::vector<fs::path>& files, const std::vector<fs::path>& dirs) {
        const bool beside = !files.empty() && chance(0.7);
        const auto of = beside ? files[pick(files.size())] : dirs[pick(dirs.size())] / fresh("s", ".txt");
        const std::string name = of.filename().string();
        static const char* const VIM[] = {".swp", ".swo", ".swn", ".swa"};
        std::vector<fs::path> scratch;
        if (chance(0.7)) scratch.push_back(of.parent_path() / ("." + name + VIM[pick(4)]));
        if (chance(0.5)) scratch.push_back(of.parent_path() / ("#" + name + "#"));
        if (scratch.empty() || chance(0.3)) scratch.push_back(of.parent_path() / ("." + name + ".kate-swp"));
        for (const auto& path : scratch) write(path, pattern(1 + pick(8000), static_cast<unsigned>(random_())));
        const bool pause = chance(0.5);
        std::this_thread::sleep_for(std::chrono::milliseconds(pause ? 350 + pick(300) : pick(60)));
        const bool drop = chance(0.7);
        std::error_code ec;
        std::string names;
        for (const auto& path : scratch) {
            if (drop) fs::remove(path, ec);
            names += " " + path.filename().string();
        }
        note("scratch files here beside " + relative(of) + ":" + names + (drop ? ", removed" : ", left"));
    }

    // Bob swaps the names of two or three files, or folders, of one folder
    // between two polls: through a free name, or directly (the Drive holds
    // two items of one name for a moment).
    void bob_swaps(const std::vector<ServiceState::Item>& bobs_files,
                   const std::vector<ServiceState::Item>& bobs_dirs) {
        std::map<std::string, std::vector<ServiceState::Item>> groups;
        for (const auto& item : bobs_files)
            if (item.path.rfind("Company drive/Team/", 0) == 0)
                groups["file " + fs::path(item.path).parent_path().string()].push_back(item);
        for (const auto& item : bobs_dirs)
            if (item.path != "Company drive/Team")
                groups["folder " + fs::path(item.path).parent_path().string()].push_back(item);
        std::erase_if(groups, [](const auto& g) { return g.second.size() < 2; });
        if (groups.empty()) return;
        auto group = std::next(groups.begin(), static_cast<std::ptrdiff_t>(pick(groups.size())))->second;
        std::shuffle(group.begin(), group.end(), random_);
        group.resize(group.size() > 2 && chance(0.4) ? 3 : 2);
        const std::string parent = fs::path(group[0].path).parent_path().string();
        std::vector<std::string> names;
        for (const auto& item : group) names.push_back(fs::path(item.path).filename().string());
        auto rename = [&](std::size_t i, const std::string& name) {
            if (ws_.rename_as(bob_.id, group[i].id, name)) bob_put(parent + "/" + name, group[i]);
        };
        const std::size_t k = group.size();
        const bool direct = chance(0.5);
        // Each takes the next one's name.
        if (direct) {
            for (std::size_t i = 0; i < k; ++i) rename(i, names[(i + 1) % k]);
        } else {
            rename(0, fresh("t"));
            for (std::size_t i = k - 1; i > 0; --i) rename(i, names[(i + 1) % k]);
            rename(0, names[1]);
        }
        std::string what;
        for (const auto& name : names) what += " " + name;
        note("Bob swaps the names of" + what + " in " + parent + (direct ? " directly" : " through a free name"));
    }

    // In the company folder Alice may only read, Bob moves in a second item
    // of a name already there (shown here under a free name of this
    // computer's), edits, and frees the name again.
    void bob_in_the_read_only_folder(const std::vector<ServiceState::Item>& items) {
        const std::string top = "Company drive/Read";
        std::map<std::string, std::vector<ServiceState::Item>> by_name;
        for (const auto& item : items)
            if (!item.folder && fs::path(item.path).parent_path() == top)
                by_name[fs::path(item.path).filename().string()].push_back(item);
        std::vector<std::string> twice;
        for (const auto& [name, each] : by_name)
            if (each.size() > 1) twice.push_back(name);
        const std::string n = std::to_string(step_);
        if (!twice.empty() && chance(0.6)) {
            const std::string name = twice[pick(twice.size())];
            const auto& item = by_name[name][pick(by_name[name].size())];
            switch (pick(3)) {
            case 0:
                if (ws_.rename_as(bob_.id, item.id, "m" + n + ".txt")) bob_put(top + "/m" + n + ".txt", item);
                note("Bob renames one " + item.path + " to m" + n + ".txt");
                break;
            case 1: {
                const auto old = ws_.content(item.id);
                if (ws_.trash_as(bob_.id, item.id) && old) befall(*old, Fate::deleted);
                bob_trashed_.insert(item.id);
                note("Bob trashes one " + item.path);
                break;
            }
            default:
                (void)ws_.move_as(bob_.id, item.id, kw::Place::personal());
                note("Bob moves one " + item.path + " into his own drive");
                break;
            }
        } else if (!by_name.empty() && chance(0.3)) {
            const auto& each = std::next(by_name.begin(), static_cast<std::ptrdiff_t>(pick(by_name.size())))->second;
            bob_edits(each[pick(each.size())]);
        } else {
            const std::string name =
                by_name.empty() ? "c.txt"
                                : std::next(by_name.begin(), static_cast<std::ptrdiff_t>(pick(by_name.size())))->first;
            const std::string bytes = content("Bob's file moved into " + top);
            const auto made = ws_.add_file(bob_.id, kw::Place::personal(), name, bytes);
            if (made) {
                remember(bytes, "step " + n + ", Bob's " + name + " moved into " + top);
                if (ws_.move_as(bob_.id, *made, kw::Place::folder(read_only_))) bob_put(top + "/" + name);
            }
            note("Bob moves a second " + name + " into " + top);
        }
    }

    // Files copied into a new folder one after another, some large and
    // written in pieces: the first ones before korvane-drive's scan finds
    // the folder, the rest while that scan still sends the first ones.
    void copy_into_new_folder(const fs::path& where, bool last) {
        const auto made = where / fresh("g");
        std::error_code ec;
        if (!fs::create_directory(made, ec)) return;
        made_folder(made);
        touch(made);
        note(std::string(last ? "the person's last act: " : "") + "new folder here " + relative(made) +
             ", files copied into it");
        const std::size_t first = 1 + pick(2);
        for (std::size_t i = 0, count = first + 2 + pick(3); i < count; ++i) {
            if (i == first && drive_ && !drive_->ended())
                drive_->wait_for(": sent new " + relative(made), last ? 10s : 3s);
            const auto file = made / fresh("g", ".txt");
            std::string bytes = content("the person's copy");
            if (i < first || chance(0.3))
                bytes += pattern((i < first ? 2000000 : 200000) + pick(2000000), static_cast<unsigned>(random_()));
            std::ofstream out(file, std::ios::binary);
            const std::size_t pieces = 1 + pick(3);
            for (std::size_t p = 0, at = 0; p < pieces; ++p) {
                const std::size_t size = p + 1 == pieces ? bytes.size() - at : bytes.size() / pieces;
                out.write(bytes.data() + at, static_cast<std::streamsize>(size));
                out.flush();
                at += size;
                // The copying program's pace.
                if (p + 1 < pieces) std::this_thread::sleep_for(std::chrono::milliseconds(pick(30)));
            }
            out.close();
            if (out) remember(bytes, "step " + std::to_string(step_) + ", the person's copy " + relative(file));
            touch(file);
        }
    }

    // Names as the person spells them: decomposed (e and U+0301), or beside
    // a neighbour of the same name but for ASCII case; the program then
    // saves again under its own spelling, in place or by renaming over.
    void own_spelling(const std::vector<fs::path>& files, const std::vector<fs::path>& dirs) {
        auto ascii = [](const std::string& name) {
            return std::all_of(name.begin(), name.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; }) &&
                   std::any_of(name.begin(), name.end(), [](char c) { return c >= 'a' && c <= 'z'; });
        };
        // The stem only: "L5.txt" beside "l5.txt".
        auto upper = [](std::string name) {
            for (std::size_t i = 0; i < name.size() && i < name.rfind('.'); ++i)
                if (name[i] >= 'a' && name[i] <= 'z') name[i] = static_cast<char>(name[i] - 'a' + 'A');
            return name;
        };
        const std::string n = std::to_string(step_);
        std::error_code ec;
        fs::path path;
        switch (pick(4)) {
        case 0:
            path = dirs[pick(dirs.size())] / ("Re" + DECOMPOSED_E + "sume" + DECOMPOSED_E + " " + n + ".txt");
            break;
        case 1: {
            const auto made = dirs[pick(dirs.size())] / ("Entre" + DECOMPOSED_E + "es " + n);
            if (!fs::create_directory(made, ec)) return;
            made_folder(made);
            touch(made);
            path = made / ("Pre" + DECOMPOSED_E + "sentation.txt");
            break;
        }
        case 2: {
            std::vector<fs::path> each;
            for (const auto& f : files)
                if (ascii(f.filename().string())) each.push_back(f);
            if (each.empty()) return;
            const auto beside = each[pick(each.size())];
            path = beside.parent_path() / upper(beside.filename().string());
            if (fs::exists(fs::symlink_status(path, ec))) return;
            break;
        }
        default: {
            std::vector<fs::path> each;
            for (std::size_t i = 2; i < dirs.size(); ++i)
                if (ascii(dirs[i].filename().string())) each.push_back(dirs[i]);
            if (each.empty()) return;
            const auto beside = each[pick(each.size())];
            const auto made = beside.parent_path() / upper(beside.filename().string());
            if (!fs::create_directory(made, ec)) return;
            made_folder(made);
            touch(made);
            path = made / "notes.txt";
            break;
        }
        }
        const std::size_t saves = 1 + pick(3);
        for (std::size_t i = 0; i < saves; ++i) {
            // The program's pace; a scan may fall between two saves.
            if (i > 0)
                std::this_thread::sleep_for(std::chrono::milliseconds(chance(0.3) ? 350 + pick(300) : pick(100)));
            const std::string bytes = content("the person's save under their own spelling");
            if (fs::exists(fs::symlink_status(path, ec)) ? save_over(path, bytes) : save(path, bytes))
                remember(bytes, "step " + n + ", the person's save " + std::to_string(i + 1) + " of " + relative(path));
        }
        touch(path);
        note("new here " + relative(path) + " in the person's own spelling, saved " + std::to_string(saves) + " times");
    }

    void touch(const fs::path& path) { touched_.emplace_back(step_, relative(path)); }
    // Whether the person acted on the path, on a folder above it, or on an
    // item of the same name (names are new at each step; a folder renamed
    // meanwhile moves the item's path).
    bool touched(const std::string& path, int since) const {
        const std::string name = fs::path(path).filename().string();
        for (const auto& [step, each] : touched_)
            if (step >= since && (path == each || path.rfind(each + "/", 0) == 0 ||
                                  fs::path(each).filename().string() == name))
                return true;
        return false;
    }

    // The paths a placement line names: "got P", "got the edit of P", "got the move of A to B".
    static std::vector<std::string> placed_paths(const std::string& line) {
        const auto at = line.find(": got ");
        if (at == std::string::npos) return {};
        std::string what = line.substr(at + 6);
        if (what.rfind("the edit of ", 0) == 0) return {what.substr(12)};
        if (what.rfind("the move of ", 0) == 0) {
            what = what.substr(12);
            if (const auto to = what.find(" to "); to != std::string::npos)
                return {what.substr(0, to), what.substr(to + 4)};
        }
        return {what};
    }

    // Lines korvane-drive said from `from` on.
    std::vector<std::string> lines_from(std::size_t from) const {
        std::vector<std::string> out;
        std::istringstream in(seen_.substr(std::min(from, seen_.size())));
        for (std::string line; std::getline(in, line);) out.push_back(line);
        return out;
    }
    static std::string after(const std::string& line, const std::string& marker) {
        const auto at = line.find(marker);
        return at == std::string::npos ? std::string() : line.substr(at + marker.size());
    }

    // After an old entry, nothing moves to where the item was then unless
    // someone put it there again. What Bob took away is neither placed
    // again once its deletion arrived nor sent back as new, unless the
    // person worked on it (their copy may go up as a new item).
    std::string came_back() const {
        auto again = [&](const std::string& path, int since) {
            for (const auto& [step, each] : put_)
                if (step >= since && each == path) return true;
            return false;
        };
        std::set<std::string> out;
        for (const auto& r : repeated_) {
            // An edit of the person's sent after Bob took the item away
            // makes it again, rightly.
            if (again(r.path, r.step) || touched(r.path, 0)) continue;
            for (const auto& line : lines_from(r.from)) {
                const std::string moved = after(line, ": got the move of ");
                if (line.ends_with(": got " + r.path) || (!moved.empty() && moved.ends_with(" to " + r.path)))
                    out.insert("  after the old entry of " + r.path + " (step " + std::to_string(r.step) +
                               "):" + line.substr(line.find(": got ") + 1));
            }
        }
        for (const auto& t : taken_) {
            bool deleted = false, renewed = false;  // a new item there once it was sent as new
            for (const auto& line : lines_from(t.from)) {
                if (line.ends_with(": sent new " + t.path)) {
                    if (!touched(t.path, 0))
                        out.insert("  after Bob took " + t.path + " away (step " + std::to_string(t.step) +
                                   "): sent new");
                    renewed = true;
                }
                if (deleted && !renewed && !again(t.path, t.step) && !touched(t.path, 0) &&
                    (line.ends_with(": got " + t.path) || line.ends_with(": got the edit of " + t.path)))
                    out.insert("  after Bob took " + t.path + " away (step " + std::to_string(t.step) +
                               ") and its deletion arrived:" + line.substr(line.find(": got ") + 1));
                deleted = deleted || line.ends_with(": got the deletion of " + t.path);
            }
        }
        std::string text;
        for (const auto& line : out) text += line + "\n";
        return text;
    }

    // What korvane-drive sent after a kill right after a placement, of the
    // placed paths, unless the person touched them meanwhile.
    std::string sent_back() const {
        std::string out;
        for (const auto& placed : placed_)
            for (const auto& line : lines_from(placed.from))
                for (const std::string sent : {": sent new ", ": sent the edit of ", ": sent the deletion of "}) {
                    std::string path = after(line, sent);
                    path = path.substr(0, path.find("; "));
                    // A move of what the person had deleted or moved away here
                    // moves only the record: the deletion sent then is theirs.
                    // So is one the person removed where the move put it: the
                    // next start can't take in a move to a path now empty, and
                    // names the deletion by the path before it.
                    if (sent == std::string(": sent the deletion of ") && placed.paths.size() == 2 &&
                        std::any_of(removed_here_.begin(), removed_here_.end(), [&](const std::string& d) {
                            return std::any_of(placed.paths.begin(), placed.paths.end(), [&](const std::string& p) {
                                return p == d || p.rfind(d + "/", 0) == 0;
                            });
                        }))
                        continue;
                    for (const auto& p : placed.paths)
                        if (!path.empty() && p == path && !touched(path, placed.armed_at))
                            out += "  after a kill (armed at step " + std::to_string(placed.armed_at) +
                                   ") right after placing " + p + ", then" + line.substr(line.find(sent) + 1) + "\n";
                }
        return out;
    }

    using Listing = std::vector<std::pair<std::string, std::string>>;
    static Listing sorted(const std::multimap<std::string, std::string>& paths) {
        Listing out(paths.begin(), paths.end());
        std::sort(out.begin(), out.end());
        return out;
    }
    static std::string sizes(const Listing& paths) {
        std::string out;
        for (const auto& [path, bytes] : paths) out += path + " (" + std::to_string(bytes.size()) + ")\n";
        return out;
    }

    // The folder as the Drive should hold it: a path the program's record
    // knows is the Drive's path made of the record's names of it and its
    // folders (the person's spelling stays here, the Drive's there); what
    // stays on this computer only is left out.
    std::multimap<std::string, std::string> as_on_the_drive(const std::map<std::string, std::string>& local) const {
        const auto rows = record_rows();
        std::map<std::string, std::string> by_path;
        for (const auto& [id, row] : rows) by_path[row.path] = id;
        auto drive_path = [&](std::string id) -> std::optional<std::string> {
            std::string out;
            for (int depth = 0; depth < 1000; ++depth) {
                const auto it = rows.find(id);
                if (it == rows.end()) return std::nullopt;
                if (it->second.path.empty()) return out;  // the root
                out = out.empty() ? it->second.name : it->second.name + "/" + out;
                id = it->second.parent;
            }
            return std::nullopt;
        };
        std::multimap<std::string, std::string> out;
        for (const auto& [path, bytes] : comparable(local)) {
            if (local_only_path(path)) continue;
            // The nearest folder the record knows, and the rest as it is here.
            std::string known = path, rest;
            std::optional<std::string> drive;
            while (!drive) {
                if (const auto at = by_path.find(known); at != by_path.end()) drive = drive_path(at->second);
                const auto slash = known.rfind('/');
                if (drive || slash == std::string::npos) break;
                rest = known.substr(slash) + rest;
                known.resize(slash);
            }
            out.emplace(drive ? *drive + rest : path, bytes);
        }
        return out;
    }

    // korvane-drive moves what the person put somewhere only after Bob
    // moved or renamed it there (or a free name beside where he did), after
    // an old feed entry (checked by came_back), or to take in a move of the
    // person's own: one the person made or it sent, not undone since unless
    // a kill may have kept it out of its record.
    std::string moved_by_itself() const {
        static const std::string GOT = ": got the move of ", SENT = ": sent the move of ";
        struct Line {
            std::size_t at;
            std::string from, to;
        };
        std::vector<Line> got, sent;
        for (std::size_t at = 0, end; at < seen_.size(); at = end + 1) {
            end = seen_.find('\n', at);
            if (end == std::string::npos) end = seen_.size();
            const std::string line = seen_.substr(at, end - at);
            for (const auto& [marker, into] : {std::pair{&GOT, &got}, std::pair{&SENT, &sent}}) {
                const std::string what = after(line, *marker);
                const auto to = what.find(" to ");
                if (!what.empty() && to != std::string::npos)
                    into->push_back({at, what.substr(0, to), what.substr(to + 4, what.find("; ") - to - 4)});
            }
        }
        // An act at offset `at` (where the output was then) came before a
        // line starting at or after it.
        std::function<bool(std::size_t, int)> caused = [&](std::size_t which, int depth) {
            const Line& g = got[which];
            const std::string name = fs::path(g.to).filename().string();
            if (std::any_of(bob_puts_.begin(), bob_puts_.end(), [&](const Said& b) {
                    const std::string put = fs::path(b.path).filename().string();
                    return b.from <= g.at && (put == name || put == uncounted(name));
                }))
                return true;
            if (std::any_of(repeated_.begin(), repeated_.end(),
                            [&](const Said& r) { return r.from <= g.at && r.path == g.to; }))
                return true;
            // Not undone by the person after `first` (the index of a move of
            // theirs, else the first after a line at `at`), unless a kill since
            // may have kept the move out of the record.
            auto kept = [&](std::size_t first, std::size_t at) {
                bool undone = false;
                for (std::size_t i = first; i < moves_.size() && moves_[i].at <= g.at; ++i)
                    undone = undone || (moves_[i].from == g.to && moves_[i].to == g.from);
                const bool killed =
                    std::any_of(kills_.begin(), kills_.end(), [&](std::size_t k) { return k > at && k <= g.at; });
                return !undone || killed;
            };
            for (std::size_t i = 0; i < moves_.size() && moves_[i].at <= g.at; ++i)
                if (moves_[i].from == g.from && moves_[i].to == g.to && kept(i + 1, moves_[i].at)) return true;
            for (const auto& line : sent) {
                if (line.at >= g.at || line.from != g.from || line.to != g.to) continue;
                std::size_t first = 0;
                while (first < moves_.size() && moves_[first].at <= line.at) ++first;
                if (kept(first, line.at)) return true;
            }
            // A step on the way (a swap here through a free name), with no one
            // acting before the next: judged by where that goes.
            for (std::size_t next = which + 1; depth < 8 && next < got.size(); ++next) {
                if (got[next].from != g.to) continue;
                auto between = [&](std::size_t at) { return at > g.at && at <= got[next].at; };
                if (std::any_of(bob_puts_.begin(), bob_puts_.end(), [&](const Said& b) { return between(b.from); }) ||
                    std::any_of(moves_.begin(), moves_.end(), [&](const Moved& m) { return between(m.at); }))
                    return false;
                return caused(next, depth + 1);
            }
            return false;
        };
        std::string out;
        for (std::size_t i = 0; i < got.size(); ++i)
            if (!caused(i, 0)) out += "  got the move of " + got[i].from + " to " + got[i].to + "\n";
        return out;
    }

    // Items go to the trash when Bob trashes them or the person deletes
    // them here (or moves them out, or renames one to a junk name and
    // leaves it so); or with a folder that went for those reasons. A move
    // here the program can't tell from a deletion and a new item (moved and
    // saved anew before a scan, or changed without birth times) may trash
    // the item too. An item the program sent just before, not yet in its
    // record on disk, is known by its names (its own and those Bob renamed
    // it from).
    std::string trashed_unasked(const ServiceState& service) const {
        std::map<std::string, ServiceState::Item> every;
        for (const auto& item : service.every()) every[item.id] = item;
        auto asked = [&](const std::string& id) {
            if (bob_trashed_.count(id) || removed_ids_.count(id) || moved_ids_.count(id)) return true;
            std::set<std::string> names;
            if (const auto it = every.find(id); it != every.end())
                names.insert(fs::path(it->second.path).filename().string());
            if (const auto it = former_names_.find(id); it != former_names_.end())
                names.insert(it->second.begin(), it->second.end());
            return std::any_of(names.begin(), names.end(), [&](const std::string& name) {
                return removed_names_.count(drive_spelling_key(name)) || moved_names_.count(drive_spelling_key(name));
            });
        };
        std::string out;
        for (const auto& [id, item] : every) {
            if (!item.trashed) continue;
            bool fine = false;
            for (std::string up = id; !fine && !up.empty(); up = service.parent_of(up)) fine = asked(up);
            if (!fine) out += "  " + item.path + "\n";
        }
        return out;
    }

    void service_fault() {
        switch (pick(6)) {
        case 4:
            if (past_.empty()) return;
            repeat(past_[pick(past_.size())], "as it was once");
            return;
        case 5: {
            const std::size_t limit = chance(0.5) ? 0 : 1 + pick(3);
            ws_.set_feed_page_limit(limit);
            note("feed pages of " + (limit ? std::to_string(limit) + " entries" : std::string("any size")));
            return;
        }
        default:
            break;
        }
        static const char* const PATHS[] = {"/files/api/v1/nodes", "/download", "/files/api/v1/uploads",
                                            "/files/api/v1/sync/changes"};
        kw::Fault fault;
        fault.path = PATHS[pick(4)];
        fault.times = 1 + static_cast<int>(pick(3));
        switch (pick(4)) {
        case 0:
            fault.delay = std::chrono::milliseconds(100 + pick(1500));
            break;
        case 1:
            fault.status = chance(0.5) ? 500 : 503;
            fault.message = "the service is having a moment";
            break;
        case 2:
            fault.drop = true;
            break;
        default:
            fault.drop = true;
            fault.drop_after_bytes = pick(2000);
            break;
        }
        ws_.add_fault(fault);
        note("fault on " + fault.path);
    }

    // Bob changes one item and then trashes it (or takes it out of sight and
    // puts it back) while korvane-drive reads one feed answer of small pages:
    // the item is changed in one page and gone in a later one, or the reverse.
    void twice_between_polls(const std::vector<ServiceState::Item>& bobs_files,
                             const std::vector<ServiceState::Item>& bobs_dirs) {
        if (!drive_ || bobs_files.empty() || bobs_dirs.empty()) return;
        const auto& item = bobs_files[pick(bobs_files.size())];
        const auto node = ws_.node_as(bob_.id, item.id);
        if (!node) return;
        // Only into a folder Bob sees: one of the company drive.
        const bool back = item.owner == bob_.id && item.path.rfind("Company drive/", 0) == 0 && chance(0.4);
        ws_.set_feed_page_limit(1 + pick(2));
        ws_.clear_request_log();
        kw::Fault slow;
        slow.method = "GET";
        slow.path = "/files/api/v1/sync/changes";
        slow.times = 2;
        slow.delay = std::chrono::milliseconds(300 + pick(500));
        ws_.add_fault(slow);
        if (back) {
            as_now(item.id, item.path);
            (void)ws_.move_as(bob_.id, item.id, kw::Place::personal());
            note("Bob moves " + item.path + " into his own drive, feed pages small and slow");
        } else {
            note("feed pages small and slow");
            bob_edits(item);
        }
        for (std::size_t i = 0, more = 1 + pick(2); i < more; ++i) {
            const auto& where = bobs_dirs[pick(bobs_dirs.size())];
            bob_adds(where, "b" + std::to_string(step_) + "-" + std::to_string(i) + ".txt");
        }
        // A first page answered: the rest of this answer comes after Bob's second change.
        const bool answered = eventually(
            [&] {
                for (const auto& entry : ws_.request_log())
                    if (entry.target.find("/sync/changes") != std::string::npos && entry.status == 200) return true;
                return false;
            },
            3s);
        if (back) {
            (void)ws_.move_as(bob_.id, item.id, kw::Place::folder(node->at("parent_id").get<std::string>()));
            bob_put(item.path);
            note("Bob puts " + item.path + " back" + (answered ? " after a feed page" : ""));
        } else {
            const auto old = ws_.content(item.id);
            if (ws_.trash_as(bob_.id, item.id) && old) befall(*old, Fate::deleted);
            bob_trashed_.insert(item.id);
            note("Bob trashes " + item.path + (answered ? " after a feed page" : ""));
        }
        taken(item.path);
    }

    void ended_by_itself() {
        std::string history;
        for (const auto& a : actions_) history += a + "\n";
        ADD_FAILURE() << "korvane-drive ended by itself; replay with KORVANE_RANDOM_SEEDS=" << seed_
                      << " KORVANE_RANDOM_STEPS=" << steps() << "\nwhat happened:\n"
                      << history << "korvane-drive said:\n"
                      << seen_.substr(seen_.size() > 30000 ? seen_.size() - 30000 : 0);
        broken_ = true;
    }

    // The working-set signal korvane-desktop sends; refused while the program is down.
    void signal() {
        auto manager = fileprovider::Manager::for_domain(domain_);
        if (!manager) return;
        manager->signal_enumerator(std::string(fileprovider::WORKING_SET_CONTAINER_ITEM_IDENTIFIER), [](auto) {});
        fileprovider::Manager::wait_for_pending_requests();
    }

    // Waits until neither the service nor the program has seen anything new
    // for a while (bounded).
    bool quiet() {
        ws_.clear_request_log();
        auto mark = [&] { return std::make_pair(ws_.request_log().size(), drive_->size()); };
        auto last = mark();
        auto since = std::chrono::steady_clock::now();
        const auto until = since + 30s;
        while (std::chrono::steady_clock::now() < until) {
            std::this_thread::sleep_for(50ms);
            const auto now = mark();
            if (now != last) {
                last = now;
                since = std::chrono::steady_clock::now();
            } else if (std::chrono::steady_clock::now() - since >= 1500ms) {
                return true;
            }
        }
        return false;
    }

    void finish() {
        ws_.clear_faults();
        ws_.set_feed_page_limit(0);
        if (drive_) drive_->kill_at_next_placement(false);
        if (drive_ && drive_->ended()) {
            if (drive_->ended_by_itself()) {
                seen_ += drive_->seen();
                return ended_by_itself();
            }
            retire(true);
        }
        // A kill between the service turning the refresh token and the
        // program keeping the new one signs the Drive out for good: the
        // person connects it again, as korvane-desktop does, and the program
        // starts over. Whatever waited meanwhile must arrive then.
        if ((seen_ + (drive_ ? drive_->seen() : std::string())).find("is signed out") != std::string::npos) {
            if (drive_) {
                drive_->kill();
                retire(true);
            }
            const std::string token = ok(ws_.new_refresh_token(alice_.id));
            EXPECT_EQ(keychain::system().update(
                          keychain::Query{"korvane.desktop.drive", ws_.origin(), "KQ7RZ4M2XV.korvane.desktop", true},
                          keychain::Changes{foundation::utf8_bytes(token), std::nullopt}),
                      keychain::errSecSuccess);
            note("the Drive connected again");
        }
        if (!drive_) drive_ = std::make_unique<Drive>(no_birth_time_);
        note("the end: faults off, korvane-drive running");
        // The person's last act, with nothing after it that would make the
        // program look at the folder again.
        if (drive_->wait_for("enumerated the Drive", 60s)) {
            signal();
            quiet();
            copy_into_new_folder(chance(0.5) ? own() : team(), true);
        }
        // Signals until the folder and the service agree twice in a row.
        const auto until = std::chrono::steady_clock::now() + 90s;
        int agreed = 0;
        while (agreed < 2 && std::chrono::steady_clock::now() < until && !drive_->ended()) {
            signal();
            quiet();
            const bool agree =
                sorted(as_on_the_drive(tree(folder()))) == sorted(ServiceState(ws_.data_dir(), alice_.id).listing());
            agreed = agree ? agreed + 1 : 0;
        }
        seen_ += drive_->seen();
        if (drive_->ended_by_itself()) return ended_by_itself();

        const ServiceState service(ws_.data_dir(), alice_.id);
        const auto hashes = service.live_hashes();
        const auto local = tree(folder());
        std::set<std::string> here;
        for (const auto& [path, bytes] : local) here.insert(sha256_hex(bytes));
        std::string lost;
        for (const auto& [hash, w] : written_)
            if (w.fate == Fate::current && !here.count(hash) && !hashes.count(hash)) lost += "  " + w.by + "\n";
        EXPECT_EQ(lost, "") << "contents lost everywhere";
        // Two items of one name, but where Alice may only read (Bob's to
        // settle), are the program's to tell apart on the Drive.
        std::map<std::string, int> paths;
        for (const auto& item : service.items()) ++paths[item.path];
        std::string twice;
        for (const auto& [path, count] : paths)
            if (count > 1 && path.rfind("Company drive/Read/", 0) != 0) twice += "  " + path + "\n";
        EXPECT_EQ(twice, "") << "the service holds two items under one name, the folder one";
        // Each path here as the Drive names it, through the program's record.
        const auto here_as_on_the_drive = sorted(as_on_the_drive(local));
        const auto on_the_drive = sorted(service.listing());
        const bool same = twice.empty() && here_as_on_the_drive == on_the_drive;
        EXPECT_EQ(sizes(here_as_on_the_drive), sizes(on_the_drive))
            << "the folder (by the Drive's names of its paths) and the service differ";
        EXPECT_TRUE(same);

        const std::string resent = sent_back();
        EXPECT_EQ(resent, "") << "korvane-drive took what it placed itself for the person's work";
        const std::string back = came_back();
        EXPECT_EQ(back, "") << "an old feed entry moved a file back, or what Bob took away came back";

        // A folder the person deleted may come back (someone changed it
        // unseen), but never as a folder the person made after, unless Bob
        // gave it that name (swapping names).
        std::string taken;
        for (const auto& item : service.items()) {
            const auto deleted = deleted_folders_.find(item.id);
            if (deleted == deleted_folders_.end()) continue;
            const std::string name = fs::path(item.path).filename().string();
            if (std::any_of(bob_puts_.begin(), bob_puts_.end(),
                            [&](const Said& b) { return fs::path(b.path).filename().string() == name; }))
                continue;
            const auto made = made_folders_.find(name);
            if (no_birth_time_ && deleted_inodes_.count(item.id) && made_inodes_.count(name) &&
                deleted_inodes_.at(item.id) == made_inodes_.at(name))
                continue;
            if (made != made_folders_.end() && made->second >= deleted->second)
                taken += "  the folder deleted at step " + std::to_string(deleted->second) + " is now " + item.path +
                         ", made new at step " + std::to_string(made->second) + "\n";
        }
        EXPECT_EQ(taken, "") << "a new folder was taken for a deleted one";

        const std::string moved = moved_by_itself();
        EXPECT_EQ(moved, "") << "korvane-drive moved what the person put, though no one moved it on the Drive";
        std::string local_only;
        for (const auto& item : service.every())
            if (local_only_name(fs::path(item.path).filename().string()))
                local_only += "  " + item.path + (service.live(item.id) ? "\n" : " (in the trash)\n");
        EXPECT_EQ(local_only, "") << "what stays on this computer reached the Drive";
        const std::string trashed = trashed_unasked(service);
        EXPECT_EQ(trashed, "") << "items went to the trash, their history with them, that no one deleted";
        EXPECT_EQ(unclean_, "") << "korvane-drive didn't stop cleanly on SIGTERM";

        if (!lost.empty() || !same || !resent.empty() || !back.empty() || !taken.empty() || !moved.empty() ||
            !local_only.empty() || !trashed.empty() || !unclean_.empty()) {
            std::string history;
            for (const auto& a : actions_) history += a + "\n";
            ADD_FAILURE() << "replay with KORVANE_RANDOM_SEEDS=" << seed_ << " KORVANE_RANDOM_STEPS=" << steps()
                          << "\nwhat happened:\n"
                          << history << "korvane-drive said:\n"
                          << seen_.substr(seen_.size() > 20000 && !std::getenv("KORVANE_RANDOM_ALL_OUTPUT")
                                              ? seen_.size() - 20000
                                              : 0);
        }
    }

    UserFolders folders_;
    kw::Workspace ws_;
    kw::SeededUser alice_ = ws_.add_user("Alice");
    kw::SeededUser bob_ = ws_.add_user("Bob");
    fileprovider::Domain domain_{"127.0.0.1:" + std::to_string(ws_.port()), "Korvane – 127"};
    std::mt19937_64 random_;
    unsigned seed_;
    bool no_birth_time_;
    int step_ = 0;
    int down_for_ = 0;
    bool broken_ = false;
    std::unique_ptr<Drive> drive_;
    std::map<std::string, Written> written_;
    std::vector<std::string> actions_;
    std::string seen_;
    std::deque<Past> past_;                             // items before a change
    std::map<std::string, Past> before_ours_;           // Bob's files moved into Own, as they were before
    std::map<std::string, int> deleted_folders_;         // by id: the step the person deleted it
    std::map<std::string, int> made_folders_;            // by name: the step the person made it
    std::map<std::string, ino_t> deleted_inodes_;       // by id: the inode it had here
    std::map<std::string, ino_t> made_inodes_;          // by name
    std::vector<std::pair<int, std::string>> touched_;   // the step and the path of each of the person's acts
    std::vector<std::string> removed_here_;              // what the person deleted or moved away, file or folder
    struct Placed {
        int armed_at;      // the step that asked for the kill
        std::size_t from;  // where the next life's output starts in seen_
        std::vector<std::string> paths;
    };
    std::vector<Placed> placed_;
    int armed_at_ = 0;
    struct Said {
        int step;
        std::size_t from;  // where korvane-drive's output was then
        std::string path;
    };
    std::vector<Said> repeated_;                        // old entries repeated: where the item was
    std::vector<Said> taken_;                           // where Bob took an item away from
    std::vector<std::pair<int, std::string>> put_;      // the step and the path someone moved or renamed to
    std::vector<Said> bob_puts_;                        // where Bob moved or renamed something to
    struct Moved {
        std::size_t at;  // where korvane-drive's output was then
        std::string from, to;
    };
    std::vector<Moved> moves_;                          // the person's renames and moves here
    std::vector<std::size_t> kills_;                    // where the output of each life ended by SIGKILL ends
    std::string unclean_;                               // stops that went wrong
    std::set<std::string> bob_trashed_;                 // ids
    std::set<std::string> removed_ids_;                 // what the person deleted or moved out, by id
    std::set<std::string> removed_names_;               // and by name (drive_spelling_key)
    std::set<std::string> moved_ids_;                   // what the person moved here, by id
    std::set<std::string> moved_names_;                 // and by name (drive_spelling_key)
    std::map<std::string, std::set<std::string>> former_names_;  // by id: names Bob renamed it from
    struct Away {
        std::string path;  // where it was here
        fs::path trash;
        std::vector<std::string> latest;  // hashes of the latest contents it took along
    };
    std::vector<Away> outside_;                         // in the trash outside the Drive folder
    std::string read_only_;                             // the id of Company drive/Read
    bool journal_then_ = false;
    int fresh_step_ = -1;
    int fresh_count_ = 0;
};

TEST(RandomTwoPeopleEveryday, NothingAnyoneWroteIsLostAndTheFolderEqualsTheService) {
    for (const unsigned seed : seeds()) {
        SCOPED_TRACE("seed " + std::to_string(seed));
        RandomRun(seed).go(steps());
        fileprovider::Manager::set_backend(nullptr);
    }
}

}  // namespace
