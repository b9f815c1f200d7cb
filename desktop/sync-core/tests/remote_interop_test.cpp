// Uploads through the client to an independent tus 1.0.0 server (@tus/server
// with @tus/file-store from npm) on 127.0.0.1.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "remote.h"
#include "remote_test_support.h"
#include "test_items.h"

using namespace korvane_sync_core;
using korvane_test::MemorySource;
using korvane_test::pattern;
using korvane_test::read_file;
using remote::Destination;

namespace {

namespace fs = std::filesystem;

constexpr std::uint64_t CHUNK = 8 * 1024 * 1024;
const std::string SESSION = "interop-session";

// The Node server as a child process; stopped when the test ends.
class TusServer {
public:
    explicit TusServer(const fs::path& store) {
        int out[2];
        if (::pipe(out) != 0) return;
        pid_ = ::fork();
        if (pid_ == 0) {
            ::dup2(out[1], STDOUT_FILENO);
            ::close(out[0]);
            ::close(out[1]);
            ::execl(KORVANE_NODE, KORVANE_NODE, KORVANE_TUS_SCRIPT, KORVANE_INTEROP_DIR, store.c_str(),
                    SESSION.c_str(), static_cast<char*>(nullptr));
            ::_exit(127);
        }
        ::close(out[1]);
        // Blocks until the server says where it listens, or exits.
        FILE* lines = ::fdopen(out[0], "r");
        char line[64] = {};
        if (lines != nullptr && std::fgets(line, sizeof line, lines) != nullptr) {
            unsigned port = 0;
            if (std::sscanf(line, "PORT %u", &port) == 1) port_ = static_cast<std::uint16_t>(port);
        }
        if (lines != nullptr) std::fclose(lines);
    }
    ~TusServer() {
        if (pid_ > 0) {
            ::kill(pid_, SIGTERM);
            ::waitpid(pid_, nullptr, 0);
        }
    }
    std::uint16_t port() const { return port_; }

private:
    pid_t pid_ = -1;
    std::uint16_t port_ = 0;
};

class RemoteInterop : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(fs::exists(fs::path(KORVANE_INTEROP_DIR) / "node_modules" / "@tus" / "server"))
            << "the npm packages are missing; install them with: npm install --prefix " KORVANE_INTEROP_DIR
               " @tus/server @tus/file-store";
        server = std::make_unique<TusServer>(store.path());
        ASSERT_NE(server->port(), 0) << "the tus server didn't start";
    }

    remote::Http client(const std::string& session = SESSION) {
        auto made = remote::Http::make("http://127.0.0.1:" + std::to_string(server->port()) + "/files/", session,
                                       "Korvane for Mac");
        EXPECT_TRUE(made);
        return std::move(*made);
    }

    korvane_test::TempDir store;
    std::unique_ptr<TusServer> server;
};

TEST_F(RemoteInterop, UploadsArriveByteIdentical) {
    auto http = client();
    const std::uint64_t sizes[] = {0, 1, CHUNK, CHUNK + 1, 2 * CHUNK + 12345};
    for (std::uint64_t size : sizes) {
        const std::string bytes = pattern(size, static_cast<std::uint32_t>(size) + 3);
        MemorySource source(bytes);
        std::string ticket;
        remote::Resume resume{std::nullopt, [&](const std::string& t) { ticket = t; }};
        const std::string name = "a b é " + std::to_string(size) + ".bin";
        auto got = http.upload_new(Destination::folder("f/1"), name, source, size, resume);
        ASSERT_TRUE(got) << size << ": " << got.error().to_string();
        EXPECT_EQ(got->name, name);
        EXPECT_EQ(got->parent_id, "f/1");
        EXPECT_EQ(static_cast<std::uint64_t>(got->size), size);
        const std::string upload_id = got->id.text().substr(2);
        EXPECT_TRUE(ticket.ends_with("/" + upload_id)) << ticket;
        EXPECT_TRUE(read_file(store.path() / upload_id) == bytes) << size;
    }
}

TEST_F(RemoteInterop, ResumesAKeptUpload) {
    auto http = client();
    const std::uint64_t size = CHUNK + 10;
    const std::string bytes = pattern(size, 11);
    // A first attempt whose source ends after the first chunk.
    std::string ticket;
    remote::Resume first{std::nullopt, [&](const std::string& t) { ticket = t; }};
    MemorySource short_source(bytes, CHUNK);
    auto failed = http.upload_new(Destination::company(), "r.bin", short_source, size, first);
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error(), Error::refused("the file got shorter while it was being sent"));
    ASSERT_FALSE(ticket.empty());

    remote::Resume again{ticket, nullptr};
    MemorySource whole(bytes);
    auto got = http.upload_new(Destination::company(), "r.bin", whole, size, again);
    ASSERT_TRUE(got) << got.error().to_string();
    EXPECT_TRUE(got->company);
    EXPECT_TRUE(read_file(store.path() / got->id.text().substr(2)) == bytes);
}

TEST_F(RemoteInterop, AnotherSessionIsSignedOut) {
    auto http = client("not-the-session");
    MemorySource source("abc");
    remote::Resume resume;
    EXPECT_EQ(http.upload_new(Destination::personal(), "a.txt", source, 3, resume).error(), Error::signed_out());
}

}  // namespace
