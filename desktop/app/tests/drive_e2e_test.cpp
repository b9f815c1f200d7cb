// Connecting a Drive end to end: the program on the headless shell, its
// page calling the commands, the local workspace service answering the
// sign-in, and what the keychain, the domain registry and drive.json hold.
#include <stdlib.h>

#include <condition_variable>
#include <fstream>
#include <sstream>
#include <thread>

#include <curl/curl.h>
#include <gtest/gtest.h>
#include <korvane_manifest/run.h>
#include <korvane_platform/fileprovider/manager.h>
#include <korvane_platform/keychain/keychain.h>
#include <korvane_platform/shell/headless.h>
#include <korvane_platform/shell/plugins/deep_link.h>
#include <workspace.h>

#include "auth.h"
#include "drive.h"
#include "drive_mac.h"
#include "fixture.h"
#include "lib.h"

namespace korvane_desktop_lib {
namespace {

namespace shell = korvane_platform::shell;
namespace keychain = korvane_platform::keychain;
namespace fileprovider = korvane_platform::fileprovider;
using testing::expected_status;
using testing::TempFolder;
using testing::write_file;

// Binary mode keeps line ends as they are, since callers compare the exact text. A file that can't
// be opened reads as an empty string.
std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Where the service sends the window after the sign-in page: the Location
// of the answer to GET `url` (the window never follows it to korvane://).
std::string sign_in_redirect(const std::string& url) {
  CURL* curl = curl_easy_init();
  std::string location;
  // The plus turns the lambda into a plain function pointer, which curl_easy_setopt needs because
  // it takes variadic arguments. Such a lambda can't capture, so the result travels through the
  // HEADERDATA pointer.
  auto on_header = +[](char* data, std::size_t size, std::size_t count, void* out) -> std::size_t {
    std::string line(data, size * count);
    // libcurl passes one header line per call, and header names have no fixed case. "location:" is
    // 9 characters long, so the value starts at index 9, after which spaces and the line end are
    // trimmed.
    if (line.size() > 9 && strncasecmp(line.c_str(), "location:", 9) == 0) {
      std::string value = line.substr(9);
      while (!value.empty() && (value.front() == ' ')) value.erase(0, 1);
      while (!value.empty() && (value.back() == '\r' || value.back() == '\n')) value.pop_back();
      *static_cast<std::string*>(out) = value;
    }
    // libcurl takes any other count as a write error and ends the transfer.
    return size * count;
  };
  // The body is counted but dropped; without a callback libcurl would print it to stdout.
  auto on_body = +[](char*, std::size_t size, std::size_t count, void*) -> std::size_t { return size * count; };
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, on_header);
  curl_easy_setopt(curl, CURLOPT_HEADERDATA, &location);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, on_body);
  long status = 0;
  EXPECT_EQ(curl_easy_perform(curl), CURLE_OK);
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
  curl_easy_cleanup(curl);
  // libcurl doesn't follow redirects unless told to, so the status and Location are those of the
  // first answer.
  EXPECT_EQ(status, 302);
  return location;
}

