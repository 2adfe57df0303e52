/*
 * Turns one JSON request line into a validated attention event. The method name decides the kind,
 * the params supply the command, summary and session id, and the risk is rated from the command
 * or, without one, from the summary. A line that does not fit leaves by an exception, so a
 * returned event has passed validation.
 */
#include "TessaryCore/agent/CodexAppServerEventParser.hpp"

#include <array>

#include "TessaryCore/agent/CommandRiskClassifier.hpp"

namespace tessary {
namespace {

constexpr std::array<std::string_view, 3> kApprovalMethods{
    "item/commandExecution/requestApproval", "item/fileChange/requestApproval", "item/permissions/requestApproval"};
constexpr std::array<std::string_view, 3> kInputMethods{"tool/requestUserInput", "item/tool/requestUserInput",
                                                        "mcpServer/elicitation/request"};

template <std::size_t N>
bool contains(const std::array<std::string_view, N>& list, std::string_view value) {
  for (auto entry : list)
    if (entry == value) return true;
  return false;
}

[[noreturn]] void parserError(CodexAppServerEventParserError e) { throw Error<CodexAppServerEventParserError>(e); }

}  // namespace

bool CodexAppServerEventParser::isApprovalMethod(std::string_view method) { return contains(kApprovalMethods, method); }
bool CodexAppServerEventParser::isInputMethod(std::string_view method) { return contains(kInputMethods, method); }

std::optional<std::string> CodexAppServerEventParser::firstText(const Json& object,
                                                                std::initializer_list<std::string_view> keys) {
  // Callers may pass any JSON value, but only an object has members to search.
  if (!object.is_object()) return std::nullopt;
  for (auto key : keys) {
    auto it = object.find(std::string(key));
    if (it == object.end()) continue;
    if (it->is_string()) {
      const auto& text = it->get_ref<const std::string&>();
      if (!text.empty()) return text;
    } else if (it->is_array() && !it->empty()) {
      bool allStrings = true;
      for (const auto& element : *it) allStrings = allStrings && element.is_string();
      // An array with even one element that is not a string is passed over whole, and the next key
      // gets its turn.
      if (!allStrings) continue;
      std::string joined;
      for (std::size_t i = 0; i < it->size(); ++i) {
        if (i > 0) joined.push_back(' ');
        joined += (*it)[i].get_ref<const std::string&>();
      }
      return joined;
    }
  }
  return std::nullopt;
}

AgentAttentionEvent CodexAppServerEventParser::parse(const Bytes& line, const UUID& hostID,
                                                     const std::string& hostName, Date now) const {
  Json message = parseJSON(std::string_view(reinterpret_cast<const char*>(line.data()), line.size()));
  // A bare value such as 42 is reported as a decoding error, while an array goes on to the next
  // check and becomes invalidJSON.
  if (!message.is_object() && !message.is_array()) throw DecodingError("The given data was not valid JSON.");
  if (!message.is_object()) parserError(CodexAppServerEventParserError::invalidJSON);
  auto method = message.find("method");
  auto params = message.find("params");
  if (method == message.end() || !method->is_string() || params == message.end() || !params->is_object())
    parserError(CodexAppServerEventParserError::invalidJSON);

  const auto& methodName = method->get_ref<const std::string&>();
  // Needs no starting value: the branch that leaves it unset calls parserError, which does not
  // return.
  AgentAttentionKind kind;
  if (isApprovalMethod(methodName))
    kind = AgentAttentionKind::approval;
  else if (isInputMethod(methodName))
    kind = AgentAttentionKind::input;
  else
    parserError(CodexAppServerEventParserError::unsupportedEvent);

  // Both searches use the same keys in a different order. With command ["npm", "install"] and
  // reason "Needs network", the command is "npm install" and the summary "Needs network"; with a
  // reason alone, both hold it.
  auto command = firstText(*params, {"command", "reason", "message"});
  auto summary = firstText(*params, {"reason", "message", "command"});
  if (!summary)
    summary = kind == AgentAttentionKind::approval ? "Codex is waiting for approval." : "Codex is waiting for your answer.";
  std::optional<std::string> sessionID;
  if (auto thread = params->find("threadId"); thread != params->end() && thread->is_string())
    sessionID = thread->get<std::string>();
  // Must come before the event is made, because both texts are moved away there. In the example
  // above "npm install" rates medium.
  RiskLevel risk = CommandRiskClassifier::classify(command ? *command : *summary);

  // The id is random, so parsing the same line twice gives two different events. No expiry is
  // passed, so the event lives maximumLifetime from now.
  auto event = AgentAttentionEvent::make(UUID::random(), hostID, hostName, std::string(agentName),
                                         std::move(sessionID), kind, std::move(*summary), std::move(command), risk, now);
  event.validate(now);
  return event;
}

}  // namespace tessary
