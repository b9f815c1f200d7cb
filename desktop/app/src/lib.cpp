/*
 * Assembles the desktop shell from Options and runs its event loop. run_with settles the app
 * address and the drive hooks first, because later steps read them, then registers plugins and
 * handlers on one Builder, makes the context and the backend, and builds. The builder is handed
 * setup, which starts the background threads, puts up the menu and the main window, and only then
 * turns to links and files given at launch, since they need that window. Window, run and menu
 * events come back to the small handlers here; the Exit event leads to the parked update.
 */
#include "lib.h"

#include <pthread.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <thread>

#include <korvane/settings.h>
#include <korvane_manifest/access.h>
#include <korvane_manifest/run.h>
#include <korvane_platform/foundation/file_manager.h>
#include <korvane_platform/shell/gtk.h>
#include <korvane_platform/shell/plugins/autostart.h>
#include <korvane_platform/shell/plugins/notification.h>

#include "links.h"
#include "windows.h"

namespace korvane_desktop_lib {

namespace shell = korvane_platform::shell;

namespace {

// 8 * 1024 * 1024 = 8,388,608 bytes. The error text in context_on_own_thread spells the size out
// as 8MiB, so the two change together.
constexpr std::size_t CONTEXT_STACK = 8u * 1024 * 1024;

// What the setup step needs beyond the application handle.
struct Setup {
  std::string staging_domain;
  std::function<updates::ObtainUpdater(shell::AppHandle)> updater;
  updates::Sleep sleep;
};

// Shared by context_on_own_thread and its thread through a bare pointer. It lies on the caller's
// stack, and the join there keeps it alive until make_context has finished.
struct ContextJob {
  std::function<tl::expected<shell::Context, std::string>()> make;
  std::optional<tl::expected<shell::Context, std::string>> result;
  bool panicked = false;
};

// An exception leaving a thread's start routine would end the process, so whatever make throws
// becomes the panicked flag and is reported after the join.
void* make_context(void* arg) {
  auto* job = static_cast<ContextJob*>(arg);
  try {
    job->result = job->make();
  } catch (...) {
    job->panicked = true;
  }
  return nullptr;
}

// On a thread with a large stack, joined at once: start-up stays sequential.
tl::expected<shell::Context, std::string> context_on_own_thread(
    std::function<tl::expected<shell::Context, std::string>()> make) {
  ContextJob job{std::move(make), std::nullopt, false};
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, CONTEXT_STACK);
  pthread_t thread;
  // pthread_create returns its error number instead of setting errno, hence strerror(rc) below.
  int rc = pthread_create(&thread, &attr, make_context, &job);
  pthread_attr_destroy(&attr);
  if (rc != 0) {
    std::fprintf(stderr, "unable to create thread with 8MiB stack: %s\n", std::strerror(rc));
    std::exit(1);
  }
  // Naming comes before the join, because the handle is no longer valid afterwards.
  pthread_setname_np(thread, "context");
  pthread_join(thread, nullptr);
  // Three failures end the process here: make threw, no result was stored, or the result holds an
  // error, whose text then joins the message. The function therefore returns only with a context,
  // and run_with dereferences it unchecked.
  if (job.panicked || !job.result || !*job.result) {
    std::fprintf(stderr, "creating the generated context panicked%s%s\n",
                 job.result && !*job.result ? ": " : "", job.result && !*job.result ? job.result->error().c_str() : "");
    std::exit(101);
  }
  return std::move(*job.result);
}

void sleep_for(std::chrono::seconds period) { std::this_thread::sleep_for(period); }

// The error_code overload reports a missing working folder without throwing; with none, path_of
// leaves relative arguments as they are.
std::optional<std::filesystem::path> working_folder() {
  std::error_code ec;
  auto cwd = std::filesystem::current_path(ec);
  if (ec) return std::nullopt;
  return cwd;
}

}  // namespace

void second_launch(shell::AppHandle& app, const std::vector<std::string>&, const std::string&) {
  // The files and links it names arrive as the Opened event (the shell
  // raises it for a second launch), like a double-click's.
  if (auto main = app.get_window(MAIN_LABEL)) {
    (void)main->unminimize();
    (void)main->show();
    (void)main->set_focus();
  }
}

