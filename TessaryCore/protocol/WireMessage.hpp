#pragma once

#include <cstdint>
#include <optional>

#include "TessaryCore/foundation/Clock.hpp"
#include "TessaryCore/foundation/ProtocolCoding.hpp"

namespace tessary {

enum class WireMessageKind {
  ping,
  pong,
  pairingCredential,
  startStream,
  refreshStream,
  stopStream,
  video,
  input,
  pointerPosition,
  clipboard,
  approval,
  approvalResponse,
  error,
};

TESSARY_STRING_ENUM(WireMessageKind, {WireMessageKind::ping, "ping"}, {WireMessageKind::pong, "pong"},
                    {WireMessageKind::pairingCredential, "pairingCredential"},
                    {WireMessageKind::startStream, "startStream"}, {WireMessageKind::refreshStream, "refreshStream"},
                    {WireMessageKind::stopStream, "stopStream"}, {WireMessageKind::video, "video"},
                    {WireMessageKind::input, "input"}, {WireMessageKind::pointerPosition, "pointerPosition"},
                    {WireMessageKind::clipboard, "clipboard"}, {WireMessageKind::approval, "approval"},
                    {WireMessageKind::approvalResponse, "approvalResponse"}, {WireMessageKind::error, "error"});

// One application message on an established session.
struct WireMessage {
  UUID id;
  WireMessageKind kind = WireMessageKind::ping;
  Bytes payload;  // JSON of the kind's body; UTF-8 text for "error"
  Date sentAt;

  bool operator==(const WireMessage&) const = default;

  // A message whose payload is the JSON of `body`, with a fresh id and the current time.
  template <class Body>
  static WireMessage make(WireMessageKind kind, const Body& body, const Clock& clock = Clock::system()) {
    return WireMessage{UUID::random(), kind, ProtocolCoding::encode(body), clock.now()};
  }
  // A message with a raw body ("pong" with none, "error" with its text).
  static WireMessage withRawPayload(WireMessageKind kind, Bytes payload, const Clock& clock = Clock::system());

  template <class Body>
  Body decodePayload() const {
    return ProtocolCoding::decode<Body>(payload);
  }

  void encode(coding::ObjectEncoder& out) const;
  static WireMessage decode(const coding::ObjectDecoder& in);
};

// One encoded H.264 access unit, the body of a "video" message.
struct VideoPacket {
  std::uint64_t sequence = 0;
  std::int64_t presentationTimeMilliseconds = 0;
  bool isKeyFrame = false;
  Bytes accessUnit;  // length-prefixed (AVCC) NAL units
  std::optional<Bytes> sps;
  std::optional<Bytes> pps;
  std::int64_t width = 0;
  std::int64_t height = 0;

  bool operator==(const VideoPacket&) const = default;

  void encode(coding::ObjectEncoder& out) const;
  static VideoPacket decode(const coding::ObjectDecoder& in);
};

}  // namespace tessary
