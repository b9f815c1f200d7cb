/*
 * Keeps the state of a file-sharing service (people, sign-in secrets, a tree of nodes, uploads and
 * a change feed) in memory maps, mirrored row by row into a database, with file contents as blobs
 * on disk. Methods that touch the maps first take a Locked, which holds the mutex and commits the
 * pending rows when it goes. A change is made in memory, written by a save_ helper and then
 * recorded as an event for those who could or can see the node; changes() replays these events
 * from an anchor. access_of decides what a user may see, and visible, writable and target build on
 * it. An upload goes through create_upload, begin_patch, append and end_patch, and finish_upload
 * turns it into a version. load rebuilds the maps at start and clears leftover files.
 */
#include "service.h"

#include "codec.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <utf8proc.h>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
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
constexpr const char* NAME_NOT_UTF8 = "a name must be valid UTF-8";
constexpr const char* NAME_CONTROL = "a name can't contain control characters";
constexpr const char* NAME_TOO_LONG = "a name can't be longer than 255 bytes";
constexpr const char* UPLOAD_TOO_LARGE = "upload-length is over the service's limit";
constexpr const char* SIGN_IN_FAILED = "that name and password don't match";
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
  // Reached when the value is none of the three, as a cast from a stored integer could give; the
  // weakest access is reported then.
  return "viewer";
}

namespace {

const std::string CLIENT_ID = "korvane-desktop";
const std::string REDIRECT_URI = "korvane://oauth";
// The largest page a reader of the change feed can ask for: limit=5000 is cut to 1000, and leaving
// limit out gives DEFAULT_LIMIT.
constexpr std::uint64_t MAX_LIMIT = 1000;
constexpr std::uint64_t DEFAULT_LIMIT = 500;
constexpr std::size_t NAME_BYTES = 255;
// The count isn't stored beside the hash, so changing it makes every password stored before stop
// matching.
constexpr int PASSWORD_ROUNDS = 100000;
constexpr auto WEB_SESSION_LIFE = std::chrono::hours(24 * 14);

// Counts the clock's own ticks since its epoch, so a time goes through the database without
// rounding. time_point::max(), used for refresh tokens, comes back unchanged through from_stamp.
std::int64_t stamp(std::chrono::system_clock::time_point at) {
  return std::int64_t(at.time_since_epoch().count());
}
std::chrono::system_clock::time_point from_stamp(std::int64_t value) {
  return std::chrono::system_clock::time_point(std::chrono::system_clock::duration(value));
}

// Gives "salt:hash", both in hex, so the salt needed to repeat the computation travels with the
// result. A 16-byte salt makes 32 + 1 + 64 = 97 characters.
std::string hash_password(const std::string& password, const std::string& salt) {
  unsigned char out[32];
  PKCS5_PBKDF2_HMAC(password.data(), int(password.size()), reinterpret_cast<const unsigned char*>(salt.data()),
                    int(salt.size()), PASSWORD_ROUNDS, EVP_sha256(), sizeof out, out);
  return codec::hex(salt) + ":" + codec::hex(std::string_view(reinterpret_cast<const char*>(out), sizeof out));
}

// Takes the salt out of the stored text, hashes the given password with it and compares the two
// whole texts. A stored value without a colon, or an empty password, doesn't match.
bool password_matches(const std::string& stored, const std::string& password) {
  auto colon = stored.find(':');
  if (colon == std::string::npos || password.empty()) return false;
  std::string salt;
  // Turns each pair of hex digits before the colon into one byte: with the colon at 32, i runs
  // from 0 to 30 and gives 16 bytes.
  for (std::size_t i = 0; i + 1 < colon; i += 2) salt += char(std::stoi(stored.substr(i, 2), nullptr, 16));
  std::string again = hash_password(password, salt);
  // CRYPTO_memcmp reads the same number of bytes from both sides, so the sizes are compared first.
  // Its running time doesn't depend on where the first difference is.
  return again.size() == stored.size() && CRYPTO_memcmp(again.data(), stored.data(), again.size()) == 0;
}

// IF NOT EXISTS leaves a table that is already there as it is, so a column added here doesn't
// reach an existing database. Secrets and codes are keyed by the hash of the secret. uploads has
// no offset column, because load takes the offset from the size of the upload's file.
const char* const SCHEMA = R"(
CREATE TABLE IF NOT EXISTS meta(key TEXT PRIMARY KEY, value TEXT NOT NULL);
CREATE TABLE IF NOT EXISTS users(id TEXT PRIMARY KEY, seq INTEGER NOT NULL, name TEXT NOT NULL,
  company_access INTEGER NOT NULL, anchor_epoch INTEGER NOT NULL, password TEXT NOT NULL, one_click INTEGER NOT NULL);
CREATE TABLE IF NOT EXISTS nodes(id TEXT PRIMARY KEY, parent_id TEXT, kind INTEGER NOT NULL, name TEXT NOT NULL,
  owner TEXT NOT NULL, company INTEGER NOT NULL, mime TEXT NOT NULL, metadata_version TEXT NOT NULL,
  trashed INTEGER NOT NULL);
CREATE TABLE IF NOT EXISTS versions(node_id TEXT NOT NULL, seq INTEGER NOT NULL, id TEXT NOT NULL,
  size INTEGER NOT NULL, hash TEXT NOT NULL, PRIMARY KEY(node_id, seq));
CREATE TABLE IF NOT EXISTS shares(node_id TEXT NOT NULL, user_id TEXT NOT NULL, access INTEGER NOT NULL,
  PRIMARY KEY(node_id, user_id));
CREATE TABLE IF NOT EXISTS secrets(kind TEXT NOT NULL, key TEXT NOT NULL, user TEXT NOT NULL,
  expires INTEGER NOT NULL, family TEXT NOT NULL, used INTEGER NOT NULL, PRIMARY KEY(kind, key));
CREATE TABLE IF NOT EXISTS codes(key TEXT PRIMARY KEY, user TEXT NOT NULL, challenge TEXT NOT NULL,
  redirect_uri TEXT NOT NULL, expires INTEGER NOT NULL, used INTEGER NOT NULL, family TEXT NOT NULL);
CREATE TABLE IF NOT EXISTS events(position INTEGER PRIMARY KEY, type INTEGER NOT NULL, node TEXT NOT NULL,
  audience TEXT NOT NULL);
CREATE TABLE IF NOT EXISTS uploads(id TEXT PRIMARY KEY, user TEXT NOT NULL, length INTEGER NOT NULL,
  save INTEGER NOT NULL, parent_id TEXT, company INTEGER NOT NULL, name TEXT NOT NULL, node TEXT NOT NULL,
  expect TEXT, result TEXT, failed_status INTEGER, failed_message TEXT, touched INTEGER NOT NULL);
)";

// Writes `bytes` to `path` under a temporary name first, so the path holds
// either nothing or the whole contents.
bool write_file(const fs::path& path, std::string_view bytes) {
  fs::path temp = path;
  temp += ".tmp";
  {
    std::ofstream file(temp, std::ios::binary | std::ios::trunc);
    file.write(bytes.data(), std::streamsize(bytes.size()));
    file.close();
    // Tested after close, so that a failed open, a short write and a failed flush all show up
    // here, before the rename gives the file its final name.
    if (!file) return false;
  }
  std::error_code ec;
  fs::rename(temp, path, ec);
  return !ec;
}

// Lets a unique_ptr own the OpenSSL digest context, so that an Upload frees its running digest
// when it goes.
struct ShaDeleter {
  void operator()(EVP_MD_CTX* ctx) const { EVP_MD_CTX_free(ctx); }
};
using Sha = std::unique_ptr<EVP_MD_CTX, ShaDeleter>;

// Throws instead of returning an empty pointer, so callers can use the context without checking
// it.
Sha new_sha() {
  Sha sha(EVP_MD_CTX_new());
  if (!sha || EVP_DigestInit_ex(sha.get(), EVP_sha256(), nullptr) != 1) throw std::runtime_error("SHA-256");
  return sha;
}

// Ends the running digest: call it once per context, after the last byte, since a finished context
// takes no more data until it is initialised again.
std::string finish_sha(EVP_MD_CTX* ctx) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_DigestFinal_ex(ctx, digest, &len);
  return codec::hex(std::string_view(reinterpret_cast<const char*>(digest), len));
}

// Chooses the type from the letters after the last dot, whatever their case: "Report.PDF" gives
// "pdf" and so application/pdf. A name without a dot, one that ends in a dot, or an ending not in
// the table gives application/octet-stream.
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

// Indexed by the integer value of Kind, so the texts must stay in the enum's order and the
// argument must be from 0 to 4. The same integers are stored in the nodes table.
const char* kind_text(int kind) {
  static const char* const TEXTS[] = {"folder", "file", "doc", "sheet", "slides"};
  return TEXTS[kind];
}

// Packs user, epoch and position, separated by newlines, into one opaque word. For user "u_1",
// epoch 0 and position 7 the text inside is "u_1", "0" and "7" on three lines. The position is the
// index of the first event not read yet. changes() takes this apart again, so the two must agree
// on the format.
std::string anchor_text(const std::string& user, std::uint64_t epoch, std::uint64_t position) {
  return "a" + codec::base64url(user + "\n" + std::to_string(epoch) + "\n" + std::to_string(position));
}

