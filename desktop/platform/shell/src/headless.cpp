/*
 * Plays the part of a native window system in memory: windows are records, and the main loop is a
 * task queue drained by the thread that calls run(). Windows keep their state in one shared block
 * under a mutex, from which other threads read copies. The simulate_* calls act as the user or the
 * page; they go through run_sync, so the hosts' callbacks run on the loop's thread. The block is
 * held by shared_ptr, so windows and calls in flight can outlive the backend object.
 */
#include "korvane_platform/shell/headless.h"

#include <chrono>

#include <future>

namespace korvane_platform::shell {

// One condition variable serves the loop's wait for tasks, the waits on `ready` and `finished`,
// and the wait for a page reply. That is why changes are announced with notify_all: notify_one
// could wake a waiter whose condition is still false.
struct HeadlessBackend::Shared {
  std::mutex mutex;
  std::condition_variable changed;
  std::deque<std::function<void()>> tasks;
  bool ready = false;
  // While this is set, post() and run_sync() drop their work instead of queueing it; run() clears
  // it again.
  bool finished = false;
  bool quitting = false;
  std::thread::id main_thread;
  BackendHost* host = nullptr;
  std::string creation_error;
  std::string navigation_error;
  std::optional<Menu> menu;
  // Main thread only.
  std::map<std::string, Window*> open;  // label -> live window
  // Live labels in creation order. Unlike `open` this is used under the mutex, so labels() may be
  // called from another thread.
  std::vector<std::string> order;
  std::map<std::string, HeadlessWindowState> states;  // also closed ones; guarded by mutex
};

// A window without pixels: setters change its record in `states`, getters copy from it, and calls
// to the page are only recorded. Creating and destroying one changes `open`, so both belong on the
// loop's thread.
class HeadlessBackend::Window final : public BackendWindow {
 public:
  Window(std::shared_ptr<Shared> shared, const WindowPlan& plan, WindowHost& host)
      : shared_(std::move(shared)), host_(host), label_(plan.label) {
    HeadlessWindowState s;
    s.plan = plan;
    s.title = plan.title;
    s.visible = plan.visible;
    s.focused = plan.visible && plan.focused;
    s.geometry.width = static_cast<int>(plan.inner_size.width);
    s.geometry.height = static_cast<int>(plan.inner_size.height);
    {
      std::lock_guard lock(shared_->mutex);
      shared_->states[label_] = std::move(s);
      shared_->order.push_back(label_);
    }
    // A raw pointer, so forget() has to erase it before the object dies; the destructor sees to
    // that when destroy() was never called.
    shared_->open[label_] = this;
    // The host hears load_committed from inside this constructor, before create_window has
    // returned the window to its caller.
    commit(plan.url);
  }
  ~Window() override { forget(); }

  // Runs `f` on this window's record with the mutex held. The mutex is not recursive, so `f` must
  // not call the host, another edit or anything else that locks. The plain `auto` return type
  // gives a copy, so no reference to the record leaves the lock.
  template <class F>
  auto edit(F f) {
    std::lock_guard lock(shared_->mutex);
    return f(shared_->states[label_]);
  }

  // The record is changed first and the host told after edit() has let the mutex go, so a host
  // that calls url() from load_committed gets the new address and does not deadlock.
  void commit(const std::string& url) {
    edit([&](HeadlessWindowState& s) {
      s.url = url;
      s.history.push_back(url);
    });
    host_.load_committed(url);
  }

  // Takes the window off the live lists but keeps its record, marked destroyed, so window() can
  // still report on it after it closed.
  void forget() {
    // Needed beyond saving work: if "main" is destroyed, a second "main" is created and the first
    // object is freed only then, a repeated run would erase the second window's entries.
    if (gone_) return;
    gone_ = true;
    edit([](HeadlessWindowState& s) {
      s.destroyed = true;
      s.visible = false;
      s.focused = false;
    });
    shared_->open.erase(label_);
    std::lock_guard lock(shared_->mutex);
    std::erase(shared_->order, label_);
  }

  WindowHost& host() { return host_; }

