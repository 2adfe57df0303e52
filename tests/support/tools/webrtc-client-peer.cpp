// Our client role (the phone's side of WebRTCPeerTransport on the GStreamer stack) in a
// process of its own, for tests of the host role against it. JSON lines on standard
// input and output, like tests/support/webrtc/phone.mjs:
//   out: {"type":"offer",sdp} {"type":"candidate",candidate,sdpMid,sdpMLineIndex}
//        {"type":"state",state} {"type":"frame",width,height} (every 30th frame)
//        {"type":"message",channel,size,sha256,text} {"type":"error",message}
//   in:  {"type":"answer",sdp} {"type":"candidate",...} {"type":"send",channel,text|size} {"type":"close"}
// Usage: webrtc-client-peer '{"iceServers":[{"urls":["stun:10.233.0.1:3478"]}]}'
#include <atomic>
#include <iostream>
#include <mutex>
#include <string>

#include "TessaryCore/foundation/Crypto.hpp"
#include "TessaryCore/internet/WebRTCPeerTransport.hpp"
#include "platform/webrtc/GstWebRTCStack.hpp"

using namespace tessary;

namespace {

// Runs the offering side of a WebRTC connection as a line-driven JSON program. main() builds the
// ICE settings from its argument, creates the transport, hooks up its callbacks and only then asks
// for an offer. From there two flows run side by side: callbacks report events through out(),
// while main() blocks on standard input and turns each line into a transport call. The mutex is
// what lets both write to the same output.
std::mutex outputMutex;
// The lock keeps one JSON object per line when a callback and the input loop report together.
// std::endl flushes, so a parent reading through a pipe sees the event at once.
void out(const Json& message) {
  std::lock_guard guard(outputMutex);
  std::cout << dumpJSON(message) << std::endl;
}

}  // namespace

int main(int argc, char** argv) {
  try {
    const Json config = argc > 1 ? parseJSON(argv[1]) : Json::object();
    ICEConfigurationPayload ice;
    for (const auto& s : config.value("iceServers", Json::array())) {
      ICETransportServer server;
      for (const auto& u : s.at("urls")) server.urls.push_back(u.get<std::string>());
      if (s.contains("username")) server.username = s["username"].get<std::string>();
      if (s.contains("credential")) server.credential = s["credential"].get<std::string>();
      ice.servers.push_back(server);
    }
    // With no argument, or an empty server list, a loopback STUN entry is put in before
    // validated() runs, so the list it gets is not empty.
    if (ice.servers.empty()) ice.servers.push_back(ICETransportServer{{"stun:127.0.0.1:3478"}, {}, {}, {}});
    ice = ice.validated(Clock::system().now(), InternetCostPolicy::relayAllowed);

    auto transport = WebRTCPeerTransport::make(WebRTCPeerRole::client, ice, GstWebRTCStack::make());
    std::atomic<long> frames{0};
    transport->onLocalDescription = [](WebRTCLocalDescriptionResult result) {
      if (auto* p = std::get_if<WebRTCSessionDescriptionPayload>(&result))
        out({{"type", "offer"}, {"sdp", p->sdp}});
      else
        out({{"type", "error"}, {"message", std::get<Error<WebRTCTransportError>>(result).description()}});
    };
    transport->onLocalCandidate = [](WebRTCIceCandidatePayload c) {
      out({{"type", "candidate"}, {"candidate", c.sdp}, {"sdpMid", c.mediaStreamID.value_or("")},
           {"sdpMLineIndex", c.mediaLineIndex}});
    };
    transport->onStateChange = [](WebRTCTransportState s) { out({{"type", "state"}, {"state", rawValue(s)}}); };
    transport->onRemoteVideoFrame = [&](WebRTCRemoteVideoSize size) {
      // fetch_add returns the count before this frame, so 0, 30 and 60 pass the test: frames 1, 31
      // and 61 are reported.
      if (frames.fetch_add(1) % 30 == 0)
        out({{"type", "frame"}, {"width", size.width}, {"height", size.height}, {"count", frames.load()}});
    };
    transport->onData = [](WebRTCChannelKind kind, Bytes bytes) {
      Json m = {{"type", "message"}, {"channel", rawValue(kind)}, {"size", bytes.size()}, {"sha256", hexEncode(crypto::sha256(bytes))}};
      // Larger messages are described by size and digest alone, which keeps the output lines
      // short; 4096 bytes still carries the text, 4097 does not.
      if (bytes.size() <= 4096) m["text"] = std::string(bytes.begin(), bytes.end());
      out(m);
    };
    // Called after the handlers are set, so that the offer and early candidates have somewhere to
    // go.
    transport->createOffer();

    std::string line;
    // End of input ends the loop just as "close" does, so the process does not outlive a parent
    // that goes away.
    while (std::getline(std::cin, line)) {
      if (line.empty()) continue;
      Json m = parseJSON(line);
      const auto type = m.value("type", "");
      if (type == "close") break;
      if (type == "answer") {
        transport->applyRemoteDescription(
            WebRTCSessionDescriptionPayload::make(WebRTCSessionDescriptionPayload::Kind::answer, m.at("sdp")),
            [](auto error) {
              if (error) out({{"type", "error"}, {"message", error->description()}});
            });
      } else if (type == "candidate") {
        // A missing or null sdpMid stays empty here instead of becoming an empty string.
        std::optional<std::string> mid;
        if (m.contains("sdpMid") && m["sdpMid"].is_string()) mid = m["sdpMid"].get<std::string>();
        transport->addRemoteCandidate(WebRTCIceCandidatePayload{m.at("candidate"), mid, m.value("sdpMLineIndex", 0)},
                                      [](auto error) {
                                        if (error) out({{"type", "error"}, {"message", error->description()}});
                                      });
      } else if (type == "send") {
        // A channel name that is absent or unknown falls back to control.
        auto kind = enumFromRawValue<WebRTCChannelKind>(m.value("channel", "control")).value_or(WebRTCChannelKind::control);
        Bytes bytes;
        if (m.contains("text")) {
          auto t = m["text"].get<std::string>();
          bytes.assign(t.begin(), t.end());
        } else {
          bytes.resize(m.value("size", 0));
          // A repeatable pattern lets the receiver check a large payload without it crossing the
          // JSON line. Bytes 0, 1 and 8 are 7, 38 and 255; byte 9 is 286, which wraps to 30.
          for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<std::uint8_t>(i * 31 + 7);
        }
        try {
          // A refused send returns false and a transport error throws; both become an error line
          // and the loop goes on. Other exceptions, such as malformed JSON, reach the outer catch
          // and end the process with 1.
          if (!transport->send(bytes, kind)) out({{"type", "error"}, {"message", "send refused"}});
        } catch (const Error<WebRTCTransportError>& e) {
          out({{"type", "error"}, {"message", e.description()}});
        }
      }
    }
    transport->close();
    return 0;
  } catch (const std::exception& e) {
    out({{"type", "error"}, {"message", e.what()}});
    return 1;
  }
}
