#include "server.h"

#include "codec.h"
#include "exchange.h"

#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/websocket/rfc6455.hpp>
#include <openssl/crypto.h>

#include <fcntl.h>
#include <sys/resource.h>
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

// The most one body read or one file piece holds. Uploads and downloads pass through a buffer of
// this size, so their length doesn't show in a connection's memory.
constexpr std::size_t CHUNK = 256 * 1024;
// Bounds the JSON bodies of the files API; the token form and the admin calls pass limits of their
// own to body_text().
constexpr std::size_t JSON_LIMIT = 1024 * 1024;
constexpr std::size_t HEADER_LIMIT = 64 * 1024;
constexpr std::size_t LOGGED_HEADER_BYTES = 256;
const std::string TUS_VERSION = "1.0.0";
const std::string FILES_PREFIX = "/files/api/v1";
// Kept back from the descriptor limit for files, the database and the listener.
constexpr std::size_t SPARE_DESCRIPTORS = 64;
// Pause of the accept loop after a failed accept.
constexpr std::chrono::milliseconds ACCEPT_BACKOFF{100};

// Query keys and headers whose values are secrets: the log keeps a fingerprint.
const std::array<const char*, 7> SECRET_KEYS = {"code", "code_verifier", "refresh_token", "access_token",
                                                "token", "session", "state"};
// An allow-list: a header that isn't named here doesn't reach the log at all. Entries keep this
// order, not the order of the request.
const std::array<const char*, 12> LOGGED_HEADERS = {
    "authorization", "content-type", "content-length", "range",         "tus-resumable", "upload-length",
    "upload-offset", "upload-metadata", "user-agent", "transfer-encoding", "expect",       "origin"};

// Rewrites the query pair by pair and leaves the path as it came. "/x?code=a%20b&p=1" becomes
// "/x?code=[fingerprint]&p=1"; pairs with other keys, and keys without "=", are copied unchanged.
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
      // The fingerprint is taken of the decoded value, "a b" for "a%20b", so it equals the
      // fingerprint of the secret itself however the client escaped it. When the pair can't be
      // decoded, the raw text after "=" is used.
      auto value = codec::parse_form(pair);
      std::string secret = value && !value->empty() ? value->begin()->second : std::string(pair.substr(eq + 1));
      out += key + "=[" + codec::fingerprint(secret) + "]";
    } else {
      out += pair;
    }
  }
  return out;
}

// Keeps the scheme readable and replaces the rest: "Bearer abc" becomes "Bearer [fingerprint]". A
// value without a space is taken as a secret altogether.
std::string redact_authorization(const std::string& value) {
  auto space = value.find(' ');
  std::string scheme = space == std::string::npos ? std::string() : value.substr(0, space);
  std::string secret = space == std::string::npos ? value : value.substr(space + 1);
  return (scheme.empty() ? "" : scheme + " ") + "[" + codec::fingerprint(secret) + "]";
}

// Cuts at a bound without splitting a UTF-8 sequence.
std::string cut(std::string text, std::size_t bound) {
  if (text.size() <= bound) return text;
  // Continuation bytes have the form 10xxxxxx, so stepping back over them ends on the first byte
  // of a character. With bound 3, "abé" (four bytes) would be cut inside the "é"; the index goes
  // back to 2 and the result is "ab...". The dots come on top of the bound.
  std::size_t at = bound;
  while (at > 0 && (static_cast<unsigned char>(text[at]) & 0xC0) == 0x80) --at;
  text.resize(at);
  return text + "...";
}

// A value that is no string compares unequal to all three names, so null, which stands for an
// absent member, also gives none.
std::optional<Access> access_from(const Json& value) {
  if (value == "viewer") return Access::viewer;
  if (value == "editor") return Access::editor;
  if (value == "owner") return Access::owner;
  return std::nullopt;
}

// How many connections the soft descriptor limit allows: a limit of 1024 leaves 960, and one of 64
// or less still leaves 1. An unknown or unlimited limit gives SIZE_MAX, so that only the
// configured maximum counts.
std::size_t descriptor_room() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return SIZE_MAX;
  return limit.rlim_cur > SPARE_DESCRIPTORS ? std::size_t(limit.rlim_cur - SPARE_DESCRIPTORS) : 1;
}

// Tells errors of beast's HTTP category from socket errors such as a reset. Any HTTP error code
// would do for fetching the category; bad_method is just an example of one.
bool is_parse_error(const beast::error_code& ec) { return ec.category() == http::make_error_code(http::error::bad_method).category(); }

}  // namespace

// Serves one connection: waits for a request, reads its header under a
// time-out, lets the server handle it (reading or streaming its body when
// the handler asks), writes the answer in one go, and starts over while the
// connection is kept alive. Every step runs on the connection's strand.
class Server::Connection : public std::enable_shared_from_this<Connection> {
 public:
  // Registers the connection but starts no I/O: the handlers need shared_from_this(), which works
  // only once the shared_ptr exists. accept() therefore calls start() as a separate step.
  Connection(Server& server, tcp::socket socket)
      : server_(server), socket_(std::move(socket)), timer_(socket_.get_executor()) {
    std::lock_guard lock(server_.open_mutex_);
    server_.open_.insert(this);
  }
  ~Connection() {
    std::lock_guard lock(server_.open_mutex_);
    server_.open_.erase(this);
    // Events sockets keep their own ticket; this one's count ends here unless handed over.
    if (!handed_over_) --server_.open_count_;
  }

  void start() {
    beast::error_code ec;
    // Answers go out whole at once; without this a kept-alive client waits
    // for its delayed acknowledgement before each answer's last segment.
    socket_.set_option(tcp::no_delay(true), ec);
    wait_request();
  }

  // Called from the server's destructor through the strand.
  void close() {
    beast::error_code ec;
    socket_.shutdown(tcp::socket::shutdown_both, ec);
    socket_.close(ec);
    timer_.cancel();
  }

 private:
  // Sets the one deadline of the connection; arming again cancels the earlier wait. The waiting
  // handler holds a reference, so a finished step has to cancel the timer or the connection lives
  // on until it fires. On expiry the socket is closed, which makes the pending read complete, and
  // that read's handler sees timed_out_ and gives up.
  void arm(std::chrono::milliseconds within) {
    timer_.expires_after(within);
    timer_.async_wait([self = shared_from_this()](beast::error_code ec) {
      if (ec) return;  // cancelled: the awaited step finished first
      self->timed_out_ = true;
      beast::error_code ignored;
      self->socket_.shutdown(tcp::socket::shutdown_both, ignored);
      self->socket_.close(ignored);
    });
  }

