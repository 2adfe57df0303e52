#pragma once

#include <atomic>
#include <thread>

#include "tests/support/XTestClient.hpp"

namespace tessary::test {

// Keeps the display changing from a thread of its own, about 30 times a second: a block
// that moves and changes colour, and beside it a 640x480 field of small squares whose
// colours change at random, as a video would (several Mbit/s at full rate).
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
