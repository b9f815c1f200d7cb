// What the boundary costs: one item lookup of a stored item through the
// proxy and the exports against the same lookup on the bridge itself, and
// the byte form of a 500-item change answer.

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "../../sync-ffi/src/bridge.h"
#include "../../sync-ffi/src/wire.h"
#include "drive_sync.h"
#include "engine_call.h"
#include "store.h"
#include "wire.h"

namespace {

namespace core = korvane_sync_core;
using Clock = std::chrono::steady_clock;

// Nothing listens here: every lookup below is answered from the store.
constexpr const char* NOWHERE = "http://127.0.0.1:9/files";

// Puts the same single item into whichever database it is given, so both lookups search equal
// stores. The local store goes out of scope on return, before main opens the file again through a
// bridge.
void seed(const std::string& path) {
    auto store = core::store::Store::open(path);
    if (!store) {
        std::fprintf(stderr, "cannot open %s\n", path.c_str());
        std::exit(1);
    }
    core::model::RemoteItem item;
    item.id = core::model::ItemId("item-1");
    item.name = "Quarterly report.pdf";
    item.kind = core::model::Kind::File;
    item.size = 123456;
    item.content_version = "v-0123456789abcdef";
    item.metadata_version = "m-0123456789abcdef";
    item.access = core::model::Access::Editor;
    item.owner_id = "u1";
    if (!store->put(item, core::model::ItemId("root:mine"))) std::exit(1);
}

// Each sample is the mean of per_round calls in microseconds, which spreads the cost of reading
// the clock over many calls. The median then keeps one slow round from moving the figure. 15
// rounds give index 7, the middle one; 50 rounds give index 25, the upper of the two middle ones.
// rounds and per_round must be at least 1.
template <typename F>
double median_us(int rounds, int per_round, F&& call) {
    std::vector<double> samples;
    for (int r = 0; r < rounds; ++r) {
        auto start = Clock::now();
        for (int i = 0; i < per_round; ++i) call();
        samples.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count() / per_round);
    }
    std::sort(samples.begin(), samples.end());
    return samples[samples.size() / 2];
}

// Names, sizes and versions follow the index, so no two items are equal: item 7 is node-7,
// "Document 7.txt", 1007 bytes.
korvane_sync_ffi::Changes changes_of(int count) {
    korvane_sync_ffi::Changes changes;
    for (int i = 0; i < count; ++i) {
        changes.updated.push_back(korvane_sync_ffi::Item{"node-" + std::to_string(i), "folder-42",
                                                         "Document " + std::to_string(i) + ".txt", false, "file",
                                                         1000 + i, "v-" + std::to_string(i), "m-" + std::to_string(i),
                                                         true});
    }
    changes.deleted = {"gone-1", "gone-2"};
    changes.relist = {"folder-7"};
    changes.anchor = "anchor-0123456789";
    return changes;
}

}  // namespace

int main(int argc, char** argv) {
    // Only the first argument is looked at.
    const bool quick = argc > 1 && std::strcmp(argv[1], "--quick") == 0;
    const int rounds = quick ? 5 : 15;
    const int per_round = quick ? 2000 : 10000;

    std::random_device rd;
    auto dir = std::filesystem::temp_directory_path() / ("korvane-bench-" + std::to_string(rd()));
    std::filesystem::create_directories(dir);
    const std::string direct_path = (dir / "direct.db").string();
    const std::string boundary_path = (dir / "boundary.db").string();
    // Each side gets a file of its own, so neither engine works on a database the other has open.
    seed(direct_path);
    seed(boundary_path);

    {
        // The inner block ends both engines before their folder is removed at the end.
        auto bridge = korvane_sync_ffi::DriveSync::make(direct_path, NOWHERE, "s", "Mac", "u1");
        auto proxy = korvane_drive::DriveSync::make(boundary_path, NOWHERE, "s", "Mac", "u1");
        // One lookup on each side before the timing shows that both find the item. The null test
        // comes first because the next operand dereferences the bridge.
        if (!bridge || !bridge->item("item-1") || proxy->item("item-1").id != "item-1") {
            std::fprintf(stderr, "lookup failed\n");
            return 1;
        }
        double direct = median_us(rounds, per_round, [&] {
            auto got = bridge->item("item-1");
            if (!got) std::exit(1);
        });
        double through = median_us(rounds, per_round, [&] { (void)proxy->item("item-1"); });
        std::printf("item_direct_us %.3f us\n", direct);
        std::printf("item_boundary_us %.3f us\n", through);
        std::printf("boundary_vs_direct %.3f x\n", through / direct);
    }

    const auto changes = changes_of(500);
    const int changes_rounds = quick ? 50 : 200;
    // Covers making the buffer and freeing it, with the changes themselves built once outside the
    // timing.
    double serialize = median_us(changes_rounds, 10, [&] {
        WireBuffer buffer = korvane_sync_ffi::wire::lower(changes);
        korvane_sync_ffi::wire::release(buffer);
    });
    // Times the whole round trip: writing the bytes, handing them over and reading them back.
    // release() gives up ownership and lift frees the buffer, so nothing is freed here.
    double lift = median_us(changes_rounds, 10, [&] {
        auto bytes = korvane_sync_ffi::wire::form(changes);
        WireBuffer buffer = bytes.release();
        auto read = korvane_drive::wire::Converter<korvane_drive::Changes>::lift(buffer);
        if (read.updated.size() != 500) std::exit(1);
    });
    std::printf("changes_500_serialize_us %.1f us\n", serialize);
    std::printf("changes_500_lift_us %.1f us\n", lift);

    // With an error code, a failed removal doesn't throw after the figures are printed.
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
    return 0;
}
