// The WebKitGTK backend with real windows: pages come from a small HTTP
// server on 127.0.0.1; the shell's loop runs on the test's main thread and
// each test drives it from a thread of its own, waiting for events.
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <brotli/encode.h>
#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <nlohmann/json.hpp>

#include "korvane_platform/shell/gtk.h"
#include "korvane_platform/shell/headless.h"
#include "korvane_platform/shell/plugins/single_instance.h"
#include "korvane_platform/shell/shell.h"

namespace korvane_platform::shell {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
// Upper bound for the waits in this file, not a pause: a future or condition variable wakes its
// waiter as soon as the result is there, so only a failing test spends the whole 30 seconds.
constexpr auto WAIT = std::chrono::seconds(30);

// -- a small HTTP server: one thread per connection, Connection: close --

class HttpServer {
 public:
  // Tests fill this with designated initializers, which must follow the declaration order: type,
  // body, headers. Reordering the fields breaks those call sites at compile time.
  struct Route {
    std::string type = "text/html; charset=utf-8";
    std::string body;
    // These lines are pasted into the response after Content-Length and before "Connection:
    // close", so a missing \r\n would run the next header into this one.
    std::string headers;  // extra header lines, each ending in \r\n
  };

  // Binds, listens, reads the port back, opens the stop pipe and starts the acceptor last. The
  // thread uses fd_ and stop_ at once, so both must be ready before it runs.
  HttpServer() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Port 0 lets the kernel pick a free port, so test programs running side by side don't fight
    // over one. getsockname below reads back the port that was chosen.
    address.sin_port = 0;
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(fd_, 64) != 0)
      throw std::runtime_error("the test server couldn't listen");
    socklen_t size = sizeof address;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &size);
    port_ = ntohs(address.sin_port);
    // One byte written here stops all the server's threads. Nobody reads it, so the read end stays
    // readable and wakes the acceptor as well as the connection threads that poll it.
    if (::pipe2(stop_, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    acceptor_ = std::thread([this] { serve(); });
  }
  // The order matters. Joining the acceptor first means connections_ no longer grows while its
  // threads are joined, and the descriptors are closed once no thread polls them. The pipe does
  // not wake a thread waiting on a gate, so a held answer must be released, or its promise
  // destroyed, before the server goes.
  ~HttpServer() {
    (void)!::write(stop_[1], "x", 1);
    acceptor_.join();
    for (auto& t : connections_) t.join();
    ::close(fd_);
    ::close(stop_[0]);
    ::close(stop_[1]);
  }

  int port() const { return port_; }
  // Two origins of the same server: pages of one are cross-origin to the other.
  std::string origin() const { return "http://127.0.0.1:" + std::to_string(port_); }
  // Same port and same routes, but another host name, which is enough for a browser to treat it as
  // a separate origin. The socket listens on the IPv4 loopback address, so localhost has to reach
  // 127.0.0.1.
  std::string other_origin() const { return "http://localhost:" + std::to_string(port_); }

  void page(const std::string& path, std::string html) { route(path, Route{.body = std::move(html), .headers = ""}); }
  // The answer for `path` waits until the promise is set (or dropped).
  void hold(const std::string& path, std::promise<void>& release) {
    // The future is shared because each request for the path copies it and waits on its own copy.
    // A promise gives out its future once, so a second hold with the same promise throws.
    std::lock_guard lock(mutex_);
    gates_[path] = release.get_future().share();
  }
  // Told each path as it is asked for; set before the first request.
  void on_request(std::function<void(const std::string&)> f) {
    // The hook is called on a connection's thread, not on the one that set it, so whatever it
    // touches needs its own locking. Events has that.
    std::lock_guard lock(mutex_);
    requested_event_ = std::move(f);
  }
  // Every path asked for, in order.
  std::vector<std::string> requested() {
    std::lock_guard lock(mutex_);
    return requested_;
  }
  // Setting a path again replaces its answer. Requests that have already looked the route up keep
  // the copy they took.
  void route(const std::string& path, Route r) {
    std::lock_guard lock(mutex_);
    routes_[path] = std::move(r);
  }

 private:
  // Body of the acceptor thread. It sleeps without a timeout until there is a connection or the
  // stop byte, and gives each connection a thread of its own so that a held answer doesn't block
  // the others.
  void serve() {
    while (true) {
      pollfd fds[2] = {{fd_, POLLIN, 0}, {stop_[0], POLLIN, 0}};
      // A failed poll, for instance one interrupted by a signal, is simply tried again.
      if (::poll(fds, 2, -1) < 0) continue;
      // Checked before accepting, so once the server is stopping a connection still in the queue
      // starts no new thread.
      if (fds[1].revents) return;
      int client = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (client < 0) continue;
      connections_.emplace_back([this, client] { answer(client); });
    }
  }

  // Reads up to the blank line that ends the headers, takes the path from the request line and
  // sends one answer. "GET /color.html?tab=2 HTTP/1.1" gives "/color.html?tab=2" between the first
  // two spaces, and then "/color.html" once the query is cut. A request without two spaces leaves
  // the path empty and gets the 404.
  void answer(int client) {
    std::string request;
    char buffer[4096];
    // The headers may come in several reads, so the end mark is looked for in everything received
    // so far. The size limit ends the loop for input that has no blank line.
    while (request.find("\r\n\r\n") == std::string::npos && request.size() < 65536) {
      // A web view may open a connection ahead and never use it: stopping must not wait for it.
      pollfd fds[2] = {{client, POLLIN, 0}, {stop_[0], POLLIN, 0}};
      if (::poll(fds, 2, -1) < 0 || fds[1].revents) break;
      ssize_t n = ::read(client, buffer, sizeof buffer);
      if (n <= 0) break;
      request.append(buffer, static_cast<std::size_t>(n));
    }
    std::string path;
    if (auto first = request.find(' '); first != std::string::npos)
      if (auto second = request.find(' ', first + 1); second != std::string::npos)
        path = request.substr(first + 1, second - first - 1);
    if (auto query = path.find('?'); query != std::string::npos) path.resize(query);
    std::optional<Route> found;
    std::shared_future<void> gate;
    std::function<void(const std::string&)> told;
    {
      // Everything needed is copied under the lock, which is then released before the hook and the
      // gate. Waiting on a gate with the lock held would stop all other requests, and a hook that
      // calls back into the server would deadlock.
      std::lock_guard lock(mutex_);
      told = requested_event_;
      if (!path.empty()) requested_.push_back(path);
      if (auto it = routes_.find(path); it != routes_.end()) found = it->second;
      if (auto it = gates_.find(path); it != gates_.end()) gate = it->second;
    }
    // Told after the path is recorded and before the gate is waited on. That lets a test learn
    // that a held request has arrived while its answer is still outstanding.
    if (told) told(path);
    // wait, unlike get, doesn't throw when the promise was destroyed without a value; the future
    // just becomes ready and the answer is sent.
    if (gate.valid()) gate.wait();
    std::string response;
    if (found)
      response = "HTTP/1.1 200 OK\r\nContent-Type: " + found->type + "\r\nContent-Length: " +
                 std::to_string(found->body.size()) + "\r\n" + found->headers + "Connection: close\r\n\r\n" +
                 found->body;
    else
      response = "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
    // send may take part of the response, so the loop goes on from where it stopped. MSG_NOSIGNAL
    // turns a connection the web view has closed into an error return, where SIGPIPE would end the
    // whole test program.
    std::size_t sent = 0;
    while (sent < response.size()) {
      ssize_t n = ::send(client, response.data() + sent, response.size() - sent, MSG_NOSIGNAL);
      if (n <= 0) break;
      sent += static_cast<std::size_t>(n);
    }
    ::close(client);
  }

  int fd_ = -1;
  // stop_[0] is the end the threads poll, stop_[1] the end the destructor writes to.
  int stop_[2] = {-1, -1};
  int port_ = 0;
  // Guards routes_, requested_, gates_ and requested_event_, which the test's threads and the
  // connection threads share.
  std::mutex mutex_;
  std::map<std::string, Route> routes_;
  std::vector<std::string> requested_;
  std::map<std::string, std::shared_future<void>> gates_;
  std::function<void(const std::string&)> requested_event_;
  std::thread acceptor_;
  std::vector<std::thread> connections_;  // acceptor thread only, joined after it
};

