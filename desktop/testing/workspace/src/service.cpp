#include "service.h"

#include "codec.h"

#include <openssl/evp.h>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>

namespace korvane_workspace {

namespace fs = std::filesystem;

namespace text {
constexpr const char* SIGNED_OUT = "the session is not valid; sign in again";
constexpr const char* NOT_FOUND = "no such item";
constexpr const char* READ_ONLY = "you can only view this item";
constexpr const char* CHANGED_ELSEWHERE = "the file was changed elsewhere";
constexpr const char* START_OVER = "the change feed can't go on from that anchor; start over";
constexpr const char* BAD_NAME = "a name can't be empty, \".\" or \"..\", or contain \"/\" or a NUL byte";
constexpr const char* NOT_A_FOLDER = "that item is not a folder";
constexpr const char* NOT_A_FILE = "only files have contents";
constexpr const char* INTO_ITSELF = "a folder can't go inside itself";
constexpr const char* NO_SUCH_VERSION = "no such version";
constexpr const char* NO_SUCH_UPLOAD = "no such upload";
constexpr const char* BAD_SCOPE = "give a parent_id, or a scope of \"personal\" or \"shared\"";
constexpr const char* NOT_OWNER = "only the owner can move this to their own drive";
constexpr const char* INVALID_GRANT = "the code or token is not valid";
constexpr const char* DISK = "the service couldn't store the contents";
}  // namespace text

std::string_view to_text(Access access) {
  switch (access) {
    case Access::viewer: return "viewer";
    case Access::editor: return "editor";
    case Access::owner: return "owner";
  }
  return "viewer";
}

namespace {

const std::string CLIENT_ID = "korvane-desktop";
const std::string REDIRECT_URI = "korvane://oauth";
constexpr std::uint64_t MAX_LIMIT = 1000;
constexpr std::uint64_t DEFAULT_LIMIT = 500;

struct ShaDeleter {
  void operator()(EVP_MD_CTX* ctx) const { EVP_MD_CTX_free(ctx); }
};
using Sha = std::unique_ptr<EVP_MD_CTX, ShaDeleter>;

Sha new_sha() {
  Sha sha(EVP_MD_CTX_new());
  if (!sha || EVP_DigestInit_ex(sha.get(), EVP_sha256(), nullptr) != 1) throw std::runtime_error("SHA-256");
  return sha;
}

std::string finish_sha(EVP_MD_CTX* ctx) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_DigestFinal_ex(ctx, digest, &len);
  return codec::hex(std::string_view(reinterpret_cast<const char*>(digest), len));
}

std::string mime_for(const std::string& name) {
  static const std::map<std::string, std::string> TYPES = {
      {"txt", "text/plain"},       {"md", "text/markdown"},     {"csv", "text/csv"},
      {"html", "text/html"},       {"json", "application/json"}, {"pdf", "application/pdf"},
      {"png", "image/png"},        {"jpg", "image/jpeg"},       {"jpeg", "image/jpeg"},
      {"gif", "image/gif"},        {"zip", "application/zip"},
      {"docx", "application/vnd.openxmlformats-officedocument.wordprocessingml.document"},
      {"xlsx", "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet"},
      {"pptx", "application/vnd.openxmlformats-officedocument.presentationml.presentation"},
  };
  auto dot = name.rfind('.');
  if (dot != std::string::npos && dot + 1 < name.size()) {
    std::string ext = name.substr(dot + 1);
    std::transform(ext.begin(), ext.end(), ext.begin(), [](unsigned char c) { return char(std::tolower(c)); });
    if (auto it = TYPES.find(ext); it != TYPES.end()) return it->second;
  }
  return "application/octet-stream";
}

const char* kind_text(int kind) {
  static const char* const TEXTS[] = {"folder", "file", "doc", "sheet", "slides"};
  return TEXTS[kind];
}

std::string anchor_text(const std::string& user, std::uint64_t epoch, std::uint64_t position) {
  return "a" + codec::base64url(user + "\n" + std::to_string(epoch) + "\n" + std::to_string(position));
}

// Folders first, then by name: a stable order for people and tests alike.
void sort_listing(nlohmann::json& items) {
  std::sort(items.begin(), items.end(), [](const nlohmann::json& a, const nlohmann::json& b) {
    bool fa = a["kind"] == "folder";
    bool fb = b["kind"] == "folder";
    if (fa != fb) return fa;
    return a["name"].get_ref<const std::string&>() < b["name"].get_ref<const std::string&>();
  });
}

}  // namespace

struct Service::Upload {
  std::string id;
  std::string user;
  std::uint64_t length = 0;
  std::uint64_t offset = 0;
  bool busy = false;
  bool save = false;
  Place dest;
  std::string name;                    // new files
  std::string node;                    // saves
  std::optional<std::string> expect;   // saves
  fs::path file;
  Sha sha;
  std::optional<std::string> result;   // node id once it became a file
  std::optional<Error> failed;         // why finishing it failed
};

Service::Service(fs::path data_dir, const Options& options) : data_dir_(std::move(data_dir)), options_(options) {
  fs::create_directories(data_dir_ / "blobs");
  fs::create_directories(data_dir_ / "uploads");
}

