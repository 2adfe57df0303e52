/*
 * Runs one background thread that sleeps until a request or shutdown wakes it, waits out the
 * delay, then trims the heap once. One mutex guards the two flags and the count, and is released
 * while the trim itself runs.
 */
#include "Tessary/session/MemoryTrimmer.hpp"

#include <malloc.h>
#include <pthread.h>

namespace tessary {

MemoryTrimmer::MemoryTrimmer(std::chrono::nanoseconds delay) : delay_(delay) {
  thread_ = std::thread([this] { run(); });
}

MemoryTrimmer::~MemoryTrimmer() {
  {
    std::lock_guard guard(mutex_);
    stopping_ = true;
  }
  wake_.notify_all();
  thread_.join();
}

void MemoryTrimmer::request() {
  {
    std::lock_guard guard(mutex_);
    if (requested_) return;
    requested_ = true;
  }
  wake_.notify_all();
}

std::size_t MemoryTrimmer::trimCount() {
  std::lock_guard guard(mutex_);
  return trims_;
}

void MemoryTrimmer::run() {
  pthread_setname_np(pthread_self(), "tessary.trim");
  std::unique_lock lock(mutex_);
  for (;;) {
    wake_.wait(lock, [&] { return stopping_ || requested_; });
    if (stopping_) return;
    // Let the burst end first; requests meanwhile are served by this one trim.
    if (wake_.wait_for(lock, delay_, [&] { return stopping_; })) return;
    // Cleared before unlocking, so a request made during malloc_trim sets it again and gets a trim
    // of its own.
    requested_ = false;
    lock.unlock();
    malloc_trim(0);
    lock.lock();
    ++trims_;
  }
}

}  // namespace tessary
