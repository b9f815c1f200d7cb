// The service's state and rules, without HTTP: users and credentials, nodes
// and versions, the change feed and resumable uploads. Every public method
// takes the one mutex; file contents are read and written outside it.
//
// The state lives in memory and, change by change, in an SQLite store in the
// data folder (secrets only as hashes), which is read back on start. Each
// public method's changes are one transaction, committed before the mutex is
// released; contents are files written under a temporary name and renamed.
#pragma once

#include "store.h"
#include "workspace.h"

#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace korvane_workspace {

class Service {
 public:
  using Clock = std::chrono::system_clock;
  using Json = nlohmann::json;
  using Query = std::map<std::string, std::string>;

  Service(std::filesystem::path data_dir, const Options& options);
  ~Service();

  // --- users and credentials (admin) ---
  // A user; with a password they can sign in to the web pages with it, and
  // a one-click user signs in there without one (the local demo).
  Result<std::string> add_user(const std::string& name, const std::string& password = {}, bool one_click = false);
  bool has_users();
  Result<std::string> new_session(const std::string& user);
  Result<std::string> new_refresh_token(const std::string& user);
  Result<void> set_sign_in_user(const std::string& user);
  void set_deny_sign_in(bool deny);
  void set_approve_sign_in(bool approve);
  void expire_sessions(const std::string& user);
  void expire_access_tokens(const std::string& user);
  void expire_anchors(const std::string& user);
  void feed_resync(const std::string& user);
  void feed_look_again(const std::string& user, const std::string& node);
  // Test faults of the feed: pages of at most `limit` entries whatever the
  // client asks (0: as asked), and `entry` (an item as the feed showed it
  // once) repeated at the front of the user's next page, as a feed that
  // delivers an old entry late would.
  void set_feed_page_limit(std::uint64_t limit);
  void feed_repeat(const std::string& user, Json entry);
  Result<void> set_company_access(const std::string& user, Access access);
  Result<void> share(const std::string& node, const std::string& user, Access access);
  // Every user, in the order they were added.
  std::vector<std::pair<std::string, std::string>> users();
  // The node at `path` as `user` sees it in their Drive's folder: a top
  // folder ("My drive", "Company drive" or "Shared with me"), then names.
  Result<Json> find_path(const std::string& user, const std::string& path);

  // --- sign-in endpoints ---
  // The address "/oauth/authorize" sends the browser to, or an error when
  // the request can't be answered by a redirect at all. Without `user` it
  // answers only when the service approves at once (or denies) by itself;
  // otherwise none, and the signed-in user is asked.
  Result<std::optional<std::string>> authorize(const Query& query);
  // The signed-in web user's answer on the approval page.
  Result<std::string> approve(const Query& query, const std::string& user, bool allow);

  // --- web pages ---
  struct WebUser {
    std::string id;
    std::string name;
  };
  // Signs a user in to the web pages: "user" (a one-click user's id) or
  // "name" and "password". Returns the web session's secret.
  Result<std::string> web_sign_in(const Query& form);
  std::optional<WebUser> web_user(const std::string& web_session);
  void web_sign_out(const std::string& web_session);
  std::vector<WebUser> one_click_users();
  // The user's drive for the Drive page: name and the top of their drive.
  Result<Json> web_drive(const std::string& user);
  // A document, sheet or slides node the user can see.
  Result<Json> web_document(const std::string& user, const std::string& id);
  Result<Json> token(const Query& form);
  Result<Json> engine_token(const std::string& access_token);
  Result<Json> exchange(const std::string& engine_token);
  // The user behind a files session (401 when there is none).
  Result<std::string> session_user(const std::string& session);

  // Told about every feed event, once per user in its audience, with the
  // anchor just after it. Called under the service's lock: it must not call
  // back into the service.
  using EventObserver = std::function<void(const std::string& user, const std::string& anchor)>;
  void set_event_observer(EventObserver observer);

  // --- files API, as a user ---
  Result<Json> get(const std::string& user, const std::string& id);
  Result<Json> list(const std::string& user, const Query& query);
  Result<Json> shared_with_me(const std::string& user);
  Result<Json> create_folder(const std::string& user, const Json& body);
  Result<Json> rename(const std::string& user, const std::string& id, const Json& body);
  Result<Json> move(const std::string& user, const std::string& id, const Json& body);
  Result<void> trash(const std::string& user, const std::string& id);
  Result<Json> changes(const std::string& user, const Query& query);

  struct Download {
    std::filesystem::path blob;
    std::uint64_t size = 0;
    std::string mime;
  };
  Result<Download> download(const std::string& user, const std::string& id, const std::optional<std::string>& version);

  // Typed forms used by the admin channel and the HTTP handlers alike.
  Result<std::string> make_folder(const std::string& user, const Place& where, const std::string& name);
  Result<std::string> make_doc(const std::string& user, const Place& where, const std::string& name, DocKind kind);
  Result<std::string> make_file(const std::string& user, const Place& where, const std::string& name,
                                std::string_view bytes);
  Result<std::string> save(const std::string& user, const std::string& id, std::string_view bytes,
                           const std::optional<std::string>& expect);
  Result<void> move_to(const std::string& user, const std::string& id, const Place& where);
  Result<void> rename_to(const std::string& user, const std::string& id, const std::string& name);
  Result<std::string> content(const std::string& id, const std::optional<std::string>& version);

