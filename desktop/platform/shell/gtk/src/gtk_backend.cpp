/*
 * Puts shell windows on the screen with GTK and WebKit and carries events between them and the
 * host interfaces. The backend and its windows share one State, which holds the web context, the
 * main loop, the live windows by label and a locked task queue; apart from that queue it belongs
 * to the main thread. A page call comes in through on_message under a fresh id, goes to the host,
 * and returns through reply_to_page if its document is still showing. Host hooks called from GLib
 * callbacks run inside guarded. Downloads find their window again by serial, because it may close
 * before they end.
 */
#include "korvane_platform/shell/gtk.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <deque>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>

#include <cairo.h>
#include <glib-unix.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include "korvane_platform/shell/page_api.h"

namespace korvane_platform::shell {

namespace {

// Our hooks run inside GLib's signal emissions and sources. An exception
// must never unwind through those C frames: it would leave GLib's emission
// state half-done, and a later emission (a window's destruction) crashes.
// What throws is logged and `fallback` answers for it: for a decision that
// is the refusal.
template <class R, class F>
R guarded(const char* what, R fallback, F&& f) noexcept {
  // The return type is that of the fallback, so the value of f must convert to it. A failing hook
  // therefore looks to the caller like an ordinary answer, and the log line is the only trace of
  // the exception.
  try {
    return std::forward<F>(f)();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "korvane shell: %s failed: %s\n", what, e.what());
  } catch (...) {
    std::fprintf(stderr, "korvane shell: %s failed\n", what);
  }
  return fallback;
}

// The form for hooks without an answer. It lends them a dummy true so that both forms share one
// set of catch blocks.
template <class F>
void guarded(const char* what, F&& f) noexcept {
  guarded(what, true, [&f] {
    std::forward<F>(f)();
    return true;
  });
}

// Accelerator text in GTK's form -> key and modifiers; none when unparsable.
std::optional<std::pair<guint, GdkModifierType>> gtk_accelerator(const Accelerator& accelerator) {
  guint key = 0;
  GdkModifierType mods{};
  // GTK reports text it can't parse by setting the key to 0, which is why the key is tested and
  // not a return value.
  gtk_accelerator_parse(accelerator.gtk_text().c_str(), &key, &mods);
  if (key == 0) return std::nullopt;
  return std::make_pair(key, mods);
}

// What the predefined items do, and the keys they show.
struct PredefinedInfo {
  const char* keys;  // GTK accelerator text; null: none
  // Editing keys are only shown: the web view handles them itself, so a
  // page that handles the key (an editor's own undo) still gets it.
  bool bind;
};

// The break cases share the empty answer at the end: no keys to show and nothing to bind. With
// bind false, add_entry puts the keys on the label only, so press_keys finds nothing for them.
PredefinedInfo predefined_info(PredefinedItem item) {
  switch (item) {
    case PredefinedItem::Undo: return {"<Control>z", false};
    case PredefinedItem::Redo: return {"<Control><Shift>z", false};
    case PredefinedItem::Cut: return {"<Control>x", false};
    case PredefinedItem::Copy: return {"<Control>c", false};
    case PredefinedItem::Paste: return {"<Control>v", false};
    case PredefinedItem::SelectAll: return {"<Control>a", false};
    case PredefinedItem::CloseWindow: return {"<Control>w", true};
    case PredefinedItem::Quit: return {"<Control>q", true};
    case PredefinedItem::Fullscreen: return {"F11", true};
    case PredefinedItem::Separator:
    case PredefinedItem::Minimize:
    case PredefinedItem::Maximize: break;
  }
  return {nullptr, false};
}

// A file name the server suggested, reduced to one harmless path component.
std::string safe_file_name(const char* suggested) {
  std::string name = suggested ? suggested : "";
  // Everything up to the last slash goes, so "../../notes.txt" becomes "notes.txt". A name that
  // ends in a slash becomes empty and falls to the default below, as do "." and "..", which name
  // folders.
  if (auto slash = name.find_last_of('/'); slash != std::string::npos) name = name.substr(slash + 1);
  if (name.empty() || name == "." || name == "..") name = "download";
  return name;
}

std::filesystem::path download_folder() {
  // GLib gives null when no download folder is configured for the user; the home folder's
  // "Downloads" stands in then.
  if (const char* dir = g_get_user_special_dir(G_USER_DIRECTORY_DOWNLOAD)) return dir;
  return std::filesystem::path(g_get_home_dir()) / "Downloads";
}

// The user's download folder, made as a browser makes it when a fresh home
// has none; the reason when it can't be.
std::optional<std::string> make_download_folder(const std::filesystem::path& folder) {
  // A folder that exists already counts as success, so this can run before each download.
  if (g_mkdir_with_parents(folder.c_str(), 0755) == 0) return std::nullopt;
  return "couldn't make " + folder.string() + ": " + std::strerror(errno);
}

// "name.ext", then "name (1).ext", ... : the first that does not exist.
std::string free_path(const std::filesystem::path& folder, const std::string& name) {
  std::filesystem::path candidate = folder / name;
  std::error_code ec;
  // The error code overload keeps a folder that can't be read from throwing; such a failure counts
  // as "does not exist", and the write reports the trouble later.
  if (!std::filesystem::exists(candidate, ec)) return candidate.string();
  std::filesystem::path p(name);
  // Only the last extension is split off: "report.pdf" becomes "report (1).pdf", and
  // "archive.tar.gz" becomes "archive.tar (1).gz".
  std::string stem = p.stem().string(), ext = p.extension().string();
  for (int i = 1; i < 1000; ++i) {
    candidate = folder / (stem + " (" + std::to_string(i) + ")" + ext);
    if (!std::filesystem::exists(candidate, ec)) return candidate.string();
  }
  return (folder / name).string();
}

// WebKit gives download destinations as file URIs.
std::string path_of_destination(const char* destination) {
  if (!destination) return {};
  if (g_str_has_prefix(destination, "file://")) {
    // Decodes the percent escapes, so a space in a file name comes back as a space. A URI that
    // GLib can't turn into a path gives an empty string.
    gchar* path = g_filename_from_uri(destination, nullptr, nullptr);
    std::string out = path ? path : "";
    g_free(path);
    return out;
  }
  return destination;
}

// "scheme://host:port" of an absolute address; empty when it has no host.
std::string origin_of(const std::string& url) {
  // Used to compare two addresses, not for display: GLib gives -1 for a port that isn't written,
  // and that number goes into the text. Two addresses without a port still compare equal when
  // scheme and host match.
  GUri* uri = g_uri_parse(url.c_str(), G_URI_FLAGS_NONE, nullptr);
  if (!uri) return {};
  std::string origin;
  if (const char* host = g_uri_get_host(uri); host && *host)
    origin = std::string(g_uri_get_scheme(uri)) + "://" + host + ":" + std::to_string(g_uri_get_port(uri));
  g_uri_unref(uri);
  return origin;
}

// The cookie file in a 0700 storage folder, made 0600 before WebKit opens
// it (SQLite's journals take the file's mode).
tl::expected<std::string, std::string> cookie_file(const std::filesystem::path& storage) {
  std::error_code ec;
  std::filesystem::create_directories(storage, ec);
  if (ec) return tl::unexpected("couldn't make " + storage.string() + ": " + ec.message());
  ::chmod(storage.c_str(), 0700);
  std::string path = (storage / "cookies.sqlite").string();
  // Without O_TRUNC the cookies of earlier runs stay. O_NOFOLLOW makes the open fail when the last
  // component is a symbolic link, so neither the mode change nor the cookies land in some other
  // file.
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return tl::unexpected("couldn't open " + path + ": " + std::strerror(errno));
  // The mode given to open applies only to a file it creates; this also narrows one that was there
  // with wider permissions.
  bool owned = ::fchmod(fd, 0600) == 0;
  ::close(fd);
  if (!owned) return tl::unexpected("couldn't protect " + path + ": " + std::strerror(errno));
  return path;
}

// A cairo surface's pixels as straight (not premultiplied) RGBA.
Image image_of(cairo_surface_t* surface) {
  Image image;
  int width = 0, height = 0;
  if (cairo_surface_get_type(surface) == CAIRO_SURFACE_TYPE_IMAGE) {
    width = cairo_image_surface_get_width(surface);
    height = cairo_image_surface_get_height(surface);
  } else {
    // Only image surfaces can be asked for their size. For another kind, the clip of a fresh
    // context covers the whole surface, so its extents give the width and height.
    double x1 = 0, y1 = 0, x2 = 0, y2 = 0;
    cairo_t* probe = cairo_create(surface);
    cairo_clip_extents(probe, &x1, &y1, &x2, &y2);
    cairo_destroy(probe);
    width = static_cast<int>(x2 - x1);
    height = static_cast<int>(y2 - y1);
  }
  if (width <= 0 || height <= 0) return image;
  // Painting into a fresh ARGB32 surface gives one known pixel layout whatever the source was, and
  // leaves the source untouched.
  cairo_surface_t* copy = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, width, height);
  cairo_t* cr = cairo_create(copy);
  cairo_set_source_surface(cr, surface, 0, 0);
  // SOURCE replaces the target's pixels together with their alpha instead of blending over them.
  cairo_set_operator(cr, CAIRO_OPERATOR_SOURCE);
  cairo_paint(cr);
  cairo_destroy(cr);
  cairo_surface_flush(copy);
  image.width = width;
  image.height = height;
  image.rgba.resize(static_cast<std::size_t>(width) * height * 4);
  const unsigned char* data = cairo_image_surface_get_data(copy);
  int stride = cairo_image_surface_get_stride(copy);
  for (int y = 0; y < height; ++y) {
    // Rows are reached through the stride because cairo may pad them. A pixel is read as one
    // native 32-bit number with alpha in the top byte, so the shifts below hold on either byte
    // order.
    const auto* row = reinterpret_cast<const std::uint32_t*>(data + static_cast<std::ptrdiff_t>(y) * stride);
    for (int x = 0; x < width; ++x) {
      std::uint32_t px = row[x];
      unsigned a = px >> 24, r = (px >> 16) & 0xff, g = (px >> 8) & 0xff, b = px & 0xff;
      // Cairo stores colours multiplied by alpha. At alpha 128 a stored red of 64 becomes 64 * 255
      // / 128 = 127. Alpha 255 needs no change, and alpha 0 would divide by zero.
      if (a != 0 && a != 255) {
        r = r * 255 / a;
        g = g * 255 / a;
        b = b * 255 / a;
      }
      std::uint8_t* out = &image.rgba[(static_cast<std::size_t>(y) * width + x) * 4];
      out[0] = static_cast<std::uint8_t>(r);
      out[1] = static_cast<std::uint8_t>(g);
      out[2] = static_cast<std::uint8_t>(b);
      out[3] = static_cast<std::uint8_t>(a);
    }
  }
  cairo_surface_destroy(copy);
  return image;
}

}  // namespace

