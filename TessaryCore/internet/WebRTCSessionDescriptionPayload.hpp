#pragma once

#include <cstddef>
#include <string>

#include "TessaryCore/foundation/ProtocolCoding.hpp"
#include "TessaryCore/internet/WebRTCTransportError.hpp"

namespace tessary {

// The body of "sessionOffer" and "sessionAnswer".
struct WebRTCSessionDescriptionPayload {
  enum class Kind { offer, answer };
  static constexpr std::size_t maximumSDPBytes = 65'536;

  Kind kind = Kind::offer;
  std::string sdp;  // untrimmed, as the stack produced it

  bool operator==(const WebRTCSessionDescriptionPayload&) const = default;

  // Throws Error<WebRTCTransportError>(invalidSessionDescription) for an SDP that is only
  // white space or longer than 65,536 UTF-8 bytes.
  static WebRTCSessionDescriptionPayload make(Kind kind, std::string sdp);
  // Decoding runs no check: receivers call this right after decoding.
  WebRTCSessionDescriptionPayload validated() const { return make(kind, sdp); }

  void encode(coding::ObjectEncoder& out) const;
  static WebRTCSessionDescriptionPayload decode(const coding::ObjectDecoder& in);
};

TESSARY_STRING_ENUM(WebRTCSessionDescriptionPayload::Kind, {WebRTCSessionDescriptionPayload::Kind::offer, "offer"},
                    {WebRTCSessionDescriptionPayload::Kind::answer, "answer"});

}  // namespace tessary
