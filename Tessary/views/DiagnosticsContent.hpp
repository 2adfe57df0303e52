#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "Tessary/views/ViewStyle.hpp"
#include "TessaryCore/internet/WebRTCConnectionMetrics.hpp"
#include "TessaryCore/localization/AppLanguage.hpp"

namespace tessary {

// The rows of the connection diagnostics, decided without widgets.
class DiagnosticsContent {
 public:
  static constexpr std::string_view developerToolsArgument = "--developer-tools";

  // KB, MB or GB at 1024 bytes to the kilobyte; counts above the largest signed
  // 64-bit value are shown as that value.
  static std::string formatByteCount(std::uint64_t bytes);

  static std::string listenerStatusText(AppLanguage language, const std::string& listenerStatus);
  static std::string internetStatusText(AppLanguage language, const std::string& internetStatus);
  static std::string internetDetailText(AppLanguage language, const std::string& internetDetail);
  static std::string metricsLine(AppLanguage language, const WebRTCConnectionMetrics& metrics);
  static Tint metricsTint(const WebRTCConnectionMetrics& metrics);
  static std::string countersLine(AppLanguage language, std::int64_t sentVideoPackets, std::int64_t receivedInputEvents);
  // Exact, case-sensitive match of one argument.
  static bool showsDeveloperEndpoint(const std::vector<std::string>& arguments);
  static std::string developerEndpointLine(AppLanguage language, std::uint16_t port);
  static std::string testButtonTitle(AppLanguage language, bool isStreaming);
};

}  // namespace tessary
