// Two people at random: the person at this computer works in the folder a
// running korvane-drive serves, Bob works through the service, while the
// service delays, fails and drops requests and korvane-drive is killed and
// started again. At the end, with the faults gone and everything quiet, no
// one's latest content is lost and the folder equals the service.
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

// korvane-drive as a child process; its standard error is read as it comes
// (so it never blocks on a full pipe) and kept.
class Drive {
public:
    Drive() {
        int fds[2];
        EXPECT_EQ(::pipe2(fds, O_CLOEXEC), 0);
        pid_ = ::fork();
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
    ~Drive() {
        kill();
        reader_.join();
        ::close(fd_);
    }
    Drive(const Drive&) = delete;
    Drive& operator=(const Drive&) = delete;

    void kill() {
        if (pid_ <= 0) return;
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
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

// What became of a content someone wrote. Only the latest content of each
// person's intent must survive: one replaced or deleted by someone who saw
// it may go with its item.
enum class Fate { current, replaced, deleted };

struct Written {
    std::string bytes;
    std::string by;  // "step N, who and what", for the report
    Fate fate = Fate::current;
};

class RandomRun {
public:
    explicit RandomRun(unsigned seed) : random_(seed), seed_(seed) {}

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
        fs::create_directories(folders_.root() / "stage");

        drive_ = std::make_unique<Drive>();
        ASSERT_TRUE(drive_->wait_for("enumerated the Drive", 60s)) << drive_->seen();

        for (step_ = 0; step_ < count && !testing::Test::HasFatalFailure(); ++step_) {
            // The people's own pace between two actions.
            std::this_thread::sleep_for(std::chrono::milliseconds(pick(80)));
            act();
        }
        finish();
    }

private:
    fs::path team() const { return folders_.root() / "home" / "Korvane Drive" / domain_.identifier / "Company drive" / "Team"; }
    fs::path folder() const { return folders_.root() / "home" / "Korvane Drive" / domain_.identifier; }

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

    // What the person sees: files and folders under Team, links not followed,
    // the host's own temporary files aside.
    void look(std::vector<fs::path>& files, std::vector<fs::path>& dirs) const {
        dirs.push_back(team());
        std::error_code ec;
        for (auto it = fs::recursive_directory_iterator(team(), ec); !ec && it != fs::recursive_directory_iterator();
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
        std::vector<ServiceState::Item> bobs_files, bobs_dirs;
        for (const auto& item : items) {
            if (item.path != "Company drive/Team" && item.path.rfind("Company drive/Team/", 0) != 0) continue;
            (item.folder ? bobs_dirs : bobs_files).push_back(item);
        }
        const std::string n = std::to_string(step_);
        std::error_code ec;
        switch (pick(16)) {
        case 0:
        case 1: {
            const auto where = dirs[pick(dirs.size())] / ("l" + n + ".txt");
            const std::string bytes = content("the person's new file");
            if (save(where, bytes))
                remember(bytes, "step " + n + ", the person's new " + where.lexically_relative(folder()).string());
            note("new here " + where.lexically_relative(folder()).string());
            break;
        }
        case 2:
        case 3: {
            if (files.empty()) break;
            const auto path = files[pick(files.size())];
            befall(read(path), Fate::replaced);
            const std::string bytes = content("the person's edit");
            if (save(path, bytes))
                remember(bytes, "step " + n + ", the person's edit of " + path.lexically_relative(folder()).string());
            note("edit here " + path.lexically_relative(folder()).string());
            break;
        }
        case 4: {
            if (files.empty()) break;
            const auto path = files[pick(files.size())];
            befall(read(path), Fate::deleted);
            fs::remove(path, ec);
            note("delete here " + path.lexically_relative(folder()).string());
            break;
        }
        case 5: {
            if (files.empty()) break;
            const auto path = files[pick(files.size())];
            const auto to = dirs[pick(dirs.size())] / ("r" + n + ".txt");
            fs::rename(path, to, ec);
            note("rename here " + path.lexically_relative(folder()).string() + " to " +
                 to.lexically_relative(folder()).string());
            break;
        }
        case 6: {
            if (chance(0.5) || dirs.size() < 2) {
                const auto made = dirs[pick(dirs.size())] / ("d" + n);
                fs::create_directory(made, ec);
                note("new folder here " + made.lexically_relative(folder()).string());
            } else {
                const auto from = dirs[1 + pick(dirs.size() - 1)];
                const auto to = dirs[pick(dirs.size())] / ("d" + n);
                if (to.string().rfind(from.string() + "/", 0) == 0) break;  // not into itself
                fs::rename(from, to, ec);
                note("move folder here " + from.lexically_relative(folder()).string() + " to " +
                     to.lexically_relative(folder()).string());
            }
            break;
        }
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
            const auto& item = bobs_files[pick(bobs_files.size())];
            const auto node = ws_.node_as(bob_.id, item.id);
            if (!node || !node->at("current_version_id").is_string()) break;
            const auto old = ws_.content(item.id);
            const std::string bytes = content("Bob's edit");
            if (ws_.save_as(bob_.id, item.id, bytes, node->at("current_version_id").get<std::string>())) {
                if (old) befall(*old, Fate::replaced);
                remember(bytes, "step " + n + ", Bob's edit of " + item.path);
            }
            note("Bob edits " + item.path);
            break;
        }
        case 11: {
            if (bobs_files.empty()) break;
            const auto& item = bobs_files[pick(bobs_files.size())];
            const auto old = ws_.content(item.id);
            if (ws_.trash_as(bob_.id, item.id) && old) befall(*old, Fate::deleted);
            note("Bob trashes " + item.path);
            break;
        }
        case 12: {
            if (bobs_dirs.size() > 1 && chance(0.3)) {
                // A folder under Team, renamed.
                const auto& item = bobs_dirs[pick(bobs_dirs.size())];
                if (item.path == "Company drive/Team") break;
                (void)ws_.rename_as(bob_.id, item.id, "m" + n);
                note("Bob renames the folder " + item.path + " to m" + n);
            } else if (!bobs_files.empty() && chance(0.5)) {
                const auto& item = bobs_files[pick(bobs_files.size())];
                (void)ws_.rename_as(bob_.id, item.id, "m" + n + ".txt");
                note("Bob renames " + item.path + " to m" + n + ".txt");
            } else if (!bobs_files.empty() && !bobs_dirs.empty()) {
                const auto& item = bobs_files[pick(bobs_files.size())];
                const auto& where = bobs_dirs[pick(bobs_dirs.size())];
                (void)ws_.move_as(bob_.id, item.id, kw::Place::folder(where.id));
                note("Bob moves " + item.path + " into " + where.path);
            }
            break;
        }
        case 13: {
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
            break;
        }
        case 14: {
            if (drive_ && chance(0.6)) {
                drive_->kill();
                seen_ += drive_->seen();
                drive_.reset();
                down_for_ = static_cast<int>(pick(3));
                note("korvane-drive killed");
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
        default:
            signal();
            note("working-set signal");
            break;
        }
        if (!drive_ && down_for_-- <= 0) {
            drive_ = std::make_unique<Drive>();
            note("korvane-drive started");
        }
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
        if (!drive_) drive_ = std::make_unique<Drive>();
        note("the end: faults off, korvane-drive running");
        // Signals until the folder and the service agree twice in a row.
        const auto until = std::chrono::steady_clock::now() + 90s;
        int agreed = 0;
        while (agreed < 2 && std::chrono::steady_clock::now() < until) {
            signal();
            quiet();
            agreed = comparable(tree(folder())) == ServiceState(ws_.data_dir(), alice_.id).tree() ? agreed + 1 : 0;
        }
        seen_ += drive_->seen();

        const ServiceState service(ws_.data_dir(), alice_.id);
        const auto hashes = service.live_hashes();
        const auto local = tree(folder());
        std::set<std::string> here;
        for (const auto& [path, bytes] : local) here.insert(sha256_hex(bytes));
        std::string lost;
        for (const auto& [hash, w] : written_)
            if (w.fate == Fate::current && !here.count(hash) && !hashes.count(hash)) lost += "  " + w.by + "\n";
        EXPECT_EQ(lost, "") << "contents lost everywhere";
        const bool same = comparable(local) == service.tree();
        EXPECT_EQ(sizes(comparable(local)), sizes(service.tree())) << "the folder and the service differ";
        EXPECT_TRUE(same);
        if (!lost.empty() || !same) {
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
    int step_ = 0;
    int down_for_ = 0;
    std::unique_ptr<Drive> drive_;
    std::map<std::string, Written> written_;
    std::vector<std::string> actions_;
    std::string seen_;
};

TEST(RandomTwoPeople, NothingAnyoneWroteIsLostAndTheFolderEqualsTheService) {
    for (const unsigned seed : seeds()) {
        SCOPED_TRACE("seed " + std::to_string(seed));
        RandomRun(seed).go(steps());
        fileprovider::Manager::set_backend(nullptr);
    }
}

}  // namespace