Service::~Service() = default;

Service::Secret Service::make_secret(std::string user, Clock::time_point expires, std::string family) {
  Secret secret;
  secret.user = std::move(user);
  secret.expires = expires;
  secret.family = std::move(family);
  return secret;
}

Error Service::fail(int status, std::string message) const { return Error{status, std::move(message)}; }

std::string Service::key(const std::string& secret) const { return codec::hex(codec::sha256(secret)); }

// ---------------------------------------------------------------- users

std::string Service::add_user(const std::string& name) {
  std::lock_guard lock(mutex_);
  std::string id = codec::id("u_");
  users_[id] = User{name};
  user_order_.push_back(id);
  if (!sign_in_user_) sign_in_user_ = id;
  return id;
}

Result<std::string> Service::new_session(const std::string& user) {
  std::lock_guard lock(mutex_);
  if (!users_.count(user)) return tl::unexpected(fail(404, "no such user"));
  std::string session = codec::token();
  sessions_[key(session)] = make_secret(user);
  return session;
}

Result<std::string> Service::new_refresh_token(const std::string& user) {
  std::lock_guard lock(mutex_);
  if (!users_.count(user)) return tl::unexpected(fail(404, "no such user"));
  return issue_refresh(user, codec::id("f_"));
}

Result<void> Service::set_sign_in_user(const std::string& user) {
  std::lock_guard lock(mutex_);
  if (!users_.count(user)) return tl::unexpected(fail(404, "no such user"));
  sign_in_user_ = user;
  return {};
}

void Service::set_deny_sign_in(bool deny) {
  std::lock_guard lock(mutex_);
  deny_sign_in_ = deny;
}

void Service::expire_sessions(const std::string& user) {
  std::lock_guard lock(mutex_);
  std::erase_if(sessions_, [&](const auto& kv) { return kv.second.user == user; });
}

void Service::expire_access_tokens(const std::string& user) {
  std::lock_guard lock(mutex_);
  std::erase_if(access_, [&](const auto& kv) { return kv.second.user == user; });
  std::erase_if(engine_, [&](const auto& kv) { return kv.second.user == user; });
}

void Service::expire_anchors(const std::string& user) {
  std::lock_guard lock(mutex_);
  if (auto it = users_.find(user); it != users_.end()) ++it->second.anchor_epoch;
}

void Service::feed_resync(const std::string& user) {
  std::lock_guard lock(mutex_);
  push_event(Event{Event::Type::resync, {}, {user}});
}

void Service::feed_look_again(const std::string& user, const std::string& node) {
  std::lock_guard lock(mutex_);
  push_event(Event{Event::Type::look_again, node, {user}});
}

Result<void> Service::set_company_access(const std::string& user, Access access) {
  std::lock_guard lock(mutex_);
  auto it = users_.find(user);
  if (it == users_.end()) return tl::unexpected(fail(404, "no such user"));
  std::vector<std::string> company;
  for (auto& [id, node] : nodes_) {
    if (node.company) company.push_back(id);
  }
  it->second.company_access = access;
  // The access value of every company node changes for this user.
  for (const auto& id : company) push_event(Event{Event::Type::node, id, {user}});
  return {};
}

Result<void> Service::share(const std::string& node_id, const std::string& user, Access access) {
  std::lock_guard lock(mutex_);
  if (!users_.count(user)) return tl::unexpected(fail(404, "no such user"));
  Node* node = find(node_id);
  if (!node || node->trashed) return tl::unexpected(fail(404, text::NOT_FOUND));
  node->shares[user] = access;
  // Only this user's view changes, for the node and everything under it.
  for (const auto& id : subtree(node_id)) push_event(Event{Event::Type::node, id, {user}});
  return {};
}

// ---------------------------------------------------------------- sign-in

std::string Service::issue_refresh(const std::string& user, const std::string& family) {
  std::string token = codec::token();
  refresh_[key(token)] = make_secret(user, Clock::time_point::max(), family);
  return token;
}

Service::Json Service::tokens_for(const std::string& user, const std::string& family) {
  std::string access = codec::token();
  access_[key(access)] = make_secret(user, Clock::now() + options_.access_token_life);
  std::string refresh = issue_refresh(user, family);
  return Json{{"access_token", access},
              {"refresh_token", refresh},
              {"token_type", "Bearer"},
              {"expires_in", options_.access_token_life.count()}};
}

void Service::revoke_family(const std::string& family) {
  for (auto& [k, secret] : refresh_) {
    if (secret.family == family) secret.used = true;
  }
}

