/*
 * Runs a real HTTP server inside the test process, so a client can be tested over an actual
 * socket. The constructor binds a port and starts an accept thread, which gives each connection
 * its own thread; that thread reads requests, records them and sends back what the handler
 * returns. One mutex guards the records, the open descriptors and the stop flag. The destructor
 * wakes every blocked thread and joins it.
 */
#pragma once

// A small HTTP/1.1 server on 127.0.0.1 for client tests: a handler answers
// each request, and every request is remembered. One thread per connection.

#include <sys/socket.h>

#include <cctype>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>

namespace korvane_test {

class HttpServer {
public:
    struct Seen {
        std::string method;
        std::string target;
        std::map<std::string, std::string> headers;  // lower-case names
        std::string body;

        bool has(const std::string& name) const { return headers.count(name) != 0; }
    };
    struct Reply {
        int status = 200;
        std::string body;
        std::vector<std::pair<std::string, std::string>> headers;
    };
    using Handler = std::function<Reply(const Seen&)>;

    explicit HttpServer(Handler handler) : handler_(std::move(handler)), acceptor_(ioc_) {
        // Port 0 lets the system pick a free one, so tests can run side by side; the real number
        // is read back after the bind.
        boost::asio::ip::tcp::endpoint endpoint(boost::asio::ip::make_address("127.0.0.1"), 0);
        acceptor_.open(endpoint.protocol());
        acceptor_.bind(endpoint);
        acceptor_.listen();
        port_ = acceptor_.local_endpoint().port();
        // Started last, once the socket listens and the port is known.
        thread_ = std::thread([this] { serve(); });
    }

    ~HttpServer() {
        {
            std::lock_guard lock(mutex_);
            stopping_ = true;
            // Wakes threads that block in a read. Under the lock, so a connection is either in the
            // set by now or is turned away by serve().
            for (int fd : fds_) ::shutdown(fd, SHUT_RDWR);
        }
        ::shutdown(acceptor_.native_handle(), SHUT_RDWR);
        // The accept thread goes first because it alone adds to `talkers_`. The mutex isn't held
        // during the joins: each talker takes it on its way out, and holding it would deadlock.
        thread_.join();
        for (auto& talker : talkers_) talker.join();
    }

    HttpServer(const HttpServer&) = delete;
    HttpServer& operator=(const HttpServer&) = delete;

    std::string origin() const { return "http://127.0.0.1:" + std::to_string(port_); }

    std::vector<Seen> seen() {
        std::lock_guard lock(mutex_);
        return seen_;
    }

private:
    void serve() {
        for (;;) {
            auto socket = std::make_shared<boost::asio::ip::tcp::socket>(ioc_);
            boost::system::error_code ec;
            acceptor_.accept(*socket, ec);
            // Locked only after accept returns, so waiting for a client doesn't block seen().
            std::lock_guard lock(mutex_);
            if (stopping_) return;
            if (ec) continue;
            fds_.insert(socket->native_handle());
            talkers_.emplace_back([this, socket] {
                talk(*socket);
                std::lock_guard forget(mutex_);
                // The lambda still holds the socket here, so the number is removed before the
                // descriptor closes and can be reused.
                fds_.erase(socket->native_handle());
            });
        }
    }

    void talk(boost::asio::ip::tcp::socket& socket) {
        namespace http = boost::beast::http;
        // Kept across requests, since one read may already bring in the start of the next request.
        boost::beast::flat_buffer buffer;
        for (;;) {
            http::request<http::string_body> request;
            boost::system::error_code ec;
            http::read(socket, buffer, request, ec);
            if (ec) return;
            Seen seen{std::string(request.method_string()), std::string(request.target()), {}, request.body()};
            for (const auto& field : request) {
                std::string name(field.name_string());
                for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
                seen.headers[name] = std::string(field.value());
            }
            {
                std::lock_guard lock(mutex_);
                // Recorded before the answer goes out, so a client that has its answer finds its
                // request in seen().
                seen_.push_back(seen);
            }
            // Called without the lock. With several connections the handler may run on several
            // threads at once.
            Reply reply = handler_(seen);
            http::response<http::string_body> response{static_cast<http::status>(reply.status), 11};
            for (const auto& [name, value] : reply.headers) response.set(name, value);
            response.body() = reply.body;
            response.keep_alive(request.keep_alive());
            // Sets Content-Length from the body, so it has to come after the body is assigned.
            response.prepare_payload();
            http::write(socket, response, ec);
            if (ec || !request.keep_alive()) return;
        }
    }

    Handler handler_;
    boost::asio::io_context ioc_;
    boost::asio::ip::tcp::acceptor acceptor_;
    std::uint16_t port_ = 0;
    std::thread thread_;

    std::mutex mutex_;
    bool stopping_ = false;
    std::set<int> fds_;
    std::vector<std::thread> talkers_;
    std::vector<Seen> seen_;
};

}  // namespace korvane_test
