/*
 * Opens a websocket for a workspace's events, follows redirects, and reads messages one at a time
 * with a time limit. open() parses the address into a Target and calls Impl::attempt for each hop,
 * which resolves, connects and does the handshakes. The operations are asynchronous but run on the
 * calling thread: work moves on only while ioc_ is being run, so one Socket must not be used by
 * two threads at once. Handlers refer to locals and members, so pending operations must end before
 * a stream is destroyed. Listener raises a shared stop flag when stopped, replaced or destroyed.
 */
#include "listen.h"

#include <variant>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/stream_traits.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

namespace korvane_sync_core::listen {

namespace {

namespace net = boost::asio;
namespace ssl = boost::asio::ssl;
namespace beast = boost::beast;
namespace http = boost::beast::http;
namespace websocket = boost::beast::websocket;
using tcp = boost::asio::ip::tcp;
using Clock = std::chrono::steady_clock;

constexpr std::string_view SOCKET_PATH = "/api/v1/events/ws";
constexpr std::string_view PING = R"("kind":"ping")";
// Opening has no time-out of its own in the websocket client; a workspace
// that accepts and then says nothing must not hold the caller for ever.
constexpr std::chrono::seconds OPEN_TIME_OUT{30};

using Plain = websocket::stream<tcp::socket>;
using Secure = websocket::stream<ssl::stream<tcp::socket>>;

// A websocket address taken apart.
struct Target {
    bool tls = false;
    std::string host;  // without brackets
    std::string port;
    std::string path;  // path and query, never empty
    bool bracketed = false;

    // Leaves out the default port, 443 with TLS and 80 without. Port 80 with TLS is therefore
    // written out.
    std::string host_header() const {
        std::string out = bracketed ? "[" + host + "]" : host;
        if (port != (tls ? "443" : "80")) {
            out += ":" + port;
        }
        return out;
    }
    // Ports compare as text, which works because parse_target fills in the default and drops
    // leading zeros: a missing port and "0443" both become "443" with TLS.
    bool same_origin(const Target& other) const {
        return tls == other.tls && port == other.port && lower(host) == lower(other.host);
    }
    static std::string lower(std::string s) {
        for (char& c : s) {
            if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        }
        return s;
    }
};

bool starts_with_nocase(std::string_view s, std::string_view prefix) {
    return s.size() >= prefix.size() && Target::lower(std::string(s.substr(0, prefix.size()))) == prefix;
}

// Returns none for an address it cannot use, so later code can rely on a host that is not empty, a
// port from 1 to 65535 and a path that starts with a slash.
std::optional<Target> parse_target(std::string_view address) {
    Target t;
    std::string_view rest;
    if (starts_with_nocase(address, "ws://")) {
        rest = address.substr(5);
    } else if (starts_with_nocase(address, "wss://")) {
        t.tls = true;
        rest = address.substr(6);
    } else {
        return std::nullopt;
    }
    if (auto hash = rest.find('#'); hash != std::string_view::npos) {
        rest = rest.substr(0, hash);
    }
    std::size_t end = rest.find_first_of("/?");
    std::string_view authority = rest.substr(0, end);
    std::string_view path = end == std::string_view::npos ? std::string_view() : rest.substr(end);
    if (authority.find('@') != std::string_view::npos) {
        return std::nullopt;
    }
    std::string_view port;
    if (authority.starts_with('[')) {
        auto close = authority.find(']');
        if (close == std::string_view::npos) return std::nullopt;
        t.host = std::string(authority.substr(1, close - 1));
        t.bracketed = true;
        auto after = authority.substr(close + 1);
        if (!after.empty()) {
            if (after[0] != ':') return std::nullopt;
            port = after.substr(1);
        }
    } else {
        auto colon = authority.find(':');
        t.host = std::string(authority.substr(0, colon));
        if (colon != std::string_view::npos) port = authority.substr(colon + 1);
    }
    if (t.host.empty()) {
        return std::nullopt;
    }
    for (char c : t.host) {
        if (static_cast<unsigned char>(c) <= 32 || c == 127 || c == '/' || c == '\\') return std::nullopt;
    }
    if (port.empty()) {
        t.port = t.tls ? "443" : "80";
    } else {
        // Five digits at most keep n at 99999 or below, so the sum cannot overflow before the
        // range check.
        if (port.size() > 5) return std::nullopt;
        unsigned n = 0;
        for (char c : port) {
            if (c < '0' || c > '9') return std::nullopt;
            n = n * 10 + static_cast<unsigned>(c - '0');
        }
        if (n == 0 || n > 65535) return std::nullopt;
        t.port = std::to_string(n);
    }
    t.path = path.empty() ? "/" : path.starts_with('?') ? "/" + std::string(path) : std::string(path);
    // A space or line break here would end the request line early.
    for (char c : t.path) {
        if (static_cast<unsigned char>(c) <= 32 || c == 127) return std::nullopt;
    }
    return t;
}

// Where a redirect points, from the address it came from.
std::optional<Target> follow(const Target& from, std::string_view location) {
    auto scheme = [&](bool tls) { return std::string(tls ? "wss://" : "ws://"); };
    if (starts_with_nocase(location, "ws://") || starts_with_nocase(location, "wss://")) {
        return parse_target(location);
    }
    // A websocket handshake starts as HTTP, so a redirect may name http or https; these map to ws
    // and wss.
    if (starts_with_nocase(location, "http://")) {
        return parse_target("ws://" + std::string(location.substr(7)));
    }
    if (starts_with_nocase(location, "https://")) {
        return parse_target("wss://" + std::string(location.substr(8)));
    }
    // This must come before the test for a single slash, or the host would be taken for a path.
    if (location.starts_with("//")) {
        return parse_target(scheme(from.tls) + std::string(location.substr(2)));
    }
    std::string base = scheme(from.tls) + (from.bracketed ? "[" + from.host + "]" : from.host) + ":" + from.port;
    if (location.starts_with('/')) {
        return parse_target(base + std::string(location));
    }
    // A relative location replaces the last path segment. The query is cut off first because it
    // may hold slashes: from "/a/b?x=1/2", "c" gives "/a/c".
    std::string dir = from.path.substr(0, from.path.find('?'));
    dir = dir.substr(0, dir.rfind('/') + 1);
    return parse_target(base + dir + std::string(location));
}

// A value the request may carry: no control bytes but the tab.
bool fit_for_header(std::string_view value) {
    for (char ch : value) {
        auto c = static_cast<unsigned char>(ch);
        if ((c < 32 && c != '\t') || c == 127) return false;
    }
    return true;
}

bool is_address(const std::string& host) {
    boost::system::error_code ec;
    (void)net::ip::make_address(host, ec);
    return !ec;
}

}  // namespace

class Socket::Impl {
public:
    explicit Impl(std::string_view trust_pem) : trust_(trust_pem) {}