Result<std::string> Service::authorize(const Query& query) {
  std::lock_guard lock(mutex_);
  auto get = [&](const char* name) -> std::optional<std::string> {
    auto it = query.find(name);
    if (it == query.end()) return std::nullopt;
    return it->second;
  };
  // Never redirect to an address we don't know.
  if (get("client_id") != CLIENT_ID) return tl::unexpected(fail(400, "unknown client_id"));
  if (get("redirect_uri") != REDIRECT_URI) return tl::unexpected(fail(400, "unknown redirect_uri"));
  std::string answer = REDIRECT_URI + "?";
  if (auto state = get("state")) answer += "state=" + codec::form_encode(*state) + "&";
  auto error = [&](const char* code) { return answer + "error=" + code; };
  if (deny_sign_in_) return error("access_denied");
  if (get("response_type") != "code") return error("unsupported_response_type");
  auto challenge = get("code_challenge");
  if (get("code_challenge_method") != "S256" || !challenge || challenge->size() != 43 ||
      !codec::unbase64url(*challenge)) {
    return error("invalid_request");
  }
  if (!sign_in_user_) return error("temporarily_unavailable");
  std::string code = codec::token();
  codes_[key(code)] = Code{.user = *sign_in_user_, .challenge = *challenge, .redirect_uri = REDIRECT_URI, .expires = Clock::now() + options_.code_life, .used = false, .family = {}};
  return answer + "code=" + code;
}

Result<Service::Json> Service::token(const Query& form) {
  std::lock_guard lock(mutex_);
  auto get = [&](const char* name) -> std::string {
    auto it = form.find(name);
    return it == form.end() ? std::string() : it->second;
  };
  auto invalid = [&](const char* error, const char* message) {
    return tl::unexpected(Error{400, std::string(error) + ": " + message});
  };
  if (get("client_id") != CLIENT_ID) return invalid("invalid_client", "unknown client_id");
  std::string grant = get("grant_type");
  if (grant == "authorization_code") {
    auto it = codes_.find(key(get("code")));
    if (it == codes_.end()) return invalid("invalid_grant", text::INVALID_GRANT);
    Code& code = it->second;
    if (code.used) {
      // A code presented twice may have been stolen: what it gave is withdrawn.
      if (!code.family.empty()) revoke_family(code.family);
      return invalid("invalid_grant", text::INVALID_GRANT);
    }
    code.used = true;  // one attempt per code, right or wrong
    if (Clock::now() > code.expires) return invalid("invalid_grant", text::INVALID_GRANT);
    if (get("redirect_uri") != code.redirect_uri) return invalid("invalid_grant", "redirect_uri doesn't match");
    std::string verifier = get("code_verifier");
    if (verifier.size() < 43 || verifier.size() > 128 ||
        codec::base64url(codec::sha256(verifier)) != code.challenge) {
      return invalid("invalid_grant", "code_verifier doesn't match the code_challenge");
    }
    code.family = codec::id("f_");
    return tokens_for(code.user, code.family);
  }
  if (grant == "refresh_token") {
    auto it = refresh_.find(key(get("refresh_token")));
    if (it == refresh_.end()) return invalid("invalid_grant", text::INVALID_GRANT);
    if (it->second.used) {
      // Refresh tokens rotate: a used one coming back means two holders, so
      // the whole chain stops working.
      revoke_family(it->second.family);
      return invalid("invalid_grant", text::INVALID_GRANT);
    }
    it->second.used = true;
    std::string user = it->second.user;
    std::string family = it->second.family;
    return tokens_for(user, family);
  }
  return invalid("unsupported_grant_type", "grant_type must be authorization_code or refresh_token");
}

Result<Service::Json> Service::engine_token(const std::string& access_token) {
  std::lock_guard lock(mutex_);
  auto it = access_.find(key(access_token));
  if (it == access_.end() || Clock::now() > it->second.expires) {
    return tl::unexpected(fail(401, "the access token is not valid"));
  }
  std::string token = codec::token();
  engine_[key(token)] = make_secret(it->second.user, Clock::now() + std::chrono::minutes(5));
  return Json{{"token", token}};
}

Result<Service::Json> Service::exchange(const std::string& engine_token) {
  std::lock_guard lock(mutex_);
  auto it = engine_.find(key(engine_token));
  if (it == engine_.end() || Clock::now() > it->second.expires) {
    return tl::unexpected(fail(401, "the engine token is not valid"));
  }
  std::string user = it->second.user;
  engine_.erase(it);  // single use
  std::string session = codec::token();
  sessions_[key(session)] = make_secret(user);
  return Json{{"session", session}, {"user_id", user}};
}

Result<std::string> Service::session_user(const std::string& session) {
  std::lock_guard lock(mutex_);
  auto it = sessions_.find(key(session));
  if (session.empty() || it == sessions_.end()) return tl::unexpected(fail(401, text::SIGNED_OUT));
  return it->second.user;
}

// ---------------------------------------------------------------- nodes

Service::Node* Service::find(const std::string& id) {
  auto it = nodes_.find(id);
  return it == nodes_.end() ? nullptr : &it->second;
}

std::optional<Access> Service::access_of(const std::string& user, const Node& node) {
  bool owner = false;
  std::optional<Access> shared;
  const Node* at = &node;
  for (int depth = 0; at && depth < 100000; ++depth) {
    if (at->trashed) return std::nullopt;
    if (at->owner == user) owner = true;
    if (!shared) {
      if (auto it = at->shares.find(user); it != at->shares.end()) shared = it->second;
    }
    at = at->parent_id ? find(*at->parent_id) : nullptr;
  }
  if (owner) return Access::owner;
  if (shared) return shared;
  if (node.company) {
    auto it = users_.find(user);
    if (it != users_.end()) return it->second.company_access;
  }
  return std::nullopt;
}

