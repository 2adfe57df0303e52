#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "TessaryCore/foundation/ProtocolCoding.hpp"
#include "TessaryCore/internet/WebRTCTransportError.hpp"

namespace tessary {

// The body of "iceCandidate".
struct WebRTCIceCandidatePayload {
  static constexpr std::size_t maximumCandidateBytes = 65'536;

  std::string sdp;  // the candidate attribute line, untrimmed
  std::optional<std::string> mediaStreamID;
  std::int32_t mediaLineIndex = 0;

  bool operator==(const WebRTCIceCandidatePayload&) const = default;

  // Throws Error<WebRTCTransportError>(invalidIceCandidate) for a line that is only white
  // space, longer than 65,536 UTF-8 bytes or holds a line break or NUL inside it (the
  // stack splices the line into SDP text, so it must stay one line), or a negative index.
  static WebRTCIceCandidatePayload make(std::string sdp, std::optional<std::string> mediaStreamID,
                                        std::int32_t mediaLineIndex);
  // Decoding runs no check: receivers call this right after decoding, before the line
  // reaches the stack.
  WebRTCIceCandidatePayload validated() const { return make(sdp, mediaStreamID, mediaLineIndex); }

  // "type/protocol" (host/udp, srflx/tcp, ...) of a candidate line, for diagnostics.
  static std::optional<std::string> candidateSummary(std::string_view line);

  void encode(coding::ObjectEncoder& out) const;
  static WebRTCIceCandidatePayload decode(const coding::ObjectDecoder& in);
};

}  // namespace tessary
