#include <future>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <random>
#include <thread>
#include <vector>

#include <sys/uio.h>

#include <xcb/randr.h>
#include <xcb/xcb.h>
#include <xcb/xcbext.h>

#include "TessaryCore/foundation/SerialQueue.hpp"
#include "platform/capture/NV12Converter.hpp"
#include "platform/capture/X11CaptureStream.hpp"
#include "platform/capture/X11ScreenGrabber.hpp"
#include "tests/support/PrivateXServer.hpp"
#include "tests/support/TestEnvironment.hpp"
#include "tests/support/XTestClient.hpp"

namespace tessary {
namespace {

using namespace std::chrono_literals;

struct Fill {
  int x, y, w, h;
  std::uint32_t rgb;
};

// A capture stream at the monitor's own size, as the local road runs it at 1080p, with
// every frame it hands out kept.
class X11CaptureStreamTest : public ::testing::Test {
 protected:
  void SetUp() override {
    server = std::make_unique<test::PrivateXServer>();
    TESSARY_REQUIRE_SERVICE(server->ok(), "Xvfb");
    client = std::make_unique<test::XTestClient>(server->display());
    ASSERT_TRUE(client->ok());
    client->drawPattern();
  }
  void TearDown() override { stopStream(); }

  void startStream() {
    auto grabber = X11ScreenGrabber::open(server->display());
    ASSERT_TRUE(grabber);
    monitor = grabber->monitor();
    X11CaptureStream::Configuration configuration{monitor.width, monitor.height, 33'333'333ns};
    stream = X11CaptureStream::make(std::move(grabber), configuration, queue);
    ASSERT_TRUE(stream);
    stream->onFrame = [this](PixelBufferRef frame, std::int64_t) {
      std::lock_guard lock(mutex);
      ++frames;
      last = std::move(frame);
    };
    queue.sync([&] { stream->start(); });
    ASSERT_TRUE(test::waitUntil([&] { return frameCount() > 0; }, 5s));
  }
  void stopStream() {
    if (stream) queue.sync([&] { stream->stop(); });
    stream.reset();
  }
  int frameCount() {
    std::lock_guard lock(mutex);
    return frames;
  }
  // Waits until no frame came for several frame intervals: every damage was handled.
  void settle() {
    for (int i = 0; i < 50; ++i) {
      int before = frameCount();
      std::this_thread::sleep_for(150ms);
      if (frameCount() == before) return;
    }
    ADD_FAILURE() << "frames kept coming";
  }
  // The monitor as a fresh whole grab converts it now.
  std::shared_ptr<PixelBuffer> reference() {
    auto grabber = X11ScreenGrabber::open(server->display());
    if (!grabber) return nullptr;
    int stride = 0;
    const std::uint8_t* pixels = grabber->grab(&stride);
    if (!pixels) return nullptr;
    auto converter = NV12Converter::make(grabber->monitor().width, grabber->monitor().height,
                                         grabber->monitor().width, grabber->monitor().height);
    return converter->convert(pixels, stride);
  }
  // Where the last frame differs from the reference: the first row and column, or none.
  std::string difference() {
    auto expected = reference();
    if (!expected) return "no reference grab";
    std::lock_guard lock(mutex);
    if (!last) return "no frame";
    if (last->width() != expected->width() || last->height() != expected->height()) return "another size";
    for (int y = 0; y < expected->height(); ++y)
      for (int x = 0; x < expected->width(); ++x)
        if (last->luma()[y * last->lumaStride() + x] != expected->luma()[y * expected->lumaStride() + x])
          return "luma at " + std::to_string(x) + "," + std::to_string(y);
    for (int y = 0; y < expected->height() / 2; ++y)
      for (int x = 0; x < expected->width(); ++x)
        if (last->chroma()[y * last->chromaStride() + x] != expected->chroma()[y * expected->chromaStride() + x])
          return "chroma at " + std::to_string(x) + "," + std::to_string(y);
    return {};
  }

