#pragma once

#include <atomic>
#include <thread>

#include "tests/support/XTestClient.hpp"

namespace tessary::test {

// Keeps the display changing from a thread of its own: a block that moves and changes
// colour about 30 times a second, as a video or a busy window would.
class ScreenAnimation {
 public:
  explicit ScreenAnimation(XTestClient& screen);
  ~ScreenAnimation();
  ScreenAnimation(const ScreenAnimation&) = delete;
  ScreenAnimation& operator=(const ScreenAnimation&) = delete;

 private:
  XTestClient& screen_;
  std::atomic<bool> stopping_{false};
  std::thread thread_;
};

}  // namespace tessary::test
