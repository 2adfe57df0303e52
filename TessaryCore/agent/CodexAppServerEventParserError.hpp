/*
 * Separates badly shaped messages from well-formed ones whose method the parser does not handle.
 */
#pragma once

#include "TessaryCore/foundation/Error.hpp"

namespace tessary {

enum class CodexAppServerEventParserError {
  invalidJSON,
  unsupportedEvent,
};
TESSARY_ERROR_DOMAIN(CodexAppServerEventParserError, "TessaryCore.CodexAppServerEventParserError");

}  // namespace tessary