  void wait_request() {
    // Returning without starting another step drops the last handler's reference, and with it the
    // connection.
    if (server_.stopping_) return;
    // A client may send its next request before it has the answer to this one. Those bytes are
    // already in buffer_, so waiting for the socket to become readable could wait for nothing.
    if (buffer_.size() > 0) return read_header();
    // Idle until the next request's first byte, then the header time-out.
    arm(first_ ? server_.options_.header_timeout : server_.options_.idle_timeout);
    // Waits for readability without reading, so an idle connection holds neither a parser nor a
    // chunk buffer.
    socket_.async_wait(tcp::socket::wait_read, [self = shared_from_this()](beast::error_code ec) {
      self->timer_.cancel();
      if (ec || self->timed_out_) return;
      self->read_header();
    });
  }

  void read_header() {
    first_ = false;
    // A beast parser reads one message, so each request gets a new one.
    parser_.emplace();
    // Beast would otherwise apply a default body limit of its own. Here the limits come from the
    // handlers: text_limit_ for text bodies, the service for uploads.
    parser_->body_limit(std::numeric_limits<std::uint64_t>::max());
    parser_->header_limit(HEADER_LIMIT);
    arm(server_.options_.header_timeout);
    http::async_read_header(socket_, buffer_, *parser_, [self = shared_from_this()](beast::error_code ec, std::size_t) {
      self->timer_.cancel();
      if (self->timed_out_) return;
      if (ec) return self->bad_request(ec);
      self->begin_exchange();
    });
  }

  // Malformed requests get an answer before the connection closes.
  void bad_request(const beast::error_code& ec) {
    if (!is_parse_error(ec)) return;
    // This exchange exists only to carry the error. parse_target() and start_log() haven't run for
    // it, so no log entry is written, and the connection closes because the end of the bad request
    // is unknown.
    exchange_.emplace(*this);
    exchange_->keep_alive = false;
    if (ec == http::error::header_limit) {
      exchange_->send_error(Error{431, "the request's header is too large"});
    } else {
      exchange_->send_error(Error{400, "the request can't be read as HTTP"});
    }
    write_answer();
  }

  void begin_exchange() {
    exchange_.emplace(*this);
    Exchange& ex = *exchange_;
    ex.keep_alive = parser_->get().keep_alive();
    if (!ex.parse_target()) {
      ex.send_error(Error{400, "the address can't be read"});
      return write_answer();
    }
    // Admin calls are kept out of the log and the faults. A fault that matches every path
    // therefore can't block the call that clears it.
    if (!ex.is_admin()) {
      ex.start_log(server_.options_.log_target_bytes);
      if (auto fault = server_.take_fault(ex.method, ex.path)) {
        if (fault->delay.count() > 0) {
          // The delay borrows the connection's timer, which is idle between reading the header and
          // the body. The fault is copied into the handler because the optional it came from ends
          // with this scope.
          timer_.expires_after(fault->delay);
          timer_.async_wait([self = shared_from_this(), fault = *fault](beast::error_code ec) {
            if (ec) return;
            self->apply_fault(fault);
          });
          return;
        }
        return apply_fault(*fault);
      }
    }
    run_handler();
  }

  // Applies what remains of a fault after its delay. A status goes first and skips the handler; a
  // plain drop closes without an answer; otherwise the handler runs with the byte limit and header
  // changes noted in the exchange.
  void apply_fault(const Fault& fault) {
    Exchange& ex = *exchange_;
    if (fault.status != 0) {
      ex.send_error(Error{fault.status, fault.message});
      return write_answer();
    }
    if (fault.drop && !fault.drop_after_bytes) {
      ex.dropped = true;
      return finish_dropped();
    }
    if (fault.drop) {
      // One number serves both directions: a request whose body is still to come is cut while
      // reading, one without a body has its answer cut while writing.
      if (!parser_->is_done()) {
        ex.drop_request_after = fault.drop_after_bytes;
      } else {
        ex.drop_response_after = fault.drop_after_bytes;
      }
    }
    ex.header_changes = fault.headers;
    run_handler();
  }

  // Runs the handler. One that needs the request's body as text asks for it
  // and returns; it runs again once the body is in.
  void run_handler() {
    Exchange& ex = *exchange_;
    // Cleared before each run, so that after the call a set need_body means this very run asked
    // for the body.
    ex.need_body.reset();
    try {
      // May run twice for one request. A handler must call body_text() and return on null before
      // it changes anything, or the change is made twice.
      server_.handle(ex);
    } catch (const std::exception& e) {
      // The handler may have asked for the body or left a stream before it threw. Both are dropped
      // so that the 500 is written and not another body read.
      ex.stream.reset();
      ex.need_body.reset();
      ex.send_error(Error{500, std::string("internal error: ") + e.what()});
    }
    if (ex.need_body) {
      text_limit_ = *ex.need_body;
      body_text_.clear();
      return read_body();
    }
    if (ex.stream) return read_body();
    if (ex.upgrade) return hand_over();
    write_answer();
  }

  // Reads one chunk and calls itself again until the parser has the entire body. Text and streamed
  // bodies share this loop and part ways in take() and body_done().
  void read_body() {
    Exchange& ex = *exchange_;
    // A client that sent "expect: 100-continue" holds its body back until it is told to go on. The
    // reply is sent here and not with the header, so a handler that refuses without reading the
    // body answers before the body is sent.
    if (!continue_sent_ && !parser_->is_done() && beast::iequals(ex.header("expect"), "100-continue")) {
      continue_sent_ = true;
      static const std::string CONTINUE = "HTTP/1.1 100 Continue\r\n\r\n";
      asio::async_write(socket_, asio::buffer(CONTINUE), [self = shared_from_this()](beast::error_code ec, std::size_t) {
        if (ec) return self->body_failed();
        self->read_body();
      });
      return;
    }
    if (parser_->is_done()) return body_done();
    std::size_t room = CHUNK;
    if (ex.drop_request_after) {
      if (ex.body_received >= *ex.drop_request_after) {
        ex.dropped = true;
        return body_failed();
      }
      // Shrinks the read so that it can't pass the fault's limit. With a limit of 300000 the first
      // read takes up to 262144 bytes, the next at most 37856, and the check above then breaks the
      // request off.
      room = std::size_t(std::min<std::uint64_t>(room, *ex.drop_request_after - ex.body_received));
    }
    chunk_.resize(CHUNK);
    parser_->get().body().data = chunk_.data();
    parser_->get().body().size = room;
    // Armed anew for each chunk and not once for the body, so a large upload may take long as long
    // as its chunks keep arriving.
    arm(server_.options_.idle_timeout);
    http::async_read(socket_, buffer_, *parser_, [self = shared_from_this(), room](beast::error_code ec, std::size_t) {
      self->timer_.cancel();
      // need_buffer is how beast reports that the chunk buffer is full, not a failure.
      if (ec == http::error::need_buffer) ec = {};
      // Bytes that arrived are taken even when the read then failed.
      std::size_t got = room - self->parser_->get().body().size;
      self->exchange_->body_received += got;
      if (got > 0 && !self->take(got)) return self->body_failed();
      if (ec || self->timed_out_) return self->body_failed();
      self->read_body();
    });
  }

