#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>

namespace tessary {

// A labelled serial queue: one thread running tasks one after another in the order
// they were queued. Sockets and timers bound to context() complete on it as well.
class SerialQueue {
 public:
  explicit SerialQueue(std::string label);
  // Finishes queued tasks and drops delayed ones not yet due (they would wait for a
  // timer the owner no longer needs), then joins the thread; when the last owner lets go
  // on the queue's own thread, the thread is detached and ends by itself.
  ~SerialQueue();
  SerialQueue(const SerialQueue&) = delete;
  SerialQueue& operator=(const SerialQueue&) = delete;

  const std::string& label() const { return label_; }
  void async(std::function<void()> task);
  // Runs `task` on the queue and waits; runs it inline when called on the queue.
  void sync(const std::function<void()>& task);

  struct State;
  class Timer {
   public:
    // The task will not run; the wait ends at once, so nothing is kept waiting on it.
    void cancel();
    bool isCancelled() const { return cancelled_.load(); }

   private:
    friend class SerialQueue;
    std::atomic<bool> cancelled_{false};
    std::weak_ptr<State> state_;
    std::weak_ptr<boost::asio::steady_timer> timer_;
  };
  // Runs `task` after `delay` unless the returned timer was cancelled first.
  std::shared_ptr<Timer> asyncAfter(std::chrono::nanoseconds delay, std::function<void()> task);

  bool isCurrent() const;
  boost::asio::io_context& context();

 private:
  std::string label_;
  std::shared_ptr<State> state_;
  std::thread thread_;
};

}  // namespace tessary
