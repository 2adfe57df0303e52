#pragma once

#include <cstdint>
#include <vector>

#include "TessaryCore/foundation/Bytes.hpp"
#include "TessaryCore/foundation/Error.hpp"

namespace tessary {

enum class FrameCodecError { frameTooLarge };
TESSARY_ERROR_DOMAIN(FrameCodecError, "TessaryCore.FrameCodecError");

// Local-network stream framing: a 4-byte big-endian length, then the payload.
struct FrameCodec {
  static constexpr std::uint32_t maximumFrameLength = 16'777'216;

  // Throws Error<FrameCodecError> for a payload above the limit.
  static Bytes encode(const Bytes& payload);
  // Cuts every complete frame off the front of `buffer`. An incomplete frame stays.
  // On an oversized length prefix throws; frames cut earlier in the same call are
  // dropped and gone from the buffer, the bad header stays.
  static std::vector<Bytes> decodeFrames(Bytes& buffer) { return decodeFrames(buffer, maximumFrameLength); }
  // The same with a smaller limit, for peers not yet trusted with large frames.
  static std::vector<Bytes> decodeFrames(Bytes& buffer, std::uint32_t limit);
};

}  // namespace tessary