// Reverses image_of's conversion, then lets cairo write the PNG into a string. The size check
// comes first because the loops index rgba from width and height alone.
tl::expected<std::string, std::string> encode_png(const Image& image) {
  if (image.width <= 0 || image.height <= 0 ||
      image.rgba.size() != static_cast<std::size_t>(image.width) * image.height * 4)
    return tl::unexpected(std::string("an empty or malformed image"));
  cairo_surface_t* surface = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, image.width, image.height);
  unsigned char* data = cairo_image_surface_get_data(surface);
  int stride = cairo_image_surface_get_stride(surface);
  for (int y = 0; y < image.height; ++y) {
    auto* row = reinterpret_cast<std::uint32_t*>(data + static_cast<std::ptrdiff_t>(y) * stride);
    for (int x = 0; x < image.width; ++x) {
      const std::uint8_t* in = &image.rgba[(static_cast<std::size_t>(y) * image.width + x) * 4];
      std::uint32_t a = in[3];
      // Back to multiplied colours, rounding down: red 127 at alpha 128 gives 127 * 128 / 255 =
      // 63. A translucent pixel that went through image_of can therefore come back one step
      // darker, here 63 where 64 was.
      std::uint32_t r = in[0] * a / 255, g = in[1] * a / 255, b = in[2] * a / 255;
      row[x] = (a << 24) | (r << 16) | (g << 8) | b;
    }
  }
  // Cairo has to be told about pixels written behind its back before it reads the surface again.
  cairo_surface_mark_dirty(surface);
  std::string out;
  // Cairo calls this with successive pieces of the file, so it appends.
  auto writer = [](void* closure, const unsigned char* bytes, unsigned int length) -> cairo_status_t {
    static_cast<std::string*>(closure)->append(reinterpret_cast<const char*>(bytes), length);
    return CAIRO_STATUS_SUCCESS;
  };
  cairo_status_t status = cairo_surface_write_to_png_stream(surface, writer, &out);
  cairo_surface_destroy(surface);
  if (status != CAIRO_STATUS_SUCCESS) return tl::unexpected(std::string(cairo_status_to_string(status)));
  return out;
}

// -- shared state --

struct GtkBackend::State {
  // Lets a context callback, which has only the plain pointer, give a download a weak reference
  // that doesn't keep the state alive.
  std::weak_ptr<State> self;
  std::thread::id main_thread;
  BackendHost* host = nullptr;
  WebKitWebContext* context = nullptr;
  GMainLoop* loop = nullptr;
  // Set by a quit that finds no running loop; run then skips its loop and clears the flag.
  bool quit_early = false;
  // The last menu set, kept so that windows made later get it too.
  std::optional<Menu> menu;
  // Counts up and is never reset, so a serial names one window even after its label is used again.
  std::uint64_t next_serial = 1;
  // Borrowed pointers to windows still on the screen. A window puts itself in when constructed and
  // takes itself out when its widget is destroyed or its destructor runs.
  std::map<std::string, Window*> windows;  // main thread

  std::mutex mutex;  // guards the task queue
  std::deque<std::function<void()>> tasks;
  // True while an idle source is attached that hasn't yet found the queue empty; keeps post from
  // attaching one for each task.
  bool wake_pending = false;
  // Makes post drop its task: set once run returns or the backend goes, and cleared at the start
  // of run.
  bool finished = false;

  ~State() {
    if (context) g_object_unref(context);
    if (loop) g_main_loop_unref(loop);
  }

  Window* window_of_view(WebKitWebView* view);
  Window* window_by_serial(std::uint64_t serial);
};

// -- one window --

class GtkBackend::Window final : public BackendWindow {
 public:
  Window(std::shared_ptr<State> state, const WindowPlan& plan, WindowHost& host);
  ~Window() override;

  void show() override {
    if (!window_) return;
    gtk_widget_show(window_);
  }
  void hide() override {
    if (window_) gtk_widget_hide(window_);
  }
  void focus() override {
    // Presenting a minimized window would restore it: focusing doesn't.
    if (window_ && !minimized_) gtk_window_present(GTK_WINDOW(window_));
  }
  void minimize() override {
    if (window_) gtk_window_iconify(GTK_WINDOW(window_));
  }
  void unminimize() override {
    if (!window_) return;
    gtk_window_deiconify(GTK_WINDOW(window_));
    minimized_ = false;  // asked for: a focus right after may present it
  }
  bool is_focused() const override {
    return window_ && gtk_widget_get_visible(window_) && gtk_window_is_active(GTK_WINDOW(window_));
  }
  bool is_visible() const override { return window_ && gtk_widget_get_visible(window_); }
  bool is_minimized() const override { return minimized_; }
  void set_title(const std::string& title) override {
    if (window_) gtk_window_set_title(GTK_WINDOW(window_), title.c_str());
  }
  std::string title() const override {
    const char* t = window_ ? gtk_window_get_title(GTK_WINDOW(window_)) : nullptr;
    return t ? t : "";
  }
  // Success means that the load was asked for, not that it was allowed or arrived; url() changes
  // only when it commits.
  tl::expected<void, std::string> navigate(const std::string& url) override {
    if (!window_) return tl::unexpected(std::string("the window is gone"));
    if (url.empty()) return tl::unexpected(std::string("an empty address"));
    // The navigation check runs in decide-policy, as for the page's own.
    webkit_web_view_load_uri(view_, url.c_str());
    return {};
  }
  std::string url() const override { return committed_url_; }
  void evaluate_script(const std::string& script, std::function<void(ScriptResult)> done) override;
  void reply_to_page(const PageReply& reply) override;
  // GTK runs on_destroy inside this call, which clears window_ and tells the host, so a second
  // call does nothing.
  void destroy() override {
    if (window_) gtk_widget_destroy(window_);
  }
  WindowGeometry geometry() const override;
  void set_geometry(const WindowGeometry& geometry) override;
  void start_dragging() override;
  void paste_plain_text() override {
    if (window_) webkit_web_view_execute_editing_command(view_, WEBKIT_EDITING_COMMAND_PASTE_AS_PLAIN_TEXT);
  }
  void request_user_attention() override {
    if (window_ && !gtk_window_is_active(GTK_WINDOW(window_))) gtk_window_set_urgency_hint(GTK_WINDOW(window_), TRUE);
  }
  void snapshot(std::function<void(tl::expected<Image, std::string>)> done) override;

