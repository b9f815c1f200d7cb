// A store killed in the middle of applying pages holds exactly the last
// committed page after reopening: never a part of a page.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "test_items.h"

using namespace korvane_sync_core;
using namespace korvane_test;

namespace {

constexpr int ITEMS_PER_PAGE = 3000;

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
    return p;
}

std::string dump(store::Store& s) {
    std::string out;
    auto rows = db::Statement::prepare(
        s.connection(), "select id||'|'||parent||'|'||name||'|'||size||'|'||metadata_version from items order by id");
    while (rows->step().value()) out += rows->text_at(0).value() + "\n";
    return out + "anchor=" + s.anchor().value().value_or("none");
}

std::string expected_after(int k) {
    auto s = store::Store::in_memory().value();
    EXPECT_TRUE(s.set_me("me"));
    if (k > 0) {
        EXPECT_TRUE(s.apply(numbered_page(k)));
    }
    return dump(s);
}

[[noreturn]] void apply_forever(const std::string& path, int progress_fd) {
    auto s = store::Store::open(path);
    if (!s) _exit(2);
    if (!s->set_me("me")) _exit(3);
    int k = std::stoi(s->anchor().value().value_or("0"));
    while (true) {
        if (!s->apply(numbered_page(++k))) _exit(4);
        char one = 1;
        if (write(progress_fd, &one, 1) != 1) _exit(5);
    }
}

}  // namespace

TEST(Crash, KilledApplyLeavesWholePages) {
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
            apply_forever(path, fds[1]);
        }
        close(fds[1]);
        // Wait until the child has committed a page, then kill it at a
        // random moment in the middle of later ones.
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
        int k = std::stoi(s->anchor().value().value_or("0"));
        ASSERT_EQ(dump(*s), expected_after(k)) << "round " << round;
        seen_mid_run += k > 0;
    }
    EXPECT_GT(seen_mid_run, 0);
}
