#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <string_view>

#include <boost/url/url.hpp>
#include <boost/url/url_view.hpp>

#include "TessaryCore/foundation/Clock.hpp"
#include "TessaryCore/internet/ICEConfigurationPayload.hpp"
#include "TessaryCore/internet/InternetCostPolicy.hpp"
#include "TessaryCore/internet/SignalingCredential.hpp"
#include "TessaryCore/internet/URLSession.hpp"
#include "TessaryCore/internet/WebRTCPeerRole.hpp"

namespace tessary {

// Registers the device with the relay service and fetches its ICE server list. Holds
// only values fixed at creation; any number of fetches may run at once. The operations
// block until the relay answers (15 s timeout per request), so callers run them off
// the main thread.
class ICECredentialClient {
 public:
  // Largest "ice-servers" answer; the limit holds while the body is read.
  static constexpr std::size_t maximumConfigurationBytes = 65'536;

  // Throws Error<SignalingError>(invalidEndpoint) unless `endpoint` (the relay base
  // address) has the scheme "https" and a host.
  ICECredentialClient(boost::urls::url_view endpoint, SignalingCredential credential,
                      std::shared_ptr<URLSession> session, const Clock& clock = Clock::system());

  // POST …/devices/register. A transport error (Error<URLSessionError>) is thrown
  // unchanged; any answer but 204 throws Error<SignalingError>(disconnected).
  void registerDevice() const;

  // Registers, then GET …/ice-servers (with "X-Tessary-Role" when a role is given) and
  // returns the list validated at the current time under `policy`. Throws the
  // registration's error, Error<URLSessionError>, disconnected (status other than 200,
  // a body over 65,536 bytes), DecodingError, or the validation's SignalingError.
  ICEConfigurationPayload fetchConfiguration(InternetCostPolicy policy, std::optional<WebRTCPeerRole> role) const;

  // What the host uses: the fetched list, or on any failure the built-in list.
  ICEConfigurationPayload fetchConfigurationOrFallback(InternetCostPolicy policy,
                                                       std::optional<WebRTCPeerRole> role) const;

  // The host's built-in list: one public STUN server on port 3478, validated under
  // zeroOperatingCost.
  static constexpr std::string_view fallbackSTUNServer = "stun:stun.cloudflare.com:3478";
  static ICEConfigurationPayload fallbackConfiguration(const Clock& clock = Clock::system());

  const boost::urls::url& endpoint() const { return endpoint_; }
  const SignalingCredential& credential() const { return credential_; }

 private:
  URLRequest makeRequest(std::string method, std::initializer_list<std::string_view> path) const;

  boost::urls::url endpoint_;
  SignalingCredential credential_;
  std::shared_ptr<URLSession> session_;
  const Clock& clock_;
};

}  // namespace tessary
