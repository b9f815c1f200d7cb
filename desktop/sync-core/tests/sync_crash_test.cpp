// A pull killed at random moments leaves whole pages: after reopening, the
// rows are exactly those of the page the stored anchor names, never a part
// of the next page and never an anchor ahead of its rows.
#include "crash_harness.h"
#include "fake_remote.h"

using namespace korvane_sync_core;
using namespace korvane_test;

namespace {

constexpr int ITEMS_PER_PAGE = 2000;

// Pulls a feed that never ends; tells the parent each time a page has been
// committed. The next page is fetched while one is applied, so a fetch from
// anchor k means page k - 1 is in.
[[noreturn]] void pull_forever(const std::string& path, int progress_fd) {
    auto s = store::Store::open(path);
    if (!s) _exit(2);
    FakeRemote service;
    service.feed_from = [progress_fd](const std::optional<std::string>& since) -> Result<model::FeedPage> {
        if (!since) {
            model::FeedPage first;
            first.anchor = "0";
            return first;
        }
        int k = std::stoi(*since);
        if (k > 1) {
            char one = 1;
            if (write(progress_fd, &one, 1) != 1) _exit(5);
        }
        auto page = numbered_page(k + 1, ITEMS_PER_PAGE);
        page.more = true;
        return page;
    };
    auto engine = sync::Sync<FakeRemote>::make(std::move(*s), std::move(service), false, "Studio", "me");
    if (!engine) _exit(3);
    while (true) {
        if (!engine->pull()) _exit(4);
    }
}

}  // namespace

TEST(PullCrash, KilledPullLeavesWholePages) {
    TempDir dir;
    const std::string path = (dir.path() / "sync.db").string();
    kill_at_random_moments(path, 30, ITEMS_PER_PAGE, "0", [&](int fd) { pull_forever(path, fd); });
}
