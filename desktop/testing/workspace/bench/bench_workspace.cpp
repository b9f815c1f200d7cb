// Requests on one kept-alive connection to the local workspace service: the
// time of a small answered request, against the same request to a bare
// Beast server on the same machine in the same run.
//
//   bench_workspace [--quick]
//   workspace_keepalive_request_us <value> us
//   bare_keepalive_request_us <value> us
//   workspace_keepalive_request_vs_bare <ratio> x
#include "workspace.h"

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

struct Timing {
  double us = 0;
  std::size_t body_size = 0;
};

// Microseconds per request over `count` requests on one connection.
Timing per_request(std::uint16_t port, const std::string& target, const std::string& bearer, int count) {
  asio::io_context io;
  tcp::socket socket(io);
  socket.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
  socket.set_option(tcp::no_delay(true));
  beast::flat_buffer buffer;
  http::request<http::empty_body> req{http::verb::get, target, 11};
  req.set(http::field::host, "127.0.0.1");
  if (!bearer.empty()) req.set(http::field::authorization, "Bearer " + bearer);
  std::size_t size = 0;
  auto once = [&] {
    http::write(socket, req);
    http::response<http::string_body> res;
    http::read(socket, buffer, res);
    if (res.result_int() != 200) throw std::runtime_error("unexpected status");
    size = res.body().size();
  };
  for (int i = 0; i < 20; ++i) once();  // warm up
  auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < count; ++i) once();
  auto took = std::chrono::steady_clock::now() - start;
  return Timing{std::chrono::duration<double, std::micro>(took).count() / count, size};
}

// The reference: a synchronous Beast server that answers the same size of
// JSON at once, with TCP_NODELAY.
class Bare {
 public:
  explicit Bare(std::string answer) : body(std::move(answer)), acceptor_(io_, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)) {
    port_ = acceptor_.local_endpoint().port();
    thread_ = std::thread([this] {
      tcp::socket socket(io_);
      acceptor_.accept(socket);
      socket.set_option(tcp::no_delay(true));
      beast::flat_buffer buffer;
      for (;;) {
        http::request<http::empty_body> req;
        beast::error_code ec;
        http::read(socket, buffer, req, ec);
        if (ec) return;
        http::response<http::string_body> res{http::status::ok, 11};
        res.set(http::field::content_type, "application/json");
        res.body() = body;
        res.prepare_payload();
        http::write(socket, res, ec);
        if (ec) return;
      }
    });
  }
  ~Bare() { thread_.join(); }
  std::uint16_t port() const { return port_; }

 private:
  std::string body;
  asio::io_context io_;
  tcp::acceptor acceptor_;
  std::uint16_t port_ = 0;
  std::thread thread_;
};

}  // namespace

int main(int argc, char** argv) {
  bool quick = argc > 1 && std::strcmp(argv[1], "--quick") == 0;
  int count = quick ? 500 : 5000;
  korvane_workspace::Workspace ws;
  auto user = korvane_workspace::seed_demo(ws);
  const std::string target = "/files/api/v1/nodes?scope=personal";
  Timing ours = per_request(ws.port(), target, user.session, count);
  Timing bare;
  {
    Bare reference(std::string(ours.body_size, 'x'));  // an answer of the same size
    bare = per_request(reference.port(), "/", "", count);
  }
  std::printf("workspace_keepalive_request_us %.1f us\n", ours.us);
  std::printf("bare_keepalive_request_us %.1f us\n", bare.us);
  std::printf("workspace_keepalive_request_vs_bare %.2f x\n", ours.us / bare.us);
  return 0;
}
