#include "events.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket.hpp>
#include <nlohmann/json.hpp>

#include <fcntl.h>
#include <unistd.h>

#include <deque>
#include <utility>

namespace korvane_workspace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;

namespace {

const std::string PING = R"({"kind":"ping"})";
// Clients have nothing to say on this socket but control frames.
constexpr std::size_t READ_LIMIT = 64 * 1024;
// A client that stops reading is cut off rather than queued for without end.
constexpr std::size_t MAX_PENDING = 4096;

std::string change_frame(const std::string& anchor) {
  return nlohmann::ordered_json{{"kind", "change"}, {"anchor", anchor}}.dump();
}

}  // namespace

// One upgraded socket, driven by its own io_context on the connection's
// thread. Other threads reach it only through post().
class Events::Connection {
 public:
  // Takes `fd`, a duplicate of the server's descriptor: the server still
  // owns and closes its own, and shutting that one down at stop ends this.
  Connection(std::string user, int fd, std::chrono::milliseconds ping_interval)
      : user_(std::move(user)), ws_(ioc_), timer_(ioc_), ping_interval_(ping_interval) {
    beast::error_code ec;
    ws_.next_layer().assign(tcp::v4(), fd, ec);
    if (ec) {
      ::close(fd);
      ended_ = true;
    }
  }

  const std::string& user() const { return user_; }

  // Answers the upgrade, then serves until the socket ends.
  void run(const Server::Request& request,
           const std::function<void(boost::beast::http::response_header<>&)>& answering) {
    if (ended_) return;
    ws_.read_message_max(READ_LIMIT);
    ws_.set_option(websocket::stream_base::decorator([&answering](websocket::response_type& res) {
      if (answering) answering(res);
    }));
    ws_.async_accept(request, [this](beast::error_code ec) {
      // A stop may have come while the answer was on its way.
      if (ec || ended_) return end();
      accepted_ = true;
      ws_.text(true);
      read();
      arm_ping();
      flush();
    });
    ioc_.run();
  }

  void post_frame(std::string frame) {
    asio::post(ioc_, [this, frame = std::move(frame)]() mutable { send(std::move(frame)); });
  }
  void post_end() {
    asio::post(ioc_, [this] { end(); });
  }

 private:
  void send(std::string frame) {
    if (ended_) return;
    if (pending_.size() >= MAX_PENDING) return end();
    pending_.push_back(std::move(frame));
    flush();
  }

  void flush() {
    if (!accepted_ || writing_ || ended_ || pending_.empty()) return;
    writing_ = true;
    ws_.async_write(asio::buffer(pending_.front()), [this](beast::error_code ec, std::size_t) {
      writing_ = false;
      pending_.pop_front();
      if (ec) return end();
      flush();
    });
  }

  // Reading answers the client's pings and close; its messages are dropped.
  void read() {
    ws_.async_read(buffer_, [this](beast::error_code ec, std::size_t) {
      buffer_.clear();
      if (ec) return end();
      read();
    });
  }

  void arm_ping() {
    if (ended_) return;
    timer_.expires_after(ping_interval_);
    timer_.async_wait([this](beast::error_code ec) {
      if (ec || ended_) return;
      send(PING);
      arm_ping();
    });
  }

  // Closing the socket completes whatever is pending, so run() returns.
  void end() {
    if (ended_) return;
    ended_ = true;
    timer_.cancel();
    beast::error_code ignored;
    ws_.next_layer().shutdown(tcp::socket::shutdown_both, ignored);
    ws_.next_layer().close(ignored);
  }

  std::string user_;
  asio::io_context ioc_;  // first: outlives the objects that use it
  websocket::stream<tcp::socket> ws_;
  asio::steady_timer timer_;
  std::chrono::milliseconds ping_interval_;
  beast::flat_buffer buffer_;
  std::deque<std::string> pending_;
  bool accepted_ = false;
  bool writing_ = false;
  bool ended_ = false;
};

Events::Events(std::chrono::milliseconds ping_interval) : ping_interval_(ping_interval) {}

Events::~Events() = default;

void Events::changed(const std::string& user, const std::string& anchor) {
  std::string frame;
  std::lock_guard lock(mutex_);
  for (Connection* connection : open_) {
    if (connection->user() != user) continue;
    if (frame.empty()) frame = change_frame(anchor);
    connection->post_frame(frame);
  }
}

void Events::serve(Server::EventsUpgrade& upgrade) {
  int fd = ::fcntl(upgrade.socket.native_handle(), F_DUPFD_CLOEXEC, 0);
  if (fd < 0) return;
  Connection connection(upgrade.user_id, fd, ping_interval_);
  {
    std::lock_guard lock(mutex_);
    if (stopping_) return;
    // Before the answer goes out, so no change after the client's upgrade is missed.
    open_.push_back(&connection);
  }
  count_changed_.notify_all();
  connection.run(upgrade.request, upgrade.answering);
  {
    std::lock_guard lock(mutex_);
    open_.remove(&connection);
  }
  count_changed_.notify_all();
}

void Events::stop() {
  std::lock_guard lock(mutex_);
  stopping_ = true;
  for (Connection* connection : open_) connection->post_end();
}

std::size_t Events::connections() const {
  std::lock_guard lock(mutex_);
  return open_.size();
}

bool Events::wait_for_connections(std::size_t count, std::chrono::milliseconds within) const {
  std::unique_lock lock(mutex_);
  return count_changed_.wait_for(lock, within, [&] { return open_.size() == count; });
}

}  // namespace korvane_workspace
