/*
 * Checks the framing of messages: a four-byte big-endian length, then the payload. encode() builds
 * one frame, and decodeFrames() takes the complete frames off the front of a buffer and leaves the
 * rest for a later call. Both refuse lengths above maximumFrameLength.
 */
#include <gtest/gtest.h>

#include "TessaryCore/protocol/FrameCodec.hpp"

namespace tessary {
namespace {

Bytes frameHeader(std::uint32_t n) {
  return {static_cast<std::uint8_t>(n >> 24), static_cast<std::uint8_t>(n >> 16), static_cast<std::uint8_t>(n >> 8),
          static_cast<std::uint8_t>(n)};
}

TEST(FrameCodec, EncodesAtTheLimitAndRefusesOneMore) {
  Bytes big(FrameCodec::maximumFrameLength, 0xab);
  auto frame = FrameCodec::encode(big);
  EXPECT_EQ(frame.size(), big.size() + 4);
  EXPECT_EQ(Bytes(frame.begin(), frame.begin() + 4), frameHeader(0x1000000));
  big.push_back(0);
  EXPECT_THROW(FrameCodec::encode(big), Error<FrameCodecError>);
  EXPECT_EQ(FrameCodec::encode({}), (Bytes{0, 0, 0, 0}));
}

TEST(FrameCodec, CutsCompleteFramesAndKeepsTheRest) {
  struct Case {
    const char* name;
    Bytes buffer;
    std::vector<Bytes> frames;
    std::size_t remaining;
  };
  // Frames of 6 and 5 bytes, then a header announcing 5 bytes with 2 present: of 17 bytes, 11 are
  // consumed and 6 remain.
  Bytes twoAndAPart = FrameCodec::encode({1, 2});
  append(twoAndAPart, FrameCodec::encode({3}));
  append(twoAndAPart, Bytes{0, 0, 0, 5, 9, 9});
  Bytes tenAnnouncedNineGiven = frameHeader(10);
  tenAnnouncedNineGiven.resize(13, 7);
  Case cases[] = {
      {"three bytes", {0, 0, 0}, {}, 3},
      {"empty frame", {0, 0, 0, 0}, {Bytes{}}, 0},
      {"incomplete frame", tenAnnouncedNineGiven, {}, 13},
      {"two and a part", twoAndAPart, {Bytes{1, 2}, Bytes{3}}, 6},
      {"limit announced, waits", frameHeader(FrameCodec::maximumFrameLength), {}, 4},
  };
  for (auto& c : cases) {
    // Decoding shortens the buffer it is given, so the case hands over a copy.
    auto buffer = c.buffer;
    EXPECT_EQ(FrameCodec::decodeFrames(buffer), c.frames) << c.name;
    EXPECT_EQ(buffer.size(), c.remaining) << c.name;
  }
}

TEST(FrameCodec, OversizedPrefixFailsAndDropsFramesCutInTheSameCall) {
  // One past the limit, and the largest value a header can hold. Adding the 4 header bytes to the
  // latter in 32 bits would wrap around to 3.
  for (std::uint32_t n : {0x1000001u, 0xffffffffu}) {
    Bytes buffer = FrameCodec::encode({42});
    auto bad = frameHeader(n);
    append(buffer, bad);
    EXPECT_THROW(FrameCodec::decodeFrames(buffer), Error<FrameCodecError>);
    EXPECT_EQ(buffer, bad);  // the small frame is gone, the bad header stays
  }
}

}  // namespace
}  // namespace tessary
