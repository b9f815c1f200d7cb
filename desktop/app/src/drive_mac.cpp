/*
 * Stores a workspace's refresh token in the keychain and registers its domain with the file
 * provider, both keyed by the workspace's origin. Token calls return their outcome directly or
 * drop it, while domain requests finish later in a callback that prints refusals to standard
 * error. A detached thread keeps signalling the registered domains so that their contents are
 * enumerated again. The login-keychain credential is deleted through a separate query of its own.
 */
#include "drive_mac.h"

#include <cstdio>
#include <cstdlib>
#include <system_error>
#include <thread>

#include <korvane_platform/fileprovider/manager.h>
#include <korvane_platform/fileprovider/types.h>

#include "url.h"

namespace korvane_desktop_lib {

namespace keychain = korvane_platform::keychain;
namespace fileprovider = korvane_platform::fileprovider;

namespace drive_mac {
namespace {

// Adding, updating and deleting the token all take their service, account and access group from
// here; if they differed, an update or delete would miss the stored item.
keychain::Query query_for(std::string_view origin) {
  keychain::Query q;
  q.service = std::string(SERVICE);
  q.account = std::string(origin);
  q.access_group = std::string(ACCESS_GROUP);
  q.use_data_protection_keychain = true;
  return q;
}

std::string status_text(keychain::Status status) {
  if (auto message = keychain::error_message(status)) return *message;
  return "error code " + std::to_string(status);
}

void report(std::string_view prefix, const std::optional<korvane_platform::foundation::Error>& error) {
  if (!error) return;
  std::string line = std::string(prefix) + error->description() + "\n";
  std::fputs(line.c_str(), stderr);
}

// For failures the program can't go on from: prints the text and aborts, so no destructors run.
[[noreturn]] void unrecoverable(const char* what) {
  std::fprintf(stderr, "%s\n", what);
  std::abort();
}

}  // namespace

tl::expected<void, std::string> keep_refresh_token(std::string_view origin, std::string_view token,
                                                   keychain::Keychain& kc) {
  keychain::Query q = query_for(origin);
  keychain::Item item;
  item.service = q.service;
  item.account = q.account;
  item.access_group = *q.access_group;
  item.use_data_protection_keychain = true;
  item.value.assign(token.begin(), token.end());
  keychain::Status status = kc.add(item);
  // Connecting a workspace again finds the item already there. Only its value is then replaced,
  // and the status of the update decides the result.
  if (status == keychain::errSecDuplicateItem) {
    keychain::Changes changes;
    changes.value = item.value;
    status = kc.update(q, changes);
  }
  if (status != keychain::errSecSuccess) return tl::make_unexpected(std::string(KEEP_FAILED) + status_text(status));
  return {};
}

void delete_refresh_token(std::string_view origin, keychain::Keychain& kc) { (void)kc.delete_(query_for(origin)); }

std::string domain_id(std::string_view origin) {
  auto url = parse_url(origin);
  if (!url || url->hostname.empty()) return std::string(origin);
  if (!url->port.empty()) return url->hostname + ":" + url->port;
  return url->hostname;
}

std::string display_name(std::string_view origin) {
  std::string name(DISPLAY_PREFIX);
  auto url = parse_url(origin);
  if (!url) return name;
  const std::string& host = url->hostname;
  return name + host.substr(0, host.find('.'));
}

tl::expected<void, std::string> add_domain(std::string_view origin, std::string_view name) {
  fileprovider::Domain domain{domain_id(origin), std::string(name)};
  fileprovider::Manager::add_domain(domain, [](std::optional<korvane_platform::foundation::Error> error) {
    report(ADD_FAILED, error);
  });
  // Success here means only that the request was handed over; a refusal arrives later, in the
  // callback above.
  return {};
}

void remove_domain(std::string_view origin, std::function<void()> when_removed) {
  std::string id = domain_id(origin);
  // The id doubles as the display name, as the caller passes no name for a removal.
  fileprovider::Domain domain{id, id};
  fileprovider::Manager::remove_domain(
      domain, [when_removed = std::move(when_removed)](std::optional<korvane_platform::foundation::Error> error) {
        report(REMOVE_FAILED, error);
        // Runs after a failed removal too, so the callback can't take the domain to be gone.
        if (when_removed) when_removed();
      });
}

void keep_finder_current(Pause pause) {
  if (!pause) pause = [] { std::this_thread::sleep_for(REFRESH_EVERY); };
  try {
    std::thread([pause = std::move(pause)] {
      // The loop has no exit; the thread lasts as long as the process. An error or a domain
      // without a manager is skipped, and the next round asks afresh.
      for (;;) {
        fileprovider::Manager::get_domains(
            [](std::vector<fileprovider::Domain> domains, std::optional<korvane_platform::foundation::Error> error) {
              if (error) return;
              for (const auto& domain : domains) {
                auto manager = fileprovider::Manager::for_domain(domain);
                if (!manager) continue;
                manager->signal_enumerator(std::string(fileprovider::WORKING_SET_CONTAINER_ITEM_IDENTIFIER),
                                           [](std::optional<korvane_platform::foundation::Error>) {});
              }
            });
        pause();
      }
    }).detach();
  } catch (const std::system_error&) {
    // Reached when the thread can't be started, which std::thread reports by throwing
    // std::system_error.
    unrecoverable("failed to spawn thread");
  }
}

}  // namespace drive_mac

namespace drive::safe_store {

// Uses the same service and account as the refresh token, so switching off the data protection
// keychain is what keeps this query away from that item.
void delete_(std::string_view origin, keychain::Keychain& kc) {
  keychain::Query q;
  q.service = std::string(drive_mac::SERVICE);
  q.account = std::string(origin);
  q.use_data_protection_keychain = false;
  (void)kc.delete_(q);
}

}  // namespace drive::safe_store
}  // namespace korvane_desktop_lib