    ~Impl() { drop_connection(); }

    // One attempt: connected, a redirect's location, or failed (none).
    struct Redirect {
        std::string location;
    };
    // The bool alternative only ever holds false and means failure; monostate means connected.
    std::variant<std::monostate, Redirect, bool> attempt(const Target& target, const std::optional<std::string>& bearer,
                                                         const std::string& origin, Clock::time_point deadline) {
        drop_connection();
        if (target.tls) {
            if (!make_tls_context()) return false;
            secure_.emplace(ioc_, *tls_);
            SSL* ssl = secure_->next_layer().native_handle();
            // verify_peer alone checks the certificate's chain, not whom it names, so the expected
            // IP address or host name is set here. SNI is sent for names only, because it does not
            // carry IP addresses.
            if (is_address(target.host)) {
                if (X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), target.host.c_str()) != 1) return false;
            } else if (SSL_set_tlsext_host_name(ssl, target.host.c_str()) != 1 ||
                       SSL_set1_host(ssl, target.host.c_str()) != 1) {
                return false;
            }
        } else {
            plain_.emplace(ioc_);
        }

        // One flag and one error code serve the steps in turn. done has to be cleared before each
        // new operation, or run() would return at once with the previous step's result.
        bool done = false;
        boost::system::error_code ec;
        auto finish = [&](boost::system::error_code e) {
            ec = e;
            done = true;
        };

        tcp::resolver resolver(ioc_);
        tcp::resolver::results_type endpoints;
        resolver.async_resolve(target.host, target.port,
                               [&](boost::system::error_code e, tcp::resolver::results_type r) {
                                   endpoints = std::move(r);
                                   finish(e);
                               });
        if (!run(done, deadline, &resolver) || ec) return false;

        done = false;
        net::async_connect(lowest(), endpoints, [&](boost::system::error_code e, const tcp::endpoint&) { finish(e); });
        if (!run(done, deadline) || ec) return false;

