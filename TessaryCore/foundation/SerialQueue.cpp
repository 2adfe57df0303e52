#include "TessaryCore/foundation/SerialQueue.hpp"

#include <pthread.h>

#include <future>
#include <map>
#include <optional>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>

#include "TessaryCore/foundation/ThreadReaper.hpp"

namespace tessary {

struct SerialQueue::State {
  boost::asio::io_context context{1};
  std::optional<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> work{
      boost::asio::make_work_guard(context)};
  std::atomic<std::thread::id> threadID{};
  std::shared_ptr<std::atomic<bool>> finished = std::make_shared<std::atomic<bool>>(false);
  // Delayed tasks not yet run; touched only on the queue's thread.
  std::map<const void*, std::weak_ptr<boost::asio::steady_timer>> pending;
};

SerialQueue::SerialQueue(std::string label) : label_(std::move(label)), state_(std::make_shared<State>()) {
  auto state = state_;
  // Linux limits a thread name to 15 characters plus the terminator and rejects longer ones.
  std::string name = label_.substr(0, 15);
  thread_ = std::thread([state, name]() mutable {
    pthread_setname_np(pthread_self(), name.c_str());
    state->threadID.store(std::this_thread::get_id());
    state->context.run();
    // Whatever the last handlers held goes before the thread counts as finished, so a
    // join of a finished thread never waits on anything.
    auto finished = state->finished;
    state.reset();
    finished->store(true);
  });
}

SerialQueue::~SerialQueue() {
  // Delayed tasks end now: a back-off of many seconds must not hold the release up.
  boost::asio::post(state_->context, [state = state_.get()] {
    auto pending = std::move(state->pending);
    state->pending.clear();
    for (auto& [key, weak] : pending)
      if (auto timer = weak.lock()) timer->cancel();
  });
  state_->work.reset();
  if (std::this_thread::get_id() == thread_.get_id()) {
    ThreadReaper::adopt(std::move(thread_), state_->finished);
  } else if (thread_.joinable()) {
    thread_.join();
  }
}

void SerialQueue::async(std::function<void()> task) {
  boost::asio::post(state_->context, std::move(task));
}

void SerialQueue::sync(const std::function<void()>& task) {
  // Posting and waiting from the queue's own thread would deadlock, as that thread could never
  // reach the task.
  if (isCurrent()) {
    task();
    return;
  }
  std::promise<void> done;
  auto future = done.get_future();
  boost::asio::post(state_->context, [&] {
    try {
      task();
      done.set_value();
    } catch (...) {
      done.set_exception(std::current_exception());
    }
  });
  future.get();
}

std::shared_ptr<SerialQueue::Timer> SerialQueue::asyncAfter(std::chrono::nanoseconds delay,
                                                            std::function<void()> task) {
  auto handle = std::make_shared<Timer>();
  auto timer = std::make_shared<boost::asio::steady_timer>(state_->context);
  handle->state_ = state_;
  handle->timer_ = timer;
  // Armed on the queue's thread, where the timer is only ever touched.
  boost::asio::post(state_->context, [state = state_.get(), timer, handle, delay, task = std::move(task)]() mutable {
    if (handle->isCancelled()) return;
    const void* key = timer.get();
    state->pending[key] = timer;
    timer->expires_after(delay);
    timer->async_wait([state, key, timer, handle, task = std::move(task)](const boost::system::error_code& ec) {
      state->pending.erase(key);
      if (!ec && !handle->isCancelled()) task();
    });
  });
  return handle;
}

void SerialQueue::Timer::cancel() {
  cancelled_.store(true);
  auto state = state_.lock();
  if (!state) return;
  // Ends the wait on the queue's thread; the task does not run.
  boost::asio::post(state->context, [weak = timer_] {
    if (auto timer = weak.lock()) timer->cancel();
  });
}

bool SerialQueue::isCurrent() const { return std::this_thread::get_id() == state_->threadID.load(); }

boost::asio::io_context& SerialQueue::context() { return state_->context; }

}  // namespace tessary
