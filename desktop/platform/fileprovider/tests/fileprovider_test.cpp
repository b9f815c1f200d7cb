/*
 * Tests the domain registry, the signal socket, the in-memory backend, the extension registry and
 * the error codes. The UserFolders tests work on real files and sockets in a temporary folder; the
 * peer program, started through run_peer, inherits the folder settings and so acts on the same
 * registry and socket from another process. The helpers add, list and signal turn the Manager's
 * callbacks into blocking calls. The backend is shared by the whole process, so a test that
 * replaces it puts the system one back.
 */
#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <future>
#include <iterator>
#include <thread>

#include <gtest/gtest.h>

#include "korvane_platform/fileprovider/extension.h"
#include "korvane_platform/fileprovider/manager.h"
#include "korvane_platform/fileprovider/signal_listener.h"

// Handed to posix_spawn, so the peer sees the XDG folders that SetUp put in the environment.
extern char** environ;

namespace fs = std::filesystem;
using namespace korvane_platform;
using namespace korvane_platform::fileprovider;

namespace {

struct PeerResult {
  // Stays -1 when the peer can't be started, and is -1 as well when a signal ends it.
  int exit_code = -1;
  std::string output;
};

// Runs the test peer, a separate process, with this process's environment.
PeerResult run_peer(std::vector<std::string> args) {
  args.insert(args.begin(), KORVANE_TEST_PEER);
  // These pointers lead into the strings of args, which must not change until the spawn; the list
  // has to end in a null pointer.
  std::vector<char*> argv;
  for (auto& arg : args) argv.push_back(arg.data());
  argv.push_back(nullptr);
  int out[2];
  // Close-on-exec keeps the pipe out of peers started at the same time by other threads. The copy
  // made on the child's standard output doesn't carry the flag and survives the exec.
  EXPECT_EQ(pipe2(out, O_CLOEXEC), 0);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
  pid_t pid = 0;
  int spawned = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  // The read loop ends only when no write end is open, so this process has to give up its own
  // before reading.
  close(out[1]);
  PeerResult result;
  if (spawned != 0) {
    close(out[0]);
    ADD_FAILURE() << "could not start the peer: " << std::strerror(spawned);
    return result;
  }
  char buffer[4096];
  ssize_t got;
  while ((got = read(out[0], buffer, sizeof buffer)) > 0) result.output.append(buffer, static_cast<std::size_t>(got));
  close(out[0]);
  int status = 0;
  // Waiting comes after the output is drained: a peer blocked on a full pipe would otherwise never
  // exit.
  waitpid(pid, &status, 0);
  result.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return result;
}

// Blocks until the completion has run, which keeps the promise it captures by reference in scope
// until the value is set.
std::optional<foundation::Error> add(const Domain& domain) {
  std::promise<std::optional<foundation::Error>> done;
  Manager::add_domain(domain, [&](std::optional<foundation::Error> error) { done.set_value(std::move(error)); });
  return done.get_future().get();
}

std::vector<Domain> list() {
  std::promise<std::vector<Domain>> done;
  Manager::get_domains([&](std::vector<Domain> domains, std::optional<foundation::Error> error) {
    // The message is evaluated only when the expectation fails, and then error holds a value.
    EXPECT_FALSE(error.has_value()) << error->description();
    done.set_value(std::move(domains));
  });
  return done.get_future().get();
}

// The caller's manager has to outlive the call; the wait inside makes the request finish before
// this returns.
std::optional<foundation::Error> signal(const Manager& manager, const ItemIdentifier& container) {
  std::promise<std::optional<foundation::Error>> done;
  manager.signal_enumerator(container, [&](std::optional<foundation::Error> error) { done.set_value(std::move(error)); });
  return done.get_future().get();
}

// A raw client of the signal socket.
int connect_to(const fs::path& path) {
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // sun_path is a small fixed array, so the temporary folder's path must stay short enough to fit
  // with its closing NUL. The caller closes the returned descriptor.
  std::strcpy(address.sun_path, path.c_str());
  EXPECT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  return fd;
}

// lstat looks at the entry itself, not at the target of a link. The mask drops the file-type bits:
// a regular file's 0100600 becomes 0600.
unsigned mode_of(const fs::path& path) {
  struct stat info {};
  EXPECT_EQ(lstat(path.c_str(), &info), 0) << path;
  return info.st_mode & 07777;
}

// A file that can't be opened reads as an empty string.
std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// The user's folders point into a fresh temporary folder; the system backend
// is in use.
class UserFolders : public testing::Test {
 protected:
  // The environment is changed before a test makes its first request, so both this process and the
  // peers it starts find the new folders.
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "korvane-fp-XXXXXX").string();
    // mkdtemp writes the chosen name over the X's, which is why the pattern is a modifiable
    // string.
    root_ = mkdtemp(pattern.data());
    fs::create_directory(root_ / "run");
    fs::permissions(root_ / "run", fs::perms::owner_all);
    setenv("XDG_DATA_HOME", (root_ / "data").c_str(), 1);
    setenv("XDG_RUNTIME_DIR", (root_ / "run").c_str(), 1);
    Manager::set_backend(nullptr);
  }
  void TearDown() override {
    // Requests finish on other threads; one still running could write into the folder while it is
    // being deleted.
    Manager::wait_for_pending_requests();
    std::error_code ignored;
    fs::remove_all(root_, ignored);
  }

  // Spells out where the registry must land under XDG_DATA_HOME; a change of layout in the library
  // has to be matched here.
  fs::path registry() const { return root_ / "data" / "korvane" / "fileprovider" / "domains.json"; }
  fs::path socket_file() const { return root_ / "run" / "korvane" / "fileprovider.sock"; }

  fs::path root_;
};

