// The change listener's socket against the local workspace service on 127.0.0.1.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "listen.h"
#include "workspace.h"

namespace korvane_sync_core::listen {
namespace {

using korvane_workspace::Access;
using korvane_workspace::Place;
using korvane_workspace::Workspace;

// Only a bound on waiting for a message, so a missing one fails the test.
constexpr int MAX_READS = 5;

// The next text message, skipping pings unless `pings` is set; none when the
// socket closed or nothing came.
std::optional<std::string> next_text(Socket& socket, bool pings) {
    for (int timeouts = 0; timeouts < MAX_READS;) {
        Received got = socket.read();
        if (got.kind == Received::Kind::Closed) return std::nullopt;
        if (got.kind == Received::Kind::TimedOut) {
            ++timeouts;
            continue;
        }
        // With pings unset, a text that says nothing changed is passed over and reading goes on.
        // Closed ends the search at once, since no message can follow it.
        if (got.kind == Received::Kind::Text && (pings || says_something_changed(got.data))) return got.data;
    }
    return std::nullopt;
}

korvane_workspace::Options quick_pings() {
    korvane_workspace::Options options;
    // Short, so that a ping arrives soon after the socket opens and the first wait of the test
    // stays brief.
    options.events_ping_interval = std::chrono::milliseconds(50);
    return options;
}

TEST(ListenWorkspace, PingThenTheChangeAnotherUserMade) {
    // Held by pointer so that the service can be stopped in mid-test, with the socket still open.
    auto ws = std::make_unique<Workspace>(quick_pings());
    auto alice = ws->add_user("Alice");
    auto bob = ws->add_user("Bob");
    auto folder = ws->add_folder(alice.id, Place::personal(), "Shared").value();
    ASSERT_TRUE(ws->share(folder, bob.id, Access::editor));
    auto file = ws->add_file(alice.id, Place::folder(folder), "plan.txt", "one").value();

    std::string url = socket_url(ws->files_url());
    ASSERT_EQ(url, "ws://127.0.0.1:" + std::to_string(ws->port()) + "/files/api/v1/events/ws");
    // Empties the log so that the websocket request is the only entry checked below.
    ws->clear_request_log();
    auto socket = open(url, origin_of(ws->files_url()), bob.session);
    ASSERT_TRUE(socket);
    // The service has to know of the connection before the file is saved, or the change could go
    // out while nobody is listening.
    ASSERT_TRUE(ws->wait_for_event_connections(1, std::chrono::seconds(10)));
    auto log = ws->request_log();
    ASSERT_EQ(log.size(), 1u);
    EXPECT_EQ(log[0].status, 101);
    bool origin_logged = false;
    for (const auto& [name, value] : log[0].headers) {
        // The result stays false when the header is missing as well as when its value differs.
        if (name == "origin") origin_logged = value == ws->origin();
    }
    EXPECT_TRUE(origin_logged);

    auto ping = next_text(*socket, true);
    ASSERT_TRUE(ping);
    EXPECT_FALSE(says_something_changed(*ping)) << *ping;

    // Alice saves and Bob's socket hears of it, because the folder is shared with him. Pings are
    // skipped here, as more of them may arrive before the change.
    ASSERT_TRUE(ws->save_as(alice.id, file, "two"));
    auto change = next_text(*socket, false);
    ASSERT_TRUE(change);
    auto message = nlohmann::json::parse(*change);
    EXPECT_EQ(message["kind"], "change");
    EXPECT_TRUE(message["anchor"].is_string());

    // Ends the service, so the read has to report Closed and not a time-out.
    ws.reset();
    EXPECT_EQ(socket->read().kind, Received::Kind::Closed);
}

TEST(ListenWorkspace, ABadSessionIsRefused) {
    Workspace ws;
    auto alice = ws.add_user("Alice");
    // Ends the session Alice was given, so the two attempts cover a session that was never issued
    // and one that no longer holds. Both get 401 and leave no event connection behind.
    ws.expire_sessions(alice.id);
    std::string url = socket_url(ws.files_url());
    std::string origin = origin_of(ws.files_url());
    EXPECT_FALSE(open(url, origin, "not-a-session"));
    EXPECT_FALSE(open(url, origin, alice.session));
    auto log = ws.request_log();
    ASSERT_EQ(log.size(), 2u);
    EXPECT_EQ(log[0].status, 401);
    EXPECT_EQ(log[1].status, 401);
    EXPECT_EQ(ws.event_connections(), 0u);
}

}  // namespace
}  // namespace korvane_sync_core::listen
