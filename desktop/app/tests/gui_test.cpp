// korvane-desktop in real windows under Xvfb, showing the local workspace
// service's web app.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <map>

#include <gtk/gtk.h>
#include <openssl/evp.h>

#include "gui_harness.h"
#include "windows.h"

namespace korvane_desktop_lib::testing {
namespace {

namespace fs = std::filesystem;

// A file that can't be opened gives an empty string, which then shows up as a failed comparison in
// the test.
std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

std::string base64(std::string_view bytes) {
  // Four characters for each started group of three bytes: 4 bytes give 4 * ((4 + 2) / 3) = 8.
  // EVP_EncodeBlock also writes a closing NUL, which lands on the string's own terminator, and
  // returns the length without it.
  std::string out(4 * ((bytes.size() + 2) / 3), '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()));
  out.resize(static_cast<std::size_t>(n));
  return out;
}

// Runs a program to its end and returns its exit code, or -1 when a signal ended it. execv doesn't
// search PATH, so argv[0] must be a path to the program. 127 means that it couldn't be started.
int run_program(const std::vector<std::string>& argv) {
  pid_t pid = ::fork();
  if (pid == 0) {
    std::vector<char*> args;
    for (auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    // Silences standard output only; error messages still reach the test log.
    int null = ::open("/dev/null", O_WRONLY);
    ::dup2(null, 1);
    ::execv(args[0], args.data());
    ::_exit(127);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Each test gets its own seeded workspace and home folder. The driver lambdas run on the harness's
// second thread, where a failed ASSERT leaves just the lambda; run_desktop then still closes the
// program and returns.
class GuiTest : public ::testing::Test {
 protected:
  void SetUp() override { korvane_workspace::seed_demo(workspace); }
  korvane_workspace::Workspace workspace;
  TempFolder home;
};

TEST_F(GuiTest, MainWindowShowsTheAppWithTheThreeMarkers) {
  run_desktop(workspace, home, {}, [](Gui& gui) {
    // The markers are read after the page has finished loading; before that the script could run
    // on the blank page a new web view starts with.
    ASSERT_TRUE(gui.loaded("main", gui.origin + "/drive"));
    auto markers = gui.eval("main", R"(({
        app: document.documentElement.dataset.app,
        desktop: document.documentElement.dataset.desktop,
        passkeys: document.documentElement.dataset.passkeys,
        strip: !!document.querySelector('body > div[data-korvane-drag-region]'),
        style: [...document.querySelectorAll('style')].some(s => s.textContent.includes('padding-top: 28px'))}))");
    // JSON objects compare by key and value, so the order in the script doesn't matter. The
    // `desktop` marker is expected to be "mac" on this backend too.
    EXPECT_EQ(markers, json({{"app", "desktop"}, {"desktop", "mac"}, {"passkeys", "app"}, {"strip", true},
                             {"style", true}}));
    auto main = gui.app->get_window("main");
    ASSERT_TRUE(main);
    // An error from the window counts as not visible, so it fails the check instead of passing
    // unseen.
    EXPECT_TRUE(main->is_visible().value_or(false));
    EXPECT_EQ(main->url().value_or(""), gui.origin + "/drive");

    gui.expect_not_blank("main", "desktop-main.png");
  });
}

TEST_F(GuiTest, OwnWindowOpenGetsOnePopupPerAddress) {
  run_desktop(workspace, home, {}, [](Gui& gui) {
    ASSERT_TRUE(gui.loaded("main", gui.origin + "/drive"));
    // The label is computed from the address, which lets the test find the popup and lets a second
    // request for that address meet the same window.
    const std::string popup = popup_label(gui.origin + "/drive/popup");
    // click() has no value of its own; the comma makes the script answer true.
    gui.eval("main", "document.getElementById('open-popup').click(), true");
    ASSERT_TRUE(gui.until([&] { return gui.app->get_window(popup).has_value(); }));
    ASSERT_TRUE(gui.loaded(popup, gui.origin + "/drive/popup"));
    EXPECT_EQ(gui.eval(popup, "document.documentElement.dataset.app"), json("desktop"));
    // The popup carries the `app` marker but not the `desktop` one, which belongs to the main
    // window.
    EXPECT_EQ(gui.eval(popup, "document.documentElement.dataset.desktop === undefined"), json(true));

    // Minimized so that the second click has a visible effect: the existing popup must come back
    // up.
    ASSERT_TRUE(gui.app->get_window(popup)->minimize());
    gui.eval("main", "document.getElementById('open-popup').click(), true");
    // The fallback is true, so an error reads as still minimized and the wait ends on a real
    // answer alone.
    ASSERT_TRUE(gui.until([&] { return !gui.app->get_window(popup)->is_minimized().value_or(true); }));
    // Main and one popup; a second popup for the same address would make three.
    EXPECT_EQ(gui.app->windows().size(), 2u);

    // Outside addresses never open a window of ours.
    EXPECT_EQ(gui.eval("main", "window.open('https://example.org/x') === null"), json(true));
    // The script's answer and the hand-over to the opener are separate events, so the test waits
    // for the opener's record before reading it.
    ASSERT_TRUE(gui.until([&] { return gui.launcher->opened().size() == 1; }));
    EXPECT_EQ(gui.launcher->opened().front(), "https://example.org/x");
    EXPECT_EQ(gui.app->windows().size(), 2u);
  });
}

TEST_F(GuiTest, OutsideLinkGoesToTheSystemOpener) {
  run_desktop(workspace, home, {}, [](Gui& gui) {
    ASSERT_TRUE(gui.loaded("main", gui.origin + "/drive"));
    gui.eval("main", "document.getElementById('outside-link').click(), true");
    ASSERT_TRUE(gui.until([&] { return !gui.launcher->opened().empty(); }));
    EXPECT_EQ(gui.launcher->opened(), std::vector<std::string>{"https://example.org/"});
    // The link was followed outside, so the main window must still be at the app's address.
    EXPECT_EQ(gui.app->get_window("main")->url().value_or(""), gui.origin + "/drive");
  });
}

TEST_F(GuiTest, SignInAnswerNeverLoadsInMain) {
  run_desktop(workspace, home, {}, [](Gui& gui) {
    ASSERT_TRUE(gui.loaded("main", gui.origin + "/drive"));
    // A navigation to the korvane scheme is to be caught and passed to the answer hook. The setup
    // leaves real_sign_in_answer off, so the harness records the address instead of acting on it.
    gui.eval("main", "location.assign('korvane://oauth?state=s&code=c'), true");
    ASSERT_TRUE(gui.until([&] { return !gui.answers().empty(); }));
    EXPECT_EQ(gui.answers(), std::vector<std::string>{"korvane://oauth?state=s&code=c"});
    // Asks the page itself, and not the window's url(), to show that the document was not
    // replaced.
    EXPECT_EQ(gui.eval("main", "location.href"), json(gui.origin + "/drive"));
  });
}

TEST_F(GuiTest, DownloadIsReportedToThePageAndBecomesARecentFile) {
  run_desktop(workspace, home, {}, [&](Gui& gui) {
    ASSERT_TRUE(gui.loaded("main", gui.origin + "/drive"));
    gui.eval("main", "document.getElementById('download-link').click(), true");
    // The page changes this attribute when the program reports to it, so the wait covers the whole
    // way from the click to the report.
    ASSERT_TRUE(gui.page_until("main", "document.getElementById('download-state').dataset.state === 'done'"));
    EXPECT_EQ(gui.eval("main", "document.getElementById('download-state').dataset.name"), json("korvane-sample.txt"));
    auto done = finished_downloads();
    // An ASSERT, because the lines below read done[0].
    ASSERT_EQ(done.size(), 1u);
    EXPECT_EQ(fs::path(done[0]).filename(), "korvane-sample.txt");
    EXPECT_TRUE(fs::exists(done[0]));
    std::string path = done[0];
    // The recent manager writes its file and reads it back asynchronously.
    bool recent = gui.until([&] {
      // GTK may be used on the main thread only, so each look at the recent files is posted there.
      // until() repeats it, which also lets the main loop run and take in the manager's file.
      return gui.on_main([path] {
        // The recent manager knows files by URI. The string is newly allocated and has to be freed
        // after the lookup.
        gchar* uri = g_filename_to_uri(path.c_str(), nullptr, nullptr);
        bool has = gtk_recent_manager_has_item(gtk_recent_manager_get_default(), uri);
        g_free(uri);
        return has;
      });
    });
    EXPECT_TRUE(recent);
  });
}

TEST_F(GuiTest, SecondLaunchWithALinkFileNavigatesMain) {
  // seed_demo, already called in SetUp, is called again here for the id that add_doc takes.
  auto doc = workspace.add_doc(korvane_workspace::seed_demo(workspace).id, korvane_workspace::Place::personal(),
                               "Plan", korvane_workspace::DocKind::doc);
  ASSERT_TRUE(doc);
  fs::path folder = home.path() / "files";
  run_desktop(workspace, home, {}, [&](Gui& gui) {
    ASSERT_TRUE(gui.loaded("main", gui.origin + "/drive"));
    // The link file is built by hand and carries the id and the full address under this run's
    // origin, since the service's port is known only now.
    write_file(folder / "Plan.korvanedoc", R"({"app":"localhost","kind":"doc","id":")" + *doc + R"(","url":")" +
                                               gui.origin + "/docs/" + *doc + "\"}\n");
    // Hidden first, so that the visibility check at the end proves that the second launch brought
    // the window back.
    ASSERT_TRUE(gui.app->get_window("main")->hide());
    // The second launch names the file relative to its own folder.
    std::string program = KORVANE_DESKTOP_PROGRAM;
    // The working folder belongs to the whole process and is inherited by the child. It is changed
    // just for the launch and put back before the checks.
    std::string cwd = fs::current_path().string();
    fs::current_path(folder);
    // Returns when the second process has ended. That process inherits the XDG folders run_desktop
    // set, and the setup asks for no separate instance folder, so it can find the program already
    // running.
    int code = run_program({program, "Plan.korvanedoc"});
    fs::current_path(cwd);
    EXPECT_EQ(code, 0);
    // Without a session the web app may send the visitor to its log-in page, with the wanted
    // address in `next` and its slashes written as %2F. Either address shows that main was sent to
    // the document.
    const std::string next = "/users/log-in/?next=%2Fdocs%2F" + *doc;
    ASSERT_TRUE(gui.until([&] {
      auto url = gui.app->get_window("main")->url().value_or("");
      return url == gui.origin + "/docs/" + *doc || url == gui.origin + next;
    }));
    EXPECT_TRUE(gui.app->get_window("main")->is_visible().value_or(false));
  });
}

TEST_F(GuiTest, HiddenStartReopenShowsAndClosingMainHidesIt) {
  GuiSetup setup;
  // Starts the program with its main window made but not shown.
  setup.extra_args = {"--hidden"};
  run_desktop(workspace, home, setup, [](Gui& gui) {
    auto main = gui.app->get_window("main");
    ASSERT_TRUE(main);
    EXPECT_FALSE(main->is_visible().value_or(true));
    // Sends what the desktop sends when a running program is activated again. The host is called
    // on the main thread, and on_main() returns after the call, so visibility can be checked
    // straight away.
    gui.on_main([&] { gui.backend->host()->reopened(); });
    EXPECT_TRUE(main->is_visible().value_or(false));

    // The page must be loaded before the close, or the last check couldn't tell a kept page from
    // one that was never there.
    ASSERT_TRUE(gui.loaded("main", gui.origin + "/drive"));
    ASSERT_TRUE(gui.on_main([&] { return gui.backend->gtk()->press_close_button("main"); }));
    // Here an error counts as still visible, so the wait can't end on a failed query.
    ASSERT_TRUE(gui.until([&] { return !main->is_visible().value_or(true); }));
    EXPECT_TRUE(gui.app->get_window("main").has_value());
    EXPECT_EQ(gui.eval("main", "document.documentElement.dataset.app"), json("desktop"));  // still loaded
  });
}

// Serves fixed answers over plain HTTP on 127.0.0.1 (the updater takes
// plain http only from this machine, and only when a test allows it).
class FileServer {
 public:
  // Binds to port 0, so the system picks a free port, and reads it back with getsockname. The
  // socket listens from here on, so origin() can go into the manifest before start() is given the
  // files.
  FileServer() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(fd_, 16);
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
  }
  ~FileServer() {
    ::shutdown(fd_, SHUT_RDWR);
    // The shutdown above makes the blocked accept4 fail, which ends the thread. It is joined
    // before the descriptor is closed, so that it can't go on using a number that has been given
    // to something else.
    if (thread_.joinable()) thread_.join();
    ::close(fd_);
  }
  // Call once. The files are in place before the thread starts and are not changed afterwards, so
  // the thread reads them without a lock.
  void start(std::map<std::string, std::string> files) {
    files_ = std::move(files);
    thread_ = std::thread([this] {
      for (;;) {
        int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (c < 0) return;
        std::string request;
        char buf[4096];
        // Reads up to the blank line that ends the headers; a request may arrive in several
        // pieces. A client that hangs up early leaves a text that matches no file and gets the
        // 404.
        while (request.find("\r\n\r\n") == std::string::npos) {
          ssize_t n = ::read(c, buf, sizeof buf);
          if (n <= 0) break;
          request.append(buf, static_cast<std::size_t>(n));
        }
        auto sp = request.find(' ');
        // Takes the text between the first two spaces. In "GET /latest.json HTTP/1.1" they are at
        // 3 and 16, so 16 - 3 - 1 = 12 characters are taken from position 4: "/latest.json".
        std::string path = request.substr(sp + 1, request.find(' ', sp + 1) - sp - 1);
        auto it = files_.find(path);
        std::string body = it == files_.end() ? "" : it->second;
        // Each connection carries one answer, and the length tells the client where the body ends.
        std::string head = std::string(it == files_.end() ? "HTTP/1.1 404 Not Found" : "HTTP/1.1 200 OK") +
                           "\r\nContent-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n";
        std::string all = head + body;
        (void)::write(c, all.data(), all.size());
        ::close(c);
      }
    });
  }
  std::string origin() const { return "http://127.0.0.1:" + std::to_string(port_); }

 private:
  int fd_ = -1;
  std::uint16_t port_ = 0;
  std::map<std::string, std::string> files_;
  std::thread thread_;
};

// The two values come from different moments: the parked flag while the program still runs, the
// file's content after it has quit.
struct UpdateOutcome {
  std::string program_after;
  bool parked_before_quit = false;
};

// Publishes 0.2.0 signed with a fresh key (or, when `badly`, with another
// key), lets the update thread work, quits, and reads the program file.
UpdateOutcome quit_with_published_update(korvane_workspace::Workspace& workspace, const TempFolder& home, bool badly) {
  fs::path keys = home.path() / "keys";
  fs::create_directories(keys);
  const std::string release = "#!/bin/true\nkorvane-desktop 0.2.0\n";
  write_file(keys / "release", release);
  // -W makes a key without a password, so that minisign doesn't stop to ask for one.
  EXPECT_EQ(run_program({"/usr/bin/minisign", "-G", "-W", "-p", (keys / "pub").string(), "-s",
                         (keys / "sec").string()}), 0);
  EXPECT_EQ(run_program({"/usr/bin/minisign", "-G", "-W", "-p", (keys / "other.pub").string(), "-s",
                         (keys / "other.sec").string()}), 0);
  // With `badly` the signature is well formed but made with the other key, while the updater is
  // given `pub` in both cases.
  EXPECT_EQ(run_program({"/usr/bin/minisign", "-S", "-s", (keys / (badly ? "other.sec" : "sec")).string(), "-t",
                         "version:0.2.0", "-m", (keys / "release").string(), "-x",
                         (keys / "release.minisig").string()}), 0);

  FileServer server;
  // The manifest offers one platform, linux-x86_64. The signature field holds the whole signature
  // file in base64, as `pubkey` below holds the whole public key file.
  nlohmann::json manifest = {
      {"version", "0.2.0"},
      {"platforms",
       {{"linux-x86_64",
         {{"url", server.origin() + "/korvane-0.2.0"}, {"signature", base64(read_file(keys / "release.minisig"))}}}}}};
  server.start({{"/latest.json", manifest.dump()}, {"/korvane-0.2.0", release}});

  fs::path program = home.path() / "bin" / "korvane-desktop";
  // Stands for the installed program. Its text names the version, so reading the file later shows
  // whether it was replaced.
  write_file(program, "#!/bin/true\nkorvane-desktop 0.1.8\n");
  ::chmod(program.c_str(), 0755);

  korvane_platform::shell::updater::Settings settings;
  settings.endpoints = {server.origin() + "/latest.json"};
  settings.pubkey = base64(read_file(keys / "pub"));
  // Lower than the published 0.2.0, so the update counts as newer.
  settings.current_version = "0.1.8";
  settings.target = program.string();
  settings.allow_insecure_loopback = true;

  // The attempt ends either parked (the thread ends) or in the sleep.
  struct Attempt {
    std::mutex mutex;
    std::condition_variable changed;
    bool over = false;
  };
  // Shared, because the update thread can still be in its sleep after this function has returned.
  auto attempt = std::make_shared<Attempt>();
  // May run more than once; the flag just stays set.
  auto finish = [attempt] {
    std::lock_guard lock(attempt->mutex);
    attempt->over = true;
    attempt->changed.notify_all();
  };
  GuiSetup setup;
  setup.updater = [settings, finish](shell::AppHandle) -> updates::ObtainUpdater {
    return [settings, finish]() -> tl::expected<std::shared_ptr<updates::Updater>, std::string> {
      // Passes every call on to the real updater and adds a signal after a successful download. A
      // failed one gives no signal here, because the update thread then goes to the sleep, which
      // signals instead.
      class Watched : public updates::Updater {
       public:
        Watched(std::shared_ptr<updates::Updater> inner, std::function<void()> done)
            : inner_(std::move(inner)), done_(std::move(done)) {}
        tl::expected<std::optional<updates::Update>, std::string> check() override { return inner_->check(); }
        tl::expected<std::string, std::string> download(const updates::Update& u,
                                                        std::function<void(std::size_t, std::uint64_t)> p,
                                                        std::function<void()> d) override {
          auto r = inner_->download(u, std::move(p), std::move(d));
          if (r) done_();  // parked right after this returns
          return r;
        }
        tl::expected<void, std::string> verify(const updates::Update& u, std::string_view b) override {
          return inner_->verify(u, b);
        }
        tl::expected<void, std::string> install(const updates::Update& u, std::string_view b) override {
          return inner_->install(u, b);
        }

       private:
        std::shared_ptr<updates::Updater> inner_;
        std::function<void()> done_;
      };
      return std::make_shared<Watched>(
          updates::over_shell_updater(korvane_platform::shell::updater::Updater(settings)), finish);
    };
  };
  setup.sleep = [finish](std::chrono::seconds) {
    finish();
    // The unnamed promise lives until the end of the statement and is never fulfilled, so the wait
    // doesn't return and no second attempt can disturb the result.
    std::promise<void>().get_future().wait();  // the next attempt never comes in this run
  };

  UpdateOutcome outcome;
  run_desktop(workspace, home, setup, [&](Gui&) {
    std::unique_lock lock(attempt->mutex);
    // The condition is tested before waiting, so an attempt that was over before the driver got
    // here is not missed.
    ASSERT_TRUE(attempt->changed.wait_for(lock, WAIT, [&] { return attempt->over; }));
    lock.unlock();
    // The signal comes from inside download(), before its caller has parked the bytes, so the good
    // case waits for that last step. The bad case must skip the loop, as nothing is going to be
    // parked.
    if (!badly) {
      while (!updates::parked()) std::this_thread::yield();
    }
    // Read before the driver returns, since its return makes the program quit and quitting uses up
    // the parked update.
    outcome.parked_before_quit = updates::parked();
  });
  outcome.program_after = read_file(program);
  // Replacing the program must leave it executable by its owner; the mask ignores the other
  // permission bits.
  EXPECT_EQ(fs::status(program).permissions() & fs::perms::owner_exec, fs::perms::owner_exec);
  return outcome;
}

TEST_F(GuiTest, QuitInstallsAParkedSignedUpdate) {
  auto outcome = quit_with_published_update(workspace, home, false);
  EXPECT_TRUE(outcome.parked_before_quit);
  EXPECT_EQ(outcome.program_after, "#!/bin/true\nkorvane-desktop 0.2.0\n");
  // Installing has to clear the parked update as well, so that it isn't left over for a later
  // quit.
  EXPECT_FALSE(updates::parked());
}

TEST_F(GuiTest, BadlySignedUpdateIsNeverParkedNorInstalled) {
  auto outcome = quit_with_published_update(workspace, home, true);
  EXPECT_FALSE(outcome.parked_before_quit);
  // The old text is still there, so the quit left the program file as it was.
  EXPECT_EQ(outcome.program_after, "#!/bin/true\nkorvane-desktop 0.1.8\n");
}

}  // namespace
}  // namespace korvane_desktop_lib::testing