namespace {

// Other windows close as usual. Main is only hidden, so get_window(MAIN_LABEL) can still find it
// for a second launch, a Reopen or a link.
void on_window_event(shell::Window& window, shell::WindowEvent& event) {
  if (event.kind != shell::WindowEvent::Kind::CloseRequested || window.label() != MAIN_LABEL) return;
  event.prevent_close();
  (void)window.hide();
}

void on_run_event(shell::AppHandle& app, const shell::RunEvent& event) {
  switch (event.kind) {
    case shell::RunEvent::Kind::Exit:
      updates::install_parked();
      break;
    case shell::RunEvent::Kind::Opened:
      // Each accepted link file navigates the same main window, so with several in one event the
      // last one accepted decides the page. Entries that don't parse or name no file are skipped
      // singly.
      for (const auto& text : event.urls) {
        auto url = parse_url(text);
        if (!url) continue;
        if (auto path = file_path_of(*url)) open_link_file(app, *path);
      }
      break;
    case shell::RunEvent::Kind::Reopen:
      if (auto main = app.get_window(MAIN_LABEL)) {
        (void)main->show();
        (void)main->set_focus();
      }
      break;
    default:
      break;
  }
}

// A returned error does not undo the steps before it: the update thread, for one, is detached and
// keeps running.
tl::expected<void, std::string> setup(shell::AppHandle& app, const Setup& settings) {
  // 1. Staging builds open the desktop commands to the staging domain.
  if (auto url = parse_url(app_url()); url && !url->hostname.empty() &&
                                       on_staging_domain(url->hostname, settings.staging_domain)) {
    if (!app.add_capability(korvane_manifest::access::staging_capability(settings.staging_domain)))
      return tl::make_unexpected(std::string("invalid capability"));
  }
  // 2, 3. The update and Finder refresh threads.
  if (!updates::keep_up_to_date(settings.updater(app), settings.sleep))
    return tl::make_unexpected(std::string("failed to spawn thread"));
  drive_hooks::current()->keep_finder_current(app);
  // 4. The menu.
  auto menu = menu_with_paste_plain(shell::Menu::default_menu(app.config().product_name));
  if (!menu) return tl::make_unexpected(menu.error().text());
  if (auto set = app.set_menu(std::move(*menu)); !set) return tl::make_unexpected(set.error().text());
  paste_plain_menu(app);
  // 5, 6. The main window.
  std::string address = app_url();
  if (!parse_url(address)) return tl::make_unexpected(std::string("KORVANE_URL is a URL"));
  bool hidden = false;
  // The flag counts at any position, but only as an exact match.
  for (const auto& arg : app.args()) hidden = hidden || arg == HIDDEN_ARGUMENT;
  if (auto main = app.create_window(main_window_attributes(app, address, !hidden)); !main)
    return tl::make_unexpected(main.error().text());
  // 7. Deep links opened while running.
  app.listen(shell::deep_link::OPENED_EVENT, [app](const nlohmann::json& payload) mutable {
    on_deep_links(app, payload);
  });
  // 8. Deep links given at launch: hand-over links only, never sign-in answers.
  if (auto* links = app.plugin<shell::deep_link::DeepLink>()) {
    // An address that doesn't parse is skipped on its own here, while in on_deep_links it drops
    // the whole batch.
    if (auto current = links->get_current()) {
      for (const auto& text : *current)
        if (auto url = parse_url(text)) open_handed_over(app, *url);
    }
  }
  // 9. Link files named on the command line ("--hidden" names none).
  auto folder = working_folder();
  const auto& args = app.args();
  // Entry 0 is the program's own name. The rest are all tried, and link_file_address turns away
  // names without a link-file extension before opening anything.
  for (std::size_t i = 1; i < args.size(); ++i) open_link_file(app, path_of(args[i], folder));
  return {};
}

}  // namespace

std::filesystem::path web_storage_folder() {
  return korvane_platform::foundation::data_folder() / "desktop" / "web";
}

bool on_staging_domain(std::string_view host, std::string_view staging_domain) {
  if (host == staging_domain) return true;
  // The character before the suffix must be a dot. With "test.example" (12 characters),
  // "a.test.example" (14) has its dot at index 14 - 12 - 1 = 1 and passes; "atest.example" (13)
  // has 'a' at index 0 and fails.
  return host.size() > staging_domain.size() && host.ends_with(staging_domain) &&
         host[host.size() - staging_domain.size() - 1] == '.';
}