  // -- backend side --
  void install_menu(const Menu& menu);
  void page_script_result(std::function<void(ScriptResult)> done, GAsyncResult* result);
  GtkWidget* find_menu_item(const std::string& key) const;
  std::vector<std::string> menu_labels() const;
  bool press_close_button();
  bool press_keys(const std::string& accelerator);

  WindowHost& host() { return host_; }
  WebKitWebView* view() const { return view_; }
  std::uint64_t serial() const { return serial_; }
  bool alive() const { return window_ != nullptr; }

 private:
  void add_entry(GtkMenuShell* shell, const MenuEntry& entry);
  void run_predefined(PredefinedItem item);
  void disconnect();

  static gboolean on_delete(GtkWidget*, GdkEvent*, gpointer self);
  static void on_destroy(GtkWidget*, gpointer self);
  static void on_active(GObject*, GParamSpec*, gpointer self);
  static gboolean on_configure(GtkWidget*, GdkEvent*, gpointer self);
  static gboolean on_window_state(GtkWidget*, GdkEventWindowState* event, gpointer self);
  static gboolean on_button_press(GtkWidget*, GdkEventButton* event, gpointer self);
  static gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                   gpointer self);
  static GtkWidget* on_create(WebKitWebView*, WebKitNavigationAction* action, gpointer self);
  static void on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer self);
  static gboolean on_load_failed(WebKitWebView*, WebKitLoadEvent, gchar*, GError*, gpointer self);
  static void on_uri(GObject*, GParamSpec*, gpointer self);
  static void on_title(GObject*, GParamSpec*, gpointer self);
  static void on_message(WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer self);

  std::shared_ptr<State> state_;
  // Borrowed: the host must outlive the window's signals, which call it directly.
  WindowHost& host_;
  std::string label_;
  std::uint64_t serial_ = 0;
  GtkWidget* window_ = nullptr;  // null once destroyed
  GtkWidget* box_ = nullptr;
  GtkWidget* menu_bar_ = nullptr;
  // Borrowed from window_, which owns it after the constructor.
  GtkAccelGroup* accel_ = nullptr;
  WebKitWebView* view_ = nullptr;              // a reference of ours
  WebKitUserContentManager* content_ = nullptr;  // a reference of ours
  bool minimized_ = false;
  bool fullscreen_ = false;

  // The address the page that is showing was committed under. During a
  // provisional load webkit_web_view_get_uri already names the next page,
  // while the old page can still send calls.
  std::string committed_url_;
  // True from the start of a load until it commits or fails. The view's address may name the
  // coming page in that time, so on_uri ignores changes while it is set.
  bool provisional_ = false;
  // Calls of the document that is showing: our id -> the page's own id.
  // Pages count their calls from 1 again after each load, so the core gets
  // ids of ours, never reused; an answer for an earlier document finds no
  // entry and is dropped instead of settling the next page's call.
  std::map<std::uint64_t, std::uint64_t> open_calls_;
  std::uint64_t next_call_ = 1;

  // The latest mouse press, with the button, root position and time that GTK needs to begin a
  // window move later on.
  struct Press {
    guint button = 0;
    gdouble x_root = 0, y_root = 0;
    guint32 time = 0;
  };
  std::optional<Press> last_press_;
};

// Compares addresses only, so a view that is in no live window, or a null one, gives null.
GtkBackend::Window* GtkBackend::State::window_of_view(WebKitWebView* view) {
  for (auto& [label, w] : windows)
    if (w->view() == view && w->alive()) return w;
  return nullptr;
}

GtkBackend::Window* GtkBackend::State::window_by_serial(std::uint64_t serial) {
  for (auto& [label, w] : windows)
    if (w->serial() == serial && w->alive()) return w;
  return nullptr;
}

GtkBackend::Window::Window(std::shared_ptr<State> state, const WindowPlan& plan, WindowHost& host)
    : state_(std::move(state)), host_(host), label_(plan.label), serial_(state_->next_serial++) {
  // The order from here on matters: scripts and message handler before the view, the menu before
  // the size that includes its height, and the signals before the first load or show, so that no
  // early event is missed.
  window_ = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(window_), plan.title.c_str());
  gtk_window_set_resizable(GTK_WINDOW(window_), plan.resizable ? TRUE : FALSE);
  accel_ = gtk_accel_group_new();
  gtk_window_add_accel_group(GTK_WINDOW(window_), accel_);
  g_object_unref(accel_);  // the window holds it

  if (plan.transparent_title_bar) {
    // The closest GTK has: a client-side title bar that keeps the window
    // buttons and shows no title text.
    GtkWidget* bar = gtk_header_bar_new();
    gtk_header_bar_set_show_close_button(GTK_HEADER_BAR(bar), TRUE);
    gtk_header_bar_set_custom_title(GTK_HEADER_BAR(bar), gtk_label_new(""));
    gtk_widget_show_all(bar);
    gtk_window_set_titlebar(GTK_WINDOW(window_), bar);
  }
  if (plan.icon && plan.icon->rgba && plan.icon->width && plan.icon->height) {
    // The pixbuf borrows the plan's pixels without copying them and the window keeps the pixbuf,
    // so the pixels must stay valid as long as the icon is in use. They are 8-bit RGBA with rows
    // of width * 4 bytes and no padding.
    GdkPixbuf* icon = gdk_pixbuf_new_from_data(plan.icon->rgba, GDK_COLORSPACE_RGB, TRUE, 8,
                                               static_cast<int>(plan.icon->width),
                                               static_cast<int>(plan.icon->height),
                                               static_cast<int>(plan.icon->width * 4), nullptr, nullptr);
    if (icon) {
      gtk_window_set_icon(GTK_WINDOW(window_), icon);
      g_object_unref(icon);
    }
  }

  content_ = webkit_user_content_manager_new();
  // The relay first: it must listen before the page API can raise a call.
  std::string relay(relay_script());
  // The relay gets a script world of its own: it sees the same document as the page's scripts but
  // shares no variables with them, so a page can't replace its functions.
  WebKitUserScript* relay_user_script = webkit_user_script_new_for_world(
      relay.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME, WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START,
      std::string(RELAY_WORLD).c_str(), nullptr, nullptr);
  webkit_user_content_manager_add_script(content_, relay_user_script);
  webkit_user_script_unref(relay_user_script);
  // The plan's scripts run in the page's own world and in the order given, before the document's
  // scripts, and only in the top frame.
  for (const std::string& source : plan.scripts) {
    WebKitUserScript* s = webkit_user_script_new(source.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                 WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_add_script(content_, s);
    webkit_user_script_unref(s);
  }
  std::string signal = "script-message-received::" + std::string(MESSAGE_HANDLER);
  // Connected before the handler is registered, so no message can arrive without a listener. The
  // part after "::" limits the signal to this handler's name.
  g_signal_connect(content_, signal.c_str(), G_CALLBACK(on_message), this);
  // Registered for the relay's world only: page scripts don't see the handler object and have to
  // go through the relay.
  webkit_user_content_manager_register_script_message_handler_in_world(
      content_, std::string(MESSAGE_HANDLER).c_str(), std::string(RELAY_WORLD).c_str());

  WebKitSettings* settings = webkit_settings_new();
  // window.open and target=_blank must reach the new-window hook, gesture or not.
  webkit_settings_set_javascript_can_open_windows_automatically(settings, TRUE);
  view_ = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", state_->context, "user-content-manager",
                                       content_, "settings", settings, nullptr));
  g_object_unref(settings);
  // A new widget has a floating reference, which the container would otherwise take over. Sinking
  // it here gives this object its own, so view_ stays valid after GTK destroys the window.
  g_object_ref_sink(view_);
  // Dropped files go to the page: the web view hands drops to the page's
  // own drop handlers and nothing in the shell takes them first.

  g_signal_connect(view_, "decide-policy", G_CALLBACK(on_decide_policy), this);
  g_signal_connect(view_, "create", G_CALLBACK(on_create), this);
  g_signal_connect(view_, "load-changed", G_CALLBACK(on_load_changed), this);
  g_signal_connect(view_, "load-failed", G_CALLBACK(on_load_failed), this);
  g_signal_connect(view_, "notify::uri", G_CALLBACK(on_uri), this);
  g_signal_connect(view_, "notify::title", G_CALLBACK(on_title), this);
  g_signal_connect(view_, "button-press-event", G_CALLBACK(on_button_press), this);

  box_ = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
  gtk_container_add(GTK_CONTAINER(window_), box_);
  // The view is packed from the end and the menu bar from the start, so a menu bar added or
  // rebuilt later still lands above the view.
  gtk_box_pack_end(GTK_BOX(box_), GTK_WIDGET(view_), TRUE, TRUE, 0);
  if (state_->menu) install_menu(*state_->menu);

  int menu_height = 0;
  // The plan's size is that of the page, so the menu bar's natural height is added to the
  // window's. A page height of 600 under a menu bar of 25 asks for a window of 625.
  if (menu_bar_) gtk_widget_get_preferred_height(menu_bar_, nullptr, &menu_height);
  if (plan.min_inner_size)
    gtk_widget_set_size_request(GTK_WIDGET(view_), static_cast<int>(plan.min_inner_size->width),
                                static_cast<int>(plan.min_inner_size->height));
  gtk_window_set_default_size(GTK_WINDOW(window_), static_cast<int>(plan.inner_size.width),
                              static_cast<int>(plan.inner_size.height) + menu_height);

  g_signal_connect(window_, "delete-event", G_CALLBACK(on_delete), this);
  g_signal_connect(window_, "destroy", G_CALLBACK(on_destroy), this);
  g_signal_connect(window_, "notify::is-active", G_CALLBACK(on_active), this);
  g_signal_connect(window_, "configure-event", G_CALLBACK(on_configure), this);
  g_signal_connect(window_, "window-state-event", G_CALLBACK(on_window_state), this);

  // Shows the contents but not the window itself; the plan decides below whether that appears.
  gtk_widget_show_all(box_);
  // A new window with a label already in use takes over the entry, which is why the places that
  // erase it check that it still points to them.
  state_->windows[label_] = this;
  if (!plan.url.empty()) webkit_web_view_load_uri(view_, plan.url.c_str());
  if (plan.visible) {
    if (plan.focused)
      gtk_window_present(GTK_WINDOW(window_));
    else {
      // Asks the window manager not to give the window the keyboard when it appears.
      gtk_window_set_focus_on_map(GTK_WINDOW(window_), FALSE);
      gtk_widget_show(window_);
    }
  }
}

