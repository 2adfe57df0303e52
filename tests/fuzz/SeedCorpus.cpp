// Writes the seed corpus of every fuzz target with the library's own writers:
//   fuzz-seed-corpus tests/fuzz/corpus
// Each seed is a genuine record, so fuzzing starts from inputs that get past the first
// checks. Run again only when a record's form changes; the output is committed.
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include "TessaryCore/agent/AgentAttentionCodec.hpp"
#include "TessaryCore/foundation/Base64.hpp"
#include "TessaryCore/icloud/CloudHostRegistration.hpp"
#include "TessaryCore/icloud/CloudSignalingCodec.hpp"
#include "TessaryCore/internet/ICEConfigurationPayload.hpp"
#include "TessaryCore/internet/SignalingEnvelope.hpp"
#include "TessaryCore/internet/WebRTCIceCandidatePayload.hpp"
#include "TessaryCore/internet/WebRTCMessageFragmenter.hpp"
#include "TessaryCore/internet/WebRTCSessionDescriptionPayload.hpp"
#include "TessaryCore/protocol/FrameCodec.hpp"
#include "TessaryCore/protocol/HandshakeMessage.hpp"
#include "TessaryCore/protocol/PairingCredential.hpp"
#include "TessaryCore/protocol/PairingPayload.hpp"
#include "TessaryCore/protocol/RemoteInputEvent.hpp"
#include "TessaryCore/protocol/RemotePointerPosition.hpp"
#include "TessaryCore/protocol/SecureEnvelope.hpp"
#include "TessaryCore/protocol/SecureSession.hpp"
#include "TessaryCore/protocol/WireMessage.hpp"

using namespace tessary;
namespace fs = std::filesystem;

