// Shared inside the layer: the signal socket's message form and I/O.
//
// One request per connection, each a line of compact JSON:
//   client: {"domain":"<id>","container":"<id>"}
//   server: {"ok":true}  or  {"error":{"domain":"..","code":N,"userInfo":{..}}}
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <string_view>

#include <tl/expected.hpp>

#include "korvane_platform/fileprovider/types.h"
#include "korvane_platform/foundation/error.h"

namespace korvane_platform::fileprovider {

foundation::Error invalid_identifier_error(const DomainIdentifier& identifier);
// Why the registry refuses to add a domain; none when it may.
std::optional<foundation::Error> refused_identifier(const DomainIdentifier& identifier);

namespace wire {

inline constexpr std::size_t MAX_LINE = 64 * 1024;

// Reads up to the first line feed (not included); fails on end of stream
// before it, on a line longer than MAX_LINE and on a timeout.
tl::expected<std::string, foundation::Error> read_line(int fd);
tl::expected<void, foundation::Error> write_all(int fd, std::string_view bytes);
// The user id of the process at the other end of a local socket.
std::optional<uid_t> peer_uid(int fd);
// Bounds every read and write on the socket.
void set_timeouts(int fd, int seconds);

struct SignalRequest {
  DomainIdentifier domain;
  ItemIdentifier container;
};
// Fails when a text is not UTF-8 (JSON can't carry it).
tl::expected<std::string, foundation::Error> encode_request(const SignalRequest& request);
std::optional<SignalRequest> decode_request(std::string_view line);
std::string encode_reply(const std::optional<foundation::Error>& error);
// The reply's error, or a protocol error when the line is not a reply.
std::optional<foundation::Error> decode_reply(std::string_view line);

}  // namespace wire
}  // namespace korvane_platform::fileprovider
