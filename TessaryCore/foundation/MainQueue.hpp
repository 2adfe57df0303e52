#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>

namespace tessary {

// The main thread's task queue. The app binds it to the Qt event loop; tests use
// ManualMainQueue and drive it themselves. post() never runs the task inline.
class MainQueue {
 public:
  virtual ~MainQueue() = default;
  virtual void post(std::function<void()> task) = 0;
  virtual bool isMainThread() const = 0;
};

// A main queue whose tasks run only when the owning thread calls run*.
class ManualMainQueue final : public MainQueue {
 public:
  ManualMainQueue() : owner_(std::this_thread::get_id()) {}
  void post(std::function<void()> task) override;
  bool isMainThread() const override { return std::this_thread::get_id() == owner_; }

  // Runs every task queued so far (and those they queue); returns how many ran.
  std::size_t drain();
  // Runs tasks as they arrive until `done` holds or `timeout` passes; returns `done()`.
  bool runUntil(const std::function<bool()>& done, std::chrono::milliseconds timeout);

 private:
  std::thread::id owner_;
  std::mutex mutex_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> tasks_;
};

}  // namespace tessary
