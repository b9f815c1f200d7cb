/*
 * Tests the shell core from the outside, without a real display. The Core tests set up a Builder,
 * start it with RunningShell, act as the page or the user through the simulate_ calls and then
 * read a snapshot of the window. The shell's loop runs on a thread of its own, so what handlers
 * write is shared through an atomic, a lock, a join or run_sync([] {}), which waits until the loop
 * has worked through what was posted before it. test_context lists the commands a page may call.
 * The accelerator and menu tests need no shell.
 */
#include <atomic>
#include <future>

#include <brotli/encode.h>

#include "fixture.h"
#include "korvane_platform/shell/page_api.h"
#include "korvane_platform/shell/plugins/deep_link.h"

namespace korvane_platform::shell {
namespace {

using testing::RunningShell;
using testing::test_context;

// Tests that need a second window take these attributes and change the label, because
// create_window refuses a label already in use.
WindowAttributes main_window(std::string url = "https://example.test/app") {
  WindowAttributes a;
  a.label = "main";
  a.url = std::move(url);
  a.title = "Korvane";
  return a;
}

// Shared setup step. The error text goes back to the shell, which then ends its loop as
// SetupFailureEndsTheLoop shows.
tl::expected<void, std::string> open_main(AppHandle& app) {
  if (auto w = app.create_window(main_window()); !w) return tl::unexpected(w.error().text());
  return {};
}

struct Status {
  int value = 0;
};

// A page call passes two gates: the permission check for the page's address, then the handler.
// calls counts runs that got past the name check, so a refusal that still reached the handler
// would raise it.
TEST(Core, PageCallReachesHandlerOnlyWhenAllowed) {
  std::atomic<int> calls{0};
  Builder b;
  b.manage(std::make_shared<Status>(Status{7}));
  b.invoke_handler([&](Invocation& call) {
    if (call.command != "drive_status") return false;
    ++calls;
    call.responder.resolve({{"window", call.window.label()}, {"state", call.app().state<Status>()->value}});
    return true;
  });
  b.setup(open_main);
  // drive_forget is granted although the handler doesn't know it: the error then comes from the
  // handler's false and not from the permission check.
  RunningShell shell(std::move(b), test_context({"drive_status", "drive_forget"}));
  ASSERT_EQ(shell.build_error, "");

  auto ok = shell.headless->simulate_page_call("main", "drive_status", nlohmann::json::object());
  EXPECT_TRUE(ok.ok);
  EXPECT_EQ(ok.value, nlohmann::json({{"window", "main"}, {"state", 7}}));
  EXPECT_EQ(calls, 1);

  // Allowed but unknown to the handler.
  auto unknown = shell.headless->simulate_page_call("main", "drive_forget", nlohmann::json::object());
  EXPECT_FALSE(unknown.ok);
  EXPECT_EQ(unknown.value, "command drive_forget not found");

  // The committed address decides: another site is refused before the handler.
  ASSERT_TRUE(shell.headless->simulate_navigation("main", "https://elsewhere.test/"));
  auto refused = shell.headless->simulate_page_call("main", "drive_status", nlohmann::json::object());
  EXPECT_FALSE(refused.ok);
  EXPECT_EQ(refused.value, "command drive_status is not allowed here");
  EXPECT_EQ(calls, 1);
}

// The id decides how a bad message ends. Without a usable one (no JSON object, no id, or -1) there
// is nothing to address an answer to, so silence is expected; with one, the page's pending call
// gets an error.
TEST(Core, MalformedPageMessages) {
  Builder b;
  b.invoke_handler([](Invocation& call) {
    call.responder.resolve(call.args);
    return true;
  });
  b.setup(open_main);
  RunningShell shell(std::move(b), test_context({"echo"}));
  struct Case {
    std::string text;
    std::optional<std::string> error;  // none: no answer at all
  };
  const Case cases[] = {
      {"not json", std::nullopt},
      {"[1,2]", std::nullopt},
      {R"({"cmd":"echo"})", std::nullopt},
      {R"({"id":-1,"cmd":"echo"})", std::nullopt},
      {R"({"id":5})", "a page call needs a command name"},
      {R"({"id":6,"cmd":""})", "a page call needs a command name"},
      {R"({"id":7,"cmd":"echo","args":[1]})", "command echo: its arguments must be an object"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto reply = shell.headless->simulate_page_message("main", c.text);
    if (!c.error) {
      EXPECT_FALSE(reply.has_value());
      continue;
    }
    ASSERT_TRUE(reply.has_value());
    EXPECT_FALSE(reply->ok);
    EXPECT_EQ(reply->value, *c.error);
  }
  auto fine = shell.headless->simulate_page_message("main", R"({"id":8,"cmd":"echo","args":{"a":"\u00e9"}})");
  ASSERT_TRUE(fine);
  EXPECT_TRUE(fine->ok);
  EXPECT_EQ(fine->value, nlohmann::json({{"a", "é"}}));
  // What the page runs: its pending call 8 settled with the value, ASCII only.
  EXPECT_EQ(fine->script, R"(window.__KORVANE_IPC__&&window.__KORVANE_IPC__.answer(8,true,{"a":"\u00e9"}))");
}

// Covers the lifetime of a responder: moved to another thread and used there; dropped unused,
// which the shell turns into an error so the page isn't left waiting; and used in the handler to
// reject a bad argument.
TEST(Core, AnswersFromOtherThreadsAndUnansweredCalls) {
  std::vector<std::thread> workers;
  Builder b;
  b.invoke_handler([&](Invocation& call) {
    if (call.command == "later") {
      // Moving the responder out lets the handler return true while the call stays open. The
      // threads are kept in workers so the test can join them.
      workers.emplace_back([r = std::move(call.responder)]() mutable { r.resolve("done later"); });
      return true;
    }
    if (call.command == "forgotten") return true;  // responder dropped unanswered
    if (call.command == "needs_name") {
      auto name = call.text_arg("name");
      if (!name) call.responder.reject(name.error().text());
      return true;
    }
    return false;
  });
  b.setup(open_main);
  RunningShell shell(std::move(b), test_context({"later", "forgotten", "needs_name"}));
  auto later = shell.headless->simulate_page_call("main", "later", nlohmann::json::object());
  for (auto& t : workers) t.join();
  auto s = shell.headless->window("main");
  // After the join, resolve has been called, and the empty run_sync lets the loop finish
  // delivering it. The snapshot is a copy, so it has to be taken again afterwards.
  shell.headless->run_sync([] {});
  s = shell.headless->window("main");
  ASSERT_TRUE(s);
  ASSERT_FALSE(s->replies.empty());
  EXPECT_EQ(s->replies.back().id, later.id);
  EXPECT_EQ(s->replies.back().value, "done later");

  auto forgotten = shell.headless->simulate_page_call("main", "forgotten", nlohmann::json::object());
  EXPECT_FALSE(forgotten.ok);
  EXPECT_EQ(forgotten.value, "the command ended without an answer");

  auto missing = shell.headless->simulate_page_call("main", "needs_name", nlohmann::json::object());
  EXPECT_EQ(missing.value, "command needs_name needs the argument \"name\"");
  auto wrong = shell.headless->simulate_page_call("main", "needs_name", {{"name", 3}});
  EXPECT_EQ(wrong.value, "command needs_name: the argument \"name\" must be a text");
}

// Two sources and two kinds of listener: a page or the program emits, pages and program callbacks
// listen. popup-1 sends pong without listening to it, so its own event list must stay empty.
TEST(Core, EventsReachOnlyListeningPagesAndProgramListeners) {
  Builder b;
  b.setup([](AppHandle& app) -> tl::expected<void, std::string> {
    auto w = app.create_window(main_window());
    auto p = app.create_window([] {
      auto a = main_window();
      a.label = "popup-1";
      return a;
    }());
    if (!w || !p) return tl::unexpected(std::string("no window"));
    return {};
  });
  RunningShell shell(std::move(b), test_context({"plugin:event|listen", "plugin:event|unlisten", "plugin:event|emit"}));
  // A promise accepts one value and a second set_value throws, so this listener has to be gone
  // before ping is emitted again below.
  std::promise<nlohmann::json> heard;
  auto id = shell.handle().listen("ping", [&](const nlohmann::json& payload) { heard.set_value(payload); });

  auto listen = shell.headless->simulate_page_call("main", "plugin:event|listen", {{"event", "pong"}});
  ASSERT_TRUE(listen.ok);
  ASSERT_TRUE(shell.headless->simulate_page_call("main", "plugin:event|listen", {{"event", "ping"}}).ok);
  // A page emits: the listening page gets it; the popup, which never
  // listened, does not.
  auto emit = shell.headless->simulate_page_call("popup-1", "plugin:event|emit", {{"event", "pong"}, {"payload", {1, 2}}});
  ASSERT_TRUE(emit.ok);
  // The program emits: its listener and the listening page get it.
  shell.handle().emit("ping", "p");
  EXPECT_EQ(heard.get_future().get(), nlohmann::json("p"));
  shell.handle().unlisten(id);
  shell.headless->run_sync([] {});
  auto main = *shell.headless->window("main");
  // pong came from the popup and ping from the program, in the order they were emitted. The script
  // shows the payload written as JSON straight into the dispatch call.
  ASSERT_EQ(main.events.size(), 2u);
  EXPECT_EQ(main.events[0].name, "pong");
  EXPECT_EQ(main.events[0].script, R"(window.__KORVANE_IPC__&&window.__KORVANE_IPC__.dispatch("pong",[1,2]))");
  EXPECT_EQ(main.events[1].name, "ping");
  EXPECT_TRUE(shell.headless->window("popup-1")->events.empty());

  // A new page starts without listeners.
  shell.headless->simulate_navigation("main", "https://example.test/other");
  shell.handle().emit("ping", "again");
  shell.headless->run_sync([] {});
  // Still 2: main listened to ping before the navigation, and that subscription went with the old
  // page.
  EXPECT_EQ(shell.headless->window("main")->events.size(), 2u);
}

// A page's event never reaches the program, and a page can't raise an event
// that a plugin raises or that the program listens to.
TEST(Core, PagesCannotRaiseTheProgramsEvents) {
  Builder b;
  b.plugin(deep_link::init(testing::link_options({"korvane"}, false, "/usr/bin/korvane-desktop")));
  b.setup([](AppHandle& app) -> tl::expected<void, std::string> {
    if (auto w = app.create_window(main_window()); !w) return tl::unexpected(w.error().text());
    return {};
  });
  RunningShell shell(std::move(b), test_context({"plugin:event|listen", "plugin:event|emit", "plugin:event|emit_to"}));
  std::atomic<int> heard{0};
  shell.handle().listen("drive:answer", [&](const nlohmann::json&) { ++heard; });
  shell.handle().listen(deep_link::OPENED_EVENT, [&](const nlohmann::json&) { ++heard; });
  shell.handle().listen("page-news", [&](const nlohmann::json&) { ++heard; });
  // Adds a second page-news listener and removes it at once. The first is still there, so the name
  // must stay closed to pages: removing one listener may not free it.
  shell.handle().unlisten(shell.handle().listen("page-news", [&](const nlohmann::json&) { ++heard; }));
  for (const char* name : {"deep-link:opened", "deep-link:anything", "drive:answer", "page-news", "news"})
    ASSERT_TRUE(shell.headless->simulate_page_call("main", "plugin:event|listen", {{"event", name}}).ok);

  // deep-link:anything has no listener in the program, so its refusal comes from the plugin alone;
  // drive:answer and page-news are refused because the program listens to them. news is neither.
  struct Case {
    const char* command;
    const char* event;
    bool allowed;
  } cases[] = {
      {"plugin:event|emit", "deep-link:opened", false},
      {"plugin:event|emit_to", "deep-link:opened", false},
      {"plugin:event|emit", "deep-link:anything", false},
      {"plugin:event|emit", "drive:answer", false},
      {"plugin:event|emit", "page-news", false},
      {"plugin:event|emit", "news", true},
      {"plugin:event|emit_to", "news", true},
  };
  nlohmann::json forged = nlohmann::json(R"(["korvane://oauth?state=forged&code=x"])");
  // Grows with the two allowed cases, so a refused event that still reached the page would show as
  // a count that is too high.
  std::size_t delivered = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.command) + " " + c.event);
    auto reply = shell.headless->simulate_page_call(
        "main", c.command, {{"event", c.event}, {"payload", forged}, {"target", "main"}});
    EXPECT_EQ(reply.ok, c.allowed) << reply.value;
    if (!c.allowed) {
      EXPECT_EQ(reply.value, std::string("event ") + c.event + " is not the page's to emit");
    }
    shell.headless->run_sync([] {});
    if (c.allowed) ++delivered;
    EXPECT_EQ(shell.headless->window("main")->events.size(), delivered);
  }
  EXPECT_EQ(heard, 0);
}

// Installs the window's hooks and logs their calls in order. The return values matter as much:
// false from on_navigation stops the navigation, false from on_download refuses the file.
TEST(Core, WindowHooks) {
  std::vector<std::string> seen;
  std::mutex m;
  auto note = [&](std::string s) {
    std::lock_guard lock(m);
    seen.push_back(std::move(s));
  };
  Builder b;
  b.setup([&](AppHandle& app) -> tl::expected<void, std::string> {
    auto a = main_window();
    a.page_scripts = {"mark()"};
    a.on_navigation = [&](const std::string& url) {
      note("nav " + url);
      return url.rfind("korvane:", 0) != 0;
    };
    a.on_new_window = [&](AppHandle&, const std::string& url, bool) { note("new " + url); };
    a.on_download = [&](Window& w, DownloadEvent& e) {
      if (e.kind == DownloadEvent::Kind::Requested) {
        // Logged before destination changes, so the log has /dl/f while the download request
        // returns /dl/f.part, the path as the hook left it.
        note(w.label() + " requested " + e.url + " -> " + e.destination);
        e.destination += ".part";
        return e.url.find("refuse") == std::string::npos;
      }
      note(w.label() + " finished " + e.url + " " + e.final_path.value_or("-") + (e.success ? " ok" : " failed"));
      return true;
    };
    // Sets a title from inside the title hook. [Inbox] must have one pair of brackets; a hook that
    // triggered itself would add more.
    a.on_title_change = [&](Window& w, const std::string& title) { (void)w.set_title("[" + title + "]"); };
    if (auto w = app.create_window(std::move(a)); !w) return tl::unexpected(w.error().text());
    return {};
  });
  RunningShell shell(std::move(b), test_context({}));
  auto* h = shell.headless;

  // The window's own scripts come after the page APIs, in the top frame.
  auto state = *h->window("main");
  ASSERT_FALSE(state.plan.scripts.empty());
  EXPECT_EQ(state.plan.scripts.front(), page_api_scripts().front());
  EXPECT_EQ(state.plan.scripts.back(), "mark()");

  EXPECT_FALSE(h->simulate_navigation("main", "korvane://oauth?code=1&state=2"));
  EXPECT_TRUE(h->simulate_navigation("main", "https://example.test/next"));
  EXPECT_EQ(h->window("main")->url, "https://example.test/next");
  h->simulate_new_window("main", "https://example.test/popup");
  EXPECT_EQ(h->simulate_download_request("main", "https://example.test/f", "/dl/f"), "/dl/f.part");
  EXPECT_EQ(h->simulate_download_request("main", "https://example.test/refuse", "/dl/r"), std::nullopt);
  h->simulate_download_finished("main", "https://example.test/f", "/dl/f.part", true);
  h->simulate_download_finished("main", "https://example.test/g", std::nullopt, false);
  h->simulate_title_change("main", "Inbox");
  EXPECT_EQ(h->window("main")->title, "[Inbox]");

  // Seven calls in order. The window's first address isn't among them: creating the window doesn't
  // go through on_navigation. The title hook logs nothing.
  std::vector<std::string> expected = {
      "nav korvane://oauth?code=1&state=2",
      "nav https://example.test/next",
      "new https://example.test/popup",
      "main requested https://example.test/f -> /dl/f",
      "main requested https://example.test/refuse -> /dl/r",
      "main finished https://example.test/f /dl/f.part ok",
      "main finished https://example.test/g - failed",
  };
  std::lock_guard lock(m);
  EXPECT_EQ(seen, expected);
}

// main turns its close request into hiding, so it stays known to the shell. popup-2 isn't covered
// by that condition and goes the whole way to Destroyed.
TEST(Core, CloseRequestCanBeRefused) {
  std::vector<std::string> events;
  Builder b;
  b.setup(open_main);
  b.on_window_event([&](Window& w, WindowEvent& e) {
    if (e.kind == WindowEvent::Kind::CloseRequested && w.label() == "main") {
      e.prevent_close();
      (void)w.hide();
    }
    if (e.kind == WindowEvent::Kind::Destroyed) events.push_back("destroyed " + w.label());
  });
  b.invoke_handler([](Invocation& call) {
    (void)call.window.close();
    call.responder.resolve(nullptr);
    return true;
  });
  RunningShell shell(std::move(b), test_context({"close_window"}));
  auto* h = shell.headless;
  EXPECT_FALSE(h->simulate_close_request("main"));
  EXPECT_FALSE(h->window("main")->visible);
  EXPECT_TRUE(shell.handle().get_window("main").has_value());

  auto popup = shell.handle().create_window([] {
    auto a = main_window();
    a.label = "popup-2";
    return a;
  }());
  ASSERT_TRUE(popup);
  // A page closing its own window gets its answer first, then the window goes.
  auto answer = h->simulate_page_call("popup-2", "close_window", nlohmann::json::object());
  EXPECT_TRUE(answer.ok);
  h->run_sync([] {});
  EXPECT_TRUE(h->window("popup-2")->destroyed);
  EXPECT_FALSE(shell.handle().get_window("popup-2").has_value());
  EXPECT_EQ(popup->show().error().kind, Error::Kind::WindowNotFound);
  EXPECT_EQ(events, std::vector<std::string>{"destroyed popup-2"});
  EXPECT_EQ(h->labels(), std::vector<std::string>{"main"});
}

// Messages and queries reach the loop in the order they are made, so a query right after a message
// sees its effect: hide() and then is_visible() gives false.
TEST(Core, WindowMessagesFromAnyThread) {
  Builder b;
  b.setup(open_main);
  RunningShell shell(std::move(b), test_context({}));
  auto w = *shell.handle().get_window("main");
  // From this (non-main) thread: messages are posted, queries wait.
  ASSERT_TRUE(w.hide());
  EXPECT_EQ(w.is_visible(), false);
  ASSERT_TRUE(w.minimize());
  ASSERT_TRUE(w.unminimize());
  ASSERT_TRUE(w.show());
  ASSERT_TRUE(w.set_focus());
  EXPECT_EQ(w.is_focused(), true);
  ASSERT_TRUE(w.set_title("Mail"));
  EXPECT_EQ(w.title(), "Mail");
  ASSERT_TRUE(w.navigate("https://example.test/x"));
  EXPECT_EQ(w.url(), "https://example.test/x");
  ASSERT_TRUE(w.eval("1+1"));
  ASSERT_TRUE(w.paste_plain_text());
  // eval and paste_plain_text have no query that would wait for them, so this waits before the
  // snapshot.
  shell.headless->run_sync([] {});
  auto s = *shell.headless->window("main");
  EXPECT_EQ(s.evaluated.back(), "1+1");
  EXPECT_EQ(s.plain_pastes, 1);

  auto again = shell.handle().create_window(main_window());
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().kind, Error::Kind::WindowExists);
  EXPECT_FALSE(shell.handle().get_window("nope"));
  // Makes the next creation fail. The label "other" is new, so the error can't be a taken label
  // and must be the injected text.
  shell.headless->fail_window_creation("no display");
  auto failed = shell.handle().create_window([] {
    auto a = main_window();
    a.label = "other";
    return a;
  }());
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().text(), "no display");
}