  // Passes a chunk to the handler's sink or adds it to the text. False ends the reading, either
  // because the sink refused or because the text would pass its limit: with 65000 bytes held and a
  // limit of 65536, another 1000 are refused whole.
  bool take(std::size_t got) {
    Exchange& ex = *exchange_;
    if (ex.stream) return ex.stream->sink(chunk_.data(), got);
    if (body_text_.size() + got > text_limit_) {
      too_large_ = true;
      return false;
    }
    body_text_.append(chunk_.data(), got);
    return true;
  }

  // Common end of bodies that didn't arrive in full. A text over its limit still gets a 413, as
  // the client is there to read it; otherwise the stream's finishing step runs and the connection
  // closes. The rest of the body stays unread, so the connection can't be kept alive either way.
  void body_failed() {
    Exchange& ex = *exchange_;
    if (too_large_) {
      ex.need_body.reset();
      ex.keep_alive = false;
      ex.send_error(Error{413, "the request body is too large"});
      return write_answer();
    }
    ex.broken = true;
    ex.keep_alive = false;
    if (ex.stream) {
      // Moved out first, so that the functions being run don't belong to an exchange they are free
      // to change.
      auto stream = std::move(ex.stream);
      stream->finish(ex);  // keeps what arrived
    }
    finish_dropped();
  }

  // A stream gets its finishing step, and the handler isn't run again. A text body is put into the
  // exchange and the handler starts over, this time getting it from body_text().
  void body_done() {
    Exchange& ex = *exchange_;
    if (ex.stream) {
      auto stream = std::move(ex.stream);
      try {
        stream->finish(ex);
      } catch (const std::exception& e) {
        ex.send_error(Error{500, std::string("internal error: ") + e.what()});
      }
      // A finishing step may leave no answer on purpose; the connection then closes without one.
      if (!ex.answered()) return finish_dropped();
      return write_answer();
    }
    ex.body = std::move(body_text_);
    ex.body_ready = true;
    run_handler();
  }

  // The request ends without an answer: log it and close.
  void finish_dropped() {
    // With no answer set, or with dropped set, the log entry gets status 0.
    Exchange& ex = *exchange_;
    ex.keep_alive = false;
    ex.commit_log(server_);
    close();
  }

  // Writes the head together with the body or its first piece; after_write() goes on from there.
  // The buffers point into head_, chunk_ and the answer, so none of these may change until the
  // write has completed.
  void write_answer() {
    Exchange& ex = *exchange_;
    if (!parser_->is_done()) ex.keep_alive = false;  // an unread body would be taken for the next request
    // Logged before the client can see the answer, so a test that got its
    // answer finds the request in the log.
    ex.commit_log(server_);
    head_ = ex.head_text();
    // The second buffer stays empty for HEAD, whose head announces the length while no body
    // follows.
    std::array<asio::const_buffer, 2> first{asio::buffer(head_), asio::const_buffer()};
    Answer& a = ex.answer;
    if (ex.method != "HEAD") {
      if (a.fd >= 0) {
        if (!fill_chunk()) {
          ex.keep_alive = false;
          truncated_ = true;
        }
        first[1] = asio::buffer(chunk_.data(), chunk_size_);
      } else {
        std::size_t size = a.body.size();
        if (ex.drop_response_after && *ex.drop_response_after < size) {
          size = std::size_t(*ex.drop_response_after);
          truncated_ = true;
        }
        first[1] = asio::buffer(a.body.data(), size);
      }
    }
    asio::async_write(socket_, first, [self = shared_from_this()](beast::error_code ec, std::size_t) {
      self->after_write(ec);
    });
  }

  // The next piece of a file answer into chunk_; false when the file gave
  // less than the answer promised or a drop fault cuts it here.
  bool fill_chunk() {
    // A file of 600000 bytes goes out as pieces of 262144, 262144 and 75712. `sent` moves on only
    // when a piece was read in full; after a short read the caller still writes the chunk_size_
    // bytes that were read and then closes.
    Exchange& ex = *exchange_;
    Answer& a = ex.answer;
    chunk_.resize(CHUNK);
    std::uint64_t want = std::min<std::uint64_t>(CHUNK, a.count - a.sent);
    if (ex.drop_response_after) {
      // What the drop fault still allows, held at 0 so that the unsigned difference can't wrap. A
      // limit of 300000 cuts the second piece to 37856 bytes and marks the answer truncated.
      std::uint64_t room = *ex.drop_response_after > a.sent ? *ex.drop_response_after - a.sent : 0;
      if (want > room) {
        want = room;
        truncated_ = true;
      }
    }
    chunk_size_ = 0;
    while (chunk_size_ < want) {
      // pread takes its position as an argument, so resuming needs no seek: offset 100 with 262144
      // bytes sent reads on at 262244. It may return less than asked, hence the loop; 0 means the
      // file ended before the announced count.
      ssize_t n = ::pread(a.fd, chunk_.data() + chunk_size_, std::size_t(want - chunk_size_),
                          off_t(a.offset + a.sent + chunk_size_));
      if (n <= 0) return false;
      chunk_size_ += std::size_t(n);
    }
    a.sent += chunk_size_;
    return !truncated_;
  }

  void after_write(beast::error_code ec) {
    Exchange& ex = *exchange_;
    if (ec) return close();
    Answer& a = ex.answer;
    // Loops over the rest of a file, one piece per completed write, so a slow client holds one
    // piece in memory and not the file.
    if (!truncated_ && a.fd >= 0 && ex.method != "HEAD" && a.sent < a.count) {
      bool ok = fill_chunk();
      asio::async_write(socket_, asio::buffer(chunk_.data(), chunk_size_),
                        [self = shared_from_this(), ok](beast::error_code ec2, std::size_t) {
                          if (!ok) self->truncated_ = true;
                          self->after_write(ec2);
                        });
      return;
    }
    // The head has already announced the full length. After a cut body, closing is the only way
    // for the client to notice that bytes are lacking.
    if (truncated_ || !ex.keep_alive) {
      if (truncated_) ex.dropped = true;
      return close();
    }
    // Next request on the kept-alive connection.
    exchange_.reset();
    // The per-request state goes back to its start; the answer's file was closed with the
    // exchange. buffer_ is left alone because it may hold the start of the next request.
    parser_.reset();
    continue_sent_ = false;
    too_large_ = false;
    truncated_ = false;
    body_text_.clear();
    chunk_size_ = 0;
    // clear() would keep the 256 KiB allocated; swapping with an empty vector gives them back
    // while the connection idles.
    if (chunk_.capacity() > 0) std::vector<char>().swap(chunk_);
    wait_request();
  }

