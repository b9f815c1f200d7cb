// Progress of one request: total and completed unit counts, safe to read
// and write from any thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>

namespace korvane_platform::foundation {

class Progress {
 public:
  // No unit counts set (both 0).
  Progress() = default;
  static std::shared_ptr<Progress> with_total_unit_count(std::int64_t total);

  std::int64_t total_unit_count() const { return total_.load(); }
  std::int64_t completed_unit_count() const { return completed_.load(); }
  void set_total_unit_count(std::int64_t total) { total_.store(total); }
  void set_completed_unit_count(std::int64_t completed) { completed_.store(completed); }

 private:
  std::atomic<std::int64_t> total_{0};
  std::atomic<std::int64_t> completed_{0};
};

}  // namespace korvane_platform::foundation
