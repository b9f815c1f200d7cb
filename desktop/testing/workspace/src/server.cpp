#include "server.h"

#include "codec.h"

#include <boost/asio/connect.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket/rfc6455.hpp>
#include <openssl/crypto.h>

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <utility>

namespace korvane_workspace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using Json = nlohmann::json;

namespace {

constexpr std::size_t CHUNK = 256 * 1024;
constexpr std::size_t JSON_LIMIT = 1024 * 1024;
const std::string TUS_VERSION = "1.0.0";
const std::string FILES_PREFIX = "/files/api/v1";

// Query keys and headers whose values are secrets: the log keeps a fingerprint.
const std::array<const char*, 7> SECRET_KEYS = {"code", "code_verifier", "refresh_token", "access_token",
                                                "token", "session", "state"};
const std::array<const char*, 12> LOGGED_HEADERS = {
    "authorization", "content-type", "content-length", "range",         "tus-resumable", "upload-length",
    "upload-offset", "upload-metadata", "user-agent", "transfer-encoding", "expect",       "origin"};

std::string lower(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return char(std::tolower(c)); });
  return text;
}

std::string redact_target(const std::string& target) {
  auto q = target.find('?');
  if (q == std::string::npos) return target;
  std::string out = target.substr(0, q + 1);
  std::string_view rest = std::string_view(target).substr(q + 1);
  bool first = true;
  while (!rest.empty()) {
    auto amp = rest.find('&');
    std::string_view pair = rest.substr(0, amp);
    rest = amp == std::string_view::npos ? std::string_view{} : rest.substr(amp + 1);
    auto eq = pair.find('=');
    std::string key(pair.substr(0, eq));
    if (!first) out += '&';
    first = false;
    if (eq != std::string_view::npos &&
        std::find(SECRET_KEYS.begin(), SECRET_KEYS.end(), key) != SECRET_KEYS.end()) {
      auto value = codec::parse_form(pair);
      std::string secret = value && !value->empty() ? value->begin()->second : std::string(pair.substr(eq + 1));
      out += key + "=[" + codec::fingerprint(secret) + "]";
    } else {
      out += pair;
    }
  }
  return out;
}

std::string redact_authorization(const std::string& value) {
  auto space = value.find(' ');
  std::string scheme = space == std::string::npos ? std::string() : value.substr(0, space);
  std::string secret = space == std::string::npos ? value : value.substr(space + 1);
  return (scheme.empty() ? "" : scheme + " ") + "[" + codec::fingerprint(secret) + "]";
}

std::optional<Access> access_from(const Json& value) {
  if (value == "viewer") return Access::viewer;
  if (value == "editor") return Access::editor;
  if (value == "owner") return Access::owner;
  return std::nullopt;
}

}  // namespace

// One request and its answer on a connection.
struct Server::Exchange {
  tcp::socket& socket;
  beast::flat_buffer& buffer;
  http::request_parser<http::buffer_body>& parser;
  std::string method;
  std::string target;
  std::string path;
  std::vector<std::string> segments;
  Service::Query query;
  bool keep_alive = true;
  bool continue_sent = false;
  std::uint64_t body_received = 0;
  std::optional<std::uint64_t> drop_request_after;
  std::optional<std::uint64_t> drop_response_after;
  bool dropped = false;
  bool broken = false;
  std::map<std::string, std::optional<std::string>> header_changes;
  int status = 0;
  std::function<void()> on_answer;

  Exchange(tcp::socket& s, beast::flat_buffer& b, http::request_parser<http::buffer_body>& p)
      : socket(s), buffer(b), parser(p) {}

  const Request& req() const { return parser.get(); }
  std::string header(std::string_view name) const {
    auto it = req().find(beast::string_view(name.data(), name.size()));
    return it == req().end() ? std::string() : std::string(it->value());
  }
  bool has_header(std::string_view name) const {
    return req().find(beast::string_view(name.data(), name.size())) != req().end();
  }
  std::string bearer() const {
    std::string value = header("authorization");
    if (value.size() > 7 && lower(value.substr(0, 7)) == "bearer ") return value.substr(7);
    return {};
  }
  bool has_body() const { return !parser.is_done(); }