namespace {

// Set once by main before the first write; both overloads of `write` build their paths under it.
fs::path root;
// The targets that check dates use this same instant as their present, so seeds dated from it are
// still current when replayed, whatever the real date.
const Date kNow{1'700'000'000.0};
// Also the identifier in the credentials of the targets that open sealed records; changing it here
// alone would make those seeds unreadable there.
const UUID kHost = *UUID::parse("1B4E28BA-2FA1-11D2-883F-0016D3CCA427");
const UUID kPhone = *UUID::parse("E621E1F8-C36C-495A-93FC-0C247A3E6E5F");

// Puts a seed at root/target/name, making the folder if needed. An existing file is truncated, so
// a rerun replaces seeds without leaving old bytes at the end. Binary mode keeps bytes such as
// 0x0A unchanged on every platform.
void write(const std::string& target, const std::string& name, const Bytes& bytes) {
  fs::create_directories(root / target);
  std::ofstream out(root / target / name, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}
void write(const std::string& target, const std::string& name, std::string_view text) {
  write(target, name, bytesFromString(text));
}

// Shared by the pairing links and the directory entries. Its two dates are kNow and ten minutes
// later, so kNow lies within them. The 32-byte fields have different fills and can be told apart
// in a dump.
PairingPayload payload() {
  return PairingPayload{1, kHost, "Studio", "Tessary-1B4E28BA", Bytes(32, 0xAB), Bytes(32, 0xCD), kNow, kNow.adding(600)};
}

// One event of each form, paired with a name that becomes part of a seed's file name and so must
// be unique. The text event holds characters of two and three UTF-8 bytes, giving a fuzzer
// multi-byte sequences to break.
std::vector<std::pair<std::string, RemoteInputEvent>> inputEvents() {
  return {{"absolute", RemoteInputEvent::pointerAbsolute(0.25, 0.75)},
          {"delta", RemoteInputEvent::pointerDelta(-3.5, 12)},
          {"button", RemoteInputEvent::button(PointerButton::right, ButtonPhase::down, 2)},
          {"scroll", RemoteInputEvent::scroll(0, -40.5)},
          {"key", RemoteInputEvent::key(36, KeyModifiers(5), true)},
          {"text", RemoteInputEvent::text("h\xC3\xA9llo \xE6\x97\xA5\xE6\x9C\xAC")}};
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s <corpus folder>\n", argv[0]);
    return 2;
  }
  root = argv[1];

  // Frames: the first byte picks the receive chunk size.
  {
    // The target cuts the stream into pieces of first byte % 64 + 1, here 8 bytes, so the frames
    // below arrive split across reads.
    Bytes stream{7};
    // An empty frame, a short one, and one of 300 bytes, whose length needs more than one byte of
    // the prefix.
    for (const Bytes& f : {Bytes{}, bytesFromString("{\"ping\":1}"), Bytes(300, 0x61)}) append(stream, FrameCodec::encode(f));
    write("frame_codec", "three-frames", stream);
    // Read big-endian, the length is 0x01000001, or 16,777,217: one more than 16 MiB. With
    // selector 1 the pieces are 2 bytes, so the prefix itself arrives in two parts.
    write("frame_codec", "too-large", Bytes{1, 0x01, 0x00, 0x00, 0x01, 0x00});
    // The prefix announces 5 bytes but only 2 follow. Selector 63 gives pieces of 64 bytes, so
    // everything arrives at once, and the target must end with all 6 bytes still in its buffer.
    write("frame_codec", "partial", Bytes{63, 0x00, 0x00, 0x00, 0x05, 'a', 'b'});
  }

  // Envelopes sealed under the key the fuzz target opens with.
  {
    SecureSession phone(SessionKeys{Bytes(32, 0x42), Bytes(32, 0x41), Bytes(16, 0x43)});
    WireMessage ping = WireMessage::withRawPayload(WireMessageKind::ping, {});
    SecureEnvelope sealed = phone.seal(ProtocolCoding::encode(ping));
    write("secure_envelope", "sealed-ping", ProtocolCoding::encode(sealed));
    // Spelled by hand because the library writes compact, sorted keys. This text has spaces, the
    // keys reversed and an unknown nested one, forms that a reader meets only from another writer.
    write("secure_envelope", "other-key-order",
          "{\"sealedBox\" : \"" + base64Encode(sealed.sealedBox) + "\", \"counter\": 2, \"extra\": [1, {\"a\": null}]}");
    // The JSON around it is well-formed, so the reader gets as far as the box before its length
    // can matter.
    write("secure_envelope", "short-box", ProtocolCoding::encode(SecureEnvelope{9, Bytes(27, 1)}));
  }

  // Handshake messages.
  {
    PairingRequest request{kHost, kPhone, "Phone", Bytes(32, 1), Bytes(32, 2), Bytes(32, 3)};
    write("handshake_message", "request", ProtocolCoding::encode(HandshakeMessage::request(request)));
    write("handshake_message", "accepted",
          ProtocolCoding::encode(HandshakeMessage::accepted(PairingAccepted{kHost, Bytes(16, 4), Bytes(32, 5)})));
    write("handshake_message", "rejected", ProtocolCoding::encode(HandshakeMessage::rejected("Pairing request was rejected.")));
  }

  // Application messages with each body.
  {
    // Wraps a body with a fixed identifier and time, so the seeds differ only in kind and body and
    // come out the same on each run.
    auto message = [](WireMessageKind kind, Bytes body) {
      return ProtocolCoding::encode(WireMessage{kPhone, kind, std::move(body), kNow});
    };
    // Each event is stored twice, wrapped in a message and bare, because the message and the event
    // have separate targets.
    for (auto& [name, event] : inputEvents()) {
      write("wire_message", "input-" + name, message(WireMessageKind::input, ProtocolCoding::encode(event)));
      write("remote_input_event", name, ProtocolCoding::encode(event));
    }
    write("wire_message", "ping", message(WireMessageKind::ping, {}));
    // The body is plain text here, not JSON.
    write("wire_message", "error", message(WireMessageKind::error, bytesFromString("Accessibility permission is missing.")));
    write("wire_message", "video",
          message(WireMessageKind::video,
                  ProtocolCoding::encode(VideoPacket{3, 100, true, Bytes{0, 0, 0, 2, 0x65, 0x88}, Bytes{0x67, 0x42},
                                                     Bytes{0x68, 0xCE}, 1920, 1080})));
    write("wire_message", "credential",
          message(WireMessageKind::pairingCredential, ProtocolCoding::encode(PairingCredential{kPhone, Bytes(32, 9), kNow})));
    write("wire_message", "pointer",
          message(WireMessageKind::pointerPosition, ProtocolCoding::encode(RemotePointerPosition::make(0.5, 0.125))));
  }

  // Pairing codes and links.
  {
    PairingPayload p = payload();
    write("pairing_link", "link", p.pairingURL());
    write("pairing_link", "compact", p.compactCode());
    // The payload's whole JSON in URL-safe base64, without a link around it.
    write("pairing_link", "older-form", base64URLEncode(ProtocolCoding::encode(p)));
    // Standard base64 this time, which may put +, / and = inside a query. The payload also stands
    // behind another parameter and before a fragment, so the reader has to find both of its ends.
    write("pairing_link", "older-form-link", "tessary://pair?x=1&payload=" + base64Encode(ProtocolCoding::encode(p)) + "#f");
    // Both separators are present with nothing after either, an edge case for code that slices the
    // link at them.
    write("pairing_link", "empty-query-fragment", "tessary://pair?#");
  }

  // Signalling envelopes, one per kind.
  {
    const char* kinds[] = {"hostPresence", "connectRequest", "sessionOffer", "sessionAnswer",
                           "iceCandidate", "iceRestart", "sessionClose", "keyFrameRequest"};
    for (const char* name : kinds) {
      // The string serves as raw value and as file name. It must match a case exactly, because the
      // optional is dereferenced without a check.
      auto kind = *enumFromRawValue<SignalingMessageKind>(name);
      auto envelope = SignalingEnvelope::make(kPhone, kHost, kPhone, kPhone, 4, kNow, kind, bytesFromString("{}"), 60);
      write("signaling_envelope", name, ProtocolCoding::encode(envelope));
    }
  }

  // WebRTC fragments: selector byte, 2-byte length, message; chunks kept small.
  {
    // Builds a fragment by hand, which allows any index, count and order. The layout is the magic,
    // the 16 bytes of an identifier, index and count as two bytes each with the high byte first,
    // then the chunk. A count of 3 becomes 00 03. The identifier is the same in each fragment, so
    // they count as parts of one message.
    auto fragment = [](std::uint16_t index, std::uint16_t count, std::string_view chunk) {
      Bytes f(WebRTCMessageFragmenter::magic.begin(), WebRTCMessageFragmenter::magic.end());
      f.insert(f.end(), kPhone.bytes().begin(), kPhone.bytes().end());
      f.push_back(std::uint8_t(index >> 8)), f.push_back(std::uint8_t(index));
      f.push_back(std::uint8_t(count >> 8)), f.push_back(std::uint8_t(count));
      append(f, chunk);
      return f;
    };
    // Joins messages into one input, each preceded by its selector and a two-byte length, high
    // byte first. A message must stay under 65,536 bytes, since higher bits of the length are
    // dropped.
    auto series = [](std::vector<std::pair<std::uint8_t, Bytes>> messages) {
      Bytes out;
      for (auto& [selector, m] : messages) {
        out.push_back(selector), out.push_back(std::uint8_t(m.size() >> 8)), out.push_back(std::uint8_t(m.size()));
        append(out, m);
      }
      return out;
    };
    // Indexes start at zero and the last fragment comes first, so the message is complete only
    // after the third, as "aabbcc".
    write("webrtc_fragments", "three-fragments-out-of-order",
          series({{1, fragment(2, 3, "cc")}, {1, fragment(0, 3, "aa")}, {1, fragment(1, 3, "bb")}}));
    write("webrtc_fragments", "plain-and-expired",
          series({{0, bytesFromString("{\"kind\":\"ping\"}")}, {2, fragment(0, 2, "x")}, {0x82, fragment(1, 2, "y")}}));
  }

  // Session descriptions and ICE candidates.
  {
    // SDP lines end in CRLF, hence the explicit \r\n.
    write("webrtc_session_payloads", "offer",
          ProtocolCoding::encode(WebRTCSessionDescriptionPayload::make(
              WebRTCSessionDescriptionPayload::Kind::offer,
              "v=0\r\no=- 1 2 IN IP4 127.0.0.1\r\ns=-\r\nt=0 0\r\nm=video 9 UDP/TLS/RTP/SAVPF 96\r\na=rtpmap:96 H264/90000\r\n")));
    write("webrtc_session_payloads", "candidate",
          ProtocolCoding::encode(WebRTCIceCandidatePayload::make(
              "candidate:1 1 udp 2122260223 192.168.1.20 54321 typ host generation 0", std::string("0"), 0)));
    // A bare candidate line without the JSON around it, so it goes through the text overload.
    write("webrtc_session_payloads", "candidate-line", "candidate:2 1 tcp 1518280447 10.0.0.2 9 typ srflx raddr 0.0.0.0 rport 0 tcptype active");
  }

  // Agent attention records.
  {
    // Must equal the credential in the agent_attention_event target, or the sealed seed would be
    // refused before its contents are read.
    SignalingCredential credential{kHost, kHost, Bytes(32, 0x11)};
    AgentAttentionCodec codec(credential);
    auto event = AgentAttentionEvent::make(kPhone, kHost, "Studio", "Codex", std::string("s-1"),
                                           AgentAttentionKind::approval, "Run the tests?", std::string("make test"),
                                           RiskLevel::medium, kNow);
    // The target tries each input both as sealed bytes and as event JSON, so one seed of each kind
    // gets past the first step of its path.
    write("agent_attention_event", "event-json", ProtocolCoding::encode(event));
    ManualClock clock(kNow);
    write("agent_attention_event", "sealed", codec.seal(event, clock));
  }

  // Device directory entries.
  {
    // The entries differ in the last field: one has an availability status, an hour ahead of kNow,
    // and the other has none. Together they cover both forms of the optional.
    std::vector<CloudHostRegistration> entries{{payload(), kNow, HostAvailabilityStatus{true, kNow.adding(3600)}},
                                               {payload(), kNow, std::nullopt}};
    write("cloud_host_registration", "two-entries", ProtocolCoding::encode(entries));
  }
  // ICE server lists from the relay service.
  {
    // The two lists complement each other. This one has a date for the list but no user, secret or
    // date for the server; the next fills all three for the server and leaves the list's date out.
    ICEConfigurationPayload stun{{ICETransportServer{{"stun:stun.example.net:3478"}, std::nullopt, std::nullopt, std::nullopt}},
                                 kNow.adding(3600)};
    write("ice_configuration", "stun", ProtocolCoding::encode(stun));
    ICEConfigurationPayload turn{{ICETransportServer{{"turn:turn.example.net:3478?transport=udp", "turns:turn.example.net:5349"},
                                                     std::string("user"), std::string("secret"), kNow.adding(600)}},
                                 std::nullopt};
    write("ice_configuration", "turn", ProtocolCoding::encode(turn));
  }

  // Sealed mailbox items, under the credential the fuzz target opens with.
  {
    ManualClock clock(kNow);
    // Identifiers, key bytes and clock must agree with those in the cloud_signaling_item target,
    // or the item below won't open there.
    CloudSignalingCodec codec(SignalingCredential{kHost, kHost, Bytes(32, 0x11)}, clock);
    auto envelope = SignalingEnvelope::make(kPhone, kHost, kPhone, kPhone, 1, kNow, SignalingMessageKind::connectRequest,
                                            bytesFromString("{}"), 60);
    // Written as the raw sealed bytes, which is how the target hands its input to `open`.
    write("cloud_signaling_item", "connect-request", codec.seal(envelope));
    write("cloud_signaling_item", "too-short", Bytes(27, 0));
  }
  return 0;
}
