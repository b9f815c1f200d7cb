// Applying change pages against writing the same rows with raw SQLite
// upserts, and the memory of working through a long backlog.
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

#include "raw_writer.h"
#include "store.h"

using namespace korvane_sync_core;
namespace fs = std::filesystem;

namespace {

constexpr int PAGE = 500;

model::RemoteItem make_item(std::string id, std::optional<std::string> parent, model::Kind kind, int n) {
    model::RemoteItem r;
    r.id = model::ItemId(std::move(id));
    r.parent_id = std::move(parent);
    r.name = "name " + std::to_string(n) + (kind == model::Kind::File ? ".txt" : "");
    r.kind = kind;
    r.size = n * 17;
    if (kind == model::Kind::File) r.content_version = "c" + std::to_string(n);
    r.metadata_version = "m" + std::to_string(n);
    r.access = model::Access::Editor;
    r.owner_id = "me";
    return r;
}

// Page p of a realistic mix: new files in known folders, files whose folder
// arrives later (shown under "root:shared" until then), new folders taking
// them back, renames of earlier items, and gone subtrees.
model::FeedPage mixed_page(int p) {
    model::FeedPage page;
    page.anchor = "a" + std::to_string(p);
    const std::string folder = "f" + std::to_string(p);
    const std::string next_folder = "f" + std::to_string(p + 1);
    page.changed.push_back(make_item(folder, std::nullopt, model::Kind::Folder, p));
    for (int i = 1; i < PAGE; ++i) {
        const int n = p * PAGE + i;
        switch (i % 10) {
        case 0:  // a subfolder of this page's folder
            page.changed.push_back(make_item("s" + std::to_string(n), folder, model::Kind::Folder, n));
            break;
        case 1:  // waits under "root:shared" for the next page's folder
            page.changed.push_back(make_item("w" + std::to_string(n), next_folder, model::Kind::File, n));
            break;
        case 2:  // rename of an item from an earlier page
            if (p > 0) {
                page.changed.push_back(make_item("i" + std::to_string(n - PAGE), "f" + std::to_string(p - 1),
                                                 model::Kind::File, n));
                break;
            }
            [[fallthrough]];
        default:
            page.changed.push_back(make_item("i" + std::to_string(n), folder, model::Kind::File, n));
        }
    }
    if (p >= 2) {
        // an earlier subfolder goes with what is under it
        page.gone.emplace_back("s" + std::to_string((p - 2) * PAGE + 10));
    }
    return page;
}

// A round's pages are decoded before its clock starts and freed as they are
// applied, as in the pull, where the next page is decoded on another thread.
// Building each page just before applying it made glibc hand the top of the
// heap back to the kernel after every page, so the timing measured the page
// faults of that pattern more than the apply.
std::vector<model::FeedPage> mixed_pages(int pages) {
    std::vector<model::FeedPage> all;
    all.reserve(pages);
    for (int p = 0; p < pages; ++p) all.push_back(mixed_page(p));
    return all;
}

double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    const std::size_t n = values.size();
    return n % 2 == 1 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

double seconds_since(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

void apply_or_exit(store::Store& store, model::FeedPage page) {
    if (!store.apply(std::move(page))) {
        std::fprintf(stderr, "apply failed\n");
        std::exit(1);
    }
}

store::Store open_or_exit(const fs::path& path) {
    auto store = store::Store::open(path.string());
    if (!store || !store->set_me("me")) {
        std::fprintf(stderr, "cannot open the store\n");
        std::exit(1);
    }
    return std::move(*store);
}

double run_engine(const fs::path& path, int pages) {
    store::Store store = open_or_exit(path);
    std::vector<model::FeedPage> all = mixed_pages(pages);
    double total = 0;
    for (model::FeedPage& page : all) {
        auto start = std::chrono::steady_clock::now();
        apply_or_exit(store, std::move(page));
        total += seconds_since(start);
    }
    return total;
}

// The same rows written by the raw reference.
double run_raw(const fs::path& path, int pages) {
    korvane_bench::RawWriter raw(path);
    std::vector<model::FeedPage> all = mixed_pages(pages);
    double total = 0;
    for (const model::FeedPage& page : all) {
        auto start = std::chrono::steady_clock::now();
        raw.write(page);
        total += seconds_since(start);
    }
    return total;
}

// Peak resident memory (KiB) of a child that applies `pages` pages.
long peak_kib_applying(const fs::path& path, int pages) {
    pid_t child = fork();
    if (child == 0) {
        // One page decoded at a time, as a backlog arrives.
        store::Store store = open_or_exit(path);
        for (int p = 0; p < pages; ++p) apply_or_exit(store, mixed_page(p));
        _exit(0);
    }
    int status = 0;
    struct rusage usage {};
    wait4(child, &status, 0, &usage);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        std::fprintf(stderr, "backlog child failed\n");
        std::exit(1);
    }
    return usage.ru_maxrss;
}

}  // namespace

int main(int argc, char** argv) {
    const bool quick = argc > 1 && std::strcmp(argv[1], "--quick") == 0;
    const int pages = quick ? 20 : 100;
    const fs::path dir = fs::temp_directory_path() / ("korvane-bench-apply-" + std::to_string(getpid()));
    fs::create_directories(dir);

    // A backlog worked through page by page must cost one page of memory,
    // not the backlog: compare a short and a long run. Measured first, while
    // the children forked here inherit no memory of the timed rounds.
    const int backlog_pages = quick ? 40 : 200;  // 200 pages of 500 = 100,000 changes
    // The short run is long enough to fill SQLite's page cache (2 MiB).
    const long short_kib = peak_kib_applying(dir / "short.db", 20);
    const long long_kib = peak_kib_applying(dir / "long.db", backlog_pages);

    // Rounds alternate the engine and the raw writer on the same pages, each
    // going first every other round, so that load on the machine moves both
    // sides alike; the figures are the medians over the rounds.
    const int rounds = quick ? 5 : 7;
    std::vector<double> engine_s, raw_s, ratios;
    for (int round = 0; round < rounds; ++round) {
        for (const auto& entry : fs::directory_iterator(dir)) fs::remove(entry.path());
        double engine = 0, raw = 0;
        if (round % 2 == 0) {
            engine = run_engine(dir / "engine.db", pages);
            raw = run_raw(dir / "raw.db", pages);
        } else {
            raw = run_raw(dir / "raw.db", pages);
            engine = run_engine(dir / "engine.db", pages);
        }
        engine_s.push_back(engine);
        raw_s.push_back(raw);
        ratios.push_back(engine / raw);
    }
    const double changes = 1.0 * pages * PAGE;
    std::printf("apply_changes_per_s %.0f changes/s\n", changes / median(engine_s));
    std::printf("raw_upsert_rows_per_s %.0f rows/s\n", changes / median(raw_s));
    std::printf("apply_vs_raw_upsert %.2f x\n", median(ratios));
    std::printf("apply_backlog_changes %d changes\n", backlog_pages * PAGE);
    std::printf("apply_backlog_peak_rss %.1f MiB\n", long_kib / 1024.0);
    std::printf("apply_backlog_peak_rss_growth %.1f MiB\n", (long_kib - short_kib) / 1024.0);

    fs::remove_all(dir);
    return 0;
}