// The program on the headless backend with the real Drive connection,
// pointed at the local workspace service. Sign-in answers run the real
// steps on threads the fixture counts, so tests can wait for each.
class DriveApp {
 public:
  // The order matters here. The environment is set before the program's thread starts, because
  // changing it while another thread reads it is a data race. The workspace must already have its
  // port, as the origin is built from it, and the constructor returns only once the shell reports
  // ready.
  DriveApp() {
    ::setenv("KORVANE_KEYCHAIN", "file", 1);
    ::setenv("HOME", home.path().c_str(), 1);  // drive_forget releases a mirror folder under it
    ::setenv("XDG_CONFIG_HOME", (home.path() / "config").c_str(), 1);
    ::setenv("XDG_DATA_HOME", (home.path() / "data").c_str(), 1);
    // The XDG base directory specification asks for a runtime folder that its owner alone can use,
    // hence mode 0700.
    std::filesystem::create_directories(home.path() / "run");
    ::chmod((home.path() / "run").c_str(), 0700);
    ::setenv("XDG_RUNTIME_DIR", (home.path() / "run").c_str(), 1);
    workspace.set_approve_sign_in(true);
    workspace.add_user("Dana");
    origin = "http://localhost:" + std::to_string(workspace.port());

    // A unique_ptr captured directly would make the lambda impossible to copy, so a shared_ptr
    // carries it. The factory can hand the backend over once; after that the inner pointer is
    // null.
    auto backend = std::make_shared<std::unique_ptr<shell::Backend>>(std::make_unique<shell::HeadlessBackend>());
    // The raw pointer is taken before the backend is moved out. Moving a unique_ptr leaves the
    // object where it is, so the pointer stays good for as long as the program keeps its backend.
    headless = static_cast<shell::HeadlessBackend*>(backend->get());
    Options o;
    o.backend = [backend]() -> tl::expected<std::unique_ptr<shell::Backend>, std::string> {
      return std::move(*backend);
    };
    o.args = std::vector<std::string>{"/usr/bin/korvane-desktop"};
    o.app_url = origin;
    o.staging_domain = "staging.example.com";
    o.context = [] {
      return korvane_manifest::run::inner(korvane_manifest::assets(), {"localhost", korvane_manifest::update_pubkey()});
    };
    o.launcher = std::make_shared<shell::opener::RecordingLauncher>();
    std::filesystem::create_directories(home.path() / "instance");
    o.single_instance.folder = (home.path() / "instance").string();
    o.deep_link.register_at_start = false;
    o.window_state.path = (home.path() / "window-state.json").string();
    drive_hooks::Hooks hooks = drive_hooks::defaults();
    // The hook returns at once and leaves the steps to a thread, so the navigation check isn't
    // held up. The thread keeps its own copies of the handle and the address, since both arrive as
    // references. The lock is held while the thread is stored, so a thread can't be counted in
    // answered before it is in the list.
    hooks.answer = [this](shell::AppHandle& app, const Url& url) {
      std::lock_guard lock(mutex);
      threads.emplace_back([this, app, url] {
        drive_answer_steps(app, url);
        std::lock_guard done(mutex);
        // Counted only after the steps have returned, so a waiter that sees the new number knows
        // they are done.
        ++answered;
        changed.notify_all();
      });
    };
    // Instead of the default work, this hook stores the program's handle. answer_by_link relies on
    // it having run, as it dereferences the handle unchecked.
    hooks.keep_finder_current = [this](shell::AppHandle& app) { handle = app; };
    o.drive = hooks;
    o.updater = [u = std::make_shared<testing::FakeUpdater>()](shell::AppHandle) -> updates::ObtainUpdater {
      u->offline = true;
      return [u]() -> tl::expected<std::shared_ptr<updates::Updater>, std::string> { return u; };
    };
    // A sleep waits on the gate and not on the clock, so no test depends on time passing. The
    // lambda holds its own share of the gate, which therefore lives as long as a sleeper could
    // still use it.
    o.sleep = [gate = gate](std::chrono::seconds) {
      std::unique_lock lock(gate->mutex);
      gate->changed.wait(lock, [&] { return gate->open; });
    };
    // The lambda is mutable so that the options can be moved on into run_with, which occupies this
    // thread until the exit request in the destructor.
    loop = std::thread([o = std::move(o)]() mutable { run_with(std::move(o)); });
    headless->wait_ready();
  }
  // Teardown runs in dependency order. Answer threads use the shell, so they are awaited and
  // joined while it still runs; then the shell is told to exit and its thread is joined. A
  // std::thread destroyed without a join would end the process. The last line lets open domain
  // requests finish before the members go away.
  ~DriveApp() {
    {
      std::unique_lock lock(mutex);
      changed.wait(lock, [&] { return answered == threads.size(); });
    }
    for (auto& t : threads) t.join();
    headless->simulate_exit_request(0);
    loop.join();
    fileprovider::Manager::wait_for_pending_requests();
  }

  // An answer that arrives as a deep link instead.
  void answer_by_link(const std::string& location) {
    // The count is taken before the event goes out. Taken afterwards, it might already include a
    // quick answer, and the wait for a larger number would never end.
    std::size_t before;
    {
      std::lock_guard lock(mutex);
      before = answered;
    }
    handle->emit(std::string(shell::deep_link::OPENED_EVENT), nlohmann::json::array({location}));
    std::unique_lock lock(mutex);
    changed.wait(lock, [&] { return answered > before; });
    // The mutex is released before waiting on the main loop, because the answer hook takes the
    // same mutex and could otherwise block the loop that run_sync waits for.
    lock.unlock();
    headless->run_sync([] {});
  }