// The page names no window: the commands act on the one it calls from. The granted list leaves out
// plugin:window|title, which the last check needs.
TEST(Core, CoreCommandsActOnTheCallingWindow) {
  Builder b;
  b.setup(open_main);
  RunningShell shell(std::move(b),
                     test_context({"plugin:window|start_dragging", "plugin:window|is_visible", "plugin:app|version",
                                   "plugin:window|set_badge_count", "plugin:window|inner_size",
                                   "plugin:window|outer_position", "plugin:window|is_maximized",
                                   "plugin:window|is_fullscreen", "plugin:window|is_minimized"}));
  auto* h = shell.headless;
  EXPECT_TRUE(h->simulate_page_call("main", "plugin:window|start_dragging", {}).ok);
  EXPECT_EQ(h->window("main")->drags, 1);
  EXPECT_EQ(h->simulate_page_call("main", "plugin:window|is_visible", {}).value, true);
  EXPECT_EQ(h->simulate_page_call("main", "plugin:app|version", {}).value, "0.1.8");
  EXPECT_TRUE(h->simulate_page_call("main", "plugin:window|set_badge_count", {{"count", 3}}).ok);
  h->simulate_geometry("main", {10, 20, 640, 480, true, false, true});
  const std::pair<std::string, nlohmann::json> reads[] = {
      {"inner_size", {{"width", 640}, {"height", 480}}},
      {"outer_position", {{"x", 10}, {"y", 20}}},
      {"is_maximized", true},
      {"is_fullscreen", false},
      {"is_minimized", false},
  };
  for (const auto& [command, value] : reads)
    EXPECT_EQ(h->simulate_page_call("main", "plugin:window|" + command, {}).value, value) << command;
  // Not granted: refused, even though the shell has it.
  EXPECT_EQ(h->simulate_page_call("main", "plugin:window|title", {}).value,
            "command plugin:window|title is not allowed here");
}

