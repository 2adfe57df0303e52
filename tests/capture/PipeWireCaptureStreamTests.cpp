#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "TessaryCore/foundation/SerialQueue.hpp"
#include "platform/capture/NV12Converter.hpp"
#include "platform/capture/PipeWireCaptureStream.hpp"
#include "tests/support/PipeWireTestDaemon.hpp"
#include "tests/support/PipeWireTestSource.hpp"
#include "tests/support/TestEnvironment.hpp"

namespace tessary {
namespace {

using namespace std::chrono_literals;
using test::PipeWireTestSource;

constexpr auto frameInterval = 33'333'333ns;

int openDescriptors() {
  int count = 0;
  if (DIR* dir = opendir("/proc/self/fd")) {
    while (readdir(dir)) ++count;
    closedir(dir);
  }
  return count;
}

int threads() {
  int count = 0;
  if (DIR* dir = opendir("/proc/self/task")) {
    while (readdir(dir)) ++count;
    closedir(dir);
  }
  return count;
}

// Where two NV12 frames differ: the first plane position, or none.
std::string difference(const PixelBuffer& actual, const PixelBuffer& expected) {
  if (actual.width() != expected.width() || actual.height() != expected.height())
    return "size " + std::to_string(actual.width()) + "x" + std::to_string(actual.height());
  for (int y = 0; y < expected.height(); ++y)
    for (int x = 0; x < expected.width(); ++x)
      if (actual.luma()[y * actual.lumaStride() + x] != expected.luma()[y * expected.lumaStride() + x])
        return "luma at " + std::to_string(x) + "," + std::to_string(y);
  for (int y = 0; y < expected.height() / 2; ++y)
    for (int x = 0; x < expected.width(); ++x)
      if (actual.chroma()[y * actual.chromaStride() + x] != expected.chroma()[y * expected.chromaStride() + x])
        return "chroma at " + std::to_string(x) + "," + std::to_string(y);
  return {};
}

// A capture stream on a node of a PipeWire daemon of the test's own, fed by the test,
// with every frame it hands out kept.
class PipeWireCaptureStreamTest : public ::testing::Test {
 protected:
  void SetUp() override {
    daemon = std::make_unique<test::PipeWireTestDaemon>();
    TESSARY_REQUIRE_SERVICE(daemon->ok(), "PipeWire (scripts/pipewire-session)");
  }
  void TearDown() override {
    stopStream();
    source.reset();
  }

  void startSource(const PipeWireTestSource::Options& options) {
    int fd = daemon->connect();
    ASSERT_GE(fd, 0);
    source = std::make_unique<PipeWireTestSource>(fd, options);
    ASSERT_TRUE(test::waitUntil([&] { return source->nodeId() != 0; }, 5s));
    // A pattern that differs in every 2x2 block, so a block converted from stale pixels shows.
    std::mt19937 random(3);
    for (auto& byte : source->picture()) byte = std::uint8_t(random());
  }
  void makeStream(int width = 0, int height = 0) {
    int fd = daemon->connect();
    ASSERT_GE(fd, 0);
    PipeWireCaptureStream::Configuration configuration{fd, source->nodeId(), width, height, frameInterval};
    stream = PipeWireCaptureStream::make(configuration, queue);
    close(fd);  // the stream works on its own duplicate
    ASSERT_TRUE(stream);
    stream->onFrame = [this](PixelBufferRef frame, std::int64_t capturedAt) {
      std::lock_guard lock(mutex);
      ++frames;
      times.push_back(capturedAt);
      last = std::move(frame);
    };
    stream->onStop = [this] {
      std::lock_guard lock(mutex);
      ++stops;
    };
  }
  // Starts the stream and sends the first picture; waits for its frame.
  void startStream(int width = 0, int height = 0) {
    makeStream(width, height);
    if (HasFatalFailure()) return;
    queue.sync([&] { stream->start(); });
    ASSERT_TRUE(test::waitUntil([&] { return source->streaming(); }, 10s)) << "never linked";
    // As a compositor does when a consumer comes: the picture, until it is taken (the
    // link may still be settling).
    ASSERT_TRUE(test::waitUntil(
        [&] {
          source->send(std::nullopt);
          return test::waitUntil([&] { return frameCount() > 0; }, 100ms);
        },
        5s))
        << "no first frame";
  }
  void stopStream() {
    if (stream) queue.sync([&] { stream->stop(); });
    stream.reset();
  }
  // A free buffer comes back once the stream let an older one go.
  bool sendUntilTaken(const std::optional<std::vector<ImageRect>>& damage) {
    return test::waitUntil([&] { return source->send(damage); }, 5s);
  }
  int frameCount() {
    std::lock_guard lock(mutex);
    return frames;
  }
  int stopCount() {
    std::lock_guard lock(mutex);
    return stops;
  }
  // Waits until no frame came for several frame intervals.
  void settle() {
    for (int i = 0; i < 50; ++i) {
      int before = frameCount();
      std::this_thread::sleep_for(150ms);
      if (frameCount() == before) return;
    }
    ADD_FAILURE() << "frames kept coming";
  }
  // The last frame against a whole conversion of the source's picture.
  std::string lastDifference(int width = 0, int height = 0) {
    auto converter = NV12Converter::make(source->width(), source->height(), width ? width : source->width(),
                                         height ? height : source->height());
    auto expected = converter->convert(source->picture().data(), source->width() * 4);
    std::lock_guard lock(mutex);
    if (!last) return "no frame";
    return difference(*last, *expected);
  }

