// korvane-desktop's start-up, pointed at a given web app address, ending
// once its main window's page is shown (benchmark helper).
#include <functional>
#include <memory>

#include <glib.h>
#include <korvane_platform/shell/gtk.h>

#include "lib.h"
#include "loaded_probe.h"

namespace shell = korvane_platform::shell;

int main(int argc, char** argv) {
  if (argc < 2) return 2;
  const std::string url = argv[1];
  korvane_desktop_lib::Options options;
  options.app_url = url;
  options.args = std::vector<std::string>{argv[0]};
  options.deep_link.register_at_start = false;
  shell::GtkBackend* gtk = nullptr;
  options.backend = [&gtk]() -> tl::expected<std::unique_ptr<shell::Backend>, std::string> {
    auto backend = shell::GtkBackend::create();
    if (!backend) return tl::make_unexpected(backend.error());
    gtk = backend->get();
    return std::unique_ptr<shell::Backend>(std::move(*backend));
  };
  auto hooks = korvane_desktop_lib::drive_hooks::defaults();
  hooks.keep_finder_current = [&gtk, url](shell::AppHandle& app) {
    auto probe = std::make_shared<std::function<void()>>();
    // Asked again from the main loop, never from inside an answer: before
    // the main window exists the answer comes at once.
    static auto again = [](std::shared_ptr<std::function<void()>> p) {
      g_idle_add_once([](gpointer data) {
        auto* held = static_cast<std::shared_ptr<std::function<void()>>*>(data);
        auto fn = *held;
        delete held;
        (*fn)();
      }, new std::shared_ptr<std::function<void()>>(std::move(p)));
    };
    *probe = [&gtk, url, probe] {
      gtk->evaluate_script("main", korvane_bench::loaded_script(url), [probe](shell::ScriptResult r) {
        if (r && *r == "true") korvane_bench::report_and_end();
        again(probe);
      });
    };
    app.run_on_main_thread([probe] { again(probe); });
  };
  options.drive = hooks;
  return korvane_desktop_lib::run_with(std::move(options));
}
