// A small blocking HTTP/1.1 client over one kept-alive connection, for the
// tests that talk to the service on the wire.
#pragma once

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <vector>

namespace korvane_workspace::testing {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using Headers = std::vector<std::pair<std::string, std::string>>;

// A status of 0 means that no full header arrived, for instance because the connection was cut.
struct Answer {
  int status = 0;
  std::map<std::string, std::string> headers;  // lower-case names
  std::string body;
  // False when reading ended in an error; status and body may then still hold the part that came.
  bool complete = false;
  std::string header(const std::string& name) const {
    // Names are looked up as given, so callers must pass them in lower case.
    auto it = headers.find(name);
    return it == headers.end() ? std::string() : it->second;
  }
};

class Client {
 public:
  explicit Client(std::uint16_t port) : socket_(io_) {
    socket_.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
  }

  Answer call(const std::string& method, const std::string& target, const Headers& headers = {},
              const std::string& body = {}) {
    http::request<http::string_body> req{http::string_to_verb(method), target, 11};
    req.set(http::field::host, host_);
    // set replaces a field of the same name, so a caller's own host header wins over host_.
    for (const auto& [k, v] : headers) req.set(k, v);
    req.body() = body;
    // With this a POST without a body still states a length of 0, while a GET without one states
    // none.
    if (!body.empty() || method == "POST" || method == "PATCH") req.prepare_payload();
    beast::error_code ec;
    http::write(socket_, req, ec);
    if (ec) return {};
    // An answer to HEAD may state a length but carries no body, so the parser must be told not to
    // wait for one.
    return read(method == "HEAD");
  }

  // Sends bytes as they are, then reads one answer.
  Answer raw(const std::string& bytes) {
    beast::error_code ec;
    asio::write(socket_, asio::buffer(bytes), ec);
    // Read even if the write failed, since the service may answer and close before it has taken
    // all the bytes.
    return read(false);
  }

  // Whether the service closed the connection: waits for it, reading nothing else.
  bool closed_by_peer() {
    char byte = 0;
    beast::error_code ec;
    socket_.read_some(asio::buffer(&byte, 1), ec);
    // A byte that arrives instead of the end gives false.
    return ec == asio::error::eof || ec == asio::error::connection_reset;
  }

  tcp::socket& socket() { return socket_; }
  void set_host(std::string host) { host_ = std::move(host); }

 private:
  Answer read(bool head) {
    http::response_parser<http::string_body> parser;
    // 1 GiB, well above the limit Beast sets by default, so large downloads can be read.
    parser.body_limit(1u << 30);
    if (head) parser.skip(true);
    beast::error_code ec;
    // Bytes read beyond this answer stay in buffer_ for the next call on the same connection.
    http::read(socket_, buffer_, parser, ec);
    Answer a;
    a.complete = !ec;
    if (!parser.is_header_done()) return a;
    a.status = int(parser.get().result_int());
    for (const auto& f : parser.get()) {
      std::string name(f.name_string());
      for (auto& c : name) c = char(std::tolower(static_cast<unsigned char>(c)));
      // A repeated field keeps only its last value.
      a.headers[name] = std::string(f.value());
    }
    a.body = parser.get().body();
    return a;
  }

  asio::io_context io_;
  tcp::socket socket_;
  beast::flat_buffer buffer_;
  std::string host_ = "127.0.0.1";
};

}  // namespace korvane_workspace::testing
