/*
 * Connects and removes Drive workspaces through an OAuth sign-in with PKCE. begin fills the one
 * pending slot and returns the address to open; drive_answer later hands the answer to a thread of
 * its own, where drive_answer_steps calls finish and, on success, starts the runner. finish trades
 * the code for tokens, then stores the refresh token, the domain and the entry in the settings
 * file, which forget takes away again. Both change the file under SETTINGS_LOCK, by load, edit and
 * save.
 */
#include "drive.h"

#include <fcntl.h>
#include <stdio.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <system_error>
#include <thread>

#include <nlohmann/json.hpp>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/sha.h>

#include "auth.h"
#include <korvane_platform/foundation/file_manager.h>
#include <korvane_platform/foundation/utf8.h>

#include "drive_mac.h"
#include "drive_runner.h"
#include "windows.h"

namespace korvane_desktop_lib {

namespace shell = korvane_platform::shell;

namespace {

// Ends the process without unwinding. Used where randomness or a thread can't be had, so those
// callers have no error to pass on.
[[noreturn]] void unrecoverable(const char* what) {
  std::fprintf(stderr, "%s\n", what);
  std::abort();
}

// Held across each load-change-save of drive.json, so that two writers
// never lose each other's change, and across what goes with it (the
// keychain item), so that a removal's late completion sees both as one.
// Never destroyed: completions may run while the process exits.
std::mutex& SETTINGS_LOCK() {
  static std::mutex* lock = new std::mutex;
  return *lock;
}

// Compares the text exactly, so an origin with a trailing slash would not be found; begin strips
// those before an origin is stored.
bool listed(const drive::Config& config, std::string_view origin) {
  return std::any_of(config.workspaces.begin(), config.workspaces.end(),
                     [&](const drive::Connected& c) { return c.origin == origin; });
}

// One optional text with its own lock. Callers hold the mutex while they touch the value and copy
// it out, never keeping a reference past the lock.
struct Slot {
  std::mutex mutex;
  std::optional<std::string> value;
};
// Never destroyed, like SETTINGS_LOCK, since a detached sign-in thread may still use it while the
// process exits.
Slot& DRIVE_FROM() {
  static Slot* slot = new Slot;
  return *slot;
}
Slot& DRIVE_PROBLEM() {
  static Slot* slot = new Slot;
  return *slot;
}

std::mutex RANDOM_LOCK;
// Empty by default, which means OpenSSL's generator.
drive::RandomSource RANDOM;

bool random_bytes(std::span<std::uint8_t> out) {
  drive::RandomSource source;
  {
    std::lock_guard lock(RANDOM_LOCK);
    // Copied out so the source runs without the lock held.
    source = RANDOM;
  }
  if (source) return source(out);
  // Only 1 means success; RAND_bytes reports failure with other values, so a plain truth test
  // would not do.
  return RAND_bytes(out.data(), static_cast<int>(out.size())) == 1;
}

// Form encoding, where a space becomes "+" and other bytes outside the short list become %XX. It
// works byte by byte, so "é" in UTF-8 gives %C3%A9.
std::string form_encode(std::string_view text) {
  static constexpr char HEX[] = "0123456789ABCDEF";
  std::string out;
  // Unsigned, because a negative char would make c >> 4 a negative index into HEX.
  for (unsigned char c : text) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '*' || c == '-' ||
        c == '.' || c == '_') {
      out += static_cast<char>(c);
    } else if (c == ' ') {
      out += '+';
    } else {
      out += '%';
      out += HEX[c >> 4];
      out += HEX[c & 15];
    }
  }
  return out;
}