  void show() override { edit([](auto& s) { s.visible = true; }); }
  void hide() override {
    edit([](auto& s) {
      s.visible = false;
      s.focused = false;
    });
  }
  // Has no effect on a hidden or minimized window. Unlike simulate_focus it leaves the flags of
  // other windows alone and does not tell the host.
  void focus() override {
    edit([](auto& s) {
      if (s.visible && !s.minimized) s.focused = true;
    });
  }
  void minimize() override {
    edit([](auto& s) {
      s.minimized = true;
      s.focused = false;
    });
  }
  void unminimize() override { edit([](auto& s) { s.minimized = false; }); }
  // edit() is not const because it hands out a mutable record; this getter and the ones like it
  // only read through it.
  bool is_focused() const override { return const_cast<Window*>(this)->edit([](auto& s) { return s.focused; }); }
  bool is_visible() const override { return const_cast<Window*>(this)->edit([](auto& s) { return s.visible; }); }
  bool is_minimized() const override {
    return const_cast<Window*>(this)->edit([](auto& s) { return s.minimized; });
  }
  void set_title(const std::string& title) override { edit([&](auto& s) { s.title = title; }); }
  std::string title() const override { return const_cast<Window*>(this)->edit([](auto& s) { return s.title; }); }
  // A refusal by the host is not an error: the call still succeeds, and the address and history
  // stay as they were. Errors come only from an empty address or from a text set with
  // fail_navigations.
  tl::expected<void, std::string> navigate(const std::string& url) override {
    if (url.empty()) return tl::unexpected(std::string("an empty address"));
    {
      // The lock ends with this block because commit() takes the same mutex again.
      std::lock_guard lock(shared_->mutex);
      if (!shared_->navigation_error.empty()) return tl::unexpected(shared_->navigation_error);
    }
    // A navigation the program starts is still checked, as a web view does.
    if (host_.navigation_requested(url)) commit(url);
    return {};
  }
  std::string url() const override { return const_cast<Window*>(this)->edit([](auto& s) { return s.url; }); }
  // The script is recorded, not run. `done` is called before this returns, so a caller must be
  // ready for its callback at once.
  void evaluate_script(const std::string& script, std::function<void(ScriptResult)> done) override {
    edit([&](auto& s) { s.evaluated.push_back(script); });
    if (done) done(std::string("null"));
  }
  void reply_to_page(const PageReply& reply) override {
    edit([&](auto& s) { s.replies.push_back(reply); });
    shared_->changed.notify_all();  // a test may wait for an answer given later
  }
  void emit_to_page(const PageEvent& event) override { edit([&](auto& s) { s.events.push_back(event); }); }
  // The host is told last, when the label is already free, and nothing here uses the window
  // afterwards, so a host may drop the object in destroyed(). Freeing a window without this call
  // does not notify the host.
  void destroy() override {
    if (gone_) return;
    forget();
    host_.destroyed();
  }
  WindowGeometry geometry() const override {
    return const_cast<Window*>(this)->edit([](auto& s) { return s.geometry; });
  }
  void set_geometry(const WindowGeometry& g) override { edit([&](auto& s) { s.geometry = g; }); }
  void start_dragging() override { edit([](auto& s) { ++s.drags; }); }
  void paste_plain_text() override { edit([](auto& s) { ++s.plain_pastes; }); }
  void request_user_attention() override { edit([](auto& s) { ++s.attention_requests; }); }
  void snapshot(std::function<void(tl::expected<Image, std::string>)> done) override {
    done(tl::unexpected(std::string("a headless window draws nothing")));
  }

