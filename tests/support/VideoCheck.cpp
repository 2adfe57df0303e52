/*
 * Writes video packets to a raw H.264 file, has ffprobe and ffmpeg decode it, and scores the
 * decoded picture against an expected one. probeStream builds the stream with annexB and returns
 * the file's path with the frame list. That path goes to decodeFrameRGB, whose pixels psnr can
 * compare with a reference of the same size. The stream file is left on disk so that this later
 * step can read it.
 */
#include "tests/support/VideoCheck.hpp"

#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <sstream>

#include "tests/support/TestEnvironment.hpp"

namespace tessary::test {

Bytes annexB(const std::vector<VideoPacket>& packets) {
  Bytes out;
  const Bytes startCode{0, 0, 0, 1};
  for (const auto& p : packets) {
    if (p.sps && p.pps) {
      append(out, startCode);
      append(out, *p.sps);
      append(out, startCode);
      append(out, *p.pps);
    }
    // Each unit has a 4-byte big-endian length in front, which a start code replaces: 00 00 00 05
    // and five bytes become 00 00 00 01 and the same five, and i advances by 9.
    for (std::size_t i = 0; i + 4 <= p.accessUnit.size();) {
      std::size_t n = (std::size_t(p.accessUnit[i]) << 24) | (p.accessUnit[i + 1] << 16) |
                      (p.accessUnit[i + 2] << 8) | p.accessUnit[i + 3];
      // A length that runs past the end drops the rest of this access unit, but later packets are
      // still added.
      if (i + 4 + n > p.accessUnit.size()) break;
      append(out, startCode);
      out.insert(out.end(), p.accessUnit.begin() + i + 4, p.accessUnit.begin() + i + 4 + n);
      i += 4 + n;
    }
  }
  return out;
}

double psnr(const std::vector<std::uint8_t>& a, const std::vector<std::uint8_t>& b, int width, int height,
            int excludeFromX, int excludeFromY) {
  double squared = 0;
  std::size_t count = 0;
  for (int y = 0; y < height; ++y)
    for (int x = 0; x < width; ++x) {
      // Only pixels beyond both limits are skipped, so passing the width as excludeFromX compares
      // the whole picture.
      if (x >= excludeFromX && y >= excludeFromY) continue;
      for (int c = 0; c < 3; ++c) {
        std::size_t i = (std::size_t(y) * width + x) * 3 + c;
        double d = double(a[i]) - double(b[i]);
        squared += d * d;
        ++count;
      }
    }
  double mse = squared / double(count);
  // Identical images would divide by zero and score 99 instead; a mean squared error of 1 gives
  // about 48.1 dB.
  return mse == 0 ? 99 : 10 * std::log10(255.0 * 255.0 / mse);
}

DecodeResult probeStream(const std::vector<VideoPacket>& packets, const std::string& name) {
  DecodeResult result;
  std::string dir = environment("TMPDIR").empty() ? "/tmp" : environment("TMPDIR");
  result.file = dir + "/tessary-" + name + "-" + std::to_string(::getpid()) + ".h264";
  auto bytes = annexB(packets);
  std::ofstream(result.file, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  auto probe = runCommand("ffprobe -v error -select_streams v:0 -show_entries frame=key_frame,width,height -of csv=p=0 " +
                          result.file);
  if (probe.status != 0) return result;
  std::istringstream lines(probe.output);
  std::string line;
  while (std::getline(lines, line)) {
    DecodedFrame frame;
    int key = 0;
    // Frames listed before an unreadable line stay in the result, with ok still false.
    if (std::sscanf(line.c_str(), "%d,%d,%d", &key, &frame.width, &frame.height) != 3) return result;
    frame.keyFrame = key != 0;
    result.frames.push_back(frame);
  }
  result.ok = true;
  return result;
}

std::vector<std::uint8_t> decodeFrameRGB(const std::string& file, int index) {
  std::string image = file + ".rgb";
  // The backslash keeps the comma inside eq() from ending the select filter.
  auto decode = runCommand("ffmpeg -v error -y -i " + file + " -vf \"select=eq(n\\," + std::to_string(index) +
                           "),scale=in_color_matrix=bt709:in_range=tv:out_range=pc\" -frames:v 1 -pix_fmt rgb24 "
                           "-f rawvideo " + image);
  if (decode.status != 0) return {};
  std::ifstream in(image, std::ios::binary);
  std::vector<std::uint8_t> rgb((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::remove(image.c_str());
  return rgb;
}

}  // namespace tessary::test
