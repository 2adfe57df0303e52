// What a hostile peer's bytes cost: every reader refuses early what cannot be its record,
// and what it does read costs about what the bytes weigh.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <functional>

#include "AllocationMeter.hpp"
#include "Tessary/session/HostRuntime.hpp"
#include "TessaryCore/foundation/SecureRandom.hpp"
#include "TessaryCore/foundation/Base64.hpp"
#include "TessaryCore/protocol/HandshakeMessage.hpp"
#include "TessaryCore/protocol/PairingPayload.hpp"
#include "TessaryCore/protocol/RemoteInputEvent.hpp"
#include "TessaryCore/protocol/SecureEnvelope.hpp"
#include "TessaryCore/protocol/WireMessage.hpp"
#include "platform/keychain/FileKeychainStore.hpp"
#include "tests/support/PhoneClient.hpp"
#include "tests/support/TestEnvironment.hpp"

namespace tessary {
namespace {

constexpr std::size_t kMiB = 1024 * 1024;

std::string repeated(std::string_view unit, std::size_t totalBytes) {
  std::string out;
  out.reserve(totalBytes + unit.size());
  while (out.size() < totalBytes) out.append(unit);
  return out;
}

std::string nested(std::size_t depth, std::string_view open = "[", std::string_view close = "]",
                   std::string_view inner = "1") {
  return repeated(open, depth * open.size()) + std::string(inner) + repeated(close, depth * close.size());
}

struct Reader {
  const char* name;
  std::function<void(const Bytes&)> read;
};

const Reader kReaders[] = {
    {"envelope", [](const Bytes& b) { ProtocolCoding::decode<SecureEnvelope>(b); }},
    {"handshake", [](const Bytes& b) { ProtocolCoding::decode<HandshakeMessage>(b); }},
    {"wire message", [](const Bytes& b) { ProtocolCoding::decode<WireMessage>(b); }},
    {"input event", [](const Bytes& b) { ProtocolCoding::decode<RemoteInputEvent>(b); }},
};

TEST(HostileInput, RefusedTextsCostLittleAndNothingNests) {
  struct Case {
    std::string name;
    std::string text;
  };
  // Each text is refused by every reader; the sizes are those a frame may carry (16 MiB)
  // and the handshake cap (64 KiB).
  const Case cases[] = {
      {"16 MiB of [", std::string(16 * kMiB, '[')},
      {"64 KiB of [", std::string(64 * 1024, '[')},
      {"16 MiB of { after an object opening", "{\"counter\":" + std::string(16 * kMiB, '{')},
      {"object nested 65 deep", nested(65, "{\"a\":", "}")},
      {"array nested 65 deep in an envelope", "{\"counter\":1,\"sealedBox\":\"\",\"x\":" + nested(65) + "}"},
      {"8 MiB of array elements", "{\"counter\":1,\"x\":[" + repeated("1,", 8 * kMiB) + "1]}"},
      {"8 MiB of object members", "{\"request\":{" + repeated("\"k\":1,", 8 * kMiB) + "\"k\":1}}"},
      {"64 KiB of tiny handshake members", "{\"request\":{" + repeated("\"k\":1,", 64 * 1024) + "\"k\":1}}"},
      {"a string, not an object", "\"" + std::string(kMiB, 'a') + "\""},
      {"a number, not an object", std::string(kMiB, '7')},
      {"unterminated string", "{\"counter\":\"" + std::string(kMiB, 'a')},
      {"empty", ""},
      {"only white space", std::string(1024, ' ')},
  };
  for (const auto& c : cases) {
    Bytes bytes = bytesFromString(c.text);
    for (const auto& reader : kReaders) {
      test::AllocationMeter meter;
      EXPECT_THROW(reader.read(bytes), DecodingError) << reader.name << ", " << c.name;
      // Refusing builds no tree: at most a fraction of the text itself.
      EXPECT_LE(meter.peakBytes(), 64 * 1024 + bytes.size() / 4)
          << reader.name << ", " << c.name << ": " << meter.peakBytes() << " bytes for " << bytes.size();
    }
  }
}

TEST(HostileInput, DepthLimitIsExactAndWhiteSpaceBeforeTheOpeningReads) {
  // 64 levels of nesting read (an unknown member is ignored), 65 do not.
  EXPECT_NO_THROW(ProtocolCoding::decode<PairingAccepted>(
      std::string_view("{\"hostID\":\"1B4E28BA-2FA1-11D2-883F-0016D3CCA427\",\"sessionID\":\"\",\"serverNonce\":\"\","
                       "\"x\":" +
                       nested(JSONReadLimits::maximumDepth - 1) + "}")));
  EXPECT_THROW(ProtocolCoding::decode<PairingAccepted>(
                   std::string_view("{\"hostID\":\"1B4E28BA-2FA1-11D2-883F-0016D3CCA427\",\"sessionID\":\"\","
                                    "\"serverNonce\":\"\",\"x\":" +
                                    nested(JSONReadLimits::maximumDepth) + "}")),
               DecodingError);
  // Brackets inside strings are text, not nesting.
  auto event = ProtocolCoding::decode<RemoteInputEvent>(
      std::string_view("{\"text\":{\"_0\":\"" + std::string(200, '[') + "\\\"{{\"}}"));
  EXPECT_EQ(event, RemoteInputEvent::text(std::string(200, '[') + "\"{{"));
  // JSON white space may come before the opening; a byte-order mark may not.
  EXPECT_EQ(ProtocolCoding::decode<SecureEnvelope>(std::string_view(" \r\n\t{\"sealedBox\":\"\",\"counter\":3}")),
            (SecureEnvelope{3, {}}));
  EXPECT_THROW(ProtocolCoding::decode<SecureEnvelope>(std::string_view("\xEF\xBB\xBF{\"sealedBox\":\"\",\"counter\":3}")),
               DecodingError);
  EXPECT_THROW(ProtocolCoding::decode<SecureEnvelope>(std::string_view(" \xEF\xBB\xBF{\"sealedBox\":\"\",\"counter\":3}")),
               DecodingError);
  // A list reader wants a list.
  EXPECT_EQ(ProtocolCoding::decode<std::vector<std::string>>(std::string_view(" [\"a\"]")),
            std::vector<std::string>{"a"});
  EXPECT_THROW(ProtocolCoding::decode<std::vector<std::string>>(std::string_view("{\"a\":1}")), DecodingError);
}

TEST(HostileInput, LargeGenuineRecordsCostAboutWhatTheyWeigh) {
  // A 12 MiB sealed box written in another key order than the compact form takes the
  // general reader; a video message's body is one long Base64 text as well.
  Bytes box(12 * kMiB, 0x5A);
  Bytes envelope = bytesFromString("{ \"sealedBox\" : \"" + base64Encode(box) + "\", \"counter\" : 7 }");
  {
    test::AllocationMeter meter;
    SecureEnvelope read = ProtocolCoding::decode<SecureEnvelope>(envelope);
    EXPECT_EQ(read.counter, 7u);
    EXPECT_EQ(read.sealedBox.size(), box.size());
    EXPECT_LE(meter.peakBytes(), 4 * envelope.size()) << meter.peakBytes() << " bytes for " << envelope.size();
  }
  WireMessage message{UUID::random(), WireMessageKind::video, Bytes(6 * kMiB, 0x11), Date{1'700'000'000.0}};
  Bytes json = ProtocolCoding::encode(message);
  {
    test::AllocationMeter meter;
    EXPECT_EQ(ProtocolCoding::decode<WireMessage>(json), message);
    EXPECT_LE(meter.peakBytes(), 4 * json.size()) << meter.peakBytes() << " bytes for " << json.size();
  }
}

// "reads", the pairing error's case number, or "JSON" for the older form's decoding error.
std::string scanOutcome(const std::string& text, Date now) {
  try {
    PairingPayload::fromScannedCode(text, now);
    return "reads";
  } catch (const Error<PairingError>& e) {
    return "PairingError " + std::to_string(static_cast<int>(e.value()));
  } catch (const DecodingError&) {
    return "JSON";
  }
}

TEST(HostileInput, PairingLinksWithHostileQueries) {
  const Date now{1'700'000'000.0};
  PairingPayload p;
  p.hostID = *UUID::parse("1B4E28BA-2FA1-11D2-883F-0016D3CCA427");
  p.hostName = "Studio";
  p.serviceName = "Tessary-1B4E28BA";
  p.token = Bytes(32, 0xAB);
  p.hostPublicKey = Bytes(32, 0xCD);
  p.issuedAt = now;
  p.expiresAt = now.adding(600);
  const std::string code = p.compactCode();
  std::string percentCode;
  for (char c : code) percentCode += "%" + hexEncode(Bytes{static_cast<std::uint8_t>(c)});

  const std::string malformed = "PairingError " + std::to_string(static_cast<int>(PairingError::malformedQRCode));
  struct Case {
    std::string name;
    std::string text;
    std::string expected;
  };
  const Case cases[] = {
      // Boost.URL 1.81 crashed iterating an empty query before a fragment.
      {"empty query before a fragment", "tessary://pair?#", malformed},
      {"empty query before a named fragment", "tessary://pair?#payload=" + code, malformed},
      {"empty items before a fragment", "tessary://pair?&&#", malformed},
      {"empty query", "tessary://pair?", malformed},
      {"only a fragment", "tessary://pair#", malformed},
      // An empty value is a value: the empty older form, whose JSON does not read.
      {"empty value before a fragment", "tessary://pair?payload=#", "JSON"},
      {"name without a value first", "tessary://pair?payload&payload=" + code, malformed},
      {"bad percent escape", "tessary://pair?payload=%G1" + code, malformed},
      {"cut percent escape", "tessary://pair?payload=" + code + "%4", malformed},
      {"percent-encoded NUL", "tessary://pair?payload=%00", malformed},
      {"percent-encoded bytes that are not UTF-8", "tessary://pair?payload=%FF%FE", malformed},
      {"a megabyte of empty items", "tessary://pair?" + std::string(kMiB, '&') + "#", malformed},
      {"a megabyte of empty items, then the payload", "tessary://pair?" + std::string(kMiB, '&') + "payload=" + code,
       "reads"},
      {"payload before a fragment", "tessary://pair?payload=" + code + "#x", "reads"},
      {"percent-encoded value", "tessary://pair?payload=" + percentCode, "reads"},
      {"percent-encoded name", "tessary://pair?pay%6Coad=" + code, "reads"},
      {"other items around", "tessary://pair?a=1&&b&payload=" + code + "&payload=x", "reads"},
  };
  for (const auto& c : cases) EXPECT_EQ(scanOutcome(c.text, now), c.expected) << c.name << ": " << c.text.substr(0, 120);
}

// The host runtime itself, as a hostile peer meets it, before and after pairing: frames
// that cannot be a handshake or an envelope cost about their own size (the connection's
// receive buffer and the frame), are refused, and the session goes on.
TEST(HostileInput, PeerFramesCostTheirWeightAndTheSessionGoesOn) {
  using namespace std::chrono_literals;
  auto folder = std::filesystem::temp_directory_path() / ("tessary-hostile-" + UUID::random().lowercasedString());
  auto keychain = std::make_shared<FileKeychainStore>("tessary-hostile-test", folder);
  PairingKeyMaterial hostKey;
  PairingPayload payload;
  payload.hostID = UUID::random();
  payload.hostName = "Test Host";
  payload.serviceName = "Tessary-" + payload.hostID.uuidString().substr(0, 8);
  payload.token = SecureRandom::data(32);
  payload.hostPublicKey = hostKey.publicKeyData();
  payload.issuedAt = Clock::system().now();
  payload.expiresAt = payload.issuedAt.adding(600);
  HostRuntime::Options options;
  options.port = 0;
  auto runtime = HostRuntime::make(payload, hostKey, keychain, options);
  auto disconnected = std::make_shared<std::atomic<bool>>(false);
  runtime->onStatus = [disconnected](const std::string& s) {
    if (s == "Client disconnected") *disconnected = true;
  };
  runtime->start();
  ASSERT_TRUE(test::waitUntil([&] { return runtime->listeningPort() != 0; }, 5s));
  {
    test::PhoneClient phone(LANEndpoint{"127.0.0.1", runtime->listeningPort()});
    ASSERT_TRUE(phone.connect());
    // Before pairing: handshake frames at the 64 KiB cap that cannot be a handshake are
    // answered "rejected" at the cost of the frame itself, and the pairing still goes on.
    const std::size_t cap = HostRuntime::maximumHandshakeFrameLength;
    const std::string handshakes[] = {std::string(cap, '['), "{\"request\":" + std::string(cap - 11, '['),
                                      "{\"request\":{" + repeated("\"k\":1,", cap - 40) + "\"k\":1}}",
                                      "{\"request\":\"" + std::string(cap - 14, 'a') + "\"}"};
    auto rejectOnce = [&](const std::string& text) {
      phone.sendFrame(bytesFromString(text.substr(0, cap)));
      auto reply = phone.nextFrame(10s);
      ASSERT_TRUE(reply) << text.substr(0, 20);
      EXPECT_TRUE(ProtocolCoding::decode<HandshakeMessage>(*reply).rejectionReason()) << text.substr(0, 20);
    };
    // The connection's own buffers are in place once it has read something.
    ASSERT_NO_FATAL_FAILURE(rejectOnce("{}"));
    {
      test::AllocationMeter meter;
      for (int round = 0; round < 8; ++round) {
        for (const auto& text : handshakes) {
          ASSERT_NO_FATAL_FAILURE(rejectOnce(text));
        }
      }
      EXPECT_LE(meter.peakBytes(), 8 * cap) << meter.peakBytes() << " bytes for frames of " << cap;
      std::printf("32 hostile handshake frames of %zu bytes: peak %zu bytes\n", cap, meter.peakBytes());
    }
    auto answer = phone.pair(payload.hostID, payload.hostPublicKey, payload.token);
    ASSERT_TRUE(answer && answer->asAccepted());
    phone.send(WireMessage::withRawPayload(WireMessageKind::ping, {}));
    ASSERT_TRUE(phone.receiveKind(WireMessageKind::pong));

    const std::string frames[] = {std::string(16 * kMiB, '['), "{\"counter\":" + std::string(16 * kMiB - 11, '{'),
                                  "{\"counter\":1,\"x\":[" + repeated("1,", 8 * kMiB - 10) + "1]}"};
    for (const auto& text : frames) {
      Bytes frame = bytesFromString(text);
      const std::size_t size = frame.size();
      test::AllocationMeter meter;
      phone.sendFrame(std::move(frame));
      // The host reads the frame, refuses it and still answers.
      phone.send(WireMessage::withRawPayload(WireMessageKind::ping, {}));
      EXPECT_TRUE(phone.receiveKind(WireMessageKind::pong, 20s)) << text.substr(0, 20);
      // Both ends in this process: the phone's copy, the host's receive buffer and the frame.
      EXPECT_LE(meter.peakBytes(), 6 * size) << text.substr(0, 20) << ": " << meter.peakBytes() << " bytes for " << size;
      std::printf("hostile sealed frame \"%s...\" of %zu bytes: peak %zu bytes\n", text.substr(0, 12).c_str(), size,
                  meter.peakBytes());
    }
  }
  // The host's connection thread (and its OpenSSL state) ends before the process may.
  EXPECT_TRUE(test::waitUntil([&] { return disconnected->load(); }, 5s));
  runtime.reset();
  std::filesystem::remove_all(folder);
}

}  // namespace
}  // namespace tessary
