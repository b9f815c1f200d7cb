// Two people at random: the person at this computer works in the folder a
// running korvane-drive serves, Bob works through the service, while the
// service delays, fails and drops requests and korvane-drive is killed and
// started again. At the end, with the faults gone and everything quiet, no
// one's latest content is lost, the folder equals the service, korvane-drive
// never sends back as the person's what it placed itself, and no folder the
// person deleted lives on as one they made.
//
// The service also answers feed pages of a few entries, repeats an item as
// it was before a move, rename or trash, and korvane-drive is killed right
// after it places a file. Even seeds run korvane-drive on statx answers
// without birth times.
//
// KORVANE_RANDOM_SEEDS=1,2,3 picks the runs (each is replayed exactly by its
// seed, as far as the timing of the processes allows), KORVANE_RANDOM_STEPS
// their length.

#include <fcntl.h>
#include <signal.h>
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
        return ended_ && !killed_;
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
        fs::create_directories(folders_.root() / "stage");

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
    // links not followed, the host's own temporary files aside. The two tops
    // come first in `dirs`.
    void look(std::vector<fs::path>& files, std::vector<fs::path>& dirs) const {
        for (const auto& top : {team(), own()}) {
            dirs.push_back(top);
            std::error_code ec;
            for (auto it = fs::recursive_directory_iterator(top, ec); !ec && it != fs::recursive_directory_iterator();
                 it.increment(ec)) {
                if (it->path().filename().string().rfind(".korvane", 0) == 0) {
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
        switch (pick(20)) {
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
            befall(read(path), Fate::replaced);
            const std::string bytes = content("the person's edit");
            if (save(path, bytes)) remember(bytes, "step " + n + ", the person's edit of " + relative(path));
            touch(path);
            note("edit here " + relative(path));
            break;
        }
        case 4: {
            if (files.empty()) break;
            const auto path = files[pick(files.size())];
            befall(read(path), Fate::deleted);
            fs::remove(path, ec);
            touch(path);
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
            const std::string bytes = content("Bob's new file");
            const auto made = ws_.add_file(bob_.id, kw::Place::folder(where.id), "b" + n + ".txt", bytes);
            if (made) remember(bytes, "step " + n + ", Bob's new file in " + where.path);
            note("Bob adds b" + n + ".txt in " + where.path);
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
                    put(fs::path(item.path).parent_path().string() + "/m" + n);
                note("Bob renames the folder " + item.path + " to m" + n);
            } else if (!bobs_files.empty() && chance(0.5)) {
                const auto& item = bobs_files[pick(bobs_files.size())];
                before = as_now(item.id, item.path);
                if (ws_.rename_as(bob_.id, item.id, "m" + n + ".txt"))
                    put(fs::path(item.path).parent_path().string() + "/m" + n + ".txt");
                note("Bob renames " + item.path + " to m" + n + ".txt");
            } else if (!bobs_files.empty() && !bobs_dirs.empty()) {
                const auto& item = bobs_files[pick(bobs_files.size())];
                const auto& where = bobs_dirs[pick(bobs_dirs.size())];
                before = as_now(item.id, item.path);
                if (ws_.move_as(bob_.id, item.id, kw::Place::folder(where.id)))
                    put(where.path + "/" + fs::path(item.path).filename().string());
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
                    seen_ += drive_->seen();
                    drive_.reset();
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
            fs::rename(folder() / item.path, to, ec);
            put(relative(to));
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
        default:
            signal();
            note("working-set signal");
            break;
        }
        if (drive_ && drive_->ended()) {
            seen_ += drive_->seen();
            if (drive_->ended_by_itself()) {
                ended_by_itself();
                return;
            }
            const std::string line = drive_->killed_after().value_or("");
            note("korvane-drive killed right after: " + line);
            placed_.push_back({armed_at_, seen_.size(), placed_paths(line)});
            drive_.reset();
            down_for_ = static_cast<int>(pick(2));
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
        fs::rename(from, to, ec);
        put(relative(to));
        touch(from);
        touch(to);
        removed_here_.push_back(relative(from));
        note(what + relative(from) + " to " + relative(to));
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
            if (fs::create_directory(made, ec)) made_folders_[made.filename().string()] = step_;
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
            for (auto it = fs::recursive_directory_iterator(gone, ec); !ec && it != fs::recursive_directory_iterator();
                 it.increment(ec))
                if (it->is_regular_file(ec) && !it->is_symlink(ec)) befall(read(it->path()), Fate::deleted);
            if (const auto* item = find(items, relative(gone))) deleted_folders_[item->id] = step_;
            fs::remove_all(gone, ec);
            touch(gone);
            removed_here_.push_back(relative(gone));
            note("delete folder here " + relative(gone));
            std::vector<fs::path> left;
            for (const auto& d : dirs)
                if (!under(d, gone)) left.push_back(d);
            if (chance(0.3)) return;
            const auto made = left[pick(left.size())] / ("d" + n);
            if (fs::create_directory(made, ec)) made_folders_[made.filename().string()] = step_;
            touch(made);
            note("new folder here " + relative(made));
        }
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
                    if (sent == std::string(": sent the deletion of ") && placed.paths.size() == 2 &&
                        std::any_of(removed_here_.begin(), removed_here_.end(), [&](const std::string& d) {
                            return placed.paths[0] == d || placed.paths[0].rfind(d + "/", 0) == 0;
                        }))
                        continue;
                    for (const auto& p : placed.paths)
                        if (!path.empty() && p == path && !touched(path, placed.armed_at))
                            out += "  after a kill (armed at step " + std::to_string(placed.armed_at) +
                                   ") right after placing " + p + ", then" + line.substr(line.find(sent) + 1) + "\n";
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
            const std::string bytes = content("Bob's new file");
            const std::string name = "b" + std::to_string(step_) + "-" + std::to_string(i) + ".txt";
            if (ws_.add_file(bob_.id, kw::Place::folder(where.id), name, bytes))
                remember(bytes, "step " + std::to_string(step_) + ", Bob's new file in " + where.path);
            note("Bob adds " + name + " in " + where.path);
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
            put(item.path);
            note("Bob puts " + item.path + " back" + (answered ? " after a feed page" : ""));
        } else {
            const auto old = ws_.content(item.id);
            if (ws_.trash_as(bob_.id, item.id) && old) befall(*old, Fate::deleted);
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
            seen_ += drive_->seen();
            if (drive_->ended_by_itself()) return ended_by_itself();
            drive_.reset();
        }
        // A kill between the service turning the refresh token and the
        // program keeping the new one signs the Drive out for good: the
        // person connects it again, as korvane-desktop does, and the program
        // starts over. Whatever waited meanwhile must arrive then.
        if ((seen_ + (drive_ ? drive_->seen() : std::string())).find("is signed out") != std::string::npos) {
            if (drive_) {
                drive_->kill();
                seen_ += drive_->seen();
            }
            drive_.reset();
            const std::string token = ok(ws_.new_refresh_token(alice_.id));
            EXPECT_EQ(keychain::system().update(
                          keychain::Query{"korvane.desktop.drive", ws_.origin(), "KQ7RZ4M2XV.korvane.desktop", true},
                          keychain::Changes{foundation::utf8_bytes(token), std::nullopt}),
                      keychain::errSecSuccess);
            note("the Drive connected again");
        }
        if (!drive_) drive_ = std::make_unique<Drive>(no_birth_time_);
        note("the end: faults off, korvane-drive running");
        // Signals until the folder and the service agree twice in a row.
        const auto until = std::chrono::steady_clock::now() + 90s;
        int agreed = 0;
        while (agreed < 2 && std::chrono::steady_clock::now() < until && !drive_->ended()) {
            signal();
            quiet();
            agreed = comparable(tree(folder())) == ServiceState(ws_.data_dir(), alice_.id).tree() ? agreed + 1 : 0;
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
        // Two items under one path would read as one in the trees.
        std::map<std::string, int> paths;
        for (const auto& item : service.items()) ++paths[item.path];
        std::string twice;
        for (const auto& [path, count] : paths)
            if (count > 1) twice += "  " + path + "\n";
        EXPECT_EQ(twice, "") << "the service holds two items under one name, the folder one";
        const bool same = twice.empty() && comparable(local) == service.tree();
        EXPECT_EQ(sizes(comparable(local)), sizes(service.tree())) << "the folder and the service differ";
        EXPECT_TRUE(same);

        const std::string resent = sent_back();
        EXPECT_EQ(resent, "") << "korvane-drive took what it placed itself for the person's work";
        const std::string back = came_back();
        EXPECT_EQ(back, "") << "an old feed entry moved a file back, or what Bob took away came back";

        // A folder the person deleted may come back (someone changed it
        // unseen), but never as a folder the person made after.
        std::string taken;
        for (const auto& item : service.items()) {
            const auto deleted = deleted_folders_.find(item.id);
            if (deleted == deleted_folders_.end()) continue;
            const auto made = made_folders_.find(fs::path(item.path).filename().string());
            if (made != made_folders_.end() && made->second >= deleted->second)
                taken += "  the folder deleted at step " + std::to_string(deleted->second) + " is now " + item.path +
                         ", made new at step " + std::to_string(made->second) + "\n";
        }
        EXPECT_EQ(taken, "") << "a new folder was taken for a deleted one";

        if (!lost.empty() || !same || !resent.empty() || !back.empty() || !taken.empty()) {
            std::string history;
            for (const auto& a : actions_) history += a + "\n";
            ADD_FAILURE() << "replay with KORVANE_RANDOM_SEEDS=" << seed_ << " KORVANE_RANDOM_STEPS=" << steps()
                          << "\nwhat happened:\n"
                          << history << "korvane-drive said:\n"
                          << seen_.substr(seen_.size() > 20000 ? seen_.size() - 20000 : 0);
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
};

TEST(RandomTwoPeople, NothingAnyoneWroteIsLostAndTheFolderEqualsTheService) {
    for (const unsigned seed : seeds()) {
        SCOPED_TRACE("seed " + std::to_string(seed));
        RandomRun(seed).go(steps());
        fileprovider::Manager::set_backend(nullptr);
    }
}

}  // namespace
