// The shell's backend on GTK 3 and WebKitGTK 4.1: one GtkWindow per shell
// window with a menu bar and a WebKitWebView, the GLib main loop, SIGTERM and
// SIGINT turned into the Exit event.
//
// Page calls reach the native message handler only through the relay, which
// lives in an isolated script world of the top frame. The access check uses
// the address of the page that is showing: taken when a load commits and
// followed through the page's own same-origin changes (history, fragments),
// never the address of a load still in progress. Answers reach only the
// document that made the call.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <tl/expected.hpp>

#include "korvane_platform/shell/backend.h"

namespace korvane_platform::shell {

class GtkBackend : public Backend {
 public:
  // Opens the display. The calling thread becomes the main thread: run and
  // every GTK call happen on it. With a storage folder, the pages' cookies
  // (a 0600 SQLite file, "cookies.sqlite") and their web storage live there
  // and outlast the program; without one they last as long as it runs.
  static tl::expected<std::unique_ptr<GtkBackend>, std::string> create(const std::filesystem::path& storage = {});
  ~GtkBackend() override;

  // Backend
  void attach(BackendHost& host) override;
  tl::expected<std::unique_ptr<BackendWindow>, std::string> create_window(const WindowPlan& plan,
                                                                          WindowHost& host) override;
  tl::expected<void, std::string> set_menu(const Menu& menu) override;
  void run(std::function<void()> ready) override;
  void quit() override;
  void post(std::function<void()> task) override;
  bool on_main_thread() const override;

  // -- what tests and tools need beyond the seam; main thread only --

  // The pixels a window's web view shows; an error when there is no such window.
  void snapshot(const std::string& label, std::function<void(tl::expected<Image, std::string>)> done);
  // The close button of a window, as the window manager sends it.
  bool press_close_button(const std::string& label);
  // A window's menu bar, depth first, as paths: a submenu by its title, an
  // item by its id, a predefined item by its text, a separator as "-"
  // ("Edit/Undo", "Edit/-", "Edit/paste-plain").
  std::vector<std::string> menu_labels(const std::string& label);
  // Activates the menu item at such a path, as a click does.
  bool activate_menu_item(const std::string& label, const std::string& path);
  // Presses a key combination ("Alt+Shift+CmdOrCtrl+V") on a window's
  // accelerators; false when none took it.
  bool press_keys(const std::string& label, const std::string& accelerator);
  // Runs a script in a window's page; `done` gets the value as JSON text.
  void evaluate_script(const std::string& label, const std::string& script, std::function<void(ScriptResult)> done);

  class Window;
  struct State;

 private:
  GtkBackend();
  std::shared_ptr<State> state_;
};

// PNG bytes of an image.
tl::expected<std::string, std::string> encode_png(const Image& image);

}  // namespace korvane_platform::shell