// Strict reading: a key twice in one object spoils the file.
std::optional<nlohmann::json> parse_strict(const std::string& text) {
  // One set of keys for each object still open, so a key may come again in a nested or
  // neighbouring object: {"a":{"a":1}} passes, {"a":1,"a":2} doesn't.
  std::vector<std::set<std::string>> keys;
  bool duplicate = false;
  auto callback = [&](int, nlohmann::json::parse_event_t event, nlohmann::json& parsed) {
    switch (event) {
      case nlohmann::json::parse_event_t::object_start:
        keys.emplace_back();
        break;
      case nlohmann::json::parse_event_t::object_end:
        if (!keys.empty()) keys.pop_back();
        break;
      case nlohmann::json::parse_event_t::key:
        if (!keys.empty() && !keys.back().insert(parsed.get<std::string>()).second) duplicate = true;
        break;
      default:
        break;
    }
    // Keeps the parsed value; false would drop it from the document.
    return true;
  };
  // With exceptions off, a syntax error gives a discarded value, tested next.
  nlohmann::json doc = nlohmann::json::parse(text, callback, false);
  if (doc.is_discarded() || duplicate) return std::nullopt;
  return doc;
}

// All or nothing: one bad element rejects the whole file. A missing or null user_id reads as
// absent, but any other type than text spoils it, while unknown keys are ignored.
std::optional<drive::Config> read_config(const std::string& text) {
  auto doc = parse_strict(text);
  if (!doc || !doc->is_object()) return std::nullopt;
  auto list = doc->find("workspaces");
  if (list == doc->end() || !list->is_array()) return std::nullopt;
  drive::Config config;
  for (const auto& element : *list) {
    if (!element.is_object()) return std::nullopt;
    auto origin = element.find("origin");
    if (origin == element.end() || !origin->is_string()) return std::nullopt;
    drive::Connected c{origin->get<std::string>(), std::nullopt};
    if (auto user = element.find("user_id"); user != element.end()) {
      if (user->is_string()) {
        c.user_id = user->get<std::string>();
      } else if (!user->is_null()) {
        return std::nullopt;
      }
    }
    config.workspaces.push_back(std::move(c));
  }
  return config;
}

// write may take only part of the bytes, so the rest is sent again until none is left. A call
// interrupted by a signal is repeated. On false, errno still holds the reason, which save reads.
bool write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

}  // namespace

