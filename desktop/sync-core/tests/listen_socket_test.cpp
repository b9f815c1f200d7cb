// The listener's socket against a websocket server on 127.0.0.1 inside the
// test: headers, redirects, refusals, the read time-out and TLS.
#include <gtest/gtest.h>

#include <sys/socket.h>

#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include "listen.h"
#include "test_certificates.h"

namespace korvane_sync_core::listen {
namespace {

namespace net = boost::asio;
namespace ssl = boost::asio::ssl;
namespace beast = boost::beast;
namespace http = boost::beast::http;
namespace websocket = boost::beast::websocket;
using tcp = boost::asio::ip::tcp;

// A websocket server for one test. Paths:
//   /ws        accepts, then carries out the test's commands in order
//   /r/N/rest  redirects to /r/N-1/rest, and /r/0/rest is /rest
//   /away      redirects to the address set by the test
//   /deny      answers 401
class WsServer {
public:
    // One request as the server read it. A header sent twice keeps its later value, because each
    // field overwrites the map entry of the same name.
    struct Seen {
        std::string target;
        std::map<std::string, std::string> headers;  // lower-case names

        // Asks without adding. The lookups with operator[] in the tests insert an empty value for
        // a header that wasn't sent, so absence has to be checked here.
        bool has(const std::string& name) const { return headers.count(name) != 0; }
    };

    // Without certificates the server speaks plain ws, with them wss. The socket is already
    // listening when the constructor returns, so a test may connect at once, even before the
    // thread reaches its first accept.
    explicit WsServer(const korvane_test::TestCertificates* tls = nullptr) : acceptor_(ioc_) {
        if (tls) {
            tls_.emplace(ssl::context::tls_server);
            tls_->use_certificate_chain(net::buffer(tls->server_cert_pem));
            tls_->use_private_key(net::buffer(tls->server_key_pem), ssl::context::pem);
        }
        // Port 0 lets the system pick a free port; the number it chose is read back below for
        // url().
        tcp::endpoint endpoint(net::ip::make_address("127.0.0.1"), 0);
        acceptor_.open(endpoint.protocol());
        acceptor_.bind(endpoint);
        acceptor_.listen();
        port_ = acceptor_.local_endpoint().port();
        thread_ = std::thread([this] { serve(); });
    }

    // The flag is set and the open connections are shut down under one lock. A connection just
    // accepted is therefore either in the set by now, or serve() finds stopping_ set and drops it.
    ~WsServer() {
        {
            std::lock_guard lock(mutex_);
            stopping_ = true;
            for (int fd : connection_fds_) ::shutdown(fd, SHUT_RDWR);
        }
        // Two kinds of wait remain: websockets waiting for a command, woken here, and the accept
        // in serve(), which returns once the listening socket is shut down.
        changed_.notify_all();
        ::shutdown(acceptor_.native_handle(), SHUT_RDWR);
        // The accept thread goes first. After it has ended nothing adds to talkers_, so the loop
        // can walk it without the lock, which a finishing talker still needs in forget().
        thread_.join();
        for (auto& talker : talkers_) talker.join();
    }

    std::string url(const std::string& path) const {
        return std::string(tls_ ? "wss" : "ws") + "://127.0.0.1:" + std::to_string(port_) + path;
    }

    // Has to be called before the request for /away arrives, since the address is read when that
    // request is answered.
    void set_away(std::string location) {
        std::lock_guard lock(mutex_);
        away_ = std::move(location);
    }

    // Commands for the accepted websocket.
    void send_text(std::string text) { push(Text{std::move(text)}); }
    void send_ping() { push(Ping{}); }
    void send_raw(std::string bytes) { push(Raw{std::move(bytes)}); }
    void close() { push(Close{}); }

    std::vector<Seen> seen() {
        std::lock_guard lock(mutex_);
        return seen_;
    }
    int connections() {
        std::lock_guard lock(mutex_);
        return connections_;
    }

private:
    struct Text {
        std::string text;
    };
    struct Ping {};
    struct Raw {
        std::string bytes;
    };
    struct Close {};
    using Command = std::variant<Text, Ping, Raw, Close>;

    // Queues a command whether or not a websocket is open yet, so a test can queue its messages
    // first and connect afterwards. The queue belongs to the server: with two websockets open,
    // either could take the next command.
    void push(Command command) {
        {
            std::lock_guard lock(mutex_);
            commands_.push_back(std::move(command));
        }
        changed_.notify_all();
    }

