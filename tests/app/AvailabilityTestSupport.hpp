#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "Tessary/app/ExpiryTimer.hpp"
#include "TessaryCore/foundation/LoginItemService.hpp"
#include "TessaryCore/foundation/ProcessActivity.hpp"

namespace tessary::test {

// Counts the activities alive; can be told to fail.
class FakeActivities final : public ProcessActivityProvider {
 public:
  struct Activity final : ProcessActivity {
    explicit Activity(int& live) : live_(live) { ++live_; }
    ~Activity() override { --live_; }
    int& live_;
  };
  ProcessActivityGrant beginActivity(const std::string& reason) override {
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

}  // namespace tessary::test
