/*
 * Makes the program the desktop's handler for its URL schemes and file types, and passes opened
 * links on to listeners. Registration writes a desktop entry and then names it in mimeapps.list;
 * file types also need a MIME package and a rebuilt database. Links come from the command line in
 * initialize or from Opened events through handle_urls, and both paths keep just the URLs that
 * is_ours accepts. The latest accepted batch stays in current_, guarded by mutex_, where
 * get_current reads it. initialize has to come first, because it fills the schemes and names the
 * other methods use.
 */
#include "korvane_platform/shell/plugins/deep_link.h"

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <sstream>

#include "files.h"

extern char** environ;

namespace korvane_platform::shell::deep_link {

namespace {

// Size limit of 1,048,576 bytes, passed to each read and update here, including those for the
// desktop entry and the MIME package.
constexpr std::size_t MAX_MIMEAPPS = 1 << 20;
constexpr std::string_view DEFAULTS_SECTION = "[Default Applications]";

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// Accepts a letter followed by letters, digits, "+", "-" or ".". Schemes are written into
// line-based files and ";"-separated lists, so this check also keeps newlines, "=" and ";" out of
// them.
bool valid_scheme(std::string_view s) {
  if (s.empty() || !std::isalpha(static_cast<unsigned char>(s[0]))) return false;
  for (char c : s)
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '+' && c != '-' && c != '.') return false;
  return true;
}

// Names the desktop entry that registration, lookup and removal have to agree on:
// "com.example.app" gives "com-example-app-handler.desktop". An empty identifier is replaced here,
// as initialize stores it unchanged.
std::string file_id(std::string_view identifier) {
  std::string id(identifier.empty() ? "korvane" : identifier);
  for (char& c : id)
    if (c == '.') c = '-';
  return id + "-handler.desktop";
}

std::filesystem::path mimeapps_path() { return files::config_home() / "mimeapps.list"; }

// Sets (or with an empty value removes) one key of [Default Applications],
// leaving every other line as it was.
std::string set_default(std::string_view text, const std::string& key, const std::string& value) {
  // Copies the text line by line and rebuilds it in out, so a last line without a newline gains
  // one.
  std::istringstream in{std::string(text)};
  std::string line, out;
  bool in_section = false, found_section = false, done = false;
  auto emit_line = [&](std::string_view l) {
    out.append(l);
    out.push_back('\n');
  };
  while (std::getline(in, line)) {
    if (!line.empty() && line.front() == '[') {
      // The section ends here without the key having been seen, so the key is added as its last
      // line before the next header is copied.
      if (in_section && !done && !value.empty()) {
        emit_line(key + "=" + value);
        done = true;
      }
      in_section = line == DEFAULTS_SECTION;
      found_section = found_section || in_section;
      emit_line(line);
      continue;
    }
    if (in_section) {
      auto eq = line.find('=');
      // The first match is replaced and later duplicates are dropped. With an empty value each
      // match is dropped, which is how a key is removed.
      if (eq != std::string::npos && line.substr(0, eq) == key) {
        if (!done && !value.empty()) emit_line(key + "=" + value);
        done = true;
        continue;
      }
    }
    emit_line(line);
  }
  // Reached with work left when the section is absent or is the last one in the text. In the
  // second case the key is simply appended, since the end of the text is still inside the section.
  if (!done && !value.empty()) {
    if (!found_section) emit_line(DEFAULTS_SECTION);
    else if (!in_section) {
      // The section exists but ended earlier: add a second one, which
      // readers merge.
      emit_line(DEFAULTS_SECTION);
    }
    emit_line(key + "=" + value);
  }
  return out;
}

// Returns what follows the first "=" of the first match, so a value may itself contain "=". A key
// outside the defaults section is ignored.
std::optional<std::string> get_default(std::string_view text, const std::string& key) {
  std::istringstream in{std::string(text)};
  std::string line;
  bool in_section = false;
  while (std::getline(in, line)) {
    if (!line.empty() && line.front() == '[') {
      in_section = line == DEFAULTS_SECTION;
      continue;
    }
    auto eq = line.find('=');
    if (in_section && eq != std::string::npos && line.substr(0, eq) == key) return line.substr(eq + 1);
  }
  return std::nullopt;
}

}  // namespace