    // One thread per connection, so a websocket that stays open doesn't
    // hold up the next connection.
    void serve() {
        for (;;) {
            auto socket = std::make_shared<tcp::socket>(ioc_);
            beast::error_code ec;
            acceptor_.accept(*socket, ec);
            // Taken after the accept, not around it, so a waiting accept holds up neither the test
            // nor the talkers. Count, descriptor and thread are then entered as one step in the
            // eyes of the destructor.
            std::lock_guard lock(mutex_);
            if (stopping_) return;
            if (ec) continue;
            ++connections_;
            connection_fds_.insert(socket->native_handle());
            // The lambda shares ownership of the socket, which keeps the descriptor open until
            // forget() has taken it out of the set. Closed earlier, its number could be reused
            // while the destructor still had it listed.
            talkers_.emplace_back([this, socket] {
                int fd = socket->native_handle();
                connection(*socket);
                forget(fd);
            });
        }
    }

    // The descriptor is about to close; stopping must no longer touch it.
    void forget(int fd) {
        std::lock_guard lock(mutex_);
        connection_fds_.erase(fd);
    }

    // The TLS stream only refers to the socket, so the descriptor stays the caller's in both
    // branches. A failed handshake ends here, before talk(): the connection has been counted, but
    // seen_ gets no entry.
    void connection(tcp::socket& socket) {
        if (tls_) {
            ssl::stream<tcp::socket&> stream(socket, *tls_);
            beast::error_code ec;
            stream.handshake(ssl::stream_base::server, ec);
            if (!ec) talk(stream, socket.native_handle());
        } else {
            talk(socket, socket.native_handle());
        }
    }

    template <typename Stream>
    void talk(Stream& stream, int fd) {
        beast::flat_buffer buffer;
        http::request<http::string_body> request;
        beast::error_code ec;
        http::read(stream, buffer, request, ec);
        if (ec) return;
        std::string target(request.target());
        {
            // Recorded before an answer goes out, so once open() has returned in a test, the
            // requests it made are already in seen().
            std::lock_guard lock(mutex_);
            Seen seen{target, {}};
            for (const auto& field : request) {
                std::string name(field.name_string());
                for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
                seen.headers[name] = std::string(field.value());
            }
            seen_.push_back(std::move(seen));
        }
        // An answer ends its connection: keep-alive is off and talk() returns after it, so a
        // client that follows a redirect has to connect again. prepare_payload() states the length
        // of the empty body, which tells the client that the answer is complete.
        auto answer = [&](http::status status, const std::string& location) {
            http::response<http::string_body> response{status, 11};
            if (!location.empty()) response.set(http::field::location, location);
            response.keep_alive(false);
            response.prepare_payload();
            http::write(stream, response, ec);
        };
        // /r/N/rest
        while (target.starts_with("/r/")) {
            // For "/r/3/ws" the slash is found at 4, the digits are "3" and rest is "/ws", so the
            // answer points to /r/2/ws. With N at 0 no redirect is sent and rest is served on this
            // same connection. N has to be a number, or std::stoi throws.
            auto slash = target.find('/', 3);
            int hops = std::stoi(target.substr(3, slash - 3));
            std::string rest = target.substr(slash);
            if (hops > 0) {
                return answer(http::status::found, "/r/" + std::to_string(hops - 1) + rest);
            }
            target = rest;
        }
        if (target == "/away") {
            std::lock_guard lock(mutex_);
            std::string away = away_;
            return answer(http::status::temporary_redirect, away);
        }
        if (target == "/deny") {
            return answer(http::status::unauthorized, {});
        }
        if (target != "/ws" || !websocket::is_upgrade(request)) {
            return answer(http::status::not_found, {});
        }
        // The upgrade request has already been read from the stream, so it is handed to accept()
        // instead of being read again. The websocket works on a reference, which leaves the stream
        // beneath it usable for raw bytes.
        websocket::stream<Stream&> ws(stream);
        ws.accept(request, ec);
        if (ec) return;
        for (;;) {
            Command command;
            {
                std::unique_lock lock(mutex_);
                // The condition is tested before the first wait, so commands queued before the
                // websocket opened are picked up without a new notification.
                changed_.wait(lock, [&] { return stopping_ || !commands_.empty(); });
                if (stopping_) return;
                command = std::move(commands_.front());
                commands_.pop_front();
            }
            if (auto* text = std::get_if<Text>(&command)) {
                ws.text(true);
                ws.write(net::buffer(text->text), ec);
            } else if (std::holds_alternative<Ping>(command)) {
                ws.ping({}, ec);
            } else if (auto* raw = std::get_if<Raw>(&command)) {
                // Written beneath the websocket layer, which adds no frame here, so a test can
                // send one frame in pieces. The test has to supply the frame header itself.
                net::write(stream, net::buffer(raw->bytes), ec);
            } else {
                forget(fd);  // the closing handshake ends by closing the socket
                ws.close(websocket::close_code::normal, ec);
                return;
            }
            if (ec) return;
        }
    }