// After this no signal of the window, the view or the content manager can call back with this
// object's pointer. Menu items aren't covered: their handlers go when the window destroys the
// items.
void GtkBackend::Window::disconnect() {
  if (window_) g_signal_handlers_disconnect_by_data(window_, this);
  if (view_) g_signal_handlers_disconnect_by_data(view_, this);
  if (content_) g_signal_handlers_disconnect_by_data(content_, this);
}

GtkBackend::Window::~Window() {
  // Signals go first, so destroying the widget below doesn't report destroyed() to a host that is
  // itself letting go of the window.
  disconnect();
  auto it = state_->windows.find(label_);
  if (it != state_->windows.end() && it->second == this) state_->windows.erase(it);
  if (window_) {
    GtkWidget* w = window_;
    // Cleared before the destroy call, so that code which runs during it finds the window already
    // gone.
    window_ = nullptr;
    gtk_widget_destroy(w);
  }
  if (view_) g_object_unref(view_);
  if (content_) {
    webkit_user_content_manager_unregister_script_message_handler_in_world(
        content_, std::string(MESSAGE_HANDLER).c_str(), std::string(RELAY_WORLD).c_str());
    g_object_unref(content_);
  }
}

// -- window signals --

gboolean GtkBackend::Window::on_delete(GtkWidget*, GdkEvent*, gpointer self) {
  auto* w = static_cast<Window*>(self);
  // A close hook that throws keeps the window.
  if (guarded("the close request", false, [w] { return w->host_.close_requested(); })) w->destroy();
  return TRUE;  // we destroy it ourselves, or keep it
}

void GtkBackend::Window::on_destroy(GtkWidget*, gpointer self) {
  auto* w = static_cast<Window*>(self);
  // GTK may emit "destroy" more than once for a widget; the host must hear of it once.
  if (!w->window_) return;
  // Comes before window_ is cleared, because disconnect skips a null window and would leave its
  // handlers attached.
  w->disconnect();
  w->window_ = nullptr;
  w->menu_bar_ = nullptr;
  auto it = w->state_->windows.find(w->label_);
  if (it != w->state_->windows.end() && it->second == w) w->state_->windows.erase(it);
  // The host may free this window on a later turn; nothing touches it after.
  guarded("the window's end", [w] { w->host_.destroyed(); });
}

void GtkBackend::Window::on_active(GObject*, GParamSpec*, gpointer self) {
  auto* w = static_cast<Window*>(self);
  bool active = gtk_window_is_active(GTK_WINDOW(w->window_));
  // The request for attention ends as soon as the user is in the window.
  if (active) gtk_window_set_urgency_hint(GTK_WINDOW(w->window_), FALSE);
  guarded("the focus change", [w, active] { w->host_.focus_changed(active); });
}

gboolean GtkBackend::Window::on_configure(GtkWidget*, GdkEvent*, gpointer self) {
  auto* w = static_cast<Window*>(self);
  guarded("the geometry change", [w] { w->host_.geometry_changed(); });
  // FALSE lets GTK go on with its own handling of the event, which it needs to lay out the window.
  return FALSE;
}

gboolean GtkBackend::Window::on_window_state(GtkWidget*, GdkEventWindowState* event, gpointer self) {
  auto* w = static_cast<Window*>(self);
  w->minimized_ = (event->new_window_state & GDK_WINDOW_STATE_ICONIFIED) != 0;
  w->fullscreen_ = (event->new_window_state & GDK_WINDOW_STATE_FULLSCREEN) != 0;
  // Moves and plain resizes come through on_configure. Minimizing changes neither size nor any
  // state that geometry() reports, so it isn't passed on.
  if (event->changed_mask & (GDK_WINDOW_STATE_MAXIMIZED | GDK_WINDOW_STATE_FULLSCREEN))
    guarded("the geometry change", [w] { w->host_.geometry_changed(); });
  return FALSE;
}

gboolean GtkBackend::Window::on_button_press(GtkWidget*, GdkEventButton* event, gpointer self) {
  auto* w = static_cast<Window*>(self);
  // GDK sends double and triple clicks as extra events after the plain presses; only the plain
  // ones are kept. FALSE passes the press on to the page.
  if (event->type == GDK_BUTTON_PRESS) w->last_press_ = Press{event->button, event->x_root, event->y_root, event->time};
  return FALSE;
}

// -- web view signals --

gboolean GtkBackend::Window::on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                                              WebKitPolicyDecisionType type, gpointer self) {
  auto* w = static_cast<Window*>(self);
  if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) {
    WebKitNavigationAction* action =
        webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
    const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
    std::string url = uri ? uri : "";
    // Asked for loads started by the page and by navigate alike. The decision must be ignored
    // explicitly, since TRUE only tells WebKit that it has been dealt with.
    if (!guarded("the navigation decision", false, [w, &url] { return w->host_.navigation_requested(url); })) {
      webkit_policy_decision_ignore(decision);
      return TRUE;
    }
    return FALSE;
  }
  if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) {
    auto* response_decision = WEBKIT_RESPONSE_POLICY_DECISION(decision);
    // Frames, images and other parts of a page keep WebKit's own handling; only what would replace
    // the whole page may become a download here.
    if (!webkit_response_policy_decision_is_main_frame_main_resource(response_decision)) return FALSE;
    WebKitURIResponse* response = webkit_response_policy_decision_get_response(response_decision);
    SoupMessageHeaders* headers = webkit_uri_response_get_http_headers(response);
    const char* disposition = headers ? soup_message_headers_get_one(headers, "Content-Disposition") : nullptr;
    // Compares the ten letters of "attachment" without regard to case, so a file name parameter
    // after it doesn't matter.
    bool attachment = disposition && g_ascii_strncasecmp(disposition, "attachment", 10) == 0;
    // What the page cannot show, or what the server sends as an attachment,
    // is downloaded rather than dropped.
    if (attachment || !webkit_response_policy_decision_is_mime_type_supported(response_decision)) {
      webkit_policy_decision_download(decision);
      return TRUE;
    }
  }
  return FALSE;
}

GtkWidget* GtkBackend::Window::on_create(WebKitWebView*, WebKitNavigationAction* action, gpointer self) {
  auto* w = static_cast<Window*>(self);
  const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
  std::string url = uri ? uri : "";
  bool gesture = webkit_navigation_action_is_user_gesture(action);
  guarded("the new window request", [w, &url, gesture] { w->host_.new_window_requested(url, gesture); });
  return nullptr;  // never a window of the web view's own; window.open gets null
}

