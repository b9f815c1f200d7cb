// The listener's address forms, change rule and stop flag.
#include <gtest/gtest.h>

#include <string>
#include <thread>

#include "listen.h"

namespace korvane_sync_core::listen {
namespace {

TEST(ListenSocketUrl, Forms) {
    struct Case {
        const char* base;
        const char* url;
    };
    const Case cases[] = {
        {"https://acme.example/files/", "wss://acme.example/files/api/v1/events/ws"},
        {"https://acme.example/files", "wss://acme.example/files/api/v1/events/ws"},
        {"http://127.0.0.1:8617/files///", "ws://127.0.0.1:8617/files/api/v1/events/ws"},
        {"http://localhost:8617", "ws://localhost:8617/api/v1/events/ws"},
        {"acme.example/files", "ws://acme.example/files/api/v1/events/ws"},
        {"HTTPS://acme.example", "ws://HTTPS://acme.example/api/v1/events/ws"},
        {"Http://acme.example", "ws://Http://acme.example/api/v1/events/ws"},
        {"", "ws:///api/v1/events/ws"},
        {"///", "ws:///api/v1/events/ws"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(socket_url(c.base), c.url) << c.base;
    }
}

TEST(ListenOriginOf, Forms) {
    struct Case {
        const char* address;
        const char* origin;
    };
    const Case cases[] = {
        {"wss://acme.example:8443/files/api/v1/events/ws", "wss://acme.example:8443"},
        {"ws://127.0.0.1:8617/files", "ws://127.0.0.1:8617"},
        {"acme.example/files", "https://acme.example"},
        {"acme.example", "https://acme.example"},
        {"WSS://Acme.Example/x", "WSS://Acme.Example"},
        {"ws://host?q=1/path", "ws://host?q=1"},
        {"ws://host", "ws://host"},
        {"a://b://c/d", "a://b:"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(origin_of(c.address), c.origin) << c.address;
    }
}

TEST(ListenChangeRule, OnlyAnExactPingIsNoChange) {
    struct Case {
        const char* text;
        bool changed;
    };
    // The rule looks for the exact characters "kind":"ping" anywhere in the text and doesn't parse
    // JSON, as the xx...yy case shows. A single space or capital makes the text a change, so doubt
    // falls on the side of a change.
    const Case cases[] = {
        {R"({"kind":"ping"})", false},
        {R"({"at":12,"kind":"ping","n":1})", false},
        {R"(xx"kind":"ping"yy)", false},
        {R"({"kind": "ping"})", true},
        {R"({"kind" :"ping"})", true},
        {R"({"Kind":"ping"})", true},
        {R"({"kind":"Ping"})", true},
        {R"({"kind":"change","node":"n1"})", true},
        {R"("kind":"ping)", true},
        {"", true},
        {"ping", true},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(says_something_changed(c.text), c.changed) << c.text;
    }
}

TEST(ListenStop, DroppingSetsTheSharedFlag) {
    // Declared outside the block so that it outlives both handles; the shared pointer keeps the
    // flag readable after the listener is gone.
    std::shared_ptr<const std::atomic<bool>> flag;
    {
        Listener listener;
        flag = listener.stop_flag();
        EXPECT_FALSE(flag->load());
        Listener moved = std::move(listener);
        EXPECT_FALSE(flag->load()) << "moving a handle does not stop it";
        EXPECT_EQ(moved.stop_flag(), flag);
    }
    EXPECT_TRUE(flag->load());
}

TEST(ListenStop, ReaderOnAnotherThreadSeesTheStop) {
    auto listener = std::make_unique<Listener>();
    auto flag = listener->stop_flag();
    // Holds its own copy of the shared pointer, because reset() destroys the listener while this
    // loop may still read the flag.
    std::thread reader([flag] {
        while (!flag->load()) {
            std::this_thread::yield();
        }
    });
    listener.reset();
    reader.join();
    EXPECT_TRUE(flag->load());
}

}  // namespace
}  // namespace korvane_sync_core::listen
