#include <gtest/gtest.h>

#include <iostream>

#include "platform/webrtc/GstPeerConnection.hpp"
#include "tests/webrtc/WebRTCSessionSupport.hpp"

namespace tessary::testing {
namespace {

using TS = WebRTCTransportState;

std::string hexSHA(const Bytes& b) { return hexEncode(crypto::sha256(b)); }

std::unique_ptr<WebRTCTestPeer> startChromium(const Json& config) {
  std::string why;
  if (!WebRTCTestPeer::chromiumAvailable(why)) {
    ADD_FAILURE() << why;
    return nullptr;
  }
  return WebRTCTestPeer::chromium(config);
}

bool isType(const Json& m, const char* type) { return m.value("type", "") == type; }

TEST(WebRTCChromium, HostAnswersChromiumWithTheScreenAndChannels) {
  TESSARY_REQUIRE_WEBRTC_NETWORK();
  auto stack = GstWebRTCStack::make();
  auto phone = startChromium({{"iceServers", Json::array()}});
  ASSERT_TRUE(phone);
  auto offer = phone->waitFor([](const Json& m) { return isType(m, "offer") || isType(m, "error"); });
  ASSERT_TRUE(offer && isType(*offer, "offer")) << (offer ? offer->dump() : "no offer") << "\n" << phone->log();
  const std::string sdp = offer->at("sdp");
  // Chromium offers the three channels' section and a receive-only H.264 video.
  EXPECT_NE(sdp.find("m=application"), std::string::npos);
  EXPECT_NE(sdp.find("m=video"), std::string::npos);
  EXPECT_NE(sdp.find("a=recvonly"), std::string::npos);
  EXPECT_NE(sdp.find("H264/90000"), std::string::npos);

  HostSession host(stack, *phone);
  host.answer(*offer);
  FrameFeeder feeder([&](PixelBufferRef f, std::int64_t t) { host.transport->pushVideoFrame(std::move(f), t); }, 1920,
                     1080);
  // The cap is on before the first answer leaves.
  ASSERT_TRUE(host.waitFor([&] { return host.answeredAt.has_value() || !host.descriptionFailures.empty(); }, 10s));
  ASSERT_TRUE(host.descriptionFailures.empty()) << host.descriptionFailures[0];
  auto pc = stack->lastPeerConnection();
  ASSERT_TRUE(pc);
  EXPECT_EQ(pc->encoderBitrateKbps(), 1200u);
  {
    // The answer takes up the phone's feedback: NACK with retransmission, PLI, FIR and
    // transport-wide congestion control with its header extension.
    std::lock_guard guard(host.mutex);
    const std::string& answer = host.answerSDP;
    for (const char* line : {" nack\r\n", " nack pli\r\n", " ccm fir\r\n", " transport-cc\r\n", " rtx/90000\r\n",
                             " http://www.ietf.org/id/draft-holmer-rmcat-transport-wide-cc-extensions-01\r\n"})
      EXPECT_NE(answer.find(line), std::string::npos) << line << " missing in\n" << answer;
    // The media SSRC is signalled (not 0) with its retransmission SSRC and the stream id,
    // so the phone hands what it decodes to the track.
    EXPECT_EQ(answer.find("a=ssrc-group:FID 0 "), std::string::npos) << answer;
    EXPECT_NE(answer.find(" msid:tessary-screen "), std::string::npos) << answer;
    // The extension keeps the offer's id.
    const std::string uri = "http://www.ietf.org/id/draft-holmer-rmcat-transport-wide-cc-extensions-01";
    auto idIn = [&](const std::string& sdp) {
      const auto at = sdp.find(" " + uri);
      const auto start = sdp.rfind("a=extmap:", at);
      return at == std::string::npos || start == std::string::npos ? std::string() : sdp.substr(start, at - start);
    };
    EXPECT_EQ(idIn(answer), idIn(sdp));
    EXPECT_NE(idIn(answer), "");
  }

  ASSERT_TRUE(host.waitFor([&] { return host.connectedAt.has_value(); }, 20s)) << host.report() << phone->log();
  // The cap leaves 1.2 Mbit/s within 6 s of connecting, once the route is measured direct.
  bool liftedWithinSixSeconds = false;
  for (int i = 0; i < 600 && !liftedWithinSixSeconds && std::chrono::steady_clock::now() < *host.connectedAt + 6s; ++i) {
    liftedWithinSixSeconds = pc->encoderBitrateKbps() > 1200u;
    if (!liftedWithinSixSeconds) std::this_thread::sleep_for(10ms);
  }
  std::set<std::string> opened;
  for (int i = 0; i < 3; ++i) {
    auto open = phone->waitFor([](const Json& m) { return isType(m, "channelOpen"); }, 10s);
    ASSERT_TRUE(open);
    opened.insert(open->at("label").get<std::string>());
    if (open->at("label") == "control") {
      EXPECT_EQ(open->at("maxRetransmits"), nullptr);
    }
    if (open->at("label") == "realtimeInput") {
      EXPECT_EQ(open->at("ordered"), false);
      EXPECT_EQ(open->at("maxRetransmits"), 0);
    }
  }
  EXPECT_EQ(opened, (std::set<std::string>{"control", "video", "realtimeInput"}));

  // 200,000 bytes each way, in fragments, rebuilt byte for byte.
  const Bytes big = testPattern(200'000);
  bool sent = false;
  for (int i = 0; i < 50 && !sent; ++i) {
    try {
      sent = host.transport->send(big, WebRTCChannelKind::control);
    } catch (const Error<WebRTCTransportError>&) {
      std::this_thread::sleep_for(100ms);  // control not adopted yet
    }
  }
  ASSERT_TRUE(sent);
  auto echoed = phone->waitFor([](const Json& m) { return isType(m, "message") && m["channel"] == "control"; }, 10s);
  ASSERT_TRUE(echoed) << host.report();
  EXPECT_EQ(echoed->at("size"), 200'000);
  EXPECT_EQ(echoed->at("sha256"), hexSHA(big));
  phone->send({{"type", "send"}, {"channel", "video"}, {"size", 200'000}});
  ASSERT_TRUE(host.waitFor([&] { return !host.data.empty(); }, 10s));
  {
    std::lock_guard guard(host.mutex);
    EXPECT_EQ(host.data[0].first, WebRTCChannelKind::video);
    EXPECT_TRUE(host.data[0].second == big) << host.data[0].second.size();
  }

  // The screen track arrives in the stream the sender names.
  auto track = phone->waitFor([](const Json& m) { return isType(m, "track"); }, 10s);
  ASSERT_TRUE(track) << phone->log();
  ASSERT_EQ(track->at("streams").size(), 1u) << track->dump();
  EXPECT_EQ(track->at("streams")[0], "tessary-screen");

  // Chromium decodes the H.264 screen at the profile's size.
  std::optional<Json> stats;
  for (int i = 0; i < 40; ++i) {
    phone->send({{"type", "stats"}});
    stats = phone->waitFor([](const Json& m) { return isType(m, "stats"); }, 5s);
    if (stats && stats->at("inbound").is_object() && stats->at("inbound").at("framesDecoded").get<long>() > 0 &&
        stats->at("inbound").at("frameWidth") == 1920)
      break;
    std::this_thread::sleep_for(250ms);
  }
  ASSERT_TRUE(stats && stats->at("inbound").is_object()) << (stats ? stats->dump() : "");
  const auto& inbound = stats->at("inbound");
  EXPECT_GT(inbound.at("framesDecoded").get<long>(), 0);
  EXPECT_EQ(inbound.at("codec"), "video/H264");
  EXPECT_EQ(inbound.at("frameWidth"), 1920);
  EXPECT_EQ(inbound.at("frameHeight"), 1080);

  // The first reading finds the direct route and lifts the cap within 6 s.
  ASSERT_TRUE(host.waitFor([&] { return !host.metrics.empty(); }, 8s));
  {
    std::lock_guard guard(host.mutex);
    EXPECT_EQ(host.metrics[0].route, WebRTCConnectionRoute::direct);
    EXPECT_EQ(host.metrics[0].routeLabel(), "P2P/UDP");
    EXPECT_GT(host.metrics[0].bytesSent, 0u);
  }
  EXPECT_TRUE(liftedWithinSixSeconds);
  EXPECT_TRUE(host.candidateFailures.empty()) << host.candidateFailures[0];
}

// A phone that is connected but shown nothing may say nothing for a long time: that
// silence is not taken for the phone having gone. Killed while the screen streams to it,
// it is given up within seconds.
TEST(WebRTCChromium, AnIdlePhoneStaysAndAKilledOneIsGivenUp) {
  TESSARY_REQUIRE_WEBRTC_NETWORK();
  auto stack = GstWebRTCStack::make();
  auto phone = startChromium({{"iceServers", Json::array()}});
  ASSERT_TRUE(phone);
  auto offer = phone->waitFor([](const Json& m) { return isType(m, "offer"); });
  ASSERT_TRUE(offer) << phone->log();
  HostSession host(stack, *phone);
  host.answer(*offer);
  ASSERT_TRUE(host.waitFor([&] { return host.connectedAt.has_value(); }, 20s)) << host.report() << phone->log();
  // No frame at all for longer than the host's silence limit.
  std::this_thread::sleep_for(GstPeerConnection::inboundSilenceLimit + 3s);
  EXPECT_EQ(host.transport->currentState(), TS::connected) << host.report();
  {
    std::lock_guard guard(host.mutex);
    EXPECT_EQ(host.states.back(), TS::connected);
  }
  // Streaming, then killed.
  FrameFeeder feeder([&](PixelBufferRef f, std::int64_t t) { host.transport->pushVideoFrame(std::move(f), t); }, 1280,
                     720);
  std::this_thread::sleep_for(3s);
  phone->kill();
  const auto killedAt = std::chrono::steady_clock::now();
  ASSERT_TRUE(host.waitFor([&] { return host.states.back() == TS::failed; }, 15s)) << host.report();
  const auto took = std::chrono::steady_clock::now() - killedAt;
  EXPECT_LT(took, GstPeerConnection::inboundSilenceLimit + 2s);
  EXPECT_GT(took, GstPeerConnection::inboundSilenceLimit - 2s);  // counted in whole seconds of checks
}

TEST(WebRTCChromium, RelayRouteIsReportedAndCappedAtTheReceiver) {
  TESSARY_REQUIRE_WEBRTC_NETWORK();
  const char* url = std::getenv("TESSARY_TEST_TURN_URL");
  ASSERT_TRUE(url) << "coturn missing: run under scripts/webrtc-netns-exec";
  auto stack = GstWebRTCStack::make();
  Json turn = {{"urls", Json::array({url})},
               {"username", std::getenv("TESSARY_TEST_TURN_USERNAME")},
               {"credential", std::getenv("TESSARY_TEST_TURN_CREDENTIAL")}};
  auto phone = startChromium({{"iceServers", Json::array({turn})}, {"relayOnly", true}});
  ASSERT_TRUE(phone);
  auto offer = phone->waitFor([](const Json& m) { return isType(m, "offer"); });
  ASSERT_TRUE(offer) << phone->log();
  HostSession host(stack, *phone);
  host.answer(*offer);
  FrameFeeder feeder([&](PixelBufferRef f, std::int64_t t) { host.transport->pushVideoFrame(std::move(f), t); }, 1280,
                     720, /*noisy=*/true);
  ASSERT_TRUE(host.waitFor([&] { return host.connectedAt.has_value(); }, 20s)) << host.report() << phone->log();
  ASSERT_TRUE(host.waitFor([&] { return !host.metrics.empty(); }, 8s));
  {
    std::lock_guard guard(host.mutex);
    EXPECT_EQ(host.metrics[0].route, WebRTCConnectionRoute::relay);
    EXPECT_EQ(host.metrics[0].routeLabel(), "TURN/UDP");
  }
  EXPECT_EQ(stack->lastPeerConnection()->encoderBitrateKbps(), 1200u);

  auto read = [&]() -> std::optional<Json> {
    phone->send({{"type", "stats"}});
    auto s = phone->waitFor([](const Json& m) { return isType(m, "stats"); }, 5s);
    if (!s || !s->at("inbound").is_object()) return std::nullopt;
    return s->at("inbound");
  };
  std::this_thread::sleep_for(2s);  // past the encoder's start
  auto first = read();
  ASSERT_TRUE(first);
  std::this_thread::sleep_for(10s);
  auto second = read();
  ASSERT_TRUE(second);
  const double seconds = (second->at("timestamp").get<double>() - first->at("timestamp").get<double>()) / 1000.0;
  const double bits =
      8.0 * (second->at("bytesReceived").get<double>() - first->at("bytesReceived").get<double>());
  const double rate = bits / seconds;
  std::cout << "receiver bitrate over " << seconds << " s: " << rate << " bit/s\n";
  EXPECT_NEAR(rate, 1'200'000.0, 0.25 * 1'200'000.0) << "measured " << rate << " bit/s over " << seconds << " s";
  {
    std::lock_guard guard(host.mutex);
    EXPECT_EQ(host.metrics.back().route, WebRTCConnectionRoute::relay);
  }
}

}  // namespace
}  // namespace tessary::testing
