/*
 * Lists the reasons for which signalling can refuse or fail, under one error domain of their own.
 */
#pragma once

#include "TessaryCore/foundation/Error.hpp"

namespace tessary {

enum class SignalingError {
  invalidEndpoint,
  invalidCredential,
  invalidEnvelope,
  expiredEnvelope,
  replayDetected,
  relayNotAllowed,
  disconnected,
};
TESSARY_ERROR_DOMAIN(SignalingError, "TessaryCore.SignalingError");

}  // namespace tessary
