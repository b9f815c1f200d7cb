// A store killed in the middle of applying pages holds exactly the last
// committed page after reopening: never a part of a page.
#include "crash_harness.h"

using namespace korvane_sync_core;
using namespace korvane_test;

namespace {

constexpr int ITEMS_PER_PAGE = 3000;

[[noreturn]] void apply_forever(const std::string& path, int progress_fd) {
    auto s = store::Store::open(path);
    if (!s || !s->set_me("me")) _exit(2);
    // Carry on from the page the last round left.
    auto anchor = s->anchor();
    if (!anchor) _exit(3);
    if (!*anchor && !s->set_anchor("0")) _exit(3);
    int k = std::stoi(anchor->value_or("0"));
    while (true) {
        if (!s->apply(numbered_page(++k, ITEMS_PER_PAGE))) _exit(4);
        char one = 1;
        if (write(progress_fd, &one, 1) != 1) _exit(5);
    }
}

}  // namespace

TEST(Crash, KilledApplyLeavesWholePages) {
    TempDir dir;
    const std::string path = (dir.path() / "sync.db").string();
    kill_at_random_moments(path, 30, ITEMS_PER_PAGE, "0", [&](int fd) { apply_forever(path, fd); });
}
