#pragma once

#include <atomic>
#include <memory>
#include <thread>

namespace tessary {

// Threads released on their own thread cannot join themselves. They are kept here and
// joined once finished, or at exit at the latest: before OpenSSL cleans up, so no thread
// outlives the process's clean-up with state of its own still allocated. A thread handed
// in after that exit-time join (from a thread still running while the process ends) is
// detached.
class ThreadReaper {
 public:
  // `finished` turns true once the thread touches nothing any more.
  static void adopt(std::thread thread, std::shared_ptr<std::atomic<bool>> finished);
};

}  // namespace tessary
