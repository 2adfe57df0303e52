/*
 * Checks that the WebRTC payload records accept, refuse and serialize the right values, and that
 * the route labels, bitrate caps and transport errors read as expected. Validation runs from a
 * table of cases through one helper that turns a thrown transport error into a value, so
 * acceptance and refusal are compared in the same way. The JSON tests compare exact text, then
 * decode it back to an equal record. Decoding and validation are separate steps: a payload can
 * decode and still be refused by validated(). The tests share no state and can run in any order.
 */
#include <gtest/gtest.h>

#include <limits>

#include "TessaryCore/internet/WebRTCConnectionMetrics.hpp"
#include "TessaryCore/internet/WebRTCIceCandidatePayload.hpp"
#include "TessaryCore/internet/WebRTCPeerRole.hpp"
#include "TessaryCore/internet/WebRTCSessionDescriptionPayload.hpp"
#include "TessaryCore/internet/WebRTCTransportState.hpp"
#include "TessaryCore/internet/WebRTCVideoRatePolicy.hpp"

namespace tessary {
namespace {

using Kind = WebRTCSessionDescriptionPayload::Kind;

// Gives nullopt when f returns normally and the carried value when it throws a transport error.
// Another exception type, such as DecodingError, is not caught here and fails the test that called
// it.
template <class F>
std::optional<WebRTCTransportError> errorOf(F&& f) {
  try {
    f();
  } catch (const Error<WebRTCTransportError>& e) {
    return e.value();
  }
  return std::nullopt;
}

TEST(WebRTCSessionDescriptionPayload, Validation) {
  struct Case {
    const char* name;
    std::string sdp;
    bool accepted;
  };
  const std::string body = "v=0\r\no=- 1 1 IN IP4 127.0.0.1\r\n";
  // The limit is counted in bytes over the whole text, outer spaces included: 2 + 65,532 + 2 =
  // 65,536 passes, and one more byte fails. The accented letter takes two bytes in UTF-8, so
  // 65,534 + 2 also lands exactly on the limit.
  const Case cases[] = {
      {"typical", body, true},
      {"empty", "", false},
      {"spaces and newlines", " \r\n\t \n", false},
      {"unicode spaces only", "\u3000\u00A0\u2028", false},
      {"65536 bytes with surrounding spaces", "  " + std::string(65'532, 'a') + "  ", true},
      {"65537 bytes, surrounding spaces counted", "  " + std::string(65'533, 'a') + "  ", false},
      {"65536 bytes of multi-byte text", std::string(65'534, 'x') + "\u00E9", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The comparison inside the lambda runs only if make() returns, so a refused case checks
    // nothing but the error.
    auto result = errorOf([&] {
      auto p = WebRTCSessionDescriptionPayload::make(Kind::answer, c.sdp);
      EXPECT_EQ(p.sdp, c.sdp);  // kept untrimmed
    });
    if (c.accepted)
      EXPECT_FALSE(result);
    else
      EXPECT_EQ(result, WebRTCTransportError::invalidSessionDescription);
  }
}

TEST(WebRTCSessionDescriptionPayload, JSONAndValidationAfterDecoding) {
  auto p = WebRTCSessionDescriptionPayload::make(Kind::offer, "v=0\r\n");
  // The comparison is byte for byte, so key order and the absence of spaces are part of what is
  // checked.
  EXPECT_EQ(ProtocolCoding::encodeString(p), R"({"kind":"offer","sdp":"v=0\r\n"})");
  EXPECT_EQ(ProtocolCoding::decode<WebRTCSessionDescriptionPayload>(ProtocolCoding::encode(p)), p);
  // An unknown kind already fails while decoding, with DecodingError rather than a transport
  // error.
  EXPECT_THROW(ProtocolCoding::decode<WebRTCSessionDescriptionPayload>(std::string_view(R"({"kind":"pranswer","sdp":"x"})")),
               DecodingError);
  // Decoding reads blank SDP; validation right after refuses it.
  auto blank = ProtocolCoding::decode<WebRTCSessionDescriptionPayload>(std::string_view(R"({"kind":"answer","sdp":"  "})"));
  EXPECT_EQ(errorOf([&] { blank.validated(); }), WebRTCTransportError::invalidSessionDescription);
}

TEST(WebRTCIceCandidatePayload, Validation) {
  const std::string line = "candidate:842163049 1 udp 1677729535 192.0.2.10 50000 typ srflx raddr 0.0.0.0 rport 0";
  struct Case {
    const char* name;
    std::string sdp;
    std::int32_t index;
    bool accepted;
  };
  // A line break is accepted at the end but not inside, where it would start a second SDP line.
  // The run of 65,536 letters passes, so make() does not insist on the "candidate:" prefix. The
  // NUL case gives its length, 20, because a string built from the bare literal would end at the
  // NUL.
  const Case cases[] = {
      {"typical", line, 0, true},
      {"trailing line break kept", line + "\r\n", 1, true},
      {"blank", " \n ", 0, false},
      {"negative index", line, -1, false},
      {"65536 bytes", std::string(65'536, 'c'), 0, true},
      {"65537 bytes", std::string(65'537, 'c'), 0, false},
      {"line break inside", "candidate:1 1 udp 1 192.0.2.1 1 typ host\r\na=ice-lite", 0, false},
      {"NUL inside", std::string("candidate:1 1 udp\0 1", 20), 0, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto result = errorOf([&] { WebRTCIceCandidatePayload::make(c.sdp, "0", c.index); });
    if (c.accepted)
      EXPECT_FALSE(result);
    else
      EXPECT_EQ(result, WebRTCTransportError::invalidIceCandidate);
  }
}

TEST(WebRTCIceCandidatePayload, JSONLeavesOutAbsentMediaStreamID) {
  auto p = WebRTCIceCandidatePayload::make("candidate:1 1 udp 1 192.0.2.1 9 typ host", std::nullopt, 0);
  EXPECT_EQ(ProtocolCoding::encodeString(p), R"({"mediaLineIndex":0,"sdp":"candidate:1 1 udp 1 192.0.2.1 9 typ host"})");
  auto q = WebRTCIceCandidatePayload::make("candidate:x", "video", 2);
  EXPECT_EQ(ProtocolCoding::decode<WebRTCIceCandidatePayload>(ProtocolCoding::encode(q)), q);
  // -1 fits a 32-bit integer, so it decodes and only validated() refuses it. 2147483648 is one
  // past the 32-bit maximum, so the decode below throws by itself.
  auto negative = ProtocolCoding::decode<WebRTCIceCandidatePayload>(
      std::string_view(R"({"sdp":"candidate:x","mediaLineIndex":-1})"));
  EXPECT_EQ(errorOf([&] { negative.validated(); }), WebRTCTransportError::invalidIceCandidate);
  EXPECT_THROW(ProtocolCoding::decode<WebRTCIceCandidatePayload>(
                   std::string_view(R"({"sdp":"candidate:x","mediaLineIndex":2147483648})")),
               DecodingError);
}

TEST(WebRTCIceCandidatePayload, CandidateSummary) {
  struct Case {
    std::string line;
    std::optional<std::string> summary;
  };
  // A summary needs at least eight pieces, with the transport third, a lowercase "typ" seventh and
  // the type eighth. Runs of spaces and tabs separate like one space, and the transport and type
  // come out in lowercase: "tcp" and "HOST" give "host/tcp". An unlisted transport or type gives
  // no summary.
  const Case cases[] = {
      {"candidate:1 1 UDP 2122260223 192.0.2.1 54321 typ host generation 0", "host/udp"},
      {"candidate:2 1 udp 1686052607 198.51.100.7 54321 typ srflx raddr 192.0.2.1 rport 54321", "srflx/udp"},
      {"candidate:3   1\ttcp 1518280447 192.0.2.1 9 typ HOST tcptype active", "host/tcp"},
      {"candidate:4 1 udp 41885439 203.0.113.5 3478 typ relay raddr 0.0.0.0 rport 0", "relay/udp"},
      {"candidate:1 1 sctp 2122260223 192.0.2.1 54321 typ host generation 0", std::nullopt},
      {"candidate:1 1 UDP 2122260223 192.0.2.1 54321 TYP host generation 0", std::nullopt},
      {"candidate:1 1 UDP 2122260223 192.0.2.1 54321 typ", std::nullopt},
      {"candidate:1 1 UDP 2122260223 192.0.2.1 typ host", std::nullopt},  // seven pieces
      {"candidate:1 1 udp 2122260223 192.0.2.1 54321 typ mdns generation 0", std::nullopt},
  };
  for (const auto& c : cases)
    EXPECT_EQ(WebRTCIceCandidatePayload::candidateSummary(c.line), c.summary) << c.line;
}

TEST(WebRTCConnectionMetrics, RouteLabelAndTotals) {
  struct Case {
    WebRTCConnectionRoute route;
    std::optional<std::string> protocol;
    const char* label;
  };
  // The protocol is put in capitals after a slash. One that is present but empty keeps the slash
  // ("TURN/"), while an absent one drops it ("P2P").
  const Case cases[] = {
      {WebRTCConnectionRoute::unknown, std::nullopt, "ICE"}, {WebRTCConnectionRoute::direct, "udp", "P2P/UDP"},
      {WebRTCConnectionRoute::relay, "tls", "TURN/TLS"},     {WebRTCConnectionRoute::relay, "", "TURN/"},
      {WebRTCConnectionRoute::direct, std::nullopt, "P2P"},
  };
  for (const auto& c : cases) {
    WebRTCConnectionMetrics m;
    m.route = c.route;
    m.transportProtocol = c.protocol;
    EXPECT_EQ(m.routeLabel(), c.label);
  }
  WebRTCConnectionMetrics m;
  m.bytesSent = 10;
  m.bytesReceived = 5;
  EXPECT_EQ(m.totalBytes(), 15u);
  // Each count is 2^64 - 4, so a plain sum would wrap round to 2^64 - 8. The total must stop at
  // the maximum instead.
  m.bytesSent = std::numeric_limits<std::uint64_t>::max() - 3;
  m.bytesReceived = std::numeric_limits<std::uint64_t>::max() - 3;
  EXPECT_EQ(m.totalBytes(), std::numeric_limits<std::uint64_t>::max());
}

TEST(WebRTCConnectionMetrics, JSONForm) {
  // The date is given in seconds and written in milliseconds, so 1.5 becomes 1500. Sent and
  // received differ (100 and 200) so that swapping the two fields would show.
  WebRTCConnectionMetrics m{Date{1.5}, WebRTCConnectionRoute::relay, "udp", 100, 200, 42};
  EXPECT_EQ(ProtocolCoding::encodeString(m),
            R"({"bytesReceived":200,"bytesSent":100,"capturedAt":1500,"currentRoundTripTimeMilliseconds":42,)"
            R"("route":"relay","transportProtocol":"udp"})");
  EXPECT_EQ(ProtocolCoding::decode<WebRTCConnectionMetrics>(ProtocolCoding::encode(m)), m);
  // Absent optional values leave their keys out instead of writing null, and the unknown key
  // "other" below is ignored when decoding.
  WebRTCConnectionMetrics bare{Date{0}, WebRTCConnectionRoute::direct, std::nullopt, 0, 0, std::nullopt};
  EXPECT_EQ(ProtocolCoding::encodeString(bare), R"({"bytesReceived":0,"bytesSent":0,"capturedAt":0,"route":"direct"})");
  EXPECT_EQ(ProtocolCoding::decode<WebRTCConnectionMetrics>(
                std::string_view(R"({"bytesReceived":0,"bytesSent":0,"capturedAt":0,"route":"direct","other":1})")),
            bare);
}

TEST(WebRTCRecords, EnumsAndRatePolicy) {
  EXPECT_EQ(rawValue(WebRTCChannelKind::realtimeInput), "realtimeInput");
  EXPECT_EQ(rawValue(WebRTCPeerRole::client), "client");
  // Raw values match by exact case, and the relay route is spelled "relay" in JSON although its
  // label says TURN.
  EXPECT_FALSE(enumFromRawValue<WebRTCChannelKind>("Control"));
  EXPECT_FALSE(enumFromRawValue<WebRTCConnectionRoute>("turn"));
  EXPECT_EQ(enumFromRawValue<WebRTCTransportState>("disconnected"), WebRTCTransportState::disconnected);
  // No value means no cap. A route not yet known gets the same cap as a relayed one, so only a
  // route known to be direct is unlimited.
  EXPECT_EQ(WebRTCVideoRatePolicy::maximumBitrate(WebRTCConnectionRoute::direct), std::nullopt);
  EXPECT_EQ(WebRTCVideoRatePolicy::maximumBitrate(WebRTCConnectionRoute::unknown), 1'200'000);
  EXPECT_EQ(WebRTCVideoRatePolicy::maximumBitrate(WebRTCConnectionRoute::relay), 1'200'000);
}

TEST(WebRTCTransportError, OperationFailedCarriesItsTextAndChannelErrorsTheirChannel) {
  auto failed = operationFailedError("ICE failed");
  EXPECT_STREQ(failed.what(), "ICE failed");
  auto channel = channelUnavailableError(WebRTCChannelKind::video);
  EXPECT_EQ(unavailableChannel(channel), WebRTCChannelKind::video);
  // Two errors of the same kind still differ when they carry different channels.
  EXPECT_FALSE(sameTransportError(channel, channelUnavailableError(WebRTCChannelKind::control)));
  EXPECT_TRUE(sameTransportError(failed, operationFailedError("ICE failed")));
  EXPECT_STREQ(Error<WebRTCTransportError>(WebRTCTransportError::invalidIceCandidate).what(),
               "The operation couldn\u2019t be completed. (TessaryCore.WebRTCTransportError error 5.)");
}

}  // namespace
}  // namespace tessary