// Escapes in two passes, because the desktop reads the value twice: first as an escaped string,
// then as a command line. For example, a$b is quoted as "a\$b" and then written as "a\\$b", while
// 50% needs no quotes and becomes 50%%.
std::string quote_exec_argument(std::string_view argument) {
  static constexpr std::string_view RESERVED = " \t\n\"'\\><~|&;$*?#()`";
  std::string quoted;
  if (argument.find_first_of(RESERVED) == std::string_view::npos) {
    quoted = argument;
  } else {
    quoted = "\"";
    for (char c : argument) {
      // Inside double quotes just these four characters need a backslash; the other reserved ones
      // are covered by the quotes.
      if (c == '"' || c == '`' || c == '$' || c == '\\') quoted.push_back('\\');
      quoted.push_back(c);
    }
    quoted += "\"";
  }
  // The Exec value is itself an escaped string, and "%" starts field codes.
  std::string out;
  for (char c : quoted) {
    if (c == '\\')
      out += "\\\\";
    else if (c == '%')
      out += "%%";
    else
      out.push_back(c);
  }
  return out;
}

std::string desktop_entry(std::string_view product, std::string_view program, std::string_view scheme,
                          const std::vector<FileType>& file_types) {
  std::string out = "[Desktop Entry]\nType=Application\n";
  out += "Name=" + std::string(product) + "\n";
  // %u is added after quoting, so it stays a field code that the desktop replaces with one URL;
  // passed through quote_exec_argument it would turn into a literal "%u".
  out += "Exec=" + quote_exec_argument(program) + " %u\n";
  out += "Terminal=false\nNoDisplay=true\n";
  out += "MimeType=x-scheme-handler/" + std::string(scheme) + ";";
  for (const auto& type : file_types) out += type.mime_type + ";";
  out += "\n";
  return out;
}

std::string mime_package(const std::vector<FileType>& file_types) {
  // Looks at each source character once, so the "&" of an inserted entity isn't escaped again:
  // "a<b" becomes "a&lt;b". Quotes are escaped too, because type and extension go into attributes.
  auto escaped = [](std::string_view text) {
    std::string out;
    for (char c : text) {
      if (c == '&') out += "&amp;";
      else if (c == '<') out += "&lt;";
      else if (c == '>') out += "&gt;";
      else if (c == '"') out += "&quot;";
      else out.push_back(c);
    }
    return out;
  };
  std::string out = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
                    "<mime-info xmlns=\"http://www.freedesktop.org/standards/shared-mime-info\">\n";
  for (const auto& type : file_types) {
    out += "  <mime-type type=\"" + escaped(type.mime_type) + "\">\n";
    out += "    <comment>" + escaped(type.comment) + "</comment>\n";
    // The pattern supplies the dot, so an extension is given without one: "abc" gives "*.abc".
    out += "    <glob pattern=\"*." + escaped(type.extension) + "\" case-sensitive=\"true\"/>\n";
    out += "  </mime-type>\n";
  }
  out += "</mime-info>\n";
  return out;
}

DeepLink::DeepLink(Options options) : options_(std::move(options)) {}

tl::expected<void, Error> DeepLink::initialize(AppHandle& app, const nlohmann::json& config) {
  identifier_ = app.config().identifier;
  product_ = app.config().product_name.empty() ? "Korvane" : app.config().product_name;
  // Schemes set in the options win; the configuration's desktop.schemes list is read only when
  // there are none. Entries there that aren't text are skipped.
  schemes_ = options_.schemes;
  if (schemes_.empty() && config.is_object()) {
    auto desktop = config.find("desktop");
    if (desktop != config.end() && desktop->is_object()) {
      auto schemes = desktop->find("schemes");
      if (schemes != desktop->end() && schemes->is_array())
        for (auto& s : *schemes)
          if (s.is_string()) schemes_.push_back(s.get<std::string>());
    }
  }
  // One bad scheme fails the whole start-up before any file is written.
  for (auto& s : schemes_)
    if (!valid_scheme(s)) return tl::unexpected(Error(Error::Kind::InvalidArgument, "\"" + s + "\" is no URL scheme"));

  std::vector<std::string> urls;
  const auto& args = app.args();
  // The first argument is the program itself. is_ours compares against schemes_, so this scan has
  // to come after the list is complete.
  for (std::size_t i = 1; i < args.size(); ++i)
    if (is_ours(args[i])) urls.push_back(args[i]);
  {
    std::lock_guard lock(mutex_);
    // Without a link on the command line current_ stays unset, which get_current reports
    // differently from a list.
    if (!urls.empty()) current_ = std::move(urls);
  }
  // A desktop without a writable data folder still runs; links just don't
  // reach the program.
  if (options_.register_at_start) {
    for (auto& s : schemes_) (void)register_scheme(s);
    if (!options_.file_types.empty()) (void)register_file_types();
  }
  return {};
}

