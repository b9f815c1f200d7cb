/*
 * Keeps one instance of the program per identifier and hands later launches to it. A file lock
 * decides who is first; that instance listens on a Unix socket from a server thread, while a later
 * one sends its arguments and working folder, waits for an answer and ends. In the first instance,
 * serve accepts connections one at a time and take turns each into an open or reopen request, then
 * runs the callback. State owns the descriptors and the thread, and its destructor stops the
 * thread before closing them.
 */
#include "korvane_platform/shell/plugins/single_instance.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <thread>

#include <glib.h>

#include "json_text.h"
#include "korvane_platform/foundation/file_manager.h"
#include "korvane_platform/shell/plugins/deep_link.h"

namespace korvane_platform::shell::single_instance {

namespace {

constexpr std::size_t MAX_MESSAGE = 1 << 20;
// Bounds a whole read_all call on either side of the connection, not each wait inside it.
constexpr int PEER_TIMEOUT_MS = 5000;

// Reads errno, so it has to be called right after the failing system call, before another one can
// change it.
Error io_error(std::string what) { return Error(Error::Kind::Io, std::move(what) + ": " + std::strerror(errno)); }

bool fill_address(sockaddr_un& address, const std::string& path) {
  std::memset(&address, 0, sizeof address);
  address.sun_family = AF_UNIX;
  // The path needs room for its final null byte: with Linux's 108-byte field, 107 characters fit
  // and 108 are refused.
  if (path.size() >= sizeof address.sun_path) return false;
  std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
  return true;
}

// Reads until the peer shuts its side, within the time limit and size cap.
std::optional<std::string> read_all(int fd) {
  std::string out;
  char buffer[8192];
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(PEER_TIMEOUT_MS);
  while (true) {
    // The time left shrinks with each round: after 3 seconds of arriving data, poll waits 2000 ms
    // at most. A peer that sends one byte at a time can't stretch the limit.
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return std::nullopt;
    pollfd p{fd, POLLIN, 0};
    int ready = ::poll(&p, 1, static_cast<int>(left.count()));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) return std::nullopt;
    ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::nullopt;
    // The peer has finished sending. If it sent nothing, the result is an empty text, not nullopt,
    // so callers have to check for both.
    if (n == 0) return out;
    out.append(buffer, static_cast<std::size_t>(n));
    if (out.size() > MAX_MESSAGE) return std::nullopt;
  }
}

bool send_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    // A send may take just part of the bytes, so the rest goes round again. MSG_NOSIGNAL turns a
    // closed peer into an error return; otherwise SIGPIPE could end the program.
    ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// An argument with a URL scheme ("korvane:", "file:") stands as it is.
bool has_scheme(std::string_view arg) {
  auto colon = arg.find(':');
  // A single letter before the colon isn't taken as a scheme, so "a:b" is treated as a file name.
  if (colon == std::string_view::npos || colon < 2 || !std::isalpha(static_cast<unsigned char>(arg[0]))) return false;
  for (char c : arg.substr(0, colon))
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '+' && c != '-' && c != '.') return false;
  return true;
}

}  // namespace

std::vector<std::string> addresses_to_open(const std::vector<std::string>& args, const std::string& cwd) {
  std::vector<std::string> out;
  for (std::size_t i = 1; i < args.size(); ++i) {
    const std::string& arg = args[i];
    if (arg.empty() || arg.front() == '-') continue;  // options name nothing to open
    if (has_scheme(arg)) {
      out.push_back(arg);
      continue;
    }
    std::filesystem::path path(arg);
    if (path.is_relative()) {
      // Without a working folder a relative path can't be resolved, so it is left out and the
      // others still count.
      if (cwd.empty()) continue;
      path = std::filesystem::path(cwd) / path;
    }
    gchar* uri = g_filename_to_uri(path.c_str(), nullptr, nullptr);
    if (!uri) continue;
    out.emplace_back(uri);
    g_free(uri);
  }
  return out;
}

