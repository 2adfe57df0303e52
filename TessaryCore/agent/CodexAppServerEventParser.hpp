#pragma once

#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>

#include "TessaryCore/agent/AgentAttentionEvent.hpp"
#include "TessaryCore/agent/CodexAppServerEventParserError.hpp"

namespace tessary {

// Turns one approval or input request line of the Codex app-server into the notice
// sent to the phone.
struct CodexAppServerEventParser {
  static constexpr std::string_view agentName = "Codex";

  // Throws DecodingError for text that is not JSON (or whose top level is neither an
  // object nor an array), Error<CodexAppServerEventParserError>, or
  // Error<AgentAttentionError>(malformedEvent) from the event's validation.
  AgentAttentionEvent parse(const Bytes& line, const UUID& hostID, const std::string& hostName, Date now) const;

  static bool isApprovalMethod(std::string_view method);
  static bool isInputMethod(std::string_view method);

  // The first key whose member is a non-empty string, or a non-empty array of strings
  // (joined with single spaces); no value when none is.
  static std::optional<std::string> firstText(const Json& object, std::initializer_list<std::string_view> keys);
};

}  // namespace tessary
