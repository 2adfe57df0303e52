#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <thread>

namespace tessary {

// Gives memory freed by a burst of work back to the system: `delay` after the first
// request since the last trim, the C library returns its free pages (malloc_trim), once
// for however many requests came in between. Connections come and go on several
// threads, each with a malloc arena of its own that would otherwise keep what the burst
// used. Stops at once when destroyed.
class MemoryTrimmer {
 public:
  explicit MemoryTrimmer(std::chrono::nanoseconds delay);
  ~MemoryTrimmer();
  MemoryTrimmer(const MemoryTrimmer&) = delete;
  MemoryTrimmer& operator=(const MemoryTrimmer&) = delete;

  // Any thread; never waits.
  void request();
  // Trims done so far.
  std::size_t trimCount();

 private:
  void run();

  std::chrono::nanoseconds delay_;
  std::mutex mutex_;
  std::condition_variable wake_;
  bool requested_ = false;
  bool stopping_ = false;
  std::size_t trims_ = 0;
  std::thread thread_;
};

}  // namespace tessary
