// Page calls run through the shell's real dispatch (headless backend) with
// the built-in context for a non-local base domain.
#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <thread>

#include <korvane_platform/shell/headless.h>
#include <korvane_platform/shell/shell.h>

#include "korvane_manifest/access.h"
#include "korvane_manifest/run.h"

namespace {

using namespace korvane_platform::shell;
using korvane_manifest::access::staging_capability;

constexpr const char* BASE = "korvane.example";
// Fits the granted window pattern "popup-*", unlike the plain "popup" window that the fixture also
// opens.
constexpr const char* POPUP = "popup-0123456789abcdef";

// Counts every call that reaches the program, per command key.
struct Counter {
  // The application loop runs on a thread of its own, so a count may be written while the test
  // thread reads the total.
  std::mutex mutex;
  std::map<std::string, int> calls;
  void count(const std::string& key) {
    std::lock_guard lock(mutex);
    ++calls[key];
  }
  // Sums over all keys. Tests only look at this sum, so it does not matter how a command is
  // spelled in the map.
  int total() {
    std::lock_guard lock(mutex);
    int n = 0;
    for (auto& [k, v] : calls) n += v;
    return n;
  }
};

// Stands in for a plugin: takes every command of its name.
class CountingPlugin : public Plugin {
 public:
  // Keeps a reference to the counter, which therefore has to outlive the plugin.
  CountingPlugin(std::string name, Counter& counter) : name_(std::move(name)), counter_(counter) {}
  std::string name() const override { return name_; }
  // Counts before answering, so by the time the caller has its reply the call is already in the
  // total.
  bool invoke(Invocation& call) override {
    counter_.count(call.command);
    call.responder.resolve("ran");
    return true;
  }

 private:
  std::string name_;
  Counter& counter_;
};

// Starts a complete application for each test, with its event loop on a second thread and four
// windows open. Capabilities added by one test therefore cannot affect another.
class Dispatch : public ::testing::Test {
 protected:
  void SetUp() override {
    auto context = korvane_manifest::run::inner(korvane_manifest::assets(), {BASE, korvane_manifest::update_pubkey()});
    ASSERT_TRUE(context) << context.error();
    Builder builder;
    // The window and event plugins are not replaced by counting ones, so calls to them are judged
    // by their reply alone.
    for (const char* p : {"autostart", "deep-link", "notification", "opener", "updater", "window-state", "menu",
                          "tray", "path", "image", "resources", "webview"})
      builder.plugin(std::make_unique<CountingPlugin>(p, counter));
    builder.invoke_handler([this](Invocation& call) {
      counter.count(call.command);
      call.responder.resolve("ran");
      return true;
    });
    auto backend = std::make_unique<HeadlessBackend>();
    // Ownership of the backend moves into the application below, so a plain pointer is kept to
    // drive it from the tests. It is used only while the application exists.
    headless = backend.get();
    auto built = builder.args({"/usr/bin/korvane-desktop"}).build(std::move(*context), std::move(backend));
    ASSERT_TRUE(built) << built.error().text();
    app.emplace(std::move(*built));
    // run() occupies its thread until exit is requested, so it cannot be called on the test
    // thread. Waiting for readiness comes next, because the windows are created through the
    // running application.
    loop = std::thread([this] { app->run(); });
    headless->wait_ready();
    // The configuration itself opens no window.
    EXPECT_TRUE(headless->labels().empty());
    // The first two labels are covered by the grants and the last two are not, so each test can
    // try a good page in a wrong window.
    for (const char* label : {"main", POPUP, "settings", "popup"}) {
      WindowAttributes a;
      a.label = label;
      a.url = "https://korvane.example/";
      ASSERT_TRUE(app->handle().create_window(std::move(a)));
    }
  }
  void TearDown() override {
    // If SetUp stopped early, no thread was started and there may be no application to ask, yet
    // TearDown still runs. Otherwise exit must come before join, or join would wait forever, and
    // destroying a thread that is still joinable would end the process.
    if (loop.joinable()) {
      app->handle().exit(0);
      loop.join();
    }
  }