std::set<std::string> Service::audience(const Node& node) {
  std::set<std::string> out;
  for (const auto& user : user_order_) {
    if (access_of(user, node)) out.insert(user);
  }
  return out;
}

Result<Service::Node*> Service::visible(const std::string& user, const std::string& id) {
  Node* node = find(id);
  if (!node || !access_of(user, *node)) return tl::unexpected(fail(404, text::NOT_FOUND));
  return node;
}

Result<Service::Node*> Service::writable(const std::string& user, const std::string& id) {
  auto node = visible(user, id);
  if (!node) return node;
  if (access_of(user, **node) == Access::viewer) return tl::unexpected(fail(403, text::READ_ONLY));
  return node;
}

Result<Service::Target> Service::target(const std::string& user, const Place& where) {
  if (where.parent_id) {
    auto parent = writable(user, *where.parent_id);
    if (!parent) return tl::unexpected(parent.error());
    if ((*parent)->kind != Kind::folder) return tl::unexpected(fail(400, text::NOT_A_FOLDER));
    return Target{*parent, (*parent)->company};
  }
  if (where.company) {
    auto it = users_.find(user);
    if (it == users_.end()) return tl::unexpected(fail(404, "no such user"));
    if (it->second.company_access == Access::viewer) return tl::unexpected(fail(403, text::READ_ONLY));
    return Target{nullptr, true};
  }
  return Target{nullptr, false};
}

Result<Place> Service::place_from(const Json& body) {
  auto parent = body.find("parent_id");
  if (parent != body.end() && parent->is_string()) return Place::folder(parent->get<std::string>());
  if (parent != body.end() && !parent->is_null()) return tl::unexpected(fail(400, text::BAD_SCOPE));
  auto scope = body.find("scope");
  if (scope != body.end() && *scope == "personal") return Place::personal();
  if (scope != body.end() && *scope == "shared") return Place::company_drive();
  return tl::unexpected(fail(400, text::BAD_SCOPE));
}

Result<std::string> Service::check_name(const Json& value) const {
  if (!value.is_string()) return tl::unexpected(fail(400, text::BAD_NAME));
  std::string name = value.get<std::string>();
  if (name.empty() || name == "." || name == ".." || name.find('/') != std::string::npos ||
      name.find('\0') != std::string::npos) {
    return tl::unexpected(fail(400, text::BAD_NAME));
  }
  return name;
}

std::string Service::next_metadata_version() { return "m" + std::to_string(++metadata_counter_); }

Service::Node& Service::insert(Node node) {
  node.metadata_version = next_metadata_version();
  std::string id = node.id;
  Node& stored = nodes_[id] = std::move(node);
  record(id, {});
  return stored;
}

void Service::record(const std::string& node_id, std::set<std::string> before) {
  if (Node* node = find(node_id)) before.merge(audience(*node));
  push_event(Event{Event::Type::node, node_id, std::move(before)});
}

void Service::set_event_observer(EventObserver observer) {
  std::lock_guard lock(mutex_);
  observer_ = std::move(observer);
}

void Service::push_event(Event event) {
  events_.push_back(std::move(event));
  if (!observer_) return;
  for (const auto& user : events_.back().audience) {
    auto it = users_.find(user);
    if (it == users_.end()) continue;
    observer_(user, anchor_text(user, it->second.anchor_epoch, events_.size()));
  }
}

void Service::record_subtree(const std::string& node_id, const std::map<std::string, std::set<std::string>>& before) {
  for (const auto& id : subtree(node_id)) {
    auto it = before.find(id);
    record(id, it == before.end() ? std::set<std::string>{} : it->second);
  }
}

std::vector<std::string> Service::subtree(const std::string& id) {
  std::vector<std::string> out{id};
  for (std::size_t i = 0; i < out.size(); ++i) {
    for (const auto& [child_id, child] : nodes_) {
      if (child.parent_id == out[i]) out.push_back(child_id);
    }
  }
  return out;
}

Service::Json Service::to_json(const Node& node, Access access) const {
  Json j;
  j["id"] = node.id;
  j["parent_id"] = node.parent_id ? Json(*node.parent_id) : Json(nullptr);
  j["kind"] = kind_text(int(node.kind));
  j["name"] = node.name;
  j["owner_id"] = node.owner;
  j["scope"] = node.company ? "shared" : "personal";
  j["size"] = node.versions.empty() ? 0 : node.versions.back().size;
  j["mime"] = node.mime.empty() ? Json(nullptr) : Json(node.mime);
  j["current_version_id"] = node.versions.empty() ? Json(nullptr) : Json(node.versions.back().id);
  j["access"] = to_text(access);
  j["metadata_version"] = node.metadata_version;
  j["content_hash"] = node.versions.empty() ? Json(nullptr) : Json(node.versions.back().hash);
  return j;
}

std::string Service::write_blob(std::string_view bytes, Version& out) {
  out.id = codec::id("v_");
  out.blob = data_dir_ / "blobs" / out.id;
  std::ofstream file(out.blob, std::ios::binary | std::ios::trunc);
  file.write(bytes.data(), std::streamsize(bytes.size()));
  file.close();
  if (!file) return text::DISK;
  out.size = bytes.size();
  out.hash = codec::hex(codec::sha256(bytes));
  return {};
}

