/*
 * Creates a shared progress with its total already set and nothing completed.
 */
#include "korvane_platform/foundation/progress.h"

namespace korvane_platform::foundation {

std::shared_ptr<Progress> Progress::with_total_unit_count(std::int64_t total) {
  auto progress = std::make_shared<Progress>();
  progress->set_total_unit_count(total);
  return progress;
}

}  // namespace korvane_platform::foundation
