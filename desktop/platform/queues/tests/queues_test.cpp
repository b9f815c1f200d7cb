/*
 * Checks the queues from outside, with work that blocks on futures or on a Gathering so that the
 * order of events is forced rather than timed. Most checks hold work back, look at the pending
 * count or at another queue, then release the work and drain. Locals captured by reference rely on
 * that drain, or on a future's get, before they leave scope.
 */
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <set>
#include <thread>

#include <gtest/gtest.h>

#include "korvane_platform/queues/dispatch_queue.h"

using namespace korvane_platform::queues;

namespace {

// Holds every arriving work item until `expected` of them are inside at
// once; tells whether that happened (a bounded wait, so a queue that runs
// work one at a time fails instead of hanging).
class Gathering {
 public:
  explicit Gathering(int expected) : expected_(expected) {}

  bool arrive() {
    std::unique_lock lock(mutex_);
    ++inside_;
    all_in_.notify_all();
    // The count never goes down, so an item that wakes late still sees the full number after
    // others have left.
    return all_in_.wait_for(lock, std::chrono::seconds(30), [this] { return inside_ >= expected_; });
  }

 private:
  const int expected_;
  int inside_ = 0;
  std::mutex mutex_;
  std::condition_variable all_in_;
};

}  // namespace

TEST(DispatchQueue, RunsWorkInParallelEvenWhenAllOfItBlocks) {
  // Far more blocking items than cores: the pool must grow, not starve.
  for (int count : {2, 8, 64}) {
    auto queue = DispatchQueue::make_concurrent("korvane.test.parallel", QualityOfService::user_initiated);
    Gathering gathering(count);
    std::atomic<int> together{0};
    for (int i = 0; i < count; ++i) {
      queue.async([&] {
        if (gathering.arrive()) ++together;
      });
    }
    // Must come before gathering and together go out of scope, since the items hold references to
    // both.
    queue.wait_until_idle();
    EXPECT_EQ(together.load(), count);
    EXPECT_EQ(queue.pending(), 0u);
  }
}

TEST(DispatchQueue, WaitUntilIdleDrainsWorkThatQueuesMoreWork) {
  auto queue = DispatchQueue::make_concurrent("korvane.test.drain", QualityOfService::utility);
  std::atomic<int> done{0};
  std::mutex ids_mutex;
  std::set<std::thread::id> threads;
  for (int i = 0; i < 20; ++i) {
    // The copy of the queue shares its state with the original, so the inner items count as
    // pending on the queue being waited for.
    queue.async([&, queue] {
      {
        std::lock_guard lock(ids_mutex);
        threads.insert(std::this_thread::get_id());
      }
      for (int k = 0; k < 5; ++k) queue.async([&] { ++done; });
      ++done;
    });
  }
  queue.wait_until_idle();
  // Each of the 20 outer items adds one itself and five through its inner items: 20 * 6 = 120.
  EXPECT_EQ(done.load(), 20 * 6);
  // No item ran on the submitting thread.
  EXPECT_EQ(threads.count(std::this_thread::get_id()), 0u);
  queue.wait_until_idle();  // idle already: returns at once
}

TEST(DispatchQueue, QueuesOfDifferentLabelsDrainSeparately) {
  auto busy = DispatchQueue::make_concurrent("korvane.test.busy", QualityOfService::utility);
  auto quiet = DispatchQueue::make_concurrent("korvane.test.quiet", QualityOfService::utility);
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  busy.async([released] { released.wait(); });
  quiet.async([] {});
  quiet.wait_until_idle();  // not held up by the busy queue
  // Work that has been submitted but not finished counts, whether or not a thread has started it.
  EXPECT_EQ(busy.pending(), 1u);
  release.set_value();
  busy.wait_until_idle();
  EXPECT_EQ(busy.pending(), 0u);
}

TEST(DispatchQueue, SubmittedWorkOutlivesTheQueueHandle) {
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::promise<std::string> ran;
  {
    auto queue = DispatchQueue::make_concurrent("korvane.test.gone", QualityOfService::user_initiated);
    queue.async([released, &ran] {
      released.wait();
      ran.set_value("ran");
    });
  }
  // The only handle is gone by now, and the work can't have passed its wait before this.
  release.set_value();
  EXPECT_EQ(ran.get_future().get(), "ran");
}

TEST(DispatchQueue, GlobalQueuesAreSharedPerQualityOfService) {
  auto utility = DispatchQueue::global(QualityOfService::utility);
  auto initiated = DispatchQueue::global(QualityOfService::user_initiated);
  EXPECT_EQ(utility.qos(), QualityOfService::utility);
  EXPECT_EQ(initiated.qos(), QualityOfService::user_initiated);
  EXPECT_NE(utility.label(), initiated.label());

  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  // The count of exactly one below relies on nothing else in the process using this shared queue
  // meanwhile.
  utility.async([released] { released.wait(); });
  // The same queue, not a copy of it.
  EXPECT_EQ(DispatchQueue::global(QualityOfService::utility).pending(), 1u);
  EXPECT_EQ(initiated.pending(), 0u);
  release.set_value();
  DispatchQueue::global(QualityOfService::utility).wait_until_idle();
  EXPECT_EQ(utility.pending(), 0u);
}