void GtkBackend::Window::on_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer self) {
  auto* w = static_cast<Window*>(self);
  if (event == WEBKIT_LOAD_STARTED) {
    w->provisional_ = true;
  } else if (event == WEBKIT_LOAD_COMMITTED) {
    // The flag, the address and the calls change together, before the host hears of the load, so a
    // host that asks for url() in its hook gets the new page. Clearing the calls makes answers
    // meant for the old document find no entry.
    w->provisional_ = false;
    const char* uri = webkit_web_view_get_uri(view);
    w->committed_url_ = uri ? uri : "";
    w->open_calls_.clear();
    guarded("the committed load", [w] { w->host_.load_committed(w->committed_url_); });
  }
}

gboolean GtkBackend::Window::on_load_failed(WebKitWebView*, WebKitLoadEvent event, gchar*, GError*, gpointer self) {
  // A failure before the commit leaves the old page showing, so its address and open calls stay. A
  // later failure has nothing to undo, as the commit has already cleared the flag.
  if (event == WEBKIT_LOAD_STARTED || event == WEBKIT_LOAD_REDIRECTED)
    static_cast<Window*>(self)->provisional_ = false;
  return FALSE;
}

void GtkBackend::Window::on_uri(GObject*, GParamSpec*, gpointer self) {
  auto* w = static_cast<Window*>(self);
  // The page's own history.pushState and fragment changes keep its origin.
  // The address also changes, before any load starts, when the program asks
  // for another page: that one is not showing yet, so a change of origin
  // waits for the commit.
  if (w->provisional_ || w->committed_url_.empty()) return;
  const char* uri = webkit_web_view_get_uri(w->view_);
  if (!uri) return;
  std::string origin = origin_of(uri);
  // The test for an empty origin matters: two addresses without a host would otherwise count as
  // the same origin. When the origin differs, the old address stays until the next commit.
  if (!origin.empty() && origin == origin_of(w->committed_url_)) w->committed_url_ = uri;
}

void GtkBackend::Window::on_title(GObject*, GParamSpec*, gpointer self) {
  auto* w = static_cast<Window*>(self);
  const char* title = webkit_web_view_get_title(w->view_);
  std::string text = title ? title : "";
  guarded("the title change", [w, &text] { w->host_.title_changed(text); });
}

void GtkBackend::Window::on_message(WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer self) {
  auto* w = static_cast<Window*>(self);
  G_GNUC_BEGIN_IGNORE_DEPRECATIONS
  JSCValue* value = webkit_javascript_result_get_js_value(result);
  G_GNUC_END_IGNORE_DEPRECATIONS
  if (!value || !jsc_value_is_string(value)) return;
  gchar* raw = jsc_value_to_string(value);
  std::string text = raw ? raw : "";
  g_free(raw);
  // Parsed without exceptions, because this runs directly under a GLib signal and outside guarded.
  // Text that isn't JSON gives a value that is no object and goes to the host unchanged.
  nlohmann::json message = nlohmann::json::parse(text, nullptr, false);
  if (message.is_object())
    if (auto id = message.find("id"); id != message.end() && id->is_number_unsigned()) {
      // If the old page used up ids 1 to 4 here, the new page's call 1 becomes 5 and the map keeps
      // 5 -> 1 for the answer. Messages without an unsigned id pass through and get no entry.
      std::uint64_t ours = w->next_call_++;
      w->open_calls_[ours] = id->get<std::uint64_t>();
      *id = ours;
      // Replacing invalid UTF-8 instead of throwing keeps an odd string in a page's call from
      // raising an exception outside guarded.
      text = message.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    }
  // A command that throws leaves its call unanswered: the core refuses it.
  guarded("a page call", [w, &text] { w->host_.page_message(text); });
}

// -- window operations --

namespace {
// Carries the callback through WebKit's C interface as a heap object; script_finished takes it
// back and frees it.
struct ScriptCall {
  std::function<void(ScriptResult)> done;
};

void script_finished(GObject* source, GAsyncResult* result, gpointer data) {
  // Takes ownership first, so the call is freed on each way out.
  std::unique_ptr<ScriptCall> call(static_cast<ScriptCall*>(data));
  GError* error = nullptr;
  JSCValue* value = webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(source), result, &error);
  if (!value) {
    std::string text = error ? error->message : "the script failed";
    if (error) g_error_free(error);
    if (call->done) guarded("a script's answer", [&] { call->done(tl::unexpected(text)); });
    return;
  }
  // Answers are JSON text, and JSON has no undefined: that becomes "null", as does a value that
  // WebKit can't write as JSON.
  std::string json = "null";
  if (!jsc_value_is_undefined(value)) {
    if (gchar* t = jsc_value_to_json(value, 0)) {
      json = t;
      g_free(t);
    }
  }
  g_object_unref(value);
  if (call->done) guarded("a script's answer", [&] { call->done(std::move(json)); });
}

struct SnapshotCall {
  std::function<void(tl::expected<Image, std::string>)> done;
};

void snapshot_finished(GObject* source, GAsyncResult* result, gpointer data) {
  std::unique_ptr<SnapshotCall> call(static_cast<SnapshotCall*>(data));
  GError* error = nullptr;
  // The caller owns the surface, and image_of only reads it, so it is destroyed right after the
  // pixels are copied.
  cairo_surface_t* surface = webkit_web_view_get_snapshot_finish(WEBKIT_WEB_VIEW(source), result, &error);
  if (!surface) {
    std::string text = error ? error->message : "no snapshot";
    if (error) g_error_free(error);
    guarded("a snapshot's answer", [&] { call->done(tl::unexpected(text)); });
    return;
  }
  Image image = image_of(surface);
  cairo_surface_destroy(surface);
  guarded("a snapshot's answer", [&] {
    // A surface without width or height gives an image without pixels, which is reported as an
    // error rather than as a picture.
    if (image.rgba.empty())
      call->done(tl::unexpected(std::string("an empty snapshot")));
    else
      call->done(std::move(image));
  });
}
}  // namespace

void GtkBackend::Window::evaluate_script(const std::string& script, std::function<void(ScriptResult)> done) {
  // A window that is gone answers during the call; otherwise the answer comes later from the main
  // loop. Callers must cope with both.
  if (!window_) {
    if (done) done(tl::unexpected(std::string("the window is gone")));
    return;
  }
  // Without a world name the script runs in the page's own world and sees its globals. The
  // explicit length means that the text needn't end at the first zero byte.
  webkit_web_view_evaluate_javascript(view_, script.data(), static_cast<gssize>(script.size()), nullptr, nullptr,
                                      nullptr, script_finished, new ScriptCall{std::move(done)});
}

void GtkBackend::Window::reply_to_page(const PageReply& reply) {
  // Only a call of the document that is showing gets its answer.
  auto it = open_calls_.find(reply.id);
  if (it == open_calls_.end()) return;
  std::uint64_t page_id = it->second;
  // The entry goes before the script runs, so a second answer with the same id is dropped.
  open_calls_.erase(it);
  // Translates back to the id that the page gave the call; the empty callback means that nobody
  // waits for the script's own result.
  evaluate_script(reply_script(page_id, reply.ok, reply.value), {});
}

void GtkBackend::Window::snapshot(std::function<void(tl::expected<Image, std::string>)> done) {
  if (!window_) {
    done(tl::unexpected(std::string("the window is gone")));
    return;
  }
  webkit_web_view_get_snapshot(view_, WEBKIT_SNAPSHOT_REGION_VISIBLE, WEBKIT_SNAPSHOT_OPTIONS_NONE, nullptr,
                               snapshot_finished, new SnapshotCall{std::move(done)});
}

WindowGeometry GtkBackend::Window::geometry() const {
  WindowGeometry g;
  if (!window_) return g;
  GtkWindow* w = GTK_WINDOW(window_);
  gtk_window_get_position(w, &g.x, &g.y);
  GtkAllocation allocation;
  gtk_widget_get_allocation(GTK_WIDGET(view_), &allocation);
  // The size reported is that of the page, without menu bar or title bar. Before the view is
  // realized its allocation means nothing yet, so the window's size is used.
  if (gtk_widget_get_realized(GTK_WIDGET(view_))) {
    g.width = allocation.width;
    g.height = allocation.height;
  } else {
    gtk_window_get_size(w, &g.width, &g.height);
  }
  g.maximized = gtk_window_is_maximized(w);
  // Taken from the last window-state event, because GTK 3 has no query for it.
  g.fullscreen = fullscreen_;
  g.decorated = gtk_window_get_decorated(w);
  return g;
}

