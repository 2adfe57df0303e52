#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "TessaryCore/protocol/WireMessage.hpp"

namespace tessary::test {

// Rebuilds an Annex B stream: parameter sets and access units behind start codes.
Bytes annexB(const std::vector<VideoPacket>& packets);

// PSNR of two RGB24 images, leaving out the corner from (excludeFromX, excludeFromY).
double psnr(const std::vector<std::uint8_t>& a, const std::vector<std::uint8_t>& b, int width, int height,
            int excludeFromX, int excludeFromY);

struct DecodedFrame {
  bool keyFrame = false;
  int width = 0;
  int height = 0;
};
// Writes the packets as an Annex B file and lists the frames ffprobe decodes from it;
// `ok` is false when ffprobe fails.
struct DecodeResult {
  bool ok = false;
  std::vector<DecodedFrame> frames;
  std::string file;
};
DecodeResult probeStream(const std::vector<VideoPacket>& packets, const std::string& name);

// Decodes frame `index` of an Annex B file to RGB24 with BT.709 video-range signalling.
std::vector<std::uint8_t> decodeFrameRGB(const std::string& file, int index);

}  // namespace tessary::test