  // Reads the request body in chunks into `sink`; false when the connection
  // failed, the sink refused, or a drop fault ended the body early.
  bool read_body(const std::function<bool(const char*, std::size_t)>& sink) {
    if (parser.is_done()) return true;
    if (!continue_sent && lower(header("expect")) == "100-continue") {
      continue_sent = true;
      static const std::string CONTINUE = "HTTP/1.1 100 Continue\r\n\r\n";
      beast::error_code ec;
      asio::write(socket, asio::buffer(CONTINUE), ec);
      if (ec) return fail();
    }
    std::vector<char> chunk(CHUNK);
    while (!parser.is_done()) {
      std::size_t room = chunk.size();
      if (drop_request_after) {
        if (body_received >= *drop_request_after) {
          dropped = true;
          return fail();
        }
        room = std::min<std::uint64_t>(room, *drop_request_after - body_received);
      }
      parser.get().body().data = chunk.data();
      parser.get().body().size = room;
      beast::error_code ec;
      http::read(socket, buffer, parser, ec);
      if (ec == http::error::need_buffer) ec = {};
      if (ec) return fail();
      std::size_t got = room - parser.get().body().size;
      body_received += got;
      if (got > 0 && !sink(chunk.data(), got)) return fail();
    }
    return true;
  }

  std::optional<std::string> read_text(std::size_t limit) {
    std::string text;
    bool too_big = false;
    bool ok = read_body([&](const char* data, std::size_t n) {
      if (text.size() + n > limit) {
        too_big = true;
        return false;
      }
      text.append(data, n);
      return true;
    });
    if (too_big) {
      keep_alive = false;
      broken = false;
      send_error(Error{413, "the request body is too large"});
      return std::nullopt;
    }
    if (!ok) return std::nullopt;
    return text;
  }

  bool fail() {
    broken = true;
    keep_alive = false;
    return false;
  }

  // Writes the status line and headers; the body follows with write_body.
  bool send_head(int code, std::vector<std::pair<std::string, std::string>> fields,
                 std::optional<std::uint64_t> content_length) {
    status = code;
    // Logged before the client can see the answer, so a test that got its
    // answer finds the request in the log.
    if (on_answer) std::exchange(on_answer, nullptr)();
    if (has_body()) keep_alive = false;  // an unread body would be taken for the next request
    http::response<http::empty_body> res{http::status(code), 11};
    for (auto& [name, value] : fields) res.set(name, value);
    if (content_length && code != 204 && code != 304) {
      res.set(http::field::content_length, std::to_string(*content_length));
    }
    for (const auto& [name, value] : header_changes) {
      if (value) {
        res.set(name, *value);
      } else {
        res.erase(name);
      }
    }
    res.keep_alive(keep_alive);
    beast::error_code ec;
    http::response_serializer<http::empty_body> serializer(res);
    http::write_header(socket, serializer, ec);
    if (ec) return fail();
    return true;
  }

  // Body bytes, honouring a drop fault after N bytes.
  std::uint64_t sent = 0;
  bool write_body(const char* data, std::size_t size) {
    if (method == "HEAD") return true;
    if (drop_response_after) {
      std::uint64_t room = *drop_response_after > sent ? *drop_response_after - sent : 0;
      if (size > room) {
        beast::error_code ec;
        asio::write(socket, asio::buffer(data, std::size_t(room)), ec);
        dropped = true;
        return fail();
      }
    }
    beast::error_code ec;
    asio::write(socket, asio::buffer(data, size), ec);
    if (ec) return fail();
    sent += size;
    return true;
  }

  void send(int code, const std::string& body, const std::string& content_type,
            std::vector<std::pair<std::string, std::string>> fields = {}) {
    if (!body.empty() || code != 204) fields.emplace_back("content-type", content_type);
    if (send_head(code, std::move(fields), body.size())) write_body(body.data(), body.size());
  }
  void send_json(int code, const Json& json, std::vector<std::pair<std::string, std::string>> fields = {}) {
    send(code, json.dump(), "application/json", std::move(fields));
  }
  void send_error(const Error& error, std::vector<std::pair<std::string, std::string>> fields = {}) {
    send_json(error.status, Json{{"message", error.message}}, std::move(fields));
  }
  void send_empty(int code, std::vector<std::pair<std::string, std::string>> fields = {}) {
    send_head(code, std::move(fields), 0);
  }
};