  // Hands the answer to the main window as the service's redirect does and
  // waits for its steps, and the window work they posted, to finish.
  void answer(const std::string& location) {
    std::size_t before;
    {
      std::lock_guard lock(mutex);
      before = answered;
    }
    // False is check_main_navigation's result for a sign-in answer: the hook has it and the page
    // stays as it was.
    EXPECT_FALSE(headless->simulate_navigation("main", location));  // never shown
    std::unique_lock lock(mutex);
    changed.wait(lock, [&] { return answered > before; });
    lock.unlock();
    headless->run_sync([] {});
  }

  shell::PageReply call(const std::string& command, nlohmann::json args = nlohmann::json::object()) {
    return headless->simulate_page_call("main", command, args);
  }
  std::string status_json() {
    auto reply = call("drive_status");
    EXPECT_TRUE(reply.ok);
    return reply.value.dump();
  }
  std::filesystem::path settings() { return home.path() / "config" / "korvane.desktop" / "drive.json"; }
  // The workspace's origin is part of the query, so sign-ins to different workspaces don't share
  // an item.
  keychain::Query item() { return {"korvane.desktop.drive", origin, "KQ7RZ4M2XV.korvane.desktop", true}; }
  // Domain changes complete in the background, so they are awaited before the list is read. A
  // failed read also gives an empty list.
  std::vector<fileprovider::Domain> domains() {
    fileprovider::Manager::wait_for_pending_requests();
    return fileprovider::SystemBackend().domains().value_or(std::vector<fileprovider::Domain>{});
  }

  struct Gate {
    std::mutex mutex;
    std::condition_variable changed;
    bool open = false;
  };

  // Members are destroyed in reverse order, so the folder declared first goes last, after the
  // workspace and everything else here.
  TempFolder home;
  korvane_workspace::Workspace workspace;
  std::string origin;
  shell::HeadlessBackend* headless = nullptr;
  std::optional<shell::AppHandle> handle;
  std::shared_ptr<Gate> gate = std::make_shared<Gate>();
  std::thread loop;
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<std::thread> threads;
  // Guarded by mutex together with threads; the two are equal when no answer is being worked on.
  std::size_t answered = 0;
};

