/*
 * Builds raw-payload messages and maps messages and video packets to and from keyed objects. A
 * packet is coded on its own first, and the resulting bytes become the payload of a message.
 */
#include "TessaryCore/protocol/WireMessage.hpp"

namespace tessary {

// Takes the payload as it is, without the JSON coding that make applies.
WireMessage WireMessage::withRawPayload(WireMessageKind kind, Bytes payload, const Clock& clock) {
  return WireMessage{UUID::random(), kind, std::move(payload), clock.now()};
}

void WireMessage::encode(coding::ObjectEncoder& out) const {
  out("id", id);
  out("kind", kind);
  out("payload", payload);
  out("sentAt", sentAt);
}

WireMessage WireMessage::decode(const coding::ObjectDecoder& in) {
  // Values fill the struct by position, so their order must follow the member declarations.
  return WireMessage{in.required<UUID>("id"), in.required<WireMessageKind>("kind"), in.required<Bytes>("payload"),
                     in.required<Date>("sentAt")};
}

void VideoPacket::encode(coding::ObjectEncoder& out) const {
  out("sequence", sequence);
  out("presentationTimeMilliseconds", presentationTimeMilliseconds);
  out("isKeyFrame", isKeyFrame);
  out("accessUnit", accessUnit);
  out("sps", sps);
  out("pps", pps);
  out("width", width);
  out("height", height);
}

VideoPacket VideoPacket::decode(const coding::ObjectDecoder& in) {
  // Swapping neighbours of one type, such as width and height, would still compile. Only sps and
  // pps may be absent.
  return VideoPacket{in.required<std::uint64_t>("sequence"),
                     in.required<std::int64_t>("presentationTimeMilliseconds"),
                     in.required<bool>("isKeyFrame"),
                     in.required<Bytes>("accessUnit"),
                     in.optional<Bytes>("sps"),
                     in.optional<Bytes>("pps"),
                     in.required<std::int64_t>("width"),
                     in.required<std::int64_t>("height")};
}

}  // namespace tessary
