#include <gtest/gtest.h>

#include <functional>

#include "TessaryCore/foundation/Base64.hpp"
#include "TessaryCore/protocol/PairingPayload.hpp"

namespace tessary {
namespace {

// A whole number of seconds, so it survives the millisecond text of the codes unchanged
// (1700000000000) and round trips can be compared with plain equality.
const Date kNow{1'700'000'000.0};

// Valid at kNow and right at the longest accepted lifetime: 600 s passes, 600.001 s does not. The
// protocol version keeps its default, which validation accepts.
PairingPayload samplePayload() {
  PairingPayload p;
  p.hostID = *UUID::parse("1B4E28BA-2FA1-11D2-883F-0016D3CCA427");
  p.hostName = "Studio";
  p.serviceName = "Tessary-1B4E28BA";
  p.token = Bytes(32, 0xAB);
  p.hostPublicKey = Bytes(32, 0xCD);
  p.issuedAt = kNow;
  p.expiresAt = kNow.adding(600);
  return p;
}

// An empty result means the payload passed. Other exception types are not caught, so they fail the
// calling test instead of being mistaken for a pairing error.
std::optional<PairingError> validationError(const PairingPayload& p, Date now = kNow) {
  try {
    p.validate(now);
    return std::nullopt;
  } catch (const Error<PairingError>& e) {
    return e.value();
  }
}

// The order matters because a payload breaking two rules reports the earlier one: version 2 with
// an empty token gives unsupportedProtocol, not invalidToken.
TEST(PairingPayload, ValidationRulesInOrder) {
  struct Case {
    const char* name;
    std::function<void(PairingPayload&)> change;
    std::optional<PairingError> expected;
  };
  // The cases sit on both sides of each bound: a token needs at least 24 bytes, a key exactly 32,
  // the issue time may lie up to 30 s ahead, and the expiry must be later than now. In the 30.001
  // s case the lifetime is just 69.999 s and the expiry is still ahead, so the issue time alone
  // causes the error, which is also reported as expired.
  const Case cases[] = {
      {"fresh payload", [](PairingPayload&) {}, std::nullopt},
      {"version 2", [](PairingPayload& p) { p.protocolVersion = 2; }, PairingError::unsupportedProtocol},
      {"version 2 and empty token: first rule wins",
       [](PairingPayload& p) { p.protocolVersion = 2, p.token.clear(); }, PairingError::unsupportedProtocol},
      {"23-byte token", [](PairingPayload& p) { p.token.resize(23); }, PairingError::invalidToken},
      {"24-byte token", [](PairingPayload& p) { p.token.resize(24); }, std::nullopt},
      {"31-byte key", [](PairingPayload& p) { p.hostPublicKey.resize(31); }, PairingError::invalidPublicKey},
      {"33-byte key", [](PairingPayload& p) { p.hostPublicKey.resize(33); }, PairingError::invalidPublicKey},
      {"issued 30 s ahead",
       [](PairingPayload& p) { p.issuedAt = kNow.adding(30), p.expiresAt = kNow.adding(100); }, std::nullopt},
      {"issued 30.001 s ahead",
       [](PairingPayload& p) { p.issuedAt = kNow.adding(30.001), p.expiresAt = kNow.adding(100); },
       PairingError::expired},
      {"expires now", [](PairingPayload& p) { p.issuedAt = kNow.adding(-10), p.expiresAt = kNow; }, PairingError::expired},
      {"expires 1 ms from now",
       [](PairingPayload& p) { p.issuedAt = kNow.adding(-10), p.expiresAt = kNow.adding(0.001); }, std::nullopt},
      {"lifetime 600 s", [](PairingPayload& p) { p.expiresAt = p.issuedAt.adding(600); }, std::nullopt},
      {"lifetime 600.001 s", [](PairingPayload& p) { p.expiresAt = p.issuedAt.adding(600.001); },
       PairingError::invalidExpiry},
      {"expiry before issue passes the lifetime rule",
       [](PairingPayload& p) { p.issuedAt = kNow.adding(20), p.expiresAt = kNow.adding(10); }, std::nullopt},
  };
  for (const auto& c : cases) {
    // A new sample per case keeps one case's change from leaking into the next.
    PairingPayload p = samplePayload();
    c.change(p);
    EXPECT_EQ(validationError(p), c.expected) << c.name;
  }
}

TEST(PairingPayload, CompactCodeFields) {
  PairingPayload p = samplePayload();
  // 0.0625 s is 62.5 ms and exact in binary, so this pins the rounding of halves: away from zero,
  // to 63 and -63. Truncation would give 62 and -62.
  p.issuedAt = Date{0.0625};
  p.expiresAt = Date{-0.0625};
  std::string code = p.compactCode();
  // Eight fields joined by dots: opener, host id as lower-case hex without hyphens, host name,
  // service name, token, host key, issue time, expiry time. The four in the middle are unpadded
  // Base64, the times are signed milliseconds.
  EXPECT_EQ(code,
            "KWX1.1b4e28ba2fa111d2883f0016d3cca427.U3R1ZGlv.VGVzc2FyeS0xQjRFMjhCQQ."
            "q6urq6urq6urq6urq6urq6urq6urq6urq6urq6urq6s.zc3Nzc3Nzc3Nzc3Nzc3Nzc3Nzc3Nzc3Nzc3Nzc3Nzc0.63.-63");
  EXPECT_EQ(p.pairingURL(), "tessary://pair?payload=" + code);

  PairingPayload back = PairingPayload::fromCompactCode(code);
  EXPECT_EQ(back.issuedAt.millisecondsSince1970(), 63);
  EXPECT_EQ(back.expiresAt.millisecondsSince1970(), -63);
  // The rounded times differ from the originals by half a millisecond, so they are put back before
  // the remaining fields are compared.
  back.issuedAt = p.issuedAt, back.expiresAt = p.expiresAt;
  EXPECT_EQ(back, p);
}

TEST(PairingPayload, ScannedLinksAndCodesRoundTrip) {
  PairingPayload p = samplePayload();
  // Accents, a space and a four-byte UTF-8 character check that the name survives the Base64 field
  // in both code and link.
  p.hostName = "Mañana's Mac 🖥";
  std::string code = p.compactCode();
  // Surrounding white space is dropped, including the no-break and ideographic spaces. Other query
  // items are skipped, and with two payload items the first one counts, so "garbage" is not read.
  const std::string texts[] = {
      p.pairingURL(),
      code,
      "  " + code + " \n",
      "\t" + p.pairingURL() + "\r\n",
      "tessary://pair?source=qr&payload=" + code,
      "tessary://pair?payload=" + code + "&payload=garbage&x=1",
      "\u00a0" + code + "\u3000",
  };
  for (const auto& text : texts) EXPECT_EQ(PairingPayload::fromScannedCode(text, kNow), p) << text;
}

// Splits at the dots, swaps one field and joins the rest again. Index 0 is the opener and 7 the
// expiry; an index past the end throws from at(). Empty fields are kept, so the count stays the
// same, but a dot inside the new value adds a field.
std::string replaceField(const std::string& code, std::size_t index, const std::string& value) {
  std::vector<std::string> fields;
  std::size_t start = 0;
  for (;;) {
    auto dot = code.find('.', start);
    fields.push_back(code.substr(start, dot == std::string::npos ? std::string::npos : dot - start));
    if (dot == std::string::npos) break;
    start = dot + 1;
  }
  fields.at(index) = value;
  std::string out = fields[0];
  for (std::size_t i = 1; i < fields.size(); ++i) out += "." + fields[i];
  return out;
}

TEST(PairingPayload, CompactReaderEdgeFields) {
  PairingPayload p = samplePayload();
  std::string code = p.compactCode();
  // Upper-case hex gives the same id although the writer emits lower case.
  EXPECT_EQ(PairingPayload::fromCompactCode(replaceField(code, 1, "1B4E28BA2FA111D2883F0016D3CCA427")).hostID, p.hostID);
  EXPECT_EQ(PairingPayload::fromCompactCode(replaceField(code, 2, "")).hostName, "");
  EXPECT_EQ(PairingPayload::fromCompactCode(replaceField(code, 6, "+1700000000000")).issuedAt, kNow);
  // Standard alphabet with padding still reads.
  EXPECT_EQ(PairingPayload::fromCompactCode(replaceField(code, 2, "U3R1ZGlv")).hostName, "Studio");
  // The writer leaves out the "==" padding; the reader takes the field with or without it.
  EXPECT_EQ(PairingPayload::fromCompactCode(replaceField(code, 3, "VGVzc2FyeS0xQjRFMjhCQQ==")).serviceName,
            "Tessary-1B4E28BA");
  // An empty token reads, then fails validation.
  std::string noToken = replaceField(code, 4, "");
  EXPECT_TRUE(PairingPayload::fromCompactCode(noToken).token.empty());
  EXPECT_EQ(validationError(PairingPayload::fromCompactCode(noToken)), PairingError::invalidToken);
}

// Reads and validates at kNow, so both format errors and broken validation rules come out here. A
// DecodingError from the older form's JSON is not caught and would fail the test.
std::optional<PairingError> scanError(const std::string& text) {
  try {
    PairingPayload::fromScannedCode(text, kNow);
    return std::nullopt;
  } catch (const Error<PairingError>& e) {
    return e.value();
  }
}

std::string olderForm(const PairingPayload& p) { return base64URLEncode(ProtocolCoding::encode(p)); }

TEST(PairingPayload, BadCodesAndLinksGiveTheirPairingError) {
  PairingPayload good = samplePayload();
  std::string code = good.compactCode();
  auto field = [&](std::size_t index, const std::string& value) { return replaceField(code, index, value); };
  // The lifetime is exactly 600 s and ended 100 s before kNow, so expiry is the one rule broken.
  PairingPayload stale = good;
  stale.issuedAt = kNow.adding(-700), stale.expiresAt = kNow.adding(-100);
  PairingPayload longLived = good;
  longLived.expiresAt = kNow.adding(601);
  // The writers do not validate, which lets these broken payloads be encoded and reach the
  // reader's checks.
  PairingPayload bigKey = good;
  bigKey.hostPublicKey = Bytes(33, 1);
  PairingPayload shortToken = good;
  shortToken.token = Bytes(16, 1);
  PairingPayload version2 = good;
  version2.protocolVersion = 2;

  struct Case {
    std::string name;
    std::string text;
    PairingError expected;
  };
  const std::string seven = code.substr(0, code.rfind('.'));
  // Position 10 falls inside the host id, after the five characters "KWX1.", where trimming the
  // ends cannot remove the space.
  const std::string withSpace = code.substr(0, 10) + " " + code.substr(10);
  // Several values fail for one precise reason. "q7" decodes to the byte 0xAB with leftover bits
  // 1011, which must be zero. "_w" is sound Base64 for the byte 0xFF, so the UTF-8 check refuses
  // it. 9223372036854775808 is one more than a signed 64-bit integer holds.
  const Case cases[] = {
      {"lower-case opener", "kwx1" + code.substr(4), PairingError::malformedQRCode},
      {"other opener", "KWX2" + code.substr(4), PairingError::malformedQRCode},
      {"seven fields", seven, PairingError::malformedQRCode},
      {"nine fields", code + ".1", PairingError::malformedQRCode},
      {"host id with hyphens", field(1, "1b4e28ba-2fa1-11d2-883f-0016d3cca427"), PairingError::malformedQRCode},
      {"host id not hex", field(1, "zb4e28ba2fa111d2883f0016d3cca427"), PairingError::malformedQRCode},
      {"bad Base64 in name", field(2, "U3R*ZGlv"), PairingError::malformedQRCode},
      {"one-character Base64 field", field(3, "V"), PairingError::malformedQRCode},
      {"Base64 with non-zero tail bits", field(4, "q7"), PairingError::malformedQRCode},
      {"name not UTF-8", field(2, "_w"), PairingError::malformedQRCode},
      {"time with a space", field(7, " 1700000600000"), PairingError::malformedQRCode},
      {"time with a fraction", field(7, "1700000600000.5"), PairingError::malformedQRCode},
      {"time beyond 64 bits", field(7, "9223372036854775808"), PairingError::malformedQRCode},
      {"empty time", field(6, ""), PairingError::malformedQRCode},
      {"time sign only", field(7, "-"), PairingError::malformedQRCode},
      {"time double sign", field(7, "+-5"), PairingError::malformedQRCode},
      {"white space inside", withSpace, PairingError::malformedQRCode},
      {"expired", stale.compactCode(), PairingError::expired},
      {"lifetime over 600 s", longLived.compactCode(), PairingError::invalidExpiry},
      {"oversize host key", bigKey.pairingURL(), PairingError::invalidPublicKey},
      {"short token", shortToken.pairingURL(), PairingError::invalidToken},
      {"oversize garbage", std::string(1 << 20, '!'), PairingError::malformedQRCode},
      {"link of another host is read as the older form", "tessary://join?payload=" + code,
       PairingError::malformedQRCode},
      {"link of another scheme", "https://pair?payload=" + code, PairingError::malformedQRCode},
      {"link without a value", "tessary://pair?payload", PairingError::malformedQRCode},
      {"older form, bad Base64", "not*base64", PairingError::malformedQRCode},
      {"older form, wrong version", olderForm(version2), PairingError::unsupportedProtocol},
      {"older form, expired", olderForm(stale), PairingError::expired},
      {"link with older form, wrong version", "tessary://pair?payload=" + olderForm(version2),
       PairingError::unsupportedProtocol},
  };
  for (const auto& c : cases) EXPECT_EQ(scanError(c.text), c.expected) << c.name << ": " << c.text.substr(0, 120);

  // A compact code is read as is: the scanned-text trimming does not apply.
  EXPECT_THROW(PairingPayload::fromCompactCode(" " + code + "\n"), Error<PairingError>);
}

TEST(PairingPayload, OlderBase64JSONForm) {
  PairingPayload p = samplePayload();
  EXPECT_EQ(PairingPayload::fromScannedCode(olderForm(p), kNow), p);

  // Standard Base64 with "+", "/" and "=" in a link: "+" must not turn into a space.
  std::string standard;
  // The character '>' is 0x3E, whose low six bits are 62, the value Base64 writes as '+'.
  // Lengthening the run shifts one into the third byte of a group. The loop stops before changing
  // the name again, so p still matches the encoded text.
  for (int i = 0; i < 64 && standard.find('+') == std::string::npos; ++i) {
    p.hostName = "Host " + std::string(i, '>');
    standard = base64Encode(ProtocolCoding::encode(p));
  }
  // Without a '+' in the text, the link below would pass without testing anything about it.
  ASSERT_NE(standard.find('+'), std::string::npos);
  EXPECT_EQ(PairingPayload::fromScannedCode("tessary://pair?payload=" + standard, kNow), p);

  // Base64 that is not a payload's JSON fails with the JSON reader's error.
  EXPECT_THROW(PairingPayload::fromScannedCode(base64URLEncode(bytesFromString(R"({"hostID":1})")), kNow),
               DecodingError);
  EXPECT_THROW(PairingPayload::fromScannedCode(base64URLEncode(bytesFromString("hello")), kNow), DecodingError);
}

TEST(PairingPayload, JSONFormHasAllEightKeys) {
  PairingPayload p = samplePayload();
  Json json = ProtocolCoding::toJSON(p);
  EXPECT_EQ(json.size(), 8u);
  EXPECT_EQ(json["issuedAt"], 1'700'000'000'000);
  EXPECT_EQ(json["hostID"], "1B4E28BA-2FA1-11D2-883F-0016D3CCA427");
  EXPECT_EQ(ProtocolCoding::fromJSON<PairingPayload>(json), p);
  // Walks the untouched original and erases from a copy, so the iterator stays valid and one key
  // is missing at a time.
  for (auto it = json.begin(); it != json.end(); ++it) {
    Json missing = json;
    missing.erase(it.key());
    EXPECT_THROW(ProtocolCoding::fromJSON<PairingPayload>(missing), DecodingError) << it.key();
  }
  Json mistyped = json;
  // A number given as text is refused, not converted.
  mistyped["protocolVersion"] = "1";
  EXPECT_THROW(ProtocolCoding::fromJSON<PairingPayload>(mistyped), DecodingError);
}

TEST(PairingPayload, WriterRefusesTimesOutsideTheCodeRange) {
  PairingPayload p = samplePayload();
  // 1e17 s is 1e20 ms, beyond the roughly 9.2e18 a signed 64-bit integer holds. The writer throws
  // instead of emitting a time its reader would refuse.
  p.expiresAt = Date{1e17};
  EXPECT_THROW(p.compactCode(), EncodingError);
  p.expiresAt = Date{std::numeric_limits<double>::infinity()};
  EXPECT_THROW(p.pairingURL(), EncodingError);
}

TEST(PairingPayload, HostPlatformFollowsTheServiceName) {
  // The platform is derived from the service name, with case mattering; names not recognised as
  // Windows, the empty one included, give macOS.
  const std::pair<const char*, HostPlatform> cases[] = {
      {"kwx-win-desk", HostPlatform::windows},
      {"KWX-WIN-desk", HostPlatform::macOS},
      {"Tessary-1B4E28BA", HostPlatform::macOS},
      {"", HostPlatform::macOS},
  };
  for (auto [name, platform] : cases) {
    PairingPayload p = samplePayload();
    p.serviceName = name;
    EXPECT_EQ(p.hostPlatform(), platform) << name;
  }
  EXPECT_EQ(enumFromRawValue<HostPlatform>("Windows"), HostPlatform::windows);
  EXPECT_FALSE(enumFromRawValue<HostPlatform>("windows"));
}

TEST(PairingPayload, CompactUUIDText) {
  EXPECT_EQ(uuidFromCompactString("1b4e28ba2fa111d2883f0016d3cca427"),
            UUID::parse("1B4E28BA-2FA1-11D2-883F-0016D3CCA427"));
  EXPECT_EQ(uuidFromCompactString("1B4E28BA2FA111D2883F0016D3CCA427"),
            UUID::parse("1B4E28BA-2FA1-11D2-883F-0016D3CCA427"));
  // Besides 31 and 33 digits, two entries have the right length of 32 but hold a hyphen or a "g",
  // so a length check alone would let them through.
  for (const char* bad : {"", "1b4e28ba2fa111d2883f0016d3cca42", "1b4e28ba2fa111d2883f0016d3cca4271",
                          "1b4e28ba-fa111d2883f0016d3cca427", "1b4e28ba2fa111d2883f0016d3cca42g"})
    EXPECT_FALSE(uuidFromCompactString(bad)) << bad;
}

}  // namespace
}  // namespace tessary
