/*
 * Feeds hand-written JSON lines to the parser and checks either the attention event that comes
 * back or the exception that is thrown. A shared helper fixes the host and the time, so the
 * expected host, creation time and expiry are constants. Refusals come in three kinds: a
 * DecodingError for text that holds no JSON object or array, a parser error for a message of the
 * wrong shape or method, and an AgentAttentionError when the request is accepted but the event
 * built from it is not.
 */
#include <gtest/gtest.h>

#include "TessaryCore/agent/CodexAppServerEventParser.hpp"

namespace tessary {
namespace {

const UUID kHost = *UUID::parse("1B4E28BA-2FA1-11D2-883F-0016D3CCA427");
// The half second is exact in a double, so the expiry can be compared for equality after a day is
// added.
const Date kNow{1'700'000'000.5};

// The default host name is the one the table test expects. Only the blank-name check passes
// another.
AgentAttentionEvent parse(std::string_view line, const std::string& hostName = "Studio Mac") {
  return CodexAppServerEventParser().parse(bytesFromString(line), kHost, hostName, kNow);
}

TEST(CodexAppServerEventParser, BuildsTheEventOfARequest) {
  struct Case {
    const char* line;
    AgentAttentionKind kind;
    const char* summary;
    std::optional<std::string> command;
    RiskLevel risk;
    std::optional<std::string> session;
  };
  // A row's summary and command can come from different fields. In the first row the summary is
  // the reason, "Publish", while the command is the joined array, and the risk is high because of
  // the command. Without a usable command, the reason or message serves as both. With no text at
  // all, a fixed sentence becomes the summary and the command stays empty. A thread id that is a
  // number is dropped, but a blank string is kept as it is.
  const Case cases[] = {
      {R"({"id":5,"method":"item/commandExecution/requestApproval","params":{"command":["git","push","--force"],"reason":"Publish","threadId":"thr_1"}})",
       AgentAttentionKind::approval, "Publish", "git push --force", RiskLevel::high, "thr_1"},
      {R"({"method":"item/fileChange/requestApproval","params":{"reason":"Edit main.cpp"}})",
       AgentAttentionKind::approval, "Edit main.cpp", "Edit main.cpp", RiskLevel::low, std::nullopt},
      {R"({"method":"item/permissions/requestApproval","params":{"threadId":42}})", AgentAttentionKind::approval,
       "Codex is waiting for approval.", std::nullopt, RiskLevel::low, std::nullopt},
      {R"({"method":"tool/requestUserInput","params":{}})", AgentAttentionKind::input,
       "Codex is waiting for your answer.", std::nullopt, RiskLevel::low, std::nullopt},
      {R"({"method":"item/tool/requestUserInput","params":{"message":"Which branch?"}})", AgentAttentionKind::input,
       "Which branch?", "Which branch?", RiskLevel::low, std::nullopt},
      {R"({"method":"mcpServer/elicitation/request","params":{"message":"npm install ok?","threadId":" "}})",
       AgentAttentionKind::input, "npm install ok?", "npm install ok?", RiskLevel::medium, " "},
      // an empty string is skipped, an array joins with single spaces
      {R"({"method":"item/commandExecution/requestApproval","params":{"command":"","reason":["rm","-rf","/tmp/x"]}})",
       AgentAttentionKind::approval, "rm -rf /tmp/x", "rm -rf /tmp/x", RiskLevel::high, std::nullopt},
      // an array with a non-string element is skipped
      {R"({"method":"item/commandExecution/requestApproval","params":{"command":["ls",1],"message":"List"}})",
       AgentAttentionKind::approval, "List", "List", RiskLevel::low, std::nullopt},
      // the risk of the summary when there is no command
      {R"({"method":"tool/requestUserInput","params":{"command":[]}})", AgentAttentionKind::input,
       "Codex is waiting for your answer.", std::nullopt, RiskLevel::low, std::nullopt},
  };
  // The line is printed with most checks, and EXPECT lets the later rows run after a mismatch.
  for (const auto& c : cases) {
    auto event = parse(c.line);
    EXPECT_EQ(event.kind, c.kind) << c.line;
    EXPECT_EQ(event.summary, c.summary) << c.line;
    EXPECT_EQ(event.command, c.command) << c.line;
    EXPECT_EQ(event.risk, c.risk) << c.line;
    EXPECT_EQ(event.agentSessionID, c.session) << c.line;
    EXPECT_EQ(event.hostID, kHost);
    EXPECT_EQ(event.hostName, "Studio Mac");
    EXPECT_EQ(event.agentName, "Codex");
    EXPECT_EQ(event.createdAt, kNow);
    EXPECT_EQ(event.expiresAt, kNow.adding(86'400));
  }
  // The same line at the same time still gives a new id, so ids do not depend on the content.
  EXPECT_NE(parse(cases[0].line).id, parse(cases[0].line).id);
}

TEST(CodexAppServerEventParser, RefusesWhatIsNotARequestOfBothLists) {
  // Returns nothing both when parsing succeeds and when another exception type is thrown, so
  // either one fails the comparison with the expected code.
  auto parserError = [](std::string_view line) -> std::optional<CodexAppServerEventParserError> {
    try {
      parse(line);
    } catch (const Error<CodexAppServerEventParserError>& e) {
      return e.value();
    } catch (...) {
    }
    return std::nullopt;
  };
  // The first four rows are valid JSON with the wrong shape: params missing or an array, a method
  // that is a number, an array at the top. The others have the right shape but an unlisted method.
  // The last differs from an accepted one only in letter case, so names must match exactly.
  const std::pair<const char*, CodexAppServerEventParserError> cases[] = {
      {R"({"method":"tool/requestUserInput"})", CodexAppServerEventParserError::invalidJSON},
      {R"({"method":"tool/requestUserInput","params":[]})", CodexAppServerEventParserError::invalidJSON},
      {R"({"method":7,"params":{}})", CodexAppServerEventParserError::invalidJSON},
      {R"([{"method":"tool/requestUserInput","params":{}}])", CodexAppServerEventParserError::invalidJSON},
      {R"({"method":"turn/started","params":{}})", CodexAppServerEventParserError::unsupportedEvent},
      {R"({"method":"turn/completed","params":{}})", CodexAppServerEventParserError::unsupportedEvent},
      {R"({"method":"Tool/RequestUserInput","params":{}})", CodexAppServerEventParserError::unsupportedEvent},
  };
  for (const auto& [line, error] : cases) EXPECT_EQ(parserError(line), error) << line;

  // A bare string or number is valid JSON, yet it is refused as DecodingError like broken text,
  // unlike the top-level array above.
  for (const char* notJSON : {"not json", R"("a string")", "42", "", "{\"method\":"})
    EXPECT_THROW(parse(notJSON), DecodingError) << notJSON;
}

TEST(CodexAppServerEventParser, AnEventThatBreaksTheRulesIsMalformed) {
  const std::string longCommand(2001, 'a');
  // Both requests have a listed method and proper params, so it is the content that is refused: a
  // command of 2001 characters, and a reason whose only element is empty.
  const std::string lines[] = {
      R"({"method":"item/commandExecution/requestApproval","params":{"command":")" + longCommand + R"("}})",
      R"({"method":"item/commandExecution/requestApproval","params":{"reason":[""]}})",
  };
  for (const auto& line : lines) {
    try {
      parse(line);
      // Cuts the line to 80 characters, as the first one would flood the output.
      ADD_FAILURE() << line.substr(0, 80);
    } catch (const Error<AgentAttentionError>& e) {
      EXPECT_EQ(e.value(), AgentAttentionError::malformedEvent);
    }
  }
  // The request itself is accepted in the table test, so the blank host name is the sole cause of
  // the error.
  EXPECT_THROW(parse(R"({"method":"tool/requestUserInput","params":{}})", " \n"), Error<AgentAttentionError>);
}

}  // namespace
}  // namespace tessary