// Folders first, then by name: a stable order for people and tests alike.
void sort_listing(nlohmann::json& items) {
  std::sort(items.begin(), items.end(), [](const nlohmann::json& a, const nlohmann::json& b) {
    bool fa = a["kind"] == "folder";
    bool fb = b["kind"] == "folder";
    if (fa != fb) return fa;
    // Compares bytes, not letters of a language, so "Zebra" comes before "apple".
    return a["name"].get_ref<const std::string&>() < b["name"].get_ref<const std::string&>();
  });
}

}  // namespace

// One upload from its creation until sweep_uploads drops it, which is some time after it became a
// file, so that a repeated request can still be answered. Its file and its digest cover the same
// bytes, which lets finish_upload name the hash without reading the file again.
struct Service::Upload {
  std::string id;
  std::string user;
  std::uint64_t length = 0;
  // Bytes received so far, equal to the size of the file while the upload is open. It isn't stored
  // in the database.
  std::uint64_t offset = 0;
  // Set by begin_patch and cleared by end_patch. While it is set, another PATCH is refused and
  // sweep_uploads leaves the upload alone. It isn't stored, so a restart releases the upload.
  bool busy = false;
  bool save = false;
  // Where a new file goes; a save over an existing file uses node instead.
  Place dest;
  std::string name;                    // new files
  std::string node;                    // saves
  std::optional<std::string> expect;   // saves
  fs::path file;
  // SHA-256 of the bytes received so far, fed by append and closed by finish_upload.
  Sha sha;
  std::optional<std::string> result;   // node id once it became a file
  std::optional<Error> failed;         // why finishing it failed
  Clock::time_point touched;           // last created or sent to
};

Service::Locked::Locked(Service& service) : service_(service), lock_(service.mutex_) {}

// The body of a destructor runs before the members are destroyed, so the commit happens while
// lock_ still holds the mutex. All rows written under one Locked are therefore committed together,
// before another thread can change the state.
Service::Locked::~Locked() {
  // A store that can't take the change leaves it in memory only; the
  // next start then reads the last state that was written.
  if (service_.db_) service_.db_->commit();
}

// The folders come first because the database file is created inside data_dir_. load needs no
// lock, as no other thread can know the object yet.
Service::Service(fs::path data_dir, const Options& options) : data_dir_(std::move(data_dir)), options_(options) {
  fs::create_directories(data_dir_ / "blobs");
  fs::create_directories(data_dir_ / "uploads");
  db_ = std::make_unique<Db>(data_dir_ / "workspace.db");
  db_->exec(SCHEMA);
  load();
}

Service::~Service() = default;

// Reads the tables in an order that matters: nodes before versions and shares, which are attached
// to them, and users before meta, which names one of them. The clean-up of files at the end needs
// both nodes_ and uploads_ complete, or it would delete contents still in use.
void Service::load() {
  {
    // seq brings back the order in which users were added, which user_order_ keeps and web_sign_in
    // and users() follow.
    Stmt q(*db_, "SELECT id, name, company_access, anchor_epoch, password, one_click FROM users ORDER BY seq");
    while (q.step()) {
      User user;
      user.name = q.text(1);
      user.company_access = Access(q.integer(2));
      user.anchor_epoch = std::uint64_t(q.integer(3));
      user.password = q.text(4);
      user.one_click = q.integer(5) != 0;
      users_[q.text(0)] = user;
      user_order_.push_back(q.text(0));
    }
  }
  {
    Stmt q(*db_, "SELECT id, parent_id, kind, name, owner, company, mime, metadata_version, trashed FROM nodes");
    while (q.step()) {
      Node node;
      node.id = q.text(0);
      node.parent_id = q.maybe_text(1);
      node.kind = Kind(q.integer(2));
      node.name = q.text(3);
      node.owner = q.text(4);
      node.company = q.integer(5) != 0;
      node.mime = q.text(6);
      node.metadata_version = q.text(7);
      node.trashed = q.integer(8) != 0;
      // Takes the number after the "m" and keeps the highest one seen. If the newest stored
      // version is "m12", the next one is "m13"; without this a restart would hand out old
      // versions again. The size check keeps an empty text away from stoull.
      if (node.metadata_version.size() > 1) {
        metadata_counter_ = std::max<std::uint64_t>(metadata_counter_, std::stoull(node.metadata_version.substr(1)));
      }
      nodes_[node.id] = std::move(node);
    }
  }
  {
    // Sorted by seq so that versions.back() is the newest version, which the rest of the code
    // relies on.
    Stmt q(*db_, "SELECT node_id, id, size, hash FROM versions ORDER BY node_id, seq");
    while (q.step()) {
      auto it = nodes_.find(q.text(0));
      if (it == nodes_.end()) continue;
      // The path of the blob is made from the version's id and not stored, so the data folder can
      // be moved as a whole.
      Version version{q.text(1), data_dir_ / "blobs" / q.text(1), std::uint64_t(q.integer(2)), q.text(3)};
      it->second.versions.push_back(std::move(version));
    }
  }
  {
    Stmt q(*db_, "SELECT node_id, user_id, access FROM shares");
    while (q.step()) {
      if (auto it = nodes_.find(q.text(0)); it != nodes_.end()) it->second.shares[q.text(1)] = Access(q.integer(2));
    }
  }
  {
    Stmt q(*db_, "SELECT kind, key, user, expires, family, used FROM secrets");
    // One table holds five kinds of secrets; the kind says which map a row belongs to. The names
    // must match those passed to save_secret, as a row of an unknown kind is skipped.
    std::map<std::string, std::map<std::string, Secret>*> tables = {
        {"session", &sessions_}, {"refresh", &refresh_}, {"access", &access_}, {"engine", &engine_}, {"web", &web_}};
    while (q.step()) {
      auto table = tables.find(q.text(0));
      if (table == tables.end()) continue;
      Secret secret = make_secret(q.text(2), from_stamp(q.integer(3)), q.text(4));
      secret.used = q.integer(5) != 0;
      (*table->second)[q.text(1)] = secret;
    }
  }
  {
    Stmt q(*db_, "SELECT key, user, challenge, redirect_uri, expires, used, family FROM codes");
    while (q.step()) {
      codes_[q.text(0)] = Code{q.text(1), q.text(2), q.text(3), from_stamp(q.integer(4)), q.integer(5) != 0, q.text(6)};
    }
  }
  {
    // The index in events_ is the event's position, and clients hold positions in their anchors,
    // so the rows must come back in order.
    Stmt q(*db_, "SELECT type, node, audience FROM events ORDER BY position");
    while (q.step()) {
      Event event;
      event.type = Event::Type(q.integer(0));
      event.node = q.text(1);
      // Text that can't be parsed gives a value that is not an array instead of an exception. The
      // event is still added, with no audience, so that those after it keep their positions.
      Json audience = Json::parse(q.text(2), nullptr, false);
      if (audience.is_array()) {
        for (const auto& user : audience) {
          if (user.is_string()) event.audience.insert(user.get<std::string>());
        }
      }
      events_.push_back(std::move(event));
    }
  }
  {
    Stmt q(*db_, "SELECT key, value FROM meta");
    while (q.step()) {
      std::string key = q.text(0);
      if (key == "sign_in_user" && users_.count(q.text(1))) sign_in_user_ = q.text(1);
      if (key == "deny_sign_in") deny_sign_in_ = q.text(1) == "1";
    }
  }
  // The option decides at each start; the admin channel can change it after.
  approve_sign_in_ = options_.approve_sign_in;
  {
    Stmt q(*db_,
           "SELECT id, user, length, save, parent_id, company, name, node, expect, result, failed_status, "
           "failed_message, touched FROM uploads");
    // Ids of uploads whose file is gone. Their rows are deleted after the loop, when the query is
    // no longer being stepped through the same table.
    std::vector<std::string> lost;
    while (q.step()) {
      auto upload = std::make_unique<Upload>();
      upload->id = q.text(0);
      upload->user = q.text(1);
      upload->length = std::uint64_t(q.integer(2));
      upload->save = q.integer(3) != 0;
      upload->dest = Place{q.maybe_text(4), q.integer(5) != 0};
      upload->name = q.text(6);
      upload->node = q.text(7);
      upload->expect = q.maybe_text(8);
      upload->result = q.maybe_text(9);
      // The message being present is what marks a failed upload; save_upload writes null to both
      // columns otherwise.
      if (auto message = q.maybe_text(11)) upload->failed = Error{int(q.integer(10)), *message};
      upload->touched = from_stamp(q.integer(12));
      upload->file = data_dir_ / "uploads" / upload->id;
      upload->sha = new_sha();
      // The file of a finished upload has been moved to the blobs, so there is nothing to read and
      // its offset is simply its length.
      if (!upload->result) {
        // The file holds every byte received: its size is the offset, and
        // the digest is taken again from it.
        std::ifstream file(upload->file, std::ios::binary);
        if (!file) {
          lost.push_back(upload->id);
          continue;
        }
        std::vector<char> chunk(1 << 16);
        std::uint64_t size = 0;
        // The last read usually fails for lack of bytes but still delivers some, hence the look at
        // gcount. A file of 150000 bytes comes as 65536, 65536 and 18928, and the next read gives
        // 0 and ends the loop.
        while (file.read(chunk.data(), std::streamsize(chunk.size())) || file.gcount() > 0) {
          EVP_DigestUpdate(upload->sha.get(), chunk.data(), std::size_t(file.gcount()));
          size += std::uint64_t(file.gcount());
        }
        // Kept at or below length, because begin_patch subtracts the offset from the length in
        // unsigned numbers.
        upload->offset = std::min(size, upload->length);
      } else {
        upload->offset = upload->length;
      }
      uploads_[upload->id] = std::move(upload);
    }
    for (const auto& id : lost) Stmt(*db_, "DELETE FROM uploads WHERE id = ?").bind(1, id).run();
  }
  // What a kill left behind outside any commit: contents of versions that
  // were never recorded, half-written temporary files.
  std::set<std::string> known;
  // A blob is named after its version's id, so the ids in use are also the file names to keep.
  // Temporary files end in ".tmp" and so don't match.
  for (const auto& [id, node] : nodes_) {
    for (const auto& version : node.versions) known.insert(version.id);
  }
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(data_dir_ / "blobs", ec)) {
    if (!known.count(entry.path().filename().string())) fs::remove(entry.path(), ec);
  }
  for (const auto& entry : fs::directory_iterator(data_dir_ / "uploads", ec)) {
    auto it = uploads_.find(entry.path().filename().string());
    // A file is kept just for an upload that is still open; a finished one has no more use for a
    // file here.
    if (it == uploads_.end() || it->second->result) fs::remove(entry.path(), ec);
  }
}

