/*
 * Drives the capture controller against a private X server, changes the screen through a separate
 * X client and checks what the capture delivers. The callbacks append packets and frame times to
 * vectors under a mutex, because they run while the test thread is still drawing and polling. A
 * typical test draws, starts, waits for a count to rise and only then looks at the contents.
 * Packets arrive without the test running the main queue; only the lost-display test runs it, to
 * see the capture end by itself.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <thread>
#include <cstdio>
#include <fstream>
#include <mutex>
#include <sstream>
#include <vector>

#include "Tessary/session/ScreenCaptureController.hpp"
#include "tests/support/PrivateXServer.hpp"
#include "tests/support/TestEnvironment.hpp"
#include "tests/support/VideoCheck.hpp"
#include "tests/support/XTestClient.hpp"

namespace tessary {
namespace {

using namespace std::chrono_literals;
// The fields are width, height, frame rate, bitrate and key-frame interval. The interval counts
// frames, so 60 at 30 frames per second means a key frame every two seconds.
const CaptureProfile kLocal{1920, 1080, 30, 6'000'000, 60};
const CaptureProfile kTest{1280, 720, 30, 3'000'000, 60};

// Capture times are compared with this value, so both must come from the steady clock and be in
// nanoseconds; otherwise the difference means nothing.
std::int64_t monotonicNow() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

class ScreenCaptureTest : public ::testing::Test {
 protected:
  // The server comes first because the client and the controller both need its display name. The
  // callbacks are set before any test calls start(), so the first packet and frame are recorded
  // too.
  void SetUp() override {
    server = std::make_unique<test::PrivateXServer>();
    TESSARY_REQUIRE_SERVICE(server->ok(), "Xvfb");
    client = std::make_unique<test::XTestClient>(server->display());
    ASSERT_TRUE(client->ok());
    controller = ScreenCaptureController::make(main, server->display());
    controller->onPacket = [this](const VideoPacket& p) {
      std::lock_guard lock(mutex);
      packets.push_back(p);
    };
    // Each frame's time is kept, but only the newest picture.
    controller->setOnFrame([this](PixelBufferRef frame, std::int64_t ns) {
      std::lock_guard lock(mutex);
      frameTimes.push_back(ns);
      lastFrame = std::move(frame);
    });
    // The state test compares this list right after stop() without waiting or running the main
    // queue, so a change has to be reported before start() or stop() returns.
    controller->onStateChange = [this] { states.emplace_back(controller->isStreaming(), controller->activeProfile()); };
  }
  // The vectors and the mutex are declared after the controller and so destroyed before it.
  // Stopping here keeps a running capture from calling back into destroyed members. The pointer is
  // null when SetUp ended early.
  void TearDown() override {
    if (controller) controller->stop();
  }
  std::size_t packetCount() {
    std::lock_guard lock(mutex);
    return packets.size();
  }
  std::size_t frameCount() {
    std::lock_guard lock(mutex);
    return frameTimes.size();
  }

  // Declared first so that it is destroyed last, after the fixture has let go of the controller
  // made with it.
  ManualMainQueue main;
  std::unique_ptr<test::PrivateXServer> server;
  std::unique_ptr<test::XTestClient> client;
  std::shared_ptr<ScreenCaptureController> controller;
  std::mutex mutex;
  std::vector<VideoPacket> packets;
  std::vector<std::int64_t> frameTimes;
  PixelBufferRef lastFrame;
  std::vector<std::pair<bool, std::optional<CaptureProfile>>> states;
};

TEST_F(ScreenCaptureTest, EncodesTheDrawnScreenIntoADecodableStream) {
  client->drawPattern();
  controller->start(kLocal);
  ASSERT_TRUE(controller->isStreaming());
  // A small corner block changes so each frame interval has something new.
  constexpr int kFrames = 120;
  // Each fill waits for a new packet before the next one, so that changes do not merge into one
  // frame. White and black alternate with i, which makes every fill a real change. The bound ends
  // the loop after at most 239 fills.
  for (int i = 1; i < 2 * kFrames && packetCount() < std::size_t(kFrames); ++i) {
    std::size_t before = packetCount();
    client->fill(1920 - 32, 1080 - 32, 32, 32, (i % 2) ? 0xFFFFFF : 0x000000);
    ASSERT_TRUE(test::waitUntil([&] { return packetCount() > before; }, 5s)) << "frame " << i;
  }
  controller->stop();
  // After stop() the vector can be read without the lock. More than 120 packets may have arrived,
  // so the rest is cut off to make the frame indexes exactly 0 to 119.
  ASSERT_GE(packets.size(), std::size_t(kFrames));
  packets.resize(kFrames);

  auto decoded = test::probeStream(packets, "capture");
  ASSERT_TRUE(decoded.ok);
  std::vector<int> keyFrames;
  for (std::size_t i = 0; i < decoded.frames.size(); ++i) {
    EXPECT_EQ(decoded.frames[i].width, 1920);
    EXPECT_EQ(decoded.frames[i].height, 1080);
    if (decoded.frames[i].keyFrame) keyFrames.push_back(int(i));
  }
  EXPECT_EQ(decoded.frames.size(), std::size_t(kFrames));
  // With an interval of 60, the key frames among 120 frames are 0 and 60; the next would be 120,
  // just past the end.
  EXPECT_EQ(keyFrames, (std::vector<int>{0, 60}));
  for (int i = 0; i < kFrames; ++i) EXPECT_EQ(packets[i].isKeyFrame, i == 0 || i == 60) << i;

  // Frame 100 against the drawn pattern, leaving out the animated corner.
  auto rgb = test::decodeFrameRGB(decoded.file, 100);
  // Three bytes per pixel, 6,220,800 in all; a shorter buffer would make the comparison below
  // meaningless.
  ASSERT_EQ(rgb.size(), std::size_t(1920) * 1080 * 3);
  // The compared area is 1872 by 1032. It leaves out 48 pixels at the right and bottom, 16 more
  // than the 32-pixel block, so blur around the block's edge does not count either.
  double db = test::psnr(rgb, test::XTestClient::patternRGB(1920, 1080), 1920, 1080, 1920 - 48, 1080 - 48);
  EXPECT_GE(db, 35.0);
  RecordProperty("psnr", std::to_string(db));
  std::remove(decoded.file.c_str());
}

TEST_F(ScreenCaptureTest, AStillScreenSendsNothingAndAChangeIsSeenAtOnce) {
  client->drawPattern();
  controller->start(kTest);
  ASSERT_TRUE(test::waitUntil([&] { return packetCount() == 1; }, 5s));
  EXPECT_EQ(packets[0].width, 1280);
  EXPECT_EQ(packets[0].height, 720);
  // There is no wait here: the frame callback must already have run when the first packet is
  // delivered.
  ASSERT_TRUE(lastFrame);
  EXPECT_EQ(lastFrame->width(), 1280);
  // Well past several frame intervals: still one frame.
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(frameCount(), 1u);
  EXPECT_EQ(packetCount(), 1u);

  for (int round = 0; round < 3; ++round) {
    std::size_t before = frameCount();
    std::int64_t changedAt = monotonicNow();
    // Rounds 0 and 2 paint magenta and round 1 green, so no round repeats the colour already on
    // the screen.
    client->fill(100, 100, 200, 200, round % 2 ? 0x00FF00 : 0xFF00FF);
    ASSERT_TRUE(test::waitUntil([&] { return frameCount() > before; }, 5s));
    std::int64_t capturedAt;
    {
      std::lock_guard lock(mutex);
      // The old count is the index of the first frame after the change. The lock matters because
      // an append may move the vector's storage.
      capturedAt = frameTimes[before];
    }
    // After a quiet spell the change is grabbed without waiting a frame interval; the
    // bound is generous for loaded machines.
    EXPECT_GE(capturedAt, changedAt);
    EXPECT_LT(capturedAt - changedAt, 1'000'000'000);
    // About three frame intervals at 30 frames per second, so the next round again begins after a
    // quiet spell.
    std::this_thread::sleep_for(100ms);
  }
  // Encoding may lag behind grabbing; once the counts match, no earlier frame is still on its way.
  ASSERT_TRUE(test::waitUntil([&] { return packetCount() == frameCount(); }, 5s));
  // A change inside the interval waits for it: two changes in quick succession are two
  // frames at least one interval apart.
  std::size_t before = frameCount();
  client->fill(400, 100, 50, 50, 0x123456);
  ASSERT_TRUE(test::waitUntil([&] { return frameCount() == before + 1; }, 5s));
  client->fill(400, 100, 50, 50, 0x654321);
  ASSERT_TRUE(test::waitUntil([&] { return frameCount() == before + 2; }, 5s));
  std::lock_guard lock(mutex);
  // One interval is 33,333,333 ns. The second fill is sent only after the first frame was seen, so
  // the two cannot share a grab.
  EXPECT_GE(frameTimes[before + 1] - frameTimes[before], 1'000'000'000 / 30);
}

TEST_F(ScreenCaptureTest, StartRestartAndStopFollowTheLastCommand) {
  controller->start(kLocal);
  ASSERT_TRUE(test::waitUntil([&] { return packetCount() == 1; }, 5s));
  controller->start(kLocal);  // already running: untouched, no new key frame
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(packetCount(), 1u);
  controller->start(kTest);  // another profile: a new run
  ASSERT_TRUE(test::waitUntil([&] { return packetCount() == 2; }, 5s));
  EXPECT_TRUE(packets[1].isKeyFrame);
  EXPECT_EQ(packets[1].sequence, 1u) << "a new encoder counts from one";
  EXPECT_EQ(packets[1].width, 1280);
  controller->stop();
  controller->stop();  // idle: harmless
  using S = std::pair<bool, std::optional<CaptureProfile>>;
  // Changing the profile passes through idle, which gives the middle {false, nullopt}. The
  // repeated start and the second stop add nothing, leaving four entries.
  EXPECT_EQ(states, (std::vector<S>{{true, kLocal}, {false, std::nullopt}, {true, kTest}, {false, std::nullopt}}));
  EXPECT_FALSE(controller->activeProfile());
}

TEST_F(ScreenCaptureTest, BadProfilesAndMissingDisplaysLeaveItIdle) {
  struct Case {
    const char* name;
    CaptureProfile profile;
  };
  // Each row spoils one field and keeps the others valid, so a failure points to that field.
  const Case bad[] = {
      {"zero width", {0, 1080, 30, 6'000'000, 60}},
      {"negative height", {1920, -1, 30, 6'000'000, 60}},
      {"zero frame rate", {1920, 1080, 0, 6'000'000, 60}},
      {"zero bitrate", {1920, 1080, 30, 0, 60}},
      {"zero key-frame interval", {1920, 1080, 30, 6'000'000, 0}},
  };
  for (const auto& c : bad) {
    EXPECT_THROW(controller->start(c.profile), Error<EncoderError>) << c.name;
    EXPECT_FALSE(controller->isStreaming()) << c.name;
  }
  // A profile with odd maximums still gives even stream sides.
  controller->start({1281, 721, 30, 3'000'000, 60});
  ASSERT_TRUE(test::waitUntil([&] { return packetCount() == 1; }, 5s));
  // Sides are rounded down to even numbers, 1281 to 1280 and 721 to 720. This also shows that the
  // controller still starts after five refused profiles.
  EXPECT_EQ(packets[0].width, 1280);
  EXPECT_EQ(packets[0].height, 720);
  controller->stop();

  auto nowhere = ScreenCaptureController::make(main, ":9999");
  try {
    nowhere->start(kLocal);
    // Reached only when start() returns normally. The try block is used instead of EXPECT_THROW so
    // that the error's value can be checked.
    ADD_FAILURE();
  } catch (const Error<CaptureError>& e) {
    EXPECT_EQ(e.value(), CaptureError::noDisplay);
  }
  EXPECT_FALSE(nowhere->isStreaming());
  nowhere->stop();
}

TEST_F(ScreenCaptureTest, ADisplayThatGoesAwayEndsTheCapture) {
  controller->start(kTest);
  ASSERT_TRUE(test::waitUntil([&] { return packetCount() == 1; }, 5s));
  // The client closes its connection while the server is still alive.
  client.reset();
  server->kill();
  // This wait runs the main queue, unlike waitUntil, so that work posted there when the capture
  // ends by itself gets carried out.
  EXPECT_TRUE(main.runUntil([&] { return !controller->isStreaming(); }, 10s));
  EXPECT_FALSE(controller->activeProfile());
  // Starting again reports the missing display.
  EXPECT_THROW(controller->start(kTest), Error<CaptureError>);
  EXPECT_FALSE(controller->isStreaming());
}

}  // namespace
}  // namespace tessary

namespace tessary {
namespace {

// A phone that joins a running capture asks for a key frame; on a still screen there
// is nothing else to send, so the request itself must grab and encode one.
TEST_F(ScreenCaptureTest, AKeyFrameRequestEncodesAFreshGrabAtOnceOnAStillScreen) {
  controller->requestKeyFrame();  // idle: nothing happens
  client->drawPattern();
  controller->start(kTest);
  ASSERT_TRUE(test::waitUntil([&] { return packetCount() == 1; }, 5s));
  std::this_thread::sleep_for(200ms);
  // After about six quiet intervals there is still one packet, so every later packet can be put
  // down to a request.
  ASSERT_EQ(packetCount(), 1u);
  for (int round = 0; round < 20; ++round) {
    std::size_t before = packetCount();
    std::size_t framesBefore = frameCount();
    controller->requestKeyFrame();
    ASSERT_TRUE(test::waitUntil([&] { return packetCount() == before + 1; }, 5s)) << round;
    // Taken only after the wait, since packetCount() locks the same non-recursive mutex. For that
    // reason the checks below read frameTimes.size() directly and do not call frameCount().
    std::lock_guard lock(mutex);
    const auto& packet = packets.back();
    EXPECT_TRUE(packet.isKeyFrame) << round;
    // The parameter sets must come with the packet, so that a decoder can begin here without
    // earlier ones.
    EXPECT_TRUE(packet.sps && packet.pps) << round;
    // The first packet has sequence 1, so round 0 expects 2. A restarted encoder would begin again
    // at 1.
    EXPECT_EQ(packet.sequence, before + 1) << "the running encoder";
    EXPECT_EQ(frameTimes.size(), framesBefore + 1) << "a fresh grab";
  }
  // The key frames decode and show the screen as it is.
  std::vector<VideoPacket> copy;
  {
    std::lock_guard lock(mutex);
    copy = packets;
  }
  auto decoded = test::probeStream(copy, "key-frame-requests");
  ASSERT_TRUE(decoded.ok);
  EXPECT_EQ(decoded.frames.size(), copy.size());
  std::filesystem::remove(decoded.file);
  // Afterwards the screen is still again: nothing more is sent.
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(packetCount(), copy.size());
}

}  // namespace
}  // namespace tessary
