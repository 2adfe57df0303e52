// The capture stream on a real compositor's screen cast: mutter headless on the test desktop
// of scripts/wayland-session, its monitor cast through mutter's own interface (with the
// cursor drawn in, so pointer moves change the picture).
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "TessaryCore/foundation/SerialQueue.hpp"
#include "platform/capture/PipeWireCaptureStream.hpp"
#include "tests/support/MutterCast.hpp"
#include "tests/support/TestEnvironment.hpp"

namespace tessary {
namespace {

using namespace std::chrono_literals;

std::string difference(const PixelBuffer& actual, const PixelBuffer& expected) {
  if (actual.width() != expected.width() || actual.height() != expected.height()) return "another size";
  for (int y = 0; y < expected.height(); ++y)
    if (std::memcmp(actual.luma() + y * actual.lumaStride(), expected.luma() + y * expected.lumaStride(),
                    std::size_t(expected.width())) != 0)
      return "luma in row " + std::to_string(y);
  for (int y = 0; y < expected.height() / 2; ++y)
    if (std::memcmp(actual.chroma() + y * actual.chromaStride(), expected.chroma() + y * expected.chromaStride(),
                    std::size_t(expected.width())) != 0)
      return "chroma in row " + std::to_string(y);
  return {};
}

// The top-left corner of what is bright (the cursor on the dark blue desktop), or -1, -1.
std::pair<int, int> brightCorner(const PixelBuffer& frame) {
  int left = -1, top = -1;
  for (int y = 0; y < frame.height(); ++y)
    for (int x = 0; x < frame.width(); ++x)
      if (frame.luma()[y * frame.lumaStride() + x] > 150) {
        if (top < 0) top = y;
        if (left < 0 || x < left) left = x;
      }
  return {left, top};
}

class PipeWireMutterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    TESSARY_REQUIRE_SERVICE(test::environment("TESSARY_WAYLAND_ACTIVE") == "1",
                            "the Wayland test desktop (scripts/wayland-session)");
    cast = std::make_unique<test::MutterCast>();
    ASSERT_NE(cast->node(), 0u) << "no screen cast from mutter";
    int fd = test::MutterCast::connectPipeWire();
    ASSERT_GE(fd, 0);
    stream = PipeWireCaptureStream::make({fd, cast->node(), 0, 0, 33'333'333ns}, queue);
    close(fd);
    ASSERT_TRUE(stream);
    stream->onFrame = [this](PixelBufferRef frame, std::int64_t) {
      std::lock_guard lock(mutex);
      ++frames;
      last = std::move(frame);
    };
    stream->onStop = [this] {
      std::lock_guard lock(mutex);
      ++stops;
    };
    queue.sync([&] { stream->start(); });
  }
  void TearDown() override {
    if (stream) queue.sync([&] { stream->stop(); });
    stream.reset();
    cast.reset();
  }
  int frameCount() {
    std::lock_guard lock(mutex);
    return frames;
  }
  PixelBufferRef lastFrame() {
    std::lock_guard lock(mutex);
    return last;
  }
  void settle() {
    for (int i = 0; i < 50; ++i) {
      int before = frameCount();
      std::this_thread::sleep_for(200ms);
      if (frameCount() == before) return;
    }
    ADD_FAILURE() << "frames kept coming";
  }

  std::unique_ptr<test::MutterCast> cast;
  SerialQueue queue{"tessary.capture"};
  std::shared_ptr<PipeWireCaptureStream> stream;
  std::mutex mutex;
  int frames = 0;
  int stops = 0;
  PixelBufferRef last;
};

// The first frame is the whole monitor; a still desktop sends nothing more; a pointer move
// brings frames, and once they stop the last one equals a whole conversion of the same
// picture (captureNow, which is at once). The cast ending stops the stream.
TEST_F(PipeWireMutterTest, FramesOfTheMonitorFollowItsChangesExactly) {
  ASSERT_TRUE(test::waitUntil([&] { return frameCount() > 0; }, 10s)) << "no first frame";
  auto first = lastFrame();
  EXPECT_EQ(first->width(), 1920);
  EXPECT_EQ(first->height(), 1080);
  std::optional<std::pair<int, int>> size;
  queue.sync([&] { size = stream->sourceSize(); });
  EXPECT_EQ(size, std::optional(std::pair(1920, 1080)));

  settle();
  int still = frameCount();
  std::this_thread::sleep_for(2s);
  EXPECT_EQ(frameCount(), still) << "frames from a still desktop";

  for (int round = 0; round < 12; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    int before = frameCount();
    // A burst of steps, faster than the frame rate; the last one must show.
    int x = 0, y = 0;
    for (int step = 0; step < 6; ++step) {
      x = 200 + round * 120 + step * 7;
      y = 150 + round * 70 + step * 5;
      ASSERT_TRUE(cast->movePointer(x, y));
    }
    ASSERT_TRUE(test::waitUntil([&] { return frameCount() > before; }, 5s)) << "no frame for a pointer move";
    settle();
    auto fromDamage = lastFrame();
    // The cursor's tip is at the pointer.
    auto [left, top] = brightCorner(*fromDamage);
    EXPECT_NEAR(left, x, 4);
    EXPECT_NEAR(top, y, 4);
    auto asked = std::chrono::steady_clock::now();
    int count = frameCount();
    queue.sync([&] { stream->captureNow(); });
    ASSERT_EQ(frameCount(), count + 1) << "captureNow gave no frame at once";
    EXPECT_LT(std::chrono::steady_clock::now() - asked, 500ms);
    EXPECT_EQ(difference(*fromDamage, *lastFrame()), "");
  }

  ASSERT_TRUE(cast->stop());
  EXPECT_TRUE(test::waitUntil(
      [&] {
        std::lock_guard lock(mutex);
        return stops == 1;
      },
      5s));
}

// Capture runs one after another on the same cast, as a host keeps one screen cast for
// its life: each run's first frame comes at once although the desktop is still.
TEST_F(PipeWireMutterTest, EachCaptureRunOnTheSameCastGetsAFirstFrame) {
  ASSERT_TRUE(test::waitUntil([&] { return frameCount() > 0; }, 10s)) << "no first frame";
  settle();
  for (int round = 0; round < 8; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    queue.sync([&] { stream->stop(); });
    int fd = test::MutterCast::connectPipeWire();
    ASSERT_GE(fd, 0);
    stream = PipeWireCaptureStream::make({fd, cast->node(), 1280, 720, 33'333'333ns}, queue);
    close(fd);
    ASSERT_TRUE(stream);
    {
      std::lock_guard lock(mutex);
      frames = 0;
      last.reset();
    }
    stream->onFrame = [this](PixelBufferRef frame, std::int64_t) {
      std::lock_guard lock(mutex);
      ++frames;
      last = std::move(frame);
    };
    auto started = std::chrono::steady_clock::now();
    queue.sync([&] { stream->start(); });
    ASSERT_TRUE(test::waitUntil([&] { return frameCount() > 0; }, 5s)) << "no first frame";
    EXPECT_LT(std::chrono::steady_clock::now() - started, 2s);
    EXPECT_EQ(lastFrame()->width(), 1280);
    EXPECT_EQ(lastFrame()->height(), 720);
  }
  std::lock_guard lock(mutex);
  EXPECT_EQ(stops, 0);
}

}  // namespace
}  // namespace tessary
