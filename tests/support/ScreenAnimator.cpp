/*
 * Flips a 64x64 square between black and white on a thread that opens its own X client, while the
 * constructor waits up to 10 seconds for the outcome.
 */
#include "tests/support/ScreenAnimator.hpp"

#include <chrono>

#include "tests/support/TestEnvironment.hpp"
#include "tests/support/XTestClient.hpp"

namespace tessary::test {

using namespace std::chrono_literals;

ScreenAnimator::ScreenAnimator(const std::string& display) {
  thread_ = std::thread([this, display] {
    XTestClient screen(display);
    ok_ = screen.ok();
    // Set after ok_, so whoever sees it true also reads the final ok_.
    ready_ = true;
    if (!ok_) return;
    screen.drawPattern();
    for (int i = 0; i < 100000 && !stop_.load(); ++i) {
      screen.fill(1920 - 64, 1080 - 64, 64, 64, (i % 2) ? 0xFFFFFF : 0x000000);
      std::this_thread::sleep_for(10ms);
    }
  });
  waitUntil([&] { return ready_.load(); }, 10s);
}

ScreenAnimator::~ScreenAnimator() {
  stop_ = true;
  thread_.join();
}

}  // namespace tessary::test