  // --- resumable uploads ---
  struct UploadState {
    std::string id;
    std::uint64_t offset = 0;
    std::uint64_t length = 0;
    std::optional<std::string> node_id;  // once the upload became a file
  };
  Result<UploadState> create_upload(const std::string& user, const Query& query, const std::string& length_header,
                                    const std::string& metadata_header);
  Result<UploadState> upload_state(const std::string& user, const std::string& upload_id);

  // One PATCH: begin_patch checks the offset and reserves the upload; the
  // caller appends at most `remaining` bytes to `file` with append(), then
  // end_patch records what was written and finishes a complete upload.
  struct Patch {
    std::string upload_id;
    std::filesystem::path file;
    std::uint64_t offset = 0;
    std::uint64_t remaining = 0;
  };
  Result<Patch> begin_patch(const std::string& user, const std::string& upload_id, const std::string& offset_header,
                            std::uint64_t content_length);
  // Appends bytes to the reserved upload (outside the mutex); false on a disk failure.
  bool append(const Patch& patch, const char* data, std::size_t size);
  Result<UploadState> end_patch(const Patch& patch);

 private:
  enum class Kind { folder, file, doc, sheet, slides };
  struct Version {
    std::string id;
    std::filesystem::path blob;
    std::uint64_t size = 0;
    std::string hash;
  };
  struct Node {
    std::string id;
    std::optional<std::string> parent_id;
    Kind kind = Kind::file;
    std::string name;
    std::string owner;
    bool company = false;
    std::string mime;
    std::string metadata_version;
    bool trashed = false;
    std::vector<Version> versions;  // files only; the last is current
    std::map<std::string, Access> shares;
  };
  struct User {
    std::string name;
    Access company_access = Access::editor;
    std::uint64_t anchor_epoch = 1;
    std::string password;  // salted hash; empty: no password sign-in
    bool one_click = false;
  };
  struct Secret {  // sessions, tokens: kept by fingerprint only
    std::string user;
    Clock::time_point expires = Clock::time_point::max();
    std::string family;  // refresh tokens: the chain of rotations
    bool used = false;
  };
  static Secret make_secret(std::string user, Clock::time_point expires = Clock::time_point::max(),
                            std::string family = {});
  struct Code {
    std::string user;
    std::string challenge;
    std::string redirect_uri;
    Clock::time_point expires;
    bool used = false;
    std::string family;  // the refresh family issued for it
  };
  struct Event {
    enum class Type { node, look_again, resync } type = Type::node;
    std::string node;
    std::set<std::string> audience;
  };
  struct Upload;

  // Takes the mutex; commits the method's changes to the store before
  // releasing it.
  class Locked {
   public:
    explicit Locked(Service& service);
    ~Locked();
    Locked(const Locked&) = delete;
    Locked& operator=(const Locked&) = delete;

   private:
    Service& service_;
    std::lock_guard<std::mutex> lock_;
  };

  void load();
  void sweep_uploads();
  void save_user(const std::string& id);
  void save_node(const std::string& id);
  void save_secret(const char* kind, const std::map<std::string, Secret>& table, const std::string& key);
  void save_code(const std::string& key);
  void save_event(std::uint64_t position);
  void save_upload(const std::string& id);
  void save_meta();

  Error fail(int status, std::string message) const;
  std::string key(const std::string& secret) const;
  std::string issue_refresh(const std::string& user, const std::string& family);
  Json tokens_for(const std::string& user, const std::string& family);
  void revoke_family(const std::string& family);
  Result<std::optional<std::string>> sign_in_answer(const Query& query, const std::optional<std::string>& user,
                                                    bool allow);

  Node* find(const std::string& id);
  std::optional<Access> access_of(const std::string& user, const Node& node);
  std::set<std::string> audience(const Node& node);
  Result<Node*> visible(const std::string& user, const std::string& id);
  Result<Node*> writable(const std::string& user, const std::string& id);
  // The place a new node or a moved node goes: the parent (or none) and its scope.
  struct Target {
    Node* parent = nullptr;
    bool company = false;
  };
  Result<Target> target(const std::string& user, const Place& where);
  Result<Place> place_from(const Json& body);
  Result<std::string> check_name(const Json& value) const;
  Result<std::string> check_name(const std::string& name) const;
  Result<std::string> check_text(const std::string& name) const;
  Node& insert(Node node);
  void push_event(Event event);
  void record(const std::string& node_id, std::set<std::string> before);
  void record_subtree(const std::string& node_id, const std::map<std::string, std::set<std::string>>& before);
  std::vector<std::string> subtree(const std::string& id);
  Json to_json(const Node& node, Access access) const;
  std::string write_blob(std::string_view bytes, Version& out);
  std::string next_metadata_version();
  Result<std::string> finish_upload(Upload& upload);

  std::mutex mutex_;
  std::filesystem::path data_dir_;
  Options options_;
  std::unique_ptr<Db> db_;
  std::map<std::string, User> users_;
  std::vector<std::string> user_order_;
  std::map<std::string, Node> nodes_;
  std::vector<Event> events_;  // event i has feed position i + 1
  EventObserver observer_;
  std::map<std::string, Secret> sessions_, refresh_, access_, engine_, web_;
  std::map<std::string, Code> codes_;
  std::optional<std::string> sign_in_user_;
  bool deny_sign_in_ = false;
  bool approve_sign_in_ = false;
  std::map<std::string, std::unique_ptr<Upload>> uploads_;
  std::uint64_t metadata_counter_ = 0;
  std::uint64_t feed_page_limit_ = 0;
  std::map<std::string, std::vector<Json>> repeats_;  // by user
};

}  // namespace korvane_workspace
