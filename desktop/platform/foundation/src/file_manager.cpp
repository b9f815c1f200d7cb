/*
 * Works out where files belong and makes the folders that must exist. Locations come from
 * environment variables read on each call, with fixed or account-based fallbacks. Folders meant
 * for one user pass through a single check of type, owner and mode, whether just made or found.
 * Failures travel as POSIX or Cocoa errors, except that the group container reduces them to none.
 * The path helpers at the end work on text alone and never touch the disk.
 */
#include "korvane_platform/foundation/file_manager.h"

#include <cerrno>
#include <cstdlib>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <system_error>
#include <vector>

namespace korvane_platform::foundation {
namespace {

// An environment value that is set, not empty and absolute; others are
// ignored as the XDG rules say.
std::optional<std::filesystem::path> absolute_env(const char* name) {
  const char* value = std::getenv(name);
  // An empty value starts with its terminating NUL, so this test rejects it as well as relative
  // paths.
  if (value == nullptr || value[0] != '/') return std::nullopt;
  return std::filesystem::path(value);
}

// Tries HOME, then the account database, then settles for "/", so callers get an absolute path in
// every case.
std::filesystem::path home_folder() {
  if (auto home = absolute_env("HOME")) return *home;
  std::vector<char> buffer(16384);
  passwd entry{};
  passwd* found = nullptr;
  if (getpwuid_r(getuid(), &entry, buffer.data(), buffer.size(), &found) == 0 && found != nullptr &&
      found->pw_dir != nullptr) {
    // pw_dir points into the buffer, so the path must be copied out before returning.
    return found->pw_dir;
  }
  return "/";
}

// Makes a private folder, or accepts an existing one only when it is a real
// folder (not a link) of ours that no one else may enter.
tl::expected<void, Error> private_folder(const std::filesystem::path& path) {
  // mkdir makes one level only, so the parent must exist. An existing entry is no error yet; the
  // checks below decide about it.
  if (mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) return tl::unexpected(posix_error(errno));
  struct stat info {};
  // lstat looks at a link itself rather than its target, so a link fails the folder test.
  if (lstat(path.c_str(), &info) != 0) return tl::unexpected(posix_error(errno));
  // 077 covers all group and other bits: mode 0750 leaves 050 and is refused, 0700 leaves 0.
  if (!S_ISDIR(info.st_mode) || info.st_uid != getuid() || (info.st_mode & 077) != 0) {
    return tl::unexpected(cocoa_error(FILE_WRITE_NO_PERMISSION_ERROR,
                                      "The folder " + path.string() + " is not a private folder of this user."));
  }
  return {};
}

}  // namespace

bool is_safe_path_component(std::string_view name) {
  if (name.empty() || name == "." || name == "..") return false;
  return name.find('/') == std::string_view::npos && name.find('\0') == std::string_view::npos;
}

std::filesystem::path data_folder() {
  if (auto data = absolute_env("XDG_DATA_HOME")) return *data / "korvane";
  return home_folder() / ".local" / "share" / "korvane";
}

std::filesystem::path config_folder(std::string_view application) {
  std::filesystem::path base;
  if (auto config = absolute_env("XDG_CONFIG_HOME")) {
    base = *config;
  } else {
    base = home_folder() / ".config";
  }
  return base / std::string(application);
}

tl::expected<std::filesystem::path, Error> runtime_folder() {
  std::filesystem::path folder;
  if (auto runtime = absolute_env("XDG_RUNTIME_DIR")) {
    folder = *runtime / "korvane";
  } else {
    folder = "/tmp/korvane-" + std::to_string(getuid());
  }
  auto made = private_folder(folder);
  if (!made) return tl::unexpected(made.error());
  return folder;
}

FileManager& FileManager::default_manager() {
  static FileManager manager;
  return manager;
}

std::optional<std::filesystem::path> FileManager::container_for_security_application_group_identifier(
    std::string_view group) const {
  // Checked before anything is created, so a refused group leaves no folders behind.
  if (!is_safe_path_component(group)) return std::nullopt;
  std::filesystem::path groups = data_folder() / "groups";
  // The parents must come first because private_folder makes just the last level. Only the
  // container itself has to be 0700.
  if (!create_directory(groups, true)) return std::nullopt;
  std::filesystem::path container = groups / std::string(group);
  if (!private_folder(container)) return std::nullopt;
  return container;
}

tl::expected<void, Error> FileManager::create_directory(const std::filesystem::path& path,
                                                        bool with_intermediate_directories) const {
  std::error_code error;
  if (with_intermediate_directories) {
    std::filesystem::create_directories(path, error);
  } else {
    std::filesystem::create_directory(path, error);
  }
  if (error) return tl::unexpected(posix_error(error.value()));
  // create_directory reports an existing non-folder as success.
  if (!std::filesystem::is_directory(path, error)) return tl::unexpected(posix_error(EEXIST));
  return {};
}

std::filesystem::path FileManager::temporary_directory() const {
  if (auto tmp = absolute_env("TMPDIR")) return *tmp;
  return "/tmp";
}

std::filesystem::path appending_path_component(const std::filesystem::path& base,
                                               std::string_view component, bool is_directory) {
  std::string text = base.string();
  if (text.empty() || text.back() != '/') text += '/';
  while (!component.empty() && component.front() == '/') component.remove_prefix(1);
  // Joined as text because the path operator / would drop the base for a component starting with
  // "/". Inner slashes are kept, so a component may add several levels.
  text += component;
  if (is_directory && text.back() != '/') text += '/';
  return text;
}

std::string plain_path(const std::filesystem::path& location) {
  std::string text = location.string();
  while (text.size() > 1 && text.back() == '/') text.pop_back();
  return text;
}

std::string path_extension(std::string_view path) {
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  auto slash = path.rfind('/');
  // Cutting to the last name first keeps a dot in a parent folder from counting: "/dir.x/file" has
  // no extension.
  std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  auto dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return "";
  return std::string(name.substr(dot + 1));
}

}  // namespace korvane_platform::foundation
