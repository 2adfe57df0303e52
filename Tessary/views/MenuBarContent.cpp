/*
 * Picks the text key for stopping while streaming, and for starting otherwise.
 */
#include "Tessary/views/MenuBarContent.hpp"

#include "TessaryCore/localization/TextKeys.hpp"

namespace tessary {

std::string_view MenuBarContent::streamingTitle(bool isStreaming) {
  return isStreaming ? text::stopStreaming : text::startStreaming;
}

}  // namespace tessary