  // Gives the socket of a websocket request to the events handler, with the request, a callback
  // for the answer and a ticket for the connection count. No step is started on this connection
  // afterwards.
  void hand_over() {
    Exchange& ex = *exchange_;
    EventsHandler handler;
    {
      std::lock_guard lock(server_.monitor_mutex_);
      // Copied under the lock and called without it, so the handler is free to take locks of its
      // own or to call back into the server.
      handler = server_.events_handler_;
    }
    if (!handler) return close();
    // release() moves the message out of the parser, so the request's headers can't be read
    // through the exchange any more.
    Server::Request request(parser_->release().base());
    auto self = shared_from_this();
    // Called with the upgrade's response before it is sent. It applies the fault's header changes
    // and writes the log entry, which an ordinary request gets in write_answer(). The captured
    // `self` keeps this connection and its exchange alive until the callback is let go.
    auto answering = [self](http::response_header<>& res) {
      Exchange& e = *self->exchange_;
      for (const auto& [name, value] : e.header_changes) {
        if (value) {
          res.set(name, *value);
        } else {
          res.erase(name);
        }
      }
      e.answer.status = int(res.result_int());
      e.commit_log(self->server_);
    };
    // The count of open connections follows the socket to its new owner.
    handed_over_ = true;
    Server* server = &server_;
    // A shared_ptr made with a deleter runs it even for a null pointer. The count falls when the
    // last copy of the ticket goes, also when the handler refuses the socket. The ticket keeps a
    // plain pointer to the server and must not outlive it.
    std::shared_ptr<void> ticket(nullptr, [server](void*) { --server->open_count_; });
    handler(EventsUpgrade{std::move(socket_), std::move(request), ex.upgrade_user, answering, std::move(ticket)});
  }

  Server& server_;
  tcp::socket socket_;
  asio::steady_timer timer_;
  // May hold bytes beyond the current message, so it lives as long as the connection and not as
  // long as one request.
  beast::flat_buffer buffer_;
  std::optional<http::request_parser<http::buffer_body>> parser_;
  std::optional<Exchange> exchange_;
  std::vector<char> chunk_;
  // Bytes of chunk_ that belong to the current file piece; the vector itself stays at full size.
  std::size_t chunk_size_ = 0;
  std::string head_;
  std::string body_text_;
  std::size_t text_limit_ = 0;
  // True until the first header is read. A new connection has the header time-out to say
  // something, a kept-alive one the idle time-out.
  bool first_ = true;
  bool timed_out_ = false;
  bool continue_sent_ = false;
  bool too_large_ = false;
  // The answer ends before its announced length, through a drop fault or a file that gave too
  // little.
  bool truncated_ = false;
  bool handed_over_ = false;

  friend struct Server::Exchange;

 public:
  const http::request_parser<http::buffer_body>& parser() const { return *parser_; }
};

// ---------------------------------------------------------------- exchange

Server::Exchange::Exchange(Connection& c) : connection(c) {}

// A reference into the connection's parser, valid only until that parser is reset for the next
// request or released to the events handler.
const http::request<http::buffer_body>& Server::Exchange::req() const { return connection.parser().get(); }

// Header names match without regard to case. An absent header and an empty one both give "", so
// callers for whom that matters use has_header().
std::string Server::Exchange::header(std::string_view name) const {
  auto it = req().find(beast::string_view(name.data(), name.size()));
  return it == req().end() ? std::string() : std::string(it->value());
}

bool Server::Exchange::has_header(std::string_view name) const {
  return req().find(beast::string_view(name.data(), name.size())) != req().end();
}

std::string Server::Exchange::bearer() const {
  std::string value = header("authorization");
  // "bearer " has 7 characters and its case is ignored: "Bearer abc" gives "abc". Other schemes,
  // or a scheme with nothing after it, give an empty string.
  if (value.size() > 7 && beast::iequals(value.substr(0, 7), "bearer ")) return value.substr(7);
  return {};
}

// After the header the parser is done only when no body follows, so this holds until the body has
// been read.
bool Server::Exchange::has_body() const { return !connection.parser().is_done(); }

// None for a chunked body, whose length isn't known beforehand.
std::optional<std::uint64_t> Server::Exchange::content_length() const {
  auto length = connection.parser().content_length();
  if (!length) return std::nullopt;
  return std::uint64_t(*length);
}

// Splits at the first "?" and decodes both halves. False, when either can't be decoded, is
// answered with 400 before the request is logged or routed. `path` stays as sent, and the faults
// match against it; `segments` hold the decoded names used for routing.
bool Server::Exchange::parse_target() {
  method = std::string(req().method_string());
  target = std::string(req().target());
  auto q = target.find('?');
  path = target.substr(0, q);
  auto parsed_segments = codec::split_path(path);
  auto parsed_query = codec::parse_form(q == std::string::npos ? std::string() : target.substr(q + 1));
  if (!parsed_segments || !parsed_query) return false;
  segments = std::move(*parsed_segments);
  query = std::move(*parsed_query);
  return true;
}

// Looks at the decoded segment, so an escaped spelling of the prefix counts too. Logging, faults
// and routing ask this same function and can't disagree about a request.
bool Server::Exchange::is_admin() const { return !segments.empty() && segments[0] == "__admin"; }

void Server::Exchange::start_log(std::size_t target_bytes) {
  LogEntry entry;
  entry.method = method;
  // Redacted first and cut second, so a fingerprint is made from the entire secret and not from a
  // shortened one.
  entry.target = cut(redact_target(target), target_bytes);
  for (const char* name : LOGGED_HEADERS) {
    if (!has_header(name)) continue;
    std::string value = header(name);
    entry.headers.emplace_back(
        name, std::string(name) == "authorization" ? redact_authorization(value) : cut(value, LOGGED_HEADER_BYTES));
  }
  log = std::move(entry);
}

