/*
 * Reads the kernel's clocks through clock_gettime for real time, and serves hand-moved time from
 * fields behind one mutex for tests, so one thread may read while another advances it.
 */
#include "TessaryCore/foundation/Clock.hpp"

#include <time.h>

namespace tessary {

Clock& Clock::system() {
  static SystemClock clock;
  return clock;
}

Date SystemClock::now() const {
  timespec ts{};
  clock_gettime(CLOCK_REALTIME, &ts);
  return Date{static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9};
}

static std::chrono::nanoseconds read(clockid_t id) {
  timespec ts{};
  clock_gettime(id, &ts);
  return std::chrono::seconds(ts.tv_sec) + std::chrono::nanoseconds(ts.tv_nsec);
}

std::chrono::nanoseconds SystemClock::bootTime() const { return read(CLOCK_BOOTTIME); }
std::chrono::nanoseconds SystemClock::monotonicTime() const { return read(CLOCK_MONOTONIC); }

Date ManualClock::now() const {
  std::lock_guard lock(mutex_);
  return now_;
}

std::chrono::nanoseconds ManualClock::bootTime() const {
  std::lock_guard lock(mutex_);
  return elapsed_;
}

std::chrono::nanoseconds ManualClock::monotonicTime() const { return bootTime(); }

void ManualClock::advance(double seconds) {
  std::lock_guard lock(mutex_);
  now_ = now_.adding(seconds);
  // The product is cut to whole nanoseconds: advance(1.5) adds 1,500,000,000.
  elapsed_ += std::chrono::nanoseconds(static_cast<long long>(seconds * 1e9));
}

// Moves the wall clock alone; the elapsed time behind bootTime and monotonicTime stays, as when a
// system's date is changed.
void ManualClock::set(Date date) {
  std::lock_guard lock(mutex_);
  now_ = date;
}

}  // namespace tessary