// The user must be in users_ and user_order_ already: at() throws for an unknown id, and seq is
// the user's place in the list, 2 for the third user added. Like the other save_ helpers it starts
// a transaction and leaves the commit to Locked.
void Service::save_user(const std::string& id) {
  db_->begin();
  const User& user = users_.at(id);
  auto seq = std::find(user_order_.begin(), user_order_.end(), id) - user_order_.begin();
  Stmt(*db_, "INSERT OR REPLACE INTO users(id, seq, name, company_access, anchor_epoch, password, one_click) "
             "VALUES(?, ?, ?, ?, ?, ?, ?)")
      .bind(1, id)
      .bind(2, std::int64_t(seq))
      .bind(3, user.name)
      .bind(4, std::int64_t(user.company_access))
      .bind(5, std::int64_t(user.anchor_epoch))
      .bind(6, user.password)
      .bind(7, std::int64_t(user.one_click))
      .run();
}

// Writes a node with its versions and shares from memory. Call it after the node has been changed
// and before the lock goes, or the change is lost at the next start.
void Service::save_node(const std::string& id) {
  db_->begin();
  const Node& node = nodes_.at(id);
  Stmt(*db_, "INSERT OR REPLACE INTO nodes(id, parent_id, kind, name, owner, company, mime, metadata_version, trashed) "
             "VALUES(?, ?, ?, ?, ?, ?, ?, ?, ?)")
      .bind(1, id)
      .bind(2, node.parent_id)
      .bind(3, std::int64_t(node.kind))
      .bind(4, node.name)
      .bind(5, node.owner)
      .bind(6, std::int64_t(node.company))
      .bind(7, node.mime)
      .bind(8, node.metadata_version)
      .bind(9, std::int64_t(node.trashed))
      .run();
  // A version doesn't change once it is in the list and new ones go on the end, so rows already
  // stored are left alone and just the new ones are inserted.
  for (std::size_t i = 0; i < node.versions.size(); ++i) {
    Stmt(*db_, "INSERT OR IGNORE INTO versions(node_id, seq, id, size, hash) VALUES(?, ?, ?, ?, ?)")
        .bind(1, id)
        .bind(2, std::int64_t(i))
        .bind(3, node.versions[i].id)
        .bind(4, std::int64_t(node.versions[i].size))
        .bind(5, node.versions[i].hash)
        .run();
  }
  // Shares can be changed in place, so their rows are dropped and written again from the map.
  Stmt(*db_, "DELETE FROM shares WHERE node_id = ?").bind(1, id).run();
  for (const auto& [user, access] : node.shares) {
    Stmt(*db_, "INSERT INTO shares(node_id, user_id, access) VALUES(?, ?, ?)")
        .bind(1, id)
        .bind(2, user)
        .bind(3, std::int64_t(access))
        .run();
  }
}

// Makes the stored row follow the map: a key that is in the table is written, one that is not is
// deleted. Change the map first, then call this, also to remove a secret. The key is the hash that
// key() gives, not the secret.
void Service::save_secret(const char* kind, const std::map<std::string, Secret>& table, const std::string& key) {
  db_->begin();
  auto it = table.find(key);
  if (it == table.end()) {
    Stmt(*db_, "DELETE FROM secrets WHERE kind = ? AND key = ?").bind(1, kind).bind(2, key).run();
    return;
  }
  Stmt(*db_, "INSERT OR REPLACE INTO secrets(kind, key, user, expires, family, used) VALUES(?, ?, ?, ?, ?, ?)")
      .bind(1, kind)
      .bind(2, key)
      .bind(3, it->second.user)
      .bind(4, stamp(it->second.expires))
      .bind(5, it->second.family)
      .bind(6, std::int64_t(it->second.used))
      .run();
}

void Service::save_code(const std::string& key) {
  db_->begin();
  const Code& code = codes_.at(key);
  Stmt(*db_, "INSERT OR REPLACE INTO codes(key, user, challenge, redirect_uri, expires, used, family) "
             "VALUES(?, ?, ?, ?, ?, ?, ?)")
      .bind(1, key)
      .bind(2, code.user)
      .bind(3, code.challenge)
      .bind(4, code.redirect_uri)
      .bind(5, stamp(code.expires))
      .bind(6, std::int64_t(code.used))
      .bind(7, code.family)
      .run();
}

// Stores the audience as it was decided when the event was made, as a JSON array of user ids, so a
// later change of access doesn't alter who is told.
void Service::save_event(std::uint64_t position) {
  db_->begin();
  const Event& event = events_.at(position);
  Json audience = Json::array();
  for (const auto& user : event.audience) audience.push_back(user);
  Stmt(*db_, "INSERT OR REPLACE INTO events(position, type, node, audience) VALUES(?, ?, ?, ?)")
      .bind(1, std::int64_t(position))
      .bind(2, std::int64_t(event.type))
      .bind(3, event.node)
      .bind(4, audience.dump())
      .run();
}

// Works like save_secret: an upload no longer in uploads_ has its row deleted. The offset and the
// busy mark are left out on purpose, since load finds the offset in the file and no request
// outlives a restart.
void Service::save_upload(const std::string& id) {
  db_->begin();
  auto it = uploads_.find(id);
  if (it == uploads_.end()) {
    Stmt(*db_, "DELETE FROM uploads WHERE id = ?").bind(1, id).run();
    return;
  }
  const Upload& u = *it->second;
  Stmt q(*db_,
         "INSERT OR REPLACE INTO uploads(id, user, length, save, parent_id, company, name, node, expect, result, "
         "failed_status, failed_message, touched) VALUES(?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)");
  q.bind(1, id)
      .bind(2, u.user)
      .bind(3, std::int64_t(u.length))
      .bind(4, std::int64_t(u.save))
      .bind(5, u.dest.parent_id)
      .bind(6, std::int64_t(u.dest.company))
      .bind(7, u.name)
      .bind(8, u.node)
      .bind(9, u.expect)
      .bind(10, u.result);
  if (u.failed) {
    q.bind(11, std::int64_t(u.failed->status)).bind(12, u.failed->message);
  } else {
    q.bind_null(11).bind_null(12);
  }
  q.bind(13, stamp(u.touched)).run();
}

void Service::save_meta() {
  db_->begin();
  auto put = [&](const char* key, const std::string& value) {
    Stmt(*db_, "INSERT OR REPLACE INTO meta(key, value) VALUES(?, ?)").bind(1, key).bind(2, value).run();
  };
  put("sign_in_user", sign_in_user_.value_or(""));
  put("deny_sign_in", deny_sign_in_ ? "1" : "0");
  put("approve_sign_in", approve_sign_in_ ? "1" : "0");
}

// Abandoned uploads go, with their bytes.
void Service::sweep_uploads() {
  // Called from create_upload and upload_state; there is no timer. A finished upload goes the same
  // way once it has been idle for upload_life; its file has moved by then, and the error from
  // removing it is ignored.
  auto now = Clock::now();
  for (auto it = uploads_.begin(); it != uploads_.end();) {
    Upload& upload = *it->second;
    // A busy upload is skipped whatever its age, as append uses its file and digest without the
    // mutex.
    if (upload.busy || now - upload.touched < options_.upload_life) {
      ++it;
      continue;
    }
    std::error_code ec;
    fs::remove(upload.file, ec);
    // The id is copied before erase destroys the entry. save_upload then finds no upload of that
    // id and deletes its row.
    std::string id = it->first;
    it = uploads_.erase(it);
    save_upload(id);
  }
}

Service::Secret Service::make_secret(std::string user, Clock::time_point expires, std::string family) {
  Secret secret;
  secret.user = std::move(user);
  secret.expires = expires;
  secret.family = std::move(family);
  return secret;
}

Error Service::fail(int status, std::string message) const { return Error{status, std::move(message)}; }

// The maps and the database hold this hash, not the secret, so a secret can be told just once,
// when it is made. Every lookup hashes what the client presents and searches for that.
std::string Service::key(const std::string& secret) const { return codec::hex(codec::sha256(secret)); }

// ---------------------------------------------------------------- users

