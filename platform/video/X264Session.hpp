#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "TessaryCore/foundation/Bytes.hpp"
#include "TessaryCore/foundation/PixelBuffer.hpp"

struct x264_t;

namespace tessary {

// One libx264 encoder tuned for interactive screen streaming: ultrafast, zerolatency,
// Baseline, NV12 in, length-prefixed NAL units out, parameter sets only out of band.
// Not thread-safe: one thread feeds it.
class X264Session {
 public:
  struct Settings {
    int width = 0;
    int height = 0;
    int framesPerSecond = 30;
    std::int64_t averageBitrate = 0;  // bit/s
    int keyFrameInterval = 60;        // frames
    int threads = 0;                  // 0: picked from the core count, then fixed
  };
  struct Output {
    Bytes accessUnit;  // NAL units, each after its 4-byte big-endian length
    bool isKeyFrame = false;
    std::int64_t presentationTimeNanoseconds = 0;
  };

  // No value when libx264 refuses the settings.
  static std::unique_ptr<X264Session> open(const Settings& settings);
  ~X264Session();
  X264Session(const X264Session&) = delete;
  X264Session& operator=(const X264Session&) = delete;

  // Raw SPS and PPS NAL units (no length, no start code).
  const Bytes& sps() const { return sps_; }
  const Bytes& pps() const { return pps_; }

  // Encodes one frame of the configured size (as an IDR frame when `keyFrame`); gives
  // the access units that came out.
  std::vector<Output> encode(const PixelBuffer& frame, std::int64_t presentationTimeNanoseconds,
                             bool keyFrame = false);
  // Changes the average rate (and the one-second buffer with it) from the next frame on;
  // false when libx264 refuses.
  bool setBitrate(std::int64_t bitsPerSecond);
  // Drains the frames libx264 still holds.
  std::vector<Output> flush();

 private:
  X264Session() = default;
  bool collect(int size, void* nals, int count, void* picture, std::vector<Output>& out);
  x264_t* encoder_ = nullptr;
  int width_ = 0;
  int height_ = 0;
  Bytes sps_;
  Bytes pps_;
  std::int64_t nextIndex_ = 0;
  std::vector<std::pair<std::int64_t, std::int64_t>> pending_;  // frame index → presentation time
};

}  // namespace tessary