// Completes the entry and passes it on; the reset makes a second call for the same request do
// nothing. body_size counts the body bytes that were read, so a body the handler didn't ask for is
// logged as 0.
void Server::Exchange::commit_log(Server& server) {
  if (!log) return;
  log->body_size = body_received;
  log->status = dropped ? 0 : answer.status;
  server.commit_log(std::move(*log));
  log.reset();
}

const std::string* Server::Exchange::body_text(std::size_t limit) {
  if (body_ready) return &body;
  need_body = limit;
  return nullptr;
}

// Replaces whatever answer was set before, including an open file, so the last send wins. An empty
// 204 goes without a content type.
void Server::Exchange::send(int code, std::string body_bytes, const std::string& content_type, Fields fields) {
  if (!body_bytes.empty() || code != 204) fields.emplace_back("content-type", content_type);
  answer = Answer{};
  answer.status = code;
  answer.fields = std::move(fields);
  answer.body = std::move(body_bytes);
  answer.count = answer.body.size();
}

void Server::Exchange::send_json(int code, const Json& json, Fields fields) {
  // dump() throws on text that isn't valid UTF-8; inside a handler, run_handler() turns that into
  // a 500.
  send(code, json.dump(), "application/json", std::move(fields));
}

void Server::Exchange::send_error(const Error& error, Fields fields) {
  send_json(error.status, Json{{"message", error.message}}, std::move(fields));
}

void Server::Exchange::send_empty(int code, Fields fields) {
  answer = Answer{};
  answer.status = code;
  answer.fields = std::move(fields);
}

void Server::Exchange::send_file(int code, Fields fields, int fd, std::uint64_t offset, std::uint64_t count) {
  answer = Answer{};
  answer.status = code;
  answer.fields = std::move(fields);
  // Takes the descriptor over: it is closed when the answer is replaced or its exchange ends, so
  // the caller must not close it.
  answer.file = std::make_shared<FileHandle>(fd);
  answer.fd = fd;
  answer.offset = offset;
  answer.count = count;
}

std::string Server::Exchange::head_text() {
  http::response<http::empty_body> res{http::status(answer.status), 11};
  for (auto& [name, value] : answer.fields) res.set(name, value);
  // Statuses 1xx, 204 and 304 carry no body, and a length on them could mislead the client. For
  // HEAD the count is still announced, though nothing is sent.
  if (answer.status != 204 && answer.status != 304 && answer.status >= 200) {
    res.set(http::field::content_length, std::to_string(answer.count));
  }
  // A fault's changes come after the handler's fields and the length, so they can override or
  // remove either. keep_alive() follows them, so the connection header matches what after_write()
  // will do.
  for (const auto& [name, value] : header_changes) {
    if (value) {
      res.set(name, *value);
    } else {
      res.erase(name);
    }
  }
  res.keep_alive(keep_alive);
  std::string text = "HTTP/1.1 " + std::to_string(answer.status) + " ";
  text += std::string(res.reason().empty() ? beast::string_view("Unknown") : res.reason());
  text += "\r\n";
  for (const auto& field : res) {
    text += std::string(field.name_string());
    text += ": ";
    text += std::string(field.value());
    text += "\r\n";
  }
  text += "\r\n";
  return text;
}

// ---------------------------------------------------------------- server

Server::Server(Service& service, const Options& options) : service_(service), options_(options) {
  // The smaller of the configured maximum and the room left by the descriptor limit, but at least
  // 1: 4096 configured under a limit of 1024 gives 960.
  max_connections_ = std::max<std::size_t>(1, std::min(options_.max_connections, descriptor_room()));
  io_.emplace();
  // Without a work guard, run() would return as soon as nothing is pending, and the threads would
  // end.
  work_.emplace(io_->get_executor());
  acceptor_.emplace(*io_);
  backoff_.emplace(*io_);
  tcp::endpoint endpoint(asio::ip::make_address("127.0.0.1"), options_.port);
  acceptor_->open(endpoint.protocol());
  // Lets a restarted server bind a fixed port while old connections of that port are still in
  // TIME_WAIT.
  acceptor_->set_option(asio::socket_base::reuse_address(true));
  boost::system::error_code bound;
  acceptor_->bind(endpoint, bound);
  if (bound == asio::error::address_in_use) {
    throw std::runtime_error("port " + std::to_string(options_.port) + " on 127.0.0.1 is taken");
  }
  if (bound) throw boost::system::system_error(bound, "bind");
  acceptor_->listen(asio::socket_base::max_listen_connections);
  // Read back from the socket because port 0 in the options means that the system picked one.
  port_ = acceptor_->local_endpoint().port();
  accept();
  std::size_t count = std::max<std::size_t>(1, options_.threads);
  for (std::size_t i = 0; i < count; ++i) {
    threads_.emplace_back([this] {
      for (;;) {
        try {
          // run() returns normally only when the context is stopped or out of work. After an
          // exception it may be called again without a restart, which is what the loop does.
          io_->run();
          return;
        } catch (const std::exception&) {
          // A handler that threw must not take the pool down; go on serving.
        }
      }
    });
  }
}

Server::~Server() {
  // Set first, so that accept and wait_request handlers still running start nothing new.
  stopping_ = true;
  asio::post(*io_, [this] {
    beast::error_code ec;
    acceptor_->close(ec);
    backoff_->cancel();
  });
  work_.reset();
  io_->stop();
  // Once the threads are joined no handler runs, so what follows needs no locks against them.
  for (auto& t : threads_) t.join();
  // Pending handlers go with the context; they hold the last references to
  // their connections, which end here while the rest of the server stands.
  acceptor_.reset();
  backoff_.reset();
  io_.reset();
}

void Server::accept() {
  // The new socket gets a strand as its executor, so handlers of one connection don't overlap
  // although the pool has several threads.
  acceptor_->async_accept(asio::make_strand(*io_), [this](beast::error_code ec, tcp::socket socket) {
    if (stopping_ || ec == asio::error::operation_aborted) return;
    if (ec) {
      // Out of descriptors or memory: wait a moment instead of spinning.
      backoff_->expires_after(ACCEPT_BACKOFF);
      backoff_->async_wait([this](beast::error_code wait_ec) {
        if (!wait_ec && !stopping_) accept();
      });
      return;
    }
    // The count includes websockets through their tickets. With a maximum of 960, a socket that
    // arrives while 960 are open is refused.
    if (open_count_.load() >= max_connections_) {
      static const std::string BUSY =
          "HTTP/1.1 503 Service Unavailable\r\ncontent-type: application/json\r\ncontent-length: 49\r\n"
          "connection: close\r\n\r\n{\"message\":\"too many connections; try again soon\"}";
      beast::error_code ignored;
      socket.non_blocking(true, ignored);
      socket.write_some(asio::buffer(BUSY.data(), BUSY.size() - 1), ignored);
      socket.close(ignored);
    } else {
      // Counted before the connection exists, because its destructor lowers the count again. When
      // construction fails that destructor doesn't run, and the catch lowers it instead.
      ++open_count_;
      std::shared_ptr<Connection> connection;
      try {
        connection = std::make_shared<Connection>(*this, std::move(socket));
      } catch (const std::exception&) {
        // Out of memory for one connection: it is dropped, the rest go on.
        --open_count_;
      }
      if (connection) connection->start();
    }
    // Queues the next accept after both a served and a refused socket. After an error the back-off
    // timer does this, so there is one accept pending at most.
    accept();
  });
}

