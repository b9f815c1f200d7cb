// The change-feed pull of a long backlog and the listing of a large folder,
// each against only fetching and parsing the same answers from the local
// workspace service over 127.0.0.1.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "raw_writer.h"
#include "sync.h"
#include "workspace.h"

using namespace korvane_sync_core;
namespace fs = std::filesystem;
namespace ws = korvane_workspace;

namespace {

using Clock = std::chrono::steady_clock;

// Takes its own copy to sort, so the caller's rounds keep their order. An even count averages the
// middle two: 4, 1, 3, 2 gives 2.5. The list must not be empty.
double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    const std::size_t n = values.size();
    return n % 2 == 1 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

// The steady clock never runs backwards, so a change to the system time cannot distort a round.
double seconds_since(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

[[noreturn]] void fail(const std::string& what, const Error& error) {
    std::fprintf(stderr, "%s: %s\n", what.c_str(), error.to_string().c_str());
    std::exit(1);
}

// Moves the value out of a successful result, or prints the error under the label `what` and ends
// the process, so callers go on without checks of their own.
template <typename T>
T must(Result<T> r, const std::string& what) {
    if (!r) fail(what, r.error());
    return std::move(*r);
}

// A temporary directory that lives as long as the object. Declare it before whatever opens files
// in it: locals are destroyed in reverse order, so the database users go first and the directory
// last.
class Dir {
public:
    Dir() {
        std::random_device rd;
        path_ = fs::temp_directory_path() / ("korvane-bench-" + std::to_string(rd()) + std::to_string(rd()));
        fs::create_directories(path_);
    }
    ~Dir() {
        // With an error code, a failed removal is ignored rather than thrown out of the
        // destructor.
        std::error_code ec;
        fs::remove_all(path_, ec);
    }
    const fs::path& path() const { return path_; }

private:
    fs::path path_;
};

remote::Http client(ws::Workspace& service, const ws::SeededUser& user) {
    return must(remote::Http::make(service.files_url(), user.session, "Korvane for Mac"), "client");
}

// Builds a sync engine over the database at `db`, with its own client. A given anchor is stored
// before the store moves into the engine, so a pull starts there; without one the store keeps the
// state it was opened with.
sync::Sync<remote::Http> engine(ws::Workspace& service, const ws::SeededUser& user, const fs::path& db,
                                const std::optional<std::string>& anchor) {
    auto store = must(store::Store::open(db.string()), "store");
    if (anchor) {
        auto set = store.set_anchor(*anchor);
        if (!set) fail("anchor", set.error());
    }
    return must(sync::Sync<remote::Http>::make(std::move(store), client(service, user), false, "Bench", user.id),
                "engine");
}

// Every page from `anchor` on, fetched and parsed, nothing stored; each is
// handed to `keep`.
template <typename Keep>
std::size_t fetch_all(remote::Http& http, const std::string& anchor, Keep keep) {
    std::optional<std::string> at = anchor;
    std::size_t changes = 0;
    while (true) {
        auto page = must(http.feed(at, sync::PAGE_SIZE), "feed");
        changes += page.changed.size() + page.gone.size();
        // The flag and the next anchor are read before the page is moved into `keep`, which may
        // leave it empty. The last page is handed over too, before the count returns.
        const bool more = page.more;
        at = page.anchor;
        keep(std::move(page));
        if (!more) return changes;
    }
}

std::size_t fetch_all(remote::Http& http, const std::string& anchor) {
    return fetch_all(http, anchor, [](model::FeedPage&&) {});
}

void bench_pull(int changes) {
    ws::Workspace service;
    auto user = service.add_user("Bench");
    auto http = client(service, user);
    // The anchor is taken before any folder is added, so the folders created below are the changes
    // that follow it.
    const std::string start = must(http.feed(std::nullopt, sync::PAGE_SIZE), "first feed").anchor;
    // A backlog of folders, a tenth of them holding the rest.
    std::vector<std::string> tops;
    // Item 0 makes a top folder and items 1 to 9 go inside it, item 10 starts the next one, and so
    // on. 10,000 changes thus give 1,000 top folders with nine children each.
    for (int i = 0; i < changes; ++i) {
        if (i % 10 == 0 || tops.empty()) {
            tops.push_back(service.add_folder(user.id, ws::Place::personal(), "top " + std::to_string(i)).value());
        } else {
            (void)service.add_folder(user.id, ws::Place::folder(tops.back()), "f " + std::to_string(i)).value();
        }
    }

    // The raw reference writes the rows of the same pages, fetched once.
    std::vector<model::FeedPage> backlog;
    // This also sets the count that pulls are checked against, so it is ready even when a pull
    // runs before that round's own fetch.
    std::size_t fetched = fetch_all(http, start, [&](model::FeedPage&& page) { backlog.push_back(std::move(page)); });

    // Rounds alternate fetching alone, pulling the same backlog and the raw
    // writer, in turn going first, so that load on the machine (the service
    // runs in this process) moves them alike; figures are medians.
    const int rounds = 5;
    std::vector<double> pull_s, raw_s, ratios, raw_ratios, pull_raw_ratios;
    for (int round = 0; round < rounds; ++round) {
        double fetch_round = 0;
        double pull_round = 0;
        double raw_round = 0;
        auto raw_once = [&] {
            // Each run writes to a new database, so rows are inserted rather than updated, and
            // opening it stays outside the clock.
            Dir dir;
            korvane_bench::RawWriter raw(dir.path() / "raw.db");
            auto t0 = Clock::now();
            for (const model::FeedPage& page : backlog) raw.write(page);
            raw_round = seconds_since(t0);
        };
        auto fetch_once = [&] {
            auto t0 = Clock::now();
            fetched = fetch_all(http, start);
            fetch_round = seconds_since(t0);
        };
        auto pull_once = [&] {
            Dir dir;
            // A new store set to the starting anchor makes every round pull the whole backlog; a
            // reused one would already be past it.
            auto e = engine(service, user, dir.path() / "sync.db", start);
            auto t0 = Clock::now();
            auto pages = must(e.pull(), "pull");
            pull_round = seconds_since(t0);
            std::size_t applied = 0;
            for (const auto& p : pages) applied += p.updated.size();
            // Fewer updated entries than fetched changes would make the pull look faster than it
            // is, so the benchmark stops. A larger number passes.
            if (applied < fetched) {
                std::fprintf(stderr, "pull applied %zu of %zu changes\n", applied, fetched);
                std::exit(1);
            }
        };
        // Over the five rounds fetching and pulling each go first twice, and the raw writer once.
        if (round % 3 == 0) {
            fetch_once();
            pull_once();
            raw_once();
        } else if (round % 3 == 1) {
            pull_once();
            raw_once();
            fetch_once();
        } else {
            raw_once();
            fetch_once();
            pull_once();
        }
        pull_s.push_back(pull_round);
        raw_s.push_back(raw_round);
        // Ratios are taken within a round, where the timings share the same load, and only then
        // reduced to a median. They can therefore differ from the ratio of the printed medians.
        ratios.push_back(pull_round / fetch_round);
        raw_ratios.push_back(raw_round / fetch_round);
        pull_raw_ratios.push_back(pull_round / raw_round);
    }
    std::printf("pull_changes_per_s %.0f changes/s\n", static_cast<double>(fetched) / median(pull_s));
    std::printf("pull_vs_fetch_only %.2f x\n", median(ratios));
    // Writing the rows alone, one transaction per page, bounds what a pull
    // that stores each page can reach against fetching alone.
    std::printf("raw_store_rows_per_s %.0f rows/s\n", static_cast<double>(fetched) / median(raw_s));
    std::printf("raw_store_vs_fetch_only %.2f x\n", median(raw_ratios));
    std::printf("pull_vs_raw_store %.2f x\n", median(pull_raw_ratios));
}

// Times the same engine listing one folder twice, first with a new store and then again with what
// the first call left there, both against a plain client listing.
void bench_list(int children) {
    ws::Workspace service;
    auto user = service.add_user("Bench");
    const std::string big = service.add_folder(user.id, ws::Place::personal(), "Big").value();
    for (int i = 0; i < children; ++i) {
        (void)service.add_folder(user.id, ws::Place::folder(big), "child " + std::to_string(i)).value();
    }
    auto http = client(service, user);
    const model::ItemId id(big);
    (void)must(http.list(id), "warm-up");
    std::vector<double> first_s, first_ratios, again_ratios;
    for (int round = 0; round < 7; ++round) {
        double fetch_round = 0;
        auto fetch_once = [&] {
            auto t0 = Clock::now();
            auto listed = must(http.list(id), "list");
            fetch_round = seconds_since(t0);
            if (listed.size() != static_cast<std::size_t>(children)) {
                std::fprintf(stderr, "listed %zu of %d\n", listed.size(), children);
                std::exit(1);
            }
        };
        // The plain fetch runs before the engine in even rounds and after it in odd ones, four
        // times against three.
        if (round % 2 == 0) fetch_once();
        Dir dir;
        auto e = engine(service, user, dir.path() / "sync.db", std::nullopt);
        auto t0 = Clock::now();
        auto first = must(e.list(id), "first listing");
        const double first_round = seconds_since(t0);
        // The clock restarts here, after the first listing's time has been saved, so the second
        // figure covers only the repeated call.
        t0 = Clock::now();
        auto again = must(e.list(id), "second listing");
        const double again_round = seconds_since(t0);
        // Both listings must return every child, or a short answer would count as a fast one.
        if (first.size() != static_cast<std::size_t>(children) || again.size() != first.size()) {
            std::fprintf(stderr, "listing lost items\n");
            std::exit(1);
        }
        if (round % 2 == 1) fetch_once();
        // The ratios have to wait until here, since in odd rounds fetch_round is still zero until
        // the fetch just above.
        first_s.push_back(first_round);
        first_ratios.push_back(first_round / fetch_round);
        again_ratios.push_back(again_round / fetch_round);
    }
    std::printf("list_items_per_s %.0f items/s\n", static_cast<double>(children) / median(first_s));
    std::printf("list_vs_fetch_only %.2f x\n", median(first_ratios));
    std::printf("relist_vs_fetch_only %.2f x\n", median(again_ratios));
}
}  // namespace

int main(int argc, char** argv) {
    // The argument count is tested first, so argv[1] is only read when it exists. Any other
    // argument gives the full run.
    const bool quick = argc > 1 && std::strcmp(argv[1], "--quick") == 0;
    bench_pull(quick ? 10000 : 100000);
    bench_list(quick ? 2000 : 10000);
    return 0;
}
