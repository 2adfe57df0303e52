#pragma once

#include <string_view>

namespace tessary {

// The menu bar item's changing parts, decided without widgets.
class MenuBarContent {
 public:
  static std::string_view symbol(bool isStreaming) { return isStreaming ? "display.and.arrow.down" : "link"; }
  static std::string_view streamingTitle(bool isStreaming);  // a key
};

}  // namespace tessary
