#include "events.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket.hpp>
#include <nlohmann/json.hpp>

#include <deque>
#include <vector>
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

// One upgraded socket, served on its connection's strand. Other threads
// reach it only through post().
class Events::Connection : public std::enable_shared_from_this<Events::Connection> {
 public:
  Connection(Events& owner, Server::EventsUpgrade upgrade)
      : owner_(owner),
        user_(std::move(upgrade.user_id)),
        request_(std::move(upgrade.request)),
        answering_(std::move(upgrade.answering)),
        ticket_(std::move(upgrade.ticket)),
        ws_(std::move(upgrade.socket)),
        timer_(ws_.get_executor()),
        ping_interval_(owner.ping_interval_) {}

  ~Connection() {
    {
      std::lock_guard lock(owner_.mutex_);
      owner_.open_.remove(this);
    }
    owner_.count_changed_.notify_all();
  }

  const std::string& user() const { return user_; }

  // Answers the upgrade, then serves until the socket ends.
  void run() {
    ws_.read_message_max(READ_LIMIT);
    ws_.set_option(websocket::stream_base::decorator([self = weak_from_this()](websocket::response_type& res) {
      if (auto alive = self.lock(); alive && alive->answering_) std::exchange(alive->answering_, nullptr)(res);
    }));
    ws_.async_accept(request_, [self = shared_from_this()](beast::error_code ec) {
      // A stop may have come while the answer was on its way.
      if (ec || self->ended_) return self->end();
      self->accepted_ = true;
      self->ws_.text(true);
      self->read();
      self->arm_ping();
      self->flush();
    });
  }

  void post_frame(std::string frame) {
    asio::post(ws_.get_executor(), [self = shared_from_this(), frame = std::move(frame)]() mutable {
      self->send(std::move(frame));
    });
  }
  void post_end() {
    asio::post(ws_.get_executor(), [self = shared_from_this()] { self->end(); });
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
    ws_.async_write(asio::buffer(pending_.front()), [self = shared_from_this()](beast::error_code ec, std::size_t) {
      self->writing_ = false;
      self->pending_.pop_front();
      if (ec) return self->end();
      self->flush();
    });
  }

  // Reading answers the client's pings and close; its messages are dropped.
  void read() {
    ws_.async_read(buffer_, [self = shared_from_this()](beast::error_code ec, std::size_t) {
      self->buffer_.clear();
      if (ec) return self->end();
      self->read();
    });
  }

  void arm_ping() {
    if (ended_) return;
    timer_.expires_after(ping_interval_);
    timer_.async_wait([self = shared_from_this()](beast::error_code ec) {
      if (ec || self->ended_) return;
      self->send(PING);
      self->arm_ping();
    });
  }

  // Closing the socket completes whatever is pending, and the last handler
  // to finish lets the connection go.
  void end() {
    if (ended_) return;
    ended_ = true;
    timer_.cancel();
    beast::error_code ignored;
    ws_.next_layer().shutdown(tcp::socket::shutdown_both, ignored);
    ws_.next_layer().close(ignored);
  }

  Events& owner_;
  std::string user_;
  Server::Request request_;
  std::function<void(boost::beast::http::response_header<>&)> answering_;
  std::shared_ptr<void> ticket_;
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

// The connections still alive, taken under the lock but let go after it:
// dropping the last reference ends a connection, which takes the lock.
std::vector<std::shared_ptr<Events::Connection>> Events::alive(const std::string* user) {
  std::vector<std::shared_ptr<Connection>> out;
  std::lock_guard lock(mutex_);
  for (Connection* connection : open_) {
    if (user && connection->user() != *user) continue;
    if (auto kept = connection->weak_from_this().lock()) out.push_back(std::move(kept));
  }
  return out;
}

void Events::changed(const std::string& user, const std::string& anchor) {
  auto connections = alive(&user);
  if (connections.empty()) return;
  std::string frame = change_frame(anchor);
  for (const auto& connection : connections) connection->post_frame(frame);
}

void Events::serve(Server::EventsUpgrade upgrade) {
  auto connection = std::make_shared<Connection>(*this, std::move(upgrade));
  {
    std::lock_guard lock(mutex_);
    if (stopping_) return;
    // Before the answer goes out, so no change after the client's upgrade is missed.
    open_.push_back(connection.get());
  }
  count_changed_.notify_all();
  connection->run();
}

void Events::stop() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  for (const auto& connection : alive(nullptr)) connection->post_end();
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
