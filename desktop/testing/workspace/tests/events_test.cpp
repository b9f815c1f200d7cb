// The change socket "/files/api/v1/events/ws" over real websocket on
// 127.0.0.1, with a client of the test's own.
#include "workspace.h"

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace korvane_workspace {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using Json = nlohmann::json;
using Headers = std::vector<std::pair<std::string, std::string>>;
using Clock = std::chrono::steady_clock;

// Used for the handshake and for the plain request that must be told to upgrade.
const std::string PATH = "/files/api/v1/events/ws";
// Compared as whole text, so the service has to send a ping with exactly these bytes.
const std::string PING = R"({"kind":"ping"})";
// Only a bound on a wait for an event, so a missing message fails the test
// instead of hanging it.
constexpr std::chrono::seconds PATIENCE{10};

// A websocket client whose every step runs its own io_context with a deadline.
class EventsClient {
 public:
  // Connects and tries the handshake at once. A refusal doesn't throw: open() is then false, and
  // status() and body() show the HTTP answer.
  EventsClient(std::uint16_t port, const Headers& headers) : ws_(io_) {
    ws_.next_layer().connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
    ws_.set_option(websocket::stream_base::decorator([headers](websocket::request_type& req) {
      for (const auto& [name, value] : headers) req.set(name, value);
    }));
    // Beast calls this only while a read is running, so pongs are counted during next() and not
    // when ping() returns.
    ws_.control_callback([this](websocket::frame_type kind, beast::string_view) {
      if (kind == websocket::frame_type::pong) ++pongs_;
    });
    beast::error_code ec;
    bool done = false;
    // The full response is kept in response_, as a refused upgrade carries its reason in the body.
    ws_.async_handshake(response_, "127.0.0.1:" + std::to_string(port), PATH, [&](beast::error_code e) {
      ec = e;
      done = true;
    });
    open_ = finish(done) && !ec;
  }

  bool open() const { return open_; }
  int status() const { return int(response_.result_int()); }
  const std::string& body() const { return response_.body(); }

  // The next data message; none when the connection ended or nothing came.
  std::optional<std::string> next() {
    if (!open_) return std::nullopt;
    buffer_.clear();
    beast::error_code ec;
    bool done = false;
    ws_.async_read(buffer_, [&](beast::error_code e, std::size_t) {
      ec = e;
      done = true;
    });
    if (!finish(done) || ec) {
      // An ended or timed-out connection stays ended: later calls return none without waiting.
      open_ = false;
      return std::nullopt;
    }
    return beast::buffers_to_string(buffer_.data());
  }

  // The next message that isn't a ping.
  std::optional<std::string> next_change() {
    for (;;) {
      auto message = next();
      if (!message || *message != PING) return message;
    }
  }

  // True once the ping frame is written; the pong comes later. close() by contrast is done only
  // when the service has answered the close.
  bool ping() { return run([&](auto done) { ws_.async_ping({}, done); }); }
  bool close() { return run([&](auto done) { ws_.async_close(websocket::close_code::normal, done); }); }
  int pongs() const { return pongs_; }
  // Whether the last step ran out of time rather than ended.
  bool timed_out() const { return timed_out_; }

 private:
  // Shared by the steps that report nothing but an error code: start gets the handler that sets ec
  // and done, and finish then drives the connection.
  template <class Start>
  bool run(Start start) {
    beast::error_code ec;
    bool done = false;
    start([&](beast::error_code e) {
      ec = e;
      done = true;
    });
    return finish(done) && !ec;
  }

  // Runs until `done`; at the deadline the connection is dropped.
  bool finish(const bool& done) {
    // A context that ran out of work counts as stopped and would run nothing more without this.
    io_.restart();
    auto deadline = Clock::now() + PATIENCE;
    // The handler changes done through the caller's variable. A result of 0 means that the
    // deadline passed or no work was left.
    while (!done && io_.run_one_until(deadline) > 0) {
    }
    timed_out_ = !done;
    if (done) return true;
    beast::error_code ignored;
    // Closing the socket cancels the pending step, but its handler still has to run. It refers to
    // local variables of the caller, so the loop below lets it finish before they go out of scope.
    ws_.next_layer().close(ignored);
    io_.restart();
    while (!done && io_.run_one() > 0) {
    }
    return false;
  }

  // Declared before the stream, which is built on it and must be destroyed first.
  asio::io_context io_;
  websocket::stream<tcp::socket> ws_;
  websocket::response_type response_;
  beast::flat_buffer buffer_;
  bool open_ = false;
  int pongs_ = 0;
  bool timed_out_ = false;
};

// One plain HTTP exchange.
http::response<http::string_body> call(std::uint16_t port, const std::string& target, const Headers& headers) {
  asio::io_context io;
  tcp::socket socket(io);
  socket.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
  http::request<http::empty_body> req{http::verb::get, target, 11};
  req.set(http::field::host, "127.0.0.1");
  for (const auto& [name, value] : headers) req.set(name, value);
  http::write(socket, req);
  beast::flat_buffer buffer;
  http::response<http::string_body> res;
  http::read(socket, buffer, res);
  return res;
}

Options quick_pings() {
  Options options;
  // With 20 ms between pings a test that waits for several of them stays short.
  options.events_ping_interval = std::chrono::milliseconds(20);
  return options;
}

// Each test gets a fresh workspace. ws is declared first because the two users are made through
// it.
class EventsTest : public ::testing::Test {
 protected:
  Workspace ws{quick_pings()};
  SeededUser alice = ws.add_user("Alice");
  SeededUser bob = ws.add_user("Bob");
  Headers as(const SeededUser& user) const {
    return {{"authorization", "Bearer " + user.session}, {"origin", "https://app.example"}};
  }
  std::unique_ptr<EventsClient> connect(const Headers& headers) {
    return std::make_unique<EventsClient>(ws.port(), headers);
  }
  // The user's feed position now, as the change feed gives it.
  std::string anchor_now(const SeededUser& user) {
    // Asked without a since value, the feed answers with the current anchor.
    auto res = call(ws.port(), "/files/api/v1/sync/changes", as(user));
    EXPECT_EQ(res.result_int(), 200u);
    return Json::parse(res.body())["anchor"];
  }
};

TEST_F(EventsTest, UpgradeNeedsAValidSession) {
  SeededUser carol = ws.add_user("Carol");
  // Carol's session was valid once, which sets this case apart from the made-up token below.
  ws.expire_sessions(carol.id);
  struct Case {
    const char* what;
    Headers headers;
  };
  const std::vector<Case> refused = {
      {"no authorization", {}},
      {"unknown session", {{"authorization", "Bearer not-a-session"}}},
      {"expired session", {{"authorization", "Bearer " + carol.session}}},
      {"another scheme", {{"authorization", "Basic " + alice.session}}},
  };
  for (const auto& c : refused) {
    EventsClient client(ws.port(), c.headers);
    EXPECT_FALSE(client.open()) << c.what;
    EXPECT_EQ(client.status(), 401) << c.what;
    // The last argument turns off exceptions, so a body that isn't JSON fails the check below and
    // is printed with its case.
    auto body = Json::parse(client.body(), nullptr, false);
    EXPECT_TRUE(body.is_object() && body["message"].is_string()) << c.what << ": " << client.body();
  }
  // Refused upgrades must not be left behind as connections.
  EXPECT_EQ(ws.event_connections(), 0u);

  // A valid session but no upgrade headers: the service answers 426 and names the protocol it
  // wants.
  auto plain = call(ws.port(), PATH, as(alice));
  EXPECT_EQ(plain.result_int(), 426u);
  EXPECT_EQ(plain[http::field::upgrade], "websocket");

  // Drops the entries of the requests above, so that exactly one is left to check.
  ws.clear_request_log();
  EventsClient client(ws.port(), as(alice));
  ASSERT_TRUE(client.open());
  EXPECT_EQ(client.status(), 101);
  EXPECT_EQ(ws.event_connections(), 1u);
  auto log = ws.request_log();
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0].method, "GET");
  EXPECT_EQ(log[0].target, PATH);
  EXPECT_EQ(log[0].status, 101);
  std::map<std::string, std::string> headers(log[0].headers.begin(), log[0].headers.end());
  EXPECT_EQ(headers["origin"], "https://app.example");
  // The log keeps the headers but must not hold the session secret.
  EXPECT_EQ(headers["authorization"].find(alice.session), std::string::npos);
}