Result<Service::Json> Service::get(const std::string& user, const std::string& id) {
  std::lock_guard lock(mutex_);
  auto node = visible(user, id);
  if (!node) return tl::unexpected(node.error());
  return to_json(**node, *access_of(user, **node));
}

Result<Service::Json> Service::list(const std::string& user, const Query& query) {
  std::lock_guard lock(mutex_);
  Json items = Json::array();
  auto add = [&](const Node& node) {
    if (auto access = access_of(user, node)) items.push_back(to_json(node, *access));
  };
  if (auto parent = query.find("parent_id"); parent != query.end()) {
    auto folder = visible(user, parent->second);
    if (!folder) return tl::unexpected(folder.error());
    if ((*folder)->kind != Kind::folder) return tl::unexpected(fail(400, text::NOT_A_FOLDER));
    for (const auto& [id, node] : nodes_) {
      if (node.parent_id == parent->second) add(node);
    }
  } else if (auto scope = query.find("scope"); scope != query.end() && scope->second == "personal") {
    for (const auto& [id, node] : nodes_) {
      if (!node.parent_id && !node.company && node.owner == user) add(node);
    }
  } else if (scope != query.end() && scope->second == "shared") {
    for (const auto& [id, node] : nodes_) {
      if (!node.parent_id && node.company) add(node);
    }
  } else {
    return tl::unexpected(fail(400, text::BAD_SCOPE));
  }
  sort_listing(items);
  return Json{{"items", std::move(items)}};
}

Result<Service::Json> Service::shared_with_me(const std::string& user) {
  std::lock_guard lock(mutex_);
  Json items = Json::array();
  for (const auto& [id, node] : nodes_) {
    if (node.company || node.owner == user || !node.shares.count(user)) continue;
    auto access = access_of(user, node);
    if (!access) continue;
    // Only the tops of what is shared: below them the user lists folders.
    Node* parent = node.parent_id ? find(*node.parent_id) : nullptr;
    if (parent && access_of(user, *parent)) continue;
    items.push_back(to_json(node, *access));
  }
  sort_listing(items);
  return Json{{"items", std::move(items)}};
}

Result<std::string> Service::make_folder(const std::string& user, const Place& where, const std::string& name) {
  std::lock_guard lock(mutex_);
  auto checked = check_name(name);
  if (!checked) return tl::unexpected(checked.error());
  auto to = target(user, where);
  if (!to) return tl::unexpected(to.error());
  Node node;
  node.id = codec::id("n_");
  node.parent_id = to->parent ? std::optional(to->parent->id) : std::nullopt;
  node.kind = Kind::folder;
  node.name = name;
  node.owner = user;
  node.company = to->company;
  return insert(std::move(node)).id;
}

Result<std::string> Service::make_doc(const std::string& user, const Place& where, const std::string& name,
                                      DocKind kind) {
  std::lock_guard lock(mutex_);
  auto checked = check_name(name);
  if (!checked) return tl::unexpected(checked.error());
  auto to = target(user, where);
  if (!to) return tl::unexpected(to.error());
  static const char* const MIMES[] = {"application/x-korvane-doc", "application/x-korvane-sheet",
                                      "application/x-korvane-slides"};
  static const Kind KINDS[] = {Kind::doc, Kind::sheet, Kind::slides};
  Node node;
  node.id = codec::id("n_");
  node.parent_id = to->parent ? std::optional(to->parent->id) : std::nullopt;
  node.kind = KINDS[int(kind)];
  node.mime = MIMES[int(kind)];
  node.name = name;
  node.owner = user;
  node.company = to->company;
  return insert(std::move(node)).id;
}

Result<std::string> Service::make_file(const std::string& user, const Place& where, const std::string& name,
                                       std::string_view bytes) {
  std::lock_guard lock(mutex_);
  auto checked = check_name(name);
  if (!checked) return tl::unexpected(checked.error());
  auto to = target(user, where);
  if (!to) return tl::unexpected(to.error());
  Version version;
  if (auto problem = write_blob(bytes, version); !problem.empty()) return tl::unexpected(fail(500, problem));
  Node node;
  node.id = codec::id("n_");
  node.parent_id = to->parent ? std::optional(to->parent->id) : std::nullopt;
  node.kind = Kind::file;
  node.mime = mime_for(name);
  node.name = name;
  node.owner = user;
  node.company = to->company;
  node.versions.push_back(std::move(version));
  return insert(std::move(node)).id;
}

Result<std::string> Service::save(const std::string& user, const std::string& id, std::string_view bytes,
                                  const std::optional<std::string>& expect) {
  std::lock_guard lock(mutex_);
  auto node = writable(user, id);
  if (!node) return tl::unexpected(node.error());
  if ((*node)->kind != Kind::file) return tl::unexpected(fail(403, "only files can be saved over"));
  if (expect && *expect != (*node)->versions.back().id) return tl::unexpected(fail(409, text::CHANGED_ELSEWHERE));
  Version version;
  if (auto problem = write_blob(bytes, version); !problem.empty()) return tl::unexpected(fail(500, problem));
  auto before = audience(**node);
  (*node)->versions.push_back(version);
  (*node)->metadata_version = next_metadata_version();
  record(id, std::move(before));
  return version.id;
}

