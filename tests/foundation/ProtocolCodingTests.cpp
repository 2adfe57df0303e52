/*
 * Pins down the JSON form of protocol values by encoding and decoding small samples. Sample covers
 * a record's field types, Mood an enum stored as a string, and Action an enum whose single key
 * names the case. Most tests walk a table of JSON texts, some that must read and some that must be
 * refused. Writing failures must surface as EncodingError and reading failures as DecodingError,
 * so the tests check the exception type and not just that something was thrown.
 */
#include <cmath>
#include <limits>

#include <gtest/gtest.h>

#include "TessaryCore/foundation/ProtocolCoding.hpp"

namespace tessary {

// Specialisations live in namespace tessary itself.
enum class Mood { calm, busy };
TESSARY_STRING_ENUM(Mood, {Mood::calm, "calm"}, {Mood::busy, "busy"});

namespace {

// A small record with every kind of field the coding rules cover.
struct Sample {
  std::string name;
  std::uint8_t level = 0;
  std::optional<Date> endsAt;
  UUID id;
  Bytes data;
  Mood mood = Mood::calm;
  double ratio = 0;

  // The order of these calls doesn't reach the output, where keys are sorted: "data" comes out
  // first although "name" is written first.
  void encode(coding::ObjectEncoder& out) const {
    out("name", name);
    out("level", level);
    out("endsAt", endsAt);
    out("id", id);
    out("data", data);
    out("mood", mood);
    out("ratio", ratio);
  }
  // The values fill the aggregate by position, so they must stay in the order the fields are
  // declared. Only `endsAt` is read with `optional`; a missing key for another field throws.
  static Sample decode(const coding::ObjectDecoder& in) {
    return Sample{in.required<std::string>("name"), in.required<std::uint8_t>("level"), in.optional<Date>("endsAt"),
                  in.required<UUID>("id"),          in.required<Bytes>("data"),         in.required<Mood>("mood"),
                  in.required<double>("ratio")};
  }
  bool operator==(const Sample&) const = default;
};

// An enum with associated values: text(String) and key(virtualKey:isDown:).
struct Action {
  std::string caseName;
  std::string text;
  int virtualKey = 0;
  bool isDown = false;

