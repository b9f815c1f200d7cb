/*
 * Follows each web view download from request to finish, tells the page by running a script in it,
 * and keeps a short history of the finished ones. A request adds an entry to GOING, and the
 * finishing event with the same address takes it out again. A success then goes to the notice and
 * into DONE, from which finished_downloads answers. The state is global, with one mutex each for
 * GOING, DONE and the notice.
 */
#include "downloads.h"

#include <algorithm>
#include <cstdio>
#include <deque>
#include <filesystem>
#include <mutex>
#include <utility>

#include <gtk/gtk.h>
#include <nlohmann/json.hpp>

namespace korvane_desktop_lib {

namespace shell = korvane_platform::shell;

namespace {

struct Going {
  std::string url;
  std::string destination;
};

// Each list behind its own lock; the two are never held together.
std::mutex GOING_LOCK;
std::vector<Going> GOING;
std::mutex DONE_LOCK;
std::deque<std::string> DONE;

std::mutex NOTICE_LOCK;
FinishedNotice NOTICE = add_to_recent_files;

// The notice is copied under the lock and called outside it, so it may take its time or call
// set_finished_notice itself. An empty one turns announcing off.
void announce(const std::string& path) {
  FinishedNotice notice;
  {
    std::lock_guard lock(NOTICE_LOCK);
    notice = NOTICE;
  }
  if (notice) notice(path);
}

}  // namespace

// Only the file name reaches the page, not the folder it was saved in.
std::string download_event_script(const std::string& path, std::string_view state, std::string_view reason) {
  std::string name = std::filesystem::path(path).filename().string();
  nlohmann::json detail = {{"name", name}, {"state", std::string(state)}};
  if (!reason.empty()) detail["reason"] = std::string(reason);
  // JSON serves as the script's object literal, so quotes in a name can't end it early. A name
  // that isn't valid UTF-8 gets replacement characters where dump would otherwise throw.
  return "window.dispatchEvent(new CustomEvent('korvane:download', { detail: " +
         detail.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + " }))";
}

void tell_page(const shell::Window& window, std::string_view state, const std::string& path, std::string_view reason) {
  (void)window.eval(download_event_script(path, state, reason));
}

bool downloaded(shell::Window& window, shell::DownloadEvent& event) {
  std::unique_lock going(GOING_LOCK);
  if (event.kind == shell::DownloadEvent::Kind::Requested) {
    GOING.push_back({event.url, event.destination});
    tell_page(window, "started", event.destination);
    return true;
  }
  // With the same address requested twice, the first match is the older request, so finishes are
  // paired with requests in order.
  auto it = std::find_if(GOING.begin(), GOING.end(), [&](const Going& g) { return g.url == event.url; });
  // No entry means the request was never recorded or has been forgotten; nothing is told and the
  // download is left alone.
  if (it == GOING.end()) return true;
  // Moved out before erase destroys the entry, and the lock is released before the notice runs and
  // DONE_LOCK is taken.
  std::string destination = std::move(it->destination);
  GOING.erase(it);
  going.unlock();

  if (!event.success) {
    // A failure nobody can see the reason of can't be put right.
    std::string reason = event.error.empty() ? "the download failed" : event.error;
    tell_page(window, "failed", destination, reason);
    std::string line = std::filesystem::path(destination).filename().string() + ": download failed: " + reason + "\n";
    std::fputs(line.c_str(), stderr);
    return true;
  }
  tell_page(window, "done", destination);
  announce(destination);
  std::lock_guard done(DONE_LOCK);
  // Newest at the back: with 50 kept, the 51st pushes out the first.
  DONE.push_back(destination);
  while (DONE.size() > DONE_KEPT) DONE.pop_front();
  return true;
}

std::vector<std::string> finished_downloads() {
  std::lock_guard lock(DONE_LOCK);
  return {DONE.rbegin(), DONE.rend()};
}

void set_finished_notice(FinishedNotice notice) {
  std::lock_guard lock(NOTICE_LOCK);
  NOTICE = std::move(notice);
}

void add_to_recent_files(const std::string& path) {
  // Gives null for a path that isn't absolute, and then nothing is added.
  gchar* uri = g_filename_to_uri(path.c_str(), nullptr, nullptr);
  if (uri == nullptr) return;
  GtkRecentManager* recent = gtk_recent_manager_get_default();
  if (recent != nullptr) gtk_recent_manager_add_item(recent, uri);
  g_free(uri);
}

void forget_downloads() {
  {
    // The inner block releases this lock before the next one is taken.
    std::lock_guard lock(GOING_LOCK);
    GOING.clear();
  }
  std::lock_guard lock(DONE_LOCK);
  DONE.clear();
}

}  // namespace korvane_desktop_lib