void GtkBackend::Window::set_geometry(const WindowGeometry& g) {
  if (!window_) return;
  GtkWindow* w = GTK_WINDOW(window_);
  gtk_window_set_decorated(w, g.decorated ? TRUE : FALSE);
  gtk_window_move(w, g.x, g.y);
  // A size that isn't positive leaves the current one alone, while the position and the states
  // still apply.
  if (g.width > 0 && g.height > 0) {
    int menu_height = 0;
    if (menu_bar_) gtk_widget_get_preferred_height(menu_bar_, nullptr, &menu_height);
    // Adds the menu bar to the page height that geometry() reports for a realized view, so saving
    // and restoring doesn't shrink the page by the menu's height each time.
    gtk_window_resize(w, g.width, g.height + menu_height);
  }
  if (g.maximized)
    gtk_window_maximize(w);
  else
    gtk_window_unmaximize(w);
  if (g.fullscreen)
    gtk_window_fullscreen(w);
  else if (fullscreen_)
    gtk_window_unfullscreen(w);
}

void GtkBackend::Window::start_dragging() {
  if (!window_ || !last_press_) return;
  // The press that started it has reached the page and come back as a call;
  // the window manager moves the window from that press on.
  gtk_window_begin_move_drag(GTK_WINDOW(window_), static_cast<int>(last_press_->button),
                             static_cast<int>(last_press_->x_root), static_cast<int>(last_press_->y_root),
                             last_press_->time);
  // One press starts one drag; another call without a new press does nothing.
  last_press_.reset();
}

// -- menus --

void GtkBackend::Window::install_menu(const Menu& menu) {
  if (!window_) return;
  // Also used to replace a menu: the old bar leaves the box before the new one is packed, so there
  // is one at a time.
  if (menu_bar_) gtk_widget_destroy(menu_bar_);
  menu_bar_ = gtk_menu_bar_new();
  for (const MenuEntry& entry : menu.items) add_entry(GTK_MENU_SHELL(menu_bar_), entry);
  gtk_box_pack_start(GTK_BOX(box_), menu_bar_, FALSE, FALSE, 0);
  gtk_widget_show_all(menu_bar_);
}

// Builds one item and appends it to the given shell, calling itself for the children of a submenu.
// The "korvane-key" text stored on an item is what collect_items builds paths from and, for
// ordinary items, the id sent to the host.
void GtkBackend::Window::add_entry(GtkMenuShell* shell, const MenuEntry& entry) {
  GtkWidget* item = nullptr;
  switch (entry.kind) {
    case MenuEntry::Kind::Submenu: {
      item = gtk_menu_item_new_with_label(entry.text.c_str());
      GtkWidget* submenu = gtk_menu_new();
      // Gives the submenu the window's accelerator group, the same one its items register their
      // keys with.
      gtk_menu_set_accel_group(GTK_MENU(submenu), accel_);
      for (const MenuEntry& child : entry.items) add_entry(GTK_MENU_SHELL(submenu), child);
      gtk_menu_item_set_submenu(GTK_MENU_ITEM(item), submenu);
      g_object_set_data_full(G_OBJECT(item), "korvane-key", g_strdup(entry.text.c_str()), g_free);
      break;
    }
    case MenuEntry::Kind::Predefined: {
      if (entry.predefined == PredefinedItem::Separator) {
        item = gtk_separator_menu_item_new();
        break;
      }
      std::string text(predefined_text(entry.predefined));
      item = gtk_menu_item_new_with_label(text.c_str());
      g_object_set_data_full(G_OBJECT(item), "korvane-key", g_strdup(text.c_str()), g_free);
      // Stored one higher because a pointer of 0 reads as "no data" in GObject: an enumerator with
      // value 0 is kept as 1, and the handler below subtracts the one again.
      g_object_set_data(G_OBJECT(item), "korvane-predefined",
                        GINT_TO_POINTER(static_cast<int>(entry.predefined) + 1));
      PredefinedInfo info = predefined_info(entry.predefined);
      if (info.keys) {
        guint key = 0;
        GdkModifierType mods{};
        gtk_accelerator_parse(info.keys, &key, &mods);
        // A bound key activates the item from anywhere in the window. For the others the key is
        // only written on the label, so the press still goes to the web view.
        if (info.bind)
          gtk_widget_add_accelerator(item, "activate", accel_, key, mods, GTK_ACCEL_VISIBLE);
        else if (auto* label = gtk_bin_get_child(GTK_BIN(item)); label && GTK_IS_ACCEL_LABEL(label))
          gtk_accel_label_set_accel(GTK_ACCEL_LABEL(label), key, mods);
      }
      g_signal_connect(item, "activate", G_CALLBACK(+[](GtkMenuItem* mi, gpointer self) {
                         int kind = GPOINTER_TO_INT(g_object_get_data(G_OBJECT(mi), "korvane-predefined")) - 1;
                         auto* w = static_cast<Window*>(self);
                         guarded("a menu item", [w, kind] { w->run_predefined(static_cast<PredefinedItem>(kind)); });
                       }),
                       this);
      break;
    }
    case MenuEntry::Kind::Item: {
      item = gtk_menu_item_new_with_label(entry.text.c_str());
      gtk_widget_set_sensitive(item, entry.enabled ? TRUE : FALSE);
      g_object_set_data_full(G_OBJECT(item), "korvane-key", g_strdup(entry.id.c_str()), g_free);
      // A shortcut that GTK can't parse is left out, and the item still works by mouse.
      if (entry.accelerator)
        if (auto keys = gtk_accelerator(*entry.accelerator))
          gtk_widget_add_accelerator(item, "activate", accel_, keys->first, keys->second, GTK_ACCEL_VISIBLE);
      g_signal_connect(item, "activate", G_CALLBACK(+[](GtkMenuItem* mi, gpointer self) {
                         auto* w = static_cast<Window*>(self);
                         // The id is read from the item itself, so the handler needs no reference
                         // to the MenuEntry, which may be gone by the time of the click.
                         const char* id = static_cast<const char*>(g_object_get_data(G_OBJECT(mi), "korvane-key"));
                         if (w->state_->host && id) guarded("a menu item", [w, id] { w->state_->host->menu_activated(id); });
                       }),
                       this);
      break;
    }
  }
  gtk_menu_shell_append(shell, item);
}

void GtkBackend::Window::run_predefined(PredefinedItem item) {
  if (!window_) return;
  switch (item) {
    case PredefinedItem::Undo: webkit_web_view_execute_editing_command(view_, WEBKIT_EDITING_COMMAND_UNDO); break;
    case PredefinedItem::Redo: webkit_web_view_execute_editing_command(view_, WEBKIT_EDITING_COMMAND_REDO); break;
    case PredefinedItem::Cut: webkit_web_view_execute_editing_command(view_, WEBKIT_EDITING_COMMAND_CUT); break;
    case PredefinedItem::Copy: webkit_web_view_execute_editing_command(view_, WEBKIT_EDITING_COMMAND_COPY); break;
    case PredefinedItem::Paste: webkit_web_view_execute_editing_command(view_, WEBKIT_EDITING_COMMAND_PASTE); break;
    case PredefinedItem::SelectAll:
      webkit_web_view_execute_editing_command(view_, WEBKIT_EDITING_COMMAND_SELECT_ALL);
      break;
    // Goes the same way as the title bar's button, so the host is asked and can keep the window.
    case PredefinedItem::CloseWindow: press_close_button(); break;
    case PredefinedItem::Quit:
      // Only asks: the host decides whether quit() follows. The 0 is passed on as the argument of
      // the request.
      if (state_->host) state_->host->exit_requested(0);
      break;
    case PredefinedItem::Minimize: minimize(); break;
    case PredefinedItem::Maximize:
      // Maximize and Fullscreen are toggles: choosing one again goes back.
      if (gtk_window_is_maximized(GTK_WINDOW(window_)))
        gtk_window_unmaximize(GTK_WINDOW(window_));
      else
        gtk_window_maximize(GTK_WINDOW(window_));
      break;
    case PredefinedItem::Fullscreen:
      if (fullscreen_)
        gtk_window_unfullscreen(GTK_WINDOW(window_));
      else
        gtk_window_fullscreen(GTK_WINDOW(window_));
      break;
    case PredefinedItem::Separator: break;
  }
}