  std::unique_ptr<test::PipeWireTestDaemon> daemon;
  std::unique_ptr<PipeWireTestSource> source;
  SerialQueue queue{"tessary.capture"};
  std::shared_ptr<PipeWireCaptureStream> stream;
  std::mutex mutex;
  int frames = 0;
  int stops = 0;
  std::vector<std::int64_t> times;
  PixelBufferRef last;
};

struct Change {
  ImageRect rect;
  std::uint32_t rgb;
};

// Each step changes the picture and sends buffers naming those parts; once frames stop,
// the last one equals a whole conversion of the picture. Steps of several buffers come
// faster than the frame interval, so their damage adds up in one frame.
class PipeWireFormatTest : public PipeWireCaptureStreamTest,
                           public ::testing::WithParamInterface<PipeWireTestSource::Format> {};

TEST_P(PipeWireFormatTest, FramesFromDamagedPartsEqualAWholeConversion) {
  startSource({640, 360, GetParam(), true});
  startStream();
  EXPECT_TRUE(source->damageNegotiated());
  EXPECT_EQ(lastDifference(), "") << "first frame";
  std::optional<std::pair<int, int>> size;
  queue.sync([&] { size = stream->sourceSize(); });
  ASSERT_TRUE(size);
  EXPECT_EQ(*size, std::pair(640, 360));
  const struct Step {
    const char* name;
    std::vector<std::vector<Change>> buffers;  // the changes of each buffer
  } steps[] = {
      {"top-left pixel", {{{{0, 0, 1, 1}, 0xFF0000}}}},
      {"bottom-right pixel", {{{{639, 359, 640, 360}, 0x00FF00}}}},
      {"odd place and size", {{{{101, 133, 108, 138}, 0xFFFF00}}}},
      {"right edge column", {{{{637, 0, 640, 360}, 0x0000FF}}}},
      {"several apart", {{{{3, 3, 4, 4}, 0xFFFFFF}, {{300, 201, 302, 204}, 0}, {{500, 299, 501, 300}, 0xABCDEF}}}},
      {"three buffers in a row",
       {{{{10, 10, 20, 20}, 0x102030}}, {{{600, 300, 610, 310}, 0x302010}}, {{{321, 1, 322, 359}, 0x405060}}}},
      {"past the edges", {{{{630, 350, 700, 400}, 0xFF00FF}}}},
      {"whole picture", {{{{0, 0, 640, 360}, 0x406080}}}},
  };
  for (const auto& step : steps) {
    int before = frameCount();
    for (const auto& changes : step.buffers) {
      std::vector<ImageRect> damage;
      for (const auto& change : changes) {
        source->fill(change.rect, change.rgb);
        damage.push_back(change.rect);
      }
      ASSERT_TRUE(sendUntilTaken(damage)) << step.name;
    }
    ASSERT_TRUE(test::waitUntil([&] { return frameCount() > before; }, 5s)) << step.name;
    settle();
    EXPECT_EQ(lastDifference(), "") << step.name;
  }
  EXPECT_EQ(stopCount(), 0);
}

std::string formatName(const ::testing::TestParamInfo<PipeWireTestSource::Format>& info) {
  switch (info.param) {
    case PipeWireTestSource::Format::bgrx:
      return "BGRx";
    case PipeWireTestSource::Format::rgbx:
      return "RGBx";
    case PipeWireTestSource::Format::bgra:
      return "BGRA";
    case PipeWireTestSource::Format::rgba:
      return "RGBA";
  }
  return "unknown";
}

INSTANTIATE_TEST_SUITE_P(Formats, PipeWireFormatTest,
                         ::testing::Values(PipeWireTestSource::Format::bgrx, PipeWireTestSource::Format::rgbx,
                                           PipeWireTestSource::Format::bgra, PipeWireTestSource::Format::rgba),
                         formatName);

// Random changes sent as fast as buffers come back, for many rounds: frames stay at the
// frame rate, and after each burst the frame shows the picture exactly.
TEST_F(PipeWireCaptureStreamTest, BurstsOfDamageKeepTheRateAndEndExact) {
  startSource({640, 360, PipeWireTestSource::Format::bgrx, true});
  startStream();
  std::mt19937 random(7);
  for (int round = 0; round < 12; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    int before = frameCount();
    auto started = std::chrono::steady_clock::now();
    int buffers = 5 + int(random() % 40);
    for (int i = 0; i < buffers; ++i) {
      std::vector<ImageRect> damage;
      for (int n = 0; n < 1 + int(random() % 3); ++n) {
        int x = int(random() % 630), y = int(random() % 350);
        ImageRect rect{x, y, x + 1 + int(random() % 9), y + 1 + int(random() % 9)};
        source->fill(rect, std::uint32_t(random()) & 0xFFFFFF);
        damage.push_back(rect);
      }
      ASSERT_TRUE(sendUntilTaken(damage));
    }
    double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    settle();
    int produced = frameCount() - before;
    EXPECT_GE(produced, 1);
    EXPECT_LE(produced, int(seconds * 30) + 3) << buffers << " buffers over " << seconds << " s";
    ASSERT_EQ(lastDifference(), "");
  }
}

// A producer without damage metadata: every buffer is converted whole.
TEST_F(PipeWireCaptureStreamTest, WithoutDamageMetadataEachBufferIsConvertedWhole) {
  startSource({320, 240, PipeWireTestSource::Format::bgrx, false});
  startStream();
  EXPECT_FALSE(source->damageNegotiated());
  EXPECT_EQ(lastDifference(), "");
  for (int i = 0; i < 5; ++i) {
    int before = frameCount();
    source->fill({i * 50, i * 30, i * 50 + 17, i * 30 + 9}, 0x203040u * std::uint32_t(i + 1));
    ASSERT_TRUE(sendUntilTaken(std::nullopt));
    ASSERT_TRUE(test::waitUntil([&] { return frameCount() > before; }, 5s));
    settle();
    EXPECT_EQ(lastDifference(), "") << i;
  }
}

// Nothing changed: buffers that name no damage, and empty buffers (metadata alone), make
// no frame. captureNow() then gives one at once, whole, every time.
TEST_F(PipeWireCaptureStreamTest, AStillSourceMakesNoFramesButCaptureNowGivesOneAtOnce) {
  startSource({640, 360, PipeWireTestSource::Format::bgrx, true});
  startStream();
  settle();
  int before = frameCount();
  // Spaced as a compositor's frames are: buffers queued back to back may be dropped on
  // the way, and a lost buffer's damage is unknown.
  for (int i = 0; i < 10; ++i) {
    ASSERT_TRUE(sendUntilTaken(std::vector<ImageRect>{}));
    std::this_thread::sleep_for(15ms);
    ASSERT_TRUE(test::waitUntil([&] { return source->sendEmpty(); }, 5s));
    std::this_thread::sleep_for(15ms);
  }
  std::this_thread::sleep_for(1s);
  EXPECT_EQ(frameCount(), before) << "frames from a still source";

  for (int round = 0; round < 30; ++round) {
    int count = frameCount();
    auto asked = std::chrono::steady_clock::now();
    queue.sync([&] { stream->captureNow(); });
    ASSERT_EQ(frameCount(), count + 1) << "round " << round;
    EXPECT_LT(std::chrono::steady_clock::now() - asked, 100ms);
    EXPECT_EQ(lastDifference(), "");
  }
  // One frame per request, none after.
  int count = frameCount();
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(frameCount(), count);
}

// The stream's size differs from the source's: frames are the scaled picture.
TEST_F(PipeWireCaptureStreamTest, FramesAreScaledToTheStreamSize) {
  startSource({640, 360, PipeWireTestSource::Format::rgbx, true});
  startStream(320, 180);
  EXPECT_EQ(lastDifference(320, 180), "");
  int before = frameCount();
  source->fill({100, 100, 180, 140}, 0x00FF80);
  ASSERT_TRUE(sendUntilTaken(std::vector<ImageRect>{{100, 100, 180, 140}}));
  ASSERT_TRUE(test::waitUntil([&] { return frameCount() > before; }, 5s));
  settle();
  EXPECT_EQ(lastDifference(320, 180), "");
}

// The node going away, or the daemon, stops the stream once.
TEST_F(PipeWireCaptureStreamTest, TheSourceGoingAwayStopsTheStream) {
  startSource({320, 240, PipeWireTestSource::Format::bgrx, true});
  startStream();
  source->close();
  ASSERT_TRUE(test::waitUntil([&] { return stopCount() > 0; }, 5s));
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(stopCount(), 1);
}

TEST_F(PipeWireCaptureStreamTest, TheDaemonGoingAwayStopsTheStream) {
  startSource({320, 240, PipeWireTestSource::Format::bgrx, true});
  startStream();
  daemon->stop();
  ASSERT_TRUE(test::waitUntil([&] { return stopCount() > 0; }, 5s));
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(stopCount(), 1);
}

// No daemon behind the connection, or no such node: no stream.
TEST_F(PipeWireCaptureStreamTest, NoStreamWithoutPipeWireOrTheNode) {
  startSource({320, 240, PipeWireTestSource::Format::bgrx, true});
  int pair[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
  close(pair[1]);
  EXPECT_FALSE(PipeWireCaptureStream::make({pair[0], source->nodeId(), 0, 0, frameInterval}, queue)) << "closed peer";
  close(pair[0]);
  int fd = daemon->connect();
  ASSERT_GE(fd, 0);
  EXPECT_FALSE(PipeWireCaptureStream::make({fd, source->nodeId() + 1000, 0, 0, frameInterval}, queue)) << "no node";
  EXPECT_FALSE(PipeWireCaptureStream::make({fd, source->nodeId(), 3, 0, frameInterval}, queue)) << "half a size";
  close(fd);
}

// Capture runs one after another on the same node: each gives its first frame, and
// descriptors and threads do not grow.
TEST_F(PipeWireCaptureStreamTest, StartAndStopRoundsLeaveNothingBehind) {
  startSource({320, 240, PipeWireTestSource::Format::bgrx, true});
  startStream();
  stopStream();
  int descriptors = openDescriptors();
  int threadCount = threads();
  for (int round = 0; round < 15; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    {
      std::lock_guard lock(mutex);
      frames = 0;
      last.reset();
    }
    source->fill({round * 10, 0, round * 10 + 10, 10}, 0xFFFFFF);
    startStream();
    EXPECT_EQ(lastDifference(), "");
    stopStream();
  }
  // No more than after the first run (a few that run held may have closed since).
  EXPECT_TRUE(test::waitUntil([&] { return openDescriptors() <= descriptors && threads() <= threadCount; }, 5s))
      << openDescriptors() << " descriptors (were " << descriptors << "), " << threads() << " threads (were "
      << threadCount << ")";
  EXPECT_EQ(stopCount(), 0);
}

// One stream stopped and started again, within one turn of its queue: each run gets its
// first frame and follows changes, however the earlier run's waits end.
TEST_F(PipeWireCaptureStreamTest, AStreamStartedAgainAfterStopRunsAsBefore) {
  startSource({320, 240, PipeWireTestSource::Format::bgrx, true});
  startStream();
  for (int round = 0; round < 10; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    {
      std::lock_guard lock(mutex);
      frames = 0;
      last.reset();
    }
    queue.sync([&] {
      stream->stop();
      stream->start();
    });
    ASSERT_TRUE(test::waitUntil(
        [&] {
          source->send(std::nullopt);
          return test::waitUntil([&] { return frameCount() > 0; }, 100ms);
        },
        5s))
        << "no first frame";
    for (int change = 0; change < 3; ++change) {
      int before = frameCount();
      ImageRect rect{round * 20 + change * 5, 100, round * 20 + change * 5 + 4, 104};
      source->fill(rect, 0x00FF00u + std::uint32_t(change));
      ASSERT_TRUE(sendUntilTaken(std::vector<ImageRect>{rect}));
      ASSERT_TRUE(test::waitUntil([&] { return frameCount() > before; }, 5s));
    }
    settle();
    EXPECT_EQ(lastDifference(), "");
  }
  EXPECT_EQ(stopCount(), 0);
}

}  // namespace
}  // namespace tessary
