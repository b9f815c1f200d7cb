// One request and its answer on a connection, as the handlers see it. The
// handlers run synchronously: they read what the request says, call the
// service and leave an answer here; the connection does all the I/O.
#pragma once

#include "server.h"

#include <unistd.h>

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace korvane_workspace {

using Fields = std::vector<std::pair<std::string, std::string>>;

struct FileHandle {
  explicit FileHandle(int f) : fd(f) {}
  ~FileHandle() {
    if (fd >= 0) ::close(fd);
  }
  FileHandle(const FileHandle&) = delete;
  FileHandle& operator=(const FileHandle&) = delete;
  int fd;
};

// An answer: its status and headers, and a body either in memory or as a
// byte range of an open file.
struct Answer {
  int status = 0;
  Fields fields;
  std::string body;
  std::shared_ptr<FileHandle> file;
  int fd = -1;
  std::uint64_t offset = 0;
  std::uint64_t count = 0;  // body bytes the answer announces
  std::uint64_t sent = 0;
};

struct Server::Exchange {
  explicit Exchange(Connection& c);

  Connection& connection;
  std::string method;
  std::string target;
  std::string path;
  std::vector<std::string> segments;
  Service::Query query;
  bool keep_alive = true;
  std::uint64_t body_received = 0;
  std::optional<std::uint64_t> drop_request_after;
  std::optional<std::uint64_t> drop_response_after;
  bool dropped = false;
  bool broken = false;
  std::map<std::string, std::optional<std::string>> header_changes;
  Answer answer;
  std::optional<LogEntry> log;

  // A handler that needs the body as text calls body_text(); the first time
  // it gets none and returns, and runs again once the body is read.
  std::optional<std::size_t> need_body;
  std::string body;
  bool body_ready = false;

  // A handler that streams the body (upload chunks) leaves a sink for its
  // bytes and a step that answers once the body ended or broke off.
  struct Stream {
    std::function<bool(const char*, std::size_t)> sink;
    std::function<void(Exchange&)> finish;
  };
  std::optional<Stream> stream;

  // The change socket: the connection hands its socket over.
  bool upgrade = false;
  std::string upgrade_user;

  const boost::beast::http::request<boost::beast::http::buffer_body>& req() const;
  std::string header(std::string_view name) const;
  bool has_header(std::string_view name) const;
  std::string bearer() const;
  bool has_body() const;
  std::optional<std::uint64_t> content_length() const;

  bool parse_target();
  bool is_admin() const;
  void start_log(std::size_t target_bytes);
  void commit_log(Server& server);

  const std::string* body_text(std::size_t limit);
  bool answered() const { return answer.status != 0; }

  void send(int code, std::string body_bytes, const std::string& content_type, Fields fields = {});
  void send_json(int code, const nlohmann::json& json, Fields fields = {});
  void send_error(const Error& error, Fields fields = {});
  void send_empty(int code, Fields fields = {});
  void send_file(int code, Fields fields, int fd, std::uint64_t offset, std::uint64_t count);
  std::string head_text();
};

}  // namespace korvane_workspace
