// The local workspace service: files API, change feed, resumable uploads and
// sign-in endpoints on 127.0.0.1, plus an admin channel for tests.
//
//   korvane_workspace::Workspace ws;               // port 0, temporary data folder
//   auto alice = ws.add_user("Alice");             // files session + refresh token
//   auto folder = ws.add_folder(alice.id, std::nullopt, "Plans").value();
//   ... point the engine at ws.files_url() with alice.session ...
//
// Contents live on disk as files; metadata lives in memory behind one mutex
// and in an SQLite store in the data folder, read back on start. The
// destructor stops the server, ends every connection and removes the
// temporary data folder.
#pragma once

#include <nlohmann/json.hpp>
#include <tl/expected.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace korvane_workspace {

enum class Access { viewer, editor, owner };
enum class DocKind { doc, sheet, slides };

std::string_view to_text(Access access);

// An answer the service gives instead of a result: the HTTP status and the
// "message" of its JSON body.
struct Error {
  int status = 500;
  std::string message;
};
template <class T>
using Result = tl::expected<T, Error>;

struct Options {
  std::uint16_t port = 0;  // 0: any free port
  // Where contents are kept. Empty: a temporary folder, removed on stop.
  std::filesystem::path data_dir;
  // Bearer key of the HTTP admin channel ("/__admin/..."). Empty: a random
  // one (see admin_key()). The channel mints sessions, so it is never open.
  std::string admin_key;
  // Access tokens and authorization codes live this long.
  std::chrono::seconds access_token_life{3600};
  std::chrono::seconds code_life{600};
  // How often the change socket sends {"kind":"ping"}.
  std::chrono::milliseconds events_ping_interval{30000};

  // Connection handling: a fixed pool of threads serves every connection.
  std::size_t threads = 4;
  // Open connections beyond this are answered 503 and closed (the
  // descriptor limit lowers it further).
  std::size_t max_connections = 4096;
  // A request's header must arrive within this once it has begun; a kept-
  // alive connection may sit idle this long between requests.
  std::chrono::milliseconds header_timeout{10000};
  std::chrono::milliseconds idle_timeout{60000};

  // Uploads: the largest Upload-Length taken, and how long an upload that
  // receives nothing stays before it is dropped.
  std::uint64_t max_upload_length = std::uint64_t(64) << 30;
  std::chrono::seconds upload_life{24 * 3600};

  // The request log keeps the newest entries only, each target cut short.
  std::size_t log_entries = 4096;
  std::size_t log_target_bytes = 1024;

  // "/oauth/authorize" approves at once as the sign-in user instead of
  // asking the signed-in web user on the approval page. On for the
  // in-process fixture, whose tests have no browser; korvane-workspace
  // turns it off unless told otherwise.
  bool approve_sign_in = true;
};

// A user made by the admin channel, with fresh credentials.
struct SeededUser {
  std::string id;
  std::string session;        // a files-API bearer session
  std::string refresh_token;  // for "/oauth/token" grant_type=refresh_token
};

// Where a new or moved node goes: a folder, or the top of the user's own
// drive, or the top of the company drive.
struct Place {
  std::optional<std::string> parent_id;
  bool company = false;
  static Place personal() { return {}; }
  static Place company_drive() { return {std::nullopt, true}; }
  static Place folder(std::string id) { return {std::move(id), false}; }
};

// A fault injected into the next matching request(s). Matching looks at the
// method (empty: any) and whether the decoded request path contains `path`.
// Steps, in order: wait `delay`; then answer `status` with `message` (if
// status is set), or drop the connection (if drop is set), or handle the
// request normally, changing the answer's headers as `headers` says.
struct Fault {
  std::string method;
  std::string path;
  int times = 1;  // how many matching requests it applies to
  std::chrono::milliseconds delay{0};
  int status = 0;
  std::string message;
  bool drop = false;
  // With drop: let this many body bytes through before closing. For a
  // request with a body (an upload chunk) they are received and kept; for
  // any other request they are bytes of the answer body. Without it the
  // connection closes before the request is handled.
  std::optional<std::uint64_t> drop_after_bytes;
  // Answer headers to set (a value) or remove (none).
  std::map<std::string, std::optional<std::string>> headers;
};

// One handled request. Secrets never appear here in the clear: bearer
// credentials, codes, verifiers and tokens are replaced by a fingerprint.
struct LogEntry {
  std::string method;
  std::string target;  // path and query, redacted
  std::vector<std::pair<std::string, std::string>> headers;  // selected, lower-case names
  std::uint64_t body_size = 0;  // request body bytes received
  int status = 0;               // 0 when the connection was dropped
};