bool DeepLink::is_ours(std::string_view url) const {
  auto colon = url.find(':');
  if (colon == std::string_view::npos) return false;
  auto scheme = url.substr(0, colon);
  if (!valid_scheme(scheme)) return false;
  for (auto& s : schemes_)
    if (lower(s) == lower(scheme)) return true;
  return false;
}

// Returns a copy, so the caller can use the list after the lock is gone while handle_urls replaces
// the original.
std::optional<std::vector<std::string>> DeepLink::get_current() const {
  std::lock_guard lock(mutex_);
  return current_;
}

void DeepLink::handle_urls(AppHandle& app, const std::vector<std::string>& candidates) {
  nlohmann::json batch = nlohmann::json::array();
  std::vector<std::string> urls;
  for (auto& c : candidates)
    if (is_ours(c)) {
      batch.push_back(c);
      urls.push_back(c);
    }
  if (urls.empty()) return;
  {
    // Stored before the events go out, so a listener that calls get_current finds this batch. The
    // lock ends before emitting; otherwise such a listener would block on a mutex its own thread
    // may hold.
    std::lock_guard lock(mutex_);
    current_ = urls;
  }
  // The payload is the JSON text of the list, as listeners read it.
  auto text = [](const nlohmann::json& list) {
    // By default dump throws on text that isn't UTF-8; the replace handler substitutes the bad
    // bytes, so an odd URL can't stop the event.
    return list.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  };
  app.emit_to_program(OPENED_EVENT, text(batch));
  nlohmann::json for_pages = nlohmann::json::array();
  // Listeners in the program get the full batch, while the page event leaves out URLs that the
  // program_only callback claims. If it claims them all, no page event is sent.
  for (auto& u : urls)
    if (!options_.program_only || !options_.program_only(u)) for_pages.push_back(u);
  if (!for_pages.empty()) app.emit_to_pages(OPENED_EVENT, text(for_pages));
}

void DeepLink::run_event(AppHandle& app, const RunEvent& event) {
  if (event.kind == RunEvent::Kind::Opened) handle_urls(app, event.urls);
}

tl::expected<void, Error> DeepLink::register_scheme(std::string_view scheme) const {
  if (!valid_scheme(scheme)) return tl::unexpected(Error(Error::Kind::InvalidArgument, "no URL scheme"));
  std::string program = options_.program.empty() ? files::program_path() : options_.program;
  if (program.empty() || program.find('\n') != std::string::npos)
    return tl::unexpected(Error(Error::Kind::Io, "the program's path can't go into a desktop entry"));
  std::string id = file_id(identifier_);
  auto entry = files::data_home() / "applications" / id;
  // At every start: files that already say so are left alone, and a
  // mimeapps.list kept as a link elsewhere stays a link.
  if (auto done = files::update_file(entry, desktop_entry(product_, program, scheme, options_.file_types), MAX_MIMEAPPS);
      !done)
    return tl::unexpected(Error(Error::Kind::Io, done.error()));
  // The default is set after the entry is written, so mimeapps.list doesn't name a handler whose
  // file failed to be written.
  return make_default({"x-scheme-handler/" + lower(scheme)});
}

// Applies all keys to one copy of the text and writes at most once. If each key already names our
// entry, the file isn't touched.
tl::expected<void, Error> DeepLink::make_default(const std::vector<std::string>& keys) const {
  std::string id = file_id(identifier_);
  auto current = files::read_small(mimeapps_path(), MAX_MIMEAPPS);
  // A read error stops here, whereas an absent file counts as empty text. Treating an error as
  // empty would replace the user's other defaults with ours alone.
  if (!current) return tl::unexpected(Error(Error::Kind::Io, current.error()));
  std::string text = current->value_or("");
  bool changed = false;
  for (const auto& key : keys) {
    if (get_default(text, key) == id + ";") continue;
    text = set_default(text, key, id + ";");
    changed = true;
  }
  if (!changed) return {};
  if (auto done = files::update_file(mimeapps_path(), text, MAX_MIMEAPPS); !done)
    return tl::unexpected(Error(Error::Kind::Io, done.error()));
  return {};
}

