/*
 * Works out the local folder of a workspace's Drive and signals the thread registered for an
 * origin to stop. Folder names come from the origin's host, reduced to characters that suit a
 * single path component. The table of active threads is shared across the process and guarded by
 * its own mutex.
 */
#include "drive_runner.h"

#include <stdlib.h>

#include <algorithm>

#include <korvane/settings.h>

#include "url.h"

namespace korvane_desktop_lib::drive_runner {
namespace {

bool is_ascii_alnum(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }

// The bytes of one UTF-8 character starting with `lead` (1 for stray bytes).
std::size_t char_length(unsigned char lead) {
  // F8 to FF are no UTF-8 leads; they fail this test and count as one byte on the next line.
  if (lead >= 0xF0 && lead <= 0xF7) return 4;
  if (lead >= 0xE0) return lead <= 0xEF ? 3 : 1;
  if (lead >= 0xC0) return 2;
  return 1;
}

std::string folder_name(std::string_view origin, std::string_view base_domain) {
  auto url = parse_url(origin);
  if (!url || url->hostname.empty()) return "Drive";
  const std::string& host = url->hostname;
  if (url->port.empty() && !base_domain.empty() && host.size() > base_domain.size() + 1 &&
      host.ends_with(base_domain) && host[host.size() - base_domain.size() - 1] == '.') {
    std::string_view label(host.data(), host.size() - base_domain.size() - 1);
    bool plain = true;
    for (char c : label) plain = plain && (is_ascii_alnum(c) || c == '-');
    if (plain) return std::string(label);
  }
  std::string raw = url->port.empty() ? host : host + "_" + url->port;
  std::string name;
  for (std::size_t i = 0; i < raw.size();) {
    char c = raw[i];
    if (is_ascii_alnum(c) || c == '-' || c == '.' || c == '_') {
      name += c;
      ++i;
    } else {
      name += '_';
      // One underscore stands for a whole character, not for each byte; min() keeps a cut-off
      // character from running past the end.
      i += std::min(char_length(static_cast<unsigned char>(c)), raw.size() - i);
    }
  }
  // "." and ".." would name a directory other than a new subfolder.
  if (name.empty() || name == "." || name == ".." || name == "unknown") return "Drive";
  return name;
}

}  // namespace

Active& active() {
  static Active* table = new Active;  // lives past static destruction: threads may still hold it
  return *table;
}

std::filesystem::path folder_for(std::string_view origin, std::string_view base_domain) {
  std::filesystem::path home;
  if (const char* h = ::getenv("HOME")) {
    home = h;
  } else if (const char* p = ::getenv("USERPROFILE")) {
    home = p;
  } else {
    home = ".";
  }
  return home / "Korvane" / folder_name(origin, base_domain);
}

std::filesystem::path folder_for(std::string_view origin) {
  return folder_for(origin, korvane::settings::KORVANE_BASE_DOMAIN);
}

void stop(std::string_view origin) {
  auto& a = active();
  std::lock_guard lock(a.mutex);
  auto found = a.table.find(std::string(origin));
  if (found == a.table.end()) return;
  ActiveThread entry = std::move(found->second);
  a.table.erase(found);
  // The flag is set before the wake-up, so a thread roused by it finds the request to stop. Both
  // mutexes are held during send, which must therefore take neither. Nothing here waits for the
  // thread to end.
  entry.stop->store(true);
  std::lock_guard wake(entry.wake->mutex);
  if (entry.wake->send) (*entry.wake->send)();
}

void start(korvane_platform::shell::AppHandle, std::filesystem::path, std::string, std::shared_ptr<DriveStatus>) {}

}  // namespace korvane_desktop_lib::drive_runner
