/*
 * Exercises the shell's plugins through their outside effects. Tests either build a shell on the
 * headless backend and drive it with simulated windows, page calls and opened links, or call a
 * plugin's functions directly. They then look at what reached files, a socket, the session bus or
 * a launched program. Folders, PATH and the bus address are redirected through environment
 * variables, which have to be set before the plugin code that reads them runs. Results from
 * callbacks come back through promises or under a mutex, since those callbacks may run on another
 * thread.
 */
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/types.h>
#include <fcntl.h>
#include <unistd.h>

#include <future>

#include <gio/gio.h>

#include "dbus_fixture.h"
#include "fixture.h"
#include "korvane_platform/shell/plugins/autostart.h"
#include "korvane_platform/shell/plugins/deep_link.h"
#include "korvane_platform/shell/plugins/opener.h"
#include "korvane_platform/shell/plugins/single_instance.h"
#include "korvane_platform/shell/plugins/window_state.h"

namespace korvane_platform::shell {
namespace {

using testing::read_text;
using testing::RunningShell;
using testing::TempFolder;
using testing::test_context;
using testing::write_text;

// The label is the handle the tests use afterwards: geometry, page calls and saved states are all
// looked up by it.
WindowAttributes window_named(std::string label) {
  WindowAttributes a;
  a.label = std::move(label);
  a.url = "https://example.test/app";
  return a;
}

// Points the XDG folders at a temporary folder for one test.
class XdgFolders {
 public:
  // The final 1 lets setenv replace a value that is already there, be it the user's own or one set
  // by an earlier test. The two folders are only named here, not made.
  XdgFolders() {
    ::setenv("XDG_CONFIG_HOME", (folder_.path() / "config").c_str(), 1);
    ::setenv("XDG_DATA_HOME", (folder_.path() / "data").c_str(), 1);
  }
  std::filesystem::path config() const { return folder_.path() / "config"; }
  std::filesystem::path data() const { return folder_.path() / "data"; }

