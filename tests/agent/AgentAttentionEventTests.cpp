/*
 * Pins down which attention events count as valid, how each kind maps to an agent state, and the
 * exact JSON an event is written as. The tests start from one valid sample created at a fixed
 * time, change a field or two and then validate or encode it. Validation takes the current time as
 * an argument, so limits can be tested to the millisecond without waiting.
 */
#include <gtest/gtest.h>

#include <functional>

#include "TessaryCore/agent/AgentAttentionEvent.hpp"

namespace tessary {
namespace {

const Date kNow{1'700'000'000.0};

// Leaves out both optional fields, the session identifier and the command, so the JSON test can
// show that absent values are not written.
AgentAttentionEvent sample() {
  return AgentAttentionEvent::make(*UUID::parse("E621E1F8-C36C-495A-93FC-0C247A3E6E5F"),
                                   *UUID::parse("1B4E28BA-2FA1-11D2-883F-0016D3CCA427"), "Studio Mac", "Codex",
                                   std::nullopt, AgentAttentionKind::approval, "Run tests", std::nullopt,
                                   RiskLevel::low, kNow);
}

// Turns the throwing validate into a yes or no. A refusal must carry malformedEvent, otherwise the
// test fails even where a refusal was expected.
bool valid(const AgentAttentionEvent& event, Date now = kNow) {
  try {
    event.validate(now);
    return true;
  } catch (const Error<AgentAttentionError>& e) {
    EXPECT_EQ(e.value(), AgentAttentionError::malformedEvent);
    return false;
  }
}

TEST(AgentAttentionEvent, ValidationRules) {
  struct Case {
    const char* name;
    // Edits a fresh sample in place; validation then runs at kNow.
    std::function<void(AgentAttentionEvent&)> change;
    bool valid;
  };
  const std::string twoThousand(2000, 'a');
  // 667 three-byte characters and one byte: 2002 bytes in 668 characters.
  std::string multiByte;
  for (int i = 0; i < 667; ++i) multiByte += "\xE3\x81\x82";
  multiByte += "a";
  // Each limit is tried on both sides. Text may hold 2000 bytes, counted as bytes and not
  // characters. Creation may lie 30 s ahead. A lifetime from -10 to +86,390 s is exactly 86,400 s
  // and passes, while one millisecond more fails. The blank host name is a UTF-8 no-break space,
  // so blankness covers more than ASCII. Expiry is compared with the current time and not with
  // creation: created at +20 and expiring at +10 is still accepted at 0.
  const Case cases[] = {
      {"as made", [](auto&) {}, true},
      {"blank summary", [](auto& e) { e.summary = " \n\t "; }, false},
      {"blank host name", [](auto& e) { e.hostName = "\xC2\xA0"; }, false},
      {"empty agent name", [](auto& e) { e.agentName = ""; }, false},
      {"session id of spaces", [](auto& e) { e.agentSessionID = "   "; }, true},
      {"command of 2000 bytes", [&](auto& e) { e.command = twoThousand; }, true},
      {"command of 2001 bytes", [&](auto& e) { e.command = twoThousand + "b"; }, false},
      {"command of 668 characters in 2002 bytes", [&](auto& e) { e.command = multiByte; }, false},
      {"summary of 2001 bytes", [&](auto& e) { e.summary = twoThousand + "b"; }, false},
      {"host name of 2001 bytes", [&](auto& e) { e.hostName = twoThousand + "b"; }, false},
      {"agent name of 2001 bytes", [&](auto& e) { e.agentName = twoThousand + "b"; }, false},
      {"session id of 2001 bytes", [&](auto& e) { e.agentSessionID = twoThousand + "b"; }, false},
      {"created 30 s ahead", [](auto& e) { e.createdAt = kNow.adding(30); e.expiresAt = kNow.adding(60); }, true},
      {"created 30.001 s ahead", [](auto& e) { e.createdAt = kNow.adding(30.001); e.expiresAt = kNow.adding(60); }, false},
      {"lifetime of exactly a day", [](auto& e) { e.createdAt = kNow.adding(-10); e.expiresAt = kNow.adding(86'390); }, true},
      {"lifetime a millisecond longer", [](auto& e) { e.createdAt = kNow.adding(-10); e.expiresAt = kNow.adding(86'390.001); }, false},
      {"expires before it was created", [](auto& e) { e.createdAt = kNow.adding(20); e.expiresAt = kNow.adding(10); }, true},
      {"expires now", [](auto& e) { e.expiresAt = kNow; }, false},
  };
  for (const auto& c : cases) {
    // Made anew for each case so that no edit carries over into the next.
    auto event = sample();
    c.change(event);
    EXPECT_EQ(valid(event), c.valid) << c.name;
  }
}

TEST(AgentAttentionEvent, KindsAndTheirAgentStates) {
  // The order must match allAgentAttentionKinds, since both are read with the same index. Input
  // and login share one state, so a state cannot be turned back into a kind.
  const std::pair<AgentAttentionKind, AgentState> cases[] = {
      {AgentAttentionKind::approval, AgentState::waitingForApproval},
      {AgentAttentionKind::input, AgentState::waitingForInput},
      {AgentAttentionKind::login, AgentState::waitingForInput},
      {AgentAttentionKind::completed, AgentState::completed},
      {AgentAttentionKind::failed, AgentState::failed},
  };
  // Must stop the test on a mismatch, because the loop indexes both lists by the size of this one.
  // It also makes a newly added kind fail here until it gets a row.
  ASSERT_EQ(std::size(cases), allAgentAttentionKinds.size());
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    auto event = sample();
    event.kind = cases[i].first;
    EXPECT_EQ(allAgentAttentionKinds[i], cases[i].first);
    EXPECT_EQ(event.agentState(), cases[i].second);
    EXPECT_EQ(enumFromRawValue<AgentAttentionKind>(rawValue(cases[i].first)), cases[i].first);
  }
}

TEST(AgentAttentionEvent, DefaultLifetimeEndsExactlyADayLater) {
  auto event = sample();
  EXPECT_EQ(event.expiresAt, kNow.adding(86'400));
  EXPECT_TRUE(valid(event, kNow.adding(86'399.999)));
  // The expiry instant itself is already too late: 86,399.999 s passes and 86,400 s does not.
  EXPECT_FALSE(valid(event, kNow.adding(86'400)));
}

TEST(AgentAttentionEvent, JSONFormLeavesOutAbsentOptionals) {
  auto event = sample();
  // Compared as text, so key order and number form count: keys are sorted, and times are whole
  // milliseconds, 1,700,000,000 s becoming 1700000000000.
  EXPECT_EQ(ProtocolCoding::encodeString(event),
            R"({"agentName":"Codex","createdAt":1700000000000,"expiresAt":1700086400000,)"
            R"("hostID":"1B4E28BA-2FA1-11D2-883F-0016D3CCA427","hostName":"Studio Mac",)"
            R"("id":"E621E1F8-C36C-495A-93FC-0C247A3E6E5F","kind":"approval","risk":"low","summary":"Run tests"})");
  EXPECT_EQ(ProtocolCoding::decode<AgentAttentionEvent>(ProtocolCoding::encode(event)), event);

  event.agentSessionID = "thr";
  event.command = "ls";
  event.kind = AgentAttentionKind::input;
  EXPECT_EQ(ProtocolCoding::decode<AgentAttentionEvent>(ProtocolCoding::encode(event)), event);

  auto json = ProtocolCoding::toJSON(sample());
  // An explicit null reads the same as an absent key.
  json["command"] = nullptr;
  EXPECT_EQ(ProtocolCoding::fromJSON<AgentAttentionEvent>(json).command, std::nullopt);
  // These nine keys are required; the two optional ones are not in the list.
  for (const char* key : {"id", "hostID", "hostName", "agentName", "kind", "summary", "risk", "createdAt", "expiresAt"}) {
    auto missing = ProtocolCoding::toJSON(sample());
    missing.erase(key);
    EXPECT_THROW(ProtocolCoding::fromJSON<AgentAttentionEvent>(missing), DecodingError) << key;
  }
  auto unknownKind = ProtocolCoding::toJSON(sample());
  // Raw values are case-sensitive: the accepted spelling is "approval".
  unknownKind["kind"] = "Approval";
  EXPECT_THROW(ProtocolCoding::fromJSON<AgentAttentionEvent>(unknownKind), DecodingError);
}

}  // namespace
}  // namespace tessary
