#pragma once

#include <atomic>
#include <string>
#include <thread>

namespace tessary::test {

// Changes a corner of the screen every few milliseconds from a client of its own, so the
// capture always has something to send.
class ScreenAnimator {
 public:
  explicit ScreenAnimator(const std::string& display);
  ~ScreenAnimator();
  ScreenAnimator(const ScreenAnimator&) = delete;
  ScreenAnimator& operator=(const ScreenAnimator&) = delete;

  bool ok() const { return ok_.load(); }

 private:
  std::atomic<bool> stop_{false}, ready_{false}, ok_{false};
  std::thread thread_;
};

}  // namespace tessary::test
