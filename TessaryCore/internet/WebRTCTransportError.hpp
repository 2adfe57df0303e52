#pragma once

#include <optional>
#include <string>

#include "TessaryCore/foundation/Error.hpp"
#include "TessaryCore/internet/WebRTCChannelKind.hpp"

namespace tessary {

enum class WebRTCTransportError {
  channelUnavailable,  // carries the channel (in status, as its case index)
  operationFailed,     // carries the stack's or the transport's text, which is its description
  peerConnectionCreationFailed,
  dataChannelCreationFailed,
  invalidSessionDescription,
  invalidIceCandidate,
};
TESSARY_ERROR_DOMAIN(WebRTCTransportError, "TessaryCore.WebRTCTransportError");

inline Error<WebRTCTransportError> channelUnavailableError(WebRTCChannelKind channel) {
  return Error<WebRTCTransportError>(WebRTCTransportError::channelUnavailable, std::nullopt,
                                     static_cast<std::int64_t>(channel));
}

inline Error<WebRTCTransportError> operationFailedError(std::string text) {
  return Error<WebRTCTransportError>(WebRTCTransportError::operationFailed, std::move(text));
}

// The channel a channelUnavailable error names.
inline std::optional<WebRTCChannelKind> unavailableChannel(const Error<WebRTCTransportError>& error) {
  if (error.value() != WebRTCTransportError::channelUnavailable || !error.status()) return std::nullopt;
  for (const auto& [kind, raw] : StringEnum<WebRTCChannelKind>::cases)
    if (static_cast<std::int64_t>(kind) == *error.status()) return kind;
  return std::nullopt;
}

// Same case with equal associated values.
inline bool sameTransportError(const Error<WebRTCTransportError>& a, const Error<WebRTCTransportError>& b) {
  return a.value() == b.value() && a.message() == b.message() && a.status() == b.status();
}

}  // namespace tessary
