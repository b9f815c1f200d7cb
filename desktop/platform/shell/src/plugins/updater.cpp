/*
 * Finds, downloads, verifies and installs a new build of the program, and lets a page ask whether
 * one exists. check fetches a JSON manifest from the endpoints in order and compares its version
 * with the running one; download then fetches the build into memory and returns it once verify has
 * matched its minisign signature and the version named in the signed comment. install replaces the
 * program's file and checks no signature itself, so its bytes must come from download or have
 * passed verify. The plugin keeps the settings from its config and makes an Updater from them on
 * demand.
 */
#include "korvane_platform/shell/plugins/updater.h"

#include <curl/curl.h>
#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <random>
#include <thread>

#include "files.h"

namespace korvane_platform::shell::updater {

namespace {

constexpr std::size_t MAX_MANIFEST = 1 << 20;
constexpr std::string_view UNTRUSTED = "untrusted comment:";
constexpr std::string_view TRUSTED = "trusted comment: ";
constexpr std::string_view VERSION_FIELD = "version:";

Error failure(std::string text) { return Error(Error::Kind::Plugin, std::move(text)); }

// Strips whitespace first, because the text may be wrapped over lines, then decodes in one block.
// EVP_DecodeBlock counts padding as zero bytes, so these are cut off afterwards: a 74-byte
// signature is 100 characters with one '=', decodes to 75 bytes and is resized to 74. Empty text,
// a length that isn't a multiple of four and bad characters give nullopt.
std::optional<std::string> base64_decode(std::string_view text) {
  std::string in;
  for (char c : text)
    if (!std::isspace(static_cast<unsigned char>(c))) in.push_back(c);
  if (in.empty() || in.size() % 4 != 0) return std::nullopt;
  std::string out(in.size() / 4 * 3, '\0');
  int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(in.data()), static_cast<int>(in.size()));
  if (n < 0) return std::nullopt;
  std::size_t padding = in.size() - in.find_last_not_of('=') - 1;
  if (padding > 2) return std::nullopt;
  out.resize(static_cast<std::size_t>(n) - padding);
  return out;
}

// Keeps empty lines in the middle, since callers pick lines by index, and drops those at the end.
// "a\r\n\r\nb\n" gives "a", "" and "b"; empty text gives no lines at all.
std::vector<std::string> lines_of(std::string_view text) {
  std::vector<std::string> out;
  std::size_t start = 0;
  while (start <= text.size()) {
    auto end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    std::string line(text.substr(start, end - start));
    if (!line.empty() && line.back() == '\r') line.pop_back();
    out.push_back(std::move(line));
    start = end + 1;
  }
  while (!out.empty() && out.back().empty()) out.pop_back();
  return out;
}

// A minisign file's text, given as itself or as base64 of itself.
std::string file_text(std::string_view given) {
  if (given.substr(0, UNTRUSTED.size()) == UNTRUSTED) return std::string(given);
  // A bare key is valid base64 too, but it decodes to raw bytes without the comment prefix, so it
  // falls through and is returned as given.
  if (auto decoded = base64_decode(given); decoded && decoded->substr(0, UNTRUSTED.size()) == UNTRUSTED)
    return *decoded;
  return std::string(given);
}

struct PublicKey {
  std::string id;   // 8 bytes
  std::string key;  // 32 bytes
};

// Accepts a whole key file, that file in base64, or the bare key line. The decoded line is 42
// bytes: "Ed" at 0, the id at 2 to 9 and the Ed25519 key at 10 to 41. The length is checked before
// the substr calls, so their offsets hold.
tl::expected<PublicKey, Error> parse_public_key(std::string_view given) {
  std::string text = file_text(given);
  std::string line = text;
  if (text.substr(0, UNTRUSTED.size()) == UNTRUSTED) {
    auto lines = lines_of(text);
    if (lines.size() < 2) return tl::unexpected(failure("the update key is unreadable"));
    line = lines[1];
  }
  auto raw = base64_decode(line);
  if (!raw || raw->size() != 42 || raw->substr(0, 2) != "Ed") return tl::unexpected(failure("the update key is unreadable"));
  return PublicKey{raw->substr(2, 8), raw->substr(10, 32)};
}

bool ed25519_verify(const std::string& key, std::string_view signature, std::string_view message) {
  EVP_PKEY* pkey = EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr,
                                               reinterpret_cast<const unsigned char*>(key.data()), key.size());
  if (!pkey) return false;
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  // Ed25519 hashes internally, so the digest argument stays null and the message goes in with one
  // call. The == 1 matters: OpenSSL reports errors with other values, and a negative one would
  // read as true.
  bool ok = ctx && EVP_DigestVerifyInit(ctx, nullptr, nullptr, nullptr, pkey) == 1 &&
            EVP_DigestVerify(ctx, reinterpret_cast<const unsigned char*>(signature.data()), signature.size(),
                             reinterpret_cast<const unsigned char*>(message.data()), message.size()) == 1;
  EVP_MD_CTX_free(ctx);
  EVP_PKEY_free(pkey);
  return ok;
}

