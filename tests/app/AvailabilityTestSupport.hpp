/*
 * Replaces process activities, the login item and timers with in-memory versions that a test can
 * steer and inspect. The fakes keep plain public counters, flags and call lists, which a test sets
 * before acting and reads afterwards. Time is driven in two ways: a manual timer fires when told
 * to, while the clock-bound timers fire as the test advances a shared ManualClock.
 */
#pragma once

#include <chrono>
#include <algorithm>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "Tessary/app/ExpiryTimer.hpp"
#include "TessaryCore/foundation/Clock.hpp"
#include "TessaryCore/foundation/LoginItemService.hpp"
#include "TessaryCore/foundation/ProcessActivity.hpp"

namespace tessary::test {

// Counts the activities alive; can be told to fail.
class FakeActivities final : public ProcessActivityProvider {
 public:
  // Ties the count to the object's lifetime: up on construction, down on destruction. It refers to
  // the provider's counter, so the provider must outlive the activities it grants.
  struct Activity final : ProcessActivity {
    explicit Activity(int& live) : live_(live) { ++live_; }
    ~Activity() override { --live_; }
    int& live_;
  };
  ProcessActivityGrant beginActivity(const std::string& reason) override {
    // Counted before the failure check, so refused attempts are included in begun but not in live.
    ++begun;
    lastReason = reason;
    ProcessActivityGrant grant;
    if (fail) {
      grant.error = Error<ProcessActivityError>(ProcessActivityError::idleSleep, "logind: not here");
      return grant;
    }
    grant.activity = std::make_unique<Activity>(live);
    return grant;
  }
  int live = 0;
  int begun = 0;
  bool fail = false;
  std::string lastReason;
};

class FakeLoginItem final : public LoginItemService {
 public:
  LoginItemStatus status() const override { return current; }
  void registerItem() override {
    // The call is recorded before a possible throw, and the status changes only on success, so a
    // failed attempt is visible in calls while current keeps its old value.
    calls.push_back("register");
    if (failWith) throw Error<LoginItemError>(LoginItemError::writeFailed, *failWith);
    current = LoginItemStatus::enabled;
  }
  void unregisterItem() override {
    calls.push_back("unregister");
    if (failWith) throw Error<LoginItemError>(LoginItemError::removeFailed, *failWith);
    current = LoginItemStatus::notRegistered;
  }
  LoginItemStatus current = LoginItemStatus::notRegistered;
  std::optional<std::string> failWith;
  std::vector<std::string> calls;
};

// A timer the test fires by hand.
class ManualTimer final : public ExpiryTimer {
 public:
  // Starting again replaces the pending call, and starts counts both.
  void start(std::chrono::nanoseconds delay, std::function<void()> fire) override {
    pending = delay;
    fire_ = std::move(fire);
    ++starts;
  }
  void cancel() override {
    pending.reset();
    fire_ = nullptr;
  }
  // Fires the pending call as if its time had come; returns whether one was pending.
  bool fire() {
    // The callback is taken out and the state cleared before it runs, so a callback that starts
    // the timer again keeps its new call.
    auto f = std::move(fire_);
    fire_ = nullptr;
    pending.reset();
    if (!f) return false;
    f();
    return true;
  }
  // Fires a call kept from before it was replaced (a stale expiry waking up).
  std::function<void()> takeCallback() {
    auto f = std::move(fire_);
    fire_ = nullptr;
    pending.reset();
    return f;
  }
  std::optional<std::chrono::nanoseconds> pending;
  std::function<void()> fire_;
  int starts = 0;
};

// Timers on a ManualClock's boot time: advancing the clock fires each timer that falls
// due, in order of its time, with the clock set to that time.
class ClockTimers {
 public:
  explicit ClockTimers(ManualClock& clock) : clock_(clock) {}

  // The timer owns the slot and the list only watches it, so destroying a timer also drops its
  // pending call.
  std::unique_ptr<ExpiryTimer> make() {
    auto slot = std::make_shared<Slot>();
    slots_.push_back(slot);
    return std::make_unique<Timer>(clock_, slot);
  }

  // With timers due at 2 and 5 seconds, advance(6) moves the clock by 2, fires, moves it by 3,
  // fires, then moves it by the last 1. A callback may start a timer that falls due within the
  // same span, and it fires too.
  void advance(double seconds) {
    const auto target = clock_.bootTime() + std::chrono::nanoseconds(static_cast<long long>(seconds * 1e9));
    // The cap ends the loop if a callback keeps restarting its timer with no delay.
    for (int round = 0; round < 100'000; ++round) {
      // Holding the slot here keeps it alive even if the callback destroys its timer. On equal
      // times the timer made first wins, because the comparison is strict.
      std::shared_ptr<Slot> next;
      for (auto& weak : slots_)
        if (auto slot = weak.lock(); slot && slot->due && *slot->due <= target && (!next || *slot->due < *next->due))
          next = slot;
      if (!next) break;
      const auto now = clock_.bootTime();
      if (*next->due > now) clock_.advance(static_cast<double>((*next->due - now).count()) / 1e9);
      auto fire = std::move(next->fire);
      // Cleared before the call, so a restart from inside the callback is not erased.
      next->due.reset();
      next->fire = nullptr;
      if (fire) fire();
    }
    const auto now = clock_.bootTime();
    if (target > now) clock_.advance(static_cast<double>((target - now).count()) / 1e9);
  }

  // Timers with a call pending.
  int pending() const {
    return static_cast<int>(std::count_if(slots_.begin(), slots_.end(), [](auto& weak) {
      auto slot = weak.lock();
      return slot && slot->due;
    }));
  }

 private:
  struct Slot {
    std::optional<std::chrono::nanoseconds> due;
    std::function<void()> fire;
  };
  class Timer final : public ExpiryTimer {
   public:
    Timer(ManualClock& clock, std::shared_ptr<Slot> slot) : clock_(clock), slot_(std::move(slot)) {}
    void start(std::chrono::nanoseconds delay, std::function<void()> fire) override {
      // A negative delay counts as zero, making the call due at once, but it still waits for the
      // next advance.
      slot_->due = clock_.bootTime() + std::max(delay, std::chrono::nanoseconds(0));
      slot_->fire = std::move(fire);
    }
    void cancel() override {
      slot_->due.reset();
      slot_->fire = nullptr;
    }

   private:
    ManualClock& clock_;
    std::shared_ptr<Slot> slot_;
  };

  ManualClock& clock_;
  std::vector<std::weak_ptr<Slot>> slots_;
};

}  // namespace tessary::test