// A colon in the identifier and bytes beyond ASCII in both names take these cases through the
// registry file and the peer's output.
const Domain LOCAL{"localhost:3000", "Korvane \xE2\x80\x93 localhost"};
const Domain ACME{"drive.acme.example", "Korvane \xE2\x80\x93 drive"};

}  // namespace

// Additions and removals alternate between this process and peers, so a list kept only in memory
// by either side would fail the comparisons.
TEST_F(UserFolders, DomainAddedInOneProcessIsListedInAnother) {
  ASSERT_EQ(add(LOCAL), std::nullopt);
  auto listed = run_peer({"list"});
  EXPECT_EQ(listed.exit_code, 0);
  EXPECT_EQ(listed.output, LOCAL.identifier + "\t" + LOCAL.display_name + "\n");

  EXPECT_EQ(run_peer({"add", ACME.identifier, ACME.display_name}).exit_code, 0);
  // The comparison includes the order: domains are listed as they were added, whichever process
  // added them.
  EXPECT_EQ(list(), (std::vector<Domain>{LOCAL, ACME}));

  // Adding an identifier again renames it in place.
  ASSERT_EQ(add(Domain{LOCAL.identifier, "Renamed"}), std::nullopt);
  EXPECT_EQ(list(), (std::vector<Domain>{Domain{LOCAL.identifier, "Renamed"}, ACME}));

  EXPECT_EQ(run_peer({"remove", LOCAL.identifier}).exit_code, 0);
  EXPECT_EQ(list(), (std::vector<Domain>{ACME}));
  // Removing a domain that isn't registered counts as success.
  EXPECT_EQ(run_peer({"remove", "never.added"}).exit_code, 0);
  EXPECT_EQ(run_peer({"remove", ACME.identifier}).exit_code, 0);
  EXPECT_TRUE(list().empty());
  EXPECT_EQ(run_peer({"list"}).output, "");

  // Only the owner may read the registry or enter its folder.
  EXPECT_EQ(mode_of(registry()), 0600u);
  EXPECT_EQ(mode_of(registry().parent_path()), 0700u);
  // Nothing but the registry and its lock is left behind.
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(registry().parent_path())) names.push_back(entry.path().filename());
  // A directory is read in no fixed order, so the names are sorted before they are compared.
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"domains.json", "domains.lock"}));
}

