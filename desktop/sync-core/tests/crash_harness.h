#pragma once

// Kills a child that commits numbered change pages at random moments and
// checks that the reopened store holds exactly the page its anchor names.

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <thread>

#include "test_items.h"

namespace korvane_test {

// Page k rewrites every item and swaps one extra item for the next, so the
// state after page k depends on k alone.
inline korvane_sync_core::model::FeedPage numbered_page(int k, int items) {
    korvane_sync_core::model::FeedPage p;
    p.changed.push_back(folder("top", std::nullopt, "top " + std::to_string(k)));
    for (int i = 0; i < items; ++i) {
        RemoteItem r = item("i" + std::to_string(i), "top", "p" + std::to_string(k) + "-" + std::to_string(i));
        r.size = k;
        p.changed.push_back(std::move(r));
    }
    p.changed.push_back(item("extra" + std::to_string(k), "top", "extra"));
    p.gone.emplace_back("extra" + std::to_string(k - 1));
    p.anchor = std::to_string(k);
    return p;
}

inline std::string dump(korvane_sync_core::store::Store& s) {
    std::string out;
    auto rows = korvane_sync_core::db::Statement::prepare(
        s.connection(), "select id||'|'||parent||'|'||name||'|'||size||'|'||metadata_version from items order by id");
    while (rows->step().value()) out += rows->text_at(0).value() + "\n";
    return out + "anchor=" + s.anchor().value().value_or("none");
}

// The rows after page k; `first_anchor` is what a store holds before any page.
inline std::string expected_after(int k, int items, const std::optional<std::string>& first_anchor) {
    auto s = korvane_sync_core::store::Store::in_memory().value();
    EXPECT_TRUE(s.set_me("me"));
    if (k > 0) {
        EXPECT_TRUE(s.apply(numbered_page(k, items)));
    } else if (first_anchor) {
        EXPECT_TRUE(s.set_anchor(*first_anchor));
    }
    return dump(s);
}

// Runs `work(progress_fd)` in a child, which writes one byte to the fd after
// each committed page and never returns; kills it with SIGKILL at a random
// moment after its first page, `rounds` times, and compares the store at
// `path` with the page its anchor names each time.
inline void kill_at_random_moments(const std::string& path, int rounds, int items,
                                   const std::optional<std::string>& first_anchor,
                                   const std::function<void(int)>& work) {
    std::mt19937 random(20261217);
    int seen_mid_run = 0;
    for (int round = 0; round < rounds; ++round) {
        int fds[2];
        ASSERT_EQ(pipe(fds), 0);
        pid_t child = fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            close(fds[0]);
            work(fds[1]);
            _exit(9);
        }
        close(fds[1]);
        char byte;
        ASSERT_EQ(read(fds[0], &byte, 1), 1) << "child stopped before its first page";
        std::this_thread::sleep_for(std::chrono::microseconds(random() % 40000));
        kill(child, SIGKILL);
        int status = 0;
        waitpid(child, &status, 0);
        close(fds[0]);
        ASSERT_TRUE(WIFSIGNALED(status)) << "child exited with " << WEXITSTATUS(status);

        auto s = korvane_sync_core::store::Store::open(path);
        ASSERT_TRUE(s) << s.error().to_string();
        auto anchor = s->anchor();
        ASSERT_TRUE(anchor && *anchor);
        int k = std::stoi(**anchor);
        ASSERT_EQ(dump(*s), expected_after(k, items, first_anchor)) << "round " << round;
        seen_mid_run += k > 0;
    }
    EXPECT_GT(seen_mid_run, 0);
}

}  // namespace korvane_test
