// HTTP on 127.0.0.1 for the service: asynchronous Beast I/O on a small fixed
// pool of threads, so neither idle nor slow clients cost a thread each.
// Bodies stream between the socket and disk in chunks. Faults and the
// request log live here, beside the wire.
#pragma once

#include "service.h"
#include "workspace.h"

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/http.hpp>

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace korvane_workspace {

class Server {
 public:
  using Request = boost::beast::http::request<boost::beast::http::empty_body>;

  // The websocket "/files/api/v1/events/ws": once a handler is set, an
  // upgrade request with a valid session is handed over together with its
  // socket and the user id. Until then the path answers 404. The handler
  // calls `answering` with its answer just before sending it: the server
  // applies header faults to it and logs its status. `ticket` counts the
  // connection against the server's cap for as long as it is held.
  struct EventsUpgrade {
    boost::asio::ip::tcp::socket socket;
    Request request;
    std::string user_id;
    std::function<void(boost::beast::http::response_header<>&)> answering;
    std::shared_ptr<void> ticket;
  };
  using EventsHandler = std::function<void(EventsUpgrade)>;

  Server(Service& service, const Options& options);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  std::uint16_t port() const { return port_; }
  void set_events_handler(EventsHandler handler);

  void add_fault(Fault fault);
  void clear_faults();
  std::vector<LogEntry> log() const;
  void clear_log();
  // Connections open now (events sockets included).
  std::size_t connections() const { return open_count_.load(); }

  struct Exchange;
  class Connection;

 private:
  void accept();
  void handle(Exchange& ex);
  void route(Exchange& ex);
  void files(Exchange& ex, const std::vector<std::string>& rest);
  void uploads(Exchange& ex, const std::string& user, const std::vector<std::string>& rest);
  void download(Exchange& ex, const std::string& user, const std::string& id);
  void admin(Exchange& ex);
  void web(Exchange& ex);
  std::optional<Fault> take_fault(const std::string& method, const std::string& path);
  void commit_log(LogEntry entry);

  Service& service_;
  Options options_;
  std::size_t max_connections_ = 0;
  std::optional<boost::asio::io_context> io_;
  std::optional<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> work_;
  std::optional<boost::asio::ip::tcp::acceptor> acceptor_;
  std::optional<boost::asio::steady_timer> backoff_;
  std::uint16_t port_ = 0;
  std::atomic<bool> stopping_{false};
  std::vector<std::thread> threads_;

  std::atomic<std::size_t> open_count_{0};
  std::mutex open_mutex_;
  std::set<Connection*> open_;

  mutable std::mutex monitor_mutex_;
  std::vector<Fault> faults_;
  std::deque<LogEntry> log_;
  EventsHandler events_handler_;
};

}  // namespace korvane_workspace