namespace {
// Walks the menu depth first, a submenu before its children. "Edit" is listed as "Edit" and its
// children get the prefix "Edit/", which makes a separator among them "Edit/-".
void collect_items(GtkWidget* shell, const std::string& prefix, std::vector<std::pair<std::string, GtkWidget*>>& out) {
  GList* children = gtk_container_get_children(GTK_CONTAINER(shell));
  for (GList* l = children; l; l = l->next) {
    auto* item = GTK_WIDGET(l->data);
    if (GTK_IS_SEPARATOR_MENU_ITEM(item)) {
      out.emplace_back(prefix + "-", item);
      continue;
    }
    const char* key = static_cast<const char*>(g_object_get_data(G_OBJECT(item), "korvane-key"));
    std::string name = prefix + (key ? key : "");
    out.emplace_back(name, item);
    if (GtkWidget* sub = gtk_menu_item_get_submenu(GTK_MENU_ITEM(item))) collect_items(sub, name + "/", out);
  }
  // Frees the list cells only; the widgets belong to the menu, and the pointers in out last as
  // long as it does.
  g_list_free(children);
}
}  // namespace

GtkWidget* GtkBackend::Window::find_menu_item(const std::string& key) const {
  if (!menu_bar_) return nullptr;
  std::vector<std::pair<std::string, GtkWidget*>> items;
  collect_items(menu_bar_, "", items);
  // Paths needn't be unique, as with two separators in one submenu; the first in menu order wins.
  for (auto& [name, item] : items)
    if (name == key) return item;
  return nullptr;
}

std::vector<std::string> GtkBackend::Window::menu_labels() const {
  std::vector<std::string> out;
  if (!menu_bar_) return out;
  std::vector<std::pair<std::string, GtkWidget*>> items;
  collect_items(menu_bar_, "", items);
  for (auto& [name, item] : items) out.push_back(name);
  return out;
}

bool GtkBackend::Window::press_close_button() {
  if (!window_) return false;
  // The same delete event the window manager sends for the close button.
  gtk_window_close(GTK_WINDOW(window_));
  // True means that the request was made; the host may still refuse and keep the window open.
  return true;
}

bool GtkBackend::Window::press_keys(const std::string& accelerator) {
  if (!window_) return false;
  auto parsed = Accelerator::parse(accelerator);
  if (!parsed) return false;
  auto keys = gtk_accelerator(*parsed);
  if (!keys) return false;
  // Asks the window's accelerator groups directly, without a key event. Keys that are only shown,
  // such as undo, are in no group and give false.
  return gtk_accel_groups_activate(G_OBJECT(window_), keys->first, keys->second);
}

// -- the backend --

namespace {
// Keeps the State alive for as long as an idle source is attached, even if the backend goes first.
struct PostedWake {
  std::shared_ptr<GtkBackend::State> state;
};

void on_download_started(WebKitWebContext*, WebKitDownload* download, gpointer data);
}  // namespace

GtkBackend::GtkBackend() : state_(std::make_shared<State>()) {}

// Sets up what the windows later share: the display, the web context, downloads and the local
// scheme. An error return after the backend was made destroys it again, which the destructors
// allow for by checking for a null context and loop.
tl::expected<std::unique_ptr<GtkBackend>, std::string> GtkBackend::create(const std::filesystem::path& storage) {
  if (!gtk_init_check(nullptr, nullptr)) return tl::unexpected(std::string("couldn't open the display"));
  std::unique_ptr<GtkBackend> backend(new GtkBackend());
  State& state = *backend->state_;
  state.self = backend->state_;
  // Recorded already here because windows may be made before run, and create_window checks the
  // thread.
  state.main_thread = std::this_thread::get_id();
  if (storage.empty()) {
    state.context = webkit_web_context_new();
  } else {
    // The web app's sign-in lives in its cookies: they must outlast a start.
    auto cookies = cookie_file(storage);
    if (!cookies) return tl::unexpected(cookies.error());
    std::string data = (storage / "data").string(), cache = (storage / "cache").string();
    WebKitWebsiteDataManager* manager = webkit_website_data_manager_new(
        "base-data-directory", data.c_str(), "base-cache-directory", cache.c_str(), nullptr);
    state.context = webkit_web_context_new_with_website_data_manager(manager);
    webkit_cookie_manager_set_persistent_storage(webkit_website_data_manager_get_cookie_manager(manager),
                                                 cookies->c_str(), WEBKIT_COOKIE_PERSISTENT_STORAGE_SQLITE);
    g_object_unref(manager);  // the context holds it
  }
  g_signal_connect(state.context, "download-started", G_CALLBACK(on_download_started), backend->state_.get());

  // The shell's own pages, served from the context's assets.
  std::string scheme(LOCAL_SCHEME);
  webkit_web_context_register_uri_scheme(
      state.context, scheme.c_str(),
      +[](WebKitURISchemeRequest* request, gpointer data) {
        auto* s = static_cast<State*>(data);
        const char* uri = webkit_uri_scheme_request_get_uri(request);
        std::string_view text = uri ? uri : "";
        // The prefix must end there or be followed by a slash; otherwise a longer host name that
        // merely begins with the same text would pass as the shell's own.
        bool ours = text.substr(0, LOCAL_ORIGIN.size()) == LOCAL_ORIGIN &&
                    (text.size() == LOCAL_ORIGIN.size() || text[LOCAL_ORIGIN.size()] == '/');
        const char* path = webkit_uri_scheme_request_get_path(request);
        std::optional<BackendHost::LocalAsset> asset;
        // An address that isn't ours, a host not yet attached, an asset that doesn't exist and a
        // host that throws all end in the same "no such page" answer.
        if (ours && s->host)
          asset = guarded("serving a local page", std::optional<BackendHost::LocalAsset>(),
                          [&] { return s->host->local_asset(path ? path : "/"); });
        if (!asset) {
          GError* error = g_error_new(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "no such page");
          webkit_uri_scheme_request_finish_error(request, error);
          g_error_free(error);
          return;
        }
        // The bytes move to the heap because WebKit reads the stream after this callback has
        // returned. GBytes deletes the string when its last user, the stream included, lets go.
        auto* held = new std::string(std::move(asset->bytes));
        GBytes* bytes = g_bytes_new_with_free_func(held->data(), held->size(),
                                                   +[](gpointer p) { delete static_cast<std::string*>(p); }, held);
        GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
        webkit_uri_scheme_request_finish(request, stream, static_cast<gint64>(g_bytes_get_size(bytes)),
                                         asset->content_type.c_str());
        g_object_unref(stream);
        g_bytes_unref(bytes);
      },
      backend->state_.get(), nullptr);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(state.context);
  // Counts the local pages as secure content, as https pages are, and the next call lets requests
  // to the scheme follow the cross-origin rules instead of failing outright.
  webkit_security_manager_register_uri_scheme_as_secure(security, scheme.c_str());
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, scheme.c_str());
  return backend;
}

GtkBackend::~GtkBackend() {
  // The download handler holds a plain pointer to the State and the context may have other owners,
  // so the handler is taken off explicitly.
  if (state_->context) g_signal_handlers_disconnect_by_data(state_->context, state_.get());
  // Declared outside the locked block so that the dropped tasks are destroyed after the mutex is
  // released: what they captured may call post while it is destroyed, which takes the same mutex.
  std::deque<std::function<void()>> left;
  {
    std::lock_guard lock(state_->mutex);
    state_->finished = true;
    left.swap(state_->tasks);
  }
}

void GtkBackend::attach(BackendHost& host) { state_->host = &host; }

tl::expected<std::unique_ptr<BackendWindow>, std::string> GtkBackend::create_window(const WindowPlan& plan,
                                                                                    WindowHost& host) {
  if (!on_main_thread()) return tl::unexpected(std::string("windows are made on the main thread"));
  return std::make_unique<Window>(state_, plan, host);
}

tl::expected<void, std::string> GtkBackend::set_menu(const Menu& menu) {
  state_->menu = menu;
  // Windows made later pick the menu up from the State in their constructor.
  for (auto& [label, w] : state_->windows) w->install_menu(menu);
  return {};
}