TEST_F(EventsTest, FaultsComeBeforeTheUpgrade) {
  // The two faults are used up in the order they were added, one request each, so the third
  // attempt goes through.
  Fault busy;
  busy.path = "/events/ws";
  busy.status = 503;
  busy.message = "down for a moment";
  ws.add_fault(busy);
  Fault cut;
  cut.path = "/events/ws";
  cut.drop = true;
  ws.add_fault(cut);

  EventsClient refused(ws.port(), as(alice));
  EXPECT_FALSE(refused.open());
  EXPECT_EQ(refused.status(), 503);
  EXPECT_EQ(Json::parse(refused.body())["message"], "down for a moment");
  EventsClient dropped(ws.port(), as(alice));
  EXPECT_FALSE(dropped.open());
  EventsClient fine(ws.port(), as(alice));
  EXPECT_TRUE(fine.open());

  auto log = ws.request_log();
  ASSERT_EQ(log.size(), 3u);
  EXPECT_EQ(log[0].status, 503);
  // A dropped connection got no answer, so it is logged with status 0.
  EXPECT_EQ(log[1].status, 0);
  EXPECT_EQ(log[2].status, 101);
}

TEST_F(EventsTest, PingsKeepComingAndControlFramesAreAnswered) {
  EventsClient client(ws.port(), as(alice));
  ASSERT_TRUE(client.open());
  EXPECT_EQ(client.next(), PING);
  EXPECT_EQ(client.next(), PING);

  ASSERT_TRUE(client.ping());
  // The pong is taken while reading the messages that follow it.
  for (int i = 0; i < 100 && client.pongs() == 0; ++i) ASSERT_EQ(client.next(), PING);
  EXPECT_EQ(client.pongs(), 1);

  EXPECT_TRUE(client.close());  // the service answers the close
  // The service's count can fall slightly after the client has seen the close, so this waits
  // rather than reads it once.
  EXPECT_TRUE(ws.wait_for_event_connections(0, PATIENCE));
}