// -- what the shell reported, for the driver thread to wait on --

class Events {
 public:
  // The lock is released before notifying, so a woken waiter doesn't run straight into a mutex
  // that is still held.
  void add(std::string event) {
    {
      std::lock_guard lock(mutex_);
      events_.push_back(std::move(event));
    }
    changed_.notify_all();
  }
  // Returns true once the condition holds, or false when WAIT has passed. The condition runs with
  // mutex_ held, so it must look at the list it is given; calling all, count or add on the same
  // object from there would deadlock.
  bool wait(const std::function<bool(const std::vector<std::string>&)>& done) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, WAIT, [&] { return done(events_); });
  }
  // Searches the whole history, so an event that came before the call counts too and none is
  // missed. For the same reason it can't tell a second occurrence from the first; use wait with a
  // count for that.
  bool wait_for(const std::string& event) {
    return wait([&](const auto& all) { return std::find(all.begin(), all.end(), event) != all.end(); });
  }
  // Returns a copy, so the caller can go through it while other threads keep adding.
  std::vector<std::string> all() {
    std::lock_guard lock(mutex_);
    return events_;
  }
  // Looks at this moment and does not wait. A count of zero says something only after a later
  // event has been waited for.
  std::size_t count(const std::string& event) {
    auto a = all();
    return static_cast<std::size_t>(std::count(a.begin(), a.end(), event));
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::string> events_;
};

// Allows the given commands in window "main" for pages under one origin, and
// records every call site it is asked about.
class OriginChecker : public AccessChecker {
 public:
  OriginChecker(std::string origin, std::set<std::string> keys, Events& seen)
      : origin_(std::move(origin) + "/"), keys_(std::move(keys)), seen_(seen) {}
  // Records the question before deciding, so refused calls leave a "check <key> <page address>"
  // event as well. A call passes when its key is listed, its window is "main" and its page's
  // address starts with the origin; one failing condition refuses it.
  bool allows(std::string_view key, const CallSite& site) const override {
    seen_.add("check " + std::string(key) + " " + site.page_url);
    if (site.local_page) seen_.add("local page " + std::string(key));
    return keys_.count(std::string(key)) && site.window_label == "main" && site.page_url.rfind(origin_, 0) == 0;
  }
  // The scope questions get empty answers and no capability can be added, so allows alone decides
  // in these tests.
  std::vector<nlohmann::json> global_scope(std::string_view) const override { return {}; }
  bool in_global_scope(std::string_view, std::string_view) const override { return false; }
  std::optional<std::string> scoped_address(std::string_view, std::string_view) const override { return {}; }
  tl::expected<void, std::string> add_capability(std::string_view) override {
    return tl::unexpected(std::string("invalid capability"));
  }

 private:
  std::string origin_;
  std::set<std::string> keys_;
  Events& seen_;
};

Context context_for(std::unique_ptr<AccessChecker> access) {
  Context c;
  c.config.product_name = "Korvane";
  c.config.identifier = "korvane.desktop";
  c.package_info.name = "Korvane";
  c.access = std::move(access);
  return c;
}

// The driver's view of a running shell.
struct Gui {
  // Not owned: run_gui has moved the backend into the built shell. The pointer stays good for the
  // driver because run_gui joins the driver's thread before the shell is destroyed.
  GtkBackend* backend;
  AppHandle app;

  // Runs f on the shell's main thread and brings its result back to the calling thread. f has to
  // return a value, since the result is handed straight to set_value; a call made just to wait for
  // the main thread returns a dummy 0.
  template <class F>
  auto on_main(F f) -> decltype(f()) {
    using R = decltype(f());
    // Shared with the posted task, because after a timeout this function leaves while the task may
    // still run and set the value.
    auto promise = std::make_shared<std::promise<R>>();
    auto future = promise->get_future();
    app.run_on_main_thread([promise, f]() mutable { promise->set_value(f()); });
    if (future.wait_for(WAIT) != std::future_status::ready) throw std::runtime_error("the main thread didn't answer");
    return future.get();
  }

  // The page's value of `script`, parsed.
  json eval(const std::string& label, const std::string& script) {
    // Two steps follow: a task starts the script on the main thread, and a callback delivers its
    // result later, so the main thread isn't blocked meanwhile. The result is JSON text, which is
    // why scripts run for their effect end in "; 1" and leave a plain value to parse.
    auto promise = std::make_shared<std::promise<ScriptResult>>();
    auto future = promise->get_future();
    GtkBackend* b = backend;
    app.run_on_main_thread(
        [b, label, script, promise] { b->evaluate_script(label, script, [promise](ScriptResult r) { promise->set_value(r); }); });
    if (future.wait_for(WAIT) != std::future_status::ready) throw std::runtime_error("the script didn't finish");
    ScriptResult result = future.get();
    if (!result) throw std::runtime_error("script failed: " + result.error());
    return json::parse(*result);
  }

  // Reports a timeout as an error value where on_main and eval throw, so the caller's assertion
  // covers a late picture and a failed one in the same way.
  tl::expected<Image, std::string> snapshot(const std::string& label) {
    auto promise = std::make_shared<std::promise<tl::expected<Image, std::string>>>();
    auto future = promise->get_future();
    GtkBackend* b = backend;
    app.run_on_main_thread([b, label, promise] {
      b->snapshot(label, [promise](tl::expected<Image, std::string> r) { promise->set_value(std::move(r)); });
    });
    if (future.wait_for(WAIT) != std::future_status::ready) return tl::unexpected(std::string("no snapshot in time"));
    return future.get();
  }
};

// Builds the shell on GTK, runs its loop here and `driver` on another thread;
// the loop ends when the driver returns (or earlier, by a signal).
void run_gui(Builder builder, Context context, const std::function<void(Gui&)>& driver,
             RunEventHandler on_run = {}, const fs::path& storage = {}) {
  // ASSERT_TRUE returns from this function on failure, so neither the loop nor the driver starts
  // when GTK can't be set up.
  auto backend = GtkBackend::create(storage);
  ASSERT_TRUE(backend) << backend.error();
  GtkBackend* raw = backend->get();
  std::thread driving;
  builder.args({"/usr/bin/korvane-desktop"});
  // Setup is where the driver's thread starts, so the driver has a working AppHandle from its
  // first line. Capturing driving and driver by reference works because this function's frame
  // lasts until the loop has ended and the thread is joined.
  builder.setup([&driving, raw, &driver](AppHandle& app) -> tl::expected<void, std::string> {
    // The handle is copied into the thread, which goes on long after setup and its reference
    // parameter are gone.
    driving = std::thread([raw, app, &driver] {
      Gui gui{raw, app};
      try {
        driver(gui);
      } catch (const std::exception& e) {
        // An exception leaving a thread's function would terminate the whole test program. Here a
        // timeout thrown by on_main or eval becomes an ordinary test failure.
        ADD_FAILURE() << e.what();
      }
      // Reached when the driver finishes, when one of its ASSERT macros returns early and when it
      // throws, so a failing test still ends the loop.
      app.exit(0);
    });
    return {};
  });
  auto built = builder.build(std::move(context), std::move(*backend));
  ASSERT_TRUE(built) << built.error().text();
  int code = built->run(std::move(on_run));
  // A signal may end the loop while the driver is still busy, so the thread is joined before
  // anything it refers to is destroyed. It isn't joinable if setup did not run.
  if (driving.joinable()) driving.join();
  EXPECT_EQ(code, 0);
}

// The usual window of these tests. Its title hook turns each change of the page's title into
// "title <label> <title>", and setting document.title is how pages tell the driver that they have
// got somewhere. The hook keeps a reference, so events must outlive the window.
WindowAttributes main_window(const std::string& url, Events& events) {
  WindowAttributes a;
  a.label = "main";
  a.url = url;
  a.title = "Korvane";
  a.inner_size = {900, 700};
  a.min_inner_size = LogicalSize{420, 360};
  a.on_title_change = [&events](Window& w, const std::string& title) { events.add("title " + w.label() + " " + title); };
  return a;
}

