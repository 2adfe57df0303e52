/*
 * Builds the diagnostics rows as finished, localized strings, plus the tint and visibility choices
 * that go with them. Status values arrive as text keys and are looked up through looked(); rows
 * with values then fill a translated format, with byte counts shortened by formatByteCount()
 * first. It keeps no state.
 */
#include "Tessary/views/DiagnosticsContent.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <limits>

#include "Tessary/views/MainBundle.hpp"
#include "TessaryCore/localization/TextKeys.hpp"

namespace tessary {

namespace {

std::string decimal(double value, int fractionDigits) {
  char buffer[64];
  std::snprintf(buffer, sizeof buffer, "%.*f", fractionDigits, value);
  std::string text(buffer);
  // "1.50" reads "1.5", "2.0" reads "2".
  if (text.find('.') != std::string::npos) {
    while (text.back() == '0') text.pop_back();
    if (text.back() == '.') text.pop_back();
  }
  return text;
}

std::string looked(AppLanguage language, std::string_view key) { return MainBundle::message(language, key); }

}  // namespace

// Kilobytes are rounded before printing because std::round takes halves upwards, while printf may
// round them to the even digit: 2560 bytes are 2.5 and read "3 KB". Fewer than 512 bytes read "0
// KB".
std::string DiagnosticsContent::formatByteCount(std::uint64_t bytes) {
  constexpr auto largest = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  const double count = static_cast<double>(std::min(bytes, largest));
  const double kilobytes = count / 1024.0;
  // Each unit is used until its rounded value reaches 1024 of itself.
  if (std::round(kilobytes) < 1024.0) return decimal(std::round(kilobytes), 0) + " KB";
  // 1,048,064 bytes are 1023.5 KB, which rounds to 1024, so they land here as 0.9995 and read "1
  // MB" instead of "1024 KB".
  const double megabytes = kilobytes / 1024.0;
  // Rounded to the same one decimal that is printed, so "1024 MB" never appears; from 1023.95 MB
  // or so the value moves on to GB.
  if (std::round(megabytes * 10) / 10 < 1024.0) return decimal(megabytes, 1) + " MB";
  return decimal(megabytes / 1024.0, 2) + " GB";
}

std::string DiagnosticsContent::listenerStatusText(AppLanguage language, const std::string& listenerStatus) {
  return looked(language, listenerStatus);
}

std::string DiagnosticsContent::internetStatusText(AppLanguage language, const std::string& internetStatus) {
  // Two lookups: the status is translated first, then placed into the translated sentence.
  return language.format(text::internetStatusFormat, {looked(language, internetStatus)}, MainBundle::shared());
}

std::string DiagnosticsContent::internetDetailText(AppLanguage language, const std::string& internetDetail) {
  return looked(language, internetDetail);
}

std::string DiagnosticsContent::metricsLine(AppLanguage language, const WebRTCConnectionMetrics& metrics) {
  // The argument order is fixed by the format: route, sent, received. The route label goes in as
  // the metrics give it, without a lookup here.
  return language.format(text::metricsLineFormat,
                         {metrics.routeLabel(), formatByteCount(metrics.bytesSent), formatByteCount(metrics.bytesReceived)},
                         MainBundle::shared());
}

Tint DiagnosticsContent::metricsTint(const WebRTCConnectionMetrics& metrics) {
  // Only a relayed route stands out; any other route keeps the secondary tint.
  return metrics.route == WebRTCConnectionRoute::relay ? Tint::orange : Tint::secondary;
}

std::string DiagnosticsContent::countersLine(AppLanguage language, std::int64_t sentVideoPackets,
                                             std::int64_t receivedInputEvents) {
  return language.format(text::countersLineFormat,
                         {std::to_string(sentVideoPackets), std::to_string(receivedInputEvents)}, MainBundle::shared());
}

bool DiagnosticsContent::showsDeveloperEndpoint(const std::vector<std::string>& arguments) {
  // The whole argument must match, so "--developer-tools=1" does not count.
  return std::find(arguments.begin(), arguments.end(), developerToolsArgument) != arguments.end();
}

std::string DiagnosticsContent::developerEndpointLine(AppLanguage language, std::uint16_t port) {
  return language.format(text::developerEndpointFormat, {static_cast<unsigned>(port)}, MainBundle::shared());
}

std::string DiagnosticsContent::testButtonTitle(AppLanguage language, bool isStreaming) {
  // The title names what a press will do, not the current state.
  return looked(language, isStreaming ? text::stopScreenSharing : text::testScreenSharing);
}

}  // namespace tessary