// An addition reads the registry, changes it and writes it back. If two processes did so at once
// without a lock, the later write would drop the earlier domain and fewer than 12 would remain.
TEST_F(UserFolders, ProcessesAddingAtOnceLoseNoDomain) {
  constexpr int PROCESSES = 12;
  std::vector<std::future<PeerResult>> peers;
  for (int i = 0; i < PROCESSES; ++i) {
    // The async policy gives each peer its own thread; a deferred task would run only at get(),
    // one peer after another, with no contention.
    peers.push_back(std::async(std::launch::async, [i] {
      return run_peer({"add", "host" + std::to_string(i) + ".example", "Host " + std::to_string(i)});
    }));
  }
  for (auto& peer : peers) EXPECT_EQ(peer.get().exit_code, 0);
  auto domains = list();
  EXPECT_EQ(domains.size(), static_cast<std::size_t>(PROCESSES));
  for (int i = 0; i < PROCESSES; ++i) {
    Domain expected{"host" + std::to_string(i) + ".example", "Host " + std::to_string(i)};
    // The order in which the peers got their turn is open, so each domain is searched for.
    EXPECT_NE(std::find(domains.begin(), domains.end(), expected), domains.end()) << expected.identifier;
  }
}

TEST_F(UserFolders, IdentifiersThatCouldNameAPathAreRefused) {
  // The last string is given its length because construction from a plain literal would stop at
  // the NUL and yield "x".
  for (const std::string& bad : {std::string(""), std::string("."), std::string(".."), std::string("a/b"),
                                 std::string("../up"), std::string("x\0y", 3)}) {
    auto error = add(Domain{bad, "Bad"});
    ASSERT_TRUE(error.has_value()) << testing::PrintToString(bad);
    EXPECT_EQ(error->domain, foundation::COCOA_ERROR_DOMAIN);
    // The lookup must turn away the same identifiers as the addition, even though none of them was
    // registered.
    EXPECT_EQ(Manager::for_domain(Domain{bad, "Bad"}), nullptr);
  }
  // A refusal comes before anything is written: there is no registry file, nor an entry named by
  // the part of "x\0y" before its NUL.
  EXPECT_FALSE(fs::exists(registry()));
  EXPECT_FALSE(fs::exists(root_ / "data" / "korvane" / "fileprovider" / "x"));
}

// Tries both sides of the limit: a length of exactly MAX_DOMAIN_IDENTIFIER_BYTES is accepted, one
// byte more is refused.
TEST_F(UserFolders, IdentifiersTooLongForAFileNameAreRefused) {
  const std::string longest(MAX_DOMAIN_IDENTIFIER_BYTES, 'a');
  const std::string too_long(MAX_DOMAIN_IDENTIFIER_BYTES + 1, 'b');
  // Both backends must apply the same limit, or code tested in memory could fail against the real
  // registry.
  for (const bool in_memory : {false, true}) {
    SCOPED_TRACE(in_memory ? "in memory" : "registry file");
    Manager::set_backend(in_memory ? std::make_shared<InMemoryBackend>() : nullptr);
    auto error = add(Domain{too_long, "Long"});
    ASSERT_TRUE(error.has_value());
    EXPECT_EQ(error->domain, foundation::COCOA_ERROR_DOMAIN);
    EXPECT_NE(error->localized_description().find("at most 200 bytes"), std::string::npos)
        << error->localized_description();
    ASSERT_EQ(add(Domain{longest, "Longest"}), std::nullopt);
    EXPECT_EQ(list(), (std::vector<Domain>{Domain{longest, "Longest"}}));
  }
  // The last round left the in-memory backend in place. The file read next was written in the
  // first round.
  Manager::set_backend(nullptr);
  EXPECT_EQ(read_file(registry()).find(too_long), std::string::npos);
}

