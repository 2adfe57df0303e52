/*
 * Describes one ICE server and tells TURN from STUN by the prefixes of its URLs. Building a server
 * through make checks the URLs at once, whereas decode fills the fields unchecked and leaves that
 * to the list's validation.
 */
#include "TessaryCore/internet/ICETransportServer.hpp"

namespace tessary {

ICETransportServer ICETransportServer::make(std::vector<std::string> urls, std::optional<std::string> username,
                                            std::optional<std::string> credential, std::optional<Date> expiresAt) {
  if (urls.empty()) throw Error<SignalingError>(SignalingError::invalidEnvelope);
  for (const auto& url : urls)
    if (!hasKnownScheme(url)) throw Error<SignalingError>(SignalingError::invalidEnvelope);
  return ICETransportServer{std::move(urls), std::move(username), std::move(credential), expiresAt};
}

bool ICETransportServer::hasKnownScheme(const std::string& url) {
  // The colon is part of the match, so "stuns:" is refused, and so is "STUN:".
  return url.starts_with("stun:") || url.starts_with("turn:") || url.starts_with("turns:");
}

bool ICETransportServer::isTURN() const {
  // One TURN URL is enough: a server with a "stun:" and a "turn:" URL counts as TURN and therefore
  // needs credentials.
  for (const auto& url : urls)
    if (url.starts_with("turn:") || url.starts_with("turns:")) return true;
  return false;
}

void ICETransportServer::encode(coding::ObjectEncoder& out) const {
  out("urls", urls);
  out("username", username);
  out("credential", credential);
  out("expiresAt", expiresAt);
}

ICETransportServer ICETransportServer::decode(const coding::ObjectDecoder& in) {
  return ICETransportServer{in.required<std::vector<std::string>>("urls"), in.optional<std::string>("username"),
                            in.optional<std::string>("credential"), in.optional<Date>("expiresAt")};
}

}  // namespace tessary
