/*
 * Parses one line of JSON text into a small record of its kind and the few values that kind needs.
 * The id is read first, because a usable id without a method marks a response, while a line with a
 * method is classified by that method's name. CodexAppServerEventParser recognises the approval
 * and input methods and picks the approval texts. Missing or mistyped details inside the params or
 * result leave their fields empty rather than rejecting the line.
 */
#include "TessaryCore/agent/CodexAppServerLine.hpp"

#include <initializer_list>

#include "TessaryCore/agent/CodexAppServerEventParser.hpp"

namespace tessary {
namespace {

constexpr std::string_view kPermissionsApproval = "item/permissions/requestApproval";

// The string at a path of nested objects, or none when any step is not there.
std::optional<std::string> stringAt(const Json& root, std::initializer_list<const char*> path) {
  const Json* node = &root;
  for (const char* key : path) {
    if (!node->is_object()) return std::nullopt;
    auto it = node->find(key);
    if (it == node->end()) return std::nullopt;
    node = &*it;
  }
  if (!node->is_string()) return std::nullopt;
  return node->get<std::string>();
}

}  // namespace

std::optional<CodexAppServerLine> CodexAppServerLine::read(std::string_view text, bool* overLimits) {
  if (overLimits) *overLimits = false;
  Json message;
  try {
    message = parseJSON(text, '{');
  } catch (const DecodingError& e) {
    // Bad JSON and a breached limit both return none; the flag alone tells the caller which it
    // was.
    if (overLimits) *overLimits = isJSONLimitRefusal(e);
    return std::nullopt;
  }
  if (!message.is_object()) return std::nullopt;

  CodexAppServerLine line;
  if (auto it = message.find("id"); it != message.end()) line.id = CodexRPCRequestID::fromJSON(*it);
  auto method = message.find("method");
  // An unusable id, such as null, leaves line.id empty, so such a line without a method is dropped
  // below rather than taken as a response.
  if (line.id && method == message.end()) {
    line.kind = Kind::response;
    line.hasError = message.contains("error");
    line.threadID = stringAt(message, {"result", "thread", "id"});
    return line;
  }
  if (method == message.end() || !method->is_string()) return std::nullopt;
  line.method = method->get<std::string>();
  const std::string& name = line.method;

  if (name == "turn/started") {
    line.kind = Kind::turnStarted;
  } else if (name == "turn/completed") {
    line.kind = Kind::turnCompleted;
    line.turnStatus = stringAt(message, {"params", "turn", "status"});
  } else if (name == "item/started") {
    line.kind = Kind::itemStarted;
    line.itemType = stringAt(message, {"params", "item", "type"});
  } else if (CodexAppServerEventParser::isApprovalMethod(name)) {
    line.kind = Kind::approvalRequest;
    auto params = message.find("params");
    line.hasParams = params != message.end() && params->is_object();
    if (line.hasParams) {
      // With command "ls" and reason "list files", command takes the first and summary the second;
      // with a reason alone, both take it.
      line.command = CodexAppServerEventParser::firstText(*params, {"command", "reason", "message"});
      line.summary = CodexAppServerEventParser::firstText(*params, {"reason", "message", "command"});
      if (name == kPermissionsApproval) {
        if (auto found = params->find("permissions"); found != params->end() && found->is_object())
          line.permissions = dumpJSON(*found);
      }
    }
  } else if (CodexAppServerEventParser::isInputMethod(name)) {
    line.kind = Kind::inputRequest;
  } else if (name == "serverRequest/resolved") {
    line.kind = Kind::resolved;
    if (auto params = message.find("params"); params != message.end() && params->is_object()) {
      if (auto it = params->find("requestId"); it != params->end()) line.resolvedRequestID = CodexRPCRequestID::fromJSON(*it);
    }
  } else if (name == "error") {
    line.kind = Kind::error;
  }
  // A method that matched no branch still returns a line, with kind other.
  return line;
}

}  // namespace tessary
