// The page commands of the Drive connection and the two window commands.
#include <filesystem>
#include <string>

#include <nlohmann/json.hpp>

#include <korvane_platform/shell/plugins/opener.h>

#include "downloads.h"
#include "drive.h"
#include "drive_runner.h"
#include "mirror.h"
#include "windows.h"

namespace korvane_desktop_lib {

namespace shell = korvane_platform::shell;

namespace {

inline constexpr std::string_view NOT_OURS = "Only the service's own pages can connect a Drive.";

// A file name as text; bytes that are not UTF-8 become U+FFFD.
std::string lossy_utf8(std::string_view bytes) {
  // At each turn n is the length of the well-formed sequence at i, or 0 when there is none. A bad
  // lead, a stray continuation byte or a cut-off tail uses up one byte and gives one U+FFFD, so a
  // name ending in E2 82 ends in two of them.
  std::string out;
  std::size_t i = 0;
  auto cont = [&](std::size_t at) { return at < bytes.size() && (static_cast<unsigned char>(bytes[at]) & 0xC0) == 0x80; };
  while (i < bytes.size()) {
    unsigned char c = static_cast<unsigned char>(bytes[i]);
    std::size_t n = 0;
    if (c < 0x80) {
      n = 1;
    } else if (c >= 0xC2 && c <= 0xDF) {
      n = cont(i + 1) ? 2 : 0;
    } else if (c >= 0xE0 && c <= 0xEF) {
      unsigned char c1 = i + 1 < bytes.size() ? static_cast<unsigned char>(bytes[i + 1]) : 0;
      // After E0, a second byte below A0 would be an overlong form; after ED, one above 9F would
      // encode a surrogate. Both count as malformed.
      bool ok = cont(i + 1) && cont(i + 2) && !(c == 0xE0 && c1 < 0xA0) && !(c == 0xED && c1 > 0x9F);
      n = ok ? 3 : 0;
    } else if (c >= 0xF0 && c <= 0xF4) {
      unsigned char c1 = i + 1 < bytes.size() ? static_cast<unsigned char>(bytes[i + 1]) : 0;
      // The same for four bytes: F0 needs at least 90 to avoid an overlong form, and F4 at most 8F
      // to stay within U+10FFFF.
      bool ok = cont(i + 1) && cont(i + 2) && cont(i + 3) && !(c == 0xF0 && c1 < 0x90) && !(c == 0xF4 && c1 > 0x8F);
      n = ok ? 4 : 0;
    }
    if (n == 0) {
      out += "\xEF\xBF\xBD";
      ++i;
    } else {
      out.append(bytes.substr(i, n));
      i += n;
    }
  }
  return out;
}

void connect(shell::Invocation& call) {
  // The address is read from the calling window, not from an argument of the call, because its
  // origin decides where the sign-in goes.
  auto address = call.window.url();
  if (!address) return call.responder.reject(address.error().text());
  auto page = parse_url(*address);
  // Only our own pages may point the token exchange at their origin.
  if (!page || !is_ours(*page) || origin_of(*page) == "null") return call.responder.reject(std::string(NOT_OURS));
  std::string origin = origin_of(*page);
  // Cleared before the new attempt, so that drive_status stops reporting the previous attempt's
  // problem.
  set_drive_problem(std::nullopt);
  set_drive_from(page->pathname);
  std::string sign_in = drive::begin(origin);
  auto target = korvane_manifest::url::parse(sign_in);
  if (!target) return call.responder.reject(target.error());
  if (auto went = call.window.navigate(target->href()); !went) return call.responder.reject(went.error().text());
  call.responder.resolve(nullptr);
}

void forget(shell::Invocation& call) {
  auto origin = call.text_arg("origin");
  if (!origin) return call.responder.reject(origin.error().text());
  // The runner is signalled and the folder released before the stored records go. When
  // drive::forget fails the call is rejected, but these two steps have already taken effect.
  drive_runner::stop(*origin);
  korvane_sync_core::mirror::release(drive_runner::folder_for(*origin));
  auto forgotten = drive::forget(data_dir(call.app()), *origin);
  if (!forgotten) return call.responder.reject(forgotten.error().text);
  call.responder.resolve(nullptr);
}

void status(shell::Invocation& call) {
  auto app = call.app();
  nlohmann::json connected = nlohmann::json::array();
  for (const auto& w : drive::load(data_dir(app)).workspaces) connected.push_back(w.origin);
  drive_runner::Line line;
  // With no managed DriveStatus the answer carries a default Line. The lock covers only the copy,
  // not the building of the JSON.
  if (auto managed = app.state<DriveStatus>()) {
    std::lock_guard lock(managed->mutex);
    line = managed->line;
  }
  auto problem = drive_problem();
  nlohmann::json answer = {
      {"attention", line.attention},
      {"connected", std::move(connected)},
      {"device", drive::device_name()},
      {"finder", true},
      {"folder_sync", false},
      {"problem", problem ? nlohmann::json(*problem) : nlohmann::json(nullptr)},
      {"status", line.text},
  };
  call.responder.resolve(std::move(answer));
}

void close_window(shell::Invocation& call) {
  // For the main window this does nothing, yet the call still resolves.
  if (call.window.label() != MAIN_LABEL) (void)call.window.close();
  call.responder.resolve(nullptr);
}

void show_download(shell::Invocation& call) {
  auto name = call.text_arg("name");
  if (!name) return call.responder.reject(name.error().text());
  std::optional<std::string> found;
  // The page names a file and never gives a path, so only a path from this list can be revealed.
  // When several share a name, the newest wins.
  for (const auto& path : finished_downloads()) {  // newest first
    if (lossy_utf8(std::filesystem::path(path).filename().string()) == *name) {
      found = path;
      break;
    }
  }
  if (found) {
    if (auto* opener = call.app().plugin<shell::opener::Opener>()) (void)opener->reveal_item_in_dir(*found);
  }
  // Resolves even when no download matched or the reveal failed.
  call.responder.resolve(nullptr);
}

}  // namespace

// True means the name was known, not that the command succeeded; failures reach the page through
// the responder.
bool drive_commands(shell::Invocation& call) {
  const std::string& name = call.command;
  if (name == "drive_connect") {
    connect(call);
  } else if (name == "drive_forget") {
    forget(call);
  } else if (name == "drive_status") {
    status(call);
  } else if (name == "close_window") {
    close_window(call);
  } else if (name == "show_download") {
    show_download(call);
  } else {
    return false;
  }
  return true;
}

}  // namespace korvane_desktop_lib
