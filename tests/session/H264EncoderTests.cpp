#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <mutex>
#include <thread>
#include <vector>

#include "Tessary/session/H264Encoder.hpp"
#include "Tessary/session/ScreenCaptureController.hpp"
#include "tests/support/TestEnvironment.hpp"

namespace tessary {
namespace {

using namespace std::chrono_literals;
// The fields are width, height, frame rate, bitrate and key-frame interval. The interval counts
// frames, so 60 at 30 frames per second is a key frame every two seconds.
const CaptureProfile kLocal{1920, 1080, 30, 6'000'000, 60};

// Fills by stride, not width, because rows may be padded. NV12 has half as many chroma rows as
// luma rows, so 180 rows of luma go with 90 of chroma, and a chroma value of 128 means no colour.
PixelBufferRef grey(int width, int height, std::uint8_t level) {
  auto frame = PixelBuffer::makeNV12(width, height);
  std::fill(frame->luma(), frame->luma() + frame->lumaStride() * height, level);
  std::fill(frame->chroma(), frame->chroma() + frame->chromaStride() * height / 2, 128);
  return frame;
}

struct Collector {
  std::mutex mutex;
  std::vector<VideoPacket> packets;
  // The callback keeps a pointer to this collector, which therefore has to outlive the encoder's
  // last delivery.
  std::function<void(const VideoPacket&)> callback() {
    return [this](const VideoPacket& p) {
      std::lock_guard lock(mutex);
      packets.push_back(p);
    };
  }
  std::size_t count() {
    std::lock_guard lock(mutex);
    return packets.size();
  }
};

// NAL unit types in a length-prefixed access unit.
std::vector<int> nalTypes(const Bytes& au) {
  std::vector<int> types;
  for (std::size_t i = 0; i + 4 <= au.size();) {
    std::size_t n = (std::size_t(au[i]) << 24) | (au[i + 1] << 16) | (au[i + 2] << 8) | au[i + 3];
    // A zero length, or one that runs past the end, gives the single type -1, which no check
    // accepts. This also keeps the next line from reading beyond the buffer.
    if (n == 0 || i + 4 + n > au.size()) return {-1};
    // The type is the low five bits of the first byte. For 00 00 00 01 65 the length is 1 and 0x65
    // & 0x1F is 5, a key-frame slice.
    types.push_back(au[i + 4] & 0x1F);
    i += 4 + n;
  }
  return types;
}

TEST(H264Encoder, RefusesSettingsNoStreamCanUse) {
  struct Case {
    const char* name;
    std::int64_t width, height;
    CaptureProfile profile;
  };
  // Each case has one bad value and is otherwise usable, so nothing else can cause the refusal.
  // The frame rate of 1 << 32 would become 0 if it were cut to 32 bits before the check.
  const Case cases[] = {
      {"zero width", 0, 720, kLocal},
      {"odd width", 1281, 720, kLocal},
      {"odd height", 1280, 719, kLocal},
      {"negative height", 1280, -2, kLocal},
      {"too large", 65536, 720, kLocal},
      {"zero frame rate", 1280, 720, {1280, 720, 0, 3'000'000, 60}},
      {"frame rate beyond 32 bits", 1280, 720, {1280, 720, 1LL << 32, 3'000'000, 60}},
      {"zero bitrate", 1280, 720, {1280, 720, 30, 0, 60}},
      {"zero key-frame interval", 1280, 720, {1280, 720, 30, 3'000'000, 0}},
  };
  for (const auto& c : cases) {
    // Caught by hand instead of with EXPECT_THROW, because both the error value and the status are
    // checked.
    try {
      H264Encoder encoder(c.width, c.height, c.profile);
      ADD_FAILURE() << c.name;
    } catch (const Error<EncoderError>& e) {
      EXPECT_EQ(e.value(), EncoderError::creationFailed) << c.name;
      EXPECT_EQ(e.status(), -EINVAL) << c.name;
    }
  }
}

TEST(H264Encoder, PacketsAreNumberedWithParameterSetsOnKeyFrames) {
  Collector out;
  H264Encoder encoder(320, 180, {320, 180, 30, 1'000'000, 10});
  encoder.onPacket = out.callback();
  constexpr int kFrames = 25;
  for (int i = 0; i < kFrames; ++i) {
    encoder.encode(grey(320, 180, std::uint8_t(16 + i * 8)), 1'000'000'000LL + i * 33'333'333LL);
    // One at a time, so the bounded queue never drops a frame here.
    ASSERT_TRUE(test::waitUntil([&] { return out.count() == std::size_t(i + 1); }, 5s)) << i;
  }
  // No packet is delivered after close() returns, so the list can be read below without the lock.
  encoder.close();
  ASSERT_EQ(out.packets.size(), std::size_t(kFrames));
  for (int i = 0; i < kFrames; ++i) {
    const auto& p = out.packets[i];
    // Sequence numbers start at 1, while the key-frame pattern counts from frame 0: with an
    // interval of 10, frames 0, 10 and 20 are key frames and carry numbers 1, 11 and 21.
    EXPECT_EQ(p.sequence, std::uint64_t(i + 1));
    EXPECT_EQ(p.isKeyFrame, i % 10 == 0) << i;
    EXPECT_EQ(p.sps.has_value(), p.isKeyFrame) << i;
    EXPECT_EQ(p.pps.has_value(), p.isKeyFrame) << i;
    EXPECT_EQ(p.width, 320);
    EXPECT_EQ(p.height, 180);
    EXPECT_EQ(p.presentationTimeMilliseconds, std::llround((1'000'000'000LL + i * 33'333'333LL) / 1e6)) << i;
    auto types = nalTypes(p.accessUnit);
    ASSERT_FALSE(types.empty());
    for (int t : types) {
      EXPECT_NE(t, 7) << "no SPS inside the access unit";
      EXPECT_NE(t, 8) << "no PPS inside the access unit";
      // Type 5 is a slice of a key frame, 1 a slice of any other frame, and 6 is supplemental
      // information, which may go with either.
      EXPECT_TRUE(t == (p.isKeyFrame ? 5 : 1) || t == 6) << "frame " << i << " NAL " << t;
    }
    if (p.sps) {
      EXPECT_EQ((*p.sps)[0] & 0x1F, 7);
      EXPECT_EQ((*p.sps)[1], 66) << "Baseline profile";
      EXPECT_EQ((*p.pps)[0] & 0x1F, 8);
    }
  }
}

// Below the profile's rate the encoder paces its output: frames that would overdraw the
// rate wait (the newest one kept), so what leaves stays near the rate and the last change
// still goes out.
TEST(H264Encoder, ALowerBitrateIsKeptByPacingAndTheNewestFrameStillGoes) {
  Collector out;
  H264Encoder encoder(640, 360, {640, 360, 30, 6'000'000, 60});
  encoder.onPacket = out.callback();
  encoder.setBitrate(300'000);
  EXPECT_EQ(encoder.bitrate(), 300'000);
  std::uint32_t seed = 1;
  auto noise = [&] {
    auto frame = PixelBuffer::makeNV12(640, 360);
    for (int i = 0; i < frame->lumaStride() * 360; ++i) {
      seed = seed * 1664525u + 1013904223u;
      frame->luma()[i] = std::uint8_t(seed >> 24);
    }
    std::fill(frame->chroma(), frame->chroma() + frame->chromaStride() * 180, 128);
    return frame;
  };
  constexpr int kFrames = 60;
  auto start = std::chrono::steady_clock::now();
  std::int64_t lastTime = 0;
  for (int i = 0; i < kFrames; ++i) {
    lastTime = 1'000'000'000LL + i * 33'333'333LL;
    encoder.encode(noise(), lastTime);
    std::this_thread::sleep_for(33ms);
  }
  ASSERT_TRUE(test::waitUntil(
      [&] {
        std::lock_guard lock(out.mutex);
        return !out.packets.empty() &&
               out.packets.back().presentationTimeMilliseconds == std::llround(double(lastTime) / 1e6);
      },
      10s));
  double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  std::lock_guard lock(out.mutex);
  std::size_t bytes = 0, largest = 0;
  for (auto& p : out.packets) {
    bytes += p.accessUnit.size();
    largest = std::max(largest, p.accessUnit.size());
  }
  EXPECT_LT(out.packets.size(), std::size_t(kFrames));  // frames waited and were replaced
  // The rate over the run, half a second of burst and one frame beyond it.
  EXPECT_LT(double(bytes) * 8, 300'000 * (seconds + 0.5) * 1.2 + double(largest) * 8);
  // Never above the profile's rate.
  encoder.setBitrate(50'000'000);
  EXPECT_EQ(encoder.bitrate(), 6'000'000);
}

TEST(H264Encoder, PresentationTimesRoundToMilliseconds) {
  struct Case {
    std::int64_t nanoseconds, milliseconds;
  };
  // Seconds times 1000, halves away from zero: 1001/2000 s is just below 500.5 ms in doubles.
  const Case cases[] = {{1'234'500'000, 1235}, {500'000, 1}, {500'500'000, 500}, {499'999, 0}, {33'333'333, 33},
                        {-1'500'000, -2}};
  Collector out;
  H264Encoder encoder(64, 64, {64, 64, 30, 200'000, 60});
  encoder.onPacket = out.callback();
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    encoder.encode(grey(64, 64, 100), cases[i].nanoseconds);
    // One frame at a time, so packet i belongs to case i even though the times jump back and
    // forth.
    ASSERT_TRUE(test::waitUntil([&] { return out.count() == i + 1; }, 5s));
    EXPECT_EQ(out.packets[i].presentationTimeMilliseconds, cases[i].milliseconds) << i;
  }
}

TEST(H264Encoder, CloseDeliversFramesInFlightAndIgnoresLaterOnes) {
  Collector out;
  H264Encoder encoder(640, 360, {640, 360, 30, 1'000'000, 60});
  encoder.onPacket = out.callback();
  for (int i = 0; i < 3; ++i) encoder.encode(grey(640, 360, 50), i * 33'000'000LL);
  encoder.close();  // the three queued frames still come out
  EXPECT_EQ(out.count(), 3u);
  encoder.encode(grey(640, 360, 50), 200'000'000);
  // Closing a second time has to do nothing, and the frame offered after the first close must not
  // appear.
  encoder.close();
  EXPECT_EQ(out.count(), 3u);
  // A frame of another size is not this stream's and is dropped.
  H264Encoder other(64, 64, {64, 64, 30, 100'000, 60});
  Collector none;
  other.onPacket = none.callback();
  other.encode(grey(128, 64, 50), 0);
  other.close();
  EXPECT_EQ(none.count(), 0u);
}

TEST(H264Encoder, ClosingFromInsideTheCallbackDoesNotDeadlock) {
  auto encoder = std::make_shared<H264Encoder>(64, 64, CaptureProfile{64, 64, 30, 100'000, 60});
  std::atomic<int> delivered{0};
  // The callback is stored in the encoder, so a strong pointer in it would keep the encoder alive
  // for ever and reset() below would destroy nothing.
  std::weak_ptr<H264Encoder> weak = encoder;
  encoder->onPacket = [&delivered, weak](const VideoPacket&) {
    // Counted before close(), so the test may go on to reset() while this callback still holds the
    // encoder.
    ++delivered;
    if (auto e = weak.lock()) e->close();
  };
  encoder->encode(grey(64, 64, 10), 0);
  ASSERT_TRUE(test::waitUntil([&] { return delivered.load() == 1; }, 5s));
  encoder.reset();  // the output thread may be the last owner; it must end by itself
  SUCCEED();
}

TEST(ScreenCaptureController, StreamSizeKeepsAspectNeverEnlargesAndStaysEven) {
  struct Case {
    std::int64_t displayWidth, displayHeight, maxWidth, maxHeight, width, height;
  };
  // The smaller of the two ratios sets the scale and each side is rounded down to an even number:
  // 3024x1964 into 1920x1080 scales by 1080/1964, which gives 1662.9 and so 1662. A display that
  // already fits is not scaled, only made even, as with 1663. No side goes below 2, even for a
  // limit of 1x1.
  const Case cases[] = {
      {2560, 1440, 1920, 1080, 1920, 1080}, {3024, 1964, 1920, 1080, 1662, 1080}, {1512, 982, 1920, 1080, 1512, 982},
      {1512, 982, 1280, 720, 1108, 720},    {2560, 1600, 1920, 1080, 1728, 1080}, {1280, 800, 1280, 720, 1152, 720},
      {1920, 1080, 1920, 1080, 1920, 1080}, {1663, 1080, 1920, 1080, 1662, 1080}, {1920, 1080, 1, 1, 2, 2},
      {1920, 1080, 3, 3, 2, 2},             {1920, 1080, 4, 4, 4, 2},
  };
  for (const auto& c : cases) {
    auto size = ScreenCaptureController::streamSize(c.displayWidth, c.displayHeight,
                                                    {c.maxWidth, c.maxHeight, 30, 6'000'000, 60});
    EXPECT_EQ(size, (ScreenCaptureController::StreamSize{c.width, c.height}))
        << c.displayWidth << "x" << c.displayHeight << " into " << c.maxWidth << "x" << c.maxHeight;
  }
}

}  // namespace
}  // namespace tessary