Result<Service::Json> Service::create_folder(const std::string& user, const Json& body) {
  if (!body.is_object()) return tl::unexpected(fail(400, "expected a JSON object"));
  auto where = place_from(body);
  if (!where) return tl::unexpected(where.error());
  auto name = body.find("name");
  if (name == body.end() || !name->is_string()) return tl::unexpected(fail(400, text::BAD_NAME));
  auto id = make_folder(user, *where, name->get<std::string>());
  if (!id) return tl::unexpected(id.error());
  return get(user, *id);
}

Result<void> Service::rename_to(const std::string& user, const std::string& id, const std::string& name) {
  std::lock_guard lock(mutex_);
  auto checked = check_name(name);
  if (!checked) return tl::unexpected(checked.error());
  auto node = writable(user, id);
  if (!node) return tl::unexpected(node.error());
  auto before = audience(**node);
  (*node)->name = name;
  (*node)->metadata_version = next_metadata_version();
  record(id, std::move(before));
  return {};
}

Result<Service::Json> Service::rename(const std::string& user, const std::string& id, const Json& body) {
  if (!body.is_object() || !body.contains("name")) return tl::unexpected(fail(400, text::BAD_NAME));
  auto name = check_name(body["name"]);
  if (!name) return tl::unexpected(name.error());
  auto done = rename_to(user, id, *name);
  if (!done) return tl::unexpected(done.error());
  return get(user, id);
}

Result<void> Service::move_to(const std::string& user, const std::string& id, const Place& where) {
  std::lock_guard lock(mutex_);
  auto node = writable(user, id);
  if (!node) return tl::unexpected(node.error());
  auto to = target(user, where);
  if (!to) return tl::unexpected(to.error());
  if (to->parent) {
    for (Node* at = to->parent; at; at = at->parent_id ? find(*at->parent_id) : nullptr) {
      if (at->id == id) return tl::unexpected(fail(400, text::INTO_ITSELF));
    }
  } else if (!to->company && (*node)->owner != user) {
    return tl::unexpected(fail(403, text::NOT_OWNER));
  }
  auto ids = subtree(id);
  std::map<std::string, std::set<std::string>> before;
  for (const auto& each : ids) before[each] = audience(nodes_.at(each));
  bool scope_changes = (*node)->company != to->company;
  (*node)->parent_id = to->parent ? std::optional((to->parent)->id) : std::nullopt;
  (*node)->metadata_version = next_metadata_version();
  if (scope_changes) {
    for (const auto& each : ids) nodes_.at(each).company = to->company;
    record_subtree(id, before);
  } else {
    record(id, before[id]);
  }
  return {};
}

Result<Service::Json> Service::move(const std::string& user, const std::string& id, const Json& body) {
  if (!body.is_object()) return tl::unexpected(fail(400, "expected a JSON object"));
  auto where = place_from(body);
  if (!where) return tl::unexpected(where.error());
  auto done = move_to(user, id, *where);
  if (!done) return tl::unexpected(done.error());
  return get(user, id);
}

Result<void> Service::trash(const std::string& user, const std::string& id) {
  std::lock_guard lock(mutex_);
  auto node = writable(user, id);
  if (!node) return tl::unexpected(node.error());
  auto before = audience(**node);
  (*node)->trashed = true;
  record(id, std::move(before));
  return {};
}

Result<Service::Download> Service::download(const std::string& user, const std::string& id,
                                            const std::optional<std::string>& version) {
  std::lock_guard lock(mutex_);
  auto node = visible(user, id);
  if (!node) return tl::unexpected(node.error());
  if ((*node)->kind != Kind::file) return tl::unexpected(fail(400, text::NOT_A_FILE));
  const auto& versions = (*node)->versions;
  const Version* chosen = &versions.back();
  if (version) {
    auto it = std::find_if(versions.begin(), versions.end(), [&](const Version& v) { return v.id == *version; });
    if (it == versions.end()) return tl::unexpected(fail(404, text::NO_SUCH_VERSION));
    chosen = &*it;
  }
  return Download{chosen->blob, chosen->size, (*node)->mime};
}