    net::io_context ioc_;
    tcp::acceptor acceptor_;
    std::optional<ssl::context> tls_;
    std::uint16_t port_ = 0;
    std::thread thread_;

    // Guards the data members from stopping_ to the end. The one exception is talkers_, which the
    // destructor walks unlocked once the accept thread is gone.
    std::mutex mutex_;
    std::condition_variable changed_;
    bool stopping_ = false;
    std::set<int> connection_fds_;  // open connections, woken when stopping
    std::vector<std::thread> talkers_;
    int connections_ = 0;
    std::string away_;
    std::deque<Command> commands_;
    std::vector<Seen> seen_;
};

const std::string ORIGIN = "http://127.0.0.1:8617";

TEST(ListenSocket, OpensWithSessionAndOriginAndReadsMessages) {
    WsServer server;
    server.send_ping();  // a control ping: answered inside the read, never returned
    // A text message whose content says ping, unlike the control frame above: read() returns it,
    // and it is the change rule that tells it from a change.
    server.send_text(R"({"kind":"ping"})");
    server.send_text(R"({"kind":"change","node":"n1"})");

    auto socket = open(server.url("/ws"), ORIGIN, "session-1");
    ASSERT_TRUE(socket);
    auto first = socket->read();
    ASSERT_EQ(first.kind, Received::Kind::Text);
    EXPECT_FALSE(says_something_changed(first.data));
    auto second = socket->read();
    ASSERT_EQ(second.kind, Received::Kind::Text);
    EXPECT_EQ(second.data, R"({"kind":"change","node":"n1"})");
    EXPECT_TRUE(says_something_changed(second.data));

    auto seen = server.seen();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].target, "/ws");
    EXPECT_EQ(seen[0].headers["authorization"], "Bearer session-1");
    EXPECT_EQ(seen[0].headers["origin"], ORIGIN);
}

TEST(ListenSocket, ControlCharactersAreRefusedBeforeConnecting) {
    WsServer server;
    struct Case {
        std::string origin, session;
    };
    // The length 8 is spelled out because the string holds a NUL: 3 letters, the NUL and 4 more.
    // Without it the text would end at "nul". The last case puts its character in the origin, so
    // both values are covered.
    const Case cases[] = {
        {ORIGIN, "line\nbreak"},
        {ORIGIN, "carriage\rreturn"},
        {ORIGIN, std::string("nul\0byte", 8)},
        {ORIGIN, "delete\x7f"},
        {ORIGIN + "\n", "session"},
    };
    for (const auto& c : cases) {
        EXPECT_FALSE(open(server.url("/ws"), c.origin, c.session));
    }
    // A tab is allowed; and it is the first connection the server ever saw.
    ASSERT_TRUE(open(server.url("/ws"), ORIGIN, "with\ttab"));
    EXPECT_EQ(server.connections(), 1);
    ASSERT_EQ(server.seen().size(), 1u);
    EXPECT_EQ(server.seen()[0].headers["authorization"], "Bearer with\ttab");
}

TEST(ListenOpen, RefusesBeforeConnectingWhatItCannotSend) {
    WsServer server;
    const std::string live = server.url("/ws");  // "ws://127.0.0.1:<port>/ws"
    const std::string host_and_path = live.substr(std::string("ws://").size());
    const std::string cases[] = {
        "http://" + host_and_path,  // not a websocket address
        host_and_path,              // no scheme
        "ws://:1/ws",               // no host
        "ws://127.0.0.1:99999/ws",  // no such port
    };
    for (const auto& address : cases) {
        EXPECT_FALSE(open(address, ORIGIN, "s")) << address;
    }
    // The server takes connections in order: this one is its first.
    ASSERT_TRUE(open(live, ORIGIN, "s"));
    EXPECT_EQ(server.connections(), 1);
}

TEST(ListenSocket, FollowsThreeRedirectsAndNotFour) {
    // /r/3/ws takes four requests, for /r/3, /r/2, /r/1 and /r/0, with three redirects between
    // them, and the last is upgraded. /r/4/ws also takes four, but the one for /r/1/ws is answered
    // with a fourth redirect, and there open() gives up.
    WsServer three;
    ASSERT_TRUE(open(three.url("/r/3/ws"), ORIGIN, "s"));
    auto seen = three.seen();
    ASSERT_EQ(seen.size(), 4u);
    EXPECT_EQ(seen[3].target, "/r/0/ws");
    EXPECT_EQ(seen[3].headers["authorization"], "Bearer s") << "same origin: the session goes along";
    EXPECT_EQ(seen[3].headers["origin"], ORIGIN);

    WsServer four;
    EXPECT_FALSE(open(four.url("/r/4/ws"), ORIGIN, "s"));
    seen = four.seen();
    ASSERT_EQ(seen.size(), 4u) << "the fourth redirect is not followed";
    EXPECT_EQ(seen[3].target, "/r/1/ws");
}