struct SingleInstance::State {
  Callback callback;
  Options options;
  int lock_fd = -1;
  int listen_fd = -1;
  int wake_fd = -1;
  std::string socket_path;
  bool primary = false;
  std::thread server;

  ~State() {
    // The thread uses the descriptors closed below, so it is woken and joined first. The join also
    // waits for a launch that is being handled.
    if (server.joinable()) {
      std::uint64_t one = 1;
      (void)!::write(wake_fd, &one, sizeof one);
      server.join();
    }
    // Only the first instance gets a listening descriptor, so a later one can't delete the running
    // instance's socket file.
    if (listen_fd >= 0) {
      ::close(listen_fd);
      ::unlink(socket_path.c_str());
    }
    if (wake_fd >= 0) ::close(wake_fd);
    // The lock goes last. Released earlier, it would let a new instance create its socket before
    // the unlink above, which would then remove the new one.
    if (lock_fd >= 0) ::close(lock_fd);
  }

  void serve(AppHandle app) {
    while (true) {
      // Waits without a time limit for a connection or for the destructor's wake-up. If both are
      // ready, stopping wins.
      pollfd fds[2] = {{listen_fd, POLLIN, 0}, {wake_fd, POLLIN, 0}};
      int ready = ::poll(fds, 2, -1);
      if (ready < 0 && errno == EINTR) continue;
      if (ready < 0 || (fds[1].revents & POLLIN)) return;
      int fd = ::accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) continue;
      take(app, fd);
      ::close(fd);
    }
  }

  // One later launch: only from our own user, one JSON object
  // {"args": [texts], "cwd": text}.
  void take(AppHandle& app, int fd) {
    ucred peer{};
    socklen_t size = sizeof peer;
    // The kernel supplies the peer's user id, so the sender can't state another one. Each early
    // return here sends no answer, which the later process reports as a launch not taken.
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &size) != 0 || peer.uid != ::getuid()) return;
    auto text = read_all(fd);
    if (!text) return;
    // With exceptions turned off, bad JSON yields a discarded value, which fails the object check
    // below.
    auto message = nlohmann::json::parse(*text, nullptr, false);
    if (!message.is_object() || !message.contains("args") || !message["args"].is_array() ||
        !message.contains("cwd") || !message["cwd"].is_string())
      return;
    std::vector<std::string> args;
    for (auto& a : message["args"]) {
      if (!a.is_string()) return;
      args.push_back(a.get<std::string>());
    }
    std::string cwd = message["cwd"].get<std::string>();
    // The later process reads until this connection closes, and serve closes it after this method
    // returns. The calls below, the callback included, therefore count against that process's 5000
    // ms.
    send_all(fd, "{\"ok\":true}");
    // On this desktop a second launch is how files and links are opened
    // and how the program is activated again: it raises what the system's
    // own events would.
    auto urls = addresses_to_open(args, cwd);
    if (urls.empty())
      app.reopen();
    else
      app.open_urls(std::move(urls));
    // Runs on the server thread, so further launches wait until it returns.
    if (callback) callback(app, std::move(args), std::move(cwd));
  }
};

SingleInstance::SingleInstance(Callback callback, Options options) : state_(std::make_unique<State>()) {
  state_->callback = std::move(callback);
  state_->options = std::move(options);
}

SingleInstance::~SingleInstance() = default;

bool SingleInstance::primary() const { return state_->primary; }