Result<std::string> Service::content(const std::string& id, const std::optional<std::string>& version) {
  fs::path blob;
  {
    std::lock_guard lock(mutex_);
    Node* node = find(id);
    if (!node || node->kind != Kind::file) return tl::unexpected(fail(404, text::NOT_FOUND));
    blob = node->versions.back().blob;
    if (version) {
      auto it = std::find_if(node->versions.begin(), node->versions.end(),
                             [&](const Version& v) { return v.id == *version; });
      if (it == node->versions.end()) return tl::unexpected(fail(404, text::NO_SUCH_VERSION));
      blob = it->blob;
    }
  }
  std::ifstream file(blob, std::ios::binary);
  std::string bytes((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  if (file.bad()) return tl::unexpected(fail(500, text::DISK));
  return bytes;
}

// ---------------------------------------------------------------- change feed

Result<Service::Json> Service::changes(const std::string& user, const Query& query) {
  std::lock_guard lock(mutex_);
  auto me = users_.find(user);
  if (me == users_.end()) return tl::unexpected(fail(401, text::SIGNED_OUT));
  std::uint64_t limit = DEFAULT_LIMIT;
  if (auto it = query.find("limit"); it != query.end()) {
    auto parsed = codec::parse_u64(it->second);
    if (!parsed || *parsed == 0) return tl::unexpected(fail(400, "limit must be a positive number"));
    limit = std::min(*parsed, MAX_LIMIT);
  }
  std::uint64_t epoch = me->second.anchor_epoch;
  Json page{{"changed", Json::array()}, {"gone", Json::array()}, {"look_again", Json::array()},
            {"resync", false},          {"anchor", ""},           {"more", false}};
  auto since = query.find("since");
  if (since == query.end()) {
    // A first read starts from now: what exists already comes from listings.
    page["anchor"] = anchor_text(user, epoch, events_.size());
    return page;
  }
  std::uint64_t position = 0;
  {
    auto decoded = since->second.size() > 1 && since->second[0] == 'a'
                       ? codec::unbase64url(std::string_view(since->second).substr(1))
                       : std::nullopt;
    std::vector<std::string> parts;
    if (decoded) {
      std::size_t start = 0;
      for (std::size_t nl; (nl = decoded->find('\n', start)) != std::string::npos; start = nl + 1) {
        parts.push_back(decoded->substr(start, nl - start));
      }
      parts.push_back(decoded->substr(start));
    }
    auto their_epoch = parts.size() == 3 ? codec::parse_u64(parts[1]) : std::nullopt;
    auto their_position = parts.size() == 3 ? codec::parse_u64(parts[2]) : std::nullopt;
    if (!their_epoch || !their_position || parts[0] != user || *their_epoch != epoch ||
        *their_position > events_.size()) {
      return tl::unexpected(fail(410, text::START_OVER));
    }
    position = *their_position;
  }
  std::set<std::string> reported, looked;
  std::uint64_t entries = 0;
  std::uint64_t at = position;
  for (; at < events_.size(); ++at) {
    const Event& event = events_[at];
    if (!event.audience.count(user)) continue;
    if (event.type == Event::Type::resync) {
      page["resync"] = true;
      continue;
    }
    auto& seen = event.type == Event::Type::look_again ? looked : reported;
    if (seen.count(event.node)) continue;
    if (entries == limit) {
      page["more"] = true;
      break;
    }
    seen.insert(event.node);
    ++entries;
    if (event.type == Event::Type::look_again) {
      page["look_again"].push_back(event.node);
      continue;
    }
    // Each entry tells the node's state now, so a later page never contradicts it.
    Node* node = find(event.node);
    auto access = node ? access_of(user, *node) : std::nullopt;
    if (access) {
      page["changed"].push_back(to_json(*node, *access));
    } else {
      page["gone"].push_back(event.node);
    }
  }
  page["anchor"] = anchor_text(user, epoch, at);
  return page;
}

// ---------------------------------------------------------------- uploads

Result<Service::UploadState> Service::create_upload(const std::string& user, const Query& query,
                                                    const std::string& length_header,
                                                    const std::string& metadata_header) {
  std::lock_guard lock(mutex_);
  auto length = codec::parse_u64(length_header);
  if (!length) return tl::unexpected(fail(400, "upload-length is missing or not a number"));
  auto metadata = codec::parse_upload_metadata(metadata_header);
  if (!metadata) return tl::unexpected(fail(400, "upload-metadata can't be read"));
  auto upload = std::make_unique<Upload>();
  upload->id = codec::hex(codec::random_bytes(16));
  upload->user = user;
  upload->length = *length;
  if (auto node_id = metadata->find("node"); node_id != metadata->end()) {
    auto node = writable(user, node_id->second);
    if (!node) return tl::unexpected(node.error());
    if ((*node)->kind != Kind::file) return tl::unexpected(fail(403, "only files can be saved over"));
    upload->save = true;
    upload->node = node_id->second;
    if (auto expect = metadata->find("expect"); expect != metadata->end()) {
      upload->expect = expect->second;
      // Refused before any byte travels; checked again when the last byte lands.
      if (expect->second != (*node)->versions.back().id) return tl::unexpected(fail(409, text::CHANGED_ELSEWHERE));
    }
  } else {
    auto name = metadata->find("filename");
    if (name == metadata->end()) return tl::unexpected(fail(400, "upload-metadata needs a filename"));
    auto checked = check_name(name->second);
    if (!checked) return tl::unexpected(checked.error());
    upload->name = name->second;
    if (auto parent = query.find("parent_id"); parent != query.end()) {
      upload->dest = Place::folder(parent->second);
    } else if (auto scope = query.find("scope"); scope != query.end() && scope->second == "personal") {
      upload->dest = Place::personal();
    } else if (scope != query.end() && scope->second == "shared") {
      upload->dest = Place::company_drive();
    } else {
      return tl::unexpected(fail(400, text::BAD_SCOPE));
    }
    auto to = target(user, upload->dest);
    if (!to) return tl::unexpected(to.error());
  }
  upload->file = data_dir_ / "uploads" / upload->id;
  {
    std::ofstream create(upload->file, std::ios::binary | std::ios::trunc);
    if (!create) return tl::unexpected(fail(500, text::DISK));
  }
  upload->sha = new_sha();
  UploadState state{upload->id, 0, upload->length, std::nullopt};
  Upload& stored = *(uploads_[upload->id] = std::move(upload));
  if (stored.length == 0) {
    auto node = finish_upload(stored);
    if (!node) return tl::unexpected(node.error());
    state.node_id = *node;
  }
  return state;
}

Result<Service::UploadState> Service::upload_state(const std::string& user, const std::string& upload_id) {
  std::lock_guard lock(mutex_);
  auto it = uploads_.find(upload_id);
  if (it == uploads_.end() || it->second->user != user) return tl::unexpected(fail(404, text::NO_SUCH_UPLOAD));
  const Upload& upload = *it->second;
  return UploadState{upload.id, upload.offset, upload.length, upload.result};
}

Result<Service::Patch> Service::begin_patch(const std::string& user, const std::string& upload_id,
                                            const std::string& offset_header, std::uint64_t content_length) {
  std::lock_guard lock(mutex_);
  auto it = uploads_.find(upload_id);
  if (it == uploads_.end() || it->second->user != user) return tl::unexpected(fail(404, text::NO_SUCH_UPLOAD));
  Upload& upload = *it->second;
  auto offset = codec::parse_u64(offset_header);
  if (!offset) return tl::unexpected(fail(400, "upload-offset is missing or not a number"));
  if (upload.busy) return tl::unexpected(fail(409, "another request is sending to this upload"));
  if (*offset != upload.offset) {
    return tl::unexpected(fail(409, "upload-offset " + std::to_string(*offset) + " is not the upload's offset " +
                                        std::to_string(upload.offset)));
  }
  if (content_length > upload.length - upload.offset) {
    return tl::unexpected(fail(413, "the chunk goes past the upload's length"));
  }
  upload.busy = true;
  return Patch{upload.id, upload.file, upload.offset, content_length};
}

bool Service::append(const Patch& patch, const char* data, std::size_t size) {
  // The upload is reserved for this request (busy), so its file and digest
  // are ours without the mutex.
  EVP_MD_CTX* sha = nullptr;
  {
    std::lock_guard lock(mutex_);
    sha = uploads_.at(patch.upload_id)->sha.get();
  }
  int fd = ::open(patch.file.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
  if (fd < 0) return false;
  std::size_t done = 0;
  while (done < size) {
    ssize_t n = ::write(fd, data + done, size - done);
    if (n <= 0) break;
    EVP_DigestUpdate(sha, data + done, std::size_t(n));
    done += std::size_t(n);
  }
  ::close(fd);
  // What was written was also hashed, so the file and the digest stay in
  // step even after a failed write; end_patch takes the file's size.
  return done == size;
}

Result<Service::UploadState> Service::end_patch(const Patch& patch) {
  std::lock_guard lock(mutex_);
  Upload& upload = *uploads_.at(patch.upload_id);
  upload.busy = false;
  std::error_code ec;
  std::uint64_t size = fs::file_size(upload.file, ec);
  if (ec) return tl::unexpected(fail(500, text::DISK));
  upload.offset = size;
  if (upload.offset == upload.length && !upload.result) {
    if (upload.failed) return tl::unexpected(*upload.failed);
    auto node = finish_upload(upload);
    if (!node) return tl::unexpected(node.error());
  }
  return UploadState{upload.id, upload.offset, upload.length, upload.result};
}

Result<std::string> Service::finish_upload(Upload& upload) {
  Version version;
  version.id = codec::id("v_");
  version.blob = data_dir_ / "blobs" / version.id;
  version.size = upload.length;
  auto failed = [&](Error error) {
    upload.failed = error;
    return tl::unexpected(std::move(error));
  };
  Node* node = nullptr;
  Target to;
  if (upload.save) {
    auto found = writable(upload.user, upload.node);
    if (!found) return failed(found.error());
    node = *found;
    if (upload.expect && *upload.expect != node->versions.back().id) return failed(fail(409, text::CHANGED_ELSEWHERE));
  } else {
    auto place = target(upload.user, upload.dest);
    if (!place) return failed(place.error());
    to = *place;
  }
  version.hash = finish_sha(upload.sha.get());
  std::error_code ec;
  fs::rename(upload.file, version.blob, ec);
  if (ec) return failed(fail(500, text::DISK));
  if (upload.save) {
    auto before = audience(*node);
    node->versions.push_back(std::move(version));
    node->metadata_version = next_metadata_version();
    record(node->id, std::move(before));
    upload.result = node->id;
  } else {
    Node fresh;
    fresh.id = codec::id("n_");
    fresh.parent_id = to.parent ? std::optional(to.parent->id) : std::nullopt;
    fresh.kind = Kind::file;
    fresh.mime = mime_for(upload.name);
    fresh.name = upload.name;
    fresh.owner = upload.user;
    fresh.company = to.company;
    fresh.versions.push_back(std::move(version));
    upload.result = insert(std::move(fresh)).id;
  }
  return *upload.result;
}

}  // namespace korvane_workspace
