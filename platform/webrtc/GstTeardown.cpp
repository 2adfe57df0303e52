/*
 * Runs posted tasks one at a time, in posting order, on a single worker thread that starts at
 * first use. One mutex guards the queue and its counters, and one condition variable wakes both
 * the worker and those waiting in drain(). On destruction the worker first finishes what is queued
 * and is then joined.
 */
#include "platform/webrtc/GstTeardown.hpp"

#include <pthread.h>

#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

namespace tessary {

namespace {

class TeardownThread {
 public:
  static TeardownThread& instance() {
    static TeardownThread thread;
    return thread;
  }
  void post(std::function<void()> task) {
    {
      std::lock_guard guard(mutex_);
      tasks_.push_back(std::move(task));
      ++posted_;
    }
    changed_.notify_all();
  }
  void drain() {
    std::unique_lock guard(mutex_);
    // Fixes the goal at entry: with 5 posted and 3 done it waits for 5, and later posts do not
    // prolong it. A task must not call this, as it would wait for itself.
    const auto target = posted_;
    changed_.wait(guard, [&] { return done_ >= target; });
  }
  ~TeardownThread() {
    {
      std::lock_guard guard(mutex_);
      stopping_ = true;
    }
    changed_.notify_all();
    if (thread_.joinable()) thread_.join();
  }

 private:
  TeardownThread() : thread_([this] { loop(); }) {}
  void loop() {
    pthread_setname_np(pthread_self(), "tessary.webrtc-");
    std::unique_lock guard(mutex_);
    for (;;) {
      changed_.wait(guard, [&] { return stopping_ || !tasks_.empty(); });
      if (tasks_.empty()) return;  // stopping, and nothing left
      auto task = std::move(tasks_.front());
      tasks_.pop_front();
      guard.unlock();
      task();
      // Destroys the captures while the lock is free, so their destructors may post again, and
      // before the task counts as done.
      task = nullptr;
      guard.lock();
      ++done_;
      changed_.notify_all();
    }
  }

  std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<std::function<void()>> tasks_;
  unsigned long long posted_ = 0, done_ = 0;
  bool stopping_ = false;
  // Declared last, so that the mutex, queue and flags exist before loop() starts using them.
  std::thread thread_;
};

}  // namespace

void GstTeardown::stopAndRelease(GstElement* pipeline) {
  if (!pipeline) return;
  TeardownThread::instance().post([pipeline] {
    gst_element_set_state(pipeline, GST_STATE_NULL);
    gst_object_unref(pipeline);
  });
}

void GstTeardown::run(std::function<void()> task) { TeardownThread::instance().post(std::move(task)); }

void GstTeardown::drain() { TeardownThread::instance().drain(); }

}  // namespace tessary
