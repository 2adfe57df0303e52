// The mailbox as the host's second signalling route: the real router and host session
// over the test relay and the shared SQLite store, the phone's mailbox side in a second
// process and its relay side in this one.
#include <gtest/gtest.h>

#include <future>
#include <sstream>
#include <thread>

#include "TessaryCore/internet/HostSignalingRouter.hpp"
#include "TessaryCore/internet/ICECredentialClient.hpp"
#include "TessaryCore/internet/InternetPeerSession.hpp"
#include "TessaryCore/internet/InternetServiceEndpoint.hpp"
#include "TessaryCore/internet/InternetSignalingClient.hpp"
#include "TessaryCore/internet/WebRTCIceCandidatePayload.hpp"
#include "TessaryCore/internet/WebRTCSessionDescriptionPayload.hpp"
#include "tests/icloud/MailboxTestSupport.hpp"
#include "tests/support/FakeWebRTCStack.hpp"
#include "tests/support/SignalingTestSupport.hpp"
#include "tests/support/TestRelay.hpp"

namespace tessary {
namespace {

using namespace std::chrono_literals;
using Kind = SignalingMessageKind;

const ReconnectionPolicy kPolicy{0.5, 20, 1.8, 0.2};
const std::string kOfferSDP =
    "v=0\r\no=- 1 1 IN IP4 0.0.0.0\r\ns=-\r\nt=0 0\r\nm=video 9 UDP/TLS/RTP/SAVPF 96\r\na=mid:0\r\n"
    "m=application 9 UDP/DTLS/SCTP webrtc-datachannel\r\na=mid:1\r\n";

std::string candidateLine(int port) {
  return "candidate:1 1 udp 2122260223 192.0.2.1 " + std::to_string(port) + " typ host generation 0";
}
Bytes candidatePayload(int port) { return ProtocolCoding::encode(WebRTCIceCandidatePayload{candidateLine(port), "0", 0}); }

bool hasCandidate(const testing::FakePeerConnection& pc, int port) {
  for (const auto& c : pc.addedCandidates())
    if (c.line.find(" " + std::to_string(port) + " ") != std::string::npos) return true;
  return false;
}

std::optional<SignalingEnvelope> stored(CloudDatabase& db, const std::string& recordName, Kind kind) {
  CloudSignalingCodec codec(test::hostCredential());
  for (const auto& item : test::storedItems(db, recordName)) {
    try {
      auto e = codec.open(item, Clock::system().now());
      if (e.kind == kind) return e;
    } catch (const std::exception&) {
    }
  }
  return std::nullopt;
}

TEST(CloudMailboxRoute, APhoneOnTheMailboxIsAnsweredThereAndItsSessionIgnoresTheRelay) {
  TESSARY_REQUIRE_SERVICE(test::TestRelay::available(), "test relay (python3-aiohttp, python3-cryptography)");
  const auto host = test::hostCredential();
  const auto phone = test::phoneCredential();
  test::TestRelay relay(test::TestRelay::Options{{host}, false, {}});
  ASSERT_TRUE(relay.running());
  relay.trustInThisProcess();
  auto urls = URLSession::make();
  const auto endpoint = InternetServiceEndpoint::parse(relay.baseURL());

  // The host as the model builds it: relay client first, the mailbox as second route.
  test::TemporaryFolder folder;
  const std::string path = folder.path("iCloud.tessary.shared.sqlite").string();
  auto store = SqliteCloudStore::open(path, "iCloud.tessary.shared");
  auto db = store->publicCloudDatabase();
  auto relayClient = InternetSignalingClient::make(endpoint.signalingURL(host.hostID), host, urls, kPolicy);
  auto mailbox = CloudKitSignalingClient::make(std::string(CloudKitSignalingClient::containerIdentifier), host, 0.75,
                                               [store](const std::string&) { return store; });
  auto router = HostSignalingRouter::make(relayClient, mailbox);
  auto stack = std::make_shared<testing::FakeWebRTCStack>();
  auto session = InternetPeerSession::make(WebRTCPeerRole::host, host, ICECredentialClient::fallbackConfiguration(),
                                           router, kPolicy, stack);
  session->start();

  // The phone is on the relay too and hears whatever the host sends there. (The
  // recorder outlives the client, which reports stopped when released.)
  test::RouteRecorder heardOnRelay;
  auto phoneRelay = InternetSignalingClient::make(endpoint.signalingURL(host.hostID), phone, urls, kPolicy);
  heardOnRelay.attach(*phoneRelay);
  phoneRelay->start();
  ASSERT_TRUE(heardOnRelay.waitFor(InternetSignalingState::connected));
  ASSERT_TRUE(test::waitUntil([&] {
    for (const auto& e : relay.events("ws_open"))
      if (e.value("role", "") == "host") return true;
    return false;
  }, 10s));

  // The phone's mailbox side, in a process of its own: request, offer, one candidate.
  const UUID sessionID = UUID::random();
  const Bytes offer = ProtocolCoding::encode(WebRTCSessionDescriptionPayload{WebRTCSessionDescriptionPayload::Kind::offer, kOfferSDP});
  std::ostringstream command;
  command << TESSARY_TOOLS_DIR << "/cloud-mailbox-phone " << test::shellQuote(path) << " " << phone.hostID.uuidString()
          << " " << phone.deviceID.uuidString() << " " << hexEncode(phone.accessToken) << " " << sessionID.uuidString()
          << " 15000 send:sessionOffer:" << base64Encode(offer) << " send:iceCandidate:" << base64Encode(candidatePayload(1111))
          << " wait:hostPresence wait:sessionAnswer";
  auto phoneProcess = std::async(std::launch::async, [&] { return test::runCommand(command.str()); });

  const std::string hostRecord = CloudKitSignalingClient::recordName(host.hostID, true);
  const std::string clientRecord = CloudKitSignalingClient::recordName(host.hostID, false);
  std::optional<std::chrono::steady_clock::time_point> requested, answered;
  ASSERT_TRUE(test::waitUntil([&] {
    if (!requested && stored(*db, clientRecord, Kind::connectRequest)) requested = std::chrono::steady_clock::now();
    if (requested && stored(*db, hostRecord, Kind::hostPresence)) answered = std::chrono::steady_clock::now();
    return answered.has_value();
  }, 10s));
  EXPECT_LT(*answered - *requested, 1500ms) << "the host polls every 0.75 s";

  // The host's answer, opened by the independent implementation.
  std::vector<Bytes> presenceItems;
  for (const auto& item : test::storedItems(*db, hostRecord)) presenceItems.push_back(item);
  const auto opened = test::openWithReference(host, presenceItems);
  ASSERT_FALSE(opened.empty());
  EXPECT_EQ(opened[0].value("kind", ""), "hostPresence");
  EXPECT_EQ(opened[0].value("sequence", 0), 1);
  EXPECT_EQ(opened[0].value("sessionID", ""), sessionID.uuidString());
  EXPECT_EQ(opened[0].value("senderDeviceID", ""), host.hostID.uuidString());

  const auto result = phoneProcess.get();
  ASSERT_EQ(result.status, 0) << result.output;

  // The mailbox's candidate reaches the peer connection once the offer is applied.
  std::shared_ptr<testing::FakePeerConnection> pc;
  ASSERT_TRUE(test::waitUntil([&] {
    pc = stack->lastPeerConnection();
    return pc && hasCandidate(*pc, 1111);
  }, 10s));

  // A candidate for the same session through the relay is not taken.
  phoneRelay->send(SignalingEnvelope::make(UUID::random(), host.hostID, phone.deviceID, sessionID, 10,
                                           Clock::system().now(), Kind::iceCandidate, candidatePayload(2222), 30));
  ASSERT_TRUE(test::waitUntil([&] {
    for (const auto& e : relay.events("ws_message"))
      if (e.value("role", "") == "phone" && e.value("kind", "") == "iceCandidate") return true;
    return false;
  }, 5s));
  std::this_thread::sleep_for(1s);
  stack->drain();
  EXPECT_FALSE(hasCandidate(*pc, 2222));
  EXPECT_EQ(session->pendingRemoteCandidateCount(), 0u);
  EXPECT_EQ(stack->peerConnections().size(), 1u);

  // Nothing of that session went out on the relay.
  for (const auto& e : heardOnRelay.envelopes()) EXPECT_NE(e.sessionID, sessionID) << rawValue(e.kind);
  for (const auto& e : relay.events("ws_message")) EXPECT_NE(e.value("role", ""), "host") << e.dump();

  session->stop();
  phoneRelay->stop();
  stack->drain();
}

}  // namespace
}  // namespace tessary