 private:
  TempFolder folder_;
};

TEST(SingleInstance, SecondLaunchIsHandedToTheFirst) {
  // Every launch in this test gets this same folder, which is how a later instance finds the
  // socket of the first.
  TempFolder runtime;
  // A promise takes one value and throws on a second, so the test also relies on exactly one
  // hand-over and one event.
  std::promise<std::pair<std::vector<std::string>, std::string>> handed;
  std::promise<nlohmann::json> links;

  Builder first;
  first.plugin(single_instance::init(
      [&](AppHandle&, std::vector<std::string> args, std::string cwd) { handed.set_value({args, cwd}); },
      {runtime.path().string(), {}, {}}));
  // The link plugin is installed beside it because a link among the handed arguments has to come
  // out again as that plugin's event.
  first.plugin(deep_link::init(testing::link_options({"korvane"}, false, "/usr/bin/korvane-desktop")));
  RunningShell primary(std::move(first), test_context({}));
  ASSERT_EQ(primary.build_error, "");
  ASSERT_TRUE(primary.handle().plugin<single_instance::SingleInstance>()->primary());
  // The listener is in place before the second launch, so the event can't pass unheard.
  primary.handle().listen(deep_link::OPENED_EVENT, [&](const nlohmann::json& p) { links.set_value(p); });

  // Junk on the socket is dropped and the first instance keeps serving.
  {
    int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::string path = (runtime.path() / "korvane.desktop.sock").string();
    // The + 1 copies the terminating zero too. The whole path must fit into sun_path, which holds
    // 108 bytes on Linux.
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    // These ten bytes are well-formed JSON, but args is a number where a list belongs. Shutting
    // down the writing side afterwards gives the reader its end of file while this side can still
    // receive.
    ASSERT_EQ(::write(fd, "{\"args\":5}", 10), 10);
    ::shutdown(fd, SHUT_WR);
    // The read blocks until the first instance closes the connection, so the junk has been dealt
    // with before the second launch begins.
    char c;
    EXPECT_EQ(::read(fd, &c, 1), 0);  // closed without an answer
    ::close(fd);
  }

  bool ended = false;
  Builder second;
  // The callback takes the place of ending the process: it only sets a flag, so build returns and
  // the second app can be inspected. The folder given last is what the first instance must receive
  // as the working directory.
  second.plugin(single_instance::init({}, {runtime.path().string(), [&] { ended = true; }, "/home/u/Documents"}));
  auto backend = std::make_unique<HeadlessBackend>();
  auto built = second.args({"/usr/bin/korvane-desktop", "Plan.korvanedoc", "korvane://open?url=x"})
                   .build(test_context({}), std::move(backend));
  ASSERT_TRUE(built);
  EXPECT_TRUE(ended);
  EXPECT_FALSE(built->handle().plugin<single_instance::SingleInstance>()->primary());

  // Blocks until the first instance's callback has run, so no sleeping or polling is needed.
  auto [args, cwd] = handed.get_future().get();
  EXPECT_EQ(args, (std::vector<std::string>{"/usr/bin/korvane-desktop", "Plan.korvanedoc", "korvane://open?url=x"}));
  EXPECT_EQ(cwd, "/home/u/Documents");
  // The payload is a JSON string whose text is a list, not a JSON array, hence the comparison with
  // raw text. Of the three arguments only the last is a link; the program path and the document
  // name are left out.
  EXPECT_EQ(links.get_future().get(), R"(["korvane://open?url=x"])");

  // Once the first has ended, the next launch is the first again.
  primary.stop();
  // The app is destroyed as well as stopped before the third launch, so that nothing of the first
  // instance is left holding the socket.
  primary.app.reset();
  Builder third;
  third.plugin(single_instance::init({}, {runtime.path().string(), [] { FAIL() << "handed over to nobody"; }, {}}));
  auto again = third.build(test_context({}), std::make_unique<HeadlessBackend>());
  ASSERT_TRUE(again);
  EXPECT_TRUE(again->handle().plugin<single_instance::SingleInstance>()->primary());
  struct stat st {};
  ASSERT_EQ(::stat((runtime.path() / "korvane.desktop.sock").c_str(), &st), 0);
  // The mask keeps the bits of group and others: 0600 & 077 is 0 and passes, 0755 & 077 is 055 and
  // fails. On Linux, connecting to a Unix socket needs write permission on its file.
  EXPECT_EQ(st.st_mode & 077, 0u);  // only we may connect
}

// Two shells run one after the other on the same state file: the first moves a window and writes,
// the second must open with what was written.
TEST(WindowState, SavedByLabelAndRestored) {
  TempFolder folder;
  auto file = folder.path() / "state.json";
  // Position 40,50 and size 1000 by 700. The final comparison proves a restore only as long as
  // these values differ from what a new window gets anyway.
  WindowGeometry moved{40, 50, 1000, 700, false, false, true};
  {
    Builder b;
    b.plugin(window_state::init({file.string()}));
    b.setup([](AppHandle& app) -> tl::expected<void, std::string> {
      if (!app.create_window(window_named("main")) || !app.create_window(window_named("popup-1")))
        return tl::unexpected(std::string("no window"));
      return {};
    });
    RunningShell shell(std::move(b), test_context({}));
    shell.headless->simulate_geometry("main", moved);
    // Closing a window writes the file at once.
    EXPECT_TRUE(shell.headless->simulate_close_request("popup-1"));
    // The write covers more than the window being closed: main is still open, yet its moved
    // geometry is already in the file.
    auto written = window_state::parse_states(read_text(file));
    EXPECT_EQ(written.count("popup-1"), 1u);
    EXPECT_EQ(written["main"], moved);
    (void)shell.handle().get_window("main")->hide();
    shell.stop();  // the exit saves every open window
  }
  Builder b;
  b.plugin(window_state::init({file.string()}));
  // Only main is created again. It was hidden when the first shell stopped, which is what gives
  // the visibility check below its meaning.
  b.setup([](AppHandle& app) -> tl::expected<void, std::string> {
    if (!app.create_window(window_named("main"))) return tl::unexpected(std::string("no window"));
    return {};
  });
  RunningShell shell(std::move(b), test_context({"plugin:window-state|filename"}));
  auto restored = *shell.headless->window("main");
  EXPECT_EQ(restored.geometry, moved);
  EXPECT_TRUE(restored.visible);  // visibility is not part of the state
  // The page gets this name even though the states of this test are kept in state.json.
  EXPECT_EQ(shell.headless->simulate_page_call("main", "plugin:window-state|filename", {}).value, ".window-state.json");
}

TEST(WindowState, UnreadableEntriesAreSkipped) {
  // Each entry is judged by itself, so four bad ones don't cost the good one. They fail for a
  // missing size, a width of 0, a width of 1e12, which no 32-bit integer holds, and a string in
  // place of an object.
  auto states = window_state::parse_states(R"({
    "main": {"x": 1, "y": 2, "width": 300, "height": 200, "maximized": true},
    "no-size": {"x": 1, "y": 2},
    "zero": {"x": 1, "y": 2, "width": 0, "height": 200},
    "huge": {"x": 1, "y": 2, "width": 1e12, "height": 200},
    "text": "nope"
  })");
  ASSERT_EQ(states.size(), 1u);
  // The text sets only maximized, the fifth member. The two flags after it weren't given and take
  // their defaults, false and true.
  EXPECT_EQ(states["main"], (WindowGeometry{1, 2, 300, 200, true, false, true}));
  // A file that is no JSON at all gives an empty set of states, not an error, and what
  // write_states produces parses back to equal states.
  EXPECT_TRUE(window_state::parse_states("not json").empty());
  EXPECT_EQ(window_state::parse_states(window_state::write_states(states)), states);
}

TEST(DeepLink, UrlsAtStartAndWhileRunning) {
  XdgFolders xdg;
  // The other section and the mailto line are there to show that a rewrite leaves them alone;
  // korvane already belongs to old.desktop, so its line has to be replaced and not added.
  write_text(xdg.config() / "mimeapps.list",
             "[Added Associations]\ntext/plain=editor.desktop;\n[Default Applications]\n"
             "x-scheme-handler/mailto=mail.desktop;\nx-scheme-handler/korvane=old.desktop;\n");
  Context context = test_context({"plugin:deep-link|get_current", "plugin:event|listen"});
  // The options below are given no schemes, so korvane has to be picked up from this
  // configuration.
  context.config.plugins["deep-link"] = {{"desktop", {{"schemes", {"korvane"}}}}};
  Builder b;
  // Sign-in answers carry codes: only the program hears them.
  auto options = testing::link_options({}, true, "/opt/Korvane App/korvane-desktop");
  options.program_only = [](std::string_view url) { return url.starts_with("korvane://oauth"); };
  b.plugin(deep_link::init(std::move(options)));
  b.setup([](AppHandle& app) -> tl::expected<void, std::string> {
    if (!app.create_window(window_named("main"))) return tl::unexpected(std::string("no window"));
    return {};
  });
  RunningShell shell(std::move(b), std::move(context), {},
                     {"/usr/bin/korvane-desktop", "--hidden", "KORVANE://open?url=a", "doc.korvanedoc",
                      "korvane://oauth?code=c"});
  auto* links = shell.handle().plugin<deep_link::DeepLink>();
  ASSERT_TRUE(links);
  // The option and the document name are passed over. The scheme matches whatever its case, and
  // the link keeps the spelling it came with.
  EXPECT_EQ(links->get_current(),
            (std::vector<std::string>{"KORVANE://open?url=a", "korvane://oauth?code=c"}));
  EXPECT_EQ(shell.headless->simulate_page_call("main", "plugin:deep-link|get_current", {}).value,
            nlohmann::json({"KORVANE://open?url=a", "korvane://oauth?code=c"}));

  // Registered as the handler; other programs' entries untouched.
  EXPECT_EQ(read_text(xdg.data() / "applications" / "korvane-desktop-handler.desktop"),
            "[Desktop Entry]\nType=Application\nName=Korvane\n"
            "Exec=\"/opt/Korvane App/korvane-desktop\" %u\nTerminal=false\nNoDisplay=true\n"
            "MimeType=x-scheme-handler/korvane;\n");
  // The korvane line changes its value where it stood; the order of lines and the other section
  // stay the same byte for byte.
  EXPECT_EQ(read_text(xdg.config() / "mimeapps.list"),
            "[Added Associations]\ntext/plain=editor.desktop;\n[Default Applications]\n"
            "x-scheme-handler/mailto=mail.desktop;\nx-scheme-handler/korvane=korvane-desktop-handler.desktop;\n");
  EXPECT_TRUE(links->is_registered("korvane"));

  // While running: each batch of ours is one event with a JSON list.
  std::vector<nlohmann::json> batches;
  // Guards batches, which the listener fills while the test's own thread reads it further down.
  std::mutex m;
  shell.handle().listen(deep_link::OPENED_EVENT, [&](const nlohmann::json& p) {
    std::lock_guard lock(m);
    batches.push_back(p);
  });
  // The page subscribes as well, so that what it hears can be compared with what the program's
  // listener hears.
  ASSERT_TRUE(shell.headless->simulate_page_call("main", "plugin:event|listen", {{"event", deep_link::OPENED_EVENT}}).ok);
  shell.headless->simulate_opened({"file:///tmp/x.korvanedoc"});  // none of ours: no event
  shell.headless->simulate_opened({"korvane://open?url=b", "https://elsewhere", "korvane://oauth?state=s&code=c"});
  shell.headless->simulate_opened({"korvane://oauth?state=t&code=d"});
  // The empty function serves as a barrier: the batches are looked at only once the shell's loop
  // has come past the links simulated above.
  shell.headless->run_sync([] {});
  {
    std::lock_guard lock(m);
    ASSERT_EQ(batches.size(), 2u);
    EXPECT_EQ(nlohmann::json::parse(batches[0].get<std::string>()),
              nlohmann::json({"korvane://open?url=b", "korvane://oauth?state=s&code=c"}));
    EXPECT_EQ(nlohmann::json::parse(batches[1].get<std::string>()), nlohmann::json({"korvane://oauth?state=t&code=d"}));
  }
  // The page hears the hand-over link only; a batch of answers alone, nothing.
  auto page = shell.headless->window("main")->events;
  ASSERT_EQ(page.size(), 1u);
  EXPECT_EQ(nlohmann::json::parse(page[0].payload.get<std::string>()), nlohmann::json({"korvane://open?url=b"}));

  // Unregistering removes the line altogether; the old.desktop that stood there at the start isn't
  // brought back.
  ASSERT_TRUE(links->unregister_scheme("korvane"));
  EXPECT_FALSE(links->is_registered("korvane"));
  EXPECT_EQ(read_text(xdg.config() / "mimeapps.list"),
            "[Added Associations]\ntext/plain=editor.desktop;\n[Default Applications]\n"
            "x-scheme-handler/mailto=mail.desktop;\n");
}

// Registering at every start rewrites nothing that already says so, and a
// mimeapps.list kept as a link into a dotfiles folder stays that link.
TEST(DeepLink, RegisteringLeavesAnUpToDateOrLinkedListInPlace) {
  const std::string entry = "x-scheme-handler/korvane=korvane-desktop-handler.desktop;\n";
  struct Case {
    const char* name;
    bool linked;
    std::string before;
    // Whether a new file is expected in place of the old one, which is told by the inode number.
    bool rewritten;
  } cases[] = {
      {"missing entry, plain file", false, "[Default Applications]\n", true},
      {"missing entry, linked file", true, "[Default Applications]\nx-scheme-handler/mailto=mail.desktop;\n", true},
      {"entry there, plain file", false, "[Default Applications]\n" + entry, false},
      {"entry there, linked file", true, "[Default Applications]\n" + entry, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    XdgFolders xdg;
    // The file that holds the text: in the linked cases it lies in a dotfiles folder beside the
    // config folder, and mimeapps.list only points to it.
    auto real = c.linked ? xdg.config().parent_path() / "dotfiles" / "mimeapps.list" : xdg.config() / "mimeapps.list";
    write_text(real, c.before);
    ::chmod(real.c_str(), 0640);
    if (c.linked) {
      // In the linked cases the text was written elsewhere, so the config folder has to be made
      // before a link can be put into it.
      std::filesystem::create_directories(xdg.config());
      std::filesystem::create_symlink(real, xdg.config() / "mimeapps.list");
    }
    // stat follows links, so before and after both describe the real file, even where
    // mimeapps.list is a link.
    struct stat before {};
    ASSERT_EQ(::stat(real.c_str(), &before), 0);

    Builder b;
    b.plugin(deep_link::init(testing::link_options({"korvane"}, true, "/usr/bin/korvane-desktop")));
    RunningShell shell(std::move(b), test_context({}));
    ASSERT_TRUE(shell.handle().plugin<deep_link::DeepLink>()->is_registered("korvane"));

    EXPECT_EQ(std::filesystem::is_symlink(xdg.config() / "mimeapps.list"), c.linked);
    struct stat after {};
    ASSERT_EQ(::stat(real.c_str(), &after), 0);
    // A rewrite puts a new file in the old one's place and so changes the inode number; with the
    // entry already there, the same file must remain.
    EXPECT_EQ(after.st_ino != before.st_ino, c.rewritten);
    // The unusual mode 0640 has to be carried over to the replacement, which wouldn't get it from
    // common defaults such as 0644 or 0600.
    EXPECT_EQ(after.st_mode & 0777, 0640u);
    std::string text = read_text(real);
    EXPECT_NE(text.find(entry), std::string::npos) << text;
    if (c.linked) {
      // The handler for mailto must be there afterwards exactly when it was there before; only the
      // first linked case has one.
      EXPECT_EQ(text.find("mail.desktop") != std::string::npos, c.before.find("mail.desktop") != std::string::npos);
    }
  }
}

// Link files are known to the desktop by their extension and open with the
// program, as a file manager's double-click asks GIO.
TEST(DeepLink, LinkFileTypesOpenWithTheProgram) {
  XdgFolders xdg;
  // Each type gives its MIME name, a description and the extension without a dot.
  std::vector<deep_link::FileType> types = {{"application/x-korvanedoc", "Korvane document", "korvanedoc"},
                                            {"application/x-korvanesheet", "Korvane spreadsheet", "korvanesheet"}};
  Builder b;
  // A program that exists: the desktop skips entries whose program doesn't.
  auto options = testing::link_options({"korvane"}, true, "/bin/true");
  options.file_types = types;
  b.plugin(deep_link::init(std::move(options)));
  RunningShell shell(std::move(b), test_context({}));
  ASSERT_EQ(shell.build_error, "");
  EXPECT_EQ(read_text(xdg.data() / "applications" / "korvane-desktop-handler.desktop"),
            "[Desktop Entry]\nType=Application\nName=Korvane\nExec=/bin/true %u\nTerminal=false\n"
            "NoDisplay=true\nMimeType=x-scheme-handler/korvane;application/x-korvanedoc;application/x-korvanesheet;\n");
  // The glob is marked case-sensitive, which is why Plan.KORVANEDOC below must not be taken for a
  // document of ours.
  EXPECT_NE(read_text(xdg.data() / "mime" / "packages" / "korvane-desktop-handler.xml")
                .find("<glob pattern=\"*.korvanesheet\" case-sensitive=\"true\"/>"),
            std::string::npos);
  // GIO looks types up in this compiled database and not in the XML package, so the guesses below
  // make no sense without it.
  ASSERT_TRUE(std::filesystem::exists(xdg.data() / "mime" / "mime.cache"));

  struct Case {
    const char* file;
    const char* type;  // none: not ours
  } cases[] = {
      {"Plan.korvanedoc", "application/x-korvanedoc"},
      {"Budget.korvanesheet", "application/x-korvanesheet"},
      {"Plan.KORVANEDOC", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    gboolean uncertain = FALSE;
    // With no data and a size of 0 the guess rests on the file name alone. The caller owns the
    // returned string, hence the g_free.
    gchar* type = g_content_type_guess(c.file, nullptr, 0, &uncertain);
    std::string guessed = type ? type : "";
    g_free(type);
    if (!c.type) {
      EXPECT_EQ(guessed.find("korvane"), std::string::npos) << guessed;
      continue;
    }
    EXPECT_EQ(guessed, c.type);
    // The returned object carries a reference of its own, which the unref below gives back.
    GAppInfo* app = g_app_info_get_default_for_type(c.type, FALSE);
    ASSERT_TRUE(app);
    EXPECT_STREQ(g_app_info_get_id(app), "korvane-desktop-handler.desktop");
    g_object_unref(app);
  }
}

TEST(DeepLink, ExecQuoting) {
  // Quoting happens in two layers. Inside quotes a dollar sign or a double quote gets a backslash,
  // and the desktop file's own string escaping doubles that backslash, so $HOME ends up behind
  // two. A percent sign is doubled to keep it from being a field code and needs no quotes by
  // itself.
  const std::pair<std::string, std::string> cases[] = {
      {"/usr/bin/korvane-desktop", "/usr/bin/korvane-desktop"},
      {"/opt/a b/k", "\"/opt/a b/k\""},
      {"/opt/$HOME/k", "\"/opt/\\\\$HOME/k\""},
      {"/opt/100%/k", "/opt/100%%/k"},
      {"/opt/\"q\"/k", "\"/opt/\\\\\"q\\\\\"/k\""},
  };
  for (auto& [in, out] : cases) EXPECT_EQ(deep_link::quote_exec_argument(in), out) << in;
}

TEST(Opener, OpensOnlyInsideTheScope) {
  // Keeps the requests in memory and opens nothing; it is shared, so the test can read it while
  // the plugin uses it.
  auto launcher = std::make_shared<opener::RecordingLauncher>();
  Builder b;
  b.plugin(opener::init(launcher));
  b.setup([](AppHandle& app) -> tl::expected<void, std::string> {
    if (!app.create_window(window_named("main"))) return tl::unexpected(std::string("no window"));
    return {};
  });
  RunningShell shell(std::move(b), test_context({"plugin:opener|open_url", "plugin:opener|reveal_item_in_dir"}));
  struct Case {
    nlohmann::json args;
    std::string error;  // empty: opened
  };
  // Web, mail and telephone links pass, while file and javascript are refused by their scheme. The
  // https link with firefox is refused for naming a program, although its address alone would
  // pass.
  const Case cases[] = {
      {{{"url", "https://elsewhere.test/a"}}, ""},
      {{{"url", "mailto:a@example.test"}}, ""},
      {{{"url", "tel:+123"}}, ""},
      {{{"url", "file:///etc/passwd"}}, "opening file:///etc/passwd is not allowed"},
      {{{"url", "javascript:alert(1)"}}, "opening javascript:alert(1) is not allowed"},
      {{{"url", "https://x.test"}, {"with", "firefox"}}, "opening with a chosen program is not offered"},
      {nlohmann::json::object(), "command plugin:opener|open_url needs the argument \"url\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args.dump());
    auto reply = shell.headless->simulate_page_call("main", "plugin:opener|open_url", c.args);
    EXPECT_EQ(reply.ok, c.error.empty());
    if (!c.error.empty()) {
      EXPECT_EQ(reply.value, c.error);
    }
  }
  // Only the three allowed links arrived, in the order of the calls; the refused ones never got as
  // far as the launcher.
  EXPECT_EQ(launcher->opened(),
            (std::vector<std::string>{"https://elsewhere.test/a", "mailto:a@example.test", "tel:+123"}));
  EXPECT_TRUE(shell.headless->simulate_page_call("main", "plugin:opener|reveal_item_in_dir", {{"path", "/d/f.pdf"}}).ok);
  EXPECT_EQ(launcher->revealed(), std::vector<std::string>{"/d/f.pdf"});
  // Its link-click script runs in every window's pages.
  auto scripts = shell.headless->window("main")->plan.scripts;
  EXPECT_NE(std::find(scripts.begin(), scripts.end(), std::string(opener::link_click_script())), scripts.end());
}

// Puts first on PATH a stand-in xdg-open that writes its arguments, one per
// line, into the FIFO `fifo` (made here) for the test to read.
void stand_in_xdg_open(const TempFolder& folder, const std::filesystem::path& fifo) {
  // A FIFO makes the two sides wait for each other: the script blocks on opening it until the test
  // reads, and the reader sees the end when the script closes it. An ASSERT here leaves only this
  // function, so callers wrap the call in ASSERT_NO_FATAL_FAILURE.
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  write_text(folder.path() / "xdg-open",
             "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\"; done > '" + fifo.string() + "'\n");
  std::filesystem::permissions(folder.path() / "xdg-open", std::filesystem::perms::owner_all);
  // The folder goes in front of the old PATH, so this xdg-open is found first while sh and other
  // programs can still be found.
  std::string path = folder.path().string() + ":" + (std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin");
  ::setenv("PATH", path.c_str(), 1);
}

// A stand-in xdg-open writes its arguments, one per line, into a FIFO that
// the test reads: what arrives is exactly the argument vector.
TEST(Opener, SystemLauncherPassesTheUrlAsOneArgument) {
  TempFolder folder;
  auto fifo = folder.path() / "args";
  ASSERT_NO_FATAL_FAILURE(stand_in_xdg_open(folder, fifo));

  opener::SystemLauncher launcher;
  // The space, semicolon, command substitution and backquotes would all mean something to a shell.
  // If one read this text, touch would leave a file named pwned and the line in the FIFO would
  // differ.
  std::string url = "https://example.test/a b;$(touch pwned)`id`";
  ASSERT_TRUE(launcher.open_url(url));
  EXPECT_EQ(read_text(fifo), url + "\n");
  EXPECT_FALSE(std::filesystem::exists("pwned"));
  // A leading dash could be taken for an option by xdg-open; text without a scheme, with a line
  // break or with nothing in it is refused as well.
  for (const char* bad : {"-x", "no scheme", "https://a\nb", ""}) EXPECT_FALSE(launcher.open_url(bad)) << bad;
}

// Reveal asks the file manager over the session bus; with no file manager
// there, the folder is opened instead.
TEST(Opener, RevealAsksTheFileManager) {
  testing::PrivateBus bus;
  ASSERT_FALSE(bus.address().empty());
  ::setenv("DBUS_SESSION_BUS_ADDRESS", bus.address().c_str(), 1);
  TempFolder folder;
  auto fifo = folder.path() / "args";
  ASSERT_NO_FATAL_FAILURE(stand_in_xdg_open(folder, fifo));
  opener::SystemLauncher launcher;

  // Nobody on the bus: the folder opens.
  ASSERT_TRUE(launcher.reveal("/home/u/Downloads/report a.pdf"));
  // What opens is the folder that holds the file, not the file itself, which xdg-open would hand
  // to a viewer.
  EXPECT_EQ(read_text(fifo), "file:///home/u/Downloads\n");

  std::promise<std::vector<std::string>> shown;
  // From here on the bus has an owner for the file manager's name, so the same reveal call must
  // take the other path.
  testing::FakeBusService manager(
      bus.address(), "org.freedesktop.FileManager1", "/org/freedesktop/FileManager1",
      "<node><interface name='org.freedesktop.FileManager1'><method name='ShowItems'>"
      "<arg type='as' direction='in'/><arg type='s' direction='in'/></method></interface></node>",
      [&](const std::string& method, GVariant* parameters) -> GVariant* {
        if (method != "ShowItems") return nullptr;
        GVariantIter* uris;
        const gchar* startup;
        // The iterator is newly allocated and is freed below. The &s strings are borrowed from the
        // parameters, so each is copied into all before the handler returns.
        g_variant_get(parameters, "(as&s)", &uris, &startup);
        const gchar* uri;
        std::vector<std::string> all;
        while (g_variant_iter_next(uris, "&s", &uri)) all.push_back(uri);
        g_variant_iter_free(uris);
        shown.set_value(all);
        return g_variant_new("()");
      });
  ASSERT_TRUE(manager.ok());
  ASSERT_TRUE(launcher.reveal("/home/u/Downloads/report a.pdf"));
  auto asked = shown.get_future();
  // The limit turns a call that never comes into a failed test instead of one that hangs.
  ASSERT_EQ(asked.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  // Over the bus the file itself is named, as a URI with its space written as %20. A relative path
  // names no definite file and is refused.
  EXPECT_EQ(asked.get(), std::vector<std::string>{"file:///home/u/Downloads/report%20a.pdf"});
  EXPECT_FALSE(launcher.reveal("relative/file"));
}

TEST(Autostart, EntryStartsTheProgramHidden) {
  XdgFolders xdg;
  Context context = test_context({"plugin:autostart|enable", "plugin:autostart|is_enabled", "plugin:autostart|disable"});
  Builder b;
  b.plugin(autostart::init({"/opt/Korvane/korvane-desktop"}));
  b.setup([](AppHandle& app) -> tl::expected<void, std::string> {
    if (!app.create_window(window_named("main"))) return tl::unexpected(std::string("no window"));
    return {};
  });
  RunningShell shell(std::move(b), std::move(context));
  auto* h = shell.headless;
  // The first .desktop belongs to the name, which the single-instance socket korvane.desktop.sock
  // carries too; the second is the suffix of desktop entries.
  auto entry = xdg.config() / "autostart" / "korvane.desktop.desktop";
  // Nothing switches it on by itself.
  EXPECT_FALSE(std::filesystem::exists(entry));
  EXPECT_EQ(h->simulate_page_call("main", "plugin:autostart|is_enabled", {}).value, false);
  EXPECT_TRUE(h->simulate_page_call("main", "plugin:autostart|enable", {}).ok);
  EXPECT_EQ(read_text(entry),
            "[Desktop Entry]\nType=Application\nName=Korvane\nExec=/opt/Korvane/korvane-desktop --hidden\n"
            "Terminal=false\nX-GNOME-Autostart-enabled=true\n");
  EXPECT_EQ(h->simulate_page_call("main", "plugin:autostart|is_enabled", {}).value, true);
  EXPECT_TRUE(h->simulate_page_call("main", "plugin:autostart|disable", {}).ok);
  EXPECT_FALSE(std::filesystem::exists(entry));
  // Switching off is idempotent: the entry is gone already and the call still succeeds.
  EXPECT_TRUE(h->simulate_page_call("main", "plugin:autostart|disable", {}).ok);  // already off
}

}  // namespace
}  // namespace korvane_platform::shell
