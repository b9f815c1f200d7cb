#pragma once

// A scripted HTTP/1.1 server on 127.0.0.1 for client tests: it answers each
// request with the next canned answer and remembers what arrived, so tests
// can check exact bytes and provoke answers a real service never gives.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace korvane_test {

class ScriptServer {
public:
    struct Seen {
        std::string method;
        std::string target;
        std::vector<std::pair<std::string, std::string>> headers;  // lower-case names, in order
        std::string body;

        bool has(const std::string& name) const {
            return std::any_of(headers.begin(), headers.end(), [&](const auto& h) { return h.first == name; });
        }
        std::string header(const std::string& name) const {
            for (const auto& [key, value] : headers) {
                if (key == name) return value;
            }
            return {};
        }
    };

    // Closes the connection instead of answering.
    static inline const std::string DROP = "<drop>";
    // Never answers; the connection stays open until the server stops.
    static inline const std::string HANG = "<hang>";
    // Appended to an answer: close the connection once it is sent.
    static inline const std::string CLOSE = "<close>";
    // Put before an answer: send it a byte at a time, 50 a second (a
    // service that trickles).
    static inline const std::string TRICKLE = "<trickle>";

    static std::string answer(int status, const std::string& body = {},
                              const std::vector<std::pair<std::string, std::string>>& headers = {}) {
        std::string out = "HTTP/1.1 " + std::to_string(status) + " Scripted\r\n";
        for (const auto& [name, value] : headers) out += name + ": " + value + "\r\n";
        out += "content-length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
        return out;
    }

    ScriptServer() {
        listener_ = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        addr.sin_port = 0;
        if (listener_ < 0 || ::bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
            ::listen(listener_, 8) != 0) {
            throw std::runtime_error("can't listen on 127.0.0.1");
        }
        socklen_t len = sizeof addr;
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &len);
        port_ = ntohs(addr.sin_port);
        thread_ = std::thread([this] { serve(); });
    }

    ~ScriptServer() {
        stopping_ = true;
        ::shutdown(listener_, SHUT_RDWR);
        {
            std::lock_guard lock(mutex_);
            if (client_ >= 0) ::shutdown(client_, SHUT_RDWR);
        }
        thread_.join();
        ::close(listener_);
    }

    std::string origin() const { return "http://127.0.0.1:" + std::to_string(port_); }
    std::uint16_t port() const { return port_; }

    void push(std::string raw) {
        std::lock_guard lock(mutex_);
        answers_.push_back(std::move(raw));
    }
    std::vector<Seen> seen() {
        std::lock_guard lock(mutex_);
        return seen_;
    }
    void clear() {
        std::lock_guard lock(mutex_);
        seen_.clear();
        answers_.clear();
    }

private:
    void serve() {
        while (!stopping_) {
            int fd = ::accept(listener_, nullptr, nullptr);
            if (fd < 0) break;
            {
                std::lock_guard lock(mutex_);
                client_ = fd;
            }
            if (stopping_) ::shutdown(fd, SHUT_RDWR);
            talk(fd);
            {
                std::lock_guard lock(mutex_);
                client_ = -1;
            }
            ::close(fd);
        }
    }

    // Serves requests on one connection until it closes.
    void talk(int fd) {
        std::string buffer;
        for (;;) {
            std::size_t end;
            while ((end = buffer.find("\r\n\r\n")) == std::string::npos) {
                if (!fill(fd, buffer)) return;
            }
            Seen seen;
            std::string head = buffer.substr(0, end);
            buffer.erase(0, end + 4);
            std::size_t line_end = head.find("\r\n");
            std::string first = head.substr(0, line_end);
            auto sp1 = first.find(' ');
            auto sp2 = first.rfind(' ');
            seen.method = first.substr(0, sp1);
            seen.target = first.substr(sp1 + 1, sp2 - sp1 - 1);
            std::size_t length = 0;
            std::size_t at = line_end == std::string::npos ? head.size() : line_end + 2;
            while (at < head.size()) {
                std::size_t next = head.find("\r\n", at);
                if (next == std::string::npos) next = head.size();
                std::string line = head.substr(at, next - at);
                at = next + 2;
                auto colon = line.find(':');
                if (colon == std::string::npos) continue;
                std::string name = line.substr(0, colon);
                std::transform(name.begin(), name.end(), name.begin(), [](unsigned char c) { return std::tolower(c); });
                std::string value = line.substr(colon + 1);
                value.erase(0, value.find_first_not_of(' '));
                if (name == "content-length") length = std::stoul(value);
                seen.headers.emplace_back(name, value);
            }
            while (buffer.size() < length) {
                if (!fill(fd, buffer)) return;
            }
            seen.body = buffer.substr(0, length);
            buffer.erase(0, length);

            std::string raw;
            {
                std::lock_guard lock(mutex_);
                seen_.push_back(std::move(seen));
                if (answers_.empty()) {
                    raw = answer(599, "no answer scripted");
                } else {
                    raw = std::move(answers_.front());
                    answers_.pop_front();
                }
            }
            if (raw == DROP) return;
            if (raw == HANG) {
                char c;
                while (::recv(fd, &c, 1, 0) > 0) {
                }
                return;
            }
            bool close_after = raw.ends_with(CLOSE);
            if (close_after) raw.resize(raw.size() - CLOSE.size());
            bool trickle = raw.starts_with(TRICKLE);
            if (trickle) raw.erase(0, TRICKLE.size());
            if (seen_method_is_head()) raw = raw.substr(0, raw.find("\r\n\r\n") + 4);
            std::size_t sent = 0;
            while (sent < raw.size()) {
                if (trickle) std::this_thread::sleep_for(std::chrono::milliseconds(20));
                ssize_t n = ::send(fd, raw.data() + sent, trickle ? 1 : raw.size() - sent, MSG_NOSIGNAL);
                if (n <= 0) return;
                sent += static_cast<std::size_t>(n);
            }
            if (close_after) return;
        }
    }

    bool seen_method_is_head() {
        std::lock_guard lock(mutex_);
        return !seen_.empty() && seen_.back().method == "HEAD";
    }

    static bool fill(int fd, std::string& buffer) {
        char chunk[65536];
        ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
        if (n <= 0) return false;
        buffer.append(chunk, static_cast<std::size_t>(n));
        return true;
    }

    int listener_ = -1;
    std::uint16_t port_ = 0;
    std::thread thread_;
    std::atomic<bool> stopping_{false};
    std::mutex mutex_;
    int client_ = -1;
    std::deque<std::string> answers_;
    std::vector<Seen> seen_;
};

}  // namespace korvane_test