Server::Server(Service& service, std::uint16_t port, std::string admin_key)
    : service_(service), admin_key_(std::move(admin_key)), acceptor_(io_) {
  tcp::endpoint endpoint(asio::ip::make_address("127.0.0.1"), port);
  acceptor_.open(endpoint.protocol());
  acceptor_.set_option(asio::socket_base::reuse_address(true));
  acceptor_.bind(endpoint);
  acceptor_.listen();
  port_ = acceptor_.local_endpoint().port();
  accept_thread_ = std::thread([this] { accept_loop(); });
}

Server::~Server() {
  stopping_ = true;
  // Wakes the blocking accept; then every connection's blocking read or write.
  ::shutdown(acceptor_.native_handle(), SHUT_RDWR);
  accept_thread_.join();
  std::list<Connection> all;
  {
    std::lock_guard lock(connections_mutex_);
    for (auto& c : connections_) {
      if (!c.done) ::shutdown(c.fd, SHUT_RDWR);
    }
    stop_cv_.notify_all();
    all.splice(all.end(), connections_);
  }
  for (auto& c : all) c.thread.join();
  beast::error_code ec;
  acceptor_.close(ec);
}

void Server::set_events_handler(EventsHandler handler) {
  std::lock_guard lock(monitor_mutex_);
  events_handler_ = std::move(handler);
}

void Server::accept_loop() {
  while (!stopping_) {
    tcp::socket socket(io_);
    beast::error_code ec;
    acceptor_.accept(socket, ec);
    if (stopping_) break;
    if (ec) continue;
    std::lock_guard lock(connections_mutex_);
    // Reap connections that ended, so threads don't pile up.
    for (auto it = connections_.begin(); it != connections_.end();) {
      if (it->done) {
        it->thread.join();
        it = connections_.erase(it);
      } else {
        ++it;
      }
    }
    auto& c = connections_.emplace_back();
    c.fd = socket.native_handle();
    auto* entry = &c;
    c.thread = std::thread([this, entry, s = std::move(socket)]() mutable {
      serve(s);
      // Closing and marking done happen together under the lock, so the
      // stopping thread never shuts down a descriptor number already reused.
      std::lock_guard done_lock(connections_mutex_);
      beast::error_code close_ec;
      s.close(close_ec);
      entry->done = true;
    });
  }
}

bool Server::wait_or_stop(std::chrono::milliseconds delay) {
  std::unique_lock lock(connections_mutex_);
  return !stop_cv_.wait_for(lock, delay, [this] { return stopping_.load(); });
}

void Server::serve(tcp::socket& socket) {
  beast::flat_buffer buffer;
  while (!stopping_) {
    http::request_parser<http::buffer_body> parser;
    parser.body_limit(std::numeric_limits<std::uint64_t>::max());
    parser.header_limit(64 * 1024);
    beast::error_code ec;
    http::read_header(socket, buffer, parser, ec);
    if (ec) break;
    Exchange ex(socket, buffer, parser);
    ex.keep_alive = parser.get().keep_alive();
    handle(ex);
    if (!ex.keep_alive || ex.broken) break;
  }
  beast::error_code ec;
  socket.shutdown(tcp::socket::shutdown_both, ec);
}

std::optional<Fault> Server::take_fault(const std::string& method, const std::string& path) {
  std::lock_guard lock(monitor_mutex_);
  for (auto it = faults_.begin(); it != faults_.end(); ++it) {
    if (!it->method.empty() && it->method != method) continue;
    if (path.find(it->path) == std::string::npos) continue;
    Fault fault = *it;
    if (--it->times <= 0) faults_.erase(it);
    return fault;
  }
  return std::nullopt;
}