std::optional<std::string> blake2b512(std::string_view data) {
  std::string out(64, '\0');
  unsigned int size = 0;
  if (EVP_Digest(data.data(), data.size(), reinterpret_cast<unsigned char*>(out.data()), &size, EVP_blake2b512(),
                 nullptr) != 1 ||
      size != 64)
    return std::nullopt;
  return out;
}

struct Version {
  std::array<std::uint64_t, 3> core{};
  std::vector<std::string> pre;
};

std::optional<Version> parse_version(std::string_view text) {
  if (!text.empty() && (text[0] == 'v' || text[0] == 'V')) text.remove_prefix(1);
  // The build part goes first, so a dash inside it isn't taken for a pre-release: "1.2.3+a-b" is
  // plain 1.2.3.
  if (auto plus = text.find('+'); plus != std::string_view::npos) text = text.substr(0, plus);
  std::string_view pre;
  if (auto dash = text.find('-'); dash != std::string_view::npos) {
    pre = text.substr(dash + 1);
    text = text.substr(0, dash);
    if (pre.empty()) return std::nullopt;
  }
  Version v;
  for (int i = 0; i < 3; ++i) {
    auto dot = text.find('.');
    auto part = text.substr(0, dot);
    // Eighteen digits stay below 10^18, which fits a 64-bit number, so the sum below can't
    // overflow.
    if (part.empty() || part.size() > 18) return std::nullopt;
    std::uint64_t n = 0;
    for (char c : part) {
      if (!std::isdigit(static_cast<unsigned char>(c))) return std::nullopt;
      n = n * 10 + static_cast<std::uint64_t>(c - '0');
    }
    v.core[static_cast<std::size_t>(i)] = n;
    if (i < 2) {
      if (dot == std::string_view::npos) return std::nullopt;
      text = text.substr(dot + 1);
    } else if (dot != std::string_view::npos) {
      return std::nullopt;
    }
  }
  while (!pre.empty()) {
    auto dot = pre.find('.');
    auto part = pre.substr(0, dot);
    if (part.empty()) return std::nullopt;
    v.pre.emplace_back(part);
    if (dot == std::string_view::npos) break;
    pre = pre.substr(dot + 1);
  }
  return v;
}

// The length limit keeps std::stoull in compare_versions from throwing: 18 digits fit, and a
// longer run of digits is ranked as text.
bool numeric(const std::string& s) {
  return !s.empty() && s.size() < 19 &&
         std::all_of(s.begin(), s.end(), [](char c) { return std::isdigit(static_cast<unsigned char>(c)); });
}

// Only https, except plain http to this machine when a test allows it.
bool allowed_url(const std::string& url, bool insecure_loopback) {
  if (url.rfind("https://", 0) == 0) return true;
  if (!insecure_loopback) return false;
  return url.rfind("http://127.0.0.1:", 0) == 0 || url.rfind("http://127.0.0.1/", 0) == 0 ||
         url.rfind("http://localhost:", 0) == 0 || url.rfind("http://localhost/", 0) == 0;
}

struct Fetch {
  std::string body;
  std::size_t limit = 0;
  bool too_big = false;
  std::function<void(std::size_t, std::uint64_t)> progress;
  CURL* curl = nullptr;
};

// curl's write callback, called for each piece that arrives. A return value other than n makes
// curl abort the transfer, so 0 stops it at the limit; too_big lets fetch tell that from other
// write errors.
std::size_t on_data(char* data, std::size_t size, std::size_t count, void* user) {
  auto* fetch = static_cast<Fetch*>(user);
  std::size_t n = size * count;
  if (fetch->body.size() + n > fetch->limit) {
    fetch->too_big = true;
    return 0;
  }
  fetch->body.append(data, n);
  if (fetch->progress) {
    // progress gets the size of this piece, not the sum so far, and 0 as the total when the server
    // announced no length.
    curl_off_t total = -1;
    curl_easy_getinfo(fetch->curl, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &total);
    fetch->progress(n, total > 0 ? static_cast<std::uint64_t>(total) : 0);
  }
  return n;
}

