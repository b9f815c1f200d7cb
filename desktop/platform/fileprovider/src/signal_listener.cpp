/*
 * Listens on a local socket and hands each signal that arrives to the handler, sending its result
 * back as the reply. Starting prepares the socket file completely before the one serving thread
 * begins. That thread waits on two descriptors, the listening socket and an eventfd that tells it
 * to stop, and serves clients one after another. Destruction signals the eventfd, joins the thread
 * and only then removes the file and closes the descriptors.
 */
#include "korvane_platform/fileprovider/signal_listener.h"

#include <cerrno>
#include <cstring>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <thread>

#include "internal.h"
#include "korvane_platform/fileprovider/manager.h"

namespace korvane_platform::fileprovider {
namespace {

using foundation::Error;

// A client gets this long to send its one line.
constexpr int CLIENT_TIMEOUT_SECONDS = 5;

// The path must fit with its closing NUL: where sun_path has 108 bytes, 107 is the longest. An
// empty path is refused as well, since Linux reads a leading NUL as an abstract name, not a file.
tl::expected<sockaddr_un, Error> address_of(const std::filesystem::path& path) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::string text = path.string();
  if (text.empty() || text.size() >= sizeof address.sun_path) {
    return tl::unexpected(foundation::posix_error(ENAMETOOLONG));
  }
  std::memcpy(address.sun_path, text.c_str(), text.size() + 1);
  return address;
}

// Whether some process accepts connections at the address now.
bool someone_listens(const sockaddr_un& address) {
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  // The probe closes without sending a line, so a live listener's serve_one ends at read_line and
  // its handler is not called.
  bool listening = connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
  close(fd);
  return listening;
}

}  // namespace

struct SignalListener::State {
  std::filesystem::path path;
  SignalHandler handler;
  int listen_fd = -1;
  int stop_fd = -1;
  // Identifies the socket file this listener made, for the check before the destructor unlinks it.
  ino_t inode = 0;
  std::thread thread;

  // Also cleans up after a failed start. Once the thread runs, it must be joined before this, as
  // it uses both descriptors.
  ~State() {
    if (listen_fd >= 0) close(listen_fd);
    if (stop_fd >= 0) close(stop_fd);
  }

  // Runs the handler on the serving thread, so a slow handler keeps later clients waiting in the
  // backlog.
  void serve_one(int fd) {
    wire::set_timeouts(fd, CLIENT_TIMEOUT_SECONDS);
    // Another user's process gets no answer at all.
    auto peer = wire::peer_uid(fd);
    if (!peer || *peer != getuid()) return;
    auto line = wire::read_line(fd);
    if (!line) return;
    std::optional<Error> answer;
    if (auto request = wire::decode_request(*line)) {
      answer = handler(request->domain, request->container);
    } else {
      answer = foundation::cocoa_error(foundation::FILE_WRITE_UNKNOWN_ERROR,
                                       "The signal could not be read.");
    }
    (void)wire::write_all(fd, wire::encode_reply(answer));
  }

  void run() {
    pollfd watched[2] = {{listen_fd, POLLIN, 0}, {stop_fd, POLLIN, 0}};
    for (;;) {
      if (poll(watched, 2, -1) < 0) {
        if (errno == EINTR) continue;
        return;
      }
      // Checked before the listening socket, so a stop wins over clients still waiting. The
      // eventfd is not read, so it stays readable.
      if (watched[1].revents != 0) return;
      if ((watched[0].revents & POLLIN) == 0) continue;
      int fd = accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) continue;
      serve_one(fd);
      close(fd);
    }
  }
};

tl::expected<std::unique_ptr<SignalListener>, Error> SignalListener::start(SignalHandler handler) {
  auto path = SystemBackend::socket_path();
  if (!path) return tl::unexpected(path.error());
  return start_at(*path, std::move(handler));
}

tl::expected<std::unique_ptr<SignalListener>, Error> SignalListener::start_at(
    std::filesystem::path socket_path, SignalHandler handler) {
  auto address = address_of(socket_path);
  if (!address) return tl::unexpected(address.error());

  struct stat existing {};
  // lstat does not follow links, so a symbolic link at the path is refused as not being a socket.
  if (lstat(socket_path.c_str(), &existing) == 0) {
    // Never remove a file that is not a socket, nor a live host's socket.
    if (!S_ISSOCK(existing.st_mode)) return tl::unexpected(foundation::posix_error(EEXIST));
    if (someone_listens(*address)) return tl::unexpected(foundation::posix_error(EADDRINUSE));
    unlink(socket_path.c_str());
  }

  auto state = std::make_unique<State>();
  state->path = std::move(socket_path);
  state->handler = std::move(handler);
  state->listen_fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (state->listen_fd < 0) return tl::unexpected(foundation::posix_error(errno));
  if (bind(state->listen_fd, reinterpret_cast<const sockaddr*>(&*address), sizeof *address) != 0) {
    return tl::unexpected(foundation::posix_error(errno));
  }
  struct stat bound {};
  // The mode is narrowed before listen, since nobody can connect until then. errno is saved below
  // because unlink may overwrite it.
  if (chmod(state->path.c_str(), 0600) != 0 || lstat(state->path.c_str(), &bound) != 0 ||
      listen(state->listen_fd, 16) != 0) {
    int saved = errno;
    unlink(state->path.c_str());
    return tl::unexpected(foundation::posix_error(saved));
  }
  state->inode = bound.st_ino;
  state->stop_fd = eventfd(0, EFD_CLOEXEC);
  if (state->stop_fd < 0) {
    int saved = errno;
    unlink(state->path.c_str());
    return tl::unexpected(foundation::posix_error(saved));
  }
  // The State stays at the same heap address when its unique_ptr moves, so the thread may keep
  // this pointer. It starts last, once everything it reads is set.
  State* raw = state.get();
  state->thread = std::thread([raw] { raw->run(); });
  return std::unique_ptr<SignalListener>(new SignalListener(std::move(state)));
}

SignalListener::SignalListener(std::unique_ptr<State> state) : state_(std::move(state)) {}

SignalListener::~SignalListener() {
  std::uint64_t one = 1;
  (void)!write(state_->stop_fd, &one, sizeof one);
  // Waits for a request in progress, handler included. The handler must therefore not destroy the
  // listener: a thread can't join itself.
  state_->thread.join();
  // Only our own socket goes: a later host may already have replaced it.
  struct stat now {};
  if (lstat(state_->path.c_str(), &now) == 0 && now.st_ino == state_->inode) unlink(state_->path.c_str());
}

const std::filesystem::path& SignalListener::socket_path() const { return state_->path; }

}  // namespace korvane_platform::fileprovider