namespace drive {

// -- the settings file --

Problem problem(const std::error_code& error) {
  return Problem{std::string(SAVE_FAILED) + ": " + error.message() + " (os error " + std::to_string(error.value()) +
                 ")"};
}

std::string to_text(const Config& config) {
  nlohmann::ordered_json doc;
  doc["workspaces"] = nlohmann::ordered_json::array();
  for (const auto& w : config.workspaces) {
    nlohmann::ordered_json element;
    element["origin"] = w.origin;
    // An absent id is written as null, which read_config reads back as absent.
    element["user_id"] = w.user_id ? nlohmann::ordered_json(*w.user_id) : nlohmann::ordered_json(nullptr);
    doc["workspaces"].push_back(std::move(element));
  }
  // Invalid UTF-8 is replaced, where the default handling would throw out of save.
  return doc.dump(2, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

// A missing, unreadable or malformed file gives an empty list, so callers can't tell these from
// having no workspaces.
Config load(const std::filesystem::path& folder) {
  std::ifstream in(folder / SETTINGS_FILE, std::ios::binary);
  if (!in) return {};
  std::stringstream text;
  text << in.rdbuf();
  if (in.bad()) return {};
  return read_config(text.str()).value_or(Config{});
}

// Writes a temporary file beside the real one and renames it over it, so a reader finds either the
// old file or the new one whole. It has to be in the same folder, as rename can't cross file
// systems. Callers changing the list hold SETTINGS_LOCK from their load onward.
tl::expected<void, Problem> save(const std::filesystem::path& folder, const Config& config) {
  std::error_code ec;
  std::filesystem::create_directories(folder, ec);
  if (ec) return tl::make_unexpected(problem(ec));
  std::string bytes = to_text(config);
  std::string temp = (folder / (std::string(SETTINGS_FILE) + ".XXXXXX")).string();
  // Replaces the X's in temp with the name it chose, which the rename and unlink below rely on.
  int fd = ::mkstemp(temp.data());
  if (fd < 0) return tl::make_unexpected(problem(std::error_code(errno, std::system_category())));
  // Synced before the rename, so the final name doesn't come to stand for contents that haven't
  // reached the disk.
  bool written = write_all(fd, bytes) && ::fsync(fd) == 0;
  // Kept at once, since close may overwrite errno.
  int saved = errno;
  // close can be the first to report a failed write; an earlier error keeps precedence.
  if (::close(fd) != 0 && written) {
    written = false;
    saved = errno;
  }
  if (written && ::rename(temp.c_str(), (folder / SETTINGS_FILE).c_str()) == 0) return {};
  // Here the rename failed, and its errno has to be read before unlink can change it.
  if (written) saved = errno;
  ::unlink(temp.c_str());
  return tl::make_unexpected(problem(std::error_code(saved, std::system_category())));
}

// Takes away the token, the domain, the stored secret and then the list entry. The domain's
// completion locks SETTINGS_LOCK itself, so it can proceed only after this function has returned.
// The result speaks of the save alone, and an origin that isn't listed is no error.
tl::expected<void, Problem> forget(const std::filesystem::path& folder, std::string_view origin) {
  std::lock_guard lock(SETTINGS_LOCK());
  drive_mac::delete_refresh_token(origin);
  // An extension refreshing during the removal may write its rotated token
  // back after the delete above: delete it again once the domain is gone,
  // unless the origin has been connected anew since.
  drive_mac::remove_domain(origin, [folder, account = std::string(origin)] {
    std::lock_guard held(SETTINGS_LOCK());
    if (!listed(load(folder), account)) drive_mac::delete_refresh_token(account);
  });
  safe_store::delete_(origin);
  Config config = load(folder);
  std::erase_if(config.workspaces, [&](const Connected& c) { return c.origin == origin; });
  return save(folder, config);
}

// -- the sign-in --

PendingSlot& PENDING() {
  static PendingSlot* slot = new PendingSlot;
  return *slot;
}

// An empty source brings back OpenSSL's generator.
void set_random_source(RandomSource source) {
  std::lock_guard lock(RANDOM_LOCK);
  RANDOM = std::move(source);
}

std::string base64url(std::span<const std::uint8_t> bytes) {
  // Four characters for every three bytes begun, and one for the NUL that EVP_EncodeBlock adds. 32
  // bytes give 4 * 11 + 1 = 45; n is 44 without the NUL, and dropping the one "=" leaves 43.
  std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), bytes.data(), static_cast<int>(bytes.size()));
  out.resize(static_cast<std::size_t>(n));
  while (!out.empty() && out.back() == '=') out.pop_back();
  for (char& c : out) {
    if (c == '+') c = '-';
    if (c == '/') c = '_';
  }
  return out;
}

// The hash is taken over the verifier's text as it is later sent, not over the random bytes behind
// it; otherwise the server's comparison would fail.
std::string challenge_of(std::string_view verifier) {
  std::array<std::uint8_t, SHA256_DIGEST_LENGTH> digest{};
  SHA256(reinterpret_cast<const unsigned char*>(verifier.data()), verifier.size(), digest.data());
  return base64url(digest);
}

// Trailing slashes go first, so the paths appended later and the stored origin have one form. A
// new call replaces a sign-in still pending, whose answer then no longer matches.
std::string begin(std::string_view origin) {
  while (origin.ends_with('/')) origin.remove_suffix(1);
  // The state ties the answer to this sign-in. The verifier stays in the pending slot and only its
  // hash goes into the address, so seeing the address isn't enough to redeem the code.
  std::array<std::uint8_t, 32> state{}, verifier{};
  if (!random_bytes(state) || !random_bytes(verifier)) unrecoverable("the system's randomness");
  Pending pending{std::string(origin), base64url(state), base64url(verifier)};
  const std::pair<std::string_view, std::string> pairs[] = {
      {"client_id", std::string(CLIENT_ID)},
      {"redirect_uri", std::string(REDIRECT_URI)},
      {"response_type", "code"},
      {"state", pending.state},
      {"code_challenge", challenge_of(pending.verifier)},
      {"code_challenge_method", "S256"},
      {"device_name", device_name()},
      {"platform", "mac"},
  };
  std::string address = pending.origin + "/oauth/authorize";
  char separator = '?';
  for (const auto& [key, value] : pairs) {
    address += separator;
    address += form_encode(key) + "=" + form_encode(value);
    separator = '&';
  }
  {
    // Stored before the address is returned, so no answer to it can come before there is something
    // to match.
    std::lock_guard lock(PENDING().mutex);
    PENDING().pending = std::move(pending);
  }
  return address;
}

bool is_answer(const Url& url) { return url.protocol == "korvane" && url.hostname == "oauth"; }

// Checks run from cheap to costly: the state, a refusal, the code, then the exchange, and only
// after that is anything stored. The first failure ends it with its text.
tl::expected<Connected, std::string> finish(const Url& answer, const std::filesystem::path& folder) {
  std::map<std::string, std::string> query;
  // When a key is repeated, the last value counts.
  for (auto& [key, value] : query_pairs(answer)) query[key] = std::move(value);
  auto state = query.find("state");
  // Any page or frame can raise an answer: only the one carrying our state
  // may end the sign-in, so a forged one leaves it pending.
  std::optional<Pending> pending;
  {
    std::lock_guard lock(PENDING().mutex);
    if (!PENDING().pending) return tl::make_unexpected(std::string(NOTHING_PENDING));
    if (state == query.end() || state->second != PENDING().pending->state)
      return tl::make_unexpected(std::string(WRONG_STATE));
    // Taken out under the same lock as the check, so one answer uses it up and a second copy finds
    // nothing pending. From here on a failure means starting again with begin.
    pending.swap(PENDING().pending);
  }
  if (auto error = query.find("error"); error != query.end() && error->second == "access_denied")
    return tl::make_unexpected(std::string(CANCELLED));
  auto code = query.find("code");
  if (code == query.end()) return tl::make_unexpected(std::string(NO_CODE));
  // Runs before SETTINGS_LOCK is taken, so a slow exchange doesn't hold up a removal.
  auto tokens = korvane_sync_core::auth::redeem(pending->origin, code->second, pending->verifier);
  if (!tokens) return tl::make_unexpected(std::string(REDEEM_FAILED) + ": " + tokens.error().to_string());
  // The token and the entry land together: a removal completing meanwhile
  // finds either neither or both.
  std::lock_guard lock(SETTINGS_LOCK());
  if (auto kept = drive_mac::keep_refresh_token(pending->origin, tokens->refresh_token); !kept)
    return tl::make_unexpected(kept.error());
  if (auto added = drive_mac::add_domain(pending->origin, drive_mac::display_name(pending->origin)); !added)
    return tl::make_unexpected(added.error());
  Connected connected{pending->origin, std::nullopt};
  Config config = load(folder);
  // Connecting again replaces the old entry, so an origin is listed once, at the end, with its
  // user_id absent again.
  std::erase_if(config.workspaces, [&](const Connected& c) { return c.origin == connected.origin; });
  config.workspaces.push_back(connected);
  if (auto saved = save(folder, config); !saved) return tl::make_unexpected(saved.error().text);
  return connected;
}

// The computer's name goes first if it is valid UTF-8 and not empty, then the host name, then a
// fixed word, so the result is never empty.
std::string device_name_from(std::optional<std::string> computer_name, std::optional<std::string> host_name) {
  if (computer_name && !computer_name->empty() && korvane_platform::foundation::is_valid_utf8(*computer_name))
    return *computer_name;
  if (host_name && !host_name->empty()) return *host_name;
  return "LocalHost";
}

std::string device_name() {
  // The computer's pretty name, as the system's settings keep it.
  std::optional<std::string> computer;
  if (std::ifstream info("/etc/machine-info"); info) {
    std::string line;
    while (std::getline(info, line)) {
      if (!line.starts_with("PRETTY_HOSTNAME=")) continue;
      // 16 is the length of "PRETTY_HOSTNAME=". One matching pair of quotes is taken off; the size
      // test keeps a lone quote from counting as both ends. If the key comes twice, the later line
      // wins.
      std::string value = line.substr(16);
      if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') && value.back() == value.front())
        value = value.substr(1, value.size() - 2);
      computer = value;
    }
  }
  std::optional<std::string> host;
  // Zero-filled and offered one byte short, so the text ends in a NUL even when the name was cut
  // to fit.
  std::array<char, 256> buffer{};
  if (::gethostname(buffer.data(), buffer.size() - 1) == 0) host = std::string(buffer.data());
  return device_name_from(std::move(computer), std::move(host));
}

}  // namespace drive