// One sign-in is taken through its whole life: connected, answered a second time, cancelled on a
// later try, then forgotten. The steps build on each other, so their order can't be changed.
TEST(DriveConnection, ConnectAnswerStatusAgainCancelAndForget) {
  DriveApp app;
  const std::string& O = app.origin;
  ASSERT_TRUE(app.headless->simulate_navigation("main", O + "/drive?tab=files#top"));

  // Before anything: no file, nothing connected.
  EXPECT_EQ(app.status_json(), expected_status("[]", "null"));

  // The page asks; the window goes to the service's sign-in page.
  auto reply = app.call("drive_connect");
  ASSERT_TRUE(reply.ok) << reply.value;
  EXPECT_TRUE(reply.value.is_null());
  std::string sign_in = app.headless->window("main")->url;
  std::string state;
  {
    // The state is copied out under the lock, and the block ends before the answer is delivered,
    // so the answer's thread can get at the pending sign-in.
    std::lock_guard lock(drive::PENDING().mutex);
    ASSERT_TRUE(drive::PENDING().pending);
    state = drive::PENDING().pending->state;
    // An S256 challenge is a SHA-256 digest in base64url without padding: 32 bytes are 256 bits,
    // and at 6 bits a character that takes 43.
    EXPECT_EQ(drive::challenge_of(drive::PENDING().pending->verifier).size(), 43u);
    // The comparison stops at device_name, whose value depends on the machine; the end of the
    // address is checked separately below.
    EXPECT_EQ(sign_in.rfind(O + "/oauth/authorize?client_id=korvane-desktop&redirect_uri=korvane%3A%2F%2Foauth"
                                "&response_type=code&state=" + state + "&code_challenge=" +
                                drive::challenge_of(drive::PENDING().pending->verifier) +
                                "&code_challenge_method=S256&device_name=",
                            0),
              0u)
        << sign_in;
  }
  EXPECT_TRUE(sign_in.ends_with("&platform=mac"));

  // The service approves and answers; the navigation check takes it.
  std::string location = sign_in_redirect(sign_in);
  ASSERT_EQ(location.rfind("korvane://oauth?state=" + state + "&code=", 0), 0u) << location;
  app.answer(location);

  // The window returns to the remembered path with the result added. The "?tab=files#top" it had
  // at the start is gone.
  EXPECT_EQ(app.headless->window("main")->url, O + "/drive?drive=connected");
  auto token = keychain::system().copy_matching(app.item());
  ASSERT_TRUE(token);
  // What the keychain holds is the live refresh token of this sign-in.
  EXPECT_TRUE(korvane_sync_core::auth::refresh(O, std::string(token->begin(), token->end())));
  // The identifier includes the port, while the name shown to the person has just the host.
  EXPECT_EQ(app.domains(), (std::vector<fileprovider::Domain>{
                               {"localhost:" + std::to_string(app.workspace.port()), "Korvane \u2013 localhost"}}));
  EXPECT_EQ(read_file(app.settings()), "{\n  \"workspaces\": [\n    {\n      \"origin\": \"" + O +
                                           "\",\n      \"user_id\": null\n    }\n  ]\n}");
  EXPECT_EQ(app.status_json(), expected_status("[\"" + O + "\"]", "null"));

  // The same answer again finds nothing under way; the page reloads where
  // it started and shows the problem.
  ::testing::internal::CaptureStderr();
  app.answer(location);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "Drive isn't connected: No sign-in was under way.\n");
  EXPECT_EQ(app.headless->window("main")->evaluated.back(), "location.assign(\"/drive\")");
  // A failed answer reports its problem but leaves the workspace connected.
  EXPECT_EQ(app.status_json(), expected_status("[\"" + O + "\"]", "\"No sign-in was under way.\""));

  // Cancel on the sign-in page; a new connect first clears the problem.
  app.workspace.set_deny_sign_in(true);
  // Another page than before, so the return to "/settings/drive" proves that this connect replaced
  // the remembered path.
  ASSERT_TRUE(app.headless->simulate_navigation("main", O + "/settings/drive"));
  ASSERT_TRUE(app.call("drive_connect").ok);
  EXPECT_EQ(app.status_json(), expected_status("[\"" + O + "\"]", "null"));
  std::string cancelled = sign_in_redirect(app.headless->window("main")->url);
  ASSERT_TRUE(cancelled.ends_with("&error=access_denied")) << cancelled;
  app.answer(cancelled);
  EXPECT_EQ(app.headless->window("main")->evaluated.back(), "location.assign(\"/settings/drive\")");
  EXPECT_EQ(app.status_json(), expected_status("[\"" + O + "\"]", "\"Not connected: you chose Cancel.\""));
  // Cancelling a new sign-in must not cost the person the one they already have.
  EXPECT_TRUE(keychain::system().copy_matching(app.item()));

  // Disconnect: item, domain and entry go.
  reply = app.call("drive_forget", {{"origin", O}});
  ASSERT_TRUE(reply.ok) << reply.value;
  EXPECT_TRUE(reply.value.is_null());
  EXPECT_TRUE(app.domains().empty());
  EXPECT_EQ(keychain::system().copy_matching(app.item()).error(), keychain::errSecItemNotFound);
  EXPECT_EQ(read_file(app.settings()), "{\n  \"workspaces\": []\n}");
  // Forgetting removes the workspace but leaves the last problem text standing; a new connect is
  // what clears it.
  EXPECT_EQ(app.status_json(), expected_status("[]", "\"Not connected: you chose Cancel.\""));
}

// Any frame or page can send the window to korvane://oauth. An answer that
// doesn't carry the pending state leaves no trace, and the person's own
// answer still connects.
TEST(DriveConnection, AForgedAnswerLeavesTheSignInToItsOwnAnswer) {
  DriveApp app;
  ASSERT_TRUE(app.headless->simulate_navigation("main", app.origin + "/drive"));
  ASSERT_TRUE(app.call("drive_connect").ok);
  std::string sign_in = app.headless->window("main")->url;
  std::string state;
  {
    std::lock_guard lock(drive::PENDING().mutex);
    state = drive::PENDING().pending->state;
  }
  // The cases cover a wrong state, none at all, the right one next to a wrong one, and a cancel
  // with a wrong state. The third shows that a matching state isn't enough when the parameter
  // appears twice.
  const std::string forged[] = {
      "korvane://oauth?state=forged&code=x",
      "korvane://oauth?code=x",
      "korvane://oauth?state=" + state + "&state=forged&code=x",
      "korvane://oauth?state=forged&error=access_denied",
  };
  for (const auto& answer : forged) {
    SCOPED_TRACE(answer);
    ::testing::internal::CaptureStderr();
    app.answer(answer);
    // Silence matters as much as the refusal: no message, no page script, no problem in the
    // status, and the window still on the sign-in page.
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
    EXPECT_EQ(app.headless->window("main")->url, sign_in);
    EXPECT_TRUE(app.headless->window("main")->evaluated.empty());
    EXPECT_EQ(app.status_json(), expected_status("[]", "null"));
  }
  // This answer carries the state from before the forged ones, so it can connect only if none of
  // them used up the pending sign-in.
  app.answer(sign_in_redirect(sign_in));
  EXPECT_EQ(app.headless->window("main")->url, app.origin + "/drive?drive=connected");
  EXPECT_EQ(app.status_json(), expected_status("[\"" + app.origin + "\"]", "null"));
}