Result<std::string> Service::add_user(const std::string& name, const std::string& password, bool one_click) {
  Locked lock(*this);
  // People go through check_text and not check_name, so a person's name may contain "/".
  auto checked = check_text(name);
  if (!checked) return tl::unexpected(checked.error());
  std::string id = codec::id("u_");
  User user;
  user.name = name;
  if (!password.empty()) user.password = hash_password(password, codec::random_bytes(16));
  user.one_click = one_click;
  users_[id] = user;
  // Must come before save_user, which looks up the user's place in this list.
  user_order_.push_back(id);
  save_user(id);
  // The first user added becomes the one that authorize signs in until set_sign_in_user names
  // another.
  if (!sign_in_user_) {
    sign_in_user_ = id;
    save_meta();
  }
  return id;
}

bool Service::has_users() {
  Locked lock(*this);
  return !users_.empty();
}

Result<std::string> Service::new_session(const std::string& user) {
  Locked lock(*this);
  if (!users_.count(user)) return tl::unexpected(fail(404, "no such user"));
  std::string session = codec::token();
  sessions_[key(session)] = make_secret(user);
  save_secret("session", sessions_, key(session));
  return session;
}

Result<std::string> Service::new_refresh_token(const std::string& user) {
  Locked lock(*this);
  if (!users_.count(user)) return tl::unexpected(fail(404, "no such user"));
  // Starts a family of its own, so revoking it touches no other sign-in of this user.
  return issue_refresh(user, codec::id("f_"));
}

Result<void> Service::set_sign_in_user(const std::string& user) {
  Locked lock(*this);
  if (!users_.count(user)) return tl::unexpected(fail(404, "no such user"));
  sign_in_user_ = user;
  save_meta();
  return {};
}

void Service::set_deny_sign_in(bool deny) {
  Locked lock(*this);
  deny_sign_in_ = deny;
  save_meta();
}

void Service::set_approve_sign_in(bool approve) {
  Locked lock(*this);
  approve_sign_in_ = approve;
  save_meta();
}

// Deletes by user in both places with one statement, rather than calling save_secret for each key
// that was erased.
void Service::expire_sessions(const std::string& user) {
  Locked lock(*this);
  std::erase_if(sessions_, [&](const auto& kv) { return kv.second.user == user; });
  db_->begin();
  Stmt(*db_, "DELETE FROM secrets WHERE kind = 'session' AND user = ?").bind(1, user).run();
}

// Ends the short-lived tokens and leaves refresh tokens and sessions alone, so a client can get a
// new access token with the refresh token it has.
void Service::expire_access_tokens(const std::string& user) {
  Locked lock(*this);
  std::erase_if(access_, [&](const auto& kv) { return kv.second.user == user; });
  std::erase_if(engine_, [&](const auto& kv) { return kv.second.user == user; });
  db_->begin();
  Stmt(*db_, "DELETE FROM secrets WHERE kind IN ('access', 'engine') AND user = ?").bind(1, user).run();
}

// Raising the epoch makes changes() answer 410 to every anchor given to this user before, so the
// client has to start its feed over. An unknown user is ignored.
void Service::expire_anchors(const std::string& user) {
  Locked lock(*this);
  if (auto it = users_.find(user); it != users_.end()) {
    ++it->second.anchor_epoch;
    save_user(user);
  }
}

// Adds an event without a node; it sets "resync" on the page that reads past it and takes no room
// in the page's limit.
void Service::feed_resync(const std::string& user) {
  Locked lock(*this);
  push_event(Event{Event::Type::resync, {}, {user}});
}

void Service::feed_look_again(const std::string& user, const std::string& node) {
  Locked lock(*this);
  push_event(Event{Event::Type::look_again, node, {user}});
}

// Caps feed pages below what the client asks for; 0 means no cap. It is held in memory and gone
// after a restart.
void Service::set_feed_page_limit(std::uint64_t limit) {
  Locked lock(*this);
  feed_page_limit_ = limit;
}

// The entry waits in memory and goes out at the head of the user's next page read with an anchor,
// once. A first read without an anchor leaves it waiting.
void Service::feed_repeat(const std::string& user, Json entry) {
  Locked lock(*this);
  repeats_[user].push_back(std::move(entry));
}

// Sets what the user may do in the company drive where neither ownership nor a share decides. The
// events go to this user alone, as nobody else's view changes.
Result<void> Service::set_company_access(const std::string& user, Access access) {
  Locked lock(*this);
  auto it = users_.find(user);
  if (it == users_.end()) return tl::unexpected(fail(404, "no such user"));
  std::vector<std::string> company;
  for (auto& [id, node] : nodes_) {
    if (node.company) company.push_back(id);
  }
  it->second.company_access = access;
  save_user(user);
  // The access value of every company node changes for this user.
  for (const auto& id : company) push_event(Event{Event::Type::node, id, {user}});
  return {};
}

Result<void> Service::share(const std::string& node_id, const std::string& user, Access access) {
  Locked lock(*this);
  if (!users_.count(user)) return tl::unexpected(fail(404, "no such user"));
  Node* node = find(node_id);
  if (!node || node->trashed) return tl::unexpected(fail(404, text::NOT_FOUND));
  // Replaces an earlier share with the same user, so this can lower access as well as raise it.
  node->shares[user] = access;
  save_node(node_id);
  // Only this user's view changes, for the node and everything under it.
  for (const auto& id : subtree(node_id)) push_event(Event{Event::Type::node, id, {user}});
  return {};
}

// ---------------------------------------------------------------- sign-in

std::string Service::issue_refresh(const std::string& user, const std::string& family) {
  std::string token = codec::token();
  refresh_[key(token)] = make_secret(user, Clock::time_point::max(), family);
  save_secret("refresh", refresh_, key(token));
  return token;
}

// Makes the pair a client gets on each successful grant: an access token with a limited life, and
// a refresh token in the given family that replaces the one just used, if there was one.
Service::Json Service::tokens_for(const std::string& user, const std::string& family) {
  std::string access = codec::token();
  access_[key(access)] = make_secret(user, Clock::now() + options_.access_token_life);
  save_secret("access", access_, key(access));
  std::string refresh = issue_refresh(user, family);
  return Json{{"access_token", access},
              {"refresh_token", refresh},
              {"token_type", "Bearer"},
              {"expires_in", options_.access_token_life.count()}};
}

// Marks the tokens as used instead of erasing them, so a later attempt with any of them is still
// recognised. It touches refresh tokens only: access tokens already handed out run to their own
// end.
void Service::revoke_family(const std::string& family) {
  for (auto& [k, secret] : refresh_) {
    if (secret.family == family && !secret.used) {
      secret.used = true;
      save_secret("refresh", refresh_, k);
    }
  }
}

// Three outcomes: an error to show without redirecting, an address to redirect to, or an empty
// optional, which means the user has to be asked and then approve called.
Result<std::optional<std::string>> Service::authorize(const Query& query) {
  Locked lock(*this);
  return sign_in_answer(query, std::nullopt, true);
}

Result<std::string> Service::approve(const Query& query, const std::string& user, bool allow) {
  Locked lock(*this);
  if (!users_.count(user)) return tl::unexpected(fail(401, text::SIGNED_OUT));
  auto answer = sign_in_answer(query, user, allow);
  if (!answer) return tl::unexpected(answer.error());
  // With a user given, sign_in_answer doesn't take the branch that returns an empty optional, so
  // the second dereference has a value.
  return **answer;
}

// The redirect that answers a sign-in request: checked in the same order
// whether the service answers by itself (no user) or the user chose.
Result<std::optional<std::string>> Service::sign_in_answer(const Query& query, const std::optional<std::string>& user,
                                                           bool allow) {
  auto get = [&](const char* name) -> std::optional<std::string> {
    auto it = query.find(name);
    if (it == query.end()) return std::nullopt;
    return it->second;
  };
  // Never redirect to an address we don't know.
  if (get("client_id") != CLIENT_ID) return tl::unexpected(fail(400, "unknown client_id"));
  if (get("redirect_uri") != REDIRECT_URI) return tl::unexpected(fail(400, "unknown redirect_uri"));
  // Built up in pieces: with state "abc" a good answer ends in "?state=abc&code=..." and a refusal
  // in "?state=abc&error=access_denied". The state goes back unchanged so the client can match the
  // answer to its request.
  std::string answer = REDIRECT_URI + "?";
  if (auto state = get("state")) answer += "state=" + codec::form_encode(*state) + "&";
  auto error = [&](const char* code) { return std::optional(answer + "error=" + code); };
  // From here on the client and its address are known, so a problem is reported through the
  // redirect and not as an HTTP error.
  if (deny_sign_in_) return error("access_denied");
  if (get("response_type") != "code") return error("unsupported_response_type");
  auto challenge = get("code_challenge");
  // Only the S256 method of PKCE is taken. A SHA-256 digest has 32 bytes, which is 43 characters
  // of base64url without padding, so another length can't be a challenge.
  if (get("code_challenge_method") != "S256" || !challenge || challenge->size() != 43 ||
      !codec::unbase64url(*challenge)) {
    return error("invalid_request");
  }
  std::string who;
  // A given user has seen the question and answered it, so approve_sign_in_ and sign_in_user_ play
  // no part here.
  if (user) {
    if (!allow) return error("access_denied");
    who = *user;
  } else {
    if (!approve_sign_in_) return std::optional<std::string>();  // the user is asked
    if (!sign_in_user_) return error("temporarily_unavailable");
    who = *sign_in_user_;
  }
  // The code itself leaves in the redirect and just its hash is kept. The family stays empty until
  // token() redeems the code.
  std::string code = codec::token();
  codes_[key(code)] = Code{.user = who, .challenge = *challenge, .redirect_uri = REDIRECT_URI, .expires = Clock::now() + options_.code_life, .used = false, .family = {}};
  save_code(key(code));
  return std::optional(answer + "code=" + code);
}