class Service;
class Server;
class Events;

class Workspace {
 public:
  explicit Workspace(Options options = {});
  ~Workspace();
  Workspace(const Workspace&) = delete;
  Workspace& operator=(const Workspace&) = delete;

  std::uint16_t port() const;
  std::string origin() const;     // "http://127.0.0.1:PORT"
  std::string files_url() const;  // origin() + "/files"
  const std::string& admin_key() const;
  const std::filesystem::path& data_dir() const;

  // Users and credentials.
  SeededUser add_user(const std::string& name);
  // A user who signs in to the web pages with a password, or with one click
  // (the local demo). Returns the user's id.
  Result<std::string> add_web_user(const std::string& name, const std::string& password, bool one_click);
  // Whether the store holds any user (a fresh data folder holds none).
  bool has_users() const;
  Result<std::string> new_session(const std::string& user_id);
  Result<std::string> new_refresh_token(const std::string& user_id);
  // Whom "/oauth/authorize" signs in when it approves at once (default: the
  // first user), whether it answers "access_denied" instead, and whether it
  // approves at once at all (otherwise the signed-in web user is asked).
  Result<void> set_sign_in_user(const std::string& user_id);
  void set_deny_sign_in(bool deny);
  void set_approve_sign_in(bool approve);

  // Nodes, made as `owner`. Returns the new node's id.
  Result<std::string> add_folder(const std::string& owner, const Place& where, const std::string& name);
  Result<std::string> add_file(const std::string& owner, const Place& where, const std::string& name,
                               std::string_view bytes);
  Result<std::string> add_doc(const std::string& owner, const Place& where, const std::string& name, DocKind kind);
  Result<void> share(const std::string& node_id, const std::string& user_id, Access access);
  // The level every user has on company nodes that carry no share for them
  // (default editor).
  Result<void> set_company_access(const std::string& user_id, Access access);

  // A second user's edits, checked like the HTTP calls. save_as returns the
  // new content version; an empty `expect` skips the version check.
  Result<std::string> save_as(const std::string& user_id, const std::string& node_id, std::string_view bytes,
                              const std::string& expect = {});
  Result<void> rename_as(const std::string& user_id, const std::string& node_id, const std::string& name);
  Result<void> move_as(const std::string& user_id, const std::string& node_id, const Place& where);
  Result<void> trash_as(const std::string& user_id, const std::string& node_id);

  // What the service holds: the node JSON as `user_id` reads it, and contents.
  Result<nlohmann::json> node_as(const std::string& user_id, const std::string& node_id);
  Result<std::string> content(const std::string& node_id, const std::optional<std::string>& version = {});

  // Expiry: the next use of an expired credential answers 401, of an
  // expired anchor 410.
  void expire_sessions(const std::string& user_id);
  void expire_access_tokens(const std::string& user_id);
  void expire_anchors(const std::string& user_id);
  // Put a resync flag or a look-again id into the user's next feed page.
  void feed_resync(const std::string& user_id);
  void feed_look_again(const std::string& user_id, const std::string& node_id);
  // Feed faults, off until set. Pages of at most `limit` entries whatever
  // the client asks (0: as asked). `entry`, a node as the feed or node_as
  // showed it before (an earlier parent, name or metadata version), is
  // repeated at the front of the user's next feed page, as a late entry.
  void set_feed_page_limit(std::size_t limit);
  void feed_repeat(const std::string& user_id, nlohmann::json entry);

  // Faults and the request log.
  void add_fault(Fault fault);
  void clear_faults();
  std::vector<LogEntry> request_log() const;
  void clear_request_log();

  // Connections open now, change sockets included.
  std::size_t connections() const;

  // Change sockets ("/files/api/v1/events/ws") being opened or open, so a
  // test can wait for a subscriber before it changes something.
  std::size_t event_connections() const;
  // Waits until exactly `count` are open; false when `within` ran out first.
  bool wait_for_event_connections(std::size_t count, std::chrono::milliseconds within) const;

 private:
  Options options_;
  std::unique_ptr<Service> service_;
  std::unique_ptr<Events> events_;
  std::unique_ptr<Server> server_;
  bool remove_data_ = false;
};

// Seeds the demo Drive: a user with folders, files, a doc, a sheet, slides,
// a company folder and a folder shared by another user. Returns the demo user.
SeededUser seed_demo(Workspace& workspace);

}  // namespace korvane_workspace
