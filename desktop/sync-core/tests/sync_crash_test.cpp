// A pull killed at random moments leaves whole pages: after reopening, the
// rows are exactly those of the page the stored anchor names, never a part
// of the next page and never an anchor ahead of its rows.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "fake_remote.h"
#include "test_items.h"

using namespace korvane_sync_core;
using namespace korvane_test;

namespace {

constexpr int ITEMS_PER_PAGE = 2000;

// Page k rewrites every item and swaps one extra item for the next, so the
// state after page k depends on k alone.
model::FeedPage numbered_page(int k) {
    model::FeedPage p;
    p.changed.push_back(folder("top", std::nullopt, "top " + std::to_string(k)));
    for (int i = 0; i < ITEMS_PER_PAGE; ++i) {
        RemoteItem r = item("i" + std::to_string(i), "top", "p" + std::to_string(k) + "-" + std::to_string(i));
        r.size = k;
        p.changed.push_back(std::move(r));
    }
    p.changed.push_back(item("extra" + std::to_string(k), "top", "extra"));
    p.gone.emplace_back("extra" + std::to_string(k - 1));
    p.anchor = std::to_string(k);
    p.more = true;
    return p;
}

std::string dump(store::Store& s) {
    std::string out;
    auto rows = db::Statement::prepare(
        s.connection(), "select id||'|'||parent||'|'||name||'|'||size from items order by id");
    while (rows->step().value()) out += rows->text_at(0).value() + "\n";
    return out + "anchor=" + s.anchor().value().value_or("none");
}

std::string expected_after(int k) {
    auto s = store::Store::in_memory().value();
    EXPECT_TRUE(s.set_me("me"));
    if (k > 0) {
        EXPECT_TRUE(s.apply(numbered_page(k)));
    } else {
        EXPECT_TRUE(s.set_anchor("0"));
    }
    return dump(s);
}

// Pulls a feed that never ends; tells the parent each time a page has been
// committed (a fetch from anchor k means page k is in).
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
        if (k > 0) {
            char one = 1;
            if (write(progress_fd, &one, 1) != 1) _exit(5);
        }
        return numbered_page(k + 1);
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
    std::mt19937 random(20261217);
    int seen_mid_run = 0;
    for (int round = 0; round < 30; ++round) {
        int fds[2];
        ASSERT_EQ(pipe(fds), 0);
        pid_t child = fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            close(fds[0]);
            pull_forever(path, fds[1]);
        }
        close(fds[1]);
        // Wait until a page is committed, then kill the child at a random
        // moment in the middle of later ones.
        char byte;
        ASSERT_EQ(read(fds[0], &byte, 1), 1) << "child stopped before its first page";
        std::this_thread::sleep_for(std::chrono::microseconds(random() % 40000));
        kill(child, SIGKILL);
        int status = 0;
        waitpid(child, &status, 0);
        close(fds[0]);
        ASSERT_TRUE(WIFSIGNALED(status)) << "child exited with " << WEXITSTATUS(status);

        auto s = store::Store::open(path);
        ASSERT_TRUE(s) << s.error().to_string();
        auto anchor = s->anchor();
        ASSERT_TRUE(anchor && *anchor);
        int k = std::stoi(**anchor);
        ASSERT_EQ(dump(*s), expected_after(k)) << "round " << round;
        seen_mid_run += k > 0;
    }
    EXPECT_GT(seen_mid_run, 0);
}
