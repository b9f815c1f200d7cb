/*
 * Carries an update from the background thread to the exit step through one mutex-guarded slot.
 * update_loop repeats update_once until a download fills the slot, then its thread ends;
 * install_parked empties it on the thread that handles Exit.
 */
#include "updates.h"

#include <mutex>
#include <system_error>
#include <thread>
#include <utility>

namespace korvane_desktop_lib::updates {
namespace {

// Keeps the updater that fetched the bytes alive, since verify and install are called on it at
// exit.
struct Parked {
  std::shared_ptr<Updater> updater;
  Update update;
  std::string bytes;
};

// The update thread is detached and may still be parking while the
// process exits: what it touches is never destroyed.
struct Waiting {
  std::mutex lock;
  std::optional<Parked> parked;
};
Waiting& WAITING() {
  static Waiting* waiting = new Waiting;
  return *waiting;
}

}  // namespace

tl::expected<bool, std::string> update_once(const ObtainUpdater& obtain) {
  auto updater = obtain();
  if (!updater) return tl::make_unexpected(updater.error());
  auto offered = (*updater)->check();
  if (!offered) return tl::make_unexpected(offered.error());
  if (!*offered) return false;
  auto bytes = (*updater)->download(**offered, [](std::size_t, std::uint64_t) {}, [] {});
  if (!bytes) return tl::make_unexpected(bytes.error());
  // Locked only after the download, so an exit meanwhile finds the slot empty and doesn't wait for
  // the network.
  std::lock_guard lock(WAITING().lock);
  WAITING().parked = Parked{*updater, std::move(**offered), std::move(*bytes)};
  return true;
}

void update_loop(const ObtainUpdater& obtain, const Sleep& sleep) {
  for (;;) {
    auto outcome = update_once(obtain);
    if (outcome && *outcome) return;
    sleep(CHECK_PERIOD);
  }
}

bool keep_up_to_date(ObtainUpdater obtain, Sleep sleep) {
  try {
    std::thread([obtain = std::move(obtain), sleep = std::move(sleep)] { update_loop(obtain, sleep); }).detach();
    return true;
  } catch (const std::system_error&) {
    return false;
  }
}

void install_parked() {
  std::lock_guard lock(WAITING().lock);
  // Emptying the slot first makes a second call do nothing, even when verify refused the bytes.
  std::optional<Parked> parked = std::exchange(WAITING().parked, std::nullopt);
  if (!parked) return;
  if (parked->updater->verify(parked->update, parked->bytes))
    (void)parked->updater->install(parked->update, parked->bytes);
}

bool parked() {
  std::lock_guard lock(WAITING().lock);
  return WAITING().parked.has_value();
}

void forget_parked() {
  std::lock_guard lock(WAITING().lock);
  WAITING().parked.reset();
}

}  // namespace korvane_desktop_lib::updates