// The background #1e6fd9 is the colour the snapshot test compares pixels with, so the two must
// change together. The title becomes "ready" in the load event, after the document has been laid
// out with its styles.
const char* COLOR_PAGE = R"(<!doctype html><html><head><title>colour</title>
<style>html,body{margin:0;height:100%;background:#1e6fd9}h1{margin:40px;color:#fff;font:bold 64px sans-serif}</style>
</head><body><h1>Korvane</h1>
<script>window.addEventListener("load", function () { document.title = "ready"; });</script></body></html>)";

TEST(GtkShell, ShowsThePageInAWindow) {
  HttpServer server;
  server.page("/color.html", {COLOR_PAGE});
  Events events;
  run_gui(Builder(), context_for(std::make_unique<OriginChecker>(server.origin(), std::set<std::string>{}, events)),
          [&](Gui& gui) {
            ASSERT_TRUE(gui.app.create_window(main_window(server.origin() + "/color.html", events)));
            ASSERT_TRUE(events.wait_for("title main ready"));
            auto window = gui.app.get_window("main");
            ASSERT_TRUE(window);
            EXPECT_EQ(window->url().value(), server.origin() + "/color.html");
            EXPECT_EQ(window->title().value(), "Korvane");  // the window's title, not the page's
            EXPECT_TRUE(window->is_visible().value());

            auto image = gui.snapshot("main");
            ASSERT_TRUE(image) << image.error();
            ASSERT_GT(image->width, 400);
            ASSERT_GT(image->height, 300);
            std::size_t background = 0, other = 0;
            // Goes through the picture four bytes at a time, red, green, blue, alpha. A pixel
            // counts as background when each colour is less than 8 away from the page's: red 0x1e
            // is 30, so 23 to 37 pass. Text edges and the white heading fall into the other count.
            for (std::size_t i = 0; i + 3 < image->rgba.size(); i += 4) {
              int r = image->rgba[i], g = image->rgba[i + 1], b = image->rgba[i + 2];
              if (std::abs(r - 0x1e) < 8 && std::abs(g - 0x6f) < 8 && std::abs(b - 0xd9) < 8)
                ++background;
              else
                ++other;
            }
            std::size_t pixels = image->rgba.size() / 4;
            EXPECT_GT(background, pixels / 2) << "the page's background is not what the window shows";
            EXPECT_GT(other, 100u) << "the heading is not drawn";
            auto png = encode_png(*image);
            ASSERT_TRUE(png) << png.error();
            std::ofstream(fs::path(KORVANE_TEST_OUTPUT) / "page-snapshot.png", std::ios::binary) << *png;
          });
}

