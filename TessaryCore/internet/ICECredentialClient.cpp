/*
 * Makes authenticated requests to the relay service: one that registers the device and one that
 * fetches the ICE servers, which are decoded and validated before they are returned. Fetching
 * registers first each time, so a failed registration ends the fetch. The fallback variant turns a
 * failure of either step into a fixed list that needs no network to obtain.
 */
#include "TessaryCore/internet/ICECredentialClient.hpp"

#include "TessaryCore/internet/InternetServiceEndpoint.hpp"

namespace tessary {

namespace {

constexpr std::size_t kMaximumRegistrationAnswerBytes = 64 * 1024;

[[noreturn]] void disconnected() { throw Error<SignalingError>(SignalingError::disconnected); }

}  // namespace

ICECredentialClient::ICECredentialClient(boost::urls::url_view endpoint, SignalingCredential credential,
                                         std::shared_ptr<URLSession> session, const Clock& clock)
    : endpoint_(endpoint), credential_(std::move(credential)), session_(std::move(session)), clock_(clock) {
  if (endpoint_.scheme() != "https" || !endpoint_.has_authority() || endpoint_.host().empty())
    throw Error<SignalingError>(SignalingError::invalidEndpoint);
}

// Both requests are built here, so they carry the same authorisation and device headers, skip
// caches and share one timeout.
URLRequest ICECredentialClient::makeRequest(std::string method, std::initializer_list<std::string_view> path) const {
  URLRequest request;
  request.url = InternetServiceEndpoint::appendingPathComponents(endpoint_, path);
  request.method = std::move(method);
  request.timeout = std::chrono::seconds(15);
  request.ignoresCaches = true;
  request.headers = {{"Authorization", credential_.relayAuthorizationValue()},
                     {"X-Tessary-Device", credential_.deviceID.lowercasedString()}};
  return request;
}

void ICECredentialClient::registerDevice() const {
  const std::string host = credential_.hostID.lowercasedString();
  HTTPResponse response;
  try {
    response = session_->data(makeRequest("POST", {"v1", "hosts", host, "devices", "register"}),
                              kMaximumRegistrationAnswerBytes);
  } catch (const Error<URLSessionError>& e) {
    // An oversized body means that the relay did answer, so it is reported like an unexpected
    // status; other session errors pass on unchanged.
    if (e.value() == URLSessionError::responseTooLarge) disconnected();  // an answer, just not 204
    throw;
  }
  if (response.status != 204) disconnected();
}

ICEConfigurationPayload ICECredentialClient::fetchConfiguration(InternetCostPolicy policy,
                                                                std::optional<WebRTCPeerRole> role) const {
  registerDevice();
  const std::string host = credential_.hostID.lowercasedString();
  URLRequest request = makeRequest("GET", {"v1", "hosts", host, "ice-servers"});
  // Without a role the header is left out altogether, not sent empty.
  if (role) request.headers.emplace_back("X-Tessary-Role", std::string(rawValue(*role)));
  HTTPResponse response;
  try {
    // The limit holds while reading: a longer body is never buffered whole.
    response = session_->data(std::move(request), maximumConfigurationBytes);
  } catch (const Error<URLSessionError>& e) {
    if (e.value() == URLSessionError::responseTooLarge) disconnected();
    throw;
  }
  if (response.status != 200) disconnected();
  auto payload = ProtocolCoding::decode<ICEConfigurationPayload>(response.body);
  // The clock is read after the download, so a list that expired while the request was running is
  // refused.
  return payload.validated(clock_.now(), policy);
}

ICEConfigurationPayload ICECredentialClient::fetchConfigurationOrFallback(InternetCostPolicy policy,
                                                                        std::optional<WebRTCPeerRole> role) const {
  try {
    return fetchConfiguration(policy, role);
  } catch (const std::exception&) {
    // A list refused by the cost policy ends here too: under zeroOperatingCost one TURN entry
    // replaces the whole fetched list, including its STUN servers.
    return fallbackConfiguration(clock_);
  }
}

ICEConfigurationPayload ICECredentialClient::fallbackConfiguration(const Clock& clock) {
  ICEConfigurationPayload list;
  list.servers.push_back(ICETransportServer::make({std::string(fallbackSTUNServer)}));
  return list.validated(clock.now(), InternetCostPolicy::zeroOperatingCost);
}

}  // namespace tessary
