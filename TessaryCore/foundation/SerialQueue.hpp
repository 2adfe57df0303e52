#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include <boost/asio/io_context.hpp>

namespace tessary {

// A labelled serial queue: one thread running tasks one after another in the order
// they were queued. Sockets and timers bound to context() complete on it as well.
class SerialQueue {
 public:
  explicit SerialQueue(std::string label);
  // Finishes queued tasks, then joins the thread; when the last owner lets go on the
  // queue's own thread, the thread is detached and ends by itself.
  ~SerialQueue();
  SerialQueue(const SerialQueue&) = delete;
  SerialQueue& operator=(const SerialQueue&) = delete;

  const std::string& label() const { return label_; }
  void async(std::function<void()> task);
  // Runs `task` on the queue and waits; runs it inline when called on the queue.
  void sync(const std::function<void()>& task);

  class Timer {
   public:
    void cancel() { cancelled_.store(true); }
    bool isCancelled() const { return cancelled_.load(); }

   private:
    std::atomic<bool> cancelled_{false};
  };
  // Runs `task` after `delay` unless the returned timer was cancelled first.
  std::shared_ptr<Timer> asyncAfter(std::chrono::nanoseconds delay, std::function<void()> task);

  bool isCurrent() const;
  boost::asio::io_context& context();

 private:
  struct State;
  std::string label_;
  std::shared_ptr<State> state_;
  std::thread thread_;
};

}  // namespace tessary