tl::expected<std::string, Error> fetch(const std::string& url, std::size_t limit, bool insecure_loopback,
                                       const std::string& ca_file,
                                       std::function<void(std::size_t, std::uint64_t)> progress = {}) {
  if (!allowed_url(url, insecure_loopback)) return tl::unexpected(failure("updates come only over https: " + url));
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
  CURL* curl = curl_easy_init();
  if (!curl) return tl::unexpected(failure("couldn't start a download"));
  Fetch f;
  f.limit = limit;
  f.progress = std::move(progress);
  f.curl = curl;
  const char* protocols = insecure_loopback ? "http,https" : "https";
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, protocols);
  // Redirects go to https alone, even when the first request may use plain http; allowed_url sees
  // just the first address.
  curl_easy_setopt(curl, CURLOPT_REDIR_PROTOCOLS_STR, "https");
  curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(curl, CURLOPT_MAXREDIRS, 5L);
  curl_easy_setopt(curl, CURLOPT_FAILONERROR, 1L);
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT, 30L);
  // There is no limit on the whole time, so a large build may take long; a transfer below 1 byte
  // per second for 60 seconds is ended.
  curl_easy_setopt(curl, CURLOPT_LOW_SPEED_LIMIT, 1L);
  curl_easy_setopt(curl, CURLOPT_LOW_SPEED_TIME, 60L);
  curl_easy_setopt(curl, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(limit));
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, on_data);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &f);
  if (!ca_file.empty()) curl_easy_setopt(curl, CURLOPT_CAINFO, ca_file.c_str());
  CURLcode rc = curl_easy_perform(curl);
  curl_easy_cleanup(curl);
  // Checked before the general error: when on_data stops the transfer, rc is a plain write error
  // that says nothing about size.
  if (f.too_big || rc == CURLE_FILESIZE_EXCEEDED)
    return tl::unexpected(failure("the download is larger than " + std::to_string(limit) + " bytes"));
  if (rc != CURLE_OK) return tl::unexpected(failure(std::string("download failed: ") + curl_easy_strerror(rc)));
  return std::move(f.body);
}

}  // namespace

tl::expected<void, Error> verify(std::string_view data, std::string_view signature, std::string_view pubkey) {
  auto comment = verified_comment(data, signature, pubkey);
  if (!comment) return tl::unexpected(comment.error());
  return {};
}

// Splits the comment at spaces and tabs and takes the field that starts with "version:".
// "timestamp:1 version:1.2.0" gives "1.2.0"; no such field, an empty one or two of them give
// nullopt, which Updater::verify treats as an error.
std::optional<std::string> signed_version(std::string_view comment) {
  std::optional<std::string> found;
  std::size_t start = 0;
  while (start <= comment.size()) {
    auto end = comment.find_first_of(" \t", start);
    if (end == std::string_view::npos) end = comment.size();
    auto field = comment.substr(start, end - start);
    if (field.substr(0, VERSION_FIELD.size()) == VERSION_FIELD) {
      if (found) return std::nullopt;  // two versions name none
      found = std::string(field.substr(VERSION_FIELD.size()));
    }
    start = end + 1;
  }
  if (found && found->empty()) return std::nullopt;
  return found;
}

tl::expected<std::string, Error> verified_comment(std::string_view data, std::string_view signature,
                                                  std::string_view pubkey) {
  auto key = parse_public_key(pubkey);
  if (!key) return tl::unexpected(key.error());
  auto lines = lines_of(file_text(signature));
  if (lines.size() < 4 || lines[0].substr(0, UNTRUSTED.size()) != UNTRUSTED ||
      lines[2].substr(0, TRUSTED.size()) != TRUSTED)
    return tl::unexpected(failure("the update signature is unreadable"));
  auto raw = base64_decode(lines[1]);
  auto global = base64_decode(lines[3]);
  // 74 bytes are 2 for the algorithm, 8 for the key id and 64 for the signature; the second
  // signature is bare, so 64.
  if (!raw || raw->size() != 74 || !global || global->size() != 64)
    return tl::unexpected(failure("the update signature is unreadable"));
  std::string algorithm = raw->substr(0, 2);
  if (algorithm != "Ed" && algorithm != "ED") return tl::unexpected(failure("the update signature is unreadable"));
  if (raw->substr(2, 8) != key->id) return tl::unexpected(failure("the update is signed with another key"));
  std::string sig = raw->substr(10, 64);
  std::optional<std::string> hashed;
  // "Ed" signs the data itself, "ED" its BLAKE2b-512 hash; hashed stays empty for "Ed" and the
  // check below then uses data.
  if (algorithm == "ED") {
    hashed = blake2b512(data);
    if (!hashed) return tl::unexpected(failure("couldn't hash the update"));
  }
  if (!ed25519_verify(key->key, sig, hashed ? std::string_view(*hashed) : data))
    return tl::unexpected(failure("the update's signature doesn't match"));
  // The second signature's message is the 64 raw bytes of the first followed by the text after
  // "trusted comment: ". The prefix isn't signed, so it has to be cut off here.
  std::string comment = lines[2].substr(TRUSTED.size());
  if (!ed25519_verify(key->key, *global, sig + comment))
    return tl::unexpected(failure("the update signature's trusted comment doesn't match"));
  return comment;
}

