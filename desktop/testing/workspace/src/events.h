// The change socket "/files/api/v1/events/ws": after the upgrade it sends
// {"kind":"ping"} every ping interval and {"kind":"change","anchor":"..."}
// for every feed event the connected user is in the audience of.
#pragma once

#include "server.h"

#include <chrono>
#include <condition_variable>
#include <memory>
#include <cstddef>
#include <list>
#include <mutex>
#include <string>
#include <vector>

namespace korvane_workspace {

class Events {
 public:
  explicit Events(std::chrono::milliseconds ping_interval);
  ~Events();
  Events(const Events&) = delete;
  Events& operator=(const Events&) = delete;

  // A feed event reached `user`; `anchor` is the feed position after it.
  // Called under the service's lock, so it only queues.
  void changed(const std::string& user, const std::string& anchor);

  // Takes one upgraded connection over; it is served on the server's
  // threads until it ends.
  void serve(Server::EventsUpgrade upgrade);

  // Ends every connection and refuses new ones.
  void stop();

  // Connections being opened or open.
  std::size_t connections() const;
  bool wait_for_connections(std::size_t count, std::chrono::milliseconds within) const;

 private:
  class Connection;
  std::vector<std::shared_ptr<Connection>> alive(const std::string* user);

  std::chrono::milliseconds ping_interval_;
  mutable std::mutex mutex_;
  mutable std::condition_variable count_changed_;
  std::list<Connection*> open_;
  bool stopping_ = false;
};

}  // namespace korvane_workspace
