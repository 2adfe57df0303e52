/*
 * Draws on a borrowed X client from a background thread until the destructor sets a flag and joins
 * it, which can take the rest of one frame. The client must outlive this object.
 */
#include "tests/support/ScreenAnimation.hpp"

#include <chrono>
#include <vector>

namespace tessary::test {

ScreenAnimation::ScreenAnimation(XTestClient& screen) : screen_(screen) {
  thread_ = std::thread([this] {
    // Bounded: about nine hours at this pace.
    constexpr int kSquare = 16, kColumns = 40, kRows = 30, kFieldX = 1200, kFieldY = 100;
    constexpr std::uint32_t kColours[] = {0xE04040, 0x40E040, 0x4040E0, 0xE0E040,
                                          0x40E0E0, 0xE040E0, 0x202020, 0xF0F0F0};
    std::uint32_t seed = 7;
    for (int i = 0; !stopping_ && i < 1'000'000; ++i) {
      int x = 100 + (i * 24) % 1000, y = 200 + (i * 8) % 600;
      screen_.fill(x, y, 160, 160, 0x102030u * std::uint32_t(i % 7 + 1));
      std::vector<std::pair<int, int>> squares[8];
      for (int row = 0; row < kRows; ++row)
        for (int column = 0; column < kColumns; ++column) {
          seed = seed * 1664525u + 1013904223u;
          // The top three bits pick one of the 8 colours: the first seed, 1025555898, gives 1.
          // Grouping by colour lets one call draw many squares.
          squares[seed >> 29].emplace_back(kFieldX - 640 + column * kSquare, kFieldY + row * kSquare);
        }
      for (int c = 0; c < 8; ++c) screen_.fillSquares(squares[c], kSquare, kColours[c]);
      std::this_thread::sleep_for(std::chrono::milliseconds(33));
      // Paints the block's old place grey before it moves on, so it leaves no trail.
      screen_.fill(x, y, 160, 160, 0x808080);
    }
  });
}

ScreenAnimation::~ScreenAnimation() {
  stopping_ = true;
  thread_.join();
}

}  // namespace tessary::test
