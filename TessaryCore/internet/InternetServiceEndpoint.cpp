/*
 * Checks the relay's base address once, on construction, and derives the per-host WebSocket
 * address from it. Text parsing and direct construction meet in the same constructor checks, and
 * bad input leaves as invalidEndpoint.
 */
#include "TessaryCore/internet/InternetServiceEndpoint.hpp"

#include <boost/url/parse.hpp>

namespace tessary {

namespace {
[[noreturn]] void invalidEndpoint() { throw Error<SignalingError>(SignalingError::invalidEndpoint); }
}  // namespace

InternetServiceEndpoint::InternetServiceEndpoint(boost::urls::url_view baseURL) : baseURL_(baseURL) {
  if (baseURL_.scheme() != "https" || !baseURL_.has_authority() || baseURL_.host().empty()) invalidEndpoint();
  if (baseURL_.has_userinfo() || baseURL_.has_query() || baseURL_.has_fragment()) invalidEndpoint();
}

InternetServiceEndpoint InternetServiceEndpoint::parse(std::string_view baseURL) {
  // This grammar has no fragment part, so text with a "#" already fails here, with the same error
  // the constructor would give.
  auto parsed = boost::urls::parse_absolute_uri(baseURL);
  if (!parsed) invalidEndpoint();
  return InternetServiceEndpoint(*parsed);
}

boost::urls::url InternetServiceEndpoint::appendingPathComponents(boost::urls::url_view url,
                                                                  std::initializer_list<std::string_view> components) {
  boost::urls::url result(url);
  auto segments = result.segments();
  // "/base/" ends in an empty segment: the next component takes its place.
  if (!segments.empty() && segments.back().empty()) segments.pop_back();
  for (auto component : components) segments.push_back(component);
  if (!result.is_path_absolute()) result.set_path_absolute(true);
  return result;
}

boost::urls::url InternetServiceEndpoint::signalingURL(const UUID& hostID) const {
  try {
    // With the base path "/base/" the trailing empty segment is dropped and the result is
    // "/base/v1/hosts/<id>/connect"; "/base" gives the same.
    auto url = appendingPathComponents(baseURL_, {"v1", "hosts", hostID.lowercasedString(), "connect"});
    url.set_scheme("wss");
    return url;
  } catch (const std::exception&) {
    invalidEndpoint();
  }
}

}  // namespace tessary
