#include <chrono>
#include <thread>

#include <gtest/gtest.h>

#include "Tessary/session/MemoryTrimmer.hpp"
#include "tests/support/TestEnvironment.hpp"

namespace tessary {
namespace {

using namespace std::chrono_literals;

// A burst of requests (a flood of connections ending) costs one trim, after the delay;
// a later burst another; and a trimmer still waiting stops at once when it goes.
TEST(MemoryTrimmer, OneTrimServesABurstAndItStopsAtOnce) {
  {
    MemoryTrimmer trimmer(200ms);
    for (int i = 0; i < 10'000; ++i) trimmer.request();
    EXPECT_EQ(trimmer.trimCount(), 0u);
    ASSERT_TRUE(test::waitUntil([&] { return trimmer.trimCount() == 1; }, 5s));
    std::this_thread::sleep_for(400ms);
    EXPECT_EQ(trimmer.trimCount(), 1u);
    for (int i = 0; i < 100; ++i) trimmer.request();
    ASSERT_TRUE(test::waitUntil([&] { return trimmer.trimCount() == 2; }, 5s));
  }
  auto start = std::chrono::steady_clock::now();
  {
    MemoryTrimmer waiting(60s);
    waiting.request();
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
}

}  // namespace
}  // namespace tessary