tl::expected<void, Error> DeepLink::register_file_types() const {
  std::string id = file_id(identifier_);
  // Swaps the ending while keeping the same stem: "a-b-handler.desktop" leads to
  // "a-b-handler.xml".
  id = id.substr(0, id.size() - std::string_view(".desktop").size());
  auto database = files::data_home() / "mime";
  auto written = files::update_file(database / "packages" / (id + ".xml"), mime_package(options_.file_types), MAX_MIMEAPPS);
  if (!written) return tl::unexpected(Error(Error::Kind::Io, written.error()));
  // The desktop finds a handler through the defaults list (its own index of
  // desktop entries is built by a tool that may be missing).
  std::vector<std::string> types;
  for (const auto& type : options_.file_types) types.push_back(type.mime_type);
  if (auto made = make_default(types); !made) return made;
  // An unchanged package ends the work only if mime.cache exists; when the cache is missing, the
  // tool runs anyway.
  if (!*written && std::filesystem::exists(database / "mime.cache")) return {};
  // Only after a change: the database is rebuilt whole.
  std::string folder = database.string();
  char* argv[] = {const_cast<char*>("update-mime-database"), folder.data(), nullptr};
  pid_t pid = 0;
  // posix_spawnp returns the error number instead of setting errno, hence strerror(rc) below.
  int rc = ::posix_spawnp(&pid, argv[0], nullptr, nullptr, argv, environ);
  if (rc != 0) return tl::unexpected(Error(Error::Kind::Io, std::string("couldn't start update-mime-database: ") + std::strerror(rc)));
  int status = 0;
  // Waits for the tool to finish, so the caller is held up meanwhile. A signal can interrupt the
  // wait, which is then taken up again.
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
    return tl::unexpected(Error(Error::Kind::Io, "update-mime-database failed"));
  return {};
}

tl::expected<void, Error> DeepLink::unregister_scheme(std::string_view scheme) const {
  if (!valid_scheme(scheme)) return tl::unexpected(Error(Error::Kind::InvalidArgument, "no URL scheme"));
  std::string id = file_id(identifier_);
  std::string key = "x-scheme-handler/" + lower(scheme);
  auto current = files::read_small(mimeapps_path(), MAX_MIMEAPPS);
  if (!current) return tl::unexpected(Error(Error::Kind::Io, current.error()));
  // Only our own entry is taken away; another program's stays.
  if (*current && get_default(**current, key) == id + ";") {
    if (auto done = files::update_file(mimeapps_path(), set_default(**current, key, ""), MAX_MIMEAPPS); !done)
      return tl::unexpected(Error(Error::Kind::Io, done.error()));
  }
  std::error_code ec;
  std::filesystem::remove(files::data_home() / "applications" / id, ec);
  return {};
}

// Needs both halves: mimeapps.list has to name our entry, and the entry's file has to exist. An
// unreadable or absent list counts as not registered.
bool DeepLink::is_registered(std::string_view scheme) const {
  std::string id = file_id(identifier_);
  auto current = files::read_small(mimeapps_path(), MAX_MIMEAPPS);
  if (!current || !*current) return false;
  std::error_code ec;
  return get_default(**current, "x-scheme-handler/" + lower(scheme)) == id + ";" &&
         std::filesystem::exists(files::data_home() / "applications" / id, ec);
}

bool DeepLink::invoke(Invocation& call) {
  auto& r = call.responder;
  if (call.command == "plugin:deep-link|get_current") {
    auto current = get_current();
    r.resolve(current ? nlohmann::json(*current) : nlohmann::json());
    return true;
  }
  bool reg = call.command == "plugin:deep-link|register";
  bool unreg = call.command == "plugin:deep-link|unregister";
  bool is = call.command == "plugin:deep-link|is_registered";
  // Unknown commands are turned away before the argument is read, so another plugin's command gets
  // no answer from here.
  if (!reg && !unreg && !is) return false;
  auto scheme = call.text_arg("protocol");
  if (!scheme) {
    r.reject(scheme.error().text());
    return true;
  }
  if (is) {
    r.resolve(is_registered(*scheme));
    return true;
  }
  auto done = reg ? register_scheme(*scheme) : unregister_scheme(*scheme);
  if (done)
    r.resolve(nullptr);
  else
    r.reject(done.error().text());
  return true;
}

std::unique_ptr<DeepLink> init(Options options) { return std::make_unique<DeepLink>(std::move(options)); }

}  // namespace korvane_platform::shell::deep_link
