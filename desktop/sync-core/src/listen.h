#pragma once

// The service's event socket: a websocket whose text messages say that
// something changed in the Drive. Nothing in either program listens yet;
// the change feed is pulled instead.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace korvane_sync_core::listen {

// How long one read waits for a message.
inline constexpr std::chrono::seconds READ_TIME_OUT{2};
// Redirects followed while opening.
inline constexpr int MAX_REDIRECTS = 3;

// The socket's address under a base address: "https://h/files/" gives
// "wss://h/files/api/v1/events/ws".
std::string socket_url(std::string_view base);

// Scheme, "://" and host part of an address ("https" when it names none).
std::string origin_of(std::string_view address);

// False only for pings: texts containing "kind":"ping" exactly.
bool says_something_changed(std::string_view text);

// What one read of the socket gave.
struct Received {
    enum class Kind : std::uint8_t {
        Text,
        Binary,
        TimedOut,  // nothing within READ_TIME_OUT; the connection stays open
        Closed,    // the connection ended (closed by the peer or failed)
    };
    Kind kind = Kind::Closed;
    std::string data;
};

// A connected websocket. Control frames are handled while reading: pings
// are answered, pongs skipped.
class Socket {
public:
    Socket(Socket&&) noexcept;
    Socket& operator=(Socket&&) noexcept;
    ~Socket();

    // Waits at most READ_TIME_OUT for the next data message. A message that
    // is only partly there when time runs out is completed by a later read.
    Received read();

    class Impl;
    explicit Socket(std::unique_ptr<Impl> impl);

private:
    std::unique_ptr<Impl> impl_;
};

// Opens the websocket at `address` ("ws://" or "wss://"), sending
// "authorization: Bearer <session>" and "origin: <origin>", following at
// most 3 redirects (the authorization stays behind when one leaves the
// address's origin). None on any failure: an address it can't take, a
// header value with a control character (found before connecting), a
// refused connection or handshake, or more redirects.
//
// `trust_pem`: certificate authorities to trust for "wss" instead of the
// system's; empty means the system's.
std::optional<Socket> open(std::string_view address, std::string_view origin, std::string_view session,
                           std::string_view trust_pem = {});

// The handle of one running listener. Its stop flag is shared with whatever
// reads the socket; dropping the handle sets it, and it never goes back.
class Listener {
public:
    Listener();
    Listener(Listener&&) noexcept = default;
    Listener& operator=(Listener&&) noexcept;
    Listener(const Listener&) = delete;
    Listener& operator=(const Listener&) = delete;
    ~Listener();

    // For the reader: true once the handle is gone.
    std::shared_ptr<const std::atomic<bool>> stop_flag() const { return stop_; }

private:
    void stop();

    std::shared_ptr<std::atomic<bool>> stop_;
};

}  // namespace korvane_sync_core::listen