// Follows a menu from setup to the toolkit and the run events from start to exit. seen has no
// lock: it is written while the loop runs and read after the loop's thread is joined.
TEST(Core, MenusAndRunEvents) {
  std::vector<std::string> seen;
  Builder b;
  b.setup([&](AppHandle& app) -> tl::expected<void, std::string> {
    Menu menu = Menu::default_menu("Korvane");
    for (auto& top : menu.items) {
      if (!top.is_submenu() || top.text != "Edit") continue;
      auto item = MenuEntry::item("paste-plain", "Paste and Match Style", true, "Alt+Shift+CmdOrCtrl+V");
      if (!item) return tl::unexpected(item.error().text());
      // Entries 0 to 5 are Undo, Redo, a separator, Cut, Copy and Paste, so 6 is right after Paste
      // and moves Select All to 7.
      if (auto done = top.insert(std::move(*item), 6); !done) return tl::unexpected(done.error().text());
    }
    if (auto done = app.set_menu(std::move(menu)); !done) return tl::unexpected(done.error().text());
    app.on_menu_event([&](AppHandle&, const MenuEvent& e) { seen.push_back("menu " + e.id); });
    return open_main(app);
  });
  std::promise<void> exited;
  RunningShell shell(std::move(b), test_context({}), [&](AppHandle&, const RunEvent& e) {
    switch (e.kind) {
      case RunEvent::Kind::Ready: seen.push_back("ready"); break;
      case RunEvent::Kind::Opened: seen.push_back("opened " + nlohmann::json(e.urls).dump()); break;
      case RunEvent::Kind::Reopen: seen.push_back("reopen"); break;
      case RunEvent::Kind::Exit: seen.push_back("exit " + std::to_string(e.exit_code)); break;
    }
  });
  auto menu = shell.headless->menu();
  ASSERT_TRUE(menu);
  const auto& edit = menu->items[1];
  ASSERT_EQ(edit.text, "Edit");
  std::vector<std::string> texts;
  // A separator has no text of its own; "-" marks it so its place in the list is checked too.
  for (auto& e : edit.items) texts.push_back(e.kind == MenuEntry::Kind::Predefined && e.text.empty() ? "-" : e.text);
  EXPECT_EQ(texts, (std::vector<std::string>{"Undo", "Redo", "-", "Cut", "Copy", "Paste", "Paste and Match Style",
                                             "Select All"}));
  EXPECT_EQ(edit.items[6].accelerator->gtk_text(), "<Control><Alt><Shift>v");

  shell.headless->simulate_menu("paste-plain");
  shell.headless->simulate_opened({"file:///tmp/a.korvanedoc", "https://x"});
  shell.headless->simulate_reopen();
  shell.headless->simulate_exit_request(3);
  shell.headless->wait_finished();
  shell.loop.join();
  EXPECT_EQ(shell.exit_code, 3);
  EXPECT_EQ(seen, (std::vector<std::string>{"ready", "menu paste-plain",
                                            R"(opened ["file:///tmp/a.korvanedoc","https://x"])", "reopen", "exit 3"}));
}

// No exit is requested here; wait_finished would block if a failed setup left the loop running.
// The exit code 1 tells the caller that the start failed.
TEST(Core, SetupFailureEndsTheLoop) {
  Builder b;
  b.setup([](AppHandle&) -> tl::expected<void, std::string> { return tl::unexpected(std::string("no menu")); });
  RunningShell shell(std::move(b), test_context({}));
  shell.headless->wait_finished();
  shell.loop.join();
  EXPECT_EQ(shell.exit_code, 1);
}

// Modifiers come out in a fixed order and a letter key in upper case: "Alt+Shift+CmdOrCtrl+V"
// gives "Ctrl+Alt+Shift+V".
TEST(Accelerator, Parse) {
  struct Case {
    std::string text;
    std::string canonical;  // empty: an error
  };
  // "+" is both separator and key. "Ctrl++" ends in the plus key and is kept; "Ctrl+" has nothing
  // after the separator, "Ctrl+Shift" has no key and "Ctrl+A+B" has two, so they are errors.
  const Case cases[] = {
      {"Alt+Shift+CmdOrCtrl+V", "Ctrl+Alt+Shift+V"},
      {"CommandOrControl+q", "Ctrl+Q"},
      {"Super+F11", "Super+F11"},
      {"Ctrl++", "Ctrl++"},
      {"Shift+Delete", "Shift+Delete"},
      {"", ""},
      {"Ctrl+", ""},
      {"Ctrl+Shift", ""},
      {"Ctrl+A+B", ""},
      {"Ctrl++A", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto a = Accelerator::parse(c.text);
    if (c.canonical.empty()) {
      EXPECT_FALSE(a);
    } else {
      ASSERT_TRUE(a);
      EXPECT_EQ(a->text(), c.canonical);
    }
  }
}

// The position may equal the number of entries, which appends, but not go past it. The size is
// read again for the second call, as the first insert made it one larger.
TEST(Menu, InsertPositions) {
  auto edit = Menu::default_menu("K").items[1];
  EXPECT_TRUE(edit.insert(MenuEntry::of(PredefinedItem::Separator), edit.items.size()));
  auto past = edit.insert(MenuEntry::of(PredefinedItem::Separator), edit.items.size() + 1);
  ASSERT_FALSE(past);
  EXPECT_EQ(past.error().kind, Error::Kind::InvalidArgument);
  auto item = *MenuEntry::item("x", "X", true);
  EXPECT_FALSE(item.insert(MenuEntry::of(PredefinedItem::Copy), 0));
}

}  // namespace
}  // namespace korvane_platform::shell

namespace korvane_platform::shell {
namespace {

// Stored assets are Brotli data and are unpacked when served, so the test packs its own page and
// expects the plain bytes back.
TEST(Core, LocalPagesAreServedFromTheAssetsAndCountAsLocal) {
  const std::string page = "<!doctype html><meta charset=\"utf-8\"><title>Korvane</title>\n";
  // The buffer gets the worst-case size first. size goes in as the capacity and comes back as the
  // packed length, to which the vector is then cut.
  std::vector<std::uint8_t> compressed(BrotliEncoderMaxCompressedSize(page.size()));
  std::size_t size = compressed.size();
  ASSERT_TRUE(BrotliEncoderCompress(BROTLI_DEFAULT_QUALITY, 22, BROTLI_MODE_TEXT, page.size(),
                                    reinterpret_cast<const std::uint8_t*>(page.data()), &size, compressed.data()));
  compressed.resize(size);
  // Not a valid Brotli stream: it has to be answered like a missing file, not with the raw bytes.
  const std::uint8_t broken[] = {1, 2, 3};

  Context context = testing::test_context({"drive_status"});
  // Asset gets a pointer and a length, so the buffers have to outlive the shell; compressed and
  // broken are declared before it and are destroyed after it.
  context.assets = std::make_unique<std::map<std::string, Asset>>();
  (*context.assets)["/index.html"] = Asset{compressed.data(), compressed.size()};
  (*context.assets)["/broken.js"] = Asset{broken, sizeof broken};
  Builder b;
  b.invoke_handler([](Invocation& call) {
    call.responder.resolve("local");
    return true;
  });
  b.setup([](AppHandle& app) -> tl::expected<void, std::string> {
    WindowAttributes a;
    a.label = "main";
    a.url = std::string(LOCAL_ORIGIN) + "/index.html";
    if (!app.create_window(a)) return tl::unexpected(std::string("no window"));
    return {};
  });
  testing::RunningShell shell(std::move(b), std::move(context));
  auto index = shell.headless->local_asset("/");
  ASSERT_TRUE(index);
  EXPECT_EQ(index->bytes, page);
  EXPECT_EQ(index->content_type, "text/html");
  EXPECT_FALSE(shell.headless->local_asset("/broken.js"));
  EXPECT_FALSE(shell.headless->local_asset("/missing.css"));
  EXPECT_EQ(shell.headless->simulate_page_call("main", "drive_status", {}).value, "local");
  // An address that only starts like the local origin is not local.
  shell.headless->simulate_navigation("main", std::string(LOCAL_ORIGIN) + ".evil.test/");
  EXPECT_FALSE(shell.headless->simulate_page_call("main", "drive_status", {}).ok);
}

}  // namespace
}  // namespace korvane_platform::shell

namespace korvane_platform::shell {
namespace {

// Threads (the update thread, the single-instance server) keep handles
// beyond the program's end; those must do nothing rather than crash.
TEST(Core, HandlesOutliveTheApplication) {
  // Two stages are checked. After stop() the loop is over but the shell still exists, so a query
  // gets an error instead of waiting; after reset() the shell is gone too, and lookups come back
  // empty.
  Builder b;
  b.setup([](AppHandle& app) -> tl::expected<void, std::string> {
    WindowAttributes a;
    a.label = "main";
    a.url = "https://example.test/";
    if (!app.create_window(a)) return tl::unexpected(std::string("no window"));
    return {};
  });
  auto shell = std::make_unique<testing::RunningShell>(std::move(b), testing::test_context({}));
  AppHandle app = shell->handle();
  Window main = *app.get_window("main");
  shell->stop();
  // The loop has ended: queries from this thread can't be answered.
  EXPECT_EQ(main.is_visible().error().text(), "the event loop is not running");
  shell.reset();
  EXPECT_FALSE(app.get_window("main"));
  EXPECT_TRUE(app.windows().empty());
  EXPECT_EQ(main.show().error().kind, Error::Kind::WindowNotFound);
  EXPECT_FALSE(app.create_window(WindowAttributes{}));
  // There is nothing to assert for these two calls: getting past them is the test.
  app.emit("late", nullptr);
  app.exit(0);
  EXPECT_EQ(app.config().identifier, "");
}

}  // namespace
}  // namespace korvane_platform::shell
