// The korvane-drive program run as a child process, its standard error
// read as it comes. Tests define KORVANE_DRIVE_PROGRAM as its path.
#pragma once

#include <gtest/gtest.h>

#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <string>

namespace korvane_drive_host_test {

class Program {
public:
    // `ended` is given everything it printed once it is killed.
    explicit Program(std::function<void(const std::string&)> ended = {}) : ended_(std::move(ended)) {
        int fds[2];
        EXPECT_EQ(::pipe(fds), 0);
        pid_ = ::fork();
        if (pid_ == 0) {
            ::dup2(fds[1], 2);
            ::close(fds[0]);
            ::close(fds[1]);
            ::execl(KORVANE_DRIVE_PROGRAM, KORVANE_DRIVE_PROGRAM, static_cast<char*>(nullptr));
            ::_exit(127);
        }
        ::close(fds[1]);
        err_ = fds[0];
    }
    ~Program() {
        kill();
        ::close(err_);
    }
    // Reads its standard error until a line holds `text` (bounded).
    bool wait_for(const std::string& text) {
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (seen_.find(text) == std::string::npos) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
            if (left.count() <= 0) return false;
            pollfd fd{err_, POLLIN, 0};
            if (::poll(&fd, 1, static_cast<int>(left.count())) <= 0) return false;
            char buffer[4096];
            const ssize_t n = ::read(err_, buffer, sizeof buffer);
            if (n <= 0) return false;
            seen_.append(buffer, static_cast<std::size_t>(n));
        }
        return true;
    }
    void kill() {
        if (pid_ <= 0) return;
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
        pid_ = -1;
        // What it printed and nobody read yet.
        pollfd fd{err_, POLLIN, 0};
        char buffer[4096];
        ssize_t n;
        while (::poll(&fd, 1, 0) > 0 && (n = ::read(err_, buffer, sizeof buffer)) > 0)
            seen_.append(buffer, static_cast<std::size_t>(n));
        if (ended_) ended_(seen_);
    }
    const std::string& seen() const { return seen_; }

private:
    std::function<void(const std::string&)> ended_;
    pid_t pid_ = -1;
    int err_ = -1;
    std::string seen_;
};

}  // namespace korvane_drive_host_test
