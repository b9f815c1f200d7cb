// Finding a free name in a big folder against the same search in a small
// one. Both folders hold the name and its first 1,000 numbered candidates
// ("report.pdf", "report 2.pdf" ... "report 1001.pdf"), so each search makes
// 1,001 checks; the big folder fills up to 10,000 children, the small one has
// 10 more. With the name check on an index the two should cost about the same.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "names.h"
#include "store.h"

using namespace korvane_sync_core;
namespace fs = std::filesystem;

namespace {

constexpr int TAKEN_CANDIDATES = 1000;
constexpr int BIG_CHILDREN = 10000;
constexpr int SMALL_OTHERS = 10;
constexpr const char* NAME = "report.pdf";
const std::string EXPECTED = "report " + std::to_string(TAKEN_CANDIDATES + 2) + ".pdf";

model::RemoteItem make_item(const std::string& id, const std::string& parent, std::string name) {
    model::RemoteItem r;
    r.id = model::ItemId(id);
    r.parent_id = parent;
    r.name = std::move(name);
    r.kind = model::Kind::File;
    r.size = 1;
    r.content_version = "c";
    r.metadata_version = "m";
    r.access = model::Access::Editor;
    r.owner_id = "me";
    return r;
}

bool fill(store::Store& s, const std::string& folder, int others) {
    auto tx = db::Transaction::begin(s.connection());
    if (!tx) return false;
    int n = 0;
    auto add = [&](std::string name) {
        return s.put(make_item(folder + "-" + std::to_string(n++), folder, std::move(name)), model::ItemId(folder))
            .has_value();
    };
    // The folder's other files come first, as the numbered copies pile up
    // later; a check that walks the folder meets all of them.
    for (int i = 0; i < others; ++i) {
        if (!add("other file " + std::to_string(i) + ".txt")) return false;
    }
    if (!add(NAME)) return false;
    for (int i = 2; i <= TAKEN_CANDIDATES + 1; ++i) {
        if (!add("report " + std::to_string(i) + ".pdf")) return false;
    }
    return tx->commit().has_value();
}

// Median time of one search, in microseconds.
double time_search(store::Store& s, const std::string& folder, int runs) {
    std::vector<double> times;
    for (int i = 0; i < runs; ++i) {
        auto start = std::chrono::steady_clock::now();
        std::string found = names::free_name(NAME, s, model::ItemId(folder));
        auto end = std::chrono::steady_clock::now();
        if (found != EXPECTED) {
            std::fprintf(stderr, "free_name gave %s, expected %s\n", found.c_str(), EXPECTED.c_str());
            std::exit(1);
        }
        times.push_back(std::chrono::duration<double, std::micro>(end - start).count());
    }
    std::sort(times.begin(), times.end());
    return times[times.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
    const bool quick = argc > 1 && std::strcmp(argv[1], "--quick") == 0;
    const int runs = quick ? 7 : 41;

    std::random_device rd;
    const fs::path dir = fs::temp_directory_path() / ("korvane-bench-names-" + std::to_string(rd()));
    fs::create_directories(dir);
    int status = 0;
    {
        auto opened = store::Store::open((dir / "sync.db").string());
        if (!opened) {
            std::fprintf(stderr, "%s\n", opened.error().to_string().c_str());
            return 1;
        }
        store::Store& s = *opened;
        // Both folders live in one store, so only the folder's size differs.
        const int big_others = BIG_CHILDREN - (TAKEN_CANDIDATES + 1);
        if (!fill(s, "big", big_others) || !fill(s, "small", SMALL_OTHERS)) {
            std::fprintf(stderr, "filling the store failed\n");
            status = 1;
        } else {
            time_search(s, "big", 2);  // warm the page cache
            time_search(s, "small", 2);
            const double big = time_search(s, "big", runs);
            const double small = time_search(s, "small", runs);
            std::printf("free_name_big_us %.1f us\n", big);
            std::printf("free_name_small_us %.1f us\n", small);
            std::printf("free_name_big_vs_small %.2f x\n", big / small);
        }
    }
    std::error_code ec;
    fs::remove_all(dir, ec);
    return status;
}