  // decodeCase picks the one known key and hands back its name with the value under it, or throws
  // if there isn't exactly one. Since only "text" and "key" are listed, whatever isn't "text" must
  // be "key". An unlabelled associated value is stored under "_0", labelled ones under their
  // labels.
  static Action decodeJSON(const Json& json) {
    auto [name, value] = coding::decodeCase(json, {"text", "key"}, "");
    coding::ObjectDecoder in(*value, name);
    if (name == "text") return Action{name, in.required<std::string>("_0")};
    return Action{name, "", in.required<int>("virtualKey"), in.required<bool>("isDown")};
  }
};

const UUID kID = *UUID::parse("1B4E28BA-2FA1-11D2-883F-0016D3CCA427");

TEST(ProtocolCoding, WritesSortedCompactKeysAndLeavesOutAbsentOptionals) {
  Sample s{"a", 7, std::nullopt, kID, {0xfb, 0xff}, Mood::busy, 0.5};
  EXPECT_EQ(ProtocolCoding::encodeString(s),
            R"({"data":"+/8=","id":"1B4E28BA-2FA1-11D2-883F-0016D3CCA427","level":7,"mood":"busy","name":"a","ratio":0.5})");
  s.endsAt = Date{1.5};
  // 1.5 seconds become 1500 milliseconds, written without a decimal point because the result is
  // whole.
  EXPECT_EQ(ProtocolCoding::toJSON(s)["endsAt"].dump(), "1500");
  EXPECT_EQ(ProtocolCoding::decode<Sample>(ProtocolCoding::encode(s)), s);
}

TEST(ProtocolCoding, DatesAreMillisecondsWithFractionsKept) {
  // Seconds go in and milliseconds come out: 0.0015 s is 1.5 ms and keeps its fraction, while
  // -2.25 s, before the reference date, is a plain -2250.
  struct Case {
    double seconds;
    const char* json;
  } cases[] = {{1.5, "1500"}, {0, "0"}, {0.0015, "1.5"}, {1700000000.25, "1700000000250"}, {-2.25, "-2250"}};
  for (const auto& c : cases) {
    EXPECT_EQ(dumpJSON(coding::encodeValue(Date{c.seconds})), c.json) << c.seconds;
  }
  EXPECT_EQ(ProtocolCoding::decode<Date>(std::string_view("1500")), Date{1.5});
  EXPECT_EQ(ProtocolCoding::decode<Date>(std::string_view("1500.0")), Date{1.5});
}

TEST(ProtocolCoding, RefusesNonFiniteNumbersOnWrite) {
  // JSON has no spelling for NaN or the infinities, so writing must stop instead of producing text
  // no reader accepts.
  for (double bad : {std::nan(""), std::numeric_limits<double>::infinity(), -std::numeric_limits<double>::infinity()}) {
    EXPECT_THROW(ProtocolCoding::encode(bad), EncodingError);
    // The same value hidden in an optional date inside a record must fail the whole record.
    Sample s{"a", 1, Date{bad}, kID, {}, Mood::calm, 0};
    EXPECT_THROW(ProtocolCoding::encode(s), EncodingError);
  }
}

TEST(ProtocolCoding, IntegersOutsideTheFieldRangeFailToRead) {
  // What counts is the value, not the spelling: "7.0" is whole and reads as 7, while "1.5" would
  // lose its fraction. Strings and booleans aren't converted, and 256 must not wrap to 0.
  struct Case {
    const char* json;
    bool readsAsUInt8;
  } cases[] = {{"0", true},     {"255", true},   {"256", false}, {"-1", false},
               {"300", false},  {"1.5", false},  {"7.0", true},  {"\"7\"", false},
               {"true", false}, {"1e300", false}};
  for (const auto& c : cases) {
    if (c.readsAsUInt8)
      EXPECT_NO_THROW(ProtocolCoding::decode<std::uint8_t>(std::string_view(c.json))) << c.json;
    else
      EXPECT_THROW(ProtocolCoding::decode<std::uint8_t>(std::string_view(c.json)), DecodingError) << c.json;
  }
  EXPECT_THROW(ProtocolCoding::decode<std::uint64_t>(std::string_view("-1")), DecodingError);
  // 2^64 - 1 has no exact double, so this passes only if the integer never goes through floating
  // point.
  EXPECT_EQ(ProtocolCoding::decode<std::uint64_t>(std::string_view("18446744073709551615")), UINT64_MAX);
  // This is 2^63, one more than the largest int64.
  EXPECT_THROW(ProtocolCoding::decode<std::int64_t>(std::string_view("9223372036854775808")), DecodingError);
  EXPECT_EQ(ProtocolCoding::decode<std::int32_t>(std::string_view("-2147483648")), INT32_MIN);
  EXPECT_THROW(ProtocolCoding::decode<std::int32_t>(std::string_view("2147483648")), DecodingError);
}

TEST(ProtocolCoding, BytesReadOnlyFromStrictPaddedBase64) {
  // Record fields take only the standard alphabet with full padding, unlike base64URLDecode, which
  // would read "AAE" and "-_8". "AB==" fails because B leaves a 1 among the spare bits.
  struct Case {
    const char* json;
    bool ok;
  } cases[] = {{R"("")", true},      {R"("AAE=")", true},  {R"("AAE")", false},  {R"("AA E=")", false},
               {R"("-_8")", false},  {R"("+/8=")", true},  {R"("A===")", false}, {R"("AB==")", false},
               {R"("AQ==")", true},  {"5", false}};
  for (const auto& c : cases) {
    if (c.ok)
      EXPECT_NO_THROW(ProtocolCoding::decode<Bytes>(std::string_view(c.json))) << c.json;
    else
      EXPECT_THROW(ProtocolCoding::decode<Bytes>(std::string_view(c.json)), DecodingError) << c.json;
  }
  EXPECT_EQ(dumpJSON(coding::encodeValue(Bytes{})), R"("")");
}

TEST(ProtocolCoding, UUIDsWriteUpperAndReadEitherCase) {
  EXPECT_EQ(dumpJSON(coding::encodeValue(kID)), R"("1B4E28BA-2FA1-11D2-883F-0016D3CCA427")");
  EXPECT_EQ(ProtocolCoding::decode<UUID>(std::string_view(R"("1b4e28ba-2fa1-11d2-883f-0016d3cca427")")), kID);
  // In turn: no hyphens, one digit short, a letter that isn't hexadecimal, and a number in place
  // of a string.
  for (const char* bad : {R"("1b4e28ba2fa111d2883f0016d3cca427")", R"("1B4E28BA-2FA1-11D2-883F-0016D3CCA42")",
                          R"("ZB4E28BA-2FA1-11D2-883F-0016D3CCA427")", "17"}) {
    EXPECT_THROW(ProtocolCoding::decode<UUID>(std::string_view(bad)), DecodingError) << bad;
  }
}

TEST(ProtocolCoding, RecordReadRules) {
  // Unknown keys are ignored; a null optional is absent; a missing required key fails.
  auto s = ProtocolCoding::decode<Sample>(std::string_view(
      R"({"data":"","id":"1B4E28BA-2FA1-11D2-883F-0016D3CCA427","level":1,"mood":"calm","name":"x","ratio":2,"endsAt":null,"extra":[1]})"));
  EXPECT_FALSE(s.endsAt.has_value());
  EXPECT_THROW(ProtocolCoding::decode<Sample>(std::string_view(
                   R"({"id":"1B4E28BA-2FA1-11D2-883F-0016D3CCA427","level":1,"mood":"calm","name":"x","ratio":2})")),
               DecodingError);
  // A raw value that names no case fails.
  EXPECT_THROW(ProtocolCoding::decode<Mood>(std::string_view(R"("Calm")")), DecodingError);
  // Valid JSON of the wrong shape and text that isn't JSON at all are both reported as
  // DecodingError, so a caller needs one handler.
  EXPECT_THROW(ProtocolCoding::decode<Sample>(std::string_view("[]")), DecodingError);
  EXPECT_THROW(ProtocolCoding::decode<Sample>(std::string_view("{not json")), DecodingError);
}

TEST(ProtocolCoding, OneKeyEnumRules) {
  // Only known keys are counted. An extra "note" is therefore harmless beside "text", but alone it
  // leaves a count of zero and fails just like an empty object or one holding both cases.
  struct Case {
    const char* json;
    const char* expectedCase;  // nullptr: fails with the one-key text
  } cases[] = {
      {R"({"text":{"_0":"a"}})", "text"},
      {R"({"text":{"_0":"a"},"note":1})", "text"},
      {R"({})", nullptr},
      {R"({"text":{"_0":"a"},"key":{"isDown":true,"modifiers":0,"virtualKey":1}})", nullptr},
      {R"({"note":1})", nullptr},
  };
  for (const auto& c : cases) {
    auto json = parseJSON(c.json);
    if (c.expectedCase) {
      EXPECT_EQ(Action::decodeJSON(json).caseName, c.expectedCase) << c.json;
    } else {
      // Caught by hand because the message is checked too, which EXPECT_THROW can't do.
      try {
        Action::decodeJSON(json);
        // Records the failure and carries on, so the remaining rows still run.
        ADD_FAILURE() << "decoded " << c.json;
      } catch (const DecodingError& e) {
        EXPECT_EQ(e.description(), "Invalid number of keys found, expected one.") << c.json;
      }
    }
  }
  // The case's value must itself be an object.
  EXPECT_THROW(Action::decodeJSON(parseJSON(R"({"text":"a"})")), DecodingError);
  coding::ObjectEncoder values;
  values("_0", std::string("a"));
  EXPECT_EQ(dumpJSON(coding::encodeCase("text", std::move(values))), R"({"text":{"_0":"a"}})");
}

TEST(ProtocolCoding, InvalidUTF8TextIsAWriteError) {
  // The bytes 0xff and 0xfe occur nowhere in valid UTF-8, so this string can't be written as JSON
  // text.
  EXPECT_THROW(ProtocolCoding::encode(std::string("\xff\xfe")), EncodingError);
}

}  // namespace
}  // namespace tessary
