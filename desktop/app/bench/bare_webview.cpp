// The reference: a bare WebKitGTK window loading one address, ending once
// the page is shown (benchmark helper).
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <string>

#include "loaded_probe.h"

namespace {

// Lives on main's stack; the callbacks may hold a plain pointer to it because they run inside
// gtk_main.
struct Probe {
  WebKitWebView* view;
  std::string script;
};

// Declared ahead because ask and answered call each other in turn.
void ask(Probe* probe);

void answered(GObject* source, GAsyncResult* result, gpointer data) {
  auto* probe = static_cast<Probe*>(data);
  GError* error = nullptr;
  JSCValue* value = webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(source), result, &error);
  // A failed evaluation leaves value null and counts as not shown yet, as does any result that
  // isn't a boolean, so both lead to another try.
  bool shown = value && jsc_value_is_boolean(value) && jsc_value_to_boolean(value);
  if (value) g_object_unref(value);
  if (error) g_error_free(error);
  if (shown) korvane_bench::report_and_end();
  // Reached only while the page isn't shown, since report_and_end doesn't return. The idle call
  // lets the main loop run before the next question.
  g_idle_add_once([](gpointer p) { ask(static_cast<Probe*>(p)); }, probe);
}

void ask(Probe* probe) {
  webkit_web_view_evaluate_javascript(probe->view, probe->script.c_str(), -1, nullptr, nullptr, nullptr, answered,
                                      probe);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return 2;
  gtk_init(&argc, &argv);
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_default_size(GTK_WINDOW(window), 1280, 820);
  auto* view = WEBKIT_WEB_VIEW(webkit_web_view_new());
  gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view));
  webkit_web_view_load_uri(view, argv[1]);
  gtk_widget_show_all(window);
  // The script compares the address exactly, so argv[1] has to be spelled as the browser reports
  // it: a bare host without its final slash would never match.
  Probe probe{view, korvane_bench::loaded_script(argv[1])};
  ask(&probe);
  gtk_main();
  return 0;
}
