#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "TessaryCore/agent/CodexRPCRequestID.hpp"
#include "TessaryCore/foundation/ProtocolCoding.hpp"

namespace tessary {

// One output line of the Codex app-server, reduced to what the controller acts on.
//
// The line is read through the checked JSON reader (nesting and tree cost bounded), and
// only the few values the conversation uses are kept; the tree itself is let go before
// the line is handled, so a large line costs a few times its size and no more.
struct CodexAppServerLine {
  enum class Kind {
    response,         // an id and no "method"
    turnStarted,      // "turn/started"
    turnCompleted,    // "turn/completed"
    itemStarted,      // "item/started"
    approvalRequest,  // one of the three approval methods
    inputRequest,     // one of the three input methods
    resolved,         // "serverRequest/resolved"
    error,            // "error"
    other,            // any other method
  };

  Kind kind = Kind::other;
  std::optional<CodexRPCRequestID> id;
  std::string method;

  // A response: whether it has an "error" member, and "result" → "thread" → "id".
  bool hasError = false;
  std::optional<std::string> threadID;
  // "turn/completed": "params" → "turn" → "status".
  std::optional<std::string> turnStatus;
  // "item/started": "params" → "item" → "type".
  std::optional<std::string> itemType;
  // An approval request: whether "params" is an object, the texts drawn from it, and the
  // "permissions" object of a permissions request, in its compact written form.
  bool hasParams = false;
  std::optional<std::string> command;
  std::optional<std::string> summary;
  std::optional<std::string> permissions;
  // "serverRequest/resolved": "params" → "requestId".
  std::optional<CodexRPCRequestID> resolvedRequestID;

  // None when the line is not JSON, breaks the reader's limits (then `overLimits` is set
  // true), is not an object, or has a "method" that is not a string and no reason to be
  // read as a response.
  static std::optional<CodexAppServerLine> read(std::string_view line, bool* overLimits = nullptr);
};

}  // namespace tessary