// Signs in on the web by one of two doors: a "user" id, for people marked one_click, or a name
// with a password. If "user" is there, name and password are ignored. The two doors give the same
// message on failure.
Result<std::string> Service::web_sign_in(const Query& form) {
  Locked lock(*this);
  auto get = [&](const char* name) {
    auto it = form.find(name);
    return it == form.end() ? std::string() : it->second;
  };
  std::optional<std::string> who;
  if (auto id = get("user"); !id.empty()) {
    auto it = users_.find(id);
    if (it == users_.end() || !it->second.one_click) return tl::unexpected(fail(401, text::SIGN_IN_FAILED));
    who = id;
  } else {
    std::string name = get("name");
    std::string password = get("password");
    // Names aren't unique, so each user with that name is tried, in the order they were added,
    // until the password fits one.
    for (const auto& id_ : user_order_) {
      const User& user = users_.at(id_);
      if (user.name == name && !user.password.empty() && password_matches(user.password, password)) {
        who = id_;
        break;
      }
    }
    if (!who) return tl::unexpected(fail(401, text::SIGN_IN_FAILED));
  }
  std::string secret = codec::token();
  web_[key(secret)] = make_secret(*who, Clock::now() + WEB_SESSION_LIFE);
  save_secret("web", web_, key(secret));
  return secret;
}

// Gives nothing for an empty, unknown or expired session and for a user who is no longer there. An
// expired entry is refused but not removed.
std::optional<Service::WebUser> Service::web_user(const std::string& web_session) {
  Locked lock(*this);
  if (web_session.empty()) return std::nullopt;
  auto it = web_.find(key(web_session));
  if (it == web_.end() || Clock::now() > it->second.expires) return std::nullopt;
  auto user = users_.find(it->second.user);
  if (user == users_.end()) return std::nullopt;
  return WebUser{user->first, user->second.name};
}

void Service::web_sign_out(const std::string& web_session) {
  Locked lock(*this);
  // The entry is erased first, so save_secret finds it gone and deletes the row.
  if (web_.erase(key(web_session))) save_secret("web", web_, key(web_session));
}

std::vector<std::pair<std::string, std::string>> Service::users() {
  Locked lock(*this);
  std::vector<std::pair<std::string, std::string>> out;
  for (const auto& id : user_order_) out.emplace_back(id, users_.at(id).name);
  return out;
}

Result<Service::Json> Service::find_path(const std::string& user, const std::string& path) {
  Locked lock(*this);
  if (!users_.count(user)) return tl::unexpected(fail(404, "no such user"));
  std::vector<std::string> names;
  // Splits at "/" and drops empty parts, so "/My drive//Reports/" gives "My drive" and "Reports".
  // The loop runs to at == size() because a name at the end of the path has no slash behind it.
  for (std::size_t at = 0; at <= path.size();) {
    auto slash = path.find('/', at);
    if (slash == std::string::npos) slash = path.size();
    if (slash > at) names.push_back(path.substr(at, slash - at));
    at = slash + 1;
  }
  // Decides which nodes count as the first level under the chosen top. It stays empty for an
  // unknown top, which the check below turns into a 400.
  std::function<bool(const Node&)> in_top;
  if (!names.empty() && names[0] == "My drive") {
    in_top = [&](const Node& n) { return !n.parent_id && !n.company && n.owner == user; };
  } else if (!names.empty() && names[0] == "Company drive") {
    in_top = [&](const Node& n) { return !n.parent_id && n.company; };
  } else if (!names.empty() && names[0] == "Shared with me") {
    // As shared_with_me: the tops of what others shared with the user.
    in_top = [&](const Node& n) {
      if (n.company || n.owner == user || !n.shares.count(user)) return false;
      Node* parent = n.parent_id ? find(*n.parent_id) : nullptr;
      return !(parent && access_of(user, *parent));
    };
  }
  if (!in_top || names.size() < 2) {
    return tl::unexpected(
        fail(400, "the path is \"My drive\", \"Company drive\" or \"Shared with me\", then names, split by /"));
  }
  const Node* at = nullptr;
  for (std::size_t i = 1; i < names.size(); ++i) {
    const Node* match = nullptr;
    // Goes through all nodes at each level, since two items in one folder may have the same name
    // and a second match has to be noticed. Items the user can't see, trashed ones among them,
    // don't count, so a trashed twin doesn't make a path ambiguous.
    for (const auto& [id, node] : nodes_) {
      if (node.name != names[i]) continue;
      if (at ? node.parent_id != at->id : !in_top(node)) continue;
      if (!access_of(user, node)) continue;
      if (match) return tl::unexpected(fail(409, "more than one item has that path"));
      match = &node;
    }
    if (!match) return tl::unexpected(fail(404, text::NOT_FOUND));
    at = match;
  }
  return to_json(*at, *access_of(user, *at));
}

std::vector<Service::WebUser> Service::one_click_users() {
  Locked lock(*this);
  std::vector<WebUser> out;
  for (const auto& id : user_order_) {
    if (users_.at(id).one_click) out.push_back(WebUser{id, users_.at(id).name});
  }
  return out;
}

// Collects the user's own top level and, beside it, the first doc, sheet or slides met that the
// user can see anywhere, the company drive included; "document" is null if there is none.
Result<Service::Json> Service::web_drive(const std::string& user) {
  Locked lock(*this);
  auto me = users_.find(user);
  if (me == users_.end()) return tl::unexpected(fail(401, text::SIGNED_OUT));
  Json items = Json::array();
  std::optional<Json> doc;
  for (const auto& [id, node] : nodes_) {
    auto access = access_of(user, node);
    if (!access) continue;
    if (!node.parent_id && !node.company && node.owner == user) items.push_back(to_json(node, *access));
    if (!doc && (node.kind == Kind::doc || node.kind == Kind::sheet || node.kind == Kind::slides)) {
      doc = to_json(node, *access);
    }
  }
  sort_listing(items);
  return Json{{"user", {{"id", user}, {"name", me->second.name}}},
              {"items", std::move(items)},
              {"document", doc ? *doc : Json(nullptr)}};
}

Result<Service::Json> Service::web_document(const std::string& user, const std::string& id) {
  Locked lock(*this);
  auto node = visible(user, id);
  if (!node) return tl::unexpected(node.error());
  // A folder or plain file gets the same 404 as an item that doesn't exist.
  if ((*node)->kind != Kind::doc && (*node)->kind != Kind::sheet && (*node)->kind != Kind::slides) {
    return tl::unexpected(fail(404, text::NOT_FOUND));
  }
  return to_json(**node, *access_of(user, **node));
}

Result<Service::Json> Service::token(const Query& form) {
  Locked lock(*this);
  auto get = [&](const char* name) -> std::string {
    auto it = form.find(name);
    return it == form.end() ? std::string() : it->second;
  };
  // Joins the OAuth error code and a message for people into one text, such as "invalid_grant:
  // redirect_uri doesn't match", always with status 400.
  auto invalid = [&](const char* error, const char* message) {
    return tl::unexpected(Error{400, std::string(error) + ": " + message});
  };
  if (get("client_id") != CLIENT_ID) return invalid("invalid_client", "unknown client_id");
  std::string grant = get("grant_type");
  if (grant == "authorization_code") {
    // The key is made by hashing the code presented, as codes_ is keyed by hash.
    auto it = codes_.find(key(get("code")));
    if (it == codes_.end()) return invalid("invalid_grant", text::INVALID_GRANT);
    Code& code = it->second;
    if (code.used) {
      // A code presented twice may have been stolen: what it gave is withdrawn.
      if (!code.family.empty()) revoke_family(code.family);
      return invalid("invalid_grant", text::INVALID_GRANT);
    }
    // Set before the remaining checks, so a wrong verifier or address uses the code up and can't
    // be tried again.
    code.used = true;  // one attempt per code, right or wrong
    save_code(it->first);
    if (Clock::now() > code.expires) return invalid("invalid_grant", text::INVALID_GRANT);
    if (get("redirect_uri") != code.redirect_uri) return invalid("invalid_grant", "redirect_uri doesn't match");
    std::string verifier = get("code_verifier");
    // 43 to 128 characters is the range PKCE allows for a verifier. Hashing it must give the
    // challenge sent with the sign-in request, which proves that the same client is asking.
    if (verifier.size() < 43 || verifier.size() > 128 ||
        codec::base64url(codec::sha256(verifier)) != code.challenge) {
      return invalid("invalid_grant", "code_verifier doesn't match the code_challenge");
    }
    // Remembered on the code so that a second use of it can revoke the tokens given here. If an
    // earlier check failed, the family stays empty and there is nothing to revoke.
    code.family = codec::id("f_");
    save_code(it->first);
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
    // The token is kept and marked, not erased, or its return couldn't be noticed. If A was
    // exchanged for B and A comes back, B stops working too and the user has to sign in again.
    it->second.used = true;
    save_secret("refresh", refresh_, it->first);
    std::string user = it->second.user;
    std::string family = it->second.family;
    return tokens_for(user, family);
  }
  return invalid("unsupported_grant_type", "grant_type must be authorization_code or refresh_token");
}

