/*
 * Queues tasks from any thread under a mutex and runs them in posting order on the thread that
 * calls drain or runUntil.
 */
#include "TessaryCore/foundation/MainQueue.hpp"

#include <algorithm>

namespace tessary {

void ManualMainQueue::post(std::function<void()> task) {
  {
    std::lock_guard lock(mutex_);
    tasks_.push_back(std::move(task));
  }
  cv_.notify_all();
}

std::size_t ManualMainQueue::drain() {
  std::size_t count = 0;
  for (;;) {
    std::function<void()> task;
    {
      std::lock_guard lock(mutex_);
      if (tasks_.empty()) return count;
      task = std::move(tasks_.front());
      tasks_.pop_front();
    }
    // Runs unlocked, so a task may post more; those run in this same call, and drain returns only
    // once it finds the queue empty.
    task();
    ++count;
  }
}

bool ManualMainQueue::runUntil(const std::function<bool()>& done, std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    drain();
    if (done()) return true;
    // Tested after done(), so even a zero timeout drains once and checks the condition.
    if (std::chrono::steady_clock::now() >= deadline) return false;
    // Short slices so a condition set by another thread without a task is seen too.
    std::unique_lock lock(mutex_);
    cv_.wait_until(lock, std::min(deadline, std::chrono::steady_clock::now() + std::chrono::milliseconds(5)),
                   [&] { return !tasks_.empty(); });
  }
}

}  // namespace tessary
