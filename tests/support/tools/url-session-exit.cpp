// Ends its process with Internet connections still live, the way a host that quits
// mid-session does: a connected signalling client on the shared URL session, a WebSocket
// waiting for a message and a request stuck in its TLS handshake, all held by globals
// that outlive main().
//   url-session-exit --relay BASE-URL --host-id UUID --token HEX
// Trust comes from the environment (SSL_CERT_FILE). Prints READY once all three are
// under way, then returns from main(); exit status 0 unless something could not start.
#include <atomic>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>

#include "TessaryCore/internet/InternetServiceEndpoint.hpp"
#include "TessaryCore/internet/InternetSignalingClient.hpp"
#include "TessaryCore/internet/URLSession.hpp"
#include "tests/support/SilentListener.hpp"

using namespace tessary;

namespace {

// Made before the shared session, so released after it at exit.
std::shared_ptr<InternetSignalingClient> gClient;
std::shared_ptr<WebSocketTask> gSocket;
std::shared_ptr<URLSession::DataTask> gStalled;
std::atomic<bool> gConnected{false};
std::atomic<bool> gSocketOpen{false};
test::SilentListener gListener;  // the stalled request's peer, open until after the session ends

std::optional<Bytes> hexBytes(const std::string& hex) {
  if (hex.size() % 2) return std::nullopt;
  Bytes out;
  for (std::size_t i = 0; i < hex.size(); i += 2)
    out.push_back(static_cast<std::uint8_t>(std::stoi(hex.substr(i, 2), nullptr, 16)));
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  std::string relay, hostText, tokenHex;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string a = argv[i], v = argv[i + 1];
    if (a == "--relay") relay = v;
    else if (a == "--host-id") hostText = v;
    else if (a == "--token") tokenHex = v;
  }
  auto host = UUID::parse(hostText);
  auto token = hexBytes(tokenHex);
  if (!host || !token) {
    std::fprintf(stderr, "url-session-exit: bad arguments\n");
    return 2;
  }
  auto credential = SignalingCredential::make(*host, *host, *token);
  auto endpoint = InternetServiceEndpoint::parse(relay);
  auto session = URLSession::shared();

  gClient = InternetSignalingClient::make(endpoint.signalingURL(*host), credential, session,
                                          ReconnectionPolicy{0.5, 20, 1.8, 0.2});
  gClient->onStateChange = [](InternetSignalingState state) {
    if (state == InternetSignalingState::connected) gConnected = true;
  };
  gClient->start();

  URLRequest socketRequest;
  socketRequest.url = endpoint.signalingURL(*host);
  socketRequest.headers = {{"Authorization", credential.relayAuthorizationValue()},
                           {"X-Tessary-Host", host->lowercasedString()},
                           {"X-Tessary-Device", host->lowercasedString()}};
  gSocket = session->webSocketTask(socketRequest);
  gSocket->resume();
  gSocket->sendPing([](const std::optional<Error<URLSessionError>>& error) {
    if (!error) gSocketOpen = true;
  });
  gSocket->receive([](std::variant<WebSocketTask::Message, Error<URLSessionError>>) {});

  if (gListener.port() == 0) return 4;
  URLRequest stalled;
  stalled.url = boost::urls::url(gListener.url());
  gStalled = session->dataTask(stalled, 1024, [](std::variant<HTTPResponse, Error<URLSessionError>>) {});

  for (int i = 0; i < 1000 && !(gConnected && gSocketOpen); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  if (!gConnected || !gSocketOpen) {
    std::fprintf(stderr, "url-session-exit: not connected\n");
    return 3;
  }
  std::printf("READY\n");
  std::fflush(stdout);
  return 0;
}