TEST(ListenSocket, RedirectToAnotherOriginLeavesTheSessionBehind) {
    WsServer home;
    WsServer elsewhere;
    home.set_away(elsewhere.url("/ws"));
    ASSERT_TRUE(open(home.url("/away"), ORIGIN, "secret-session"));
    ASSERT_EQ(home.seen().size(), 1u);
    EXPECT_TRUE(home.seen()[0].has("authorization"));
    auto seen = elsewhere.seen();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_FALSE(seen[0].has("authorization"));
    EXPECT_EQ(seen[0].headers["origin"], ORIGIN);
}

// The answers are 401 and 404. Two recorded requests show that the server turned these down, not a
// check made before connecting.
TEST(ListenSocket, RefusedHandshakesGiveNone) {
    WsServer server;
    EXPECT_FALSE(open(server.url("/deny"), ORIGIN, "s"));
    EXPECT_FALSE(open(server.url("/nowhere"), ORIGIN, "s"));
    EXPECT_EQ(server.seen().size(), 2u);
}

TEST(ListenSocket, IdleReadReturnsAndTheConnectionStays) {
    WsServer server;
    auto socket = open(server.url("/ws"), ORIGIN, "s");
    ASSERT_TRUE(socket);
    // Nothing has been sent yet, so this read runs into the time-out. The reads after it show that
    // a time-out leaves the connection usable.
    EXPECT_EQ(socket->read().kind, Received::Kind::TimedOut);
    server.send_ping();
    EXPECT_EQ(socket->read().kind, Received::Kind::TimedOut) << "a control ping is not a message";
    server.send_text("after the wait");
    auto message = socket->read();
    ASSERT_EQ(message.kind, Received::Kind::Text);
    EXPECT_EQ(message.data, "after the wait");
}

TEST(ListenSocket, FrameCutByTheTimeOutIsCompletedByTheNextRead) {
    WsServer server;
    auto socket = open(server.url("/ws"), ORIGIN, "s");
    ASSERT_TRUE(socket);
    // The header promises 5 bytes; "he" brings 2 and "llo" the other 3. The socket has to keep
    // what it read before the time-out: starting afresh, the next read would take "llo" for a
    // frame header.
    server.send_raw(std::string("\x81\x05he", 4));  // an unmasked text frame of 5 bytes, cut short
    EXPECT_EQ(socket->read().kind, Received::Kind::TimedOut);
    server.send_raw("llo");
    auto message = socket->read();
    ASSERT_EQ(message.kind, Received::Kind::Text);
    EXPECT_EQ(message.data, "hello");
}

TEST(ListenSocket, PeerCloseEndsReading) {
    WsServer server;
    auto socket = open(server.url("/ws"), ORIGIN, "s");
    ASSERT_TRUE(socket);
    server.send_text("one");
    server.close();
    // The message sent before the close is still delivered. Closed is then the lasting answer: a
    // further read gives it again instead of TimedOut.
    EXPECT_EQ(socket->read().kind, Received::Kind::Text);
    EXPECT_EQ(socket->read().kind, Received::Kind::Closed);
    EXPECT_EQ(socket->read().kind, Received::Kind::Closed);
}

// The first websocket stays open while the two refused connections come in, which works because
// connections don't share a thread. A client that rejects the certificate leaves during the
// handshake, so talk() never reads a request from it.
TEST(ListenSocket, SecureSocketThroughTheTestAuthority) {
    auto certificates = korvane_test::make_test_certificates();
    WsServer server(&certificates);
    server.send_text(R"({"kind":"change"})");
    auto socket = open(server.url("/ws"), ORIGIN, "tls-session", certificates.ca_pem);
    ASSERT_TRUE(socket);
    auto message = socket->read();
    ASSERT_EQ(message.kind, Received::Kind::Text);
    EXPECT_TRUE(says_something_changed(message.data));
    ASSERT_EQ(server.seen().size(), 1u);
    EXPECT_EQ(server.seen()[0].headers["authorization"], "Bearer tls-session");
    EXPECT_EQ(socket->read().kind, Received::Kind::TimedOut) << "the time-out holds under TLS too";

    // An authority that didn't sign the certificate, or only the system's.
    EXPECT_FALSE(open(server.url("/ws"), ORIGIN, "s", certificates.other_ca_pem));
    EXPECT_FALSE(open(server.url("/ws"), ORIGIN, "s"));
    EXPECT_EQ(server.seen().size(), 1u) << "no request goes over an unverified connection";
}

}  // namespace
}  // namespace korvane_sync_core::listen