        if (secure_) {
            done = false;
            secure_->next_layer().async_handshake(ssl::stream_base::client, finish);
            if (!run(done, deadline) || ec) return false;
        }

        // Captured by value, because the stream keeps the decorator after this function has
        // returned.
        auto decorate = [bearer, origin](websocket::request_type& request) {
            if (bearer) request.set(http::field::authorization, *bearer);
            request.set(http::field::origin, origin);
        };
        websocket::response_type response;
        done = false;
        auto handshake = [&](auto& ws) {
            ws.set_option(websocket::stream_base::decorator(decorate));
            ws.async_handshake(response, target.host_header(), target.path, finish);
        };
        if (secure_) handshake(*secure_); else handshake(*plain_);
        if (!run(done, deadline)) return false;
        if (!ec) return std::monostate{};
        // When the server answers with something other than an upgrade, the handshake fails with
        // upgrade_declined and response holds that answer; a redirect status without a Location is
        // a plain failure.
        auto status = response.result_int();
        bool redirect = status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
        auto location = response.find(http::field::location);
        if (ec == websocket::error::upgrade_declined && redirect && location != response.end()) {
            return Redirect{std::string(location->value())};
        }
        return false;
    }

    Received read() {
        if (ended_) return {Received::Kind::Closed, {}};
        if (!reading_) {
            reading_ = true;
            read_done_ = false;
            buffer_.clear();
            // The handler may run during a later call to read(). Capturing this works because Impl
            // sits behind a unique_ptr and does not move when the Socket does.
            auto on_read = [this](boost::system::error_code e, std::size_t) {
                read_ec_ = e;
                read_done_ = true;
            };
            if (secure_) secure_->async_read(buffer_, on_read); else plain_->async_read(buffer_, on_read);
        }
        // The read stays pending when time runs out, so a frame that is
        // half there is neither lost nor corrupted: the next read goes on.
        if (!run_for(read_done_, Clock::now() + READ_TIME_OUT)) {
            return {Received::Kind::TimedOut, {}};
        }
        reading_ = false;
        if (read_ec_) {
            ended_ = true;
            drop_connection();
            return {Received::Kind::Closed, {}};
        }
        bool text = secure_ ? secure_->got_text() : plain_->got_text();
        Received out{text ? Received::Kind::Text : Received::Kind::Binary, beast::buffers_to_string(buffer_.data())};
        buffer_.clear();
        return out;
    }

private:
    tcp::socket& lowest() {
        return secure_ ? beast::get_lowest_layer(*secure_) : beast::get_lowest_layer(*plain_);
    }

    bool make_tls_context() {
        if (tls_) return true;
        boost::system::error_code ec;
        tls_.emplace(ssl::context::tls_client);
        SSL_CTX_set_min_proto_version(tls_->native_handle(), TLS1_2_VERSION);
        tls_->set_verify_mode(ssl::verify_peer, ec);
        if (ec) return false;
        // A given PEM replaces the system's trusted certificates; it does not add to them.
        if (trust_.empty()) {
            tls_->set_default_verify_paths(ec);
        } else {
            tls_->add_certificate_authority(net::buffer(trust_), ec);
        }
        return !ec;
    }

    // Runs the connection's work until `done` or the deadline; false on the
    // deadline.
    bool run_for(const bool& done, Clock::time_point deadline) {
        // An io_context that has run out of work counts as stopped, and without restart()
        // run_one_until would return 0 at once.
        ioc_.restart();
        while (!done) {
            if (ioc_.run_one_until(deadline) == 0 && !done) {
                return false;
            }
        }
        return true;
    }

    // Like run_for, but a missed deadline ends the attempt and waits for
    // its operations to finish.
    bool run(const bool& done, Clock::time_point deadline, tcp::resolver* resolver = nullptr) {
        if (run_for(done, deadline)) return true;
        // The pending handlers write to locals of attempt(), so they have to finish before it
        // returns. Cancelling or closing makes them end with an error.
        if (resolver) resolver->cancel();
        drop_connection();
        ioc_.restart();
        while (!done && ioc_.run_one() != 0) {
        }
        return false;
    }

    // Closes the TCP connection and lets any pending operation end, so the
    // streams can go with nothing referring to them.
    void drop_connection() {
        if (!plain_ && !secure_) return;
        boost::system::error_code ignored;
        lowest().shutdown(tcp::socket::shutdown_both, ignored);
        lowest().close(ignored);
        // Closing makes a pending read fail; running the loop until no work is left calls its
        // handler before the stream is destroyed.
        ioc_.restart();
        ioc_.run();
        reading_ = false;
        plain_.reset();
        secure_.reset();
    }

    std::string trust_;
    net::io_context ioc_;
    std::optional<ssl::context> tls_;
    std::optional<Plain> plain_;
    std::optional<Secure> secure_;
    beast::flat_buffer buffer_;
    bool reading_ = false;
    bool read_done_ = false;
    bool ended_ = false;
    boost::system::error_code read_ec_;
};