// The middle step from an access token to a session: it trades the access token for one that lasts
// five minutes and that exchange() accepts once. The access token stays valid.
Result<Service::Json> Service::engine_token(const std::string& access_token) {
  Locked lock(*this);
  auto it = access_.find(key(access_token));
  if (it == access_.end() || Clock::now() > it->second.expires) {
    return tl::unexpected(fail(401, "the access token is not valid"));
  }
  std::string token = codec::token();
  engine_[key(token)] = make_secret(it->second.user, Clock::now() + std::chrono::minutes(5));
  save_secret("engine", engine_, key(token));
  return Json{{"token", token}};
}

Result<Service::Json> Service::exchange(const std::string& engine_token) {
  Locked lock(*this);
  auto it = engine_.find(key(engine_token));
  if (it == engine_.end() || Clock::now() > it->second.expires) {
    return tl::unexpected(fail(401, "the engine token is not valid"));
  }
  // The user and the key are copied before erase, which makes the iterator invalid; the key is
  // needed once more to delete the row.
  std::string user = it->second.user;
  std::string used = it->first;
  engine_.erase(it);  // single use
  save_secret("engine", engine_, used);
  std::string session = codec::token();
  sessions_[key(session)] = make_secret(user);
  save_secret("session", sessions_, key(session));
  return Json{{"session", session}, {"user_id", user}};
}

// Looks at no expiry time: a session works until expire_sessions removes it.
Result<std::string> Service::session_user(const std::string& session) {
  Locked lock(*this);
  auto it = sessions_.find(key(session));
  if (session.empty() || it == sessions_.end()) return tl::unexpected(fail(401, text::SIGNED_OUT));
  return it->second.user;
}

// ---------------------------------------------------------------- nodes

Service::Node* Service::find(const std::string& id) {
  auto it = nodes_.find(id);
  return it == nodes_.end() ? nullptr : &it->second;
}

// The one place that works out what a user may do with a node, by walking from it up to the top. A
// trashed node anywhere on the way hides it. Owning any node on the way makes the user owner.
// Otherwise the nearest share wins: in a folder shared as viewer, a file shared as editor can be
// edited while its neighbours can't. Last comes the user's company access, for company nodes.
std::optional<Access> Service::access_of(const std::string& user, const Node& node) {
  bool owner = false;
  std::optional<Access> shared;
  const Node* at = &node;
  // The limit on depth ends the walk even if the chain of parents should form a loop.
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
  // Reached without a share on the way, so a share as viewer also lowers a user who is editor in
  // the company drive.
  if (node.company) {
    auto it = users_.find(user);
    if (it != users_.end()) return it->second.company_access;
  }
  return std::nullopt;
}

// Those who can see the node at this moment. A caller about to change a node takes this first and
// hands it to record afterwards.
std::set<std::string> Service::audience(const Node& node) {
  std::set<std::string> out;
  for (const auto& user : user_order_) {
    if (access_of(user, node)) out.insert(user);
  }
  return out;
}

// An item that doesn't exist and one the user may not see give the same 404, so the answer doesn't
// reveal that an id is in use.
Result<Service::Node*> Service::visible(const std::string& user, const std::string& id) {
  Node* node = find(id);
  if (!node || !access_of(user, *node)) return tl::unexpected(fail(404, text::NOT_FOUND));
  return node;
}

// Passes editors and owners. A viewer gets 403 rather than 404, since the item is already visible
// to them.
Result<Service::Node*> Service::writable(const std::string& user, const std::string& id) {
  auto node = visible(user, id);
  if (!node) return node;
  if (access_of(user, **node) == Access::viewer) return tl::unexpected(fail(403, text::READ_ONLY));
  return node;
}

// Turns a Place into the folder to put something in and the drive it belongs to; a null parent
// means the top level. What goes into a folder takes the folder's company mark, so a tree doesn't
// mix drives. The parent pointer is good only while the lock is held.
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

// A parent_id that is a string wins over scope, and null counts as left out. Any other type is
// refused rather than passed over, so a mistaken id doesn't land the item at the top of a drive.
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
  return check_name(value.get<std::string>());
}

// Every name that enters, by any door: a name that can't be written back
// as JSON would break every listing and feed page that holds it.
Result<std::string> Service::check_name(const std::string& name) const {
  // These checks are for names that become part of a path: "/" would split find_path's input, and
  // "." and ".." have a meaning of their own in file systems.
  if (name.empty() || name == "." || name == ".." || name.find('/') != std::string::npos ||
      name.find('\0') != std::string::npos) {
    return tl::unexpected(fail(400, text::BAD_NAME));
  }
  return check_text(name);
}

// UTF-8 without control characters, at most 255 bytes after NFC: what every
// name the service keeps must be, file or person.
Result<std::string> Service::check_text(const std::string& name) const {
  const auto* bytes = reinterpret_cast<const utf8proc_uint8_t*>(name.data());
  utf8proc_ssize_t at = 0;
  auto size = utf8proc_ssize_t(name.size());
  // Reads one code point at a time; n is the number of bytes it took, and zero or less means that
  // the bytes aren't valid UTF-8.
  while (at < size) {
    utf8proc_int32_t cp = 0;
    utf8proc_ssize_t n = utf8proc_iterate(bytes + at, size - at, &cp);
    if (n <= 0 || cp < 0) return tl::unexpected(fail(400, text::NAME_NOT_UTF8));
    // Refuses the control characters below 0x20, DEL, and the second control block from 0x80 to
    // 0x9F.
    if (cp < 0x20 || cp == 0x7F || (cp >= 0x80 && cp <= 0x9F)) return tl::unexpected(fail(400, text::NAME_CONTROL));
    at += n;
  }
  utf8proc_uint8_t* composed = nullptr;
  // Composes the name just to measure it; the name is kept as it was given. An "e" followed by a
  // combining accent has 3 bytes but counts as 2, so 100 of them, 300 bytes, pass as 200.
  utf8proc_ssize_t length =
      utf8proc_map(bytes, size, &composed, utf8proc_option_t(UTF8PROC_STABLE | UTF8PROC_COMPOSE));
  // utf8proc allocates the result with malloc and leaves it to the caller. On failure the pointer
  // is still null, which free accepts.
  std::free(composed);
  if (length < 0) return tl::unexpected(fail(400, text::NAME_NOT_UTF8));
  if (std::size_t(length) > NAME_BYTES) return tl::unexpected(fail(400, text::NAME_TOO_LONG));
  return name;
}

// The number rises across all nodes, so no two changes get the same version. load relies on the
// single letter in front.
std::string Service::next_metadata_version() { return "m" + std::to_string(++metadata_counter_); }

// The door by which new nodes enter: the caller fills in all but the metadata version. Nobody
// could see the node before, so the audience recorded is whoever can see it now.
Service::Node& Service::insert(Node node) {
  node.metadata_version = next_metadata_version();
  std::string id = node.id;
  Node& stored = nodes_[id] = std::move(node);
  save_node(id);
  record(id, {});
  return stored;
}

// Call this after the change, with the audience taken before it. The event goes to both groups
// together, so those who lost sight of the node learn that it is gone. After a trash the second
// group is empty and the first still gets the event.
void Service::record(const std::string& node_id, std::set<std::string> before) {
  if (Node* node = find(node_id)) before.merge(audience(*node));
  push_event(Event{Event::Type::node, node_id, std::move(before)});
}

void Service::set_event_observer(EventObserver observer) {
  Locked lock(*this);
  observer_ = std::move(observer);
}

// Appends the event, stores it under its index and tells the observer. Events aren't removed or
// reordered, as anchors hold positions in this list.
void Service::push_event(Event event) {
  events_.push_back(std::move(event));
  save_event(events_.size() - 1);
  if (!observer_) return;
  for (const auto& user : events_.back().audience) {
    auto it = users_.find(user);
    if (it == users_.end()) continue;
    // The anchor points behind this event, where a client stands once it has read everything so
    // far. The observer runs with the mutex held and before the commit, so a slow one holds up
    // other calls.
    observer_(user, anchor_text(user, it->second.anchor_epoch, events_.size()));
  }
}

// Call it when the move is done; before holds the audience of each node from before it. A node not
// in the map is recorded as if nobody had seen it.
void Service::record_subtree(const std::string& node_id, const std::map<std::string, std::set<std::string>>& before) {
  for (const auto& id : subtree(node_id)) {
    auto it = before.find(id);
    record(id, it == before.end() ? std::set<std::string>{} : it->second);
  }
}

// The node itself and everything below it, trashed nodes included, parents before their children.
// With B in A and C in B, the list grows from A to A, B to A, B, C.
std::vector<std::string> Service::subtree(const std::string& id) {
  std::vector<std::string> out{id};
  // Goes by index because the list grows during the loop, which could leave iterators dangling.
  // For each entry all nodes are searched, so the cost is members times nodes.
  for (std::size_t i = 0; i < out.size(); ++i) {
    for (const auto& [child_id, child] : nodes_) {
      if (child.parent_id == out[i]) out.push_back(child_id);
    }
  }
  return out;
}

// The form in which clients see a node. Access is passed in because it differs from user to user.
// A node without versions, such as a folder or a doc, has size 0 and null for its version and
// hash.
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