// The old entry is taken out and a new one added at the end, which gives other, then origin.
// Rewriting keeps the other entry's user_id but drops "x", a key the program doesn't know.
TEST(DriveConnection, ReconnectingMovesTheWorkspaceToTheEnd) {
  DriveApp app;
  const std::string other = "https://acme.example.com";
  write_file(app.settings(), R"({"workspaces":[{"origin":")" + app.origin + R"("},{"origin":")" + other +
                                 R"(","user_id":"u1","x":1}]})");
  ASSERT_TRUE(app.headless->simulate_navigation("main", app.origin + "/drive"));
  ASSERT_TRUE(app.call("drive_connect").ok);
  app.answer(sign_in_redirect(app.headless->window("main")->url));
  EXPECT_EQ(app.headless->window("main")->url, app.origin + "/drive?drive=connected");
  EXPECT_EQ(read_file(app.settings()),
            "{\n  \"workspaces\": [\n    {\n      \"origin\": \"" + other +
                "\",\n      \"user_id\": \"u1\"\n    },\n    {\n      \"origin\": \"" + app.origin +
                "\",\n      \"user_id\": null\n    }\n  ]\n}");
}

TEST(DriveConnection, AnAnswerByDeepLinkConnectsToo) {
  DriveApp app;
  ASSERT_TRUE(app.headless->simulate_navigation("main", app.origin + "/drive"));
  ASSERT_TRUE(app.call("drive_connect").ok);
  // The address skips the navigation check and arrives as an event, yet must lead to the same
  // steps and the same result.
  app.answer_by_link(sign_in_redirect(app.headless->window("main")->url));
  EXPECT_EQ(app.headless->window("main")->url, app.origin + "/drive?drive=connected");
  EXPECT_EQ(app.status_json(), expected_status("[\"" + app.origin + "\"]", "null"));
}