tl::expected<int, Error> compare_versions(std::string_view a, std::string_view b) {
  auto va = parse_version(a), vb = parse_version(b);
  if (!va || !vb) return tl::unexpected(failure("not a version: " + std::string(!va ? a : b)));
  if (va->core != vb->core) return va->core < vb->core ? -1 : 1;
  // A release ranks above its pre-releases: 1.0.0 against 1.0.0-rc.1 gives 1.
  if (va->pre.empty() || vb->pre.empty()) return va->pre.empty() == vb->pre.empty() ? 0 : (va->pre.empty() ? 1 : -1);
  for (std::size_t i = 0; i < std::min(va->pre.size(), vb->pre.size()); ++i) {
    const auto &x = va->pre[i], &y = vb->pre[i];
    if (x == y) continue;
    // Numbers compare by value and rank below text. For rc.2 against rc.10 the equal "rc" is
    // skipped and 2 < 10 gives -1, where text order would put "10" first.
    bool nx = numeric(x), ny = numeric(y);
    if (nx && ny) return std::stoull(x) < std::stoull(y) ? -1 : 1;
    if (nx != ny) return nx ? -1 : 1;
    return x < y ? -1 : 1;
  }
  if (va->pre.size() == vb->pre.size()) return 0;
  return va->pre.size() < vb->pre.size() ? -1 : 1;
}