  std::unique_ptr<test::PrivateXServer> server;
  std::unique_ptr<test::XTestClient> client;
  SerialQueue queue{"tessary.capture"};
  std::shared_ptr<X11CaptureStream> stream;
  X11ScreenGrabber::Monitor monitor;
  std::mutex mutex;
  int frames = 0;
  PixelBufferRef last;
};

TEST_F(X11CaptureStreamTest, FramesFromDamagedPartsEqualAWholeGrabOfTheSameScreen) {
  startStream();
  const struct Step {
    const char* name;
    std::vector<Fill> fills;
  } steps[] = {
      {"top-left pixel", {{0, 0, 1, 1, 0xFF0000}}},
      {"bottom-right pixel", {{1919, 1079, 1, 1, 0x00FF00}}},
      {"right edge column", {{1917, 0, 3, 1080, 0x0000FF}}},
      {"odd place and size", {{101, 333, 7, 5, 0xFFFF00}}},
      {"last row", {{0, 1079, 1920, 1, 0x00FFFF}}},
      {"first row", {{0, 0, 1920, 1, 0x808080}}},
      {"past the bottom", {{500, 1070, 50, 100, 0xFF00FF}}},
      {"past the top-left", {{-20, -20, 41, 41, 0x123456}}},
      {"several apart", {{3, 3, 1, 1, 0xFFFFFF}, {900, 501, 2, 3, 0x000000}, {1500, 999, 1, 1, 0xABCDEF}}},
      {"neighbouring rows", {{10, 600, 30, 1, 0x102030}, {1800, 601, 30, 1, 0x302010}}},
      {"whole screen", {{0, 0, 1920, 1080, 0x406080}}},
  };
  for (const auto& step : steps) {
    int before = frameCount();
    for (const auto& f : step.fills) client->fill(f.x, f.y, f.w, f.h, f.rgb);
    client->sync();
    ASSERT_TRUE(test::waitUntil([&] { return frameCount() > before; }, 5s)) << step.name;
    settle();
    EXPECT_EQ(difference(), "") << step.name;
  }
  // The pattern again, drawn in bands of 16 rows: many damage reports in a row.
  client->drawPattern();
  settle();
  EXPECT_EQ(difference(), "") << "pattern";
}

// A flood of tiny changes all over the screen: frames stay at the frame rate, and once
// the flood ends the frame shows the screen exactly.
TEST_F(X11CaptureStreamTest, AFloodOfDamageKeepsTheRateAndEndsExact) {
  startStream();
  std::mt19937 random(5);
  int before = frameCount();
  auto started = std::chrono::steady_clock::now();
  for (int i = 0; i < 4000; ++i)
    client->fill(int(random() % 1920), int(random() % 1080), 1 + int(random() % 3), 1 + int(random() % 3),
                 std::uint32_t(random()) & 0xFFFFFF);
  double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  settle();
  int produced = frameCount() - before;
  EXPECT_GE(produced, 1);
  EXPECT_LE(produced, int(seconds * 30) + 3) << "over " << seconds << " s";
  EXPECT_EQ(difference(), "");
}

// Damage that arrives while a grab waits for its replies lands in xcb's own queue, where a
// wait on the socket never sees it; so do events past one drain's bound. Bursts that end
// at every moment of a capture: each time the burst's last change is sent, although
// nothing else happens on screen afterwards.
TEST_F(X11CaptureStreamTest, TheLastChangeOfEveryBurstIsSent) {
  startStream();
  settle();
  std::mt19937 random(11);
  for (int round = 0; round < 40; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    if (round % 8 == 7) {
      // The capture queue busy while more than a drain's worth of damage piles up.
      std::promise<void> release;
      auto released = release.get_future().share();
      queue.async([released] { released.wait_for(10s); });
      for (int i = 0; i <= X11ScreenGrabber::maximumEventsPerDrain; ++i)
        client->fill(i % 1900, (i / 1900) * 2 + 200, 1, 1, 0x10101u * std::uint32_t(i % 200));
      release.set_value();
    } else {
      // Small changes for a random stretch of frame intervals.
      auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(20 + random() % 120);
      while (std::chrono::steady_clock::now() < until)
        client->fill(int(random() % 1900), int(random() % 1000), 4, 4, std::uint32_t(random()) & 0xFFFFFF);
    }
    client->fill(1000 + round, 900, 8, 8, 0xFF00FFu - std::uint32_t(round));
    settle();
    ASSERT_EQ(difference(), "");
  }
}

// The grabber tells when events may wait in xcb's queue: after a grab, and after a drain
// that stopped at its bound; a drain that found the queue empty clears it.
TEST_F(X11CaptureStreamTest, TheGrabberSaysWhenEventsMayWaitInTheClientQueue) {
  auto grabber = X11ScreenGrabber::open(server->display());
  ASSERT_TRUE(grabber);
  int stride = 0;
  ASSERT_TRUE(grabber->grab(&stride));
  EXPECT_TRUE(grabber->eventsMayBeQueued());
  grabber->drainEvents();
  EXPECT_FALSE(grabber->eventsMayBeQueued());
  // More than two drains' worth. The grab's round trip brings every one of them in (the
  // server sends a connection's events before a later reply), and the drain before its
  // request takes at most one bound, so more than a bound's worth waits in xcb's queue.
  for (int i = 0; i < 2 * X11ScreenGrabber::maximumEventsPerDrain + 200; ++i)
    client->fill(i % 1900, 300 + i / 1900, 1, 1, 0xFFFFFF);
  ASSERT_TRUE(grabber->grab(&stride));
  EXPECT_TRUE(grabber->eventsMayBeQueued());
  grabber->drainEvents();
  EXPECT_TRUE(grabber->eventsMayBeQueued()) << "a drain stopped at its bound";
  // Bounded in count: each drain takes at most its bound.
  int drains = 1;
  while (grabber->eventsMayBeQueued() && drains < 10) {
    grabber->drainEvents();
    ++drains;
  }
  EXPECT_FALSE(grabber->eventsMayBeQueued());
  EXPECT_GE(drains, 2);
}

// The grabber itself: after a flood the parts to read are a bounded list.
TEST_F(X11CaptureStreamTest, AFloodGivesABoundedListOfPartsToRead) {
  auto grabber = X11ScreenGrabber::open(server->display());
  ASSERT_TRUE(grabber);
  int stride = 0;
  ASSERT_TRUE(grabber->grab(&stride));
  for (int y = 0; y < 1080; y += 9) client->fill(int(y * 7 % 1900), y, 3, 2, 0xFFFFFF);
  client->sync();
  std::vector<ImageRect> changed;
  // Damage reports arrive on the socket; wait until they are all read.
  ASSERT_TRUE(test::waitUntil(
      [&] { return grabber->drainEvents() == X11ScreenGrabber::Events::damaged; }, 5s));
  std::this_thread::sleep_for(100ms);
  ASSERT_TRUE(grabber->grabChanged(&stride, changed));
  EXPECT_GE(changed.size(), 1u);
  EXPECT_LE(changed.size(), 16u);
  for (const auto& part : changed) {
    EXPECT_FALSE(part.empty());
    EXPECT_LE(part.right, 1920);
    EXPECT_LE(part.bottom, 1080);
  }
  // Nothing changed since: nothing to read.
  ASSERT_TRUE(grabber->grabChanged(&stride, changed));
  EXPECT_TRUE(changed.empty());
}

// Makes a RandR monitor of part of the screen the primary one.
bool setPrimaryMonitor(const std::string& display, int x, int y, int width, int height) {
  int screenNumber = 0;
  xcb_connection_t* c = xcb_connect(display.c_str(), &screenNumber);
  if (xcb_connection_has_error(c)) {
    xcb_disconnect(c);
    return false;
  }
  xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(c)).data;
  const char name[] = "TESSARY-TEST";
  auto* atom = xcb_intern_atom_reply(c, xcb_intern_atom(c, 0, sizeof name - 1, name), nullptr);
  auto* version = xcb_randr_query_version_reply(c, xcb_randr_query_version(c, 1, 5), nullptr);
  bool ok = atom && version && (version->major_version > 1 || version->minor_version >= 5);
  if (ok) {
    xcb_randr_monitor_info_t info{};
    info.name = atom->atom;
    info.primary = 1;
    info.automatic = 0;
    info.nOutput = 0;
    info.x = std::int16_t(x);
    info.y = std::int16_t(y);
    info.width = std::uint16_t(width);
    info.height = std::uint16_t(height);
    info.width_in_millimeters = std::uint32_t(width / 4);
    info.height_in_millimeters = std::uint32_t(height / 4);
    // Sent by hand: libxcb's own RRSetMonitor gets the request length wrong and the
    // connection is shut.
    xcb_randr_set_monitor_request_t request{};
    request.window = screen->root;
    iovec parts[4];
    parts[2].iov_base = &request;
    parts[2].iov_len = sizeof request;
    parts[3].iov_base = &info;
    parts[3].iov_len = sizeof info;
    xcb_protocol_request_t protocol{2, &xcb_randr_id, XCB_RANDR_SET_MONITOR, 1};
    xcb_void_cookie_t cookie{xcb_send_request(c, XCB_REQUEST_CHECKED, parts + 2, &protocol)};
    xcb_generic_error_t* error = xcb_request_check(c, cookie);
    if (error || xcb_connection_has_error(c)) ok = false;
    std::free(error);
  }
  std::free(atom);
  std::free(version);
  xcb_disconnect(c);
  return ok;
}

TEST_F(X11CaptureStreamTest, OnlyChangesOnTheMainMonitorCountAndItsEdgesAreExact) {
  ASSERT_TRUE(setPrimaryMonitor(server->display(), 320, 180, 1280, 720));
  startStream();
  ASSERT_EQ(monitor.x, 320);
  ASSERT_EQ(monitor.y, 180);
  ASSERT_EQ(monitor.width, 1280);
  ASSERT_EQ(monitor.height, 720);
  settle();
  EXPECT_EQ(difference(), "");

  // Beside the monitor, above it, below it: nothing to send.
  int before = frameCount();
  client->fill(0, 0, 300, 1080, 0xFF0000);
  client->fill(320, 0, 1280, 170, 0x00FF00);
  client->fill(1600, 900, 320, 180, 0x0000FF);
  client->fill(320, 900, 1280, 180, 0xFFFF00);
  client->sync();
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(frameCount(), before) << "changes off the main monitor made frames";

  const struct Step {
    const char* name;
    Fill fill;
  } steps[] = {
      {"across the top-left corner", {300, 170, 41, 21, 0xFF00FF}},
      {"across the bottom-right corner", {1590, 890, 20, 20, 0x00FFFF}},
      {"across the left edge, odd rows", {310, 501, 15, 3, 0x808000}},
      {"the monitor's last row", {320, 899, 1280, 1, 0x800080}},
      {"the monitor's first row", {320, 180, 1280, 1, 0x008080}},
  };
  for (const auto& step : steps) {
    before = frameCount();
    client->fill(step.fill.x, step.fill.y, step.fill.w, step.fill.h, step.fill.rgb);
    client->sync();
    ASSERT_TRUE(test::waitUntil([&] { return frameCount() > before; }, 5s)) << step.name;
    settle();
    EXPECT_EQ(difference(), "") << step.name;
  }
}

}  // namespace
}  // namespace tessary
