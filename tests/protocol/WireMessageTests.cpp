/*
 * Covers the envelope that carries every message kind: its fixed JSON form, its refusal of unknown
 * kinds, and the round trip of a VideoPacket placed inside it as a JSON body.
 */
#include <gtest/gtest.h>

#include "TessaryCore/protocol/WireMessage.hpp"

namespace tessary {
namespace {

TEST(WireMessage, JSONFormWithBase64BodyAndMillisecondDate) {
  // The identifier is given in small letters but written in capitals. An empty body is still
  // written, as an empty string.
  WireMessage m{*UUID::parse("e621e1f8-c36c-495a-93fc-0c247a3e6e5f"), WireMessageKind::pong, {}, Date{1.5}};
  EXPECT_EQ(ProtocolCoding::encodeString(m),
            R"({"id":"E621E1F8-C36C-495A-93FC-0C247A3E6E5F","kind":"pong","payload":"","sentAt":1500})");
  EXPECT_EQ(ProtocolCoding::decode<WireMessage>(ProtocolCoding::encode(m)), m);
}

TEST(WireMessage, UnknownKindsAndMissingMembersDoNotRead) {
  // Two rows have a kind that matches no name exactly, and two lack a member. An empty payload is
  // valid, a missing one isn't.
  const char* bad[] = {
      R"({"id":"E621E1F8-C36C-495A-93FC-0C247A3E6E5F","kind":"Ping","payload":"","sentAt":0})",
      R"({"id":"E621E1F8-C36C-495A-93FC-0C247A3E6E5F","kind":"","payload":"","sentAt":0})",
      R"({"id":"E621E1F8-C36C-495A-93FC-0C247A3E6E5F","kind":"ping","sentAt":0})",
      R"({"kind":"ping","payload":"","sentAt":0})",
  };
  for (auto json : bad) EXPECT_THROW(ProtocolCoding::decode<WireMessage>(std::string_view(json)), DecodingError) << json;
  EXPECT_FALSE(enumFromRawValue<WireMessageKind>("Ping"));
  EXPECT_EQ(enumFromRawValue<WireMessageKind>("approvalResponse"), WireMessageKind::approvalResponse);
}

TEST(WireMessage, CarriesAJSONBody) {
  VideoPacket p{7, 33, true, {0, 0, 0, 1, 0x65}, Bytes{0x67}, Bytes{0x68}, 1280, 720};
  auto m = WireMessage::make(WireMessageKind::video, p);
  EXPECT_EQ(m.kind, WireMessageKind::video);
  // make() stores the packet as encoded bytes, so the receiver must name the type it expects to
  // get back.
  EXPECT_EQ(m.decodePayload<VideoPacket>(), p);
  // Equal content still gets a new identifier with each make().
  EXPECT_NE(m.id, WireMessage::make(WireMessageKind::video, p).id);
}

TEST(VideoPacket, ParameterSetsAreLeftOutWhenAbsent) {
  VideoPacket p{1, 2, false, {1}, std::nullopt, std::nullopt, 640, 360};
  EXPECT_EQ(ProtocolCoding::encodeString(p),
            R"({"accessUnit":"AQ==","height":360,"isKeyFrame":false,"presentationTimeMilliseconds":2,"sequence":1,"width":640})");
  auto back = ProtocolCoding::decode<VideoPacket>(
      std::string_view(R"({"accessUnit":"AQ==","height":360,"isKeyFrame":false,"presentationTimeMilliseconds":2,"sequence":1,"width":640,"sps":null})"));
  // sps is null and pps is missing in the text, and both read as absent.
  EXPECT_EQ(back, p);
  VideoPacket withSets = p;
  // A parameter set that is present but empty isn't the same as an absent one.
  withSets.sps = Bytes{};
  EXPECT_NE(withSets, p);
}

}  // namespace
}  // namespace tessary