// version and notes are read from the top level. url and signature come from the platform's entry
// when there is a "platforms" object, otherwise from the top level too. notes may be missing; the
// other three may not.
tl::expected<Update, Error> parse_manifest(std::string_view text, std::string_view platform) {
  auto root = nlohmann::json::parse(text, nullptr, false);
  if (!root.is_object()) return tl::unexpected(failure("the update manifest is no JSON object"));
  auto text_of = [](const nlohmann::json& o, const char* key) -> std::optional<std::string> {
    auto it = o.find(key);
    if (it == o.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
  };
  Update u;
  auto version = text_of(root, "version");
  if (!version) return tl::unexpected(failure("the update manifest has no version"));
  u.version = *version;
  u.notes = text_of(root, "notes").value_or("");
  const nlohmann::json* entry = &root;
  if (auto platforms = root.find("platforms"); platforms != root.end()) {
    if (!platforms->is_object()) return tl::unexpected(failure("the update manifest's platforms are unreadable"));
    auto it = platforms->find(std::string(platform));
    if (it == platforms->end() || !it->is_object())
      return tl::unexpected(failure("the update manifest has nothing for " + std::string(platform)));
    entry = &*it;
  }
  auto url = text_of(*entry, "url");
  auto signature = text_of(*entry, "signature");
  if (!url || !signature) return tl::unexpected(failure("the update manifest lacks a url or a signature"));
  u.url = *url;
  u.signature = *signature;
  return u;
}

Updater::Updater(Settings settings) : settings_(std::move(settings)) {}

// An empty optional means the manifest's version isn't newer. The next endpoint is tried only when
// a fetch fails; the first manifest that arrives decides, even if it is unreadable or offers
// nothing new.
tl::expected<std::optional<Update>, Error> Updater::check() const {
  if (settings_.endpoints.empty()) return tl::unexpected(failure("no update endpoint"));
  std::optional<Error> last;
  for (const auto& endpoint : settings_.endpoints) {
    auto body = fetch(endpoint, MAX_MANIFEST, settings_.allow_insecure_loopback, settings_.ca_file);
    if (!body) {
      last = body.error();
      continue;
    }
    auto update = parse_manifest(*body, "linux-x86_64");
    if (!update) return tl::unexpected(update.error());
    auto newer = compare_versions(update->version, settings_.current_version);
    if (!newer) return tl::unexpected(newer.error());
    if (*newer <= 0) return std::optional<Update>();
    return std::optional<Update>(std::move(*update));
  }
  return tl::unexpected(*last);
}

// Blocks until the build is in memory and verified. done marks the end of the transfer, before the
// signature check, so success is known from the return value alone.
tl::expected<std::string, Error> Updater::download(const Update& update,
                                                   std::function<void(std::size_t, std::uint64_t)> progress,
                                                   std::function<void()> done) const {
  auto bytes = fetch(update.url, settings_.max_size, settings_.allow_insecure_loopback, settings_.ca_file,
                     std::move(progress));
  if (!bytes) return tl::unexpected(bytes.error());
  if (done) done();
  if (auto checked = verify(update, *bytes); !checked) return tl::unexpected(checked.error());
  return std::move(*bytes);
}

tl::expected<void, Error> Updater::verify(const Update& update, std::string_view bytes) const {
  auto comment = verified_comment(bytes, update.signature, settings_.pubkey);
  if (!comment) return tl::unexpected(comment.error());
  // The manifest is not signed: only the signed comment says which version
  // these bytes are, so an older signed build can't pass for a newer one.
  auto version = signed_version(*comment);
  if (!version) return tl::unexpected(failure("the update's signature names no version"));
  if (*version != update.version)
    return tl::unexpected(failure("the update is signed as version " + *version + ", not " + update.version));
  return {};
}

// Works on settings_.target, or on the running program's own file when that is empty. The file
// must exist already, because its permission bits are copied to the new one.
tl::expected<void, Error> Updater::install(std::string_view bytes) const {
  std::string target = settings_.target.empty() ? files::program_path() : settings_.target;
  if (target.empty()) return tl::unexpected(failure("the program's file is unknown"));
  struct stat st {};
  if (::stat(target.c_str(), &st) != 0)
    return tl::unexpected(failure("couldn't read " + target + ": " + std::strerror(errno)));
  // The new file takes the old one's permissions; the rename swaps it in
  // whole, so a running copy keeps its own file.
  auto done = files::write_atomic(target, bytes, st.st_mode & 07777);
  if (!done) return tl::unexpected(failure(done.error()));
  ::chmod(target.c_str(), st.st_mode & 07777);
  return {};
}

// Starts from fresh settings and takes what has the right type. Other values are skipped without
// an error here; missing endpoints or a missing key are reported by updater().
tl::expected<void, Error> UpdaterPlugin::initialize(AppHandle& app, const nlohmann::json& config) {
  settings_ = Settings{};
  settings_.current_version = app.config().version;
  if (config.is_object()) {
    if (auto e = config.find("endpoints"); e != config.end() && e->is_array())
      for (auto& url : *e)
        if (url.is_string()) settings_.endpoints.push_back(url.get<std::string>());
    if (auto k = config.find("pubkey"); k != config.end() && k->is_string()) settings_.pubkey = k->get<std::string>();
  }
  return {};
}

tl::expected<Updater, Error> UpdaterPlugin::updater() const {
  if (settings_.endpoints.empty()) return tl::unexpected(failure("no update endpoint is configured"));
  if (settings_.pubkey.empty()) return tl::unexpected(failure("no update key is configured"));
  return Updater(settings_);
}

// Answers one command; null tells the page there is no update, otherwise it gets version and
// notes. A missing endpoint or key is rejected at once, without a thread.
bool UpdaterPlugin::invoke(Invocation& call) {
  if (call.command != "plugin:updater|check") return false;
  // Checking blocks on the network: off the main thread.
  auto u = updater();
  if (!u) {
    call.responder.reject(u.error().text());
    return true;
  }
  // The thread is detached, so it owns its Updater and responder and touches neither the plugin
  // nor call.
  std::thread([u = std::move(*u), r = std::move(call.responder)]() mutable {
    auto found = u.check();
    if (!found)
      r.reject(found.error().text());
    else if (!*found)
      r.resolve(nullptr);
    else
      r.resolve({{"version", (*found)->version}, {"notes", (*found)->notes}});
  }).detach();
  return true;
}

std::unique_ptr<UpdaterPlugin> init() { return std::make_unique<UpdaterPlugin>(); }

}  // namespace korvane_platform::shell::updater
