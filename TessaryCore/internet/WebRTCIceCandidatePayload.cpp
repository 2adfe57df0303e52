/*
 * Checks candidate lines and reduces them to short summaries for diagnostics. make is the checked
 * way to build a payload, while decode fills the fields as they come, so validated has to follow
 * it. The line is stored untrimmed; trimming only decides which part is checked.
 */
#include "TessaryCore/internet/WebRTCIceCandidatePayload.hpp"

#include <algorithm>

#include "TessaryCore/internet/SDPText.hpp"

namespace tessary {

namespace {
[[noreturn]] void refuse() { throw Error<WebRTCTransportError>(WebRTCTransportError::invalidIceCandidate); }
}  // namespace

WebRTCIceCandidatePayload WebRTCIceCandidatePayload::make(std::string sdp, std::optional<std::string> mediaStreamID,
                                                          std::int32_t mediaLineIndex) {
  const auto range = sdptext::trimmedRange(sdp);
  if (range.begin == range.end) refuse();
  // Measured on the untrimmed line, so surrounding white space counts.
  if (sdp.size() > maximumCandidateBytes) refuse();
  if (mediaLineIndex < 0) refuse();
  const std::string_view inner = std::string_view(sdp).substr(range.begin, range.end - range.begin);
  // The explicit length 3 keeps the NUL in the search set. A line break at either end was trimmed
  // off and passes.
  if (inner.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos) refuse();
  return WebRTCIceCandidatePayload{std::move(sdp), std::move(mediaStreamID), mediaLineIndex};
}

std::optional<std::string> WebRTCIceCandidatePayload::candidateSummary(std::string_view line) {
  // "candidate:1 1 UDP 1 a 9 typ host" has exactly 8 pieces and gives "host/udp". The word typ is
  // matched case-sensitively, its value is not.
  const auto pieces = sdptext::splitAtWhitespace(line);
  if (pieces.size() < 8) return std::nullopt;
  const std::string protocol = sdptext::asciiLowercased(pieces[2]);
  const auto typ = std::find(pieces.begin(), pieces.end(), std::string_view("typ"));
  if (typ == pieces.end() || typ + 1 == pieces.end()) return std::nullopt;
  const std::string type = sdptext::asciiLowercased(*(typ + 1));
  const bool knownType = type == "host" || type == "srflx" || type == "prflx" || type == "relay";
  if (!knownType || (protocol != "udp" && protocol != "tcp")) return std::nullopt;
  return type + "/" + protocol;
}

void WebRTCIceCandidatePayload::encode(coding::ObjectEncoder& out) const {
  out("sdp", sdp);
  out("mediaStreamID", mediaStreamID);
  out("mediaLineIndex", mediaLineIndex);
}

WebRTCIceCandidatePayload WebRTCIceCandidatePayload::decode(const coding::ObjectDecoder& in) {
  return WebRTCIceCandidatePayload{in.required<std::string>("sdp"), in.optional<std::string>("mediaStreamID"),
                                   in.required<std::int32_t>("mediaLineIndex")};
}

}  // namespace tessary