// The first inline script stores what it sees at that moment, so a page script that ran later
// would show as "undefined". One frame shares the page's origin and the other doesn't, and the
// title changes only when both have reported.
TEST(GtkShell, PageScriptsRunBeforeThePageInTheTopFrameOnly) {
  HttpServer server;
  // The page's first script looks for the mark; each frame reports its own.
  server.page("/marked.html", {R"(<!doctype html><html><head><script>
window.pageSaw = String(window.__testMark);
window.pageApi = typeof window.__KORVANE__;
window.frames_ = [];
window.addEventListener("message", function (e) {
  window.frames_.push(JSON.parse(e.data));
  if (window.frames_.length === 2) document.title = "ready";
});
</script></head><body>
<iframe src="/frame.html"></iframe><iframe src=")" + server.other_origin() + R"(/frame.html"></iframe>
</body></html>)"});
  server.page("/frame.html", {R"(<!doctype html><script>
parent.postMessage(JSON.stringify({origin: location.origin, mark: String(window.__testMark),
                                   api: typeof window.__KORVANE__}), "*");
</script>)"});
  Events events;
  run_gui(Builder(), context_for(std::make_unique<OriginChecker>(server.origin(), std::set<std::string>{}, events)),
          [&](Gui& gui) {
            WindowAttributes a = main_window(server.origin() + "/marked.html", events);
            a.page_scripts = {"window.__testMark = 'marked';"};
            ASSERT_TRUE(gui.app.create_window(std::move(a)));
            ASSERT_TRUE(events.wait_for("title main ready"));
            json page = gui.eval("main", "({saw: window.pageSaw, api: window.pageApi, frames: window.frames_})");
            EXPECT_EQ(page["saw"], "marked");
            EXPECT_EQ(page["api"], "object");
            ASSERT_EQ(page["frames"].size(), 2u);
            // The frames may report in either order, so their origins are compared as a set. Two
            // reports from one origin would leave a single entry and fail.
            std::set<std::string> origins;
            for (auto& frame : page["frames"]) {
              origins.insert(frame["origin"].get<std::string>());
              EXPECT_EQ(frame["mark"], "undefined") << frame.dump();
              EXPECT_EQ(frame["api"], "undefined") << frame.dump();
            }
            EXPECT_EQ(origins, (std::set<std::string>{server.origin(), server.other_origin()}));
          });
}

TEST(GtkShell, NewWindowRequestsReachTheHookAndAreRefused) {
  HttpServer server;
  server.page("/open.html", {R"(<!doctype html><html><body>
<a id="blank" href="/blank-target.html" target="_blank">blank</a>
<script>
window.addEventListener("load", function () {
  var opened = window.open(location.origin + "/opened.html");
  document.getElementById("blank").click();
  document.title = "ready " + (opened === null ? "null" : typeof opened);
});
</script></body></html>)"});
  Events events;
  run_gui(Builder(), context_for(std::make_unique<OriginChecker>(server.origin(), std::set<std::string>{}, events)),
          [&](Gui& gui) {
            WindowAttributes a = main_window(server.origin() + "/open.html", events);
            // Scripts ask on their own here: no gesture of the person's.
            a.on_new_window = [&events](AppHandle&, const std::string& url, bool gesture) {
              events.add("new-window " + url + (gesture ? " with a gesture" : ""));
            };
            ASSERT_TRUE(gui.app.create_window(std::move(a)));
            // The title carries what window.open returned, so "ready null" shows that the page got
            // no window object.
            ASSERT_TRUE(events.wait_for("title main ready null"));
            // Waited for because the click's request may be reported after the title. The text has
            // no " with a gesture" at its end, so the match also shows that the hook was told
            // false.
            ASSERT_TRUE(events.wait_for("new-window " + server.origin() + "/blank-target.html"));
            // This count does not wait. It relies on window.open having been called before the
            // click whose event was just seen.
            EXPECT_EQ(events.count("new-window " + server.origin() + "/opened.html"), 1u);
            EXPECT_EQ(gui.app.windows().size(), 1u);
          });
}

// With a storage folder, a page's cookies outlast the program: the next
// start finds the page signed in. The cookie file is the user's alone.
TEST(GtkShell, CookiesOutlastTheProgramInItsStorageFolder) {
  HttpServer server;
  // Max-Age makes this a persistent cookie; without a lifetime it would be a session cookie, which
  // isn't meant to outlast the browser. It is not HttpOnly, so the second page can read it through
  // document.cookie.
  server.route("/sign-in.html", {.type = "text/html; charset=utf-8",
                                 .body = "<!doctype html><title>signed in</title>",
                                 .headers = "Set-Cookie: session=kept-123; Max-Age=3600; Path=/\r\n"});
  server.page("/show.html", {"<!doctype html><script>document.title = 'cookie ' + document.cookie;</script>"});
  // The process number in the name keeps test programs running at the same time out of each
  // other's folders. Leftovers of an earlier process with that number are removed first.
  fs::path storage = fs::temp_directory_path() / ("korvane-gtk-storage-" + std::to_string(::getpid()));
  fs::remove_all(storage);
  // run_gui takes the context by moving it, so each of the two starts needs a fresh one.
  auto context = [&](Events& events) {
    return context_for(std::make_unique<OriginChecker>(server.origin(), std::set<std::string>{}, events));
  };
  {
    Events events;
    run_gui(
        Builder(), context(events),
        [&](Gui& gui) {
          ASSERT_TRUE(gui.app.create_window(main_window(server.origin() + "/sign-in.html", events)));
          ASSERT_TRUE(events.wait_for("title main signed in"));
        },
        {}, storage);
  }
  struct stat st {};
  ASSERT_EQ(::stat((storage / "cookies.sqlite").c_str(), &st), 0);
  // The mask drops the file type and keeps the permission bits; 0600 is read and write for the
  // owner and nothing for anyone else.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  {
    // A new list, so nothing reported by the first run can satisfy this wait. The two shells share
    // just the storage folder and the server, so the cookie must have come from the folder.
    Events events;
    run_gui(
        Builder(), context(events),
        [&](Gui& gui) {
          ASSERT_TRUE(gui.app.create_window(main_window(server.origin() + "/show.html", events)));
          EXPECT_TRUE(events.wait_for("title main cookie session=kept-123"));
        },
        {}, storage);
  }
  fs::remove_all(storage);
}

TEST(GtkShell, RefusedNavigationsNeverLoad) {
  HttpServer server;
  server.page("/nav.html", {R"(<!doctype html><title>nav</title><script>window.stillHere = "yes";</script>)"});
  server.page("/color.html", {COLOR_PAGE});
  server.page("/forbidden.html", {"<!doctype html><title>forbidden</title>"});
  Events events;
  run_gui(
      Builder(), context_for(std::make_unique<OriginChecker>(server.origin(), std::set<std::string>{}, events)),
      [&](Gui& gui) {
        WindowAttributes a = main_window(server.origin() + "/nav.html", events);
        // Sees the address of each navigation and answers whether it may go on. The event is added
        // before the verdict, so refused navigations can be waited for too; /nav.html and
        // /color.html pass both tests.
        a.on_navigation = [&events](const std::string& url) {
          events.add("navigation " + url);
          return url.rfind("korvane:", 0) != 0 && url.find("/forbidden") == std::string::npos;
        };
        ASSERT_TRUE(gui.app.create_window(std::move(a)));
        ASSERT_TRUE(events.wait_for("title main nav"));
        auto window = *gui.app.get_window("main");
        std::string page = server.origin() + "/nav.html";

        // The answer field is the full address the hook is expected to be asked about, so the
        // page's relative '/forbidden.html' appears there with its origin.
        struct Case {
          const char* name;
          std::string answer;
          std::function<void()> start;
        };
        std::vector<Case> cases = {
            {"by the page", "korvane://oauth?code=c1&state=s1",
             [&] { gui.eval("main", "location.href = 'korvane://oauth?code=c1&state=s1'; 1"); }},
            {"by the program", "korvane://oauth?code=c2&state=s2",
             [&] { ASSERT_TRUE(window.navigate("korvane://oauth?code=c2&state=s2")); }},
            // A page that would load if the refusal were ignored.
            {"a web page", server.origin() + "/forbidden.html",
             [&] { gui.eval("main", "location.href = '/forbidden.html'; 1"); }},
        };
        for (auto& c : cases) {
          SCOPED_TRACE(c.name);
          c.start();
          ASSERT_TRUE(events.wait_for("navigation " + c.answer));
          // A newly loaded document would have a fresh window object without this variable, so
          // reading "yes" shows that the old page is still running. The address is compared next
          // because it could change on its own.
          EXPECT_EQ(gui.eval("main", "window.stillHere"), "yes");
          EXPECT_EQ(window.url().value(), page);
        }
        // The server's own record is the strongest proof: a refused page must not even be
        // requested, whatever the window shows.
        for (const std::string& path : server.requested()) EXPECT_NE(path, "/forbidden.html");
        // An allowed navigation does load.
        ASSERT_TRUE(window.navigate(server.origin() + "/color.html"));
        ASSERT_TRUE(events.wait_for("title main ready"));
        EXPECT_EQ(window.url().value(), server.origin() + "/color.html");
        // The page changing its own address keeps the window's address current.
        gui.eval("main", "history.pushState({}, '', '/color.html?tab=2'); 1");
        EXPECT_EQ(window.url().value(), server.origin() + "/color.html?tab=2");
      });
}

TEST(GtkShell, DownloadsGoWhereTheHookSaysAndReportTheirEnd) {
  HttpServer server;
  server.page("/downloads.html", {R"(<!doctype html><title>downloads</title>
<a id="report" href="/files/report.txt">report</a><a id="other" href="/files/other.txt">other</a>)"});
  server.route("/files/report.txt", {.type = "text/plain", .body = "the quarterly report\n",
                                     .headers = "Content-Disposition: attachment; filename=\"report.txt\"\r\n"});
  server.route("/files/other.txt", {.type = "text/plain", .body = "another file\n",
                                    .headers = "Content-Disposition: attachment; filename=\"../../other.txt\"\r\n"});
  fs::path folder = fs::temp_directory_path() / ("korvane-gtk-downloads-" + std::to_string(::getpid()));
  fs::remove_all(folder);
  fs::create_directories(folder);
  // Where the hook sends each download: a free path, or one in a folder that does not exist.
  std::map<std::string, std::string> destinations = {
      {"report.txt", (folder / "chosen-report.txt").string()},
      {"other.txt", (folder / "missing" / "other.txt").string()},
  };
  Events events;
  run_gui(
      Builder(), context_for(std::make_unique<OriginChecker>(server.origin(), std::set<std::string>{}, events)),
      [&](Gui& gui) {
        WindowAttributes a = main_window(server.origin() + "/downloads.html", events);
        // Called twice for a download. At Requested, e.destination holds the proposed path, which
        // the hook may replace; at Finished, e.success and e.final_path tell the outcome. A
        // missing final path is written as "-", so a failure reads "finished <address> failed -".
        a.on_download = [&](Window& w, DownloadEvent& e) {
          if (e.kind == DownloadEvent::Kind::Requested) {
            // Only the file name of the proposal is recorded and looked up. For a name that isn't
            // in the map, at throws.
            std::string name = fs::path(e.destination).filename().string();
            events.add("requested " + w.label() + " " + e.url + " " + name);
            e.destination = destinations.at(name);
          } else {
            events.add("finished " + e.url + " " + (e.success ? "ok " : "failed ") + e.final_path.value_or("-"));
          }
          return true;
        };
        ASSERT_TRUE(gui.app.create_window(std::move(a)));
        ASSERT_TRUE(events.wait_for("title main downloads"));

        struct Case {
          std::string link, url, proposed, finished;
        };
        std::vector<Case> cases = {
            {"report", server.origin() + "/files/report.txt", "report.txt",
             "ok " + destinations["report.txt"]},
            // The server's name loses its folders; the missing folder fails the download.
            {"other", server.origin() + "/files/other.txt", "other.txt", "failed -"},
        };
        // Each download is followed to its end before the next begins, so the two cases can't mix.
        for (auto& c : cases) {
          SCOPED_TRACE(c.link);
          gui.eval("main", "document.getElementById('" + c.link + "').click(); 1");
          ASSERT_TRUE(events.wait_for("requested main " + c.url + " " + c.proposed));
          ASSERT_TRUE(events.wait_for("finished " + c.url + " " + c.finished));
        }
        std::ifstream in(destinations["report.txt"]);
        std::string body((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        EXPECT_EQ(body, "the quarterly report\n");
        // The failed download must not turn up under its own name directly in the chosen folder
        // either.
        EXPECT_FALSE(fs::exists(folder / "other.txt"));
      });
  fs::remove_all(folder);
}

// A fresh home has no Downloads folder: the first download makes it, as a
// browser does. When it can't be made, the end of the download says why.
TEST(GtkShell, DownloadsMakeTheMissingDownloadsFolderOrSayWhyNot) {
  // The test program's own home, made by its main.
  const fs::path downloads = fs::path(g_get_home_dir()) / "Downloads";
  fs::remove_all(downloads);
  HttpServer server;
  server.page("/downloads.html", {R"(<!doctype html><title>downloads</title><a id="report" href="/files/report.txt">r</a>)"});
  server.route("/files/report.txt", {.type = "text/plain", .body = "the quarterly report\n",
                                     .headers = "Content-Disposition: attachment; filename=\"report.txt\"\r\n"});
  Events events;
  run_gui(
      Builder(), context_for(std::make_unique<OriginChecker>(server.origin(), std::set<std::string>{}, events)),
      [&](Gui& gui) {
        WindowAttributes a = main_window(server.origin() + "/downloads.html", events);
        // Leaves e.destination untouched, so the download goes to the default place, Downloads in
        // the home folder, which was removed above.
        a.on_download = [&](Window&, DownloadEvent& e) {
          if (e.kind == DownloadEvent::Kind::Finished)
            events.add("finished " + std::string(e.success ? "ok " + e.final_path.value_or("-") : "failed " + e.error));
          return true;
        };
        ASSERT_TRUE(gui.app.create_window(std::move(a)));
        ASSERT_TRUE(events.wait_for("title main downloads"));

        gui.eval("main", "document.getElementById('report').click(); 1");
        ASSERT_TRUE(events.wait_for("finished ok " + (downloads / "report.txt").string()));
        std::ifstream in(downloads / "report.txt");
        EXPECT_EQ(std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>()),
                  "the quarterly report\n");

        // Something else stands where the folder should be.
        fs::remove_all(downloads);
        // With a plain file at this path the folder can't be created, even by a user with full
        // rights, so the failure doesn't depend on who runs the test. The system's text for it,
        // "Not a directory", is expected at the end of the message.
        std::ofstream(downloads) << "not a folder";
        gui.eval("main", "document.getElementById('report').click(); 1");
        EXPECT_TRUE(events.wait_for("finished failed couldn't make " + downloads.string() + ": Not a directory"));
      });
  // An empty folder again, for the tests after this one in the process.
  fs::remove_all(downloads);
  fs::create_directories(downloads);
}

// A hook of ours that throws inside one of GTK's or WebKit's callbacks is
// logged and counts as its refusal; the program goes on and ends cleanly.
TEST(GtkShell, HooksThatThrowAreRefusalsAndTheProgramGoesOn) {
  HttpServer server;
  server.page("/hooks.html", {R"(<!doctype html><title>hooks</title><script>window.stillHere = "yes";
window.callCommand = function () {
  window.__KORVANE__.core.invoke("test_throw", {}).then(
    function (v) { document.title = "answer " + JSON.stringify(v); },
    function (e) { document.title = "refused " + e; });
};
</script><a id="report" href="/files/report.txt">report</a>)"});
  server.page("/forbidden.html", {"<!doctype html><title>forbidden</title>"});
  server.route("/files/report.txt", {.type = "text/plain", .body = "the quarterly report\n",
                                     .headers = "Content-Disposition: attachment; filename=\"report.txt\"\r\n"});
  Events events;
  // What the download folder holds before: the refused download adds nothing.
  auto listing = [] {
    std::set<std::string> names;
    // With an error code the iterator doesn't throw for a missing folder; the listing is then
    // empty.
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(fs::path(g_get_home_dir()) / "Downloads", ec))
      names.insert(entry.path().filename().string());
    return names;
  };
  const std::set<std::string> downloaded = listing();
  // The event is added before the throw, since nothing after the throw runs. It tells the driver
  // that the hook was reached, and the case's check then looks at what the exception led to.
  auto fail = [&events](const std::string& hook) {
    events.add(hook + " hook");
    throw std::runtime_error("the " + hook + " hook failed");
  };
  Builder builder;
  // The return value is there for the signature; fail has thrown by then, so the call is left
  // without an answer.
  builder.invoke_handler([&](Invocation&) -> bool { fail("command"); return true; });
  builder.on_window_event([&](Window&, WindowEvent& e) {
    if (e.kind == WindowEvent::Kind::CloseRequested) fail("close");
  });
  run_gui(
      std::move(builder),
      context_for(std::make_unique<OriginChecker>(server.origin(), std::set<std::string>{"test_throw"}, events)),
      [&](Gui& gui) {
        Menu menu;
        auto boom = MenuEntry::item("boom", "Boom", true);
        ASSERT_TRUE(boom);
        // An entry is later addressed as "Test/boom": the submenu's text, a slash and the item's
        // id, not its label "Boom".
        menu.items.push_back(MenuEntry::submenu("Test", {std::move(*boom)}));
        ASSERT_TRUE(gui.app.set_menu(std::move(menu)));
        gui.app.on_menu_event([&](AppHandle&, const MenuEvent&) { fail("menu"); });

        WindowAttributes a = main_window(server.origin() + "/hooks.html", events);
        // Throws for the forbidden page alone; the test's own page has to load first.
        a.on_navigation = [&](const std::string& url) {
          if (url.find("/forbidden") != std::string::npos) fail("navigation");
          return true;
        };
        a.on_new_window = [&](AppHandle&, const std::string&, bool) { fail("new-window"); };
        // The first call, for the request, already throws. A refused download has no end to
        // report, which is why the "download finished" count is expected to stay at zero.
        a.on_download = [&](Window&, DownloadEvent& e) -> bool {
          if (e.kind == DownloadEvent::Kind::Finished) events.add("download finished");
          fail("download");
          return true;
        };
        // Replaces the hook from main_window, so events here read "title hooks" without a window
        // label. It throws for one particular title, and the other cases can still use titles for
        // their answers.
        a.on_title_change = [&](Window&, const std::string& title) {
          events.add("title " + title);
          if (title == "throw") fail("title");
        };
        ASSERT_TRUE(gui.app.create_window(std::move(a)));
        ASSERT_TRUE(events.wait_for("title hooks"));
        std::string page = server.origin() + "/hooks.html";

        // One case per hook: start sets it off, the loop waits for its "<hook> hook" event, and
        // check looks at what the refusal must have left alone, such as the window's address, the
        // download folder or the window itself.
        struct Case {
          const char* hook;
          std::function<void()> start;
          std::function<void()> check;  // after the hook ran
        };
        std::vector<Case> cases = {
            {"navigation", [&] { gui.eval("main", "location.href = '/forbidden.html'; 1"); },
             [&] { EXPECT_EQ(gui.app.get_window("main")->url().value(), page); }},
            {"download", [&] { gui.eval("main", "document.getElementById('report').click(); 1"); },
             [&] { EXPECT_EQ(listing(), downloaded); }},
            {"command", [&] { gui.eval("main", "window.callCommand(); 1"); },
             [&] { EXPECT_TRUE(events.wait_for("title refused the command ended without an answer")); }},
            {"new-window", [&] { gui.eval("main", "window.open('/other.html'); 1"); },
             [&] { EXPECT_EQ(gui.app.windows().size(), 1u); }},
            {"title", [&] { gui.eval("main", "document.title = 'throw'; 1"); }, [] {}},
            {"menu", [&] { EXPECT_TRUE(gui.on_main([&] { return gui.backend->activate_menu_item("main", "Test/boom"); })); },
             [] {}},
            {"close", [&] { EXPECT_TRUE(gui.on_main([&] { return gui.backend->press_close_button("main"); })); },
             [&] { EXPECT_TRUE(gui.app.get_window("main")); }},
        };
        for (auto& c : cases) {
          SCOPED_TRACE(c.hook);
          c.start();
          ASSERT_TRUE(events.wait_for(std::string(c.hook) + " hook"));
          c.check();
          // The page still runs in its window.
          EXPECT_EQ(gui.eval("main", "window.stillHere"), "yes");
        }
        for (const std::string& path : server.requested()) EXPECT_NE(path, "/forbidden.html");
        EXPECT_EQ(events.count("download finished"), 0u);
      },
      // The program ends even when a handler of its exit throws.
      [&](AppHandle&, const RunEvent& e) {
        // Throws from the loop's last event. run_gui still expects exit code 0, and the count
        // after it expects this handler to have been reached once.
        if (e.kind == RunEvent::Kind::Exit) fail("exit");
      });
  EXPECT_EQ(events.count("exit hook"), 1u);
}

// The page calls two commands, then loads a cross-origin frame that tries
// every way it has to call, then calls once more.
const char* COMMANDS_PAGE = R"(<!doctype html><html><head><title>commands</title><script>
window.results = {handler: typeof (window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.korvane)};
async function call(cmd, args) {
  try { return await window.__KORVANE__.core.invoke(cmd, args); } catch (e) { return "error: " + e; }
}
window.addEventListener("message", async function (e) {
  results.frame = JSON.parse(e.data);
  results.after = await call("test_echo", {n: 3});
  document.title = "done";
});
window.addEventListener("load", async function () {
  results.top = await call("test_echo", {n: 1});
  results.denied = await call("test_secret", {});
  var frame = document.createElement("iframe");
  frame.src = (location.hostname === "127.0.0.1" ? "http://localhost:" : "http://127.0.0.1:") + location.port + "/caller.html";
  document.body.appendChild(frame);
});
</script></head><body></body></html>)";

// Loaded from the other origin. It raises the page's call event on its own document and then on
// the top one, where the access itself throws and is reported as "blocked". Its calls carry n 2
// while the page uses 1 and 3, so one that got through would stand out in the handled list. The
// report goes out after both attempts, and the page makes its last call on receiving it.
const char* CALLER_FRAME = R"(<!doctype html><script>
var report = {api: typeof window.__KORVANE__};
function raise(target, id) {
  target.dispatchEvent(new CustomEvent("korvane:call", {detail: JSON.stringify({id: id, cmd: "test_echo", args: {n: 2}})}));
}
raise(document, 7);
try { raise(window.top.document, 8); report.top = "reachable"; } catch (e) { report.top = "blocked"; }
report.handler = typeof (window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.korvane);
parent.postMessage(JSON.stringify(report), "*");
</script>)";

TEST(GtkShell, PageCommandsComeOnlyFromTheTopFrameOfAnAllowedPage) {
  HttpServer server;
  server.page("/commands.html", {COMMANDS_PAGE});
  server.page("/caller.html", {CALLER_FRAME});
  struct Case {
    std::string origin;
    bool allowed;
  };
  // Both rounds serve the same pages with the same checker, which accepts server.origin() alone.
  // In the second round the window's page is on the other origin, so all its calls must be
  // refused.
  for (const Case& c : {Case{server.origin(), true}, Case{server.other_origin(), false}}) {
    SCOPED_TRACE(c.origin);
    Events events, handled;
    Builder builder;
    builder.invoke_handler([&handled](Invocation& call) {
      // Returning false says the command is not this handler's. test_secret would be answered if
      // it arrived here, so its absence from handled shows that the access check comes before the
      // handler.
      if (call.command != "test_echo" && call.command != "test_secret") return false;
      handled.add(call.command + " " + call.args.dump());
      call.responder.resolve({{"echo", call.args}});
      return true;
    });
    run_gui(std::move(builder),
            context_for(std::make_unique<OriginChecker>(server.origin(), std::set<std::string>{"test_echo"}, events)),
            [&](Gui& gui) {
              ASSERT_TRUE(gui.app.create_window(main_window(c.origin + "/commands.html", events)));
              ASSERT_TRUE(events.wait_for("title main done"));
              json r = gui.eval("main", "window.results");
              std::string refused = "error: command test_echo is not allowed here";
              if (c.allowed) {
                EXPECT_EQ(r["top"], json({{"echo", {{"n", 1}}}}));
                EXPECT_EQ(r["after"], json({{"echo", {{"n", 3}}}}));
                // The exact list matters: no n 2 from the frame and no test_secret, with the
                // page's two calls in their order.
                EXPECT_EQ(handled.all(), (std::vector<std::string>{"test_echo {\"n\":1}", "test_echo {\"n\":3}"}));
              } else {
                EXPECT_EQ(r["top"], refused);
                EXPECT_EQ(r["after"], refused);
                EXPECT_TRUE(handled.all().empty());
              }
              // Holds in both rounds, because test_secret is not among the checker's keys even for
              // the allowed origin.
              EXPECT_EQ(r["denied"], "error: command test_secret is not allowed here");
              // The page's world cannot reach the native handler; the frame has neither it nor the API.
              EXPECT_EQ(r["handler"], "undefined");
              EXPECT_EQ(r["frame"], json({{"api", "undefined"}, {"top", "blocked"}, {"handler", "undefined"}}));
              // Every call was checked against the top page's committed address, never the frame's.
              for (const std::string& e : events.all()) {
                if (e.rfind("check ", 0) == 0) {
                  EXPECT_EQ(e.substr(e.rfind(' ') + 1), c.origin + "/commands.html");
                }
              }
            });
  }
}

TEST(GtkShell, CloseButtonAsksTheHandlerFirst) {
  HttpServer server;
  server.page("/color.html", {COLOR_PAGE});
  Events events;
  Builder builder;
  // The main window refuses to close and hides itself; other windows are left alone, so their
  // close goes through and a Destroyed event follows.
  builder.on_window_event([&events](Window& w, WindowEvent& e) {
    if (e.kind == WindowEvent::Kind::CloseRequested) {
      events.add("close-requested " + w.label());
      if (w.label() == "main") {
        e.prevent_close();
        (void)w.hide();
      }
    } else if (e.kind == WindowEvent::Kind::Destroyed) {
      events.add("destroyed " + w.label());
    }
  });
  run_gui(std::move(builder),
          context_for(std::make_unique<OriginChecker>(server.origin(), std::set<std::string>{}, events)),
          [&](Gui& gui) {
            ASSERT_TRUE(gui.app.create_window(main_window(server.origin() + "/color.html", events)));
            WindowAttributes popup = main_window(server.origin() + "/color.html", events);
            popup.label = "popup-0000000000000001";
            ASSERT_TRUE(gui.app.create_window(std::move(popup)));

            // Run on the main thread because it works on the GTK window, as the other backend
            // calls in these tests do.
            ASSERT_TRUE(gui.on_main([&] { return gui.backend->press_close_button("main"); }));
            ASSERT_TRUE(events.wait_for("close-requested main"));
            auto main = gui.app.get_window("main");
            ASSERT_TRUE(main) << "the refused close destroyed the window";
            EXPECT_FALSE(main->is_visible().value());
            ASSERT_TRUE(main->show());
            EXPECT_TRUE(main->is_visible().value());

            ASSERT_TRUE(gui.on_main([&] { return gui.backend->press_close_button("popup-0000000000000001"); }));
            // The popup is the counterpart: the same button with no prevent_close removes the
            // window, and its label is then no longer found.
            ASSERT_TRUE(events.wait_for("destroyed popup-0000000000000001"));
            EXPECT_FALSE(gui.app.get_window("popup-0000000000000001"));
            EXPECT_EQ(events.count("destroyed main"), 0u);
          });
}

TEST(GtkShell, MenuBarCarriesTheEditItemsAndReportsChosenItems) {
  HttpServer server;
  server.page("/edit.html", {R"(<!doctype html><title>edit</title><textarea id="t"></textarea>)"});
  Events events;
  run_gui(Builder(), context_for(std::make_unique<OriginChecker>(server.origin(), std::set<std::string>{}, events)),
          [&](Gui& gui) {
            Menu menu = Menu::default_menu("Korvane");
            for (auto& top : menu.items)
              if (top.is_submenu() && top.text == "Edit") {
                auto item = MenuEntry::item("paste-plain", "Paste and Match Style", true, "Alt+Shift+CmdOrCtrl+V");
                ASSERT_TRUE(item);
                // Positions count from 0 and include separators. Undo, Redo, the separator, Cut,
                // Copy and Paste take 0 to 5, so 6 puts the new item between Paste and Select All.
                ASSERT_TRUE(top.insert(std::move(*item), 6));
              }
            ASSERT_TRUE(gui.app.set_menu(std::move(menu)));
            gui.app.on_menu_event([&events](AppHandle&, const MenuEvent& e) { events.add("menu " + e.id); });
            ASSERT_TRUE(gui.app.create_window(main_window(server.origin() + "/edit.html", events)));
            ASSERT_TRUE(events.wait_for("title main edit"));

            // Entries come back as "<submenu>/<entry>", and the substr(5) below cuts off the five
            // characters of "Edit/". Separators show as "-", predefined items by their text and
            // the added item by its id.
            auto labels = gui.on_main([&] { return gui.backend->menu_labels("main"); });
            std::vector<std::string> edit;
            for (auto& l : labels)
              if (l.rfind("Edit/", 0) == 0) edit.push_back(l.substr(5));
            EXPECT_EQ(edit, (std::vector<std::string>{"Undo", "Redo", "-", "Cut", "Copy", "Paste", "paste-plain",
                                                      "Select All"}));

            // By its accelerator and by a click; predefined items are no menu events.
            EXPECT_TRUE(gui.on_main([&] { return gui.backend->press_keys("main", "Alt+Shift+CmdOrCtrl+V"); }));
            // Waits for a count because the same event is expected twice: wait_for would take the
            // first one for the second. Equality also fails if one key press is reported twice.
            ASSERT_TRUE(events.wait([](auto& all) { return std::count(all.begin(), all.end(), "menu paste-plain") == 1; }));
            EXPECT_TRUE(gui.on_main([&] { return gui.backend->activate_menu_item("main", "Edit/Select All"); }));
            EXPECT_TRUE(gui.on_main([&] { return gui.backend->activate_menu_item("main", "Edit/paste-plain"); }));
            ASSERT_TRUE(events.wait([](auto& all) { return std::count(all.begin(), all.end(), "menu paste-plain") == 2; }));
            // Select All was activated before the second paste-plain, which has been seen by now,
            // so an event for it would be expected in the list already.
            for (auto& e : events.all()) EXPECT_NE(e, "menu Select All");
          });
}

// Needs no window and no server. If the shell didn't handle SIGTERM, its default action would end
// the whole test program.
TEST(GtkShell, TerminationSignalEndsTheLoopThroughTheExitEvent) {
  Events events;
  std::atomic<bool> signalled{false};
  run_gui(
      Builder(), context_for(std::make_unique<OriginChecker>("http://127.0.0.1:1", std::set<std::string>{}, events)),
      [&](Gui&) {
        signalled = true;
        ::kill(::getpid(), SIGTERM);
        // Once the exit event is seen, the driver returns and its thread calls app.exit as well.
        // The count after the loop makes sure that this doesn't bring a second Exit event.
        ASSERT_TRUE(events.wait_for("exit"));
      },
      [&events](AppHandle&, const RunEvent& e) {
        if (e.kind == RunEvent::Kind::Exit) events.add("exit");
      });
  EXPECT_TRUE(signalled);
  EXPECT_EQ(events.count("exit"), 1u);
}


TEST(GtkShell, SecondLaunchIsFoldedIntoTheFirst) {
  HttpServer server;
  server.page("/color.html", {COLOR_PAGE});
  fs::path folder = fs::temp_directory_path() / ("korvane-gtk-instance-" + std::to_string(::getpid()));
  fs::remove_all(folder);
  fs::create_directories(folder);
  // Replaces the folder's permissions with 0700, whatever the umask gave it.
  fs::permissions(folder, fs::perms::owner_all);
  Events events;
  Builder builder;
  single_instance::Options first;
  // Both launches are given this folder, a private one for the test, so a copy of the program
  // already running on the machine isn't involved.
  first.folder = folder.string();
  builder.plugin(single_instance::init(
      [&events](AppHandle& app, std::vector<std::string> args, std::string cwd) {
        if (auto w = app.get_window("main")) {
          (void)w->unminimize();
          (void)w->show();
          (void)w->set_focus();
        }
        // Each argument is followed by a bar, so {"/usr/bin/korvane-desktop", "Report.korvane"}
        // becomes "/usr/bin/korvane-desktop|Report.korvane|" and the borders between arguments
        // stay visible.
        std::string joined;
        for (auto& a : args) joined += a + "|";
        events.add("second launch " + joined + " " + cwd);
      },
      first));
  run_gui(std::move(builder),
          context_for(std::make_unique<OriginChecker>(server.origin(), std::set<std::string>{}, events)),
          [&](Gui& gui) {
            ASSERT_TRUE(gui.app.create_window(main_window(server.origin() + "/color.html", events)));
            ASSERT_TRUE(events.wait_for("title main ready"));
            auto main = *gui.app.get_window("main");
            // Hidden first, so that being visible afterwards can be credited to the first launch's
            // callback.
            ASSERT_TRUE(main.hide());
            EXPECT_FALSE(main.is_visible().value());

            // The second launch, made here: it hands its command line over and ends.
            Builder second;
            single_instance::Options options;
            options.folder = folder.string();
            options.cwd = "/home/someone/Documents";
            // Stands in for ending the process. The second launch is built inside the test
            // program, which has to live on, so the end is just recorded.
            options.end_process = [&events] { events.add("second launch ended"); };
            second.plugin(single_instance::init([](AppHandle&, std::vector<std::string>, std::string) {}, options));
            second.args({"/usr/bin/korvane-desktop", "Report.korvane"});
            // Built on the headless backend, as the process already runs a GTK shell. The call
            // happens on the driver's thread while the first shell's loop keeps running on the
            // main thread to receive the message.
            auto built = second.build(
                context_for(std::make_unique<OriginChecker>(server.origin(), std::set<std::string>{}, events)),
                std::make_unique<HeadlessBackend>());
            EXPECT_TRUE(built) << (built ? "" : built.error().text());
            // Read right after build without waiting, so the second launch must have asked to end
            // during build.
            EXPECT_EQ(events.count("second launch ended"), 1u);
            ASSERT_TRUE(events.wait_for("second launch /usr/bin/korvane-desktop|Report.korvane| /home/someone/Documents"));
            EXPECT_TRUE(main.is_visible().value());
            // What it names arrives as the desktop's Opened event; a bare
            // launch activates the program again.
            EXPECT_EQ(events.count("opened file:///home/someone/Documents/Report.korvane|"), 1u);

            // Carries a flag but no document. It must bring a Reopen event, and the count of
            // Opened events has to stay at the one from the launch before.
            Builder bare;
            bare.plugin(single_instance::init([](AppHandle&, std::vector<std::string>, std::string) {}, options));
            bare.args({"/usr/bin/korvane-desktop", "--hidden"});
            auto again = bare.build(
                context_for(std::make_unique<OriginChecker>(server.origin(), std::set<std::string>{}, events)),
                std::make_unique<HeadlessBackend>());
            EXPECT_TRUE(again);
            ASSERT_TRUE(events.wait_for("reopen"));
            EXPECT_EQ(events.count("opened file:///home/someone/Documents/Report.korvane|"), 1u);
          },
          [&events](AppHandle&, const RunEvent& e) {
            if (e.kind == RunEvent::Kind::Reopen) events.add("reopen");
            if (e.kind != RunEvent::Kind::Opened) return;
            std::string joined;
            for (auto& u : e.urls) joined += u + "|";
            events.add("opened " + joined);
          });
  fs::remove_all(folder);
}


// While the top frame loads its next page, the page that is showing still
// runs: its calls are checked against its own address, not the next one.
TEST(GtkShell, CallsDuringANavigationAreCheckedAgainstTheShowingPage) {
  HttpServer server;
  Events events, handled;
  server.on_request([&events](const std::string& path) { events.add("request " + path); });
  server.page("/leaving.html", {R"(<!doctype html><title>leaving</title><script>
window.callNow = function () {
  window.__KORVANE__.core.invoke("test_echo", {n: 1}).then(
    function (v) { document.title = "answer " + JSON.stringify(v); },
    function (e) { document.title = "refused " + e; });
};
</script>)"});
  server.page("/held.html", {R"(<!doctype html><title>held</title><script>
window.__KORVANE__.core.invoke("test_echo", {n: 2}).then(
  function (v) { document.title = "answer " + JSON.stringify(v); },
  function (e) { document.title = "refused " + e; });
</script>)"});
  // Declared after the server and so destroyed before it. If the test ends early, the dropped
  // promise opens the gate and the server's destructor can join the waiting connection.
  std::promise<void> release;
  server.hold("/held.html", release);
  Builder builder;
  builder.invoke_handler([&handled](Invocation& call) {
    handled.add(call.args.dump());
    call.responder.resolve(call.args);
    return true;
  });
  run_gui(std::move(builder),
          context_for(std::make_unique<OriginChecker>(server.origin(), std::set<std::string>{"test_echo"}, events)),
          [&](Gui& gui) {
            // Starts on the origin the checker refuses and then goes to the one it accepts. A call
            // judged by the coming address would wrongly pass, so the two cases can be told apart.
            ASSERT_TRUE(gui.app.create_window(main_window(server.other_origin() + "/leaving.html", events)));
            ASSERT_TRUE(events.wait_for("title main leaving"));
            // The program sends the window to a page that may call; its answer is held.
            ASSERT_TRUE(gui.app.get_window("main")->navigate(server.origin() + "/held.html"));
            ASSERT_TRUE(events.wait_for("request /held.html"));
            gui.on_main([] { return 0; });  // the load's start has been handled on the main thread

            gui.eval("main", "window.callNow(); 1");
            ASSERT_TRUE(events.wait_for("title main refused command test_echo is not allowed here"));
            EXPECT_EQ(events.count("check test_echo " + server.other_origin() + "/leaving.html"), 1u);
            EXPECT_TRUE(handled.all().empty());

            // Now the held page loads and its own call, n 2, is checked against the accepted
            // origin. It is the only call expected to reach the handler.
            release.set_value();
            ASSERT_TRUE(events.wait_for("title main answer {\"n\":2}"));
            EXPECT_EQ(handled.all(), std::vector<std::string>{"{\"n\":2}"});
          });
}


// An answer that comes after its page is gone must not settle a call of the
// next page, whose calls count from 1 again.
TEST(GtkShell, AnswersReachOnlyThePageThatCalled) {
  HttpServer server;
  // Both addresses serve the same text, so the two calls differ in nothing but the path they send
  // along, and the titles show which answer arrived.
  const char* page = R"(<!doctype html><title>calling</title><script>
window.__KORVANE__.core.invoke("test_wait", {page: location.pathname}).then(
  function (v) { document.title = "answer " + v; }, function (e) { document.title = "refused " + e; });
</script>)";
  server.page("/first.html", {page});
  server.page("/second.html", {page});
  Events events;
  std::mutex held_mutex;
  // Responders waiting for their answer, by the path of the page that called. Moving one out of
  // the call lets the handler return true now and the driver resolve it later.
  std::map<std::string, Responder> held;
  Builder builder;
  builder.invoke_handler([&](Invocation& call) {
    std::string from = call.args.value("page", "");
    {
      std::lock_guard lock(held_mutex);
      held.emplace(from, std::move(call.responder));
    }
    // Reported after the responder is stored, so once the driver has seen the event, held.at finds
    // the entry.
    events.add("held " + from);
    return true;
  });
  run_gui(std::move(builder),
          context_for(std::make_unique<OriginChecker>(server.origin(), std::set<std::string>{"test_wait"}, events)),
          [&](Gui& gui) {
            ASSERT_TRUE(gui.app.create_window(main_window(server.origin() + "/first.html", events)));
            ASSERT_TRUE(events.wait_for("held /first.html"));
            ASSERT_TRUE(gui.app.get_window("main")->navigate(server.origin() + "/second.html"));
            ASSERT_TRUE(events.wait_for("held /second.html"));
            std::lock_guard lock(held_mutex);
            // The stale answer goes first on purpose. If it settled the second page's call, the
            // title would show the wrong text, and as a promise settles once, the right answer
            // could no longer change it.
            held.at("/first.html").resolve("for the first page");
            held.at("/second.html").resolve("for the second page");
            ASSERT_TRUE(events.wait_for("title main answer for the second page"));
            EXPECT_EQ(events.count("title main answer for the first page"), 0u);
          });
}


// Compresses in one call into a buffer of the largest size the encoder may need. size goes in as
// the room available and comes out as the bytes used, so the string is cut to it afterwards.
std::string brotli(const std::string& text) {
  std::string out(BrotliEncoderMaxCompressedSize(text.size()), '\0');
  std::size_t size = out.size();
  EXPECT_TRUE(BrotliEncoderCompress(BROTLI_DEFAULT_QUALITY, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_TEXT, text.size(),
                                    reinterpret_cast<const std::uint8_t*>(text.data()), &size,
                                    reinterpret_cast<std::uint8_t*>(out.data())));
  out.resize(size);
  return out;
}

// Pages the shell serves from its own assets, and events sent to a page.
TEST(GtkShell, ServesItsOwnPagesAndDeliversEventsToThem) {
  // Static because the Asset below holds a pointer to these bytes and not a copy, so they must
  // last as long as the shell serves them. The page is stored compressed with Brotli, the form the
  // asset table is given here.
  static const std::string INDEX = brotli(R"(<!doctype html><title>local</title><script>
window.__KORVANE__.event.listen("ping", function (e) { document.title = "ping " + JSON.stringify(e.payload); })
  .then(function () { document.title = "listening"; }, function (e) { document.title = "refused " + e; });
</script>)");
  Events events;
  // The page may listen for events and nothing else; listening is itself a command that goes
  // through the checker, under the key "plugin:event|listen".
  Context context = context_for(std::make_unique<OriginChecker>(
      std::string(LOCAL_ORIGIN), std::set<std::string>{"plugin:event|listen"}, events));
  context.assets = std::make_unique<std::map<std::string, Asset>>();
  (*context.assets)["/index.html"] = Asset{reinterpret_cast<const std::uint8_t*>(INDEX.data()), INDEX.size()};
  run_gui(Builder(), std::move(context), [&](Gui& gui) {
    // The window asks for "/" while the table holds "/index.html", so this also covers the step
    // from the root to the index page.
    ASSERT_TRUE(gui.app.create_window(main_window(std::string(LOCAL_ORIGIN) + "/", events)));
    ASSERT_TRUE(events.wait_for("title main listening"));
    EXPECT_EQ(events.count("local page plugin:event|listen"), 1u);
    // Sent after the "listening" title, which the page sets once its listener is registered, so
    // the event can't come too early. The accented letter and the quotes check that the payload
    // survives its way into the page; the title shows it encoded again by JSON.stringify.
    gui.app.emit("ping", {{"n", 1}, {"text", "caf\u00e9 \"quoted\""}});
    ASSERT_TRUE(events.wait_for("title main ping {\"n\":1,\"text\":\"caf\u00e9 \\\"quoted\\\"\"}"));
  });
}

// Paste as plain text drops the formatting that an ordinary paste keeps.
TEST(GtkShell, PastesClipboardTextWithoutItsFormatting) {
  HttpServer server;
  server.page("/edit.html", {R"(<!doctype html><title>edit</title><div id="e" contenteditable="true"></div>)"});
  Events events;
  run_gui(Builder(), context_for(std::make_unique<OriginChecker>(server.origin(), std::set<std::string>{}, events)),
          [&](Gui& gui) {
            Menu menu = Menu::default_menu("Korvane");
            ASSERT_TRUE(gui.app.set_menu(std::move(menu)));
            ASSERT_TRUE(gui.app.create_window(main_window(server.origin() + "/edit.html", events)));
            ASSERT_TRUE(events.wait_for("title main edit"));
            // The clipboard belongs to GTK, so it is filled on the thread that runs the GTK loop.
            // gtk_clipboard_set_with_data returns a flag, which also gives on_main the value it
            // needs.
            gui.on_main([] {
              // The last number of each entry comes back to the callback as info: 0 for HTML and 1
              // for both plain text forms. The text itself is supplied when something asks for it,
              // not when the clipboard is set.
              static const GtkTargetEntry TARGETS[] = {{const_cast<gchar*>("text/html"), 0, 0},
                                                       {const_cast<gchar*>("UTF8_STRING"), 0, 1},
                                                       {const_cast<gchar*>("text/plain;charset=utf-8"), 0, 1}};
              return gtk_clipboard_set_with_data(
                  gtk_clipboard_get(GDK_SELECTION_CLIPBOARD), TARGETS, G_N_ELEMENTS(TARGETS),
                  +[](GtkClipboard*, GtkSelectionData* data, guint info, gpointer) {
                    // HTML is handed over as raw bytes, 8 bits per unit, with its length. For
                    // plain text GTK does the encoding, and -1 means the string ends at its null
                    // character. The words are the same in both, so only the tags tell the pastes
                    // apart.
                    if (info == 0) {
                      const char* html = "<b>bold</b> words";
                      gtk_selection_data_set(data, gtk_selection_data_get_target(data), 8,
                                             reinterpret_cast<const guchar*>(html), static_cast<gint>(strlen(html)));
                    } else {
                      gtk_selection_data_set_text(data, "bold words", -1);
                    }
                  },
                  nullptr, nullptr);
            });
            auto window = *gui.app.get_window("main");
            // Empties the editable element and puts the focus in it. Run before each paste, so the
            // second result isn't mixed with the first.
            std::string focus = "var e = document.getElementById('e'); e.innerHTML = ''; e.focus(); 1";

            gui.eval("main", focus);
            ASSERT_TRUE(gui.on_main([&] { return gui.backend->activate_menu_item("main", "Edit/Paste"); }));
            // The control case: the formatting is on the clipboard and an ordinary paste keeps it.
            // Without this, the plain result below would prove little.
            EXPECT_EQ(gui.eval("main", "document.getElementById('e').innerHTML"), "<b>bold</b> words");

            gui.eval("main", focus);
            ASSERT_TRUE(window.paste_plain_text());
            EXPECT_EQ(gui.eval("main", "document.getElementById('e').innerHTML"), "bold words");
          });
}

}  // namespace
}  // namespace korvane_platform::shell