void Server::handle(Exchange& ex) {
  const auto& req = ex.req();
  ex.method = std::string(req.method_string());
  ex.target = std::string(req.target());
  auto q = ex.target.find('?');
  std::string raw_path = ex.target.substr(0, q);
  auto segments = codec::split_path(raw_path);
  auto query = codec::parse_form(q == std::string::npos ? std::string() : ex.target.substr(q + 1));
  if (!segments || !query) {
    ex.send_error(Error{400, "the address can't be read"});
    return;
  }
  ex.segments = std::move(*segments);
  ex.query = std::move(*query);
  ex.path = raw_path;
  if (ex.segments.size() >= 1 && ex.segments[0] == "__admin") {
    admin(ex);
    return;
  }

  LogEntry entry;
  entry.method = ex.method;
  entry.target = redact_target(ex.target);
  for (const char* name : LOGGED_HEADERS) {
    if (!ex.has_header(name)) continue;
    std::string value = ex.header(name);
    entry.headers.emplace_back(name, std::string(name) == "authorization" ? redact_authorization(value) : value);
  }

  auto commit = [&] {
    entry.body_size = ex.body_received;
    entry.status = ex.dropped ? 0 : ex.status;
    std::lock_guard lock(monitor_mutex_);
    log_.push_back(std::move(entry));
  };
  ex.on_answer = commit;

  std::optional<Fault> fault = take_fault(ex.method, ex.path);
  bool handled = false;
  if (fault) {
    if (fault->delay.count() > 0 && !wait_or_stop(fault->delay)) {
      ex.fail();
      handled = true;
    } else if (fault->status != 0) {
      ex.send_error(Error{fault->status, fault->message});
      handled = true;
    } else if (fault->drop && !fault->drop_after_bytes) {
      ex.dropped = true;
      ex.fail();
      handled = true;
    } else {
      if (fault->drop) {
        if (ex.has_body()) {
          ex.drop_request_after = fault->drop_after_bytes;
        } else {
          ex.drop_response_after = fault->drop_after_bytes;
        }
      }
      ex.header_changes = fault->headers;
    }
  }
  if (!handled) {
    try {
      route(ex);
    } catch (const std::exception& e) {
      if (ex.status == 0 && !ex.broken) ex.send_error(Error{500, std::string("internal error: ") + e.what()});
    }
  }
  // Requests that got no answer (a dropped connection) are logged here.
  if (ex.on_answer) std::exchange(ex.on_answer, nullptr)();
}

void Server::route(Exchange& ex) {
  const auto& s = ex.segments;
  if (s.size() == 2 && s[0] == "oauth" && s[1] == "authorize") {
    if (ex.method != "GET") return ex.send_error(Error{405, "use GET"});
    auto location = service_.authorize(ex.query);
    if (!location) return ex.send_error(location.error());
    return ex.send(302, "<a href=\"" + *location + "\">Continue</a>\n", "text/html; charset=utf-8",
                   {{"location", *location}, {"cache-control", "no-store"}});
  }
  if (s.size() == 2 && s[0] == "oauth" && s[1] == "token") {
    if (ex.method != "POST") return ex.send_error(Error{405, "use POST"});
    auto body = ex.read_text(64 * 1024);
    if (!body) return;
    auto form = codec::parse_form(*body);
    if (!form) return ex.send_error(Error{400, "the form can't be read"});
    auto tokens = service_.token(*form);
    if (!tokens) {
      // OAuth's own error shape, with our "message" beside it.
      const std::string& message = tokens.error().message;
      auto colon = message.find(": ");
      return ex.send_json(400, Json{{"error", message.substr(0, colon)}, {"message", message.substr(colon + 2)}},
                          {{"cache-control", "no-store"}});
    }
    return ex.send_json(200, *tokens, {{"cache-control", "no-store"}});
  }
  if (s.size() == 4 && s[0] == "api" && s[1] == "v1" && s[2] == "desktop" && s[3] == "engine-token") {
    if (ex.method != "POST") return ex.send_error(Error{405, "use POST"});
    auto token = service_.engine_token(ex.bearer());
    if (!token) return ex.send_error(token.error());
    return ex.send_json(200, *token, {{"cache-control", "no-store"}});
  }
  if (s.size() >= 3 && s[0] == "files" && s[1] == "api" && s[2] == "v1") {
    return files(ex, std::vector<std::string>(s.begin() + 3, s.end()));
  }
  ex.send_error(Error{404, "no such address"});
}