Socket::Socket(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Socket::Socket(Socket&&) noexcept = default;
Socket& Socket::operator=(Socket&&) noexcept = default;
Socket::~Socket() = default;

Received Socket::read() {
    // A moved-from Socket has no Impl and reads as closed.
    if (!impl_) return {Received::Kind::Closed, {}};
    return impl_->read();
}

// Trailing slashes go first because SOCKET_PATH starts with one. An address without a scheme gets
// ws, which means no TLS.
std::string socket_url(std::string_view base) {
    while (base.ends_with('/')) {
        base.remove_suffix(1);
    }
    std::string out;
    if (base.starts_with("https://")) {
        out = "wss://" + std::string(base.substr(8));
    } else if (base.starts_with("http://")) {
        out = "ws://" + std::string(base.substr(7));
    } else {
        out = "ws://" + std::string(base);
    }
    out += SOCKET_PATH;
    return out;
}

std::string origin_of(std::string_view address) {
    std::string_view scheme = "https";
    std::string_view rest = address;
    if (auto at = address.find("://"); at != std::string_view::npos) {
        scheme = address.substr(0, at);
        rest = address.substr(at + 3);
    }
    std::string_view host = rest.substr(0, rest.find('/'));
    std::string out(scheme);
    out += "://";
    out += host;
    return out;
}

// Anything but a text containing the exact ping pair counts as a change, so an unknown or
// unreadable message does too.
bool says_something_changed(std::string_view text) {
    return text.find(PING) == std::string_view::npos;
}

std::optional<Socket> open(std::string_view address, std::string_view origin, std::string_view session,
                           std::string_view trust_pem) {
    auto first = parse_target(address);
    if (!first) return std::nullopt;
    std::string bearer = "Bearer " + std::string(session);
    if (!fit_for_header(bearer) || !fit_for_header(origin)) return std::nullopt;

    auto impl = std::make_unique<Socket::Impl>(trust_pem);
    // One deadline covers the whole chain of redirects, so each hop has only the time the earlier
    // ones left.
    auto deadline = Clock::now() + OPEN_TIME_OUT;
    Target target = *first;
    std::optional<std::string> authorization = std::move(bearer);
    for (int redirects = 0;; ++redirects) {
        auto outcome = impl->attempt(target, authorization, std::string(origin), deadline);
        if (std::holds_alternative<std::monostate>(outcome)) {
            return Socket(std::move(impl));
        }
        // At the limit a further redirect is a failure, so there are at most MAX_REDIRECTS + 1
        // attempts.
        if (std::holds_alternative<bool>(outcome) || redirects == MAX_REDIRECTS) {
            return std::nullopt;
        }
        auto next = follow(target, std::get<Socket::Impl::Redirect>(outcome).location);
        if (!next) return std::nullopt;
        target = std::move(*next);
        // The session is for the address's own origin only.
        if (!target.same_origin(*first)) {
            // The comparison is with the first address, not the previous hop, and includes the
            // scheme, so a move from wss to ws drops the session too. Once dropped it is not
            // restored, even if a later redirect leads back.
            authorization.reset();
        }
    }
}

// The flag is shared, so whoever holds a copy can still read it after this Listener is gone.
Listener::Listener() : stop_(std::make_shared<std::atomic<bool>>(false)) {}

// Stops what this Listener controlled before taking the other flag; otherwise the old flag would
// be let go without being set. The self-assignment test keeps a Listener from stopping itself.
Listener& Listener::operator=(Listener&& other) noexcept {
    if (this != &other) {
        stop();
        stop_ = std::move(other.stop_);
    }
    return *this;
}

Listener::~Listener() { stop(); }

void Listener::stop() {
    // stop_ is empty once another Listener has taken it over, so stopping or destroying this one
    // then does nothing.
    if (stop_) {
        stop_->store(true);
    }
}

}  // namespace korvane_sync_core::listen
