/*
 * Runs closures on a pool of detached threads and counts, for a queue, how many are unfinished. A
 * queue owns no threads: async raises the count in its shared State and hands a wrapper to the one
 * Pool, and the wrapper runs the work, lowers the count and wakes waiters at zero. The wrapper
 * holds the State, so handles can go while work remains. The pool's mutex guards its tasks and
 * thread counts; a State's mutex guards its pending count.
 */
#include "korvane_platform/queues/dispatch_queue.h"

#include <array>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <system_error>
#include <thread>

namespace korvane_platform::queues {
namespace {

// One process-wide pool. A task that finds no idle thread gets a new one, so
// work that blocks (network, locks) never holds back work behind it; threads
// idle for a while end. The pool is never destroyed: work may still run
// while the process exits.
class Pool {
 public:
  static Pool& shared() {
    static Pool* pool = new Pool();
    return *pool;
  }

  void submit(std::function<void()> task) {
    std::unique_lock lock(mutex_);
    tasks_.push_back(std::move(task));
    // A woken thread still counts as idle, and its task as queued, until it gets the lock. With
    // one idle thread, a first task gives 1 >= 1 and reuses it; a second one submitted before it
    // wakes gives 1 >= 2 and gets a new thread.
    if (idle_ >= tasks_.size() || threads_ >= MAX_THREADS) {
      lock.unlock();
      ready_.notify_one();
      return;
    }
    ++threads_;
    lock.unlock();
    try {
      std::thread([this] { work(); }).detach();
    } catch (const std::system_error&) {
      std::lock_guard relock(mutex_);
      --threads_;
      // Out of threads: an existing one picks the task up later.
      if (threads_ == 0) throw;
    }
  }

 private:
  static constexpr std::size_t MAX_THREADS = 512;
  static constexpr auto IDLE_LIFETIME = std::chrono::seconds(10);

  void work() {
    std::unique_lock lock(mutex_);
    for (;;) {
      ++idle_;
      bool got = ready_.wait_for(lock, IDLE_LIFETIME, [this] { return !tasks_.empty(); });
      --idle_;
      if (!got) {
        --threads_;
        return;
      }
      std::function<void()> task = std::move(tasks_.front());
      tasks_.pop_front();
      lock.unlock();
      task();
      task = nullptr;  // release what the work held before waiting again
      lock.lock();
    }
  }

  std::mutex mutex_;
  std::condition_variable ready_;
  std::deque<std::function<void()>> tasks_;
  std::size_t idle_ = 0;
  std::size_t threads_ = 0;
};

const char* qos_label(QualityOfService qos) {
  switch (qos) {
    case QualityOfService::background: return "korvane.global.background";
    case QualityOfService::utility: return "korvane.global.utility";
    case QualityOfService::default_: return "korvane.global.default";
    case QualityOfService::user_initiated: return "korvane.global.user-initiated";
    case QualityOfService::user_interactive: return "korvane.global.user-interactive";
  }
  return "korvane.global";
}

}  // namespace

struct DispatchQueue::State {
  std::string label;
  QualityOfService qos;
  mutable std::mutex mutex;
  mutable std::condition_variable idle;
  std::size_t pending = 0;
};

DispatchQueue DispatchQueue::make_concurrent(std::string label, QualityOfService qos) {
  auto state = std::make_shared<State>();
  state->label = std::move(label);
  state->qos = qos;
  return DispatchQueue(std::move(state));
}

DispatchQueue DispatchQueue::global(QualityOfService qos) {
  static const std::array<std::shared_ptr<State>, 5>* queues = [] {
    auto* made = new std::array<std::shared_ptr<State>, 5>();
    for (std::size_t i = 0; i < made->size(); ++i) {
      // The enumerator's number is the index, so the enumerators must run from 0 without gaps and
      // match the array's size.
      auto q = static_cast<QualityOfService>(i);
      (*made)[i] = make_concurrent(qos_label(q), q).state_;
    }
    return made;
  }();
  return DispatchQueue((*queues)[static_cast<std::size_t>(qos)]);
}

const std::string& DispatchQueue::label() const { return state_->label; }

QualityOfService DispatchQueue::qos() const { return state_->qos; }

void DispatchQueue::async(std::function<void()> work) const {
  {
    std::lock_guard lock(state_->mutex);
    // Counted before the hand-over, so a wait right after async sees it, and work that queues more
    // work can't let the count touch zero in between.
    ++state_->pending;
  }
  Pool::shared().submit([state = state_, work = std::move(work)]() mutable {
    work();
    // The captures are destroyed before the count drops, so wait_until_idle returns only after
    // they are gone.
    work = nullptr;
    std::lock_guard lock(state->mutex);
    if (--state->pending == 0) state->idle.notify_all();
  });
}

void DispatchQueue::wait_until_idle() const {
  std::unique_lock lock(state_->mutex);
  state_->idle.wait(lock, [this] { return state_->pending == 0; });
}

std::size_t DispatchQueue::pending() const {
  std::lock_guard lock(state_->mutex);
  return state_->pending;
}

}  // namespace korvane_platform::queues
