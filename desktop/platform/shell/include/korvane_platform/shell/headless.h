// A backend without a display: windows are records in memory, the loop is a
// task queue. Tests drive it from another thread: every simulate_* call runs
// its step on the main thread and waits for it, so the outcome is
// deterministic when the call returns.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "korvane_platform/shell/backend.h"

namespace korvane_platform::shell {

class HeadlessBackend;

// What a test can see of one headless window and do to it.
struct HeadlessWindowState {
  WindowPlan plan;
  std::string url;  // committed address
  std::string title;
  bool visible = false;
  bool focused = false;
  bool minimized = false;
  bool destroyed = false;
  WindowGeometry geometry;
  std::vector<std::string> history;           // every committed address
  std::vector<std::string> evaluated;         // scripts run by the program
  std::vector<PageReply> replies;             // answers to page calls
  std::vector<PageEvent> events;              // events sent to the page
  int drags = 0, plain_pastes = 0, attention_requests = 0;
};

class HeadlessBackend : public Backend {
 public:
  HeadlessBackend();
  ~HeadlessBackend() override;

  // Backend
  void attach(BackendHost& host) override;
  tl::expected<std::unique_ptr<BackendWindow>, std::string> create_window(const WindowPlan& plan,
                                                                          WindowHost& host) override;
  tl::expected<void, std::string> set_menu(const Menu& menu) override;
  void run(std::function<void()> ready) override;
  void quit() override;
  void post(std::function<void()> task) override;
  bool on_main_thread() const override;

  // -- for tests, from any thread but the main one --

  // Blocks until the loop is running and `ready` has returned.
  void wait_ready();
  // Blocks until run has returned.
  void wait_finished();
  // Runs `fn` on the main thread and waits for it.
  void run_sync(std::function<void()> fn);

  // A copy of a window's state; none when it never existed.
  std::optional<HeadlessWindowState> window(const std::string& label);
  std::vector<std::string> labels();  // open windows, in creation order
  std::optional<Menu> menu();
  // Makes window creation fail with this text (empty: succeed again).
  void fail_window_creation(std::string error);
  // Makes the program's navigations fail with this text (empty: succeed).
  void fail_navigations(std::string error);

  // A page call from the window's top frame; returns the answer.
  PageReply simulate_page_call(const std::string& label, const std::string& command,
                               const nlohmann::json& args);
  // The raw text the relay would pass on (for malformed calls); returns the
  // answer when one was given.
  std::optional<PageReply> simulate_page_message(const std::string& label, const std::string& text);
  // A navigation the page starts: asks the navigation handler, commits when
  // allowed. Returns whether it was allowed.
  bool simulate_navigation(const std::string& label, const std::string& url);
  // window.open / target=_blank, from a click of the person's unless
  // `user_gesture` says otherwise. Always refused: the page gets null.
  void simulate_new_window(const std::string& label, const std::string& url, bool user_gesture = true);
  // A download: requested (returns the destination, none when cancelled)
  // and finished.
  std::optional<std::string> simulate_download_request(const std::string& label, const std::string& url,
                                                       const std::string& proposed);
  void simulate_download_finished(const std::string& label, const std::string& url,
                                  std::optional<std::string> final_path, bool success, std::string error = {});
  void simulate_title_change(const std::string& label, const std::string& title);
  // The close button; returns whether the window closed.
  bool simulate_close_request(const std::string& label);
  void simulate_focus(const std::string& label, bool focused);
  void simulate_geometry(const std::string& label, const WindowGeometry& geometry);
  void simulate_menu(const std::string& id);
  void simulate_exit_request(int code = 0);
  void simulate_opened(const std::vector<std::string>& urls);
  void simulate_reopen();
  // What the backend would serve for a page of the shell's own origin.
  std::optional<BackendHost::LocalAsset> local_asset(const std::string& path);

 private:
  class Window;
  friend class Window;
  struct Shared;
  std::shared_ptr<Shared> shared_;
};

}  // namespace korvane_platform::shell
