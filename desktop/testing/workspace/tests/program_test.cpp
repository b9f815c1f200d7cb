// The built program korvane-workspace as a person or a test suite runs it:
// killed with SIGKILL in the middle of work and started again on the same
// data, and under a bounded load of idle and busy connections.
#include "client.h"

#include <nlohmann/json.hpp>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace korvane_workspace {
namespace {

using namespace korvane_workspace::testing;
using Json = nlohmann::json;
namespace fs = std::filesystem;

// Given to the program through its environment and sent back by admin() as the bearer token, so
// both sides have to use this one constant.
const std::string ADMIN_KEY = "test-admin-key-for-this-run-only";

// The program, started with its stdout on a pipe; the first line is its origin.
class Program {
 public:
  // Forks, runs the program, and returns once its first line has been read. From then on port()
  // can be connected to, without any sleeping or retrying. A program that can't be run exits with
  // 127, which leaves the line empty and ends in the exception below.
  explicit Program(std::vector<std::string> args) {
    int out[2];
    // With O_CLOEXEC the child's two pipe ends close when the program takes over, while the copy
    // made by dup2 as its stdout stays open. The parent closes its own write end as well, so that
    // read() reports the end if the child dies without printing a line.
    if (::pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(out[1], 1);
      ::setenv("KORVANE_WORKSPACE_ADMIN_KEY", ADMIN_KEY.c_str(), 1);
      // execv wants writable char pointers and a null pointer at the end. The pointers lead into
      // program and args, so these strings mustn't change or go away before the call.
      std::vector<char*> argv;
      std::string program = KORVANE_WORKSPACE_PROGRAM;
      argv.push_back(program.data());
      for (auto& a : args) argv.push_back(a.data());
      argv.push_back(nullptr);
      ::execv(program.c_str(), argv.data());
      ::_exit(127);
    }
    ::close(out[1]);
    std::string line;
    char c = 0;
    while (::read(out[0], &c, 1) == 1 && c != '\n') line += c;
    ::close(out[0]);
    auto colon = line.rfind(':');
    if (line.rfind("http://127.0.0.1:", 0) != 0 || colon == std::string::npos) {
      throw std::runtime_error("the program didn't start: " + line);
    }
    port_ = std::uint16_t(std::stoi(line.substr(colon + 1)));
  }
  ~Program() {
    // After kill_hard() the pid is -1, and kill(-1, ...) would signal every process this user may
    // signal. The guard is what prevents that, so pid_ must be set to -1 wherever the child is
    // reaped.
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  // SIGKILL can't be caught, so the program gets no chance to flush or tidy up. Waiting for it
  // afterwards makes sure that it is gone before the same data directory is opened again.
  void kill_hard() {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }
  // A child that has exited but wasn't waited for still answers kill(pid, 0), so waitpid has the
  // last word: with WNOHANG it returns 0 while the child is running.
  bool alive() const { return pid_ > 0 && ::kill(pid_, 0) == 0 && ::waitpid(pid_, nullptr, WNOHANG) == 0; }
  std::uint16_t port() const { return port_; }
  // A line of /proc/<pid>/status as a number ("Threads", "VmRSS" in kB).
  long status(const std::string& key) const {
    std::ifstream file("/proc/" + std::to_string(pid_) + "/status");
    std::string line;
    while (std::getline(file, line)) {
      if (line.rfind(key + ":", 0) == 0) return std::stol(line.substr(key.size() + 1));
    }
    return -1;
  }

 private:
  pid_t pid_ = -1;
  std::uint16_t port_ = 0;
};

Headers admin() { return {{"authorization", "Bearer " + ADMIN_KEY}}; }

TEST(ProgramRestart, KilledMidUploadComesBackWithEverythingCommitted) {
  fs::path dir = fs::temp_directory_path() / ("korvane-kill-" + std::to_string(::getpid()));
  fs::remove_all(dir);
  std::string user, session, folder, file, upload, version;
  {
    // Port 0 lets the system choose a free port, so runs side by side don't collide; the real one
    // comes from the first line.
    Program program({"--port", "0", "--data", dir.string()});
    Client c(program.port());
    Json made = Json::parse(c.call("POST", "/__admin/users", admin(), R"({"name":"Kim"})").body);
    user = made["id"];
    session = made["session"];
    Headers auth = {{"authorization", "Bearer " + session}};
    Answer created = c.call("POST", "/files/api/v1/nodes/folders", auth, R"({"scope":"personal","name":"Work"})");
    ASSERT_EQ(created.status, 201);
    folder = Json::parse(created.body)["id"];
    file = Json::parse(c.call("POST", "/__admin/nodes", admin(),
                              Json{{"kind", "file"}, {"as", user}, {"parent_id", folder}, {"name", "n.txt"},
                                   {"content", "first"}}
                                  .dump())
                           .body)["id"];
    Answer saved = c.call("POST", "/__admin/act", admin(),
                          Json{{"op", "save"}, {"as", user}, {"node_id", file}, {"content", "second"}}.dump());
    ASSERT_EQ(saved.status, 200);
    version = Json::parse(saved.body)["version"];
    ASSERT_EQ(c.call("PATCH", "/files/api/v1/nodes/" + folder, auth, R"({"name":"Work 2"})").status, 200);
    Headers tus = auth;
    tus.emplace_back("tus-resumable", "1.0.0");
    auto more = tus;
    more.emplace_back("upload-length", "10");
    more.emplace_back("upload-metadata", "filename dS5iaW4=");
    upload = c.call("POST", "/files/api/v1/uploads?scope=personal", more).header("location");
    ASSERT_FALSE(upload.empty());
    auto chunk = tus;
    chunk.emplace_back("upload-offset", "0");
    chunk.emplace_back("content-type", "application/offset+octet-stream");
    // Once this 204 has arrived, five bytes count as committed. They are the lower bound for the
    // offset after the restart.
    ASSERT_EQ(c.call("PATCH", upload, chunk, "01234").status, 204);
    // A second chunk is on its way when the process dies.
    Client sending(program.port());
    std::string head = "PATCH " + upload + " HTTP/1.1\r\nhost: a\r\nauthorization: Bearer " + session +
                       "\r\ntus-resumable: 1.0.0\r\nupload-offset: 5\r\ncontent-type: application/offset+octet-stream"
                       "\r\ncontent-length: 5\r\n\r\n56";
    // Announces five bytes but sends just "56", and the kill follows without waiting for an
    // answer. How much of it reached the disk is left open on purpose.
    asio::write(sending.socket(), asio::buffer(head));
    program.kill_hard();
  }
  // Asks for the demo data although the directory is already filled, to show that seeding leaves
  // existing data alone. The port may differ from the first run, so a new Client is needed.
  Program program({"--port", "0", "--data", dir.string(), "--seed", "demo"});
  Client c(program.port());
  Headers auth = {{"authorization", "Bearer " + session}};
  // The store was not empty: no demo, and the session still works.
  Answer node = c.call("GET", "/files/api/v1/nodes/" + folder, auth);
  ASSERT_EQ(node.status, 200);
  EXPECT_EQ(Json::parse(node.body)["name"], "Work 2");
  EXPECT_EQ(c.call("GET", "/__admin/content/" + file, admin()).body, "second");
  EXPECT_EQ(Json::parse(c.call("GET", "/files/api/v1/nodes/" + file, auth).body)["current_version_id"], version);
  Answer listed = c.call("GET", "/files/api/v1/nodes?scope=personal", auth);
  // One item, the renamed folder: the file lies inside it and the upload isn't finished. Demo
  // content in Alice-like personal folders isn't what is counted here, only this user's own drive.
  EXPECT_EQ(Json::parse(listed.body)["items"].size(), 1u);
  // The upload resumes from what reached the disk.
  Headers tus = auth;
  tus.emplace_back("tus-resumable", "1.0.0");
  Answer head = c.call("HEAD", upload, tus);
  ASSERT_EQ(head.status, 200);
  std::uint64_t offset = std::stoull(head.header("upload-offset"));
  // Five bytes were confirmed and at most two more were sent, so 5, 6 and 7 are all correct.
  EXPECT_GE(offset, 5u);
  EXPECT_LE(offset, 7u);
  auto chunk = tus;
  chunk.emplace_back("upload-offset", std::to_string(offset));
  chunk.emplace_back("content-type", "application/offset+octet-stream");
  // Sends whatever is still missing from the offset the service reported. At offset 6 that is
  // "6789", and the whole is "0123456789" whichever offset came back.
  Answer done = c.call("PATCH", upload, chunk, std::string("0123456789").substr(offset));
  ASSERT_EQ(done.status, 204);
  EXPECT_EQ(c.call("GET", "/__admin/content/" + done.header("files-node-id"), admin()).body, "0123456789");
  fs::remove_all(dir);
}

// 2,000 connections that say nothing and 200 clients at work: the busy ones
// are all answered, and threads and memory stay within bounds.
TEST(ProgramLoad, IdleConnectionsDontStarveActiveClients) {
  Program program({"--port", "0"});
  Client setup(program.port());
  std::string session = Json::parse(setup.call("POST", "/__admin/users", admin(), R"({"name":"Load"})").body)["session"];
  // Taken before the crowd connects, so the later comparison measures the growth caused by the
  // load and not the program's basic size.
  long rss_before = program.status("VmRSS");

  asio::io_context io;
  std::vector<std::unique_ptr<tcp::socket>> idle;
  // These sockets stay open in the test process until idle.clear(), so its limit on open files
  // must allow well over 2,000.
  for (int i = 0; i < 2000; ++i) {
    auto socket = std::make_unique<tcp::socket>(io);
    socket->connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), program.port()));
    idle.push_back(std::move(socket));
  }

  constexpr int CLIENTS = 200;
  constexpr int REQUESTS = 10;
  std::atomic<int> answered{0};
  std::atomic<long> most_threads{0};
  std::vector<std::thread> clients;
  for (int i = 0; i < CLIENTS; ++i) {
    // Captures by reference, which holds because all threads are joined before any of these
    // variables goes out of scope.
    clients.emplace_back([&] {
      Client client(program.port());
      for (int r = 0; r < REQUESTS; ++r) {
        Answer a = client.call("GET", "/files/api/v1/nodes?scope=personal", {{"authorization", "Bearer " + session}});
        if (a.status == 200) ++answered;
      }
      // Read while other clients are still likely to be busy, since a thread per connection would
      // show up during the load and might be gone after it.
      long threads = program.status("Threads");
      long seen = most_threads.load();
      // Keeps the maximum without a lock. A failed exchange loads the current value into seen, so
      // the loop ends either when this number is stored or when another thread has stored one at
      // least as large.
      while (threads > seen && !most_threads.compare_exchange_weak(seen, threads)) {
      }
    });
  }
  for (auto& t : clients) t.join();
  EXPECT_EQ(answered.load(), CLIENTS * REQUESTS);
  EXPECT_TRUE(program.alive());
  // The pool and the main thread, not a thread per connection.
  EXPECT_LE(most_threads.load(), 8);
  EXPECT_LE(program.status("Threads"), 8);
  // 2,200 connections cost well under 100 MB.
  EXPECT_LT(program.status("VmRSS") - rss_before, 100 * 1024);
  idle.clear();
  // The service also has to cope with 2,000 connections closing almost at once and still answer
  // afterwards.
  EXPECT_EQ(setup.call("GET", "/nowhere").status, 404);
}

}  // namespace
}  // namespace korvane_workspace
