#pragma once

#include <atomic>
#include <chrono>
#include <mutex>

#include "TessaryCore/foundation/Date.hpp"

namespace tessary {

// Time as the system sees it, injectable so expiries are testable without sleeping.
class Clock {
 public:
  virtual ~Clock() = default;
  // Wall-clock time.
  virtual Date now() const = 0;
  // A monotonic clock that keeps counting while the machine is suspended (CLOCK_BOOTTIME).
  virtual std::chrono::nanoseconds bootTime() const = 0;
  // A monotonic clock that stops during suspend (CLOCK_MONOTONIC).
  virtual std::chrono::nanoseconds monotonicTime() const = 0;

  static Clock& system();
};

class SystemClock final : public Clock {
 public:
  Date now() const override;
  std::chrono::nanoseconds bootTime() const override;
  std::chrono::nanoseconds monotonicTime() const override;
};

// A clock the test moves by hand. All three times advance together.
class ManualClock final : public Clock {
 public:
  explicit ManualClock(Date start = Date{1'700'000'000.0}) : now_(start) {}
  Date now() const override;
  std::chrono::nanoseconds bootTime() const override;
  std::chrono::nanoseconds monotonicTime() const override;
  void advance(double seconds);
  void set(Date date);

 private:
  mutable std::mutex mutex_;
  Date now_;
  std::chrono::nanoseconds elapsed_{0};
};

}  // namespace tessary
