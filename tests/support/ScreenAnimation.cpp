#include "tests/support/ScreenAnimation.hpp"

#include <chrono>

namespace tessary::test {

ScreenAnimation::ScreenAnimation(XTestClient& screen) : screen_(screen) {
  thread_ = std::thread([this] {
    // Bounded: about nine hours at this pace.
    for (int i = 0; !stopping_ && i < 1'000'000; ++i) {
      int x = 100 + (i * 24) % 1500, y = 200 + (i * 8) % 600;
      screen_.fill(x, y, 160, 160, 0x102030u * std::uint32_t(i % 7 + 1));
      std::this_thread::sleep_for(std::chrono::milliseconds(33));
      screen_.fill(x, y, 160, 160, 0x808080);
    }
  });
}

ScreenAnimation::~ScreenAnimation() {
  stopping_ = true;
  thread_.join();
}

}  // namespace tessary::test