tl::expected<shell::Menu, shell::Error> menu_with_paste_plain(shell::Menu menu) {
  for (auto& entry : menu.items) {
    // Titles are compared exactly, and a menu without an "Edit" submenu comes back unchanged. A
    // failed item or insert gives up the whole menu, which makes setup fail.
    if (!entry.is_submenu() || entry.text != "Edit") continue;
    auto item = shell::MenuEntry::item(std::string(PASTE_PLAIN_ID), std::string(PASTE_PLAIN_TEXT), true,
                                       PASTE_PLAIN_KEYS);
    if (!item) return tl::make_unexpected(item.error());
    if (auto put = entry.insert(std::move(*item), PASTE_PLAIN_POSITION); !put) return tl::make_unexpected(put.error());
  }
  return menu;
}

void paste_plain_menu(shell::AppHandle& app) {
  app.on_menu_event([](shell::AppHandle& handle, const shell::MenuEvent& event) {
    if (event.id != PASTE_PLAIN_ID) return;
    // The first window that reports focus gets the paste, popups included. A failed focus query
    // counts as not focused, and with no focused window nothing happens.
    for (const auto& window : handle.windows()) {
      if (window.is_focused().value_or(false)) {
        (void)window.paste_plain_text();
        return;
      }
    }
  });
}

int run_with(Options options) {
  // Must come before the build: setup reads app_url() for both the staging check and the main
  // window's address.
  if (options.app_url) set_app_url(*options.app_url);
  drive_hooks::install(options.drive ? std::move(*options.drive) : drive_hooks::defaults());
  auto hooks = drive_hooks::current();

  Setup settings;
  settings.staging_domain = options.staging_domain.value_or(korvane::settings::KORVANE_STAGING_DOMAIN);
  settings.updater = options.updater ? std::move(options.updater) : updates::from_shell;
  settings.sleep = options.sleep ? std::move(options.sleep) : sleep_for;

  shell::Builder builder;
  if (options.args) builder.args(std::move(*options.args));
  builder.plugin(shell::single_instance::init(
      [](shell::AppHandle& app, std::vector<std::string> args, std::string cwd) { second_launch(app, args, cwd); },
      std::move(options.single_instance)));
  builder.plugin(shell::window_state::init(std::move(options.window_state)));
  builder.plugin(shell::autostart::init());
  builder.plugin(shell::notification::init());
  builder.plugin(options.launcher ? shell::opener::init(std::move(options.launcher)) : shell::opener::init());
  // Sign-in answers carry the code: they reach the program, never a page.
  // What doesn't parse is kept from pages too.
  if (!options.deep_link.program_only)
    options.deep_link.program_only = [](std::string_view text) {
      auto url = parse_url(text);
      return !url || drive_hooks::current()->is_answer(*url);
    };
  if (options.deep_link.file_types.empty()) options.deep_link.file_types = link_file_types();
  builder.plugin(shell::deep_link::init(std::move(options.deep_link)));
  hooks->manage_status(builder);
  // Without a commands function the handler answers false for each call.
  builder.invoke_handler([hooks](shell::Invocation& call) { return hooks->commands && hooks->commands(call); });
  builder.plugin(updates::updater_plugin());
  builder.setup([settings](shell::AppHandle& app) { return setup(app, settings); });
  builder.on_window_event(on_window_event);

  auto context = context_on_own_thread(
      options.context ? std::move(options.context)
                      : [] { return korvane_manifest::run::inner(korvane_manifest::assets()); });
  // Both branches must give the same type, so the GTK backend's pointer is converted to one to the
  // base class.
  tl::expected<std::unique_ptr<shell::Backend>, std::string> backend =
      options.backend ? options.backend()
                      : shell::GtkBackend::create(web_storage_folder()).map([](auto b) { return std::unique_ptr<shell::Backend>(std::move(b)); });
  if (!backend) {
    std::fprintf(stderr, "Korvane couldn't start: %s\n", backend.error().c_str());
    return 1;
  }
  auto app = builder.build(std::move(*context), std::move(*backend));
  if (!app) {
    std::fprintf(stderr, "Korvane couldn't start: %s\n", app.error().text().c_str());
    return 1;
  }
  return app->run(on_run_event);
}

int run() { return run_with(Options{}); }

}  // namespace korvane_desktop_lib