std::string drive_from() {
  std::optional<std::string> path;
  {
    std::lock_guard lock(DRIVE_FROM().mutex);
    path = DRIVE_FROM().value;
  }
  // Anything but a path of this origin ("//host", "/\host") would leave it.
  if (!path || !path->starts_with('/') || (path->size() > 1 && ((*path)[1] == '/' || (*path)[1] == '\\')))
    return "/drive";
  // "/" alone passes, as the second character is looked at only when there is one; a missing path
  // or one without a leading slash gets "/drive".
  return *path;
}

// Stored as given; drive_from judges it at each reading.
void set_drive_from(std::optional<std::string> path) {
  std::lock_guard lock(DRIVE_FROM().mutex);
  DRIVE_FROM().value = std::move(path);
}

std::optional<std::string> drive_problem() {
  std::lock_guard lock(DRIVE_PROBLEM().mutex);
  return DRIVE_PROBLEM().value;
}

void set_drive_problem(std::optional<std::string> problem) {
  std::lock_guard lock(DRIVE_PROBLEM().mutex);
  DRIVE_PROBLEM().value = std::move(problem);
}

// Falls back to the temporary folder when there is no absolute configuration folder, so the
// settings never land relative to the working directory.
std::filesystem::path data_dir(const shell::AppHandle&) {
  auto folder = korvane_platform::foundation::config_folder("korvane.desktop");
  if (folder.empty() || folder.is_relative()) return std::filesystem::temp_directory_path() / "korvane-desktop";
  return folder;
}