 private:
  std::shared_ptr<Shared> shared_;
  WindowHost& host_;
  std::string label_;
  bool gone_ = false;
};

HeadlessBackend::HeadlessBackend() : shared_(std::make_shared<Shared>()) {}
HeadlessBackend::~HeadlessBackend() = default;

// Sets the pointer without the mutex, so call it before other threads start using the backend.
void HeadlessBackend::attach(BackendHost& host) { shared_->host = &host; }

// Call it on the loop's thread, since the window's constructor writes `open`. The lock around the
// error check must end before that constructor runs, because it locks too.
tl::expected<std::unique_ptr<BackendWindow>, std::string> HeadlessBackend::create_window(const WindowPlan& plan,
                                                                                         WindowHost& host) {
  {
    std::lock_guard lock(shared_->mutex);
    if (!shared_->creation_error.empty()) return tl::unexpected(shared_->creation_error);
  }
  return std::make_unique<Window>(shared_, plan, host);
}

tl::expected<void, std::string> HeadlessBackend::set_menu(const Menu& menu) {
  std::lock_guard lock(shared_->mutex);
  shared_->menu = menu;
  return {};
}

// Runs the loop on the calling thread until quit(). `ready` is called before the first task, with
// this thread already marked as the main one, so run_sync inside it runs in place, while tasks it
// posts wait for the loop.
void HeadlessBackend::run(std::function<void()> ready) {
  {
    std::lock_guard lock(shared_->mutex);
    shared_->main_thread = std::this_thread::get_id();
    // Cleared at the start, so a quit() made before run() has no effect; one made from `ready`
    // onward ends the loop.
    shared_->quitting = false;
    shared_->finished = false;
  }
  ready();
  {
    std::lock_guard lock(shared_->mutex);
    shared_->ready = true;
  }
  shared_->changed.notify_all();
  while (true) {
    std::function<void()> task;
    {
      std::unique_lock lock(shared_->mutex);
      shared_->changed.wait(lock, [&] { return shared_->quitting || !shared_->tasks.empty(); });
      // An empty queue here means quitting, as the wait lets nothing else through. Tasks queued
      // before the quit still run: with three waiting, all three are taken before the loop breaks.
      if (shared_->tasks.empty()) break;
      task = std::move(shared_->tasks.front());
      shared_->tasks.pop_front();
    }
    // Called without the lock, so a task may post, quit or create windows.
    task();
  }
  std::deque<std::function<void()>> left;
  {
    std::lock_guard lock(shared_->mutex);
    // Swapped out so that the leftovers' captures are destroyed when run() returns, after the
    // mutex is free; a destructor that posts would otherwise lock it twice.
    left.swap(shared_->tasks);
    shared_->finished = true;
    shared_->ready = true;  // a failed setup still releases wait_ready
    // The default id matches no running thread, so on_main_thread() is false everywhere once the
    // loop has ended.
    shared_->main_thread = {};
  }
  shared_->changed.notify_all();
}

// From other threads the backend may be destroyed by the loop's thread as
// soon as the lock is let go: these hold the shared state themselves.
void HeadlessBackend::quit() {
  auto shared = shared_;
  {
    std::lock_guard lock(shared->mutex);
    shared->quitting = true;
  }
  shared->changed.notify_all();
}

void HeadlessBackend::post(std::function<void()> task) {
  auto shared = shared_;
  {
    std::lock_guard lock(shared->mutex);
    if (shared->finished) return;
    shared->tasks.push_back(std::move(task));
  }
  shared->changed.notify_all();
}

bool HeadlessBackend::on_main_thread() const {
  std::lock_guard lock(shared_->mutex);
  return shared_->main_thread == std::this_thread::get_id();
}

void HeadlessBackend::wait_ready() {
  std::unique_lock lock(shared_->mutex);
  shared_->changed.wait(lock, [&] { return shared_->ready; });
}

void HeadlessBackend::wait_finished() {
  std::unique_lock lock(shared_->mutex);
  shared_->changed.wait(lock, [&] { return shared_->finished; });
}

// Runs `fn` on the loop's thread and waits for it. On that thread it is called directly, as
// waiting for its own queue would never end. Before run() starts this blocks until the loop gets
// to it. After the loop has finished `fn` is skipped, so callers set their results to a fallback
// first.
void HeadlessBackend::run_sync(std::function<void()> fn) {
  if (on_main_thread()) {
    fn();
    return;
  }
  // A promise cannot be copied but std::function needs a copyable callable, so the task holds it
  // through a shared_ptr.
  auto done = std::make_shared<std::promise<void>>();
  auto future = done->get_future();
  auto shared = shared_;  // the loop may end and destroy the backend before the notify
  {
    std::lock_guard lock(shared->mutex);
    if (shared->finished) return;
    // Posting and the drain both stay behind the task queue, so `fn` runs
    // after everything that was posted before it.
    shared->tasks.push_back([fn = std::move(fn), done] {
      fn();
      done->set_value();
    });
  }
  shared->changed.notify_all();
  future.wait();
}

// Gives a copy that later changes do not touch. None means that no window ever had the label; a
// closed one is still found.
std::optional<HeadlessWindowState> HeadlessBackend::window(const std::string& label) {
  std::lock_guard lock(shared_->mutex);
  auto it = shared_->states.find(label);
  if (it == shared_->states.end()) return std::nullopt;
  return it->second;
}

std::vector<std::string> HeadlessBackend::labels() {
  std::lock_guard lock(shared_->mutex);
  return shared_->order;
}

std::optional<Menu> HeadlessBackend::menu() {
  std::lock_guard lock(shared_->mutex);
  return shared_->menu;
}

// The text stays in force for each later create_window until it is replaced; an empty one lets
// creation succeed again. fail_navigations works the same way.
void HeadlessBackend::fail_window_creation(std::string error) {
  std::lock_guard lock(shared_->mutex);
  shared_->creation_error = std::move(error);
}

void HeadlessBackend::fail_navigations(std::string error) {
  std::lock_guard lock(shared_->mutex);
  shared_->navigation_error = std::move(error);
}

std::optional<PageReply> HeadlessBackend::simulate_page_message(const std::string& label, const std::string& text) {
  std::size_t before = 0;
  run_sync([&] {
    auto it = shared_->open.find(label);
    if (it == shared_->open.end()) return;
    // Counted before the message is handed over, so that only a longer list counts as an answer:
    // with two replies before and three after, the third is returned.
    before = it->second->edit([](auto& s) { return s.replies.size(); });
    it->second->host().page_message(text);
  });
  // Answers given later (from another thread) arrive through the queue too;
  // one more turn lets posted replies land.
  run_sync([] {});
  auto s = window(label);
  if (!s || s->replies.size() <= before) return std::nullopt;
  return s->replies.back();
}

// Sends a call in the page's own message form and waits for the reply with its id, for up to 30
// seconds. Use it from a thread other than the loop's, or the wait keeps posted answers from
// running.
PageReply HeadlessBackend::simulate_page_call(const std::string& label, const std::string& command,
                                              const nlohmann::json& args) {
  // Shared by all backends in the process, so no two of these calls carry the same id.
  static std::atomic<std::uint64_t> next_id{1};
  std::uint64_t id = next_id++;
  nlohmann::json message = {{"id", id}, {"cmd", command}, {"args", args}};
  auto reply = simulate_page_message(label, message.dump());
  if (reply && reply->id == id) return *reply;
  // Look for the answer among all: it may come after other replies, or
  // later, from a command that answers on a thread of its own.
  std::optional<PageReply> found;
  std::unique_lock lock(shared_->mutex);
  // The condition runs with the mutex held, so it reads `states` directly; window() would lock
  // again. A destroyed window or an unknown label ends the wait early and gives "no answer", as
  // does the timeout.
  shared_->changed.wait_for(lock, std::chrono::seconds(30), [&] {
    auto it = shared_->states.find(label);
    if (it == shared_->states.end()) return true;
    for (auto& r : it->second.replies)
      if (r.id == id) found = r;
    return found.has_value() || it->second.destroyed;
  });
  if (found) return *found;
  return PageReply{id, false, "no answer", ""};
}

// The host decides first, and the address changes only when it agrees. The error set with
// fail_navigations is not consulted here.
bool HeadlessBackend::simulate_navigation(const std::string& label, const std::string& url) {
  bool allowed = false;
  run_sync([&] {
    auto it = shared_->open.find(label);
    if (it == shared_->open.end()) return;
    Window* w = it->second;
    allowed = w->host().navigation_requested(url);
    if (allowed) w->commit(url);
  });
  return allowed;
}

void HeadlessBackend::simulate_new_window(const std::string& label, const std::string& url, bool user_gesture) {
  run_sync([&] {
    auto it = shared_->open.find(label);
    if (it != shared_->open.end()) it->second->host().new_window_requested(url, user_gesture);
  });
}

std::optional<std::string> HeadlessBackend::simulate_download_request(const std::string& label,
                                                                      const std::string& url,
                                                                      const std::string& proposed) {
  std::optional<std::string> out;
  run_sync([&] {
    auto it = shared_->open.find(label);
    if (it == shared_->open.end()) return;
    // A copy the host can change if it takes it by reference; what it holds after the host agreed
    // is returned. A refusal or an unknown label gives none.
    std::string destination = proposed;
    if (it->second->host().download_requested(url, destination)) out = destination;
  });
  return out;
}

void HeadlessBackend::simulate_download_finished(const std::string& label, const std::string& url,
                                                 std::optional<std::string> final_path, bool success,
                                                 std::string error) {
  run_sync([&] {
    auto it = shared_->open.find(label);
    if (it != shared_->open.end()) it->second->host().download_finished(url, final_path, success, error);
  });
}

void HeadlessBackend::simulate_title_change(const std::string& label, const std::string& title) {
  run_sync([&] {
    auto it = shared_->open.find(label);
    if (it != shared_->open.end()) it->second->host().title_changed(title);
  });
}

bool HeadlessBackend::simulate_close_request(const std::string& label) {
  bool closed = false;
  run_sync([&] {
    auto it = shared_->open.find(label);
    if (it == shared_->open.end()) return;
    Window* w = it->second;
    // The host may veto, and then the window stays open. After destroy() `w` is not used again, as
    // the host may have freed it.
    if (w->host().close_requested()) {
      closed = true;
      w->destroy();
    }
  });
  return closed;
}

void HeadlessBackend::simulate_focus(const std::string& label, bool focused) {
  run_sync([&] {
    auto it = shared_->open.find(label);
    if (it == shared_->open.end()) return;
    // Gaining focus takes it from the other open windows: with "a" and "b" open, focusing "b"
    // clears the flag on "a". Losing it changes this window alone. In both cases only this
    // window's host is told.
    if (focused)
      for (auto& [l, w] : shared_->open) w->edit([&, l = l](auto& s) { s.focused = l == label; });
    else
      it->second->edit([](auto& s) { s.focused = false; });
    it->second->host().focus_changed(focused);
  });
}

void HeadlessBackend::simulate_geometry(const std::string& label, const WindowGeometry& geometry) {
  run_sync([&] {
    auto it = shared_->open.find(label);
    if (it == shared_->open.end()) return;
    // Stored before the host is told, so geometry() already gives the new values inside
    // geometry_changed.
    it->second->set_geometry(geometry);
    it->second->host().geometry_changed();
  });
}

void HeadlessBackend::simulate_menu(const std::string& id) {
  run_sync([&] {
    // The id goes to the host as given; it is not looked up in the menu kept by set_menu.
    if (shared_->host) shared_->host->menu_activated(id);
  });
}

void HeadlessBackend::simulate_exit_request(int code) {
  run_sync([&] {
    if (shared_->host) shared_->host->exit_requested(code);
  });
}

void HeadlessBackend::simulate_opened(const std::vector<std::string>& urls) {
  run_sync([&] {
    if (shared_->host) shared_->host->opened(urls);
  });
}

void HeadlessBackend::simulate_reopen() {
  run_sync([&] {
    if (shared_->host) shared_->host->reopened();
  });
}

// None can mean that the host has no such asset, that no host is attached, or that the loop has
// finished.
std::optional<BackendHost::LocalAsset> HeadlessBackend::local_asset(const std::string& path) {
  std::optional<BackendHost::LocalAsset> out;
  run_sync([&] {
    if (shared_->host) out = shared_->host->local_asset(path);
  });
  return out;
}

}  // namespace korvane_platform::shell
