// Work queues: concurrent queues with a label and a quality of service, and
// the shared queues per quality of service, all on one thread pool that
// grows while work waits (so work that blocks never starves the rest) and
// lets idle threads go.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>

namespace korvane_platform::queues {

enum class QualityOfService {
  background,
  utility,
  default_,
  user_initiated,
  user_interactive,
};

class DispatchQueue {
 public:
  // A new concurrent queue: its work items run in parallel.
  static DispatchQueue make_concurrent(std::string label, QualityOfService qos);
  // The shared concurrent queue of a quality of service; the same queue at
  // every call.
  static DispatchQueue global(QualityOfService qos);

  const std::string& label() const;
  QualityOfService qos() const;

  // Runs the work later on a pool thread. Work must not throw. Work already
  // submitted runs to its end even after every handle of the queue is gone.
  void async(std::function<void()> work) const;

  // Blocks until no work of this queue is waiting or running, including work
  // submitted by its own work meanwhile. Must not be called from the queue's
  // own work.
  void wait_until_idle() const;

  // How many work items wait or run right now.
  std::size_t pending() const;

  struct State;

 private:
  explicit DispatchQueue(std::shared_ptr<State> state) : state_(std::move(state)) {}
  std::shared_ptr<State> state_;
};

}  // namespace korvane_platform::queues