void Server::files(Exchange& ex, const std::vector<std::string>& r) {
  const std::string& m = ex.method;
  if (r.size() == 2 && r[0] == "auth" && r[1] == "exchange") {
    if (m != "POST") return ex.send_error(Error{405, "use POST"});
    auto as = ex.query.find("as");
    if (as == ex.query.end() || as->second != "bearer") return ex.send_error(Error{400, "only as=bearer is offered"});
    auto session = service_.exchange(ex.bearer());
    if (!session) return ex.send_error(session.error());
    return ex.send_json(200, *session, {{"cache-control", "no-store"}});
  }
  if (r.size() == 1 && r[0] == "uploads" && m == "OPTIONS") {
    return ex.send_empty(204, {{"tus-resumable", TUS_VERSION}, {"tus-version", TUS_VERSION},
                               {"tus-extension", "creation"}});
  }
  auto user = service_.session_user(ex.bearer());
  if (!user) return ex.send_error(user.error());
  auto read_json = [&]() -> std::optional<Json> {
    auto body = ex.read_text(JSON_LIMIT);
    if (!body) return std::nullopt;
    Json json = Json::parse(*body, nullptr, false);
    if (json.is_discarded()) {
      ex.send_error(Error{400, "the body is not JSON"});
      return std::nullopt;
    }
    return json;
  };
  auto answer = [&](const Result<Json>& result, int ok = 200) {
    if (!result) return ex.send_error(result.error());
    ex.send_json(ok, *result);
  };
  if (r.size() == 1 && r[0] == "nodes" && m == "GET") return answer(service_.list(*user, ex.query));
  if (r.size() == 2 && r[0] == "nodes" && r[1] == "folders" && m == "POST") {
    auto body = read_json();
    if (!body) return;
    return answer(service_.create_folder(*user, *body), 201);
  }
  if (r.size() == 2 && r[0] == "nodes") {
    if (m == "GET") return answer(service_.get(*user, r[1]));
    if (m == "PATCH") {
      auto body = read_json();
      if (!body) return;
      return answer(service_.rename(*user, r[1], *body));
    }
    if (m == "DELETE") {
      auto done = service_.trash(*user, r[1]);
      if (!done) return ex.send_error(done.error());
      return ex.send_empty(204);
    }
    return ex.send_error(Error{405, "use GET, PATCH or DELETE"});
  }
  if (r.size() == 3 && r[0] == "nodes" && r[2] == "move") {
    if (m != "POST") return ex.send_error(Error{405, "use POST"});
    auto body = read_json();
    if (!body) return;
    return answer(service_.move(*user, r[1], *body));
  }
  if (r.size() == 3 && r[0] == "nodes" && r[2] == "download") {
    if (m != "GET" && m != "HEAD") return ex.send_error(Error{405, "use GET"});
    return download(ex, *user, r[1]);
  }
  if (r.size() == 1 && r[0] == "shared-with-me" && m == "GET") return answer(service_.shared_with_me(*user));
  if (r.size() == 2 && r[0] == "sync" && r[1] == "changes" && m == "GET") {
    return answer(service_.changes(*user, ex.query));
  }
  if (!r.empty() && r[0] == "uploads") return uploads(ex, *user, r);
  if (r.size() == 2 && r[0] == "events" && r[1] == "ws") {
    EventsHandler handler;
    {
      std::lock_guard lock(monitor_mutex_);
      handler = events_handler_;
    }
    if (!handler) return ex.send_error(Error{404, "no such address"});
    if (!beast::websocket::is_upgrade(ex.req())) {
      return ex.send_error(Error{426, "this address speaks websocket only"}, {{"upgrade", "websocket"}});
    }
    auto answering = [&ex](http::response_header<>& res) {
      for (const auto& [name, value] : ex.header_changes) {
        if (value) {
          res.set(name, *value);
        } else {
          res.erase(name);
        }
      }
      ex.status = int(res.result_int());
      if (ex.on_answer) std::exchange(ex.on_answer, nullptr)();
    };
    EventsUpgrade upgrade{ex.socket, ex.req(), *user, answering};
    handler(upgrade);
    ex.fail();  // the socket was the handler's; it is not reused
    return;
  }
  ex.send_error(Error{404, "no such address"});
}