tl::expected<void, Error> SingleInstance::initialize(AppHandle& app, const nlohmann::json&) {
  std::filesystem::path folder = state_->options.folder;
  if (folder.empty()) {
    auto runtime = foundation::runtime_folder();
    if (!runtime) return tl::unexpected(Error(Error::Kind::Io, "no runtime folder: " + runtime.error().localized_description()));
    folder = *runtime;
  }
  std::string id = app.config().identifier.empty() ? "korvane" : app.config().identifier;
  // The identifier becomes part of two file names, so one that could lead to another folder is
  // refused.
  if (!foundation::is_safe_path_component(id))
    return tl::unexpected(Error(Error::Kind::InvalidArgument, "the identifier can't name a file"));
  auto lock_path = folder / (id + ".lock");
  state_->socket_path = (folder / (id + ".sock")).string();
  sockaddr_un address{};
  if (!fill_address(address, state_->socket_path))
    return tl::unexpected(Error(Error::Kind::Io, "the instance socket's path is too long"));

  state_->lock_fd = ::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (state_->lock_fd < 0) return tl::unexpected(io_error("couldn't open " + lock_path.string()));

  // The lock belongs to the open descriptor, so the kernel drops it even after a crash and no
  // stale lock can remain. LOCK_NB makes a held lock fail at once instead of waiting.
  if (::flock(state_->lock_fd, LOCK_EX | LOCK_NB) == 0) {
    state_->primary = true;
    ::unlink(state_->socket_path.c_str());  // left by a crashed first instance
    state_->listen_fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (state_->listen_fd < 0) return tl::unexpected(io_error("couldn't make the instance socket"));
    // The socket file is created with access for its owner alone. The mask applies to the whole
    // process, so it is put back right after bind.
    mode_t old = ::umask(0077);
    int bound = ::bind(state_->listen_fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
    ::umask(old);
    if (bound != 0 || ::listen(state_->listen_fd, 8) != 0)
      return tl::unexpected(io_error("couldn't listen on " + state_->socket_path));
    // Made before the thread starts, because serve polls it from its first round and the
    // destructor needs it to stop the thread.
    state_->wake_fd = ::eventfd(0, EFD_CLOEXEC);
    if (state_->wake_fd < 0) return tl::unexpected(io_error("couldn't make an event descriptor"));
    // The raw pointer stays valid because State lives on the heap and its destructor joins this
    // thread.
    state_->server = std::thread([state = state_.get(), app] { state->serve(app); });
    return {};
  }
  if (errno != EWOULDBLOCK) return tl::unexpected(io_error("couldn't lock " + lock_path.string()));

  // Another instance runs: hand this launch over. It may hold the lock a
  // moment before it listens, so connecting is tried for a while.
  std::string cwd = state_->options.cwd;
  if (cwd.empty()) {
    std::error_code ec;
    // On failure the folder stays empty, and the first instance then skips relative paths.
    cwd = std::filesystem::current_path(ec).string();
  }
  nlohmann::json message = {{"args", app.args()}, {"cwd", cwd}};
  std::string text = json_text(message, false);
  // Makes up to 100 tries with 20 ms between them, about 2 seconds in all. Each try uses a fresh
  // socket.
  for (int attempt = 0; attempt < 100; ++attempt) {
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return tl::unexpected(io_error("couldn't make a socket"));
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) {
      // Shutting the write side tells the first instance that the message is complete. Without it,
      // its read_all would wait out its time limit and drop the launch.
      bool sent = send_all(fd, text) && ::shutdown(fd, SHUT_WR) == 0;
      auto answer = sent ? read_all(fd) : std::nullopt;
      ::close(fd);
      if (!answer || answer->empty())
        return tl::unexpected(Error(Error::Kind::Io, "the running instance didn't take this launch"));
      // The hook replaces the exit. If it returns, initialize reports success while primary() is
      // false.
      if (state_->options.end_process)
        state_->options.end_process();
      else
        std::exit(0);
      return {};
    }
    ::close(fd);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return tl::unexpected(Error(Error::Kind::Io, "another instance holds the lock but doesn't answer"));
}

void SingleInstance::run_event(AppHandle&, const RunEvent&) {}

std::unique_ptr<SingleInstance> init(Callback callback, Options options) {
  return std::make_unique<SingleInstance>(std::move(callback), std::move(options));
}

}  // namespace korvane_platform::shell::single_instance
