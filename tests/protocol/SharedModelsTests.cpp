/*
 * Fixes the JSON form and the small rules of the models that both ends exchange: host
 * availability, risk levels, host descriptors and approval requests with their responses. Written
 * texts are compared character by character, with keys in alphabetical order and dates in
 * milliseconds, while Date itself counts seconds. Optional members are left out when absent, and a
 * null reads the same as a missing one. The enumerations go through one shared helper,
 * expectRawValues, which checks names, order and JSON in both directions.
 */
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "TessaryCore/protocol/AgentState.hpp"
#include "TessaryCore/protocol/ApprovalRequest.hpp"
#include "TessaryCore/protocol/ApprovalResponse.hpp"
#include "TessaryCore/protocol/HostAvailabilityStatus.hpp"
#include "TessaryCore/protocol/HostDescriptor.hpp"
#include "TessaryCore/protocol/HostPlatform.hpp"
#include "TessaryCore/protocol/RiskLevel.hpp"
#include "TessaryCore/protocol/TrellinConnectionState.hpp"

namespace tessary {
namespace {

// parse() gives an optional that is dereferenced without a check, so these literals must stay well
// formed.
const UUID kHost = *UUID::parse("1B4E28BA-2FA1-11D2-883F-0016D3CCA427");
const UUID kRequest = *UUID::parse("E621E1F8-C36C-495A-93FC-0C247A3E6E5F");

TEST(HostAvailabilityStatus, IsActiveAtDate) {
  struct Case {
    const char* name;
    HostAvailabilityStatus status;
    Date at;
    bool active;
  };
  const Date end{1'700'000'000};
  // The end is exclusive: one millisecond before it the mode is active, at the end itself it
  // isn't. Without an end, an enabled mode is active at any date. The flag comes first, so a
  // future end doesn't activate a mode that is off.
  const std::vector<Case> cases = {
      {"off with a future end", {false, end}, end.adding(-3600), false},
      {"on without end, far past", {true, std::nullopt}, Date{0}, true},
      {"on without end, far future", {true, std::nullopt}, Date{4'000'000'000}, true},
      {"on, at the end itself", {true, end}, end, false},
      {"on, one millisecond before the end", {true, end}, end.adding(-0.001), true},
      {"on, after the end", {true, end}, end.adding(1), false},
  };
  for (const auto& c : cases) EXPECT_EQ(c.status.isActive(c.at), c.active) << c.name;
}

TEST(HostAvailabilityStatus, JSONForms) {
  // 1.5 seconds are written as 1500 milliseconds.
  EXPECT_EQ(ProtocolCoding::encodeString(HostAvailabilityStatus{true, Date{1.5}}), R"({"awayModeActive":true,"endsAt":1500})");
  EXPECT_EQ(ProtocolCoding::encodeString(HostAvailabilityStatus{false, std::nullopt}), R"({"awayModeActive":false})");

  struct Case {
    const char* json;
    std::optional<HostAvailabilityStatus> expected;  // none: the read fails
  };
  // Only awayModeActive is required. A value of the wrong type is an error even for the optional
  // end date, so "soon" fails the whole read instead of counting as no end.
  const std::vector<Case> cases = {
      {R"({"awayModeActive":true})", HostAvailabilityStatus{true, std::nullopt}},
      {R"({"awayModeActive":true,"endsAt":null})", HostAvailabilityStatus{true, std::nullopt}},
      {R"({"awayModeActive":false,"endsAt":1500})", HostAvailabilityStatus{false, Date{1.5}}},
      {R"({"endsAt":1500})", std::nullopt},
      {R"({"awayModeActive":"true"})", std::nullopt},
      {R"({"awayModeActive":true,"endsAt":"soon"})", std::nullopt},
  };
  for (const auto& c : cases) {
    if (c.expected) {
      EXPECT_EQ(ProtocolCoding::decode<HostAvailabilityStatus>(std::string_view(c.json)), *c.expected) << c.json;
    } else {
      EXPECT_THROW(ProtocolCoding::decode<HostAvailabilityStatus>(std::string_view(c.json)), DecodingError) << c.json;
    }
  }
}

TEST(RiskLevel, OrderingFollowsDeclaredCases) {
  // The order is that of severity, not of the names: compared as text, "high" would come before
  // "low" and "medium".
  EXPECT_TRUE(RiskLevel::high > RiskLevel::low);
  EXPECT_TRUE(RiskLevel::medium <= RiskLevel::medium);
  EXPECT_FALSE(RiskLevel::low > RiskLevel::medium);
  EXPECT_TRUE(RiskLevel::low < RiskLevel::medium && RiskLevel::medium < RiskLevel::high);
  EXPECT_TRUE(RiskLevel::high >= RiskLevel::medium);
  EXPECT_EQ(allRiskLevels, (std::array{RiskLevel::low, RiskLevel::medium, RiskLevel::high}));
}

// Every enumeration: raw values both ways are exact and case-sensitive, and a JSON
// read of any other text fails.
template <class E>
void expectRawValues(const std::vector<std::pair<E, std::string>>& expected, const std::vector<std::string>& refused) {
  // Guards the loop below, which uses the same index for both lists. It also fails when a case is
  // added to an enumeration but not to the expected list. A failed ASSERT leaves this helper only,
  // so the caller goes on to its next enumeration.
  ASSERT_EQ(StringEnum<E>::cases.size(), expected.size());
  for (std::size_t i = 0; i < expected.size(); ++i) {
    const auto& [value, raw] = expected[i];
    // The position matters as well as the content, so reordering the declared cases fails here
    // even if all names stay the same.
    EXPECT_EQ(StringEnum<E>::cases[i].first, value) << "declared order at " << i;
    EXPECT_EQ(rawValue(value), raw);
    EXPECT_EQ(enumFromRawValue<E>(raw), value) << raw;
    // Putting the raw value between quotes gives valid JSON because none of these names needs
    // escaping.
    EXPECT_EQ(ProtocolCoding::encodeString(value), "\"" + raw + "\"");
    EXPECT_EQ(ProtocolCoding::decode<E>("\"" + raw + "\""), value);
  }
  for (const auto& text : refused) {
    EXPECT_FALSE(enumFromRawValue<E>(text)) << text;
    // The text is well-formed JSON here too, so the refusal comes from the unknown name and not
    // from a parsing error.
    EXPECT_THROW(ProtocolCoding::decode<E>("\"" + text + "\""), DecodingError) << text;
  }
}

TEST(SharedEnumerations, RawValuesAreExact) {
  // The refused samples cover a change of case, the empty text and a name that doesn't exist.
  expectRawValues<RiskLevel>({{RiskLevel::low, "low"}, {RiskLevel::medium, "medium"}, {RiskLevel::high, "high"}},
                             {"Low", "HIGH", "", "critical"});
  // The sample with a leading space shows that names aren't trimmed before the comparison.
  expectRawValues<ApprovalDecision>({{ApprovalDecision::allowOnce, "allowOnce"},
                                     {ApprovalDecision::deny, "deny"},
                                     {ApprovalDecision::alwaysAllow, "alwaysAllow"}},
                                    {"allow", "Deny", "allowonce", " deny"});
  // The two names differ in style, "macOS" with a small first letter and "Windows" with a capital
  // one, and must be matched just so.
  expectRawValues<HostPlatform>({{HostPlatform::macOS, "macOS"}, {HostPlatform::windows, "Windows"}},
                                {"windows", "macos", "Linux"});
  expectRawValues<TrellinConnectionState>({{TrellinConnectionState::idle, "idle"},
                                           {TrellinConnectionState::discovering, "discovering"},
                                           {TrellinConnectionState::connecting, "connecting"},
                                           {TrellinConnectionState::pairing, "pairing"},
                                           {TrellinConnectionState::connected, "connected"},
                                           {TrellinConnectionState::reconnecting, "reconnecting"},
                                           {TrellinConnectionState::disconnected, "disconnected"},
                                           {TrellinConnectionState::failed, "failed"}},
                                          {"Idle", "paired"});
  // The snake_case sample makes sure that no other spelling of a state is accepted as an alias.
  expectRawValues<AgentState>({{AgentState::running, "running"},
                               {AgentState::thinking, "thinking"},
                               {AgentState::waitingForApproval, "waitingForApproval"},
                               {AgentState::waitingForInput, "waitingForInput"},
                               {AgentState::completed, "completed"},
                               {AgentState::failed, "failed"},
                               {AgentState::disconnected, "disconnected"}},
                              {"waiting_for_input", "Running"});
  // Both sides become vectors so that they can be compared whatever container allAgentStates uses.
  // The order is part of the check.
  EXPECT_EQ(std::vector<AgentState>(allAgentStates.begin(), allAgentStates.end()),
            (std::vector<AgentState>{AgentState::running, AgentState::thinking, AgentState::waitingForApproval,
                                     AgentState::waitingForInput, AgentState::completed, AgentState::failed,
                                     AgentState::disconnected}));
}

TEST(HostDescriptor, JSONForms) {
  // The platform is free text here, not a HostPlatform: "Linux" is kept, although that enumeration
  // refuses it.
  EXPECT_EQ(ProtocolCoding::encodeString(HostDescriptor{kHost, "Desk", "Linux", std::nullopt}),
            R"({"id":"1B4E28BA-2FA1-11D2-883F-0016D3CCA427","name":"Desk","platform":"Linux"})");
  // With a date present, lastConnectedAt takes its alphabetical place between id and name, and
  // 2.25 seconds become 2250.
  EXPECT_EQ(ProtocolCoding::encodeString(HostDescriptor{kHost, "Desk", "Linux", Date{2.25}}),
            R"({"id":"1B4E28BA-2FA1-11D2-883F-0016D3CCA427","lastConnectedAt":2250,"name":"Desk","platform":"Linux"})");

  struct Case {
    const char* json;
    // Empty when the read must fail.
    std::optional<HostDescriptor> expected;
  };
  // The identifier is read in either letter case and equals the same value, though it is written
  // in capitals. A name may be empty but not missing. The five refused rows drop one required
  // member each, or spoil the identifier or the date.
  const std::vector<Case> cases = {
      {R"({"id":"1b4e28ba-2fa1-11d2-883f-0016d3cca427","name":"Desk","platform":"any text"})",
       HostDescriptor{kHost, "Desk", "any text", std::nullopt}},
      {R"({"id":"1B4E28BA-2FA1-11D2-883F-0016D3CCA427","name":"","platform":"macOS","lastConnectedAt":null})",
       HostDescriptor{kHost, "", "macOS", std::nullopt}},
      {R"({"name":"Desk","platform":"Linux"})", std::nullopt},
      {R"({"id":"1B4E28BA-2FA1-11D2-883F-0016D3CCA427","platform":"Linux"})", std::nullopt},
      {R"({"id":"1B4E28BA-2FA1-11D2-883F-0016D3CCA427","name":"Desk"})", std::nullopt},
      {R"({"id":"not-a-uuid","name":"Desk","platform":"Linux"})", std::nullopt},
      {R"({"id":"1B4E28BA-2FA1-11D2-883F-0016D3CCA427","name":"Desk","platform":"Linux","lastConnectedAt":"x"})",
       std::nullopt},
  };
  for (const auto& c : cases) {
    if (c.expected) {
      EXPECT_EQ(ProtocolCoding::decode<HostDescriptor>(std::string_view(c.json)), *c.expected) << c.json;
    } else {
      EXPECT_THROW(ProtocolCoding::decode<HostDescriptor>(std::string_view(c.json)), DecodingError) << c.json;
    }
  }
}

TEST(ApprovalRequest, JSONFormsAndRoundTrip) {
  // The half second checks that fractions survive: 1,700,000,000.5 seconds become 1700000000500
  // milliseconds and read back as an equal request.
  const ApprovalRequest request{kRequest, "Codex", "rm -rf build", "Remove the build folder", RiskLevel::high,
                                Date{1'700'000'000.5}};
  const std::string json =
      R"({"agentName":"Codex","command":"rm -rf build","createdAt":1700000000500,)"
      R"("id":"E621E1F8-C36C-495A-93FC-0C247A3E6E5F","risk":"high","summary":"Remove the build folder"})";
  EXPECT_EQ(ProtocolCoding::encodeString(request), json);
  EXPECT_EQ(ProtocolCoding::decode<ApprovalRequest>(json), request);

  // Each of the six members is required, and the risk must be an exact raw value.
  for (const char* key : {"agentName", "command", "createdAt", "id", "risk", "summary"}) {
    // Parsed afresh for each key, so exactly one member is missing at a time and the failure can
    // be blamed on it.
    auto object = parseJSON(json);
    object.erase(key);
    EXPECT_THROW(ProtocolCoding::fromJSON<ApprovalRequest>(object), DecodingError) << key;
  }
  auto badRisk = parseJSON(json);
  // Differs from a valid value only in its capital letter.
  badRisk["risk"] = "Low";
  EXPECT_THROW(ProtocolCoding::fromJSON<ApprovalRequest>(badRisk), DecodingError);
}

TEST(ApprovalResponse, JSONForms) {
  // The response names the request it answers by that request's identifier and carries none of its
  // other members.
  const ApprovalResponse response{kRequest, ApprovalDecision::alwaysAllow};
  const std::string json = R"({"decision":"alwaysAllow","requestID":"E621E1F8-C36C-495A-93FC-0C247A3E6E5F"})";
  EXPECT_EQ(ProtocolCoding::encodeString(response), json);
  EXPECT_EQ(ProtocolCoding::decode<ApprovalResponse>(json), response);

  // An unknown decision must fail the read instead of falling back to some default, and neither
  // member may be missing.
  for (const char* bad : {R"({"decision":"allow","requestID":"E621E1F8-C36C-495A-93FC-0C247A3E6E5F"})",
                          R"({"requestID":"E621E1F8-C36C-495A-93FC-0C247A3E6E5F"})", R"({"decision":"deny"})"}) {
    EXPECT_THROW(ProtocolCoding::decode<ApprovalResponse>(std::string_view(bad)), DecodingError) << bad;
  }
}

}  // namespace
}  // namespace tessary
