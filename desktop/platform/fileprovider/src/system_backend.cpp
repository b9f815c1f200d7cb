// The registry file of this application's domains and the client side of
// the signal socket.

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <system_error>

#include <nlohmann/json.hpp>

#include "internal.h"
#include "korvane_platform/fileprovider/manager.h"
#include "korvane_platform/foundation/file_manager.h"
#include "korvane_platform/foundation/utf8.h"

namespace korvane_platform::fileprovider {
namespace {

using foundation::Error;

// Twice the listener's client timeout. The wait for the reply includes the handler's run, so a
// handler slower than this gives the caller an error although the signal arrived.
constexpr int SIGNAL_TIMEOUT_SECONDS = 10;

// Owns one descriptor, or none when negative, and closes it on every way out of a function. It
// can't be copied, so no descriptor is closed twice.
class FileDescriptor {
 public:
  explicit FileDescriptor(int fd = -1) : fd_(fd) {}
  ~FileDescriptor() {
    // Runs after a return value has been built, so a return of posix_error(errno) reports the
    // failed call and not this close.
    if (fd_ >= 0) close(fd_);
  }
  FileDescriptor(const FileDescriptor&) = delete;
  FileDescriptor& operator=(const FileDescriptor&) = delete;
  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }

 private:
  int fd_;
};

// Used for bad JSON and for a wrong structure alike. change_registry returns this error before it
// writes, which is what keeps the file unchanged.
Error corrupt_registry(const std::filesystem::path& file) {
  // Cocoa's "file is corrupt" code: the registry is left as it is.
  return foundation::cocoa_error(259, "The domain registry " + file.string() +
                                          " isn't in the correct format; it was left unchanged.");
}

std::filesystem::path registry_folder() { return foundation::data_folder() / "fileprovider"; }

// Reads the registry; a missing file is an empty registry. Entries whose
// identifier could never be served are skipped.
tl::expected<std::vector<Domain>, Error> read_registry(const std::filesystem::path& file) {
  // Takes no lock. Readers can do without one because write_registry replaces the file by a rename
  // and does not edit it in place.
  std::ifstream in(file, std::ios::binary);
  if (!in) {
    if (errno == ENOENT) return std::vector<Domain>{};
    return tl::unexpected(foundation::posix_error(errno));
  }
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // With exceptions off, unreadable text gives a discarded value, which is not an object, so the
  // next check catches it too. An empty file counts as corrupt, unlike a missing one.
  nlohmann::json root = nlohmann::json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (!root.is_object()) return tl::unexpected(corrupt_registry(file));
  auto list = root.find("domains");
  if (list == root.end() || !list->is_array()) return tl::unexpected(corrupt_registry(file));
  std::vector<Domain> domains;
  for (const auto& entry : *list) {
    // One malformed entry fails the whole read. If it were skipped, the next change would write
    // the list back without it.
    if (!entry.is_object()) return tl::unexpected(corrupt_registry(file));
    auto identifier = entry.find("identifier");
    auto name = entry.find("displayName");
    if (identifier == entry.end() || !identifier->is_string() || name == entry.end() ||
        !name->is_string()) {
      return tl::unexpected(corrupt_registry(file));
    }
    Domain domain{identifier->get<std::string>(), name->get<std::string>()};
    // Length is not checked here, so an entry above the adding limit is still listed. A skipped
    // entry disappears from the file at the next write, which stores only this list.
    if (is_valid_domain_identifier(domain.identifier)) domains.push_back(std::move(domain));
  }
  return domains;
}

// Must be called with the registry lock held, or a change made by another process between the read
// and the rename would be lost.
tl::expected<void, Error> write_registry(const std::filesystem::path& folder,
                                         const std::filesystem::path& file,
                                         const std::vector<Domain>& domains) {
  // Made an array from the start: with no domains left the file then holds [] and not null, which
  // read_registry would call corrupt.
  nlohmann::json list = nlohmann::json::array();
  for (const auto& domain : domains) {
    list.push_back({{"identifier", domain.identifier}, {"displayName", domain.display_name}});
  }
  std::string text = nlohmann::json{{"domains", list}}.dump(2) + "\n";

  // A temporary file in the same folder, renamed over: readers see the old
  // registry or the new one, never a part.
  std::string temp = (folder / "domains.json.XXXXXX").string();
  // mkostemp writes the chosen name into temp, which the rename and the unlinks below rely on.
  FileDescriptor fd(mkostemp(temp.data(), O_CLOEXEC));  // made 0600
  if (!fd) return tl::unexpected(foundation::posix_error(errno));
  bool written = true;
  for (std::string_view rest = text; !rest.empty();) {
    // A write may take only part of the text. If 120 of 300 bytes go out, the view moves on by 120
    // and the loop writes the other 180.
    ssize_t n = write(fd.get(), rest.data(), rest.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      written = false;
      break;
    }
    rest.remove_prefix(static_cast<std::size_t>(n));
  }
  int saved = errno;
  // The data is flushed before the rename, so that a crash can't leave the registry's name on a
  // file whose contents never reached the disk.
  if (!written || fsync(fd.get()) != 0) {
    saved = errno;
    unlink(temp.c_str());
    return tl::unexpected(foundation::posix_error(saved));
  }
  if (rename(temp.c_str(), file.c_str()) != 0) {
    saved = errno;
    unlink(temp.c_str());
    return tl::unexpected(foundation::posix_error(saved));
  }
  // Flushes the folder so that the rename itself survives a crash. A failure is not reported,
  // because the new registry is already in place.
  FileDescriptor dir(open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dir) fsync(dir.get());
  return {};
}

// Runs a read-change-write of the registry under an exclusive lock that
// holds across processes.
template <typename Change>
std::optional<Error> change_registry(Change change) {
  // The folder is worked out once, so the lock, the temporary file and the registry share it even
  // if the environment changes meanwhile.
  std::filesystem::path folder = registry_folder();
  std::error_code made;
  std::filesystem::create_directories(foundation::data_folder(), made);
  if (made) return foundation::posix_error(made.value());
  // An existing folder is fine; another process may have created it a moment ago.
  if (mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) return foundation::posix_error(errno);

  // The lock has a file of its own because each write replaces domains.json: a lock on that file
  // would stay with the old one while others locked the new. Closing the descriptor on return
  // releases it.
  FileDescriptor lock(open((folder / "domains.lock").c_str(),
                           O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (!lock) return foundation::posix_error(errno);
  while (flock(lock.get(), LOCK_EX) != 0) {
    if (errno != EINTR) return foundation::posix_error(errno);
  }
  std::filesystem::path file = folder / "domains.json";
  // Read only after the lock is held, so the change starts from the latest registry.
  auto domains = read_registry(file);
  if (!domains) return domains.error();
  // The callback returns whether it changed anything; false leaves the file untouched.
  if (!change(*domains)) return std::nullopt;
  auto written = write_registry(folder, file, *domains);
  if (!written) return written.error();
  return std::nullopt;
}

}  // namespace

std::filesystem::path SystemBackend::registry_file() { return registry_folder() / "domains.json"; }

tl::expected<std::filesystem::path, Error> SystemBackend::socket_path() {
  auto folder = foundation::runtime_folder();
  if (!folder) return tl::unexpected(folder.error());
  return *folder / "fileprovider.sock";
}

std::optional<Error> SystemBackend::add_domain(const Domain& domain) {
  if (auto refused = refused_identifier(domain.identifier)) return refused;
  // Checked here because the JSON library throws when it writes out text that is not UTF-8.
  if (!foundation::is_valid_utf8(domain.identifier) || !foundation::is_valid_utf8(domain.display_name)) {
    return foundation::cocoa_error(foundation::FILE_WRITE_UNKNOWN_ERROR,
                                   "A domain's identifier and display name must be UTF-8 text.");
  }
  // A new identifier goes to the end, and a new name is set in place, which keeps the order of
  // addition. Repeating an addition with the same name writes nothing.
  return change_registry([&](std::vector<Domain>& domains) {
    auto found = std::find_if(domains.begin(), domains.end(),
                              [&](const Domain& d) { return d.identifier == domain.identifier; });
    if (found == domains.end()) {
      domains.push_back(domain);
    } else if (found->display_name != domain.display_name) {
      found->display_name = domain.display_name;
    } else {
      return false;
    }
    return true;
  });
}

std::optional<Error> SystemBackend::remove_domain(const Domain& domain) {
  // No file to change, nothing to remove: nothing is created either.
  if (!std::filesystem::exists(registry_file())) return std::nullopt;
  return change_registry([&](std::vector<Domain>& domains) {
    // Removes every entry with the identifier, should the file hold duplicates. If none matched,
    // the registry is not rewritten.
    return std::erase_if(domains, [&](const Domain& d) { return d.identifier == domain.identifier; }) > 0;
  });
}

tl::expected<std::vector<Domain>, Error> SystemBackend::domains() { return read_registry(registry_file()); }

// Sends one request line over a new connection and waits for the one-line reply, so the result
// tells what the handler returned and not just that the signal was sent.
std::optional<Error> SystemBackend::signal_enumerator(const DomainIdentifier& domain,
                                                      const ItemIdentifier& container) {
  if (!is_valid_domain_identifier(domain)) return invalid_identifier_error(domain);
  auto request = wire::encode_request({domain, container});
  if (!request) return request.error();
  auto path = socket_path();
  if (!path) return path.error();

  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::string text = path->string();
  // A path as long as the array is refused too, as the copy below includes the closing NUL.
  if (text.size() >= sizeof address.sun_path) return foundation::posix_error(ENAMETOOLONG);
  std::memcpy(address.sun_path, text.c_str(), text.size() + 1);

  FileDescriptor fd(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd) return foundation::posix_error(errno);
  wire::set_timeouts(fd.get(), SIGNAL_TIMEOUT_SECONDS);
  // Fails when no host is serving: with ENOENT if there is no socket file, or ECONNREFUSED if a
  // dead process left one behind.
  if (connect(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    return foundation::posix_error(errno);
  }
  // Only a host of this user may be told about our domains.
  auto peer = wire::peer_uid(fd.get());
  // An unknown peer is treated like another user. The check comes before the write, so nothing has
  // been sent when it fails.
  if (!peer || *peer != getuid()) return foundation::posix_error(EACCES);
  if (auto sent = wire::write_all(fd.get(), *request); !sent) return sent.error();
  auto reply = wire::read_line(fd.get());
  if (!reply) return reply.error();
  return wire::decode_reply(*reply);
}

}  // namespace korvane_platform::fileprovider
