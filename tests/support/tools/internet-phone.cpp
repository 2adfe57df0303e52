// Plays the phone of an Internet session in a process of its own: a client-role
// InternetPeerSession through the relay, as the phone app runs it.
//   internet-phone --relay BASE-URL --host-id UUID --device-id UUID --token HEX [--stack fake]
//                  [--lifetime-ms N]      (--stack gstreamer: webrtcbin)
// Trust comes from the environment (SSL_CERT_FILE). Prints one line per event:
//   STATE <state>   DIAG <text>   DATA <channel> <message kind>   ERROR <text>
// and takes commands on standard input, one per line:
//   ping            a "ping" WireMessage on "control"
//   connect-fake    (fake stack) the peer connection reports connected with "control" open
//   close           a "sessionClose" envelope for the current session
//   session         prints SESSION <id>
//   quit
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <iostream>
#include <mutex>
#include <string>
#include <thread>

#include "TessaryCore/internet/InternetPeerSession.hpp"
#include "TessaryCore/protocol/WireMessage.hpp"
#include "platform/webrtc/GstWebRTCStack.hpp"
#include "tests/support/FakeWebRTCStack.hpp"

using namespace tessary;

namespace {

std::mutex outputMutex;

void emit(const std::string& line) {
  std::lock_guard g(outputMutex);
  std::fputs((line + "\n").c_str(), stdout);
  std::fflush(stdout);
}

std::optional<Bytes> hexBytes(const std::string& hex) {
  if (hex.size() % 2) return std::nullopt;
  Bytes out;
  for (std::size_t i = 0; i < hex.size(); i += 2) out.push_back(static_cast<std::uint8_t>(std::stoi(hex.substr(i, 2), nullptr, 16)));
  return out;
}

std::shared_ptr<WebRTCStack> makeStack(const std::string& name) {
  if (name == "fake") return std::make_shared<testing::FakeWebRTCStack>();
  if (name == "gstreamer") return GstWebRTCStack::make();
  return nullptr;
}

}  // namespace

int main(int argc, char** argv) {
  std::string relay, hostText, deviceText, tokenHex, stackName = "fake";
  long lifetimeMs = 120'000;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string a = argv[i], v = argv[i + 1];
    if (a == "--relay") relay = v;
    else if (a == "--host-id") hostText = v;
    else if (a == "--device-id") deviceText = v;
    else if (a == "--token") tokenHex = v;
    else if (a == "--stack") stackName = v;
    else if (a == "--lifetime-ms") lifetimeMs = std::stol(v);
  }
  auto host = UUID::parse(hostText);
  auto device = UUID::parse(deviceText);
  auto token = hexBytes(tokenHex);
  auto stack = makeStack(stackName);
  if (!host || !device || !token || !stack) {
    std::fprintf(stderr, "internet-phone: bad arguments\n");
    return 2;
  }
  std::shared_ptr<InternetPeerSession> session;
  auto urlSession = URLSession::make();
  std::weak_ptr<URLSession> weakURLSession = urlSession;
  try {
    auto credential = SignalingCredential::make(*host, *device, *token);
    auto endpoint = InternetServiceEndpoint::parse(relay);
    session = InternetPeerSession::make(WebRTCPeerRole::client, endpoint, credential, InternetCostPolicy::relayAllowed,
                                        ReconnectionPolicy{0.5, 20, 1.8, 0.2}, stack, urlSession);
  } catch (const std::exception& e) {
    emit(std::string("ERROR ") + e.what());
    return 1;
  }
  session->onStateChange = [](InternetPeerSessionState s) { emit("STATE " + std::string(rawValue(s))); };
  session->onDiagnostic = [](const std::string& d) { emit("DIAG " + d); };
  session->onData = [](WebRTCChannelKind channel, const Bytes& data) {
    std::string kind = "?";
    try {
      kind = std::string(rawValue(ProtocolCoding::decode<WireMessage>(data).kind));
    } catch (const std::exception&) {
    }
    emit("DATA " + std::string(rawValue(channel)) + " " + kind);
  };
  session->start();

  std::atomic<bool> done{false};
  std::thread lifetime([&] {
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(lifetimeMs);
    while (!done && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    if (!done) _exit(3);  // a test that forgot us
  });
  std::string line;
  while (std::getline(std::cin, line)) {
    if (line == "quit") break;
    if (line == "ping") {
      try {
        auto message = WireMessage::withRawPayload(WireMessageKind::ping, {});
        bool sent = session->send(ProtocolCoding::encode(message), WebRTCChannelKind::control);
        emit(sent ? "SENT ping" : "ERROR ping refused");
      } catch (const std::exception& e) {
        emit(std::string("ERROR ") + e.what());
      }
    } else if (line == "connect-fake") {
      auto fake = std::dynamic_pointer_cast<testing::FakeWebRTCStack>(stack);
      if (auto pc = fake ? fake->lastPeerConnection() : nullptr) {
        for (auto& channel : pc->createdDataChannels()) channel->setOpen(true);
        pc->emitConnectionState(WebRTCStackConnectionState::connected);
      }
    } else if (line == "close") {
      if (auto id = session->activeSessionID()) {
        // Far above anything the session has sent, so the host's replay guard takes it.
        auto envelope = SignalingEnvelope::make(UUID::random(), *host, *device, *id, 1'000'000,
                                                Clock::system().now(), SignalingMessageKind::sessionClose, {}, 30);
        session->signaling()->send(envelope);
        emit("SENT close");
      }
    } else if (line == "session") {
      auto id = session->activeSessionID();
      emit("SESSION " + (id ? id->uuidString() : std::string("none")));
    }
  }
  done = true;
  lifetime.join();
  session->stop();
  session.reset();
  urlSession.reset();
  // The closing handshake holds the URL session until it ends (at most a few seconds).
  for (int i = 0; i < 300 && !weakURLSession.expired(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  return 0;
}
