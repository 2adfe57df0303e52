/*
 * Checks a decoded ICE server list against size, lifetime and cost limits before use, and maps the
 * list to and from its coded fields. Validation stops at the first failure, so the order of the
 * checks decides which error the caller sees.
 */
#include "TessaryCore/internet/ICEConfigurationPayload.hpp"

namespace tessary {

namespace {
[[noreturn]] void fail(SignalingError error) { throw Error<SignalingError>(error); }
}  // namespace

ICEConfigurationPayload ICEConfigurationPayload::validated(Date now, InternetCostPolicy policy) const {
  using S = ICETransportServer;
  if (servers.empty() || servers.size() > maximumServerCount) fail(SignalingError::invalidEnvelope);
  if (expiresAt) {
    // A list valid for exactly 173,100 seconds passes. An expiry equal to now counts as expired,
    // both here and for a single server below.
    if (expiresAt->timeIntervalSince(now) > maximumLifetime) fail(SignalingError::invalidEnvelope);
    if (!(*expiresAt > now)) fail(SignalingError::expiredEnvelope);
  }
  bool anyTURN = false;
  for (const auto& server : servers) {
    if (server.urls.empty() || server.urls.size() > S::maximumURLCount) fail(SignalingError::invalidEnvelope);
    for (const auto& url : server.urls)
      if (url.size() > S::maximumURLBytes || !S::hasKnownScheme(url)) fail(SignalingError::invalidEnvelope);
    if (server.username && server.username->size() > S::maximumSecretBytes) fail(SignalingError::invalidEnvelope);
    if (server.credential && server.credential->size() > S::maximumSecretBytes) fail(SignalingError::invalidEnvelope);
    if (server.isTURN()) {
      anyTURN = true;
      if (!server.username || server.username->empty() || !server.credential || server.credential->empty())
        fail(SignalingError::invalidEnvelope);
    }
    if (server.expiresAt && !(*server.expiresAt > now)) fail(SignalingError::expiredEnvelope);
  }
  // Checked last, so a TURN entry without credentials is reported as invalidEnvelope even under
  // zeroOperatingCost; only a well-formed, unexpired list gets relayNotAllowed.
  if (policy == InternetCostPolicy::zeroOperatingCost && anyTURN) fail(SignalingError::relayNotAllowed);
  return *this;
}

void ICEConfigurationPayload::encode(coding::ObjectEncoder& out) const {
  out("servers", servers);
  out("expiresAt", expiresAt);
}

ICEConfigurationPayload ICEConfigurationPayload::decode(const coding::ObjectDecoder& in) {
  return ICEConfigurationPayload{in.required<std::vector<ICETransportServer>>("servers"),
                                 in.optional<Date>("expiresAt")};
}

}  // namespace tessary