  // Calls `key` from the page at `url` in window `label`; whether the access
  // check let it through (a command may still answer its own error after).
  bool call(const std::string& label, const std::string& url, const std::string& key) {
    // A failed navigation is recorded without stopping, since the fatal assertions cannot be used
    // in a function that returns a value.
    if (!headless->simulate_navigation(label, url)) ADD_FAILURE() << "navigation to " << url;
    int before = counter.total();
    auto reply = headless->simulate_page_call(label, key, nlohmann::json::object());
    bool reached = counter.total() > before;
    // A refusal is recognised by its exact text, so that an error from the command itself still
    // counts as let through. If the shell's wording changes, this line has to change with it, or
    // every refusal would be taken for permission.
    bool refused = !reply.ok && reply.value == "command " + key + " is not allowed here";
    if (refused) {
      EXPECT_FALSE(reached) << key << ": a refused call reached the program";
    }
    return !refused;
  }

  // Declared before the application so that it is destroyed after it, because the plugins and the
  // handler inside the application refer to it.
  Counter counter;
  HeadlessBackend* headless = nullptr;
  std::optional<App> app;
  std::thread loop;
};

struct Row {
  const char* url;
  const char* window;
  const char* command;
  bool allowed;
};

// Most refused rows differ from an allowed one in a single respect: scheme, port, host, window or
// command. The wildcard covers several levels of subdomain, so "a.b" below the base domain passes,
// while hosts that only begin or end with the same letters do not. Path, query and fragment play
// no part.
const Row PRODUCTION_ROWS[] = {
    {"https://korvane.example/drive", "main", "drive_status", true},
    {"https://korvane.example/drive?x=1#y", "main", "drive_connect", true},
    {"https://mail.korvane.example/inbox", "main", "drive_status", true},
    {"https://a.b.korvane.example/", POPUP, "close_window", true},
    {"https://korvane.example/doc", POPUP, "show_download", true},
    {"http://korvane.example/", "main", "drive_status", false},
    {"http://mail.korvane.example/", "main", "drive_status", false},
    {"https://korvane.example:8443/", "main", "drive_status", false},
    {"https://elsewhere.example/", "main", "drive_status", false},
    {"https://korvane.example.elsewhere.example/", "main", "drive_status", false},
    {"https://notkorvane.example/", "main", "drive_forget", false},
    {"https://korvane.example/", "settings", "drive_status", false},
    {"https://korvane.example/", "popup", "close_window", false},
    // Shell commands granted to the service's pages.
    {"https://korvane.example/", "main", "plugin:opener|open_url", true},
    {"https://korvane.example/", "main", "plugin:window|start_dragging", true},
    {"https://korvane.example/", "main", "plugin:window|request_user_attention", true},
    {"https://korvane.example/", "main", "plugin:window|set_badge_count", true},
    {"https://korvane.example/", "main", "plugin:window|is_focused", true},
    {"https://korvane.example/", "main", "plugin:notification|notify", true},
    {"https://korvane.example/", "main", "plugin:event|listen", true},
    // Outside the granted sets, for every page.
    {"https://korvane.example/", "main", "plugin:window|close", false},
    {"https://korvane.example/", "main", "plugin:window|set_title", false},
    {"https://korvane.example/", "main", "plugin:opener|open_path", false},
    {"https://korvane.example/", "main", "plugin:opener|reveal_item_in_dir", false},
    {"https://korvane.example/", "main", "plugin:deep-link|get_current", false},
    {"https://korvane.example/", "main", "plugin:window-state|save_window_state", false},
    {"https://korvane.example/", "main", "drive_sneak", false},
    {"https://staging.korvane.example/", "main", "drive_status", true},  // a host below the base domain
    // Staging pages have nothing without the staging capability.
    {"https://staging.example/", "main", "drive_status", false},
    {"https://app.staging.example/", POPUP, "close_window", false},
};

// Each row navigates its window before calling, so rows share one application without depending on
// their order.
TEST_F(Dispatch, DecisionTable) {
  for (const auto& r : PRODUCTION_ROWS)
    EXPECT_EQ(call(r.window, r.url, r.command), r.allowed) << r.url << " " << r.window << " " << r.command;
}

// Tries 7 commands on 3 addresses in 2 windows, 42 calls in all. Manifests for both plugins exist,
// but the production capability grants nothing from them.
TEST_F(Dispatch, LoginItemAndUpdaterAreRefusedEverywhere) {
  for (const char* key : {"plugin:autostart|enable", "plugin:autostart|disable", "plugin:autostart|is_enabled",
                          "plugin:updater|check", "plugin:updater|download", "plugin:updater|install",
                          "plugin:updater|download_and_install"})
    for (const char* url : {"https://korvane.example/", "https://mail.korvane.example/", "https://elsewhere.example/"})
      for (const char* window : {"main", POPUP})
        EXPECT_FALSE(call(window, url, key)) << key << " " << url << " " << window;
  // Both plugins are registered as counting ones, so a total of zero shows that no call got past
  // the access check.
  EXPECT_EQ(counter.total(), 0);
}

TEST_F(Dispatch, PopupOfTheBaseDomainMayCallEveryGrantedKey) {
  // The fixture's context was moved into the application, so a second one is built from the same
  // inputs just to list the granted keys. Each key is then put to the running application.
  auto context = korvane_manifest::run::inner(korvane_manifest::assets(), {BASE, korvane_manifest::update_pubkey()});
  ASSERT_TRUE(context);
  auto* checker = dynamic_cast<korvane_manifest::access::Checker*>(context->access.get());
  ASSERT_NE(checker, nullptr);
  std::size_t allowed = 0;
  for (const auto& [key, grants] : checker->table().allowed) {
    CallSite site{POPUP, "https://korvane.example/doc", false};
    EXPECT_TRUE(app->handle().allows(key, site)) << key;
    ++allowed;
  }
  // Counts the keys visited, so that an empty table cannot make the loop pass without testing
  // anything.
  EXPECT_EQ(allowed, 118u);
}

// A page is local only when it comes from the shell's own origin. Blank, data and file pages have
// no such origin and must not inherit the local grant, whatever the caller claims about them.
TEST_F(Dispatch, LocalPagesAreOnlyTheShellsOwnOrigin) {
  EXPECT_TRUE(call("main", std::string(LOCAL_ORIGIN) + "/index.html", "drive_status"));
  for (const char* url : {"about:blank", "data:text/html,<p>x</p>", "file:///tmp/x.html"})
    EXPECT_FALSE(call("main", url, "drive_status")) << url;
  // Marked local by mistake, these still are not local pages.
  for (const char* url : {"about:blank", "data:text/html,x", "blob:https://korvane.example/1", "file:///x"})
    EXPECT_FALSE(app->handle().allows("drive_status", CallSite{"main", url, true})) << url;
}

// A capability added at run time extends the existing grants: the production page in the last row
// keeps working. It brings the same limits on scheme, window and command, so plain http, the
// settings window and the login item stay refused.
TEST_F(Dispatch, StagingCapabilityGrantsTheStagingDomain) {
  const Row rows[] = {
      {"https://staging.example/", "main", "drive_status", true},
      {"https://app.staging.example/x", POPUP, "close_window", true},
      {"https://staging.example/", "main", "plugin:opener|open_url", true},
      {"http://staging.example/", "main", "drive_status", false},
      {"https://staging.example/", "settings", "drive_status", false},
      {"https://staging.example/", "main", "plugin:autostart|enable", false},
      {"https://xstaging.example/", "main", "drive_status", false},
      {"https://korvane.example/", "main", "drive_status", true},
  };
  // Must come before the calls. Without it the same staging pages are refused, as the last rows of
  // PRODUCTION_ROWS show.
  ASSERT_TRUE(app->handle().add_capability(staging_capability("staging.example")));
  for (const auto& r : rows)
    EXPECT_EQ(call(r.window, r.url, r.command), r.allowed) << r.url << " " << r.window << " " << r.command;
}

// The added capability denies one command for one window on one exact host. The first row meets
// all three conditions and loses its production grant, and each other row changes just one of them
// and stays allowed, so a denial reaches no further than its own pattern.
TEST_F(Dispatch, DeniedGrantsWinOverAllowedOnes) {
  ASSERT_TRUE(app->handle().add_capability(R"({"identifier": "lockdown", "windows": ["main"], "local": false,
      "remote": {"urls": ["https://korvane.example"]}, "permissions": ["deny-drive-status"]})"));
  const Row rows[] = {
      {"https://korvane.example/drive", "main", "drive_status", false},
      {"https://korvane.example/drive", POPUP, "drive_status", true},
      {"https://mail.korvane.example/", "main", "drive_status", true},
      {"https://korvane.example/drive", "main", "drive_connect", true},
  };
  for (const auto& r : rows)
    EXPECT_EQ(call(r.window, r.url, r.command), r.allowed) << r.url << " " << r.window << " " << r.command;
}

TEST_F(Dispatch, BadCapabilityChangesNothing) {
  // The texts fail at different stages: JSON syntax, an unknown manifest listed after a valid
  // permission, a malformed window pattern, and an address pattern that is not accepted. The raw
  // strings need the x delimiter because the last text contains a parenthesis followed by a quote,
  // which would end a plain raw string.
  const char* bad[] = {
      "{",
      R"x({"identifier": "x", "windows": ["*"], "remote": {"urls": ["https://*"]},
           "permissions": ["autostart:allow-enable", "nowhere:default"]})x",
      R"x({"identifier": "x", "windows": ["["], "remote": {"urls": ["https://*"]},
           "permissions": ["allow-drive-status"]})x",
      R"x({"identifier": "x", "windows": ["main"], "remote": {"urls": ["https://(.*)"]},
           "permissions": ["allow-drive-status"]})x",
  };
  for (const char* text : bad) {
    auto added = app->handle().add_capability(text);
    ASSERT_FALSE(added) << text;
    // Searching backwards from position 0 can only match at the start, so this tests for the
    // prefix and leaves the rest of the message free.
    EXPECT_EQ(added.error().rfind("invalid capability", 0), 0u) << added.error();
  }
  // Both calls are also refused in PRODUCTION_ROWS, so being let through here would mean that part
  // of a bad text had been applied.
  EXPECT_FALSE(call("main", "https://elsewhere.example/", "drive_status"));
  EXPECT_FALSE(call("settings", "https://korvane.example/", "drive_status"));
}

// The scope limits which addresses the opener may be given, separately from who may call it.
// Schemes are compared without regard to case, and a web address may name any host and port.
// Everything else is out, including the application's own scheme, text that is not a URL, and the
// empty string.
TEST_F(Dispatch, OpenerGlobalScope) {
  struct Case {
    const char* url;
    bool in;
  };
  const Case cases[] = {{"mailto:someone@korvane.example", true},
                        {"tel:+4912345", true},
                        {"http://elsewhere.example:8080/x", true},
                        {"https://elsewhere.example/", true},
                        {"HTTPS://Elsewhere.Example/", true},
                        {"file:///etc/passwd", false},
                        {"javascript:alert(1)", false},
                        {"korvane://oauth?code=1", false},
                        {"data:text/html,x", false},
                        {"ftp://elsewhere.example/", false},
                        {"not a url", false},
                        {"", false}};
  for (const auto& c : cases) EXPECT_EQ(app->handle().in_global_scope("opener", c.url), c.in) << c.url;
  // A plugin without a global scope matches nothing, so a missing scope does not mean
  // unrestricted.
  EXPECT_FALSE(app->handle().in_global_scope("autostart", "https://elsewhere.example/"));
}

}  // namespace