TEST_F(UserFolders, ARegistryThatDoesNotReadIsLeftAlone) {
  fs::create_directories(registry().parent_path());
  // Four ways to be broken: no JSON at all, a "domains" that isn't an array, a top level that
  // isn't an object, and an identifier that isn't a string.
  for (const std::string& broken :
       {std::string("not json"), std::string("{\"domains\":{}}"), std::string("[]"),
        std::string("{\"domains\":[{\"identifier\":7,\"displayName\":\"x\"}]}")}) {
    std::ofstream(registry(), std::ios::trunc) << broken;
    auto error = add(LOCAL);
    ASSERT_TRUE(error.has_value()) << broken;
    EXPECT_EQ(error->code, 259);
    // The bytes must be unchanged: writing a new registry over one that can't be read would lose
    // the domains in it.
    EXPECT_EQ(read_file(registry()), broken);
    EXPECT_EQ(run_peer({"list"}).exit_code, 1);
    // The lookup has no way to report an error, so a broken registry looks the same as an
    // unregistered domain.
    EXPECT_EQ(Manager::for_domain(LOCAL), nullptr);
  }
  // An entry no one could serve is skipped, the others are kept.
  std::ofstream(registry(), std::ios::trunc)
      << R"({"domains":[{"identifier":"..","displayName":"Bad"},{"identifier":"localhost:3000","displayName":"L"}]})";
  EXPECT_EQ(list(), (std::vector<Domain>{Domain{"localhost:3000", "L"}}));
}

TEST_F(UserFolders, ManagerOnlyForRegisteredDomains) {
  EXPECT_EQ(Manager::for_domain(LOCAL), nullptr);  // no registry at all
  ASSERT_EQ(add(LOCAL), std::nullopt);
  auto manager = Manager::for_domain(LOCAL);
  ASSERT_NE(manager, nullptr);
  EXPECT_EQ(manager->domain(), LOCAL);
  EXPECT_EQ(Manager::for_domain(ACME), nullptr);
}

TEST_F(UserFolders, SignalReachesTheListeningProcess) {
  ASSERT_EQ(add(LOCAL), std::nullopt);
  // The handler runs while this thread is blocked waiting for the peer, so it is on another thread
  // and heard needs the lock.
  std::mutex mutex;
  std::vector<std::pair<std::string, std::string>> heard;
  auto listener = SignalListener::start([&](const DomainIdentifier& domain, const ItemIdentifier& container)
                                            -> std::optional<foundation::Error> {
    std::lock_guard lock(mutex);
    heard.emplace_back(domain, container);
    // An error returned by the handler travels back in the reply and becomes the signaller's
    // completion error; the peer prints it below as code -1005.
    if (container == "refused") return make_error(ErrorCode::no_such_item);
    return std::nullopt;
  });
  ASSERT_TRUE(listener.has_value()) << listener.error().description();
  EXPECT_EQ((*listener)->socket_path(), socket_file());
  EXPECT_EQ(mode_of(socket_file()), 0600u);

  // The peer gives the identifier as the display name too, so its success also shows that a
  // manager is found by identifier alone.
  auto peer = run_peer({"signal", LOCAL.identifier, std::string(WORKING_SET_CONTAINER_ITEM_IDENTIFIER)});
  EXPECT_EQ(peer.exit_code, 0) << peer.output;
  auto refused = run_peer({"signal", LOCAL.identifier, "refused"});
  EXPECT_EQ(refused.exit_code, 1);
  EXPECT_EQ(refused.output, "NSFileProviderErrorDomain -1005\n");

  // And from this process, with the completion on a thread of its own.
  auto manager = Manager::for_domain(LOCAL);
  ASSERT_NE(manager, nullptr);
  std::promise<std::thread::id> completed_on;
  // The callback must not run on the calling thread, where a caller holding a lock could block
  // itself.
  manager->signal_enumerator("folder-7", [&](std::optional<foundation::Error> error) {
    EXPECT_FALSE(error.has_value());
    completed_on.set_value(std::this_thread::get_id());
  });
  EXPECT_NE(completed_on.get_future().get(), std::this_thread::get_id());

  std::lock_guard lock(mutex);
  // The order is fixed because each signal was completed before the next one was sent.
  EXPECT_EQ(heard, (std::vector<std::pair<std::string, std::string>>{
                       {LOCAL.identifier, std::string(WORKING_SET_CONTAINER_ITEM_IDENTIFIER)},
                       {LOCAL.identifier, "refused"},
                       {LOCAL.identifier, "folder-7"}}));
}

