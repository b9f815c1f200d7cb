/*
 * Carries a request and its reply over a stream socket as JSON objects, one to a line. The
 * encoders return text that already ends in a newline, ready for write_all; read_line strips that
 * newline, and the decoders take the bare line. Failed socket calls come back as POSIX errors,
 * while bad framing or content gets an error from protocol_error or, in decode_request, an empty
 * result.
 */
#include <cerrno>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "internal.h"
#include "korvane_platform/foundation/utf8.h"

namespace korvane_platform::fileprovider::wire {
namespace {

foundation::Error protocol_error(std::string message) {
  return foundation::cocoa_error(foundation::FILE_WRITE_UNKNOWN_ERROR, std::move(message));
}

// Text that doesn't parse, or parses to something other than an object, becomes null; callers rely
// on null having size 0 and not being an object.
nlohmann::json parse_object(std::string_view line) {
  nlohmann::json value = nlohmann::json::parse(line, nullptr, /*allow_exceptions=*/false);
  return value.is_object() ? value : nlohmann::json();
}

}  // namespace

// Bytes after the newline in the same chunk are dropped, so a connection carries one message each
// way.
tl::expected<std::string, foundation::Error> read_line(int fd) {
  std::string line;
  char buffer[4096];
  for (;;) {
    ssize_t got = recv(fd, buffer, sizeof buffer, 0);
    if (got < 0) {
      if (errno == EINTR) continue;
      return tl::unexpected(foundation::posix_error(errno));
    }
    if (got == 0) return tl::unexpected(protocol_error("The connection closed before a whole message came."));
    std::string_view chunk(buffer, static_cast<std::size_t>(got));
    auto end = chunk.find('\n');
    line.append(chunk.substr(0, end));
    // Tested before the newline is acted on, so an overlong line fails even when it is complete;
    // the text held exceeds MAX_LINE by at most one buffer.
    if (line.size() > MAX_LINE) return tl::unexpected(protocol_error("The message is too long."));
    if (end != std::string_view::npos) return line;
  }
}

tl::expected<void, foundation::Error> write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    // send may take only part of the bytes, hence the loop. MSG_NOSIGNAL turns a closed peer into
    // an EPIPE error instead of a SIGPIPE that would end the process.
    ssize_t sent = send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (sent < 0) {
      if (errno == EINTR) continue;
      return tl::unexpected(foundation::posix_error(errno));
    }
    bytes.remove_prefix(static_cast<std::size_t>(sent));
  }
  return {};
}

// The kernel recorded this user when the peer called connect or listen; a later change of identity
// doesn't alter it.
std::optional<uid_t> peer_uid(int fd) {
  ucred credentials{};
  socklen_t length = sizeof credentials;
  if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &credentials, &length) != 0) return std::nullopt;
  return credentials.uid;
}

// The limit applies to each single recv or send, not to a whole message; 0 means no limit.
void set_timeouts(int fd, int seconds) {
  timeval limit{};
  limit.tv_sec = seconds;
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
}

tl::expected<std::string, foundation::Error> encode_request(const SignalRequest& request) {
  // dump() throws on text that is not UTF-8, so this is checked first. A newline inside an
  // identifier is escaped by dump() and can't end the line early.
  if (!foundation::is_valid_utf8(request.domain) || !foundation::is_valid_utf8(request.container)) {
    return tl::unexpected(protocol_error("A domain or container identifier is not UTF-8 text."));
  }
  nlohmann::json message{{"domain", request.domain}, {"container", request.container}};
  return message.dump() + "\n";
}

std::optional<SignalRequest> decode_request(std::string_view line) {
  nlohmann::json message = parse_object(line);
  // Exactly two keys are allowed, so an object with an extra one is refused; null from
  // parse_object fails here too.
  if (message.size() != 2) return std::nullopt;
  auto domain = message.find("domain");
  auto container = message.find("container");
  if (domain == message.end() || container == message.end() || !domain->is_string() ||
      !container->is_string()) {
    return std::nullopt;
  }
  return SignalRequest{domain->get<std::string>(), container->get<std::string>()};
}

std::string encode_reply(const std::optional<foundation::Error>& error) {
  if (!error) return "{\"ok\":true}\n";
  // Starts as an object so that an empty map is sent as {} and not null, which decode_reply would
  // refuse.
  nlohmann::json user_info = nlohmann::json::object();
  for (const auto& [key, value] : error->user_info) user_info[key] = value;
  nlohmann::json message{
      {"error", {{"domain", error->domain}, {"code", error->code}, {"userInfo", user_info}}}};
  // A handler's texts may hold bytes that are not UTF-8; they are replaced
  // rather than failing the reply.
  return message.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
}

// An empty result means success, so an answer that can't be read must yield an error of its own.
std::optional<foundation::Error> decode_reply(std::string_view line) {
  nlohmann::json message = parse_object(line);
  if (message == nlohmann::json{{"ok", true}}) return std::nullopt;
  auto bad = protocol_error("The file-provider host gave an answer that could not be read.");
  auto error = message.is_object() ? message.find("error") : message.end();
  if (!message.is_object() || error == message.end() || !error->is_object()) return bad;
  auto domain = error->find("domain");
  auto code = error->find("code");
  auto user_info = error->find("userInfo");
  if (domain == error->end() || !domain->is_string() || code == error->end() ||
      !code->is_number_integer() || user_info == error->end() || !user_info->is_object()) {
    return bad;
  }
  foundation::Error result{domain->get<std::string>(), code->get<std::int64_t>(), {}};
  for (const auto& [key, value] : user_info->items()) {
    // Values that are not strings are skipped; the rest of the error still gets through.
    if (value.is_string()) result.user_info.emplace(key, value.get<std::string>());
  }
  return result;
}

}  // namespace korvane_platform::fileprovider::wire