// Blocks until quit. Tasks posted before it are kept and run ahead of ready, because ready joins
// the end of the same queue. Tasks still queued when the loop has ended are dropped unrun.
void GtkBackend::run(std::function<void()> ready) {
  // The thread that runs the loop is the main thread from here on, whichever one called create.
  state_->main_thread = std::this_thread::get_id();
  {
    std::lock_guard lock(state_->mutex);
    // Allows a second run after an earlier one ended, when post was refusing tasks.
    state_->finished = false;
  }
  if (!state_->loop) state_->loop = g_main_loop_new(nullptr, FALSE);
  // GLib calls this from the main loop and not in signal context, so it may call the host freely.
  // It stays installed, and a second signal asks again.
  auto on_signal = +[](gpointer data) -> gboolean {
    auto* s = static_cast<State*>(data);
    if (s->host) guarded("the exit request", [s] { s->host->exit_requested(0); });
    return G_SOURCE_CONTINUE;
  };
  guint term = g_unix_signal_add(SIGTERM, on_signal, state_.get());
  guint interrupt = g_unix_signal_add(SIGINT, on_signal, state_.get());
  post(std::move(ready));
  if (!state_->quit_early) g_main_loop_run(state_->loop);
  state_->quit_early = false;
  g_source_remove(term);
  g_source_remove(interrupt);
  std::deque<std::function<void()>> left;
  {
    std::lock_guard lock(state_->mutex);
    state_->finished = true;
    left.swap(state_->tasks);
  }
}

void GtkBackend::quit() {
  // A quit before the loop runs would be lost, as GLib only stops a loop that is running; the flag
  // carries it over to run.
  if (state_->loop && g_main_loop_is_running(state_->loop))
    g_main_loop_quit(state_->loop);
  else
    state_->quit_early = true;
}

void GtkBackend::post(std::function<void()> task) {
  {
    std::lock_guard lock(state_->mutex);
    if (state_->finished) return;
    state_->tasks.push_back(std::move(task));
    // The source already attached will find this task as well, since it runs until the queue is
    // empty.
    if (state_->wake_pending) return;
    state_->wake_pending = true;
  }
  // One idle source drains the queue in order; g_source_attach is safe from any thread.
  GSource* source = g_idle_source_new();
  // Idle sources normally wait behind events and redraws; this puts posted tasks on the same level
  // as events, so a busy page doesn't hold them back.
  g_source_set_priority(source, G_PRIORITY_DEFAULT);
  g_source_set_callback(
      source,
      +[](gpointer data) -> gboolean {
        auto& state = static_cast<PostedWake*>(data)->state;
        while (true) {
          std::function<void()> next;
          {
            std::lock_guard lock(state->mutex);
            if (state->tasks.empty()) {
              // Cleared under the same lock that saw the queue empty. A post from another thread
              // either got its task in before that or finds the flag down and attaches a new
              // source, so no task is left without one.
              state->wake_pending = false;
              break;
            }
            next = std::move(state->tasks.front());
            state->tasks.pop_front();
          }
          // Runs without the lock, so a task may call post itself; what it adds runs in this same
          // pass.
          guarded("a task on the main thread", next);
        }
        return G_SOURCE_REMOVE;
      },
      new PostedWake{state_}, +[](gpointer data) { delete static_cast<PostedWake*>(data); });
  // A null context is GLib's default one, which is the one that run's loop serves.
  g_source_attach(source, nullptr);
  g_source_unref(source);
}

bool GtkBackend::on_main_thread() const { return std::this_thread::get_id() == state_->main_thread; }

void GtkBackend::snapshot(const std::string& label, std::function<void(tl::expected<Image, std::string>)> done) {
  auto it = state_->windows.find(label);
  if (it == state_->windows.end()) {
    // Answers at once, during the call, where a window that exists answers later.
    done(tl::unexpected("no window labelled \"" + label + "\""));
    return;
  }
  it->second->snapshot(std::move(done));
}

bool GtkBackend::press_close_button(const std::string& label) {
  auto it = state_->windows.find(label);
  return it != state_->windows.end() && it->second->press_close_button();
}

bool GtkBackend::activate_menu_item(const std::string& label, const std::string& key) {
  auto it = state_->windows.find(label);
  if (it == state_->windows.end()) return false;
  GtkWidget* item = it->second->find_menu_item(key);
  if (!item) return false;
  // Emits the item's "activate" signal, so the same handler runs as for a click.
  gtk_menu_item_activate(GTK_MENU_ITEM(item));
  return true;
}

std::vector<std::string> GtkBackend::menu_labels(const std::string& label) {
  auto it = state_->windows.find(label);
  return it == state_->windows.end() ? std::vector<std::string>{} : it->second->menu_labels();
}

bool GtkBackend::press_keys(const std::string& label, const std::string& accelerator) {
  auto it = state_->windows.find(label);
  return it != state_->windows.end() && it->second->press_keys(accelerator);
}

void GtkBackend::evaluate_script(const std::string& label, const std::string& script,
                                 std::function<void(ScriptResult)> done) {
  auto it = state_->windows.find(label);
  if (it == state_->windows.end()) {
    done(tl::unexpected("no window labelled \"" + label + "\""));
    return;
  }
  it->second->evaluate_script(script, std::move(done));
}

// -- downloads --

namespace {

// One download, from its start to its end, tied to the window that started
// it by serial (web views come and go; serials are never reused).
struct DownloadTrack {
  std::weak_ptr<GtkBackend::State> state;
  std::uint64_t window = 0;
  std::string url;
  bool refused = false;
  bool failed = false;
  std::string error;  // why it failed
};

// Settles where the file goes: a free path in the download folder is proposed, and the host may
// refuse it or replace it through the reference. With the window already closed nobody is asked
// and the proposal stands.
gboolean on_decide_destination(WebKitDownload* download, gchar* suggested, gpointer data) {
  auto* track = static_cast<DownloadTrack*>(data);
  auto state = track->state.lock();
  GtkBackend::Window* window = state ? state->window_by_serial(track->window) : nullptr;
  std::filesystem::path folder = download_folder();
  auto folder_failed = make_download_folder(folder);
  std::string destination = free_path(folder, safe_file_name(suggested));
  // A decision that throws is a refusal: nothing is written.
  if (window && !guarded("the download decision", false,
                         [&] { return window->host().download_requested(track->url, destination); }))
    destination.clear();
  // A failure to make the folder counts only if the host left the file in it. The download still
  // goes ahead, and on_download_failed then keeps this reason.
  if (folder_failed && std::filesystem::path(destination).parent_path() == folder) track->error = *folder_failed;
  if (destination.empty()) {
    // Cancelling makes WebKit report a failure and an end as well; the flag keeps
    // on_download_finished from passing those on to a host that said no.
    track->refused = true;
    webkit_download_cancel(download);
    return TRUE;
  }
  gchar* uri = g_filename_to_uri(destination.c_str(), nullptr, nullptr);
  if (!uri) {
    track->refused = true;
    webkit_download_cancel(download);
    return TRUE;
  }
  webkit_download_set_destination(download, uri);
  g_free(uri);
  return TRUE;
}

void on_download_failed(WebKitDownload*, GError* error, gpointer data) {
  auto* track = static_cast<DownloadTrack*>(data);
  track->failed = true;
  // The folder's own failure says more than the write that followed it.
  if (track->error.empty()) track->error = error && error->message ? error->message : "the download failed";
}

// WebKit emits "finished" after "failed" too, so this one place reports both outcomes: a path on
// success, a reason on failure.
void on_download_finished(WebKitDownload* download, gpointer data) {
  auto* track = static_cast<DownloadTrack*>(data);
  if (track->refused) return;
  auto state = track->state.lock();
  // Looked up again by serial: the window may have closed meanwhile, and a newer one with the same
  // label must not get the news.
  GtkBackend::Window* window = state ? state->window_by_serial(track->window) : nullptr;
  if (!window) return;
  std::optional<std::string> final_path;
  if (!track->failed) final_path = path_of_destination(webkit_download_get_destination(download));
  guarded("the download's end", [&] {
    window->host().download_finished(track->url, final_path, !track->failed, track->failed ? track->error : std::string());
  });
}

void on_download_started(WebKitWebContext*, WebKitDownload* download, gpointer data) {
  auto* state = static_cast<GtkBackend::State*>(data);
  GtkBackend::Window* window = state->window_of_view(webkit_download_get_web_view(download));
  if (!window) return;  // not one of our windows' downloads: the web view's defaults
  auto* track = new DownloadTrack{state->self, window->serial(), {}, false, false, {}};
  const char* uri = webkit_uri_request_get_uri(webkit_download_get_request(download));
  track->url = uri ? uri : "";
  // The download owns the track from here on, so the handlers below can use the plain pointer for
  // as long as the download can signal.
  g_object_set_data_full(G_OBJECT(download), "korvane-download", track,
                         +[](gpointer p) { delete static_cast<DownloadTrack*>(p); });
  g_signal_connect(download, "decide-destination", G_CALLBACK(on_decide_destination), track);
  g_signal_connect(download, "failed", G_CALLBACK(on_download_failed), track);
  g_signal_connect(download, "finished", G_CALLBACK(on_download_finished), track);
}

}  // namespace

}  // namespace korvane_platform::shell