// Stores the bytes under a new version id and fills in out. An empty text means success, otherwise
// it is the message for the client. Callers do this before they touch a node, so a failed write
// leaves the tree as it was.
std::string Service::write_blob(std::string_view bytes, Version& out) {
  out.id = codec::id("v_");
  out.blob = data_dir_ / "blobs" / out.id;
  if (!write_file(out.blob, bytes)) return text::DISK;
  out.size = bytes.size();
  out.hash = codec::hex(codec::sha256(bytes));
  return {};
}

Result<Service::Json> Service::get(const std::string& user, const std::string& id) {
  Locked lock(*this);
  auto node = visible(user, id);
  if (!node) return tl::unexpected(node.error());
  return to_json(**node, *access_of(user, **node));
}

Result<Service::Json> Service::list(const std::string& user, const Query& query) {
  Locked lock(*this);
  Json items = Json::array();
  // Asking for access also leaves out trashed nodes, which have none for anybody.
  auto add = [&](const Node& node) {
    if (auto access = access_of(user, node)) items.push_back(to_json(node, *access));
  };
  // parent_id comes before scope if both are given. Listing a folder takes just the right to see
  // it.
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
  Locked lock(*this);
  Json items = Json::array();
  for (const auto& [id, node] : nodes_) {
    if (node.company || node.owner == user || !node.shares.count(user)) continue;
    auto access = access_of(user, node);
    if (!access) continue;
    // Only the tops of what is shared: below them the user lists folders.
    Node* parent = node.parent_id ? find(*node.parent_id) : nullptr;
    // If a folder and a file in it are both shared with the user, only the folder is listed. If
    // the folder isn't visible to them, the file is.
    if (parent && access_of(user, *parent)) continue;
    items.push_back(to_json(node, *access));
  }
  sort_listing(items);
  return Json{{"items", std::move(items)}};
}

Result<std::string> Service::make_folder(const std::string& user, const Place& where, const std::string& name) {
  Locked lock(*this);
  auto checked = check_name(name);
  if (!checked) return tl::unexpected(checked.error());
  auto to = target(user, where);
  if (!to) return tl::unexpected(to.error());
  Node node;
  node.id = codec::id("n_");
  node.parent_id = to->parent ? std::optional(to->parent->id) : std::nullopt;
  node.kind = Kind::folder;
  node.name = name;
  // The maker owns the folder even inside someone else's. The owner of the folder above keeps
  // owner access too, as access_of looks at the whole way up.
  node.owner = user;
  node.company = to->company;
  return insert(std::move(node)).id;
}

// Makes a document that has no versions, so it has no contents to download and save refuses it.
Result<std::string> Service::make_doc(const std::string& user, const Place& where, const std::string& name,
                                      DocKind kind) {
  Locked lock(*this);
  auto checked = check_name(name);
  if (!checked) return tl::unexpected(checked.error());
  auto to = target(user, where);
  if (!to) return tl::unexpected(to.error());
  static const char* const MIMES[] = {"application/x-korvane-doc", "application/x-korvane-sheet",
                                      "application/x-korvane-slides"};
  // MIMES and KINDS are both indexed by DocKind and must keep its order.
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
  Locked lock(*this);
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
  // A file gets its first version before it is inserted. save, download and content call
  // versions.back() on files without checking, so a file must have at least one version.
  node.versions.push_back(std::move(version));
  return insert(std::move(node)).id;
}

// Adds a version on top and keeps the older ones, whose contents can still be downloaded by id.
// Returns the new version's id, which the client can send as expect next time.
Result<std::string> Service::save(const std::string& user, const std::string& id, std::string_view bytes,
                                  const std::optional<std::string>& expect) {
  Locked lock(*this);
  auto node = writable(user, id);
  if (!node) return tl::unexpected(node.error());
  if ((*node)->kind != Kind::file) return tl::unexpected(fail(403, "only files can be saved over"));
  // With expect, the save goes through only if that version is still the newest, so two people
  // can't overwrite each other unseen. Without it, the newest version is replaced whatever it is.
  if (expect && *expect != (*node)->versions.back().id) return tl::unexpected(fail(409, text::CHANGED_ELSEWHERE));
  Version version;
  if (auto problem = write_blob(bytes, version); !problem.empty()) return tl::unexpected(fail(500, problem));
  auto before = audience(**node);
  (*node)->versions.push_back(version);
  (*node)->metadata_version = next_metadata_version();
  save_node(id);
  record(id, std::move(before));
  return version.id;
}

// Takes no lock itself, since make_folder and get take it one after the other. Another call can
// come in between, and the answer shows the folder as get finds it.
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
  Locked lock(*this);
  auto checked = check_name(name);
  if (!checked) return tl::unexpected(checked.error());
  auto node = writable(user, id);
  if (!node) return tl::unexpected(node.error());
  auto before = audience(**node);
  (*node)->name = name;
  (*node)->metadata_version = next_metadata_version();
  save_node(id);
  record(id, std::move(before));
  return {};
}

Result<Service::Json> Service::rename(const std::string& user, const std::string& id, const Json& body) {
  if (!body.is_object() || !body.contains("name")) return tl::unexpected(fail(400, text::BAD_NAME));
  // Turns a name that isn't a JSON string into a 400 before rename_to sees it.
  auto name = check_name(body["name"]);
  if (!name) return tl::unexpected(name.error());
  auto done = rename_to(user, id, *name);
  if (!done) return tl::unexpected(done.error());
  return get(user, id);
}