// Schemes outside the list, such as "file", and addresses without a host give the text "null", as
// the URL standard writes an origin that can't be compared. The port is added only when the
// address carries one.
std::string origin_of(const Url& url) {
  static const std::set<std::string, std::less<>> NETWORK = {"http", "https", "ws", "wss", "ftp"};
  if (!NETWORK.contains(url.protocol) || url.hostname.empty()) return "null";
  std::string origin = url.protocol + "://" + url.hostname;
  if (!url.port.empty()) origin += ":" + url.port;
  return origin;
}

// Runs on the thread drive_answer starts, so it may wait for the exchange without stopping the
// windows.
void drive_answer_steps(shell::AppHandle app, const Url& url) {
  auto folder = data_dir(app);
  auto result = drive::finish(url, folder);
  // An answer that wasn't for the pending sign-in changes nothing: the
  // person's own sign-in goes on undisturbed.
  if (!result && result.error() == drive::WRONG_STATE) return;
  // Looked up after finish, since the window may have closed during the exchange.
  auto main = app.get_window(MAIN_LABEL);
  if (!main) return;
  if (!result) {
    std::string line = "Drive isn't connected: " + result.error() + "\n";
    std::fputs(line.c_str(), stderr);
    // Set before the page is loaded again, so a page that asks for the problem finds it.
    set_drive_problem(result.error());
    std::string json;
    // dump throws on a path that isn't valid UTF-8. The exception would end the process if it left
    // this thread, so the fixed path is used. Otherwise JSON quoting keeps the path one string
    // inside the script.
    try {
      json = nlohmann::json(drive_from()).dump();
    } catch (const nlohmann::json::exception&) {
      json = "'/drive'";
    }
    (void)main->eval("location.assign(" + json + ")");
    return;
  }
  // An address that can't be parsed only skips the navigation; the runner starts either way.
  if (auto target = parse_url(result->origin + drive_from() + "?drive=connected")) (void)main->navigate(target->href());
  drive_runner::start(app, folder, result->origin, app.state<DriveStatus>());
}

void drive_answer(shell::AppHandle& app, const Url& url) {
  try {
    // The lambda holds its own copies of app and url, because the thread is detached and may
    // outlive the caller's.
    std::thread([app, url] { drive_answer_steps(app, url); }).detach();
  } catch (const std::system_error&) {
    unrecoverable("failed to spawn thread");
  }
}

}  // namespace korvane_desktop_lib