void Server::download(Exchange& ex, const std::string& user, const std::string& id) {
  auto version = ex.query.find("version");
  auto found = service_.download(user, id, version == ex.query.end() ? std::nullopt : std::optional(version->second));
  if (!found) return ex.send_error(found.error());
  int fd = ::open(found->blob.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return ex.send_error(Error{500, "the contents can't be read"});
  std::uint64_t size = found->size;
  std::uint64_t first = 0;
  std::uint64_t count = size;
  int code = 200;
  std::vector<std::pair<std::string, std::string>> fields = {{"content-type", found->mime},
                                                             {"accept-ranges", "bytes"}};
  if (ex.has_header("range")) {
    auto range = codec::parse_range(ex.header("range"), size);
    if (range.kind == codec::RangeKind::unsatisfiable) {
      ::close(fd);
      return ex.send_error(Error{416, "the range is outside the file"},
                           {{"content-range", "bytes */" + std::to_string(size)}});
    }
    if (range.kind == codec::RangeKind::ok) {
      code = 206;
      first = range.range.first;
      count = range.range.last - range.range.first + 1;
      fields.emplace_back("content-range", "bytes " + std::to_string(range.range.first) + "-" +
                                               std::to_string(range.range.last) + "/" + std::to_string(size));
    }
  }
  if (ex.send_head(code, std::move(fields), count) && ex.method != "HEAD") {
    std::vector<char> chunk(CHUNK);
    std::uint64_t at = first;
    std::uint64_t left = count;
    while (left > 0) {
      ssize_t n = ::pread(fd, chunk.data(), std::min<std::uint64_t>(chunk.size(), left), off_t(at));
      if (n <= 0) {
        ex.fail();  // the answer promised more bytes: end the connection
        break;
      }
      if (!ex.write_body(chunk.data(), std::size_t(n))) break;
      at += std::uint64_t(n);
      left -= std::uint64_t(n);
    }
  }
  ::close(fd);
}

void Server::uploads(Exchange& ex, const std::string& user, const std::vector<std::string>& r) {
  const std::string& m = ex.method;
  if (ex.header("tus-resumable") != TUS_VERSION) {
    return ex.send_error(Error{412, "this service speaks tus 1.0.0"}, {{"tus-version", TUS_VERSION}});
  }
  std::vector<std::pair<std::string, std::string>> tus = {{"tus-resumable", TUS_VERSION}};
  auto state_fields = [&](const Service::UploadState& state) {
    auto fields = tus;
    fields.emplace_back("upload-offset", std::to_string(state.offset));
    if (state.node_id) fields.emplace_back("files-node-id", *state.node_id);
    return fields;
  };
  if (r.size() == 1 && m == "POST") {
    auto created = service_.create_upload(user, ex.query, ex.header("upload-length"), ex.header("upload-metadata"));
    if (!created) return ex.send_error(created.error(), tus);
    auto fields = state_fields(*created);
    fields.emplace_back("location", FILES_PREFIX + "/uploads/" + created->id);
    return ex.send_empty(201, std::move(fields));
  }
  if (r.size() != 2) return ex.send_error(Error{404, "no such address"}, tus);
  if (m == "HEAD") {
    auto state = service_.upload_state(user, r[1]);
    if (!state) return ex.send_empty(state.error().status, tus);
    auto fields = state_fields(*state);
    fields.emplace_back("upload-length", std::to_string(state->length));
    fields.emplace_back("cache-control", "no-store");
    return ex.send_empty(200, std::move(fields));
  }
  if (m != "PATCH") return ex.send_error(Error{405, "use HEAD or PATCH"}, tus);
  if (ex.header("content-type") != "application/offset+octet-stream") {
    return ex.send_error(Error{415, "chunks are sent as application/offset+octet-stream"}, tus);
  }
  auto length = ex.parser.content_length();
  if (!length && ex.has_body()) return ex.send_error(Error{411, "a chunk needs a content-length"}, tus);
  auto patch = service_.begin_patch(user, r[1], ex.header("upload-offset"), length.value_or(0));
  if (!patch) return ex.send_error(patch.error(), tus);
  bool disk_ok = true;
  ex.read_body([&](const char* data, std::size_t n) {
    disk_ok = service_.append(*patch, data, n);
    return disk_ok;
  });
  // Whatever arrived is kept, so a resumed upload goes on from there.
  auto state = service_.end_patch(*patch);
  if (ex.dropped || (ex.broken && disk_ok)) return;
  if (!disk_ok) return ex.send_error(Error{500, "the service couldn't store the chunk"}, tus);
  if (!state) return ex.send_error(state.error(), tus);
  ex.send_empty(204, state_fields(*state));
}

void Server::admin(Exchange& ex) {
  // The admin channel hands out sessions: it needs its own key.
  std::string given = codec::sha256(ex.bearer());
  std::string wanted = codec::sha256(admin_key_);
  if (admin_key_.empty() || CRYPTO_memcmp(given.data(), wanted.data(), given.size()) != 0) {
    return ex.send_error(Error{401, "the admin channel needs its key"});
  }
  const auto& s = ex.segments;
  const std::string& m = ex.method;
  std::string op = s.size() >= 2 ? s[1] : "";
  auto reply = [&](const auto& result, auto&& on_ok) {
    if (!result) return ex.send_error(result.error());
    ex.send_json(200, on_ok());
  };
  if (op == "log") {
    if (m == "DELETE") {
      clear_log();
      return ex.send_empty(204);
    }
    Json entries = Json::array();
    for (const auto& e : log()) {
      Json headers = Json::object();
      for (const auto& [name, value] : e.headers) headers[name] = value;
      entries.push_back(Json{{"method", e.method}, {"target", e.target}, {"headers", headers},
                             {"body_size", e.body_size}, {"status", e.status}});
    }
    return ex.send_json(200, Json{{"entries", entries}});
  }
  if (op == "faults" && m == "DELETE") {
    clear_faults();
    return ex.send_empty(204);
  }
  if (op == "content" && s.size() == 3 && m == "GET") {
    auto version = ex.query.find("version");
    auto bytes =
        service_.content(s[2], version == ex.query.end() ? std::nullopt : std::optional(version->second));
    if (!bytes) return ex.send_error(bytes.error());
    return ex.send(200, *bytes, "application/octet-stream");
  }
  if (op == "nodes" && s.size() == 3 && m == "GET") {
    auto as = ex.query.find("as");
    if (as == ex.query.end()) return ex.send_error(Error{400, "say as which user"});
    auto node = service_.get(as->second, s[2]);
    return reply(node, [&] { return *node; });
  }
  if (m != "POST") return ex.send_error(Error{404, "no such admin call"});
  auto text = ex.read_text(64 * 1024 * 1024);
  if (!text) return;
  Json b = Json::parse(*text, nullptr, false);
  if (!b.is_object()) return ex.send_error(Error{400, "the body must be a JSON object"});
  auto str = [&](const char* name) { return b.contains(name) && b[name].is_string() ? b[name].get<std::string>() : ""; };
  auto place = [&]() {
    if (b.contains("parent_id") && b["parent_id"].is_string()) return Place::folder(str("parent_id"));
    return b.value("company", false) ? Place::company_drive() : Place::personal();
  };
  auto bytes = [&]() -> std::optional<std::string> {
    if (b.contains("content_base64")) return codec::unbase64(str("content_base64"));
    return str("content");
  };
  auto id_reply = [&](const Result<std::string>& result) {
    reply(result, [&] { return Json{{"id", *result}}; });
  };
  auto done_reply = [&](const Result<void>& result) {
    if (!result) return ex.send_error(result.error());
    ex.send_empty(204);
  };

  if (op == "users") {
    std::string id = service_.add_user(str("name"));
    return ex.send_json(200, Json{{"id", id},
                                  {"session", *service_.new_session(id)},
                                  {"refresh_token", *service_.new_refresh_token(id)}});
  }
  if (op == "sessions") {
    auto session = service_.new_session(str("user_id"));
    return reply(session, [&] { return Json{{"session", *session}}; });
  }
  if (op == "refresh-tokens") {
    auto token = service_.new_refresh_token(str("user_id"));
    return reply(token, [&] { return Json{{"refresh_token", *token}}; });
  }
  if (op == "sign-in") {
    if (b.contains("deny")) service_.set_deny_sign_in(b.value("deny", false));
    if (b.contains("user_id")) return done_reply(service_.set_sign_in_user(str("user_id")));
    return ex.send_empty(204);
  }
  if (op == "nodes") {
    std::string kind = str("kind");
    std::string owner = str("as");
    if (kind == "folder") return id_reply(service_.make_folder(owner, place(), str("name")));
    if (kind == "doc") return id_reply(service_.make_doc(owner, place(), str("name"), DocKind::doc));
    if (kind == "sheet") return id_reply(service_.make_doc(owner, place(), str("name"), DocKind::sheet));
    if (kind == "slides") return id_reply(service_.make_doc(owner, place(), str("name"), DocKind::slides));
    if (kind == "file") {
      auto content = bytes();
      if (!content) return ex.send_error(Error{400, "content_base64 can't be read"});
      return id_reply(service_.make_file(owner, place(), str("name"), *content));
    }
    return ex.send_error(Error{400, "kind is folder, file, doc, sheet or slides"});
  }
  if (op == "shares" || op == "company-access") {
    auto access = access_from(b.value("access", Json()));
    if (!access) return ex.send_error(Error{400, "access is viewer, editor or owner"});
    if (op == "shares") return done_reply(service_.share(str("node_id"), str("user_id"), *access));
    return done_reply(service_.set_company_access(str("user_id"), *access));
  }
  if (op == "act") {
    std::string action = str("op");
    std::string user = str("as");
    std::string node = str("node_id");
    if (action == "save") {
      auto content = bytes();
      if (!content) return ex.send_error(Error{400, "content_base64 can't be read"});
      auto expect = b.contains("expect") ? std::optional(str("expect")) : std::nullopt;
      auto version = service_.save(user, node, *content, expect);
      return reply(version, [&] { return Json{{"version", *version}}; });
    }
    if (action == "rename") return done_reply(service_.rename_to(user, node, str("name")));
    if (action == "move") return done_reply(service_.move_to(user, node, place()));
    if (action == "trash") return done_reply(service_.trash(user, node));
    return ex.send_error(Error{400, "op is save, rename, move or trash"});
  }
  if (op == "expire") {
    std::string what = str("what");
    std::string user = str("user_id");
    if (what == "sessions") {
      service_.expire_sessions(user);
    } else if (what == "access_tokens") {
      service_.expire_access_tokens(user);
    } else if (what == "anchors") {
      service_.expire_anchors(user);
    } else {
      return ex.send_error(Error{400, "what is sessions, access_tokens or anchors"});
    }
    return ex.send_empty(204);
  }
  if (op == "feed") {
    if (b.value("resync", false)) service_.feed_resync(str("user_id"));
    if (b.contains("look_again")) service_.feed_look_again(str("user_id"), str("look_again"));
    return ex.send_empty(204);
  }
  if (op == "faults") {
    Fault f;
    f.method = str("method");
    f.path = str("path");
    f.times = b.value("times", 1);
    f.delay = std::chrono::milliseconds(b.value("delay_ms", 0));
    f.status = b.value("status", 0);
    f.message = str("message");
    f.drop = b.value("drop", false);
    if (b.contains("drop_after_bytes")) f.drop_after_bytes = b.value("drop_after_bytes", std::uint64_t(0));
    if (b.contains("headers") && b["headers"].is_object()) {
      for (const auto& [name, value] : b["headers"].items()) {
        f.headers[lower(name)] = value.is_string() ? std::optional(value.get<std::string>()) : std::nullopt;
      }
    }
    add_fault(std::move(f));
    return ex.send_empty(204);
  }
  ex.send_error(Error{404, "no such admin call"});
}

void Server::add_fault(Fault fault) {
  std::lock_guard lock(monitor_mutex_);
  if (fault.times > 0) faults_.push_back(std::move(fault));
}

void Server::clear_faults() {
  std::lock_guard lock(monitor_mutex_);
  faults_.clear();
}

std::vector<LogEntry> Server::log() const {
  std::lock_guard lock(monitor_mutex_);
  return log_;
}

void Server::clear_log() {
  std::lock_guard lock(monitor_mutex_);
  log_.clear();
}

}  // namespace korvane_workspace