// A signal that can't be delivered must still complete, with the socket's POSIX error, so that
// callers are not left waiting.
TEST_F(UserFolders, SignalWithNoListenerCompletesWithAnError) {
  ASSERT_EQ(add(LOCAL), std::nullopt);
  auto manager = Manager::for_domain(LOCAL);
  ASSERT_NE(manager, nullptr);
  auto error = signal(*manager, std::string(WORKING_SET_CONTAINER_ITEM_IDENTIFIER));
  ASSERT_TRUE(error.has_value());
  EXPECT_EQ(error->domain, foundation::POSIX_ERROR_DOMAIN);

  // A listener that stopped leaves no socket, and signals fail again.
  {
    // Leaving this block destroys the listener, which stops it and removes its socket file; the
    // checks after the block depend on that.
    auto listener = SignalListener::start([](const auto&, const auto&) { return std::optional<foundation::Error>(); });
    ASSERT_TRUE(listener.has_value());
    EXPECT_EQ(signal(*manager, "x"), std::nullopt);
  }
  EXPECT_FALSE(fs::exists(socket_file()));
  EXPECT_TRUE(signal(*manager, "x").has_value());
}

TEST_F(UserFolders, OneListenerAtATimeAndStaleSocketsAreReplaced) {
  auto quiet = [](const auto&, const auto&) { return std::optional<foundation::Error>(); };
  auto first = SignalListener::start(quiet);
  ASSERT_TRUE(first.has_value());
  auto second = SignalListener::start(quiet);
  ASSERT_FALSE(second.has_value());
  // The first listener is still alive here, so its socket must not be mistaken for a stale one and
  // replaced.
  EXPECT_EQ(second.error().code, EADDRINUSE);
  // The arrow reaches the owning pointer inside the expected value, so reset() destroys the
  // listener itself.
  first->reset();

  // A socket file whose process is gone.
  int stale = socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strcpy(address.sun_path, socket_file().c_str());
  ASSERT_EQ(bind(stale, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  close(stale);
  auto replaced = SignalListener::start(quiet);
  EXPECT_TRUE(replaced.has_value());
  replaced->reset();

  // A file that is not a socket is never removed.
  std::ofstream(socket_file()) << "keep me";
  // start may clear a stale socket out of its way, but a regular file at the path has to make it
  // fail with the content intact.
  auto refused = SignalListener::start(quiet);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(read_file(socket_file()), "keep me");
}

TEST_F(UserFolders, ListenerAnswersGarbageAndKeepsServing) {
  ASSERT_EQ(add(LOCAL), std::nullopt);
  // Atomic because the handler counts on a thread of the listener while the test reads the value.
  std::atomic<int> heard{0};
  auto listener = SignalListener::start([&](const auto&, const auto&) {
    ++heard;
    return std::optional<foundation::Error>();
  });
  ASSERT_TRUE(listener.has_value());

  // In turn: no JSON, a missing container, a domain that isn't text, and an empty line. None of
  // them may reach the handler.
  for (std::string garbage : {std::string("not json\n"), std::string("{\"domain\":\"a\"}\n"),
                              std::string("{\"domain\":1,\"container\":\"c\"}\n"), std::string("\n")}) {
    int fd = connect_to(socket_file());
    ASSERT_EQ(write(fd, garbage.data(), garbage.size()), static_cast<ssize_t>(garbage.size()));
    // Reads until the listener closes the connection, so the whole reply is there before it is
    // searched.
    std::string reply;
    char buffer[512];
    ssize_t got;
    while ((got = read(fd, buffer, sizeof buffer)) > 0) reply.append(buffer, static_cast<std::size_t>(got));
    close(fd);
    EXPECT_NE(reply.find("\"error\""), std::string::npos) << garbage;
  }
  // A client that hangs up without a word.
  close(connect_to(socket_file()));

  EXPECT_EQ(heard.load(), 0);
  auto manager = Manager::for_domain(LOCAL);
  ASSERT_NE(manager, nullptr);
  // A proper signal after the bad clients shows that none of them stopped or blocked the listener.
  EXPECT_EQ(signal(*manager, "after"), std::nullopt);
  EXPECT_EQ(heard.load(), 1);
}

// In a forked child: takes on another user's identity for good.
bool become(uid_t uid) {
  // The order matters: once the user id is given up, the process may no longer change its groups.
  // Setting the real, effective and saved ids together leaves no way back.
  return setgroups(0, nullptr) == 0 && setresgid(uid, uid, uid) == 0 && setresuid(uid, uid, uid) == 0;
}

// Runs `child` in a forked process (bounded by an alarm); its exit code.
template <typename F>
int in_child(F child) {
  // The child works on a copy of this process's memory, so only its exit code and what it writes
  // to descriptors come back.
  pid_t pid = fork();
  if (pid == 0) {
    alarm(30);
    // _exit skips exit handlers and buffered output inherited from the test process, which would
    // otherwise run or appear twice.
    _exit(child());
  }
  int status = 0;
  waitpid(pid, &status, 0);
  // A child ended by the alarm didn't exit by itself and yields -1, which matches none of the
  // codes the tests expect.
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Only this user's processes talk over the signal socket, whichever end the
// other user holds. File modes are loosened so that the peer check stands alone.
TEST_F(UserFolders, AnotherUsersProcessIsNeitherHeardNorTold) {
  if (geteuid() != 0) GTEST_SKIP() << "only root can run a process as another user";
  constexpr uid_t OTHER = 65534;
  ASSERT_EQ(add(LOCAL), std::nullopt);

  // A listener of ours, and a client of another user.
  std::atomic<int> heard{0};
  // mkdtemp made the folder for its owner only; the other user needs search permission on it to
  // reach the socket.
  ASSERT_EQ(chmod(root_.c_str(), 0711), 0);
  const fs::path reachable = root_ / "reachable.sock";
  auto listener = SignalListener::start_at(reachable, [&](const auto&, const auto&) {
    ++heard;
    return std::optional<foundation::Error>();
  });
  ASSERT_TRUE(listener.has_value());
  // Connecting to a socket file takes write permission. With this mode the connection succeeds,
  // and only the listener's own check can turn the client away.
  ASSERT_EQ(chmod(reachable.c_str(), 0666), 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strcpy(address.sun_path, reachable.c_str());
  const std::string request = "{\"domain\":\"localhost:3000\",\"container\":\"x\"}\n";
  // 0: no answer, 1: an answer, others: the client could not even ask.
  const auto ask_as = [&](uid_t uid) {
    return in_child([&] {
      // Exit codes from 3 up mark a failed setup, so a client that never got to ask isn't taken
      // for one that was refused.
      if (uid != geteuid() && !become(uid)) return 3;
      int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
      if (connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) return 4;
      // A refused client may find the socket closed before it writes.
      (void)!send(fd, request.data(), request.size(), MSG_NOSIGNAL);
      char reply;
      return read(fd, &reply, 1) > 0 ? 1 : 0;
    });
  };
  // The same request from our own user must be answered first; otherwise the silence towards the
  // other user could have some different cause.
  EXPECT_EQ(ask_as(geteuid()), 1);
  EXPECT_EQ(heard.load(), 1);
  EXPECT_EQ(ask_as(OTHER), 0) << "4: the other user can't reach " << reachable;
  // Still 1: the refused request didn't reach the handler, which is more than the client going
  // without an answer.
  EXPECT_EQ(heard.load(), 1);
  listener->reset();

  // A listener of another user at our socket path, and a client of ours.
  auto manager = Manager::for_domain(LOCAL);
  ASSERT_NE(manager, nullptr);
  // The listener above used a path of its own, so the folder of the regular socket doesn't exist
  // yet in this test.
  ASSERT_EQ(mkdir(socket_file().parent_path().c_str(), 0700), 0);
  sockaddr_un ours{};
  ours.sun_family = AF_UNIX;
  std::strcpy(ours.sun_path, socket_file().c_str());
  // The child writes a byte here once it listens; without it the signal could be sent too early
  // and fail with a different error.
  int ready[2];
  ASSERT_EQ(pipe(ready), 0);
  // in_child blocks until its child exits, so it runs on another thread while this one sends the
  // signal.
  std::future<int> served = std::async(std::launch::async, [&] {
    return in_child([&] {
      // Bound here, listening as the other user: that is who it is to a client.
      int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
      // Binding comes before the change of user because the folder is closed to others; listening
      // comes after it because that call records the identity a client sees.
      if (bind(fd, reinterpret_cast<const sockaddr*>(&ours), sizeof ours) != 0) return 3;
      if (!become(OTHER) || listen(fd, 1) != 0) return 4;
      if (write(ready[1], "r", 1) != 1) return 5;
      int client = accept(fd, nullptr, nullptr);
      if (client < 0) return 6;
      char byte;
      if (read(client, &byte, 1) > 0) {
        // Answers with success on purpose: a client that skipped the check would then complete
        // without an error. The closing NUL of the array is not sent.
        const char reply[] = "{\"ok\":true}\n";
        (void)!write(client, reply, sizeof reply - 1);
        return 1;
      }
      return 0;
    });
  });
  // Waits at most 30 seconds, so a child that fails in setup doesn't hang the test.
  pollfd listening{ready[0], POLLIN, 0};
  ASSERT_EQ(poll(&listening, 1, 30000), 1);
  auto error = signal(*manager, "x");
  ASSERT_TRUE(error.has_value());
  EXPECT_EQ(error->domain, foundation::POSIX_ERROR_DOMAIN);
  // EACCES tells the refusal by identity apart from a failed connection, such as one with nobody
  // listening.
  EXPECT_EQ(error->code, EACCES);
  // The child returns 0 only when its client closed without sending a byte, so the check has to
  // come before the request is written.
  EXPECT_EQ(served.get(), 0) << "the signal was sent to another user's process";
  close(ready[0]);
  close(ready[1]);
}

// The same Manager calls run here without files or sockets. The test keeps its own pointer to the
// backend to set failures and read what was recorded.
TEST(InMemoryBackend, RecordsSignalsAndServesTheManager) {
  auto backend = std::make_shared<InMemoryBackend>();
  Manager::set_backend(backend);
  ASSERT_EQ(add(LOCAL), std::nullopt);
  EXPECT_TRUE(add(Domain{"a/b", "Bad"}).has_value());
  EXPECT_EQ(list(), (std::vector<Domain>{LOCAL}));
  EXPECT_EQ(Manager::for_domain(ACME), nullptr);
  auto manager = Manager::for_domain(LOCAL);
  ASSERT_NE(manager, nullptr);

  EXPECT_EQ(signal(*manager, "one"), std::nullopt);
  // Applies to the signals that follow. The error arrives as it was given, and a failed signal is
  // still recorded, as "two" in the list below shows.
  backend->fail_signals_with(make_error(ErrorCode::server_unreachable));
  auto failed = signal(*manager, "two");
  ASSERT_TRUE(failed.has_value());
  EXPECT_TRUE(is_error(*failed, ErrorCode::server_unreachable));
  EXPECT_TRUE(failed->user_info.empty());

  // Fire and forget, then wait for every request before looking.
  manager->signal_enumerator("three", nullptr);
  Manager::wait_for_pending_requests();
  EXPECT_EQ(backend->signals(), (std::vector<InMemoryBackend::Signal>{
                                    {LOCAL.identifier, "one"}, {LOCAL.identifier, "two"}, {LOCAL.identifier, "three"}}));
  // This test has no fixture to restore the shared backend, so it does so itself.
  Manager::set_backend(nullptr);
}

namespace {

// A minimal extension whose operations are stubs: they return null or an error and don't call
// their completions. The test reads only the domain it was made with.
class NamedExtension : public ReplicatedExtension {
 public:
  // Parameter and member share a name; inside the initializer's parentheses it means the
  // parameter, which is moved into the member.
  explicit NamedExtension(Domain domain) : domain(std::move(domain)) {}
  void invalidate() override {}
  ProgressPointer item(const ItemIdentifier&, const Request&, ItemCompletion) override { return nullptr; }
  ProgressPointer fetch_contents(const ItemIdentifier&, std::optional<ItemVersion>, const Request&,
                                 FetchCompletion) override {
    return nullptr;
  }
  ProgressPointer create_item(ItemPointer, ItemFields, std::optional<fs::path>, CreateItemOptions, const Request&,
                              ChangeCompletion) override {
    return nullptr;
  }
  ProgressPointer modify_item(ItemPointer, ItemVersion, ItemFields, std::optional<fs::path>, ModifyItemOptions,
                              const Request&, ChangeCompletion) override {
    return nullptr;
  }
  ProgressPointer delete_item(const ItemIdentifier&, ItemVersion, DeleteItemOptions, const Request&,
                              DeleteCompletion) override {
    return nullptr;
  }
  tl::expected<std::shared_ptr<Enumerator>, foundation::Error> enumerator(const ItemIdentifier&,
                                                                          const Request&) override {
    return tl::unexpected(make_error(ErrorCode::no_such_item));
  }

  Domain domain;
};

}  // namespace

TEST(PrincipalClassRegistry, MakesThePrincipalObjectByRuntimeName) {
  const std::string name = "KorvaneDrive.FileProviderExtension";
  // Depends on nothing in this process having registered the name before.
  EXPECT_EQ(PrincipalClassRegistry::make(name, LOCAL), nullptr);
  PrincipalClassRegistry::register_class(name, [](const Domain& domain) {
    return std::make_shared<NamedExtension>(domain);
  });
  EXPECT_TRUE(PrincipalClassRegistry::has_class(name));
  EXPECT_FALSE(PrincipalClassRegistry::has_class("KorvaneDrive.Other"));
  // The cast gives null for another type, so it also shows that the registered function made the
  // object.
  auto first = std::dynamic_pointer_cast<NamedExtension>(PrincipalClassRegistry::make(name, LOCAL));
  auto second = std::dynamic_pointer_cast<NamedExtension>(PrincipalClassRegistry::make(name, ACME));
  ASSERT_NE(first, nullptr);
  ASSERT_NE(second, nullptr);
  EXPECT_NE(first, second);  // one object per domain
  EXPECT_EQ(first->domain, LOCAL);
  EXPECT_EQ(second->domain, ACME);
  EXPECT_EQ(PrincipalClassRegistry::make("KorvaneDrive.Other", LOCAL), nullptr);
}

TEST(FileProviderErrors, CodesAndEmptyUserInformation) {
  // The numbers are written out instead of taken from the enum, so a change to an enum value fails
  // here; other processes receive these codes.
  const std::pair<ErrorCode, std::int64_t> codes[] = {
      {ErrorCode::not_authenticated, -1000}, {ErrorCode::sync_anchor_expired, -1002},
      {ErrorCode::server_unreachable, -1004}, {ErrorCode::no_such_item, -1005},
      {ErrorCode::cannot_synchronize, -2005}};
  for (const auto& [code, value] : codes) {
    auto error = make_error(code);
    EXPECT_EQ(error.domain, "NSFileProviderErrorDomain");
    EXPECT_EQ(error.code, value);
    EXPECT_TRUE(error.user_info.empty());
    EXPECT_TRUE(is_error(error, code));
  }
  // The number is the same as no_such_item, but it belongs to the Cocoa domain, so it must not
  // match.
  EXPECT_FALSE(is_error(foundation::cocoa_error(-1005), ErrorCode::no_such_item));
}
