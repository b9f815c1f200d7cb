/*
 * Turns link files, hand-over links and deep links into at most a navigation of the main window.
 * Each kind has a function that checks the request and gives an address or none, and a thin opener
 * that passes an accepted address to bring_main_to. Both checks require is_ours and a fixed path
 * prefix, so a request can't bring up an arbitrary page. Deep links that the drive hooks recognise
 * as answers go to the hooks instead.
 */
#include "links.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <string>
#include <vector>

#include "drive_hooks.h"
#include "windows.h"

namespace korvane_desktop_lib {

namespace shell = korvane_platform::shell;

namespace {

// Compared exactly, case included: ".KORVANEDOC" is no match. link_file_types lists the same three
// without the dot, so a new type needs an entry in both.
constexpr std::array<std::string_view, 3> LINK_EXTENSIONS = {".korvanedoc", ".korvanesheet", ".korvaneslides"};
constexpr std::array<std::string_view, 3> DOCUMENT_PATHS = {"/docs/", "/sheets/", "/slides/"};
constexpr std::string_view LOG_IN_PATH = "/users/log-in/";

// At most LINK_FILE_LIMIT + 1 bytes, so a file that grew after fstat shows.
std::optional<std::string> read_small_file(const std::filesystem::path& path) {
  // O_NONBLOCK keeps the open from hanging on a FIFO that has no writer; O_NOFOLLOW makes it fail
  // when the last component is a symbolic link.
  int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) return std::nullopt;
  std::optional<std::string> out;
  struct stat st {};
  // fstat asks about the descriptor already open, so the file tested is the file read, even if the
  // path is replaced meanwhile.
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size <= static_cast<off_t>(LINK_FILE_LIMIT)) {
    std::string bytes(LINK_FILE_LIMIT + 1, '\0');
    std::size_t got = 0;
    bool failed = false;
    while (got < bytes.size()) {
      ssize_t n = ::read(fd, bytes.data() + got, bytes.size() - got);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        failed = true;
        break;
      }
      if (n == 0) break;
      got += static_cast<std::size_t>(n);
    }
    // A file of 4,096 bytes passes. One that grew to 4,097 or more fills the buffer and is
    // refused, not cut short.
    if (!failed && got <= LINK_FILE_LIMIT) {
      bytes.resize(got);
      out = std::move(bytes);
    }
  }
  ::close(fd);
  return out;
}

}  // namespace

std::vector<shell::deep_link::FileType> link_file_types() {
  return {{"application/x-korvanedoc", "Korvane document", "korvanedoc"},
          {"application/x-korvanesheet", "Korvane spreadsheet", "korvanesheet"},
          {"application/x-korvaneslides", "Korvane presentation", "korvaneslides"}};
}

std::optional<Url> link_file_address(const std::filesystem::path& path) {
  std::string extension = path.extension().string();
  bool known = false;
  for (auto e : LINK_EXTENSIONS) known = known || extension == e;
  if (!known) return std::nullopt;

  auto bytes = read_small_file(path);
  if (!bytes) return std::nullopt;
  // With exceptions turned off, bad JSON gives a discarded value, which the next line tests.
  nlohmann::json content = nlohmann::json::parse(*bytes, nullptr, false);
  if (content.is_discarded() || !content.is_object()) return std::nullopt;
  auto member = content.find("url");
  if (member == content.end() || !member->is_string()) return std::nullopt;
  auto address = parse_url(member->get<std::string>());
  if (!address) return std::nullopt;
  bool document = false;
  for (auto p : DOCUMENT_PATHS) document = document || address->pathname.starts_with(p);
  // A path such as "/docs/7" meets the prefix test and "/settings" does not; the host must pass
  // is_ours as well.
  if (!document || !is_ours(*address)) return std::nullopt;
  return address;
}

void bring_main_to(shell::AppHandle& app, const Url& address) {
  auto main = app.get_window(MAIN_LABEL);
  if (!main) return;
  (void)main->navigate(address.href());
  (void)main->unminimize();
  (void)main->show();
  (void)main->set_focus();
}

void open_link_file(shell::AppHandle& app, const std::filesystem::path& path) {
  if (auto address = link_file_address(path)) bring_main_to(app, *address);
}

std::optional<Url> handed_over_address(const Url& link) {
  if (link.protocol != "korvane" || link.hostname != "open") return std::nullopt;
  // The first "url" pair decides: if it is refused, later ones are not tried.
  for (auto& [name, value] : query_pairs(link)) {
    if (name != "url") continue;
    auto address = parse_url(value);
    if (!address || !is_ours(*address) || !address->pathname.starts_with(LOG_IN_PATH)) return std::nullopt;
    return address;
  }
  return std::nullopt;
}

void open_handed_over(shell::AppHandle& app, const Url& link) {
  if (auto address = handed_over_address(link)) bring_main_to(app, *address);
}

std::filesystem::path path_of(std::string_view argument, const std::optional<std::filesystem::path>& cwd) {
  if (auto url = parse_url(argument)) {
    if (auto path = file_path_of(*url)) return *path;
  }
  std::filesystem::path given{std::string(argument)};
  // "a/b.korvanedoc" with the folder "/tmp" gives "/tmp/a/b.korvanedoc"; without a folder it stays
  // relative.
  if (!cwd) return given;
  return *cwd / given;  // an absolute argument replaces the folder
}

void on_deep_links(shell::AppHandle& app, const nlohmann::json& payload) {
  nlohmann::json list = payload;
  if (payload.is_string()) list = nlohmann::json::parse(payload.get<std::string>(), nullptr, false);
  if (!list.is_array()) return;
  // Addresses are collected before one is acted on, so a bad last entry also stops the good ones
  // ahead of it.
  std::vector<Url> batch;
  for (const auto& item : list) {
    if (!item.is_string()) return;
    auto url = parse_url(item.get<std::string>());
    if (!url) return;  // one bad address spoils the batch
    batch.push_back(std::move(*url));
  }
  auto hooks = drive_hooks::current();
  for (const auto& url : batch) {
    if (hooks->is_answer(url)) {
      hooks->answer(app, url);
    } else {
      open_handed_over(app, url);
    }
  }
}

}  // namespace korvane_desktop_lib
