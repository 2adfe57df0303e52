#pragma once

#include <cstdint>

namespace tessary {

// The settings of one screen stream.
struct CaptureProfile {
  std::int64_t maximumWidth = 0;   // the stream keeps the display's aspect and is never enlarged
  std::int64_t maximumHeight = 0;
  std::int64_t framesPerSecond = 0;  // positive, within 32 bits
  std::int64_t averageBitrate = 0;   // bit/s
  std::int64_t keyFrameInterval = 0;  // frames between key frames at most

  bool operator==(const CaptureProfile&) const = default;
};

}  // namespace tessary