// Forget, then connect the same workspace again before the system has
// removed the domain: the new sign-in keeps its token and its domain.
TEST(DriveConnection, AQuickReconnectKeepsItsTokenAndDomain) {
  // The system's removal waits until the test lets it go.
  class SlowRemoval : public fileprovider::ManagerBackend {
   public:
    std::optional<korvane_platform::foundation::Error> add_domain(const fileprovider::Domain& d) override {
      return inner.add_domain(d);
    }
    std::optional<korvane_platform::foundation::Error> remove_domain(const fileprovider::Domain& d) override {
      // The wait releases this mutex, so let_go can take it from the test's thread while a removal
      // is held here.
      std::unique_lock lock(mutex);
      changed.wait(lock, [&] { return go; });
      return inner.remove_domain(d);
    }
    tl::expected<std::vector<fileprovider::Domain>, korvane_platform::foundation::Error> domains() override {
      return inner.domains();
    }
    std::optional<korvane_platform::foundation::Error> signal_enumerator(const fileprovider::DomainIdentifier& d,
                                                                         const fileprovider::ItemIdentifier& c) override {
      return inner.signal_enumerator(d, c);
    }
    void hold() {
      std::lock_guard lock(mutex);
      go = false;
    }
    void let_go() {
      std::lock_guard lock(mutex);
      go = true;
      changed.notify_all();
    }
    fileprovider::SystemBackend inner;
    std::mutex mutex;
    std::condition_variable changed;
    // Starts as true, so removals pass straight through until the test calls hold.
    bool go = true;
  };
  auto backend = std::make_shared<SlowRemoval>();
  // Set before the program starts and reset after the inner block ends, so the program's teardown
  // still waits on this backend.
  fileprovider::Manager::set_backend(backend);
  {
    DriveApp app;
    ASSERT_TRUE(app.headless->simulate_navigation("main", app.origin + "/drive"));
    ASSERT_TRUE(app.call("drive_connect").ok);
    app.answer(sign_in_redirect(app.headless->window("main")->url));
    ASSERT_EQ(app.domains().size(), 1u);

    backend->hold();
    // The reply arrives although the removal is still held, so drive_forget doesn't wait for the
    // system to finish.
    ASSERT_TRUE(app.call("drive_forget", {{"origin", app.origin}}).ok);
    ASSERT_TRUE(app.call("drive_connect").ok);
    app.answer(sign_in_redirect(app.headless->window("main")->url));
    EXPECT_EQ(app.headless->window("main")->url, app.origin + "/drive?drive=connected");
    // This has to come before app.domains(), which waits for pending requests and would hang on a
    // removal still held.
    backend->let_go();

    // One domain is left after the late removal has run, so it didn't take the new sign-in's
    // domain with it.
    EXPECT_EQ(app.domains().size(), 1u);
    auto token = keychain::system().copy_matching(app.item());
    ASSERT_TRUE(token);
    // Finding an item isn't proof enough, as it could hold the forgotten token; the service has to
    // accept it too.
    EXPECT_TRUE(korvane_sync_core::auth::refresh(app.origin, std::string(token->begin(), token->end())));
    EXPECT_EQ(app.status_json(), expected_status("[\"" + app.origin + "\"]", "null"));
  }
  fileprovider::Manager::set_backend(nullptr);
}

TEST(DriveConnection, FailuresAfterTheChecks) {
  // Each case sets the scene after a real approval, then finishes by hand.
  TempFolder home;
  ::setenv("KORVANE_KEYCHAIN", "file", 1);
  korvane_workspace::Workspace workspace;
  workspace.set_approve_sign_in(true);
  workspace.add_user("Dana");
  auto domains = std::make_shared<fileprovider::InMemoryBackend>();
  fileprovider::Manager::set_backend(domains);
  const std::string O = "http://localhost:" + std::to_string(workspace.port());
  // A regular file in the place of a folder makes every path below it impossible to create. That
  // is the "Not a directory" error, number 20 on Linux, which the last case expects.
  write_file(home.path() / "plain-file", "x");
  struct Case {
    const char* what;
    std::filesystem::path data, config;
    bool bad_code;
    std::string text;  // a prefix of the failure
    // kept tells whether the token is in the keychain after the failure, added whether a domain is
    // registered.
    bool kept, added;
  } cases[] = {
      {"the code is refused", home.path() / "data1", home.path() / "cfg1", true,
       "Couldn't finish signing in: signed out: ", false, false},
      {"the keychain can't be written", home.path() / "plain-file" / "data", home.path() / "cfg2", false,
       "Couldn't keep the sign-in for Finder: ", false, false},
      {"the settings can't be written", home.path() / "data3", home.path() / "plain-file" / "cfg", false,
       "Couldn't save the settings: Not a directory (os error 20)", true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ::setenv("XDG_DATA_HOME", c.data.c_str(), 1);
    std::string location = sign_in_redirect(drive::begin(O));
    // The state is kept and just the code replaced, so the answer passes the state check and fails
    // later, when the service is asked to exchange the code.
    if (c.bad_code) location = location.substr(0, location.find("&code=")) + "&code=not-a-code";
    auto done = drive::finish(*parse_url(location), c.config);
    ASSERT_FALSE(done);
    EXPECT_EQ(done.error().rfind(c.text, 0), 0u) << done.error();
    fileprovider::Manager::wait_for_pending_requests();
    // What was done before the failure stays.
    EXPECT_EQ(bool(keychain::system().copy_matching({"korvane.desktop.drive", O, "KQ7RZ4M2XV.korvane.desktop", true})),
              c.kept);
    // All cases share one in-memory backend, so the case that adds a domain has to be the last.
    // The keychain has no such limit, since each case has its own data folder.
    EXPECT_EQ(!domains->domains()->empty(), c.added);
  }
  fileprovider::Manager::set_backend(nullptr);
}

}  // namespace
}  // namespace korvane_desktop_lib
