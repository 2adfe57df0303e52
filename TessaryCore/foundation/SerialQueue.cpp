/*
 * Runs one io_context on one thread, so posted tasks, timers and anything else bound to that
 * context complete one at a time. The thread and the queue object share the state, which lets
 * either one outlive the other. Destruction drops the work guard, then joins the thread, or hands
 * it to ThreadReaper when it is the current one.
 */
#include "TessaryCore/foundation/SerialQueue.hpp"

#include <pthread.h>

#include <future>
#include <optional>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>

#include "TessaryCore/foundation/ThreadReaper.hpp"

namespace tessary {

struct SerialQueue::State {
  boost::asio::io_context context{1};
  // Keeps run() from returning while no task is queued; the destructor resets it to let the thread
  // end.
  std::optional<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> work{
      boost::asio::make_work_guard(context)};
  std::atomic<std::thread::id> threadID{};
  std::shared_ptr<std::atomic<bool>> finished = std::make_shared<std::atomic<bool>>(false);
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
  auto timer = std::make_shared<boost::asio::steady_timer>(state_->context, delay);
  // The handler holds the timer, since destroying it would abort the wait. Cancelling the handle
  // only skips the task; the wait still runs its full delay.
  timer->async_wait([timer, handle, task = std::move(task)](const boost::system::error_code& ec) {
    if (!ec && !handle->isCancelled()) task();
  });
  return handle;
}

bool SerialQueue::isCurrent() const { return std::this_thread::get_id() == state_->threadID.load(); }

boost::asio::io_context& SerialQueue::context() { return state_->context; }

}  // namespace tessary