TEST_F(EventsTest, ChangesReachOnlyUsersWhoCanSeeThem) {
  // Bob can see only what is in this folder. The second file lies outside it and stays Alice's
  // alone.
  auto shared = *ws.add_folder(alice.id, Place::personal(), "Shared");
  ASSERT_TRUE(ws.share(shared, bob.id, Access::editor));
  auto file = *ws.add_file(alice.id, Place::folder(shared), "notes.txt", "one");
  auto secret = *ws.add_file(alice.id, Place::personal(), "secret.txt", "mine");

  EventsClient bobs(ws.port(), as(bob));
  EventsClient alices(ws.port(), as(alice));
  ASSERT_TRUE(bobs.open());
  ASSERT_TRUE(alices.open());
  // Both sockets must be registered before the saves, or a change could go out with nobody there
  // to get it.
  ASSERT_TRUE(ws.wait_for_event_connections(2, PATIENCE));

  // Bob can't see the first save. Messages go out in feed order, so had it
  // reached him, his first change would carry an earlier anchor.
  ASSERT_TRUE(ws.save_as(alice.id, secret, "still mine"));
  // Taken between the two saves, so it is the anchor that Alice's first message has to carry.
  std::string alice_after_secret = anchor_now(alice);
  ASSERT_TRUE(ws.save_as(alice.id, file, "two"));

  EXPECT_EQ(alices.next_change(), R"({"kind":"change","anchor":")" + alice_after_secret + R"("})");
  // After the second save the feed's current anchor belongs to that save, so the messages must
  // match one to one and in order.
  EXPECT_EQ(alices.next_change(), R"({"kind":"change","anchor":")" + anchor_now(alice) + R"("})");
  auto change = bobs.next_change();
  ASSERT_TRUE(change);
  auto json = Json::parse(*change);
  EXPECT_EQ(json["kind"], "change");
  std::string anchor = json["anchor"];
  // Bob's first message already carries his latest anchor, which shows that nothing was sent to
  // him for the first save.
  EXPECT_EQ(anchor, anchor_now(bob));
  // The anchor is one the feed takes.
  auto page = call(ws.port(), "/files/api/v1/sync/changes?since=" + anchor, as(bob));
  EXPECT_EQ(page.result_int(), 200u);
  // The feed is read from that very anchor, so no change may be left after it.
  EXPECT_EQ(Json::parse(page.body())["changed"].size(), 0u);
}

TEST(EventsLifetime, StopsWithASocketOpen) {
  Options options;
  options.events_ping_interval = std::chrono::hours(1);  // nothing but the stop wakes the socket
  auto ws = std::make_unique<Workspace>(options);
  SeededUser alice = ws->add_user("Alice");
  EventsClient client(ws->port(), {{"authorization", "Bearer " + alice.session}});
  ASSERT_TRUE(client.open());
  // The stop must find a live socket, otherwise the test would prove nothing.
  ASSERT_EQ(ws->event_connections(), 1u);
  ws.reset();  // must not wait for the socket
  EXPECT_EQ(client.next(), std::nullopt);
  // Tells an end caused by the service from the client giving up after its ten seconds, since
  // next() returns none for both.
  EXPECT_FALSE(client.timed_out());  // ended by the stop
}

}  // namespace
}  // namespace korvane_workspace
