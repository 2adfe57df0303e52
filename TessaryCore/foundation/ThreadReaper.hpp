#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

namespace tessary {

// Threads released on their own thread cannot join themselves. They are kept here and
// joined once finished (or at exit, before the libraries they used clean up), so no
// thread outlives the process's clean-up with state of its own still allocated.
class ThreadReaper {
 public:
  static ThreadReaper& instance();
  // `finished` turns true once the thread touches nothing any more.
  void adopt(std::thread thread, std::shared_ptr<std::atomic<bool>> finished);
  ~ThreadReaper();

 private:
  ThreadReaper();
  std::mutex mutex_;
  std::vector<std::pair<std::thread, std::shared_ptr<std::atomic<bool>>>> threads_;
};

}  // namespace tessary
