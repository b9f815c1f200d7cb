// HTTP on 127.0.0.1 for the service: one thread per connection with blocking
// Beast I/O, so bodies stream straight between the socket and disk. Faults
// and the request log live here, beside the wire.
#pragma once

#include "service.h"
#include "workspace.h"

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/http.hpp>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <list>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace korvane_workspace {

class Server {
 public:
  using Request = boost::beast::http::request<boost::beast::http::buffer_body>;

  // The websocket "/files/api/v1/events/ws": once a handler is set, an
  // upgrade request with a valid session is handed over together with its
  // socket and the user id; the connection ends when the handler returns.
  // Until then the path answers 404. The handler calls `answering` with its
  // answer just before sending it: the server applies header faults to it
  // and logs its status.
  struct EventsUpgrade {
    boost::asio::ip::tcp::socket& socket;
    const Request& request;
    std::string user_id;
    std::function<void(boost::beast::http::response_header<>&)> answering;
  };
  using EventsHandler = std::function<void(EventsUpgrade&)>;

  Server(Service& service, std::uint16_t port, std::string admin_key);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  std::uint16_t port() const { return port_; }
  void set_events_handler(EventsHandler handler);

  void add_fault(Fault fault);
  void clear_faults();
  std::vector<LogEntry> log() const;
  void clear_log();

  struct Exchange;

 private:
  void accept_loop();
  void serve(boost::asio::ip::tcp::socket& socket);
  void handle(Exchange& ex);
  void route(Exchange& ex);
  void files(Exchange& ex, const std::vector<std::string>& rest);
  void uploads(Exchange& ex, const std::string& user, const std::vector<std::string>& rest);
  void download(Exchange& ex, const std::string& user, const std::string& id);
  void admin(Exchange& ex);
  std::optional<Fault> take_fault(const std::string& method, const std::string& path);
  bool wait_or_stop(std::chrono::milliseconds delay);

  Service& service_;
  std::string admin_key_;
  boost::asio::io_context io_;
  boost::asio::ip::tcp::acceptor acceptor_;
  std::uint16_t port_ = 0;
  std::atomic<bool> stopping_{false};
  std::thread accept_thread_;

  struct Connection {
    int fd = -1;
    std::thread thread;
    bool done = false;
  };
  std::mutex connections_mutex_;
  std::condition_variable stop_cv_;
  std::list<Connection> connections_;

  mutable std::mutex monitor_mutex_;
  std::vector<Fault> faults_;
  std::vector<LogEntry> log_;
  EventsHandler events_handler_;
};

}  // namespace korvane_workspace
