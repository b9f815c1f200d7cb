/*
 * Finds the user's config and data folders and the running program's path, and reads and replaces
 * small files whole. update_file ties the file half together: it follows links to the real file,
 * loads it through read_small, and calls write_atomic only if the bytes differ. Failures come back
 * as text in the expected's error, built from errno or an error_code.
 */
#include "files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <random>

namespace korvane_platform::shell::files {

namespace {

// A relative or empty value is ignored, so the result falls back to HOME, or to the root if HOME
// is unset or empty: "/.config", say.
std::filesystem::path xdg(const char* variable, const char* fallback) {
  const char* value = std::getenv(variable);
  if (value && value[0] == '/') return value;
  const char* home = std::getenv("HOME");
  return std::filesystem::path(home && *home ? home : "/") / fallback;
}

// Reads errno, so call it before close or unlink, which may overwrite it.
std::string errno_text(std::string_view what, const std::filesystem::path& path) {
  return std::string(what) + " " + path.string() + ": " + std::strerror(errno);
}

}  // namespace

std::filesystem::path config_home() { return xdg("XDG_CONFIG_HOME", ".config"); }
std::filesystem::path data_home() { return xdg("XDG_DATA_HOME", ".local/share"); }

std::string program_path() {
  std::error_code ec;
  auto p = std::filesystem::read_symlink("/proc/self/exe", ec);
  return ec ? std::string() : p.string();
}

tl::expected<void, std::string> write_atomic(const std::filesystem::path& path, std::string_view bytes,
                                             unsigned mode) {
  std::error_code ec;
  auto folder = path.parent_path();
  if (!folder.empty()) std::filesystem::create_directories(folder, ec);
  if (ec) return tl::unexpected("couldn't make " + folder.string() + ": " + ec.message());
  std::random_device random;
  // The temp file sits beside the target because rename can't cross filesystems.
  auto temp = path;
  temp += ".tmp-" + std::to_string(random());
  // O_EXCL makes a name that is already taken an error instead of overwriting that file.
  int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, mode);
  if (fd < 0) return tl::unexpected(errno_text("couldn't create", temp));
  std::size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      auto error = errno_text("couldn't write", temp);
      ::close(fd);
      ::unlink(temp.c_str());
      return tl::unexpected(error);
    }
    // A write may take fewer bytes than asked; the loop goes on from there.
    done += static_cast<std::size_t>(n);
  }
  // The data is flushed before the rename, so the new name isn't given to contents that failed to
  // reach the disk.
  if (::fsync(fd) != 0 || ::close(fd) != 0) {
    auto error = errno_text("couldn't write", temp);
    ::unlink(temp.c_str());
    return tl::unexpected(error);
  }
  if (::rename(temp.c_str(), path.c_str()) != 0) {
    auto error = errno_text("couldn't replace", path);
    ::unlink(temp.c_str());
    return tl::unexpected(error);
  }
  return {};
}

tl::expected<bool, std::string> update_file(const std::filesystem::path& path, std::string_view bytes,
                                            std::size_t limit) {
  std::filesystem::path target = path;
  // Renaming onto a link would replace the link itself, so the chain is followed first. Forty
  // links are allowed; a forty-first is an error.
  for (int hops = 0;; ++hops) {
    std::error_code ec;
    if (!std::filesystem::is_symlink(target, ec)) break;
    if (hops == 40) return tl::unexpected(path.string() + " is a loop of links");
    auto next = std::filesystem::read_symlink(target, ec);
    if (ec) return tl::unexpected("couldn't read the link " + target.string() + ": " + ec.message());
    // A relative link counts from the folder holding it: /a/b -> c/d gives /a/c/d.
    target = next.is_absolute() ? next : target.parent_path() / next;
  }
  auto current = read_small(target, limit);
  if (!current) return tl::unexpected(current.error());
  // False means nothing was written; a missing file differs even from empty bytes.
  if (*current && **current == bytes) return false;
  unsigned mode = 0644;
  // The mask drops the file type bits: 0100600 becomes 0600.
  if (struct stat st {}; *current && ::stat(target.c_str(), &st) == 0) mode = st.st_mode & 07777;
  if (auto done = write_atomic(target, bytes, mode); !done) return tl::unexpected(done.error());
  if (*current) ::chmod(target.c_str(), mode);  // as it was, whatever the umask
  return true;
}

// A missing file gives an empty optional, an empty file an empty string. A size equal to limit
// still passes.
tl::expected<std::optional<std::string>, std::string> read_small(const std::filesystem::path& path,
                                                                 std::size_t limit) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT) return std::optional<std::string>();
    return tl::unexpected(errno_text("couldn't open", path));
  }
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || static_cast<std::size_t>(st.st_size) > limit) {
    ::close(fd);
    return tl::unexpected(path.string() + " is no small regular file");
  }
  std::string out;
  char buffer[8192];
  while (true) {
    ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      auto error = errno_text("couldn't read", path);
      ::close(fd);
      return tl::unexpected(error);
    }
    if (n == 0) break;
    out.append(buffer, static_cast<std::size_t>(n));
    // Checked again while reading, since the file may have grown after fstat.
    if (out.size() > limit) {
      ::close(fd);
      return tl::unexpected(path.string() + " is no small regular file");
    }
  }
  ::close(fd);
  return std::optional<std::string>(std::move(out));
}

}  // namespace korvane_platform::shell::files
