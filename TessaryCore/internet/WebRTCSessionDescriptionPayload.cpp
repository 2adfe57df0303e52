/*
 * Builds session descriptions through a size and blankness check, and maps them to and from their
 * coded form with the keys "kind" and "sdp".
 */
#include "TessaryCore/internet/WebRTCSessionDescriptionPayload.hpp"

#include "TessaryCore/internet/SDPText.hpp"

namespace tessary {

WebRTCSessionDescriptionPayload WebRTCSessionDescriptionPayload::make(Kind kind, std::string sdp) {
  // The trimmed range serves only to detect blank text; the SDP is stored with its surrounding
  // white space.
  const auto range = sdptext::trimmedRange(sdp);
  if (range.begin == range.end) throw Error<WebRTCTransportError>(WebRTCTransportError::invalidSessionDescription);
  // Counts the untrimmed bytes, so padding uses up the limit; exactly 65,536 still passes.
  if (sdp.size() > maximumSDPBytes) throw Error<WebRTCTransportError>(WebRTCTransportError::invalidSessionDescription);
  return WebRTCSessionDescriptionPayload{kind, std::move(sdp)};
}

void WebRTCSessionDescriptionPayload::encode(coding::ObjectEncoder& out) const {
  out("kind", kind);
  out("sdp", sdp);
}

WebRTCSessionDescriptionPayload WebRTCSessionDescriptionPayload::decode(const coding::ObjectDecoder& in) {
  return WebRTCSessionDescriptionPayload{in.required<Kind>("kind"), in.required<std::string>("sdp")};
}

}  // namespace tessary