// Moves a node with all that is below it. The user needs write access both to the node and to the
// place it goes.
Result<void> Service::move_to(const std::string& user, const std::string& id, const Place& where) {
  Locked lock(*this);
  auto node = writable(user, id);
  if (!node) return tl::unexpected(node.error());
  auto to = target(user, where);
  if (!to) return tl::unexpected(to.error());
  if (to->parent) {
    // Walks up from the new parent and refuses if it meets the node being moved, which also covers
    // a move into itself. A loop of parents would cut the branch off from the top and keep subtree
    // from ending.
    for (Node* at = to->parent; at; at = at->parent_id ? find(*at->parent_id) : nullptr) {
      if (at->id == id) return tl::unexpected(fail(400, text::INTO_ITSELF));
    }
  } else if (!to->company && (*node)->owner != user) {
    // The top of a personal drive shows what its user owns, so another person's item would turn up
    // in that person's drive and not in the mover's.
    return tl::unexpected(fail(403, text::NOT_OWNER));
  }
  auto ids = subtree(id);
  std::map<std::string, std::set<std::string>> before;
  // Taken before anything changes, as access depends on the parents and on the company mark, and
  // both may be about to change.
  for (const auto& each : ids) before[each] = audience(nodes_.at(each));
  bool scope_changes = (*node)->company != to->company;
  (*node)->parent_id = to->parent ? std::optional((to->parent)->id) : std::nullopt;
  (*node)->metadata_version = next_metadata_version();
  if (scope_changes) {
    // The company mark is stored on each node, so crossing between drives means rewriting the
    // whole branch and telling people about each part of it.
    for (const auto& each : ids) {
      nodes_.at(each).company = to->company;
      save_node(each);
    }
    record_subtree(id, before);
  } else {
    save_node(id);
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

// Marks just this node. What is inside disappears with it, because access_of gives nothing below a
// trashed node. Contents and versions stay stored.
Result<void> Service::trash(const std::string& user, const std::string& id) {
  Locked lock(*this);
  auto node = writable(user, id);
  if (!node) return tl::unexpected(node.error());
  auto before = audience(**node);
  (*node)->trashed = true;
  save_node(id);
  record(id, std::move(before));
  return {};
}

// Returns the path and size, not the bytes, so the caller can stream the file after the lock is
// gone. A blob isn't rewritten once a version has it, so the path keeps meaning the same contents.
Result<Service::Download> Service::download(const std::string& user, const std::string& id,
                                            const std::optional<std::string>& version) {
  Locked lock(*this);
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

// Reads a file's contents by id without asking for a user, trashed files included. The inner block
// releases the lock before the file is read, so a large file doesn't hold up other calls.
Result<std::string> Service::content(const std::string& id, const std::optional<std::string>& version) {
  fs::path blob;
  {
    Locked lock(*this);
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
  Locked lock(*this);
  auto me = users_.find(user);
  if (me == users_.end()) return tl::unexpected(fail(401, text::SIGNED_OUT));
  std::uint64_t limit = DEFAULT_LIMIT;
  if (auto it = query.find("limit"); it != query.end()) {
    auto parsed = codec::parse_u64(it->second);
    if (!parsed || *parsed == 0) return tl::unexpected(fail(400, "limit must be a positive number"));
    limit = std::min(*parsed, MAX_LIMIT);
  }
  // The cap from set_feed_page_limit comes last and can only lower the number: a request for 5000
  // becomes 1000, and with a cap of 2 it becomes 2.
  if (feed_page_limit_ != 0) limit = std::min(limit, feed_page_limit_);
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
    // Anything that isn't an "a" followed by valid base64url leaves parts empty and ends in the
    // same 410 as an outdated anchor.
    auto decoded = since->second.size() > 1 && since->second[0] == 'a'
                       ? codec::unbase64url(std::string_view(since->second).substr(1))
                       : std::nullopt;
    std::vector<std::string> parts;
    if (decoded) {
      std::size_t start = 0;
      // Cuts at each newline; what follows the last one is added after the loop, so a proper
      // anchor gives exactly three parts.
      for (std::size_t nl; (nl = decoded->find('\n', start)) != std::string::npos; start = nl + 1) {
        parts.push_back(decoded->substr(start, nl - start));
      }
      parts.push_back(decoded->substr(start));
    }
    auto their_epoch = parts.size() == 3 ? codec::parse_u64(parts[1]) : std::nullopt;
    auto their_position = parts.size() == 3 ? codec::parse_u64(parts[2]) : std::nullopt;
    // The anchor must be this user's, from the current epoch, and not beyond the last event. A
    // position equal to the size is fine and means there is nothing new.
    if (!their_epoch || !their_position || parts[0] != user || *their_epoch != epoch ||
        *their_position > events_.size()) {
      return tl::unexpected(fail(410, text::START_OVER));
    }
    position = *their_position;
  }
  // A node is reported once per page in each list, however many events it has, because the entry
  // shows its present state anyway.
  std::set<std::string> reported, looked;
  std::uint64_t entries = 0;
  std::uint64_t at = position;
  for (; at < events_.size(); ++at) {
    const Event& event = events_[at];
    // Events for others are passed over, but at still moves on, so the next anchor doesn't lead
    // back to them.
    if (!event.audience.count(user)) continue;
    if (event.type == Event::Type::resync) {
      page["resync"] = true;
      continue;
    }
    auto& seen = event.type == Event::Type::look_again ? looked : reported;
    if (seen.count(event.node)) continue;
    // Checked just when a new entry is needed, so repeats behind a full page are still taken in.
    // With limit 2 and events for A, B, A and C from position 10, the page holds A and B and stops
    // at C; the anchor says 13 and "more" is true.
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
      // The user could see the node when the event was made or before it, and can't now: it was
      // trashed, moved away or is no longer open to them.
      page["gone"].push_back(event.node);
    }
  }
  // These entries don't count towards the limit and are handed out once.
  if (auto it = repeats_.find(user); it != repeats_.end()) {
    // Before the page's own entries: an old entry is older than any of them.
    Json changed(std::move(it->second));
    for (auto& entry : page["changed"]) changed.push_back(std::move(entry));
    page["changed"] = std::move(changed);
    repeats_.erase(it);
  }
  // Points at the event that didn't fit, or at the end if all were read, so the next page goes on
  // without a gap or a repeat.
  page["anchor"] = anchor_text(user, epoch, at);
  return page;
}

// ---------------------------------------------------------------- uploads

Result<Service::UploadState> Service::create_upload(const std::string& user, const Query& query,
                                                    const std::string& length_header,
                                                    const std::string& metadata_header) {
  Locked lock(*this);
  sweep_uploads();
  auto length = codec::parse_u64(length_header);
  if (!length) return tl::unexpected(fail(400, "upload-length is missing or not a number"));
  // Refused by the announced length, before a file is created or a byte is received.
  if (*length > options_.max_upload_length) return tl::unexpected(fail(413, text::UPLOAD_TOO_LARGE));
  auto metadata = codec::parse_upload_metadata(metadata_header);
  if (!metadata) return tl::unexpected(fail(400, "upload-metadata can't be read"));
  auto upload = std::make_unique<Upload>();
  upload->id = codec::hex(codec::random_bytes(16));
  upload->user = user;
  upload->length = *length;
  // A "node" in the metadata means saving over that file; without it this is a new file, which
  // needs a filename and a place. For a save, the filename and the place in the query are not
  // looked at.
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
    // Asked for the error alone: the user hears at once that the place won't do. The result isn't
    // kept, since finish_upload works out the place again when the bytes are there.
    auto to = target(user, upload->dest);
    if (!to) return tl::unexpected(to.error());
  }
  upload->file = data_dir_ / "uploads" / upload->id;
  {
    // Creates the empty file at once. append opens it without creating it, and load treats an
    // upload without a file as lost.
    std::ofstream create(upload->file, std::ios::binary | std::ios::trunc);
    if (!create) return tl::unexpected(fail(500, text::DISK));
  }
  upload->sha = new_sha();
  upload->touched = Clock::now();
  // Built before the next line moves upload into the map and leaves the pointer empty.
  UploadState state{upload->id, 0, upload->length, std::nullopt};
  Upload& stored = *(uploads_[upload->id] = std::move(upload));
  // An empty file needs no PATCH, so it is finished here. The upload is saved even if that fails,
  // to keep the reason.
  if (stored.length == 0) {
    auto node = finish_upload(stored);
    save_upload(stored.id);
    if (!node) return tl::unexpected(node.error());
    state.node_id = *node;
  } else {
    save_upload(stored.id);
  }
  return state;
}

// Tells a client where to go on after a break. Another user's upload gives the same 404 as an
// unknown one. Asking doesn't count as activity, so it doesn't put off the sweep.
Result<Service::UploadState> Service::upload_state(const std::string& user, const std::string& upload_id) {
  Locked lock(*this);
  sweep_uploads();
  auto it = uploads_.find(upload_id);
  if (it == uploads_.end() || it->second->user != user) return tl::unexpected(fail(404, text::NO_SUCH_UPLOAD));
  const Upload& upload = *it->second;
  return UploadState{upload.id, upload.offset, upload.length, upload.result};
}

// Checks a PATCH and reserves the upload for it. After a success the caller must call end_patch,
// whatever becomes of the data; otherwise the upload stays busy, refuses more data and isn't
// swept.
Result<Service::Patch> Service::begin_patch(const std::string& user, const std::string& upload_id,
                                            const std::string& offset_header, std::uint64_t content_length) {
  Locked lock(*this);
  auto it = uploads_.find(upload_id);
  if (it == uploads_.end() || it->second->user != user) return tl::unexpected(fail(404, text::NO_SUCH_UPLOAD));
  Upload& upload = *it->second;
  auto offset = codec::parse_u64(offset_header);
  if (!offset) return tl::unexpected(fail(400, "upload-offset is missing or not a number"));
  if (upload.busy) return tl::unexpected(fail(409, "another request is sending to this upload"));
  upload.touched = Clock::now();
  // The chunk has to start exactly where the file ends. Another offset would leave a gap or store
  // bytes twice, and the message tells the client where to continue.
  if (*offset != upload.offset) {
    return tl::unexpected(fail(409, "upload-offset " + std::to_string(*offset) + " is not the upload's offset " +
                                        std::to_string(upload.offset)));
  }
  // Subtracts instead of adding, so a huge content_length can't overflow. With length 100 and
  // offset 60, 40 bytes are accepted and 41 are not. A complete upload accepts just an empty
  // chunk.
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
    Locked lock(*this);
    // The pointer stays good after the lock is gone, because a busy upload isn't swept and its
    // digest isn't replaced.
    sha = uploads_.at(patch.upload_id)->sha.get();
  }
  int fd = ::open(patch.file.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
  if (fd < 0) return false;
  std::size_t done = 0;
  while (done < size) {
    // write may take fewer bytes than offered, so the loop goes on from where it stopped; an error
    // or zero ends it.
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
  Locked lock(*this);
  // Still in the map, since sweep_uploads skips busy uploads.
  Upload& upload = *uploads_.at(patch.upload_id);
  upload.busy = false;
  upload.touched = Clock::now();
  // A final empty PATCH sent again after the upload became a file gets the
  // same answer as the first.
  if (upload.result) return UploadState{upload.id, upload.offset, upload.length, upload.result};
  std::error_code ec;
  // Asks the file and doesn't trust a sum, so after a broken chunk the offset returned is what
  // really arrived and the client can go on from there.
  std::uint64_t size = fs::file_size(upload.file, ec);
  if (ec) return tl::unexpected(fail(500, text::DISK));
  upload.offset = size;
  if (upload.offset == upload.length) {
    // An upload that failed at its end gives the same error to a repeated request. Finishing isn't
    // tried again.
    if (upload.failed) return tl::unexpected(*upload.failed);
    auto node = finish_upload(upload);
    save_upload(upload.id);
    if (!node) return tl::unexpected(node.error());
  }
  return UploadState{upload.id, upload.offset, upload.length, upload.result};
}

// Turns a complete upload into a version of an existing file or into a new file. The caller holds
// the lock and calls save_upload afterwards, which stores the result or the failure. Rights, place
// and expected version are looked at again here, because they may have changed while the bytes
// were arriving.
Result<std::string> Service::finish_upload(Upload& upload) {
  Version version;
  version.id = codec::id("v_");
  version.blob = data_dir_ / "blobs" / version.id;
  version.size = upload.length;
  // Notes the error on the upload as well as returning it, which is how end_patch can repeat it.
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
  // Moves the file instead of copying it, so a large upload doesn't cost a second write. It comes
  // before any change to the tree, so a failure leaves the nodes untouched. If the process dies
  // before the commit, load finds an unknown blob and an upload without its file, and removes
  // both.
  fs::rename(upload.file, version.blob, ec);
  if (ec) return failed(fail(500, text::DISK));
  if (upload.save) {
    auto before = audience(*node);
    node->versions.push_back(std::move(version));
    node->metadata_version = next_metadata_version();
    save_node(node->id);
    record(node->id, std::move(before));
    // For a save this is the id of the file that was there before, for a new file that of the
    // fresh node. Having a result is what marks the upload as finished.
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