void Server::set_events_handler(EventsHandler handler) {
  std::lock_guard lock(monitor_mutex_);
  events_handler_ = std::move(handler);
}

// The first fault in order of arrival that fits is used up by one; later ones wait their turn. An
// empty method fits every method, and an empty path is found in every path. A fault with times 2
// is returned twice and then erased, which is why it is copied before the count goes down.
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

void Server::commit_log(LogEntry entry) {
  std::lock_guard lock(monitor_mutex_);
  // The log is a window over the latest entries: the oldest make room for the new one. With a size
  // of 0 nothing is kept, and this return also stops the loop below from popping an empty log.
  if (options_.log_entries == 0) return;
  while (log_.size() >= options_.log_entries) log_.pop_front();
  log_.push_back(std::move(entry));
}

void Server::handle(Exchange& ex) {
  if (ex.is_admin()) return admin(ex);
  route(ex);
}

// Picks the handler by the decoded segments. What matches neither the token endpoints nor the
// files API goes to web().
void Server::route(Exchange& ex) {
  const auto& s = ex.segments;
  if (s.size() == 2 && s[0] == "oauth" && s[1] == "token") {
    if (ex.method != "POST") return ex.send_error(Error{405, "use POST"});
    auto body = ex.body_text(64 * 1024);
    // Null on the first run, while the body is still to be read; the same request comes through
    // here again with the text.
    if (!body) return;
    auto form = codec::parse_form(*body);
    if (!form) return ex.send_error(Error{400, "the form can't be read"});
    auto tokens = service_.token(*form);
    if (!tokens) {
      // OAuth's own error shape, with our "message" beside it.
      const std::string& message = tokens.error().message;
      auto colon = message.find(": ");
      // The service's message has the form "code: text". Its first part becomes "error" and the
      // part after the colon and space becomes "message". Token answers are marked no-store so
      // that caches don't keep them.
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
  web(ex);
}

// `r` holds the segments after /files/api/v1. The session exchange and the tus OPTIONS query come
// before the session check, as a client asks them before it has a session; everything below needs
// one.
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
  // None means either that the body isn't read yet or that a 400 has been left, so callers simply
  // return in both cases. Parsing runs without exceptions and reports bad text as a discarded
  // value.
  auto read_json = [&]() -> std::optional<Json> {
    auto body = ex.body_text(JSON_LIMIT);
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
  // Tested before the general nodes/ID rule, but for POST only; with other methods "folders" is
  // taken as an ID.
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
    // HEAD goes the same way as GET: the answer is prepared in full and write_answer() leaves the
    // body out.
    if (m != "GET" && m != "HEAD") return ex.send_error(Error{405, "use GET"});
    return download(ex, *user, r[1]);
  }
  if (r.size() == 1 && r[0] == "shared-with-me" && m == "GET") return answer(service_.shared_with_me(*user));
  if (r.size() == 2 && r[0] == "sync" && r[1] == "changes" && m == "GET") {
    return answer(service_.changes(*user, ex.query));
  }
  if (!r.empty() && r[0] == "uploads") return uploads(ex, *user, r);
  if (r.size() == 2 && r[0] == "events" && r[1] == "ws") {
    bool has_handler = false;
    {
      std::lock_guard lock(monitor_mutex_);
      has_handler = bool(events_handler_);
    }
    if (!has_handler) return ex.send_error(Error{404, "no such address"});
    // Checked while an ordinary answer is still possible. Setting `upgrade` sends nothing;
    // run_handler() sees it and calls hand_over().
    if (!beast::websocket::is_upgrade(ex.req())) {
      return ex.send_error(Error{426, "this address speaks websocket only"}, {{"upgrade", "websocket"}});
    }
    ex.upgrade = true;
    ex.upgrade_user = *user;
    return;
  }
  ex.send_error(Error{404, "no such address"});
}

void Server::download(Exchange& ex, const std::string& user, const std::string& id) {
  auto version = ex.query.find("version");
  auto found = service_.download(user, id, version == ex.query.end() ? std::nullopt : std::optional(version->second));
  if (!found) return ex.send_error(found.error());
  // An open descriptor stays readable even when the file is unlinked during the download. CLOEXEC
  // keeps it out of child processes.
  int fd = ::open(found->blob.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return ex.send_error(Error{500, "the contents can't be read"});
  std::uint64_t size = found->size;
  std::uint64_t first = 0;
  std::uint64_t count = size;
  int code = 200;
  Fields fields = {{"content-type", found->mime}, {"accept-ranges", "bytes"}};
  // With 1000 bytes, "bytes=100-199" gives first 100, count 100 and "bytes 100-199/1000" with a
  // 206. A header that isn't one well-formed range falls through to the full file with a 200. On
  // 416 the descriptor is closed by hand, since send_file() hasn't taken it over.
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
  ex.send_file(code, std::move(fields), fd, first, count);
}

// The resumable upload calls: POST creates an upload, HEAD tells how far it got, PATCH adds a
// chunk. The protocol version is checked before anything else, and the refusal names the one
// spoken here.
void Server::uploads(Exchange& ex, const std::string& user, const std::vector<std::string>& r) {
  const std::string& m = ex.method;
  if (ex.header("tus-resumable") != TUS_VERSION) {
    return ex.send_error(Error{412, "this service speaks tus 1.0.0"}, {{"tus-version", TUS_VERSION}});
  }
  Fields tus = {{"tus-resumable", TUS_VERSION}};
  // Captures the tus fields by value, because a copy of this lambda ends up in the stream's
  // finishing step and runs after this method has returned. The node id is added only when the
  // state has one.
  auto state_fields = [tus](const Service::UploadState& state) {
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
    // An answer to HEAD has no body, so the error's message couldn't be delivered; only its status
    // goes out.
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
  auto length = ex.content_length();
  // A chunked body has no length to give to begin_patch(). A request with neither a length nor a
  // body passes as a chunk of 0 bytes.
  if (!length && ex.has_body()) return ex.send_error(Error{411, "a chunk needs a content-length"}, tus);
  // Runs once per chunk, since a streaming handler isn't called a second time. A refusal comes
  // before any of the body is read.
  auto patch = service_.begin_patch(user, r[1], ex.header("upload-offset"), length.value_or(0));
  if (!patch) return ex.send_error(patch.error(), tus);
  // The body streams to disk; whatever arrived is kept, so a resumed upload
  // goes on from there.
  auto disk_ok = std::make_shared<bool>(true);
  Exchange::Stream stream;
  stream.sink = [this, p = *patch, disk_ok](const char* data, std::size_t n) {
    *disk_ok = service_.append(p, data, n);
    return *disk_ok;
  };
  stream.finish = [this, p = *patch, disk_ok, tus, state_fields](Exchange& e) {
    // Comes first and without a condition, so each begin_patch() that succeeded is matched by an
    // end_patch(), also when the connection broke off.
    auto state = service_.end_patch(p);
    if (e.dropped || (e.broken && *disk_ok)) return;
    if (!*disk_ok) return e.send_error(Error{500, "the service couldn't store the chunk"}, tus);
    if (!state) return e.send_error(state.error(), tus);
    e.send_empty(204, state_fields(*state));
  };
  ex.stream = std::move(stream);
}

void Server::admin(Exchange& ex) {
  // The admin channel hands out sessions: it needs its own key.
  std::string given = codec::sha256(ex.bearer());
  std::string wanted = codec::sha256(options_.admin_key);
  // Hashing gives both sides 32 bytes whatever their length, so the comparison takes the same time
  // for every key. An empty admin_key has to be refused separately, as a request without a bearer
  // would hash to the same digest.
  if (options_.admin_key.empty() || CRYPTO_memcmp(given.data(), wanted.data(), given.size()) != 0) {
    return ex.send_error(Error{401, "the admin channel needs its key"});
  }
  const auto& s = ex.segments;
  const std::string& m = ex.method;
  std::string op = s.size() >= 2 ? s[1] : "";
  // `on_ok` is a function and not a value so that the result is dereferenced only after it was
  // found to hold one.
  auto reply = [&](const auto& result, auto&& on_ok) {
    if (!result) return ex.send_error(result.error());
    ex.send_json(200, on_ok());
  };
  // The calls without a body are answered first. What gets past them must be a POST with a JSON
  // object, or it ends in a 404 or 400.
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
  if (op == "users" && s.size() == 2 && m == "GET") {
    Json users = Json::array();
    for (const auto& [id, name] : service_.users()) users.push_back(Json{{"id", id}, {"name", name}});
    return ex.send_json(200, Json{{"users", users}});
  }
  if (op == "nodes" && s.size() == 2 && m == "GET") {
    auto as = ex.query.find("as");
    auto path = ex.query.find("path");
    if (as == ex.query.end() || path == ex.query.end()) return ex.send_error(Error{400, "say as which user and the path"});
    auto node = service_.find_path(as->second, path->second);
    return reply(node, [&] { return *node; });
  }
  if (op == "nodes" && s.size() == 3 && m == "GET") {
    auto as = ex.query.find("as");
    if (as == ex.query.end()) return ex.send_error(Error{400, "say as which user"});
    auto node = service_.get(as->second, s[2]);
    return reply(node, [&] { return *node; });
  }
  if (m != "POST") return ex.send_error(Error{404, "no such admin call"});
  // 64 MiB, because file contents travel inside the JSON; as Base64 that is room for somewhat less
  // than 48 MiB of content.
  auto text = ex.body_text(64 * 1024 * 1024);
  if (!text) return;
  Json b = Json::parse(*text, nullptr, false);
  if (!b.is_object()) return ex.send_error(Error{400, "the body must be a JSON object"});

  // Members of a type other than the one named are refused, never guessed.
  std::optional<Error> wrong;
  // The readers below don't answer by themselves. They note the first member of a wrong type,
  // return a default and let the branch go on; failed() then sends that one error. A new branch
  // should read its members and call failed() before it calls the service.
  auto type_error = [&](const char* name, const char* type) {
    if (!wrong) wrong = Error{400, std::string("\"") + name + "\" must be " + type};
  };
  auto str = [&](const char* name) -> std::string {
    auto it = b.find(name);
    if (it == b.end() || it->is_null()) return {};
    if (!it->is_string()) {
      type_error(name, "a string");
      return {};
    }
    return it->get<std::string>();
  };
  auto flag = [&](const char* name) -> bool {
    auto it = b.find(name);
    if (it == b.end() || it->is_null()) return false;
    if (!it->is_boolean()) {
      type_error(name, "true or false");
      return false;
    }
    return it->get<bool>();
  };
  auto number = [&](const char* name, std::int64_t fallback, std::int64_t low, std::int64_t high) -> std::int64_t {
    auto it = b.find(name);
    if (it == b.end() || it->is_null()) return fallback;
    // A number above the signed 64-bit maximum would wrap to a negative one when read as signed,
    // so large unsigned values are also compared unsigned.
    if (!it->is_number_integer() || it->get<std::int64_t>() < low ||
        (it->is_number_unsigned() && it->get<std::uint64_t>() > std::uint64_t(high)) || it->get<std::int64_t>() > high) {
      type_error(name, "a whole number in range");
      return fallback;
    }
    return it->get<std::int64_t>();
  };
  auto failed = [&] {
    if (!wrong) return false;
    ex.send_error(*wrong);
    return true;
  };
  // A parent_id wins over "company"; with neither, the place is the top of the user's own drive.
  auto place = [&]() {
    std::string parent = str("parent_id");
    if (!parent.empty()) return Place::folder(parent);
    return flag("company") ? Place::company_drive() : Place::personal();
  };
  // None means only that the Base64 can't be read. content_base64 wins when both members are
  // there, and with neither the content is empty.
  auto bytes = [&]() -> std::optional<std::string> {
    if (b.contains("content_base64")) return codec::unbase64(str("content_base64"));
    return str("content");
  };
  auto id_reply = [&](const Result<std::string>& result) {
    if (failed()) return;
    reply(result, [&] { return Json{{"id", *result}}; });
  };
  auto done_reply = [&](const Result<void>& result) {
    if (failed()) return;
    if (!result) return ex.send_error(result.error());
    ex.send_empty(204);
  };

  if (op == "users") {
    std::string name = str("name");
    std::string password = str("password");
    bool one_click = flag("one_click");
    if (failed()) return;
    auto id = service_.add_user(name, password, one_click);
    if (!id) return ex.send_error(id.error());
    return ex.send_json(200, Json{{"id", *id},
                                  {"session", *service_.new_session(*id)},
                                  {"refresh_token", *service_.new_refresh_token(*id)}});
  }
  if (op == "sessions") {
    auto session = service_.new_session(str("user_id"));
    if (failed()) return;
    return reply(session, [&] { return Json{{"session", *session}}; });
  }
  if (op == "refresh-tokens") {
    auto token = service_.new_refresh_token(str("user_id"));
    if (failed()) return;
    return reply(token, [&] { return Json{{"refresh_token", *token}}; });
  }
  if (op == "sign-in") {
    bool deny = flag("deny");
    bool approve = flag("approve");
    std::string user = str("user_id");
    if (failed()) return;
    // Only members that are present change a setting, so one call can switch "approve" and leave
    // "deny" as it was.
    if (b.contains("deny")) service_.set_deny_sign_in(deny);
    if (b.contains("approve")) service_.set_approve_sign_in(approve);
    if (!user.empty()) return done_reply(service_.set_sign_in_user(user));
    return ex.send_empty(204);
  }
  if (op == "nodes") {
    std::string kind = str("kind");
    std::string owner = str("as");
    std::string name = str("name");
    Place where = place();
    if (failed()) return;
    if (kind == "folder") return id_reply(service_.make_folder(owner, where, name));
    if (kind == "doc") return id_reply(service_.make_doc(owner, where, name, DocKind::doc));
    if (kind == "sheet") return id_reply(service_.make_doc(owner, where, name, DocKind::sheet));
    if (kind == "slides") return id_reply(service_.make_doc(owner, where, name, DocKind::slides));
    if (kind == "file") {
      auto content = bytes();
      if (failed()) return;
      if (!content) return ex.send_error(Error{400, "content_base64 can't be read"});
      return id_reply(service_.make_file(owner, where, name, *content));
    }
    return ex.send_error(Error{400, "kind is folder, file, doc, sheet or slides"});
  }
  if (op == "shares" || op == "company-access") {
    // An absent "access" becomes null here and is refused like an unknown name.
    auto access = access_from(b.value("access", Json()));
    if (!access) return ex.send_error(Error{400, "access is viewer, editor or owner"});
    std::string node = str("node_id");
    std::string user = str("user_id");
    if (failed()) return;
    if (op == "shares") return done_reply(service_.share(node, user, *access));
    return done_reply(service_.set_company_access(user, *access));
  }
  if (op == "act") {
    std::string action = str("op");
    std::string user = str("as");
    std::string node = str("node_id");
    if (failed()) return;
    if (action == "save") {
      auto content = bytes();
      // Without "expect" the save goes ahead whatever the current version is; with it the service
      // is told which version is to be replaced.
      std::optional<std::string> expect = b.contains("expect") ? std::optional(str("expect")) : std::nullopt;
      if (failed()) return;
      if (!content) return ex.send_error(Error{400, "content_base64 can't be read"});
      auto version = service_.save(user, node, *content, expect);
      return reply(version, [&] { return Json{{"version", *version}}; });
    }
    if (action == "rename") {
      std::string name = str("name");
      return done_reply(service_.rename_to(user, node, name));
    }
    if (action == "move") {
      Place where = place();
      return done_reply(service_.move_to(user, node, where));
    }
    if (action == "trash") return done_reply(service_.trash(user, node));
    return ex.send_error(Error{400, "op is save, rename, move or trash"});
  }
  if (op == "expire") {
    std::string what = str("what");
    std::string user = str("user_id");
    if (failed()) return;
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
    bool resync = flag("resync");
    std::string user = str("user_id");
    std::string again = str("look_again");
    // The fallback -1 lies outside the allowed range and so means "not given", while 0 is a value
    // of its own and is passed on.
    std::int64_t page_limit = number("page_limit", -1, 0, std::numeric_limits<std::int64_t>::max());
    if (b.contains("repeat") && !b["repeat"].is_object()) type_error("repeat", "a node object");
    if (failed()) return;
    if (resync) service_.feed_resync(user);
    if (b.contains("look_again")) service_.feed_look_again(user, again);
    if (b.contains("repeat")) service_.feed_repeat(user, b["repeat"]);
    if (page_limit >= 0) service_.set_feed_page_limit(std::uint64_t(page_limit));
    return ex.send_empty(204);
  }
  if (op == "faults") {
    Fault f;
    f.method = str("method");
    f.path = str("path");
    f.times = int(number("times", 1, 0, 1000000));
    f.delay = std::chrono::milliseconds(number("delay_ms", 0, 0, 24LL * 3600 * 1000));
    f.status = int(number("status", 0, 0, 599));
    f.message = str("message");
    f.drop = flag("drop");
    // Presence matters, not only the number: without the member a drop closes at once, with it
    // that many body bytes pass first.
    if (b.contains("drop_after_bytes")) {
      f.drop_after_bytes = std::uint64_t(number("drop_after_bytes", 0, 0, std::numeric_limits<std::int64_t>::max()));
    }
    if (b.contains("headers")) {
      if (!b["headers"].is_object()) type_error("headers", "an object");
      else {
        for (const auto& [name, value] : b["headers"].items()) {
          if (!value.is_string() && !value.is_null()) type_error("headers", "an object of strings or nulls");
          std::string lower_name = name;
          // Lower case makes two spellings of a header name one entry in the map. A string sets
          // the header, null removes it from the answer.
          std::transform(lower_name.begin(), lower_name.end(), lower_name.begin(),
                         [](unsigned char c) { return char(std::tolower(c)); });
          f.headers[lower_name] = value.is_string() ? std::optional(value.get<std::string>()) : std::nullopt;
        }
      }
    }
    if (failed()) return;
    add_fault(std::move(f));
    return ex.send_empty(204);
  }
  ex.send_error(Error{404, "no such admin call"});
}

void Server::add_fault(Fault fault) {
  std::lock_guard lock(monitor_mutex_);
  // A fault for 0 requests is not stored; take_fault() counts down only after a match and would
  // apply it once.
  if (fault.times > 0) faults_.push_back(std::move(fault));
}

void Server::clear_faults() {
  std::lock_guard lock(monitor_mutex_);
  faults_.clear();
}

// Returns a copy, so the admin call can build its JSON without holding up connections that want to
// log.
std::vector<LogEntry> Server::log() const {
  std::lock_guard lock(monitor_mutex_);
  return std::vector<LogEntry>(log_.begin(), log_.end());
}

void Server::clear_log() {
  std::lock_guard lock(monitor_mutex_);
  log_.clear();
}

}  // namespace korvane_workspace
